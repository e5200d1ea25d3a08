// A private OpenSSH sshd on 127.0.0.1 and a free port, with throwaway keys, started as a
// child of the test and ended by pid. Password and keyboard-interactive logins go through
// pam_wrapper with a password known only to the fixture's folder (no system change).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

struct SshdOptions {
  bool PasswordAuth = false;            // "password" method through PAM
  bool KbdInteractiveAuth = false;      // "keyboard-interactive" through PAM (one "Password: " prompt)
  bool PubkeyAuth = true;
  std::string Password = "Fd-test-pw-8431";
  // "internal-sftp" or a program such as "/usr/lib/openssh/sftp-server -d /some/dir"; empty =
  // no "sftp" subsystem at all.
  std::string SftpSubsystem = "internal-sftp";
  std::string HostKeyType = "ed25519";  // ssh-keygen -t value: ed25519, rsa, ecdsa
  std::string UserKeyType = "ed25519";
  std::vector<std::string> ExtraConfig;  // appended sshd_config lines (Ciphers, MaxStartups...)
};

class SshdFixture {
 public:
  // Starts the server; throws std::runtime_error with sshd's log when it does not come up.
  explicit SshdFixture(SshdOptions options = {});
  ~SshdFixture();

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1"; }
  // Login name accepted by the server (the user running the tests).
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FOptions.Password; }
  const TempDir& Dir() const { return FDir; }
  std::string UserKey() const { return (FDir / "userkey").string(); }       // private key, no passphrase
  std::string UserKeyPub() const { return (FDir / "userkey.pub").string(); }
  std::string HostKeyPub() const { return (FDir / ("host_" + FOptions.HostKeyType + ".pub")).string(); }
  // The host public key blob (decoded base64 of the .pub file), to compare with what a client saw.
  std::string HostKeyBlob() const;
  std::string LogPath() const { return (FDir / "sshd.log").string(); }
  std::string Log() const;
  pid_t Pid() const { return FProc.Pid(); }
  // Appends a public key line to authorized_keys.
  void AuthorizeKey(const std::string& pubKeyFile);
  // Ends the server (SIGTERM, waitpid). Established sessions end with their connections.
  void Stop();
  // Freezes / resumes the listener (SIGSTOP/SIGCONT): a server that accepts but never answers.
  void Pause();
  void Resume();
  // Sends sig to every session process of this server (not the listener): SIGSTOP makes the
  // server hang under an open connection, SIGKILL drops the connections.
  void SignalSessions(int sig);

 private:
  void WriteConfig();
  SshdOptions FOptions;
  TempDir FDir{"fdsshd"};
  std::string FUser;
  int FPort = 0;
  Process FProc;
};

// Every live descendant of root (from /proc), root excluded.
std::vector<pid_t> DescendantsOf(pid_t root);

// Decodes the base64 key blob of an OpenSSH .pub line.
std::string PublicKeyBlobFromFile(const std::string& pubFile);

}  // namespace ferrodisk::test
