// A private ProFTPD with mod_sftp on 127.0.0.1 and a free port (SFTP versions 3..6), with a
// virtual user (key and password), started as a child of the test and ended by pid.
#pragma once

#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

struct ProftpdOptions {
  std::string User = "fdtest";
  std::string Password = "Fd-ftp-pw-5120";
  std::string AuthMethods = "publickey password";
  std::string ServerIdent;                 // non-empty: the server sends "SSH-2.0-<ServerIdent>"
  std::string ProtocolVersions;            // non-empty, e.g. "3-4": limits the SFTP versions offered
  std::vector<std::string> ExtraSftpConfig;  // lines inside <IfModule mod_sftp.c>
};

class ProftpdFixture {
 public:
  // Starts the server; throws std::runtime_error with its logs when it does not come up.
  explicit ProftpdFixture(ProftpdOptions options = {});
  ~ProftpdFixture();

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1"; }
  const std::string& User() const { return FOptions.User; }
  const std::string& Password() const { return FOptions.Password; }
  const TempDir& Dir() const { return FDir; }
  std::string UserKey() const { return (FDir / "userkey").string(); }
  std::string UserKeyPub() const { return (FDir / "userkey.pub").string(); }
  // The login's home folder (its "/" after chroot); files put here are visible over SFTP.
  std::string DataDir() const { return (FDir / "data").string(); }
  // Owner for files a test creates in DataDir (the virtual user's uid/gid).
  static constexpr int kUid = 65534;
  static constexpr int kGid = 65534;
  std::string Log() const;
  pid_t Pid() const { return FProc.Pid(); }
  void Stop();

 private:
  ProftpdOptions FOptions;
  TempDir FDir{"fdproftpd"};
  int FPort = 0;
  Process FProc;
};

}  // namespace ferrodisk::test
