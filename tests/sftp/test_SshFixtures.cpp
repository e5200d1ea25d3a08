// The shared server fixtures, proven with OpenSSH's own client before other tests rely on them.
#include <gtest/gtest.h>
#include <signal.h>

#include "FakeSshdFixture.h"
#include "FreePort.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"

using namespace ferrodisk::test;

namespace {

// ssh keeps the first value of an option: callers add theirs after these.
std::vector<std::string> SshBase(int port, const std::string& key, bool batch = true) {
  std::vector<std::string> v = {"ssh", "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                batch ? "BatchMode=yes" : "BatchMode=no", "-o", "ConnectTimeout=3"};
  if (!key.empty()) v.insert(v.end(), {"-i", key, "-o", "IdentitiesOnly=yes"});
  return v;
}

}  // namespace

// Runs a remote echo with the fixture's user key, then stops the fixture and checks that its sshd
// process is gone.
TEST(SshFixtures, SshdAcceptsTheUserKeyAndEndsWithItsSessions) {
  SshdFixture sshd;
  auto argv = SshBase(sshd.Port(), sshd.UserKey());
  argv.insert(argv.end(), {sshd.User() + "@127.0.0.1", "echo fixture-ok"});
  std::string out;
  ASSERT_EQ(RunCommand(argv, &out), 0) << out << sshd.Log();
  EXPECT_NE(out.find("fixture-ok"), std::string::npos) << out;
  pid_t pid = sshd.Pid();
  sshd.Stop();
  // Signal 0 only probes for the process and sends nothing; -1 here means no process has that pid
  // any more.
  EXPECT_EQ(::kill(pid, 0), -1) << "sshd still alive after Stop";
}

// The server checks the password through PAM; the right password must log in and a wrong one must
// fail.
TEST(SshFixtures, SshdPasswordThroughPamWrapper) {
  SshdOptions o;
  o.PasswordAuth = true;
  SshdFixture sshd(o);
  auto argv = SshBase(sshd.Port(), "", false);
  // sshpass goes in front of ssh and, with -e, takes the password from the SSHPASS variable that
  // run passes in.
  argv.insert(argv.begin(), {"sshpass", "-e"});
  auto run = [&](const std::string& pw) {
    std::string out;
    auto a = argv;
    // Only password authentication, with a single prompt, so a wrong password ends the login after
    // one try instead of prompting again.
    a.insert(a.end(), {"-o", "PreferredAuthentications=password", "-o",
                       "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                       sshd.User() + "@127.0.0.1", "true"});
    return RunCommand(a, &out, 60000, {{"SSHPASS", pw}});
  };
  EXPECT_EQ(run(sshd.Password()), 0) << sshd.Log();
  // Any nonzero exit counts, since sshpass and ssh each report a failed login with their own
  // codes.
  EXPECT_NE(run("wrong-password"), 0);
}

TEST(SshFixtures, ProftpdServesSftpWithKey) {
  ProftpdFixture ftp;
  TempDir tmp;
  WriteFileText(tmp / "batch", "pwd\nls\n");
  // sftp runs the batch file's commands without prompting and exits nonzero if one of them fails.
  std::vector<std::string> argv = {"sftp", "-b", (tmp / "batch").string(), "-P", std::to_string(ftp.Port()),
                                   "-i", ftp.UserKey(), "-o", "IdentitiesOnly=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "LogLevel=ERROR", ftp.User() + "@127.0.0.1"};
  std::string out;
  EXPECT_EQ(RunCommand(argv, &out), 0) << out << ftp.Log();
  // This line is printed by the pwd command in the batch.
  EXPECT_NE(out.find("Remote working directory: /"), std::string::npos) << out;
}

TEST(SshFixtures, FakeSshdSendsItsIdentAndServesSftp) {
  FakeSshdOptions o;
  o.Ident = "FortressSSH 5.0.9.2840";
  FakeSshdFixture fake(o);
  WriteFileText(std::filesystem::path(fake.DataDir()) / "hello.txt", "hello\n");
  TempDir tmp;
  WriteFileText(tmp / "batch", "ls\n");
  // -v makes sftp print the server's identification line, which the check below looks for.
  std::vector<std::string> argv = {"sftp", "-v", "-b", (tmp / "batch").string(), "-P", std::to_string(fake.Port()),
                                   "-i", fake.UserKey(), "-o", "IdentitiesOnly=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   fake.User() + "@127.0.0.1"};
  std::string out;
  EXPECT_EQ(RunCommand(argv, &out), 0) << out << fake.Log();
  EXPECT_NE(out.find("remote software version FortressSSH 5.0.9.2840"), std::string::npos) << out;
  EXPECT_NE(out.find("hello.txt"), std::string::npos) << out;
}

TEST(SshFixtures, SilentListenerNeverSpeaks) {
  SilentListener silent;
  std::string out;
  auto argv = SshBase(silent.Port(), "");
  argv.insert(argv.end(), {"root@127.0.0.1", "true"});
  // 255 is the code ssh exits with when it fails itself rather than on a remote command's status;
  // a listener that never sends a banner can only end this way.
  EXPECT_EQ(RunCommand(argv, &out, 30000), 255) << out;
}
