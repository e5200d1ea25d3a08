// Bulk transfers through the client over a real sshd: the channel's receive window beyond
// libssh's own, uploads paced by the server's window, reads spread over several channels, and
// a server that stops answering in the middle of a large transfer.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "SftpClientKit.h"
#include "SshdFixture.h"
#include "PipeChannel.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;

namespace {

auto CreateMode() {
  return OpenMode(TSftpOpenMode::Read) | OpenMode(TSftpOpenMode::Write) | OpenMode(TSftpOpenMode::Create) |
         OpenMode(TSftpOpenMode::Truncate);
}

// A channel window of Window bytes as the session sees it: WRITE payloads count until their
// reply comes (from the session's trace).
struct TModelWindow {
  std::size_t Window = 0;
  std::size_t InFlight = 0;
  std::size_t Peak = 0;
  std::map<std::uint32_t, std::size_t> Sizes;

  void Install(TSftpSessionOptions& so) {
    so.WriteRoom = [this] { return Window > InFlight ? Window - InFlight : 0; };
    so.OnTrace = [this](const TSftpTrace& t) {
      if (t.Outgoing && t.Type == SSH_FXP_WRITE) {
        Sizes[t.Id] = t.Length;
        InFlight += t.Length;
        Peak = std::max(Peak, InFlight);
      } else if (!t.Outgoing && Sizes.count(t.Id)) {
        InFlight -= Sizes[t.Id];
        Sizes.erase(t.Id);
      }
    };
  }
};

}  // namespace

// An echo command on a second channel: 7 MiB go out before a byte is read back. That fits only
// when our receive window is far above libssh's 1.28 MB: with it, sshd's own 2 MiB window and
// the pipes, a write stalls after about 3.4 MB (measured), while the raised window holds about
// 10 MiB. Afterwards the echo comes back whole and in order through reads of every size.
TEST(ClientTransfer, ReceiveWindowHoldsManyMegabytesInFlight) {
  SshdOptions so;
  so.SftpSubsystem = "";  // so the channel below falls back to its command
  SshdFixture sshd(so);
  auto o = KeyOptions(sshd);
  o.ServerPaths = {"/usr/lib/openssh/sftp-server"};
  o.Ssh.SocketTimeoutMs = 5000;  // a write the window never lets through fails in 5 s
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();

  TSshChannel echo(client.Transport(), {"/bin/cat"});
  ASSERT_EQ(echo.StartedWith(), "command /bin/cat");
  std::uint8_t probe = 0;
  ASSERT_EQ(echo.Read(&probe, 1, 0), 0u);  // opens the window; nothing to read yet

  const auto data = RandomBytes(7 * 1024 * 1024 + 4321, 11);
  ASSERT_NO_THROW(echo.Write(data.data(), data.size())) << "the server could not hold the echo in flight";

  std::vector<std::uint8_t> back;
  back.reserve(data.size());
  std::mt19937 gen(5);
  std::vector<std::uint8_t> buf(300000);
  while (back.size() < data.size()) {
    std::size_t want = std::uniform_int_distribution<std::size_t>(1, buf.size())(gen);
    std::size_t n = echo.Read(buf.data(), want, 10000);
    ASSERT_GT(n, 0u) << "echo stalled at " << back.size();
    ASSERT_LE(n, want);
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_TRUE(back == data);
  echo.Close();
  // The SFTP session on the first channel is untouched by the traffic of the second.
  EXPECT_EQ(client.Session().RealPath("/"), "/");
}

// Default settings: uploads keep the pipeline full as far as the server's window allows, and a
// range written at an odd offset lands byte for byte; then part of it is rewritten and the
// whole read back, both spread over three channels and collected out of order.
TEST(ClientTransfer, LargeUploadAndSpreadTransfersByteForByte) {
  SshdFixture sshd;
  TSftpClient client(KeyOptions(sshd), TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  auto& s = client.Session();
  EXPECT_EQ(s.WritePipelineLength(), s.PipelineLength());

  TempDir dir("fdtransfer");
  const std::string path = (dir / "big.bin").string();
  const std::size_t head = 1234567;
  const auto data = RandomBytes(20 * 1024 * 1024 + 777, 21);
  auto h = s.OpenFile(path, CreateMode());
  s.Write(h, head, data.data(), data.size());
  EXPECT_EQ(s.InFlight(), 0u);
  s.Close(h);
  auto onDisk = FileBytes(path);
  ASSERT_EQ(onDisk.size(), head + data.size());
  EXPECT_TRUE(std::all_of(onDisk.begin(), onDisk.begin() + head, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin() + head));

  // Write-behind spread over three channels: every range started before any is collected.
  std::vector<TSftpSession*> sessions{&s, &client.AddSession(), &client.AddSession()};
  std::vector<TBytes> handles;
  for (auto* x : sessions) handles.push_back(x->OpenFile(path, OpenMode(TSftpOpenMode::Read) | OpenMode(TSftpOpenMode::Write)));
  const auto patch = RandomBytes(12 * 1024 * 1024 + 3, 22);
  const std::size_t patchAt = head + 1000, slice = 1024 * 1024 + 7;
  std::vector<std::pair<std::size_t, TSftpSession::TAsyncWrite>> writes;
  for (std::size_t off = 0, i = 0; off < patch.size(); off += slice, ++i) {
    auto k = i % sessions.size();
    writes.emplace_back(k, sessions[k]->StartWrite(handles[k], patchAt + off, patch.data() + off,
                                                   std::min(slice, patch.size() - off)));
  }
  for (std::size_t j = writes.size(); j-- > 0;) sessions[writes[j].first]->FinishWrite(writes[j].second);
  for (auto* x : sessions) EXPECT_EQ(x->InFlight(), 0u);
  std::copy(patch.begin(), patch.end(), onDisk.begin() + patchAt);
  ASSERT_TRUE(FileBytes(path) == onDisk);

  const std::size_t piece = 3 * 1024 * 1024 + 5;
  std::vector<std::pair<std::size_t, TSftpSession::TAsyncRead>> jobs;
  for (std::size_t off = 0, i = 0; off < onDisk.size() + piece; off += piece, ++i) {
    auto k = i % sessions.size();
    jobs.emplace_back(k, sessions[k]->StartRead(handles[k], off, piece));
  }
  std::vector<std::uint8_t> back(jobs.size() * piece);
  for (std::size_t j = jobs.size(); j-- > 0;) {  // last range first
    auto [k, job] = jobs[j];
    std::size_t n = sessions[k]->FinishRead(job, back.data() + j * piece);
    std::size_t off = j * piece;
    EXPECT_EQ(n, off >= onDisk.size() ? 0 : std::min(piece, onDisk.size() - off)) << "range " << j;
  }
  back.resize(onDisk.size());
  EXPECT_TRUE(back == onDisk);
  for (std::size_t k = 0; k < sessions.size(); ++k) sessions[k]->Close(handles[k]);
}

// A server that stops answering in the middle of an upload larger than its window, or of a
// deep read-ahead, fails the call within the time-out instead of hanging.
TEST(ClientTransfer, HungServerFailsLargeTransfersWithinTheTimeOut) {
  SshdFixture sshd;
  TempDir dir("fdtransfer");
  const std::string path = (dir / "f.bin").string();
  const auto data = RandomBytes(24 * 1024 * 1024, 31);
  WriteFileText(path, std::string(data.begin(), data.end()));
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "read-ahead");
    auto o = KeyOptions(sshd);
    o.Sftp.TimeoutMs = 2000;
    TSftpClient client(o, TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    auto& s = client.Session();
    auto h = s.OpenFile(path, upload ? OpenMode(TSftpOpenMode::Write) : OpenMode(TSftpOpenMode::Read));
    TSftpSession::TAsyncRead job;
    if (!upload) job = s.StartRead(h, 0, data.size());
    std::vector<std::uint8_t> buf(upload ? 0 : data.size());
    EXPECT_EQ(OutcomeWithServerFrozen(sshd, [&] {
      if (upload)
        s.Write(h, 0, data.data(), data.size());
      else
        s.FinishRead(job, buf.data());
    }), 1);
    EXPECT_FALSE(client.Active());
    client.Close(true);
  }
}

// Uploads over a channel that reports a small window: the session never puts more in flight
// than the window allows, yet still sends one block when nothing is in flight, and stores
// everything (a local sftp-server stands in for the server; the window is played by the test).
TEST(ClientTransfer, UploadsStayInsideTheReportedWindow) {
  TempDir dir("fdwindow");
  const std::string path = (dir / "w.bin").string();
  for (std::size_t window : {std::size_t(300000), std::size_t(1000)}) {
    SCOPED_TRACE(window);
    TModelWindow model{window};
    TSftpSessionOptions so;
    so.AutoAdjustTransfer = false;
    so.UploadBlockSize = 65536;
    so.PipelineLength = 64;
    model.Install(so);
    TPipeChannel ch({"/usr/lib/openssh/sftp-server"});
    TSftpSession s(ch, so);
    s.Open();
    const auto data = RandomBytes(5 * 1024 * 1024 + 99, static_cast<unsigned>(window));
    auto h = s.OpenFile(path, CreateMode());
    s.Write(h, 0, data.data(), data.size());
    s.Close(h);
    EXPECT_TRUE(FileBytes(path) == data);
    // A block is 64 KiB plus its header: with 1000 bytes of window one goes at a time.
    EXPECT_LE(model.Peak, std::max<std::size_t>(window, 65536 + 64));
    EXPECT_GT(model.Peak, window > 65536 ? window - 65536 - 64 : 0u);
  }
}

// Write-behind ranges that overlap land in the order they were started, whatever the order
// they are collected in: with a narrow window most of each range waits unsent, and the newest
// range must still be what the file holds at the end.
TEST(ClientTransfer, OverlappingWriteBehindLandsInStartOrder) {
  TempDir dir("fdorder");
  const std::string path = (dir / "o.bin").string();
  TModelWindow model{300000};
  TSftpSessionOptions so;
  so.AutoAdjustTransfer = false;
  so.UploadBlockSize = 65536;
  model.Install(so);
  TPipeChannel ch({"/usr/lib/openssh/sftp-server"});
  TSftpSession s(ch, so);
  s.Open();
  auto h = s.OpenFile(path, CreateMode());
  std::vector<std::vector<std::uint8_t>> versions;
  for (unsigned seed = 1; seed <= 3; ++seed) versions.push_back(RandomBytes(2 * 1024 * 1024 + 17, seed));
  std::vector<TSftpSession::TAsyncWrite> jobs;
  for (auto& v : versions) jobs.push_back(s.StartWrite(h, 0, v.data(), v.size()));
  for (std::size_t j = jobs.size(); j-- > 0;) s.FinishWrite(jobs[j]);
  s.Close(h);
  EXPECT_TRUE(FileBytes(path) == versions.back());
}

// Replies that waited unread longer than the time-out while nobody asked for them (write-behind
// on an idle drive) are not a silent server.
TEST(ClientTransfer, RepliesLeftUnreadPastTheTimeOutAreNotASilence) {
  TempDir dir("fdidle");
  TSftpSessionOptions so;
  so.TimeoutMs = 300;
  TPipeChannel ch({"/usr/lib/openssh/sftp-server"});
  TSftpSession s(ch, so);
  s.Open();
  const auto data = RandomBytes(1024 * 1024 + 1, 3);
  auto h = s.OpenFile((dir / "idle.bin").string(), CreateMode());
  auto job = s.StartWrite(h, 0, data.data(), data.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_NO_THROW(s.FinishWrite(job));
  EXPECT_TRUE(s.IsUsable());
  s.Close(h);
  EXPECT_TRUE(FileBytes((dir / "idle.bin").string()) == data);
}

// The starter, the drive's callbacks and the keep-alive can all reach one session; they take
// turns. Two threads share one session here: one reads a file in pipelined ranges, the other
// stats and lists the same folder. Every answer must be the one its own request asked for.
TEST(ClientTransfer, OneSessionServesTwoThreadsInTurn) {
  SshdFixture sshd;
  auto o = KeyOptions(sshd);
  // A reply taken off the channel by the wrong thread leaves its requester waiting for good:
  // the time-out turns that into a failure instead of a slow pass.
  o.Sftp.TimeoutMs = 5000;
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  auto& s = client.Session();

  TempDir dir("fdturns");
  const auto data = RandomBytes(3 * 1024 * 1024 + 99, 31);
  const std::string big = (dir / "big.bin").string();
  WriteFileText(big, std::string(data.begin(), data.end()));
  for (int i = 0; i < 20; ++i) WriteFileText(dir / ("f" + std::to_string(i)), std::string(static_cast<std::size_t>(i), 'x'));

  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(data.size());
    for (int round = 0; round < 15; ++round) {
      auto h = s.OpenFile(big, OpenMode(TSftpOpenMode::Read));
      std::size_t n = s.Read(h, 0, buf.data(), buf.size());
      s.Close(h);
      if (n != data.size() || buf != data) return round;
    }
    return -1;
  });
  auto lister = std::async(std::launch::async, [&] {
    for (int round = 0; round < 60; ++round) {
      if (s.LStat((dir / "f7").string()).Size != 7u) return round;
      if (s.ListDirectory(dir.Path().string()).size() < 21u) return round;
    }
    return -1;
  });
  EXPECT_EQ(reader.get(), -1) << "the reader got bytes that were not its file's";
  EXPECT_EQ(lister.get(), -1) << "the lister got an answer that was not its own";
  EXPECT_EQ(s.InFlight(), 0u);
}
