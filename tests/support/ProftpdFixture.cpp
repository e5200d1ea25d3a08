/*
 * Runs a private ProFTPD with mod_sftp for SFTP tests. The constructor makes host keys and a user
 * key, plus a passwd and a group file for one virtual user holding a SHA-512 crypt hash of the
 * password, then writes proftpd.conf, checks it with "proftpd -t" and starts proftpd in the
 * foreground. The start counts as done when fg.log shows STARTUP and WaitForPort succeeds on the
 * port; a port collision retries with a new port, up to three attempts. Stop and the destructor
 * end the one child by pid.
 */
#include "ProftpdFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "FreePort.h"

namespace ferrodisk::test {

ProftpdFixture::ProftpdFixture(ProftpdOptions options) : FOptions(std::move(options)) {
  const std::string d = FDir.Str();
  ::chmod(d.c_str(), 0755);  // proftpd runs as nobody and must reach its files
  RunOrThrow({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", d + "/hostkey_rsa"});
  RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey_ed25519"});
  RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/userkey"});
  std::filesystem::create_directory(FDir / "keys");
  std::filesystem::create_directory(FDir / "data");
  // The data folder is the virtual user's home, owned by uid and gid 65534 to match the passwd
  // line below; chown needs root.
  if (::chown((FDir / "data").c_str(), kUid, kGid) != 0) {
    throw std::runtime_error("cannot chown the ProFTPD data folder (tests must run as root)");
  }
  // ssh-keygen -e prints the public key in RFC 4716 form, stored as keys/<user> so that %u in
  // SFTPAuthorizedUserKeys below finds it.
  WriteFileText(FDir / "keys" / FOptions.User, RunOrThrow({"ssh-keygen", "-e", "-f", d + "/userkey.pub"}));
  // The password reaches openssl through a private file, never a command line.
  WriteFileText(FDir / "pw.txt", FOptions.Password + "\n", 0600);
  // openssl passwd -6 reads the password from the file and prints a SHA-512 crypt hash ending in a
  // newline, which the loop below strips before the hash goes into the passwd line.
  std::string hash = RunOrThrow({"openssl", "passwd", "-6", "-in", d + "/pw.txt"});
  std::filesystem::remove(FDir / "pw.txt");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // Fields: user, hash, uid 65534, gid 65534, an empty comment, home d/data and a shell that
  // RequireValidShell off leaves unchecked.
  WriteFileText(FDir / "passwd",
                FOptions.User + ":" + hash + ":65534:65534::" + d + "/data:/bin/sh\n", 0600);
  WriteFileText(FDir / "group", "nogroup:x:65534:\n");

  std::string lastLog;
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPort = FreePort();
    std::ostringstream c;
    c << "ServerType standalone\nServerName \"sftp test\"\nDefaultAddress 127.0.0.1\n"
      << "SocketBindTight on\nUseIPv6 off\nPort " << FPort << "\n"
      << "User nobody\nGroup nogroup\n"
      << "PidFile " << d << "/proftpd.pid\nScoreboardFile " << d << "/proftpd.scoreboard\n"
      << "DelayTable none\nWtmpLog off\nTransferLog none\nSystemLog " << d << "/proftpd.log\n"
      << "UseReverseDNS off\nRequireValidShell off\nDefaultRoot ~\nAuthOrder mod_auth_file.c\n"
      << "AuthUserFile " << d << "/passwd\nAuthGroupFile " << d << "/group\n"
      << "ModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\n";
    if (!FOptions.ServerIdent.empty()) c << "ServerIdent on \"" << FOptions.ServerIdent << "\"\n";
    c << "<IfModule mod_sftp.c>\n"
      << "  SFTPEngine on\n  SFTPLog " << d << "/sftp.log\n"
      << "  SFTPHostKey " << d << "/hostkey_rsa\n  SFTPHostKey " << d << "/hostkey_ed25519\n"
      << "  SFTPAuthMethods " << FOptions.AuthMethods << "\n"
      << "  SFTPAuthorizedUserKeys file:" << d << "/keys/%u\n  SFTPCompression off\n";
    if (!FOptions.ProtocolVersions.empty()) {
      c << "  SFTPClientMatch \".*\" sftpProtocolVersion " << FOptions.ProtocolVersions << "\n";
    }
    for (const auto& line : FOptions.ExtraSftpConfig) c << "  " << line << "\n";
    c << "</IfModule>\n";
    WriteFileText(FDir / "proftpd.conf", c.str());
    std::string check;
    // A rejected configuration is not a port clash, so it throws at once without another attempt.
    if (RunCommand({"proftpd", "-t", "-c", d + "/proftpd.conf"}, &check) != 0) {
      throw std::runtime_error("proftpd rejects its test configuration:\n" + check);
    }
    // Removed before each start so a STARTUP line from a failed attempt cannot satisfy the wait
    // below.
    std::filesystem::remove(FDir / "fg.log");
    ProcessOptions po;
    po.Argv = {"proftpd", "-n", "-c", d + "/proftpd.conf"};
    po.StdoutFile = d + "/fg.log";
    po.DieWithParent = true;
    FProc.Start(po);
    if (WaitForTextInFile(d + "/fg.log", "STARTUP", 15000, &FProc) && WaitForPort(FPort, 5000)) return;
    lastLog = Log();
    FProc.Stop(2000);
    // Only a port clash earns a new attempt; any other failure throws with the logs of this
    // attempt.
    if (lastLog.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("proftpd did not start; its logs:\n" + lastLog);
}

ProftpdFixture::~ProftpdFixture() { Stop(); }

std::string ProftpdFixture::Log() const {
  return ReadFileText(FDir / "fg.log") + ReadFileText(FDir / "proftpd.log") + ReadFileText(FDir / "sftp.log");
}

void ProftpdFixture::Stop() {
  if (FProc.Pid() > 0) FProc.Stop(5000);
}

}  // namespace ferrodisk::test
