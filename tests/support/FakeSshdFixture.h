// A scriptable SSH server (paramiko, tests/support/fakesshd.py) on 127.0.0.1: chosen
// identification string, auth methods and keyboard-interactive prompts; its "sftp" subsystem
// pipes into OpenSSH's sftp-server, so only the SSH layer is fake.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

struct FakeSshdOptions {
  std::string Ident = "paramiko_2.12.0";   // text after "SSH-2.0-"
  std::string Auth = "publickey,password,keyboard-interactive";  // offered, in order
  std::string User = "test";
  std::string Password = "Fd-fake-pw-7702";
  // Keyboard-interactive prompts (text, echo) and the answers expected; empty = one
  // "Password: " prompt answered with Password.
  std::vector<std::pair<std::string, bool>> KbdPrompts;
  std::vector<std::string> KbdAnswers;
  std::string KbdName;
  std::string KbdInstruction;
  int KbdRounds = 1;  // the prompts are asked again in each round
  std::string Banner;
  // Empty = "/usr/lib/openssh/sftp-server -d <Dir>/data".
  std::string SftpCommand;
};

class FakeSshdFixture {
 public:
  // Starts the server; throws std::runtime_error with its output when it does not come up.
  explicit FakeSshdFixture(FakeSshdOptions options = {});
  ~FakeSshdFixture();

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1"; }
  const std::string& User() const { return FOptions.User; }
  const std::string& Password() const { return FOptions.Password; }
  const TempDir& Dir() const { return FDir; }
  std::string UserKey() const { return (FDir / "userkey").string(); }
  std::string DataDir() const { return (FDir / "data").string(); }
  std::string HostKeyPub() const { return (FDir / "hostkey_rsa.pub").string(); }
  std::string Log() const;
  pid_t Pid() const { return FProc.Pid(); }
  void Stop();

  // Path of fakesshd.py in the source tree.
  static std::string ScriptPath();
  // A SftpCommand that runs the Python Script with the support folder as its first argument
  // (for "sys.path.insert(0, sys.argv.pop(1)); import sftprelay") and Server after it.
  static std::string RelayCommand(const std::string& Script, const std::string& Server);

 private:
  FakeSshdOptions FOptions;
  TempDir FDir{"fdfakesshd"};
  int FPort = 0;
  Process FProc;
};

}  // namespace ferrodisk::test
