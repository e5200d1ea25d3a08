// The client facade end to end: SSH transport, SFTP channel and session against real servers,
// connection loss, and the diagnostic dump.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <future>
#include <random>
#include <sstream>

#include "FakeSshdFixture.h"
#include "ProftpdFixture.h"
#include "SftpClientKit.h"
#include "SshdFixture.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpDump.h"
#include "sftp/SftpErrors.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;

namespace {

// Sorts a client error as a lost connection by its dynamic type: every socket error counts; status
// errors only with code 6, 7 or kSftpClosedByLowerLayer; connection errors only with a code from
// 10000 up to but not including 110000. Every other type returns false.
bool IsConnectionLoss(const ESftpClientError& e) {
  if (dynamic_cast<const ESocketError*>(&e)) return true;
  if (dynamic_cast<const ESftpStatusError*>(&e)) return e.Code() == 6 || e.Code() == 7 || e.Code() == kSftpClosedByLowerLayer;
  if (dynamic_cast<const EConnectionError*>(&e)) return e.Code() >= 10000 && e.Code() < 110000;
  return false;
}

}  // namespace

TEST(Client, SftpOverSshCarriesAFileBothWays) {
  SshdFixture sshd;
  TSftpClient client(KeyOptions(sshd), TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Active());
  EXPECT_EQ(client.Version(), 3);  // OpenSSH speaks version 3 only
  EXPECT_EQ(client.StartedWith(), "subsystem sftp");
  EXPECT_EQ(client.ServerSoftware().rfind("OpenSSH_", 0), 0u);

  TempDir dir("fdclient");
  const std::string path = (dir / "data.bin").string();
  // 3 * 1048576 + 12345 = 3158073 bytes from a fixed seed, so each run sends the same data.
  const auto data = RandomBytes(3 * 1024 * 1024 + 12345, 7);
  auto& s = client.Session();
  // BytesSent also counts protocol overhead, so the difference is checked only as at least the
  // payload size.
  const auto sentBefore = client.BytesSent();
  auto h = s.OpenFile(path, OpenMode(TSftpOpenMode::Write) | OpenMode(TSftpOpenMode::Create) |
                                 OpenMode(TSftpOpenMode::Truncate));
  s.Write(h, 0, data.data(), data.size());
  s.Close(h);
  EXPECT_GE(client.BytesSent() - sentBefore, data.size());
  EXPECT_EQ(ReadFileText(path), std::string(data.begin(), data.end()));

  // Read back on the main session and on a second channel of the same transport.
  auto& second = client.AddSession();
  EXPECT_EQ(client.SessionCount(), 2u);
  for (TSftpSession* session : {&s, &second}) {
    const auto receivedBefore = client.BytesReceived();
    // The buffer is 100 bytes longer than the file, so the check below shows that Read stops at
    // end of file and returns exactly the file's length.
    std::vector<std::uint8_t> back(data.size() + 100);
    auto rh = session->OpenFile(path, OpenMode(TSftpOpenMode::Read));
    std::size_t n = session->Read(rh, 0, back.data(), back.size());
    session->Close(rh);
    ASSERT_EQ(n, data.size());
    back.resize(n);
    EXPECT_TRUE(back == data);
    EXPECT_GE(client.BytesReceived() - receivedBefore, data.size());
  }
  client.ProcessPending();
  client.Close();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Active());
  // Once the client is closed, asking for the session throws instead of handing back a dead one.
  EXPECT_THROW(client.Session(), ESftpStatusError);
}

// Further sessions started without waiting: while their server programs are held (stopped
// before they answer), none joins and the main session serves requests; once released they
// join, each ready for requests of its own. A server allowing fewer sessions leaves the rest
// refused and the connection working (on the blocking path too).
TEST(Client, SessionsStartedWithoutWaitingJoinWhileTheMainOneWorks) {
  // 0 leaves out the MaxSessions line; 3 lets the server take the main session and two more.
  for (const int allowed : {0, 3}) {
    SCOPED_TRACE(allowed ? "MaxSessions " + std::to_string(allowed) : "no limit");
    TempDir dir("fdsessions");
    const std::string pids = (dir / "pids").string(), hold = (dir / "hold").string();
    const std::string server = (dir / "held-sftp-server").string();
    // The wrapper appends its pid to the pids file, stops itself while the hold file exists, and
    // then execs the real server. exec keeps the pid, so the later SIGCONT reaches sftp-server.
    WriteFileText(server,
                  "#!/bin/sh\necho $$ >> '" + pids + "'\n[ -e '" + hold + "' ] && kill -STOP $$\n"
                  "exec /usr/lib/openssh/sftp-server\n", 0755);
    SshdOptions so;
    so.SftpSubsystem = server;
    if (allowed) so.ExtraConfig = {"MaxSessions " + std::to_string(allowed)};
    SshdFixture sshd(so);
    TSftpClient client(KeyOptions(sshd), TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    // The hold file is created only after Connect, so the main session's server is never stopped.
    WriteFileText(hold, "");
    // The main session uses one of the allowed sessions: allowed 3 gives 2 further sessions. With
    // no limit, all 4 requested are expected.
    const std::size_t further = allowed ? static_cast<std::size_t>(allowed - 1) : 4u;
    client.StartSessions(4);
    // Every further server program started and stopped itself (the session's requests move the
    // channel requests on).
    std::vector<pid_t> held;
    // Its destructor sends SIGCONT to every pid in held when the scope ends, including an early
    // return from a failed ASSERT.
    struct TRelease {  // none is left stopped when the test fails half-way
      std::vector<pid_t>& Pids;
      ~TRelease() {
        for (const pid_t pid : Pids) ::kill(pid, SIGCONT);
      }
    } release{held};
    const auto stopped = [](pid_t pid) {
      const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
      // The process name in /proc/<pid>/stat sits in parentheses and may itself contain ')', so
      // the last ')' is used. The state letter comes two characters after it, and 'T' means
      // stopped.
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // Each pass moves the pending session openings on and proves the main session still answers.
      // It then reads the pids file again, since the servers start at their own pace.
      client.PollSessions();
      ASSERT_EQ(client.Session().RealPath("/"), "/");
      held.clear();
      std::istringstream lines(std::filesystem::exists(pids) ? ReadFileText(pids) : "");
      for (std::string line; std::getline(lines, line);) held.push_back(std::stoi(line));
      // The first line was written by the main session's server during Connect.
      if (!held.empty()) held.erase(held.begin());  // the main session's
      if (held.size() == further && std::all_of(held.begin(), held.end(), stopped)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << held.size() << " held of " << further;
    }
    // Every further server is stopped before it answers, so none of them may have joined yet.
    EXPECT_EQ(client.SessionCount(), 1u) << "a session joined before its server answered";
    EXPECT_EQ(client.OpeningSessions(), further);
    // Removing the hold file before SIGCONT matters little to the running servers, which have
    // already passed the check. It makes sure no server started later stops itself.
    std::filesystem::remove(hold);
    for (const pid_t pid : held) ::kill(pid, SIGCONT);
    while (client.PollSessions() > 0) EXPECT_EQ(client.Session().RealPath("/"), "/");
    EXPECT_EQ(client.SessionCount(), 1 + further);
    for (std::size_t i = 0; i < client.SessionCount(); ++i) EXPECT_EQ(client.SessionAt(i).RealPath("/"), "/") << i;
    // AddSessions is the blocking path. With a limit, the server is already full and refuses both
    // sessions; with no limit, both join.
    EXPECT_EQ(client.AddSessions(2), allowed ? 0u : 2u);
    EXPECT_TRUE(client.Active());
  }
}

TEST(Client, ProftpdNegotiatesVersionSix) {
  ProftpdFixture ftp;
  TSftpClientOptions o;
  o.Ssh.Address = ftp.Host();
  o.Ssh.Port = ftp.Port();
  o.Ssh.UserName = ftp.User();
  o.Ssh.AuthTypes = kAuthPublicKey;
  o.Ssh.UserKeys = {LoadKey(ftp.UserKey())};
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << ftp.Log();
  EXPECT_EQ(client.Version(), 6);
  EXPECT_EQ(client.Session().RealPath("."), "/");
  // Further sessions opened without waiting negotiate the same version.
  client.StartSessions(2);
  while (client.PollSessions() > 0) EXPECT_EQ(client.Session().RealPath("."), "/");
  // The main session plus the two started without waiting.
  ASSERT_EQ(client.SessionCount(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(client.SessionAt(i).Version(), 6) << i;
    EXPECT_EQ(client.SessionAt(i).RealPath("."), "/") << i;
  }
}

TEST(Client, ServerPathRunsWhenTheSubsystemIsMissing) {
  SshdOptions so;
  so.SftpSubsystem = "";
  SshdFixture sshd(so);
  // An empty SftpSubsystem leaves the server without the sftp subsystem, so connecting depends
  // only on ServerPaths.
  struct Case {
    std::vector<std::string> Paths;
    bool Ok;
  } cases[] = {{{}, false}, {{"/usr/lib/openssh/sftp-server"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ok ? "with server path" : "without");
    auto o = KeyOptions(sshd);
    o.ServerPaths = c.Paths;
    TSftpClient client(o, TrustAll());
    if (c.Ok) {
      ASSERT_NO_THROW(client.Connect()) << sshd.Log();
      EXPECT_EQ(client.StartedWith(), "command /usr/lib/openssh/sftp-server");
      EXPECT_EQ(client.Session().RealPath("/"), "/");
    } else {
      try {
        client.Connect();
        FAIL() << "connected without any SFTP server";
      } catch (const EConnectionError& e) {
        // With no subsystem and no server path, Connect fails with kErrSubsystem and leaves the
        // client disconnected.
        EXPECT_EQ(e.Code(), kErrSubsystem) << e.what();
      }
      EXPECT_FALSE(client.IsConnected());
    }
  }
}

TEST(Client, ConnectionKilledUnderneathIsReportedAsLost) {
  SshdFixture sshd;
  TSftpClient client(KeyOptions(sshd), TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  ASSERT_EQ(client.Session().RealPath("/"), "/");
  // Only the server's session processes are killed; the client learns of it from its next request.
  sshd.SignalSessions(SIGKILL);
  try {
    (void)client.Session().RealPath("/");
    FAIL() << "a request succeeded after the server went away";
  } catch (const ESftpStatusError& e) {
    // The first failure is reported as a status error with kSftpClosedByLowerLayer.
    EXPECT_EQ(e.Code(), kSftpClosedByLowerLayer) << e.what();
  }
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Active());
  // Later requests keep failing as a lost connection, and closing is quiet.
  try {
    (void)client.Session().RealPath("/");
    FAIL() << "request succeeded";
  } catch (const ESftpClientError& e) {
    // After the first failure, later requests may fail with another error type, so
    // IsConnectionLoss accepts any of its connection-loss forms.
    EXPECT_TRUE(IsConnectionLoss(e)) << e.what();
  }
  EXPECT_NO_THROW(client.Close(true));
}

TEST(Client, HungServerTimesOutInsteadOfHanging) {
  SshdFixture sshd;
  auto o = KeyOptions(sshd);
  // This 2000 ms request time-out is far below the 60 s guard below, so a hang shows as a guard
  // failure, not a slow pass.
  o.Sftp.TimeoutMs = 2000;
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  sshd.SignalSessions(SIGSTOP);
  auto run = std::async(std::launch::async, [&]() -> int {
    try {
      (void)client.Session().RealPath("/");
    } catch (const ESftpClientError& e) {
      return IsConnectionLoss(e) ? 1 : 2;
    }
    return 0;
  });
  // A hang guard, not a speed check.
  bool ready = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The server is resumed before the ASSERT so a failing check does not leave it stopped.
  sshd.SignalSessions(SIGCONT);
  ASSERT_TRUE(ready);
  // 1 means the time-out was raised as a lost connection, not as some other client error.
  EXPECT_EQ(run.get(), 1);
  EXPECT_FALSE(client.Active());
}

TEST(Client, GracefulAndSilentClose) {
  SshdFixture sshd;
  struct Case {
    bool Silent;
    const char* ServerSays;
  } cases[] = {{false, "Received disconnect from 127.0.0.1"}, {true, "Connection closed by 127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Silent ? "silent" : "graceful");
    // Only log text written after this offset is searched, so the first case's lines cannot
    // satisfy the second case.
    const std::size_t logBefore = sshd.Log().size();
    TSftpClient client(KeyOptions(sshd), TrustAll());
    ASSERT_NO_THROW(client.Connect());
    client.Close(c.Silent);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(WaitForTextInFile(sshd.LogPath(), "Disconnected from", 10000)) << sshd.Log();
    // Both end the session; only the graceful one says goodbye.
    for (int i = 0; i < 100 && sshd.Log().find(c.ServerSays, logBefore) == std::string::npos; ++i) {
      // Polls up to 100 times at 50 ms, about five seconds, because the server may write the
      // expected line after "Disconnected from".
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string fresh = sshd.Log().substr(logBefore);
    EXPECT_NE(fresh.find(c.ServerSays), std::string::npos) << fresh;
    if (c.Silent) {
      EXPECT_EQ(fresh.find("Received disconnect"), std::string::npos) << fresh;
    }
  }
}

TEST(Client, NoDescriptorLeftOpen) {
  SshdFixture sshd;
  // Counts the entries in /proc/self/fd. Any descriptor the listing itself uses appears in both
  // counts, so before and after still compare.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  struct Case {
    const char* Name;
    std::function<void(TSftpClient&)> Run;
  } cases[] = {
      {"graceful", [](TSftpClient& c) { c.Close(false); }},
      {"silent", [](TSftpClient& c) { c.Close(true); }},
      {"server killed", [&](TSftpClient& c) {
         sshd.SignalSessions(SIGKILL);
         EXPECT_THROW((void)c.Session().RealPath("/"), ESftpClientError);
         c.Close(false);
       }},
      {"destroyed while connected", [](TSftpClient&) {}},
      {"closed with sessions on their way", [](TSftpClient& c) {
         c.StartSessions(3);
         c.Close(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case opens a second session before it runs, so every case must release the descriptors
    // of two channels.
    const auto before = openFds();
    {
      TSftpClient client(KeyOptions(sshd), TrustAll());
      ASSERT_NO_THROW(client.Connect());
      client.AddSession();
      c.Run(client);
    }
    // The client's scope has ended by now, so this covers the destructor as well as Close.
    EXPECT_EQ(openFds(), before);
  }
  // A refused host key ends the connect; its socket goes too.
  const auto before = openFds();
  {
    // Refusing the host key makes Connect throw ESshError before any session exists.
    TSshEvents refuse;
    refuse.OnValidateServerKey = [](const THostKeyInfo&) { return false; };
    TSftpClient client(KeyOptions(sshd), refuse);
    EXPECT_THROW(client.Connect(), ESshError);
  }
  EXPECT_EQ(openFds(), before);
}

TEST(Client, DumpRecordsTransportAndSftpButNoSecret) {
  SshdOptions so;
  so.PasswordAuth = true;
  so.PubkeyAuth = false;
  SshdFixture sshd(so);
  TempDir dir("fddump");
  const std::string dump = (dir / "test.dmp").string();
  // The second argument is the batch size: lines reach the file in whole batches of 100 while the
  // client runs.
  SftpDump::Configure(dump, 100);
  {
    TSftpClientOptions o;
    o.Ssh.Address = sshd.Host();
    o.Ssh.Port = sshd.Port();
    o.Ssh.UserName = sshd.User();
    o.Ssh.AuthTypes = kAuthPassword;
    o.Ssh.Password = sshd.Password();
    TSftpClient client(o, TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    EXPECT_EQ(client.Session().RealPath("/"), "/");
    client.Close();
  }
  // Read before Close, so it holds only whole batches; Close then flushes the rest.
  const std::string before = ReadFileText(dump);
  SftpDump::Close();
  const std::string text = ReadFileText(dump);
  // Written in whole batches of 100 while running; the rest on Close.
  const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_GT(lines(before), 0);
  EXPECT_EQ(lines(before) % 100, 0);
  EXPECT_GT(lines(text), lines(before));
  EXPECT_NE(text.find("SFTP\t> REALPATH id="), std::string::npos);
  EXPECT_NE(text.find("SFTP\t< NAME id="), std::string::npos);
  EXPECT_NE(text.find("Negotiated "), std::string::npos);
  // Password login only, so the password actually passed through the client while the dump was on.
  EXPECT_EQ(text.find(sshd.Password()), std::string::npos) << "the password reached the dump";
  EXPECT_EQ(text.find("ssh_kex_select_methods"), std::string::npos) << "function names are not dumped";
  EXPECT_FALSE(SftpDump::Enabled());
}

// The dump holds names and paths of the user's files: a new one and one left open by an
// earlier version both end up readable by the user alone.
TEST(Client, DumpFileIsTheUsersAlone) {
  TempDir dir("fddumpmode");
  ::umask(022);
  // 0 creates a new dump; 0644 starts from an existing file that others can read. With umask 022
  // set above, a plain create would also give 0644, so 0600 must come from the dump code itself.
  for (int before : {0, 0644}) {
    SCOPED_TRACE(before);
    const std::string dump = (dir / ("m" + std::to_string(before) + ".dmp")).string();
    if (before) WriteFileText(dump, "old\n", before);
    SftpDump::Configure(dump, 1);
    SftpDump::Close();
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file's earlier content must still be at its start, so Configure appends to it.
    if (before) EXPECT_EQ(ReadFileText(dump).rfind("old\n", 0), 0u) << "an existing dump is appended to";
  }
}

TEST(Client, DumpFilterWithholdsSecretsAndKeyMaterial) {
  // 80 characters of 'A' in a row; the filter replaces them with "[80 chars redacted]" and leaves
  // the words around them.
  const std::string longB64(80, 'A');
  struct Case {
    std::string In;
    std::string Out;
  } cases[] = {
      {"Negotiated curve25519-sha256,ssh-ed25519", "Negotiated curve25519-sha256,ssh-ed25519"},
      {"Sending password for user root", "[line withheld: may hold a secret]"},
      {"Trying to decode privkey passphrase=false", "Trying to decode privkey passphrase=false"},
      {"Access denied for 'none'. Authentication that can continue: publickey,password",
       "Access denied for 'none'. Authentication that can continue: publickey,password"},
      {"Sending answer 1234 for prompt", "[line withheld: may hold a secret]"},
      {"key blob " + longB64 + " end", "key blob [80 chars redacted] end"},
  };
  // Lines that send a password or a prompt's answer are withheld whole. Lines that only mention
  // "passphrase=false" or list "password" as a method pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(SftpDump::FilterSecrets(c.In), c.Out);
}
