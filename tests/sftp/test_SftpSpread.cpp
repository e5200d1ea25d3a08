// One file moved over several SFTP channels of one connection, against a real sshd: byte for
// byte at odd offsets and sizes, read-ahead across sequential reads, the end of the file inside
// a range, server errors, a channel whose server dies, a server that refuses more channels, and
// a frozen server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "SftpClientKit.h"
#include "SshdFixture.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpSpread.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;

namespace {

void PutFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  WriteFileText(path, std::string(data.begin(), data.end()));
}

const TSftpOpenModes kCreate = OpenMode(TSftpOpenMode::Read) | OpenMode(TSftpOpenMode::Write) |
                               OpenMode(TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate);
const TSftpOpenModes kRead = OpenMode(TSftpOpenMode::Read);

}  // namespace

// Uploads in calls of odd sizes at an odd offset, then reads back in odd sizes, sequentially
// (with read-ahead between calls), after a jump backwards and across the end of the file. Each
// row forces a channel count; reads are spread too (round-trip threshold 0).
TEST(Spread, UploadAndDownloadByteForByteOverSeveralChannels) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  struct Row {
    std::size_t Channels;
    std::size_t Expected;
  };
  for (Row row : {Row{3, 3}, Row{0, kDefaultTransferChannels}, Row{1, 1}}) {
    SCOPED_TRACE("channels " + std::to_string(row.Channels));
    auto o = KeyOptions(sshd);
    o.SpreadReadMinRttMs = 0;
    // Every session counts the reads and writes it sends (sessions take the options as they
    // are when they open).
    std::vector<std::pair<std::size_t, std::size_t>> sent(kDefaultTransferChannels + 1);
    auto counter = [&sent](std::size_t k) {
      return [&sent, k](const TSftpTrace& t) {
        if (t.Outgoing && t.Type == SSH_FXP_READ) ++sent[k].first;
        if (t.Outgoing && t.Type == SSH_FXP_WRITE) ++sent[k].second;
      };
    };
    o.Sftp.OnTrace = counter(0);
    TSftpClient client(o, TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    for (std::size_t k = 1; k < row.Expected; ++k) {
      client.Options().Sftp.OnTrace = counter(k);
      client.AddSession();
    }
    const std::string path = (dir / ("up" + std::to_string(row.Channels) + ".bin")).string();
    const std::size_t head = 777777;
    const auto data = RandomBytes(13 * 1024 * 1024 + 12345, 40 + static_cast<unsigned>(row.Channels));

    TSftpSpreadFile f(client, path, kCreate, nullptr, row.Channels);
    ASSERT_EQ(f.Channels(), row.Expected);
    EXPECT_EQ(f.ReadChannels(), row.Expected);
    EXPECT_GE(client.SessionCount(), row.Expected);
    const std::size_t cuts[] = {5 * 1024 * 1024 + 17, 3, 1, 300001, data.size()};
    for (std::size_t done = 0, i = 0; done < data.size(); ++i) {
      std::size_t n = std::min(cuts[i % std::size(cuts)], data.size() - done);
      f.Write(head + done, data.data() + done, n);
      done += n;
    }
    for (std::size_t k = 0; k < client.SessionCount(); ++k) {
      EXPECT_EQ(client.SessionAt(k).InFlight(), 0u);
      EXPECT_GT(sent[k].second, 0u) << "no write on session " << k;
      EXPECT_EQ(sent[k].first, 0u);
    }
    auto onDisk = FileBytes(path);
    ASSERT_EQ(onDisk.size(), head + data.size());
    EXPECT_TRUE(std::all_of(onDisk.begin(), onDisk.begin() + head, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin() + head));

    // Sequential reads: the second and later calls find their bytes requested already.
    std::vector<std::uint8_t> back(onDisk.size());
    const std::size_t sizes[] = {1024 * 1024 + 1, 4 * 1024 * 1024 - 7, 65537, 6 * 1024 * 1024 + 3};
    std::size_t pos = 333;
    for (std::size_t i = 0; pos < onDisk.size(); ++i) {
      std::size_t want = sizes[i % std::size(sizes)];
      std::size_t got = f.Read(pos, back.data() + pos, want);
      ASSERT_EQ(got, std::min(want, onDisk.size() - pos)) << "at " << pos;
      pos += got;
      if (i == 1) {
        // Read-ahead: the next pieces are on the wire when the call returns.
        std::size_t inFlight = 0;
        for (std::size_t k = 0; k < row.Expected; ++k) inFlight += client.SessionAt(k).InFlight();
        EXPECT_GT(inFlight, 0u);
      }
    }
    EXPECT_TRUE(std::equal(onDisk.begin() + 333, onDisk.end(), back.begin() + 333));
    for (std::size_t k = 0; k < row.Expected; ++k) EXPECT_GT(sent[k].first, 0u) << "no read on session " << k;
    EXPECT_EQ(f.Read(onDisk.size(), back.data(), 1000), 0u);

    // A jump backwards drops the read-ahead and reads the right bytes.
    std::vector<std::uint8_t> part(2 * 1024 * 1024 + 11);
    ASSERT_EQ(f.Read(4321, part.data(), part.size()), part.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), onDisk.begin() + 4321));
    ASSERT_EQ(f.Read(4321 + part.size(), part.data(), part.size()), part.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), onDisk.begin() + 4321 + part.size()));
    ASSERT_EQ(f.Read(100, part.data(), 50), 50u);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 50, onDisk.begin() + 100));
    f.Close();
    for (std::size_t k = 0; k < client.SessionCount(); ++k) EXPECT_EQ(client.SessionAt(k).InFlight(), 0u);
    client.Close();
  }
}

// The end of the file inside a range: the read returns what is there; reading on at the end
// asks the server again, so bytes appended meanwhile are found.
TEST(Spread, EndOfFileInsideARangeAndAFileThatGrows) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  auto o = KeyOptions(sshd);
  o.SpreadReadMinRttMs = 0;
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  const std::string path = (dir / "eof.bin").string();
  const auto data = RandomBytes(9 * 1024 * 1024 + 5, 51);
  PutFile(path, data);

  TSftpSpreadFile f(client, path, kRead, nullptr, 4);
  ASSERT_EQ(f.ReadChannels(), 4u);
  std::vector<std::uint8_t> buf(16 * 1024 * 1024);
  // Sequential calls so the last one meets the end inside read-ahead pieces.
  ASSERT_EQ(f.Read(0, buf.data(), 3 * 1024 * 1024), 3u * 1024 * 1024);
  ASSERT_EQ(f.Read(3 * 1024 * 1024, buf.data() + 3 * 1024 * 1024, 3 * 1024 * 1024), 3u * 1024 * 1024);
  std::size_t got = f.Read(6 * 1024 * 1024, buf.data() + 6 * 1024 * 1024, 10 * 1024 * 1024);
  ASSERT_EQ(got, data.size() - 6 * 1024 * 1024);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(f.Read(data.size(), buf.data(), 4096), 0u);
  EXPECT_EQ(f.Read(data.size() + 12345678, buf.data(), 3 * 1024 * 1024), 0u);

  // A range starting just before the end, read fresh (no read-ahead).
  ASSERT_EQ(f.Read(data.size() - 1000, buf.data(), 5 * 1024 * 1024), 1000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, data.end() - 1000));

  const auto more = RandomBytes(3 * 1024 * 1024 + 1, 52);
  {
    std::ofstream app(path, std::ios::binary | std::ios::app);
    app.write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
  }
  ASSERT_EQ(f.Read(data.size(), buf.data(), 8 * 1024 * 1024), more.size());
  EXPECT_TRUE(std::equal(more.begin(), more.end(), buf.begin()));
  f.Close();
}

// Errors the server reports fail the call with the status error a single session throws:
// writing to a device that is full, reading a folder; the file stays usable for the next call.
TEST(Spread, ServerErrorsFailTheCallWithTheStatusError) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  auto o = KeyOptions(sshd);
  o.SpreadReadMinRttMs = 0;
  TSftpClient client(o, TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  const auto data = RandomBytes(6 * 1024 * 1024 + 9, 61);
  {
    TSftpSpreadFile full(client, "/dev/full", OpenMode(TSftpOpenMode::Write), nullptr, 3);
    ASSERT_EQ(full.Channels(), 3u);
    EXPECT_THROW(full.Write(0, data.data(), data.size()), ESftpStatusError);
    EXPECT_THROW(full.Write(17, data.data(), 1000), ESftpStatusError);
    full.Close();
  }
  {
    TSftpSpreadFile folder(client, dir.Str(), kRead, nullptr, 3);
    ASSERT_EQ(folder.ReadChannels(), 3u);
    std::vector<std::uint8_t> buf(8 * 1024 * 1024);
    EXPECT_THROW(folder.Read(0, buf.data(), buf.size()), ESftpStatusError);
    folder.Close();
  }
  // A missing file fails at the open, as on one session.
  EXPECT_THROW(TSftpSpreadFile(client, (dir / "none").string(), kRead, nullptr, 3), ESftpStatusError);
  // Every session still works.
  for (std::size_t k = 0; k < client.SessionCount(); ++k) EXPECT_EQ(client.SessionAt(k).InFlight(), 0u);
  const std::string path = (dir / "after.bin").string();
  TSftpSpreadFile f(client, path, kCreate, nullptr, 3);
  f.Write(0, data.data(), data.size());
  f.Close();
  EXPECT_TRUE(FileBytes(path) == data);
}

// The server process of one channel dies: the call that needs it fails with a connection
// error instead of returning short or hanging, and the other channels keep working.
TEST(Spread, ADeadChannelFailsTheCall) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  const std::string path = (dir / "dead.bin").string();
  const auto data = RandomBytes(16 * 1024 * 1024, 71);
  PutFile(path, data);
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto o = KeyOptions(sshd);
    o.SpreadReadMinRttMs = 0;
    TSftpClient client(o, TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    client.AddSession();
    // The newest server process is the one of the channel added last.
    auto before = DescendantsOf(sshd.Pid());
    client.AddSession();
    auto after = DescendantsOf(sshd.Pid());
    std::set<pid_t> old(before.begin(), before.end());
    std::vector<pid_t> added;
    for (pid_t p : after)
      if (!old.count(p)) added.push_back(p);
    ASSERT_FALSE(added.empty());
    const std::size_t last = client.SessionCount();

    TSftpSpreadFile f(client, path, OpenMode(TSftpOpenMode::Read) | OpenMode(TSftpOpenMode::Write), nullptr, last);
    ASSERT_EQ(f.Channels(), last);
    for (pid_t p : added) ::kill(p, SIGKILL);
    std::vector<std::uint8_t> buf(data.size());
    try {
      if (upload)
        f.Write(0, data.data(), data.size());
      else
        f.Read(0, buf.data(), buf.size());
      ADD_FAILURE() << "the call succeeded with a dead channel";
    } catch (const EConnectionError&) {
    } catch (const ESftpStatusError& e) {
      EXPECT_EQ(e.Code(), kSftpClosedByLowerLayer) << e.what();
    }
    EXPECT_FALSE(client.SessionAt(last - 1).IsUsable());
    try {
      f.Close();
    } catch (const ESftpClientError&) {
    }
    EXPECT_EQ(client.Session().RealPath("/"), "/");
    EXPECT_EQ(client.SessionAt(1).RealPath("/"), "/");
    EXPECT_TRUE(client.Active());
  }
}

// A server that allows only two sessions per connection: the transfer uses the two it gets.
TEST(Spread, FewerChannelsWhenTheServerRefusesMore) {
  SshdOptions so;
  so.ExtraConfig = {"MaxSessions 2"};
  SshdFixture sshd(so);
  TempDir dir("fdspread");
  TSftpClient client(KeyOptions(sshd), TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  const std::string path = (dir / "two.bin").string();
  const auto data = RandomBytes(5 * 1024 * 1024 + 3, 81);
  TSftpSpreadFile f(client, path, kCreate, nullptr, 4);
  EXPECT_EQ(f.Channels(), 2u);
  f.Write(1, data.data(), data.size());
  f.Close();
  auto onDisk = FileBytes(path);
  ASSERT_EQ(onDisk.size(), data.size() + 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin() + 1));
}

// A server that stops answering during a spread upload or download fails the call within the
// session time-out.
TEST(Spread, FrozenServerFailsWithinTheTimeOut) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  const std::string path = (dir / "frozen.bin").string();
  const auto data = RandomBytes(24 * 1024 * 1024, 91);
  PutFile(path, data);
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto o = KeyOptions(sshd);
    o.Sftp.TimeoutMs = 2000;
    o.SpreadReadMinRttMs = 0;
    TSftpClient client(o, TrustAll());
    ASSERT_NO_THROW(client.Connect()) << sshd.Log();
    TSftpSpreadFile f(client, path, OpenMode(TSftpOpenMode::Read) | OpenMode(TSftpOpenMode::Write), nullptr, 4);
    ASSERT_EQ(f.Channels(), 4u);
    std::vector<std::uint8_t> buf(upload ? 0 : data.size());
    EXPECT_EQ(OutcomeWithServerFrozen(sshd, [&] {
      if (upload)
        f.Write(0, data.data(), data.size());
      else
        f.Read(0, buf.data(), buf.size());
    }), 1);
    client.Close(true);
    // The sessions are gone with the connection: the file fails cleanly instead of using them.
    std::uint8_t b = 0;
    EXPECT_THROW(f.Read(0, &b, 1), ESftpStatusError);
    EXPECT_NO_THROW(f.Close());
  }
}

// Appends land where the server puts them: pieces on several channels would arrive out of
// order, so an append open stays on one channel and the bytes keep their order.
TEST(Spread, AppendOpensStayOnOneChannel) {
  SshdFixture sshd;
  TempDir dir("fdspread");
  TSftpClient client(KeyOptions(sshd), TrustAll());
  ASSERT_NO_THROW(client.Connect()) << sshd.Log();
  const std::string path = (dir / "log.bin").string();
  const auto head = RandomBytes(1000, 101);
  PutFile(path, head);
  const auto data = RandomBytes(9 * 1024 * 1024 + 7, 102);
  TSftpSpreadFile f(client, path, OpenMode(TSftpOpenMode::Write) | OpenMode(TSftpOpenMode::Append), nullptr, 4);
  EXPECT_EQ(f.Channels(), 1u);
  f.Write(head.size(), data.data(), data.size());
  f.Close();
  auto onDisk = FileBytes(path);
  ASSERT_EQ(onDisk.size(), head.size() + data.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), onDisk.begin()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin() + head.size()));
}
