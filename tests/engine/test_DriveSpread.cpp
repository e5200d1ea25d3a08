// A file written or read from start to end goes over several SFTP channels of one connection
// once the round trip makes one channel's window the limit (forced here on loopback), each
// channel with a handle of its own to the file. Writes on different channels may land in any
// order, and read-ahead on any channel may hold bytes a write or another client changed, so
// these tests check every byte: what the server holds, also where a program wrote over what it
// had just written, and what programs read while they write, truncate, or another client or a
// reconnect comes between; a refused write still fails the close or fsync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "RealDriveFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

class DriveSpreadTest : public RealDriveTest {
 protected:
  void SetUp() override {
    RealDriveTest::SetUp();
    FSetUpDrive = [](TDriveHandler& Drive) {
      Drive.SpreadMinRttMs = 0;
      // Loopback is too fast for a test to know how far a reader gets while the further
      // handles come: they are waited for as soon as they are asked for.
      Drive.SpreadReadsAwaitAfter = TDriveHandler::kSpreadReadsFrom;
    };
  }
  bool LogSays(const std::string& Text) const {
    const auto lines = LogTexts();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(Text) != std::string::npos; });
  }
  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }

  // The server is OpenSSH's sftp-server, each session's process logging into a file of its
  // own: what every channel read of a file is counted on the server.
  void UseCountingSshd(const SshdOptions& Base = {}) {
    FServerLogs = FDir->Str() + "/sftp-logs";
    fs::create_directories(FServerLogs);
    const std::string server = FDir->Str() + "/counting-sftp-server";
    WriteFileText(server,
                  "#!/bin/sh\nexec /usr/lib/openssh/sftp-server -e -l INFO 2>>'" + FServerLogs + "/'$$.log\n", 0700);
    SshdOptions options = Base;
    options.SftpSubsystem = server;
    UseSshd(options);
  }
  // Per server session that closed a handle of Name: the bytes it read from it.
  std::vector<std::uint64_t> BytesReadPerSession(const std::string& Name) const {
    const std::regex close("close \"([^\"]*)\" bytes read ([0-9]+)");
    std::vector<std::uint64_t> out;
    for (const auto& entry : fs::directory_iterator(FServerLogs)) {
      const std::string text = ReadFileText(entry.path());
      std::uint64_t read = 0;
      bool closed = false;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), close); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].str() != Server(Name)) continue;
        closed = true;
        read += std::stoull((*it)[2].str());
      }
      if (closed) out.push_back(read);
    }
    return out;
  }
  // pread of Size bytes at Offset; what came, empty on an error (Errno tells which).
  static std::string PRead(int Fd, std::size_t Size, std::uint64_t Offset, int* Errno = nullptr) {
    std::string out(Size, '\0');
    const ssize_t n = ::pread(Fd, out.data(), Size, static_cast<off_t>(Offset));
    if (Errno) *Errno = n < 0 ? errno : 0;
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  void WriteAndReadBackOverProftpd(bool Overwrite) {
    ProftpdOptions options;
    if (Overwrite) options.ExtraSftpConfig = {"AllowOverwrite on"};
    UseProftpd(options);
    Mount();
    const std::string data = Noise(20 * 1024 * 1024 + 333, 23);
    const int fd = ::open(Drive("p.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t at = 0; at < data.size(); at += 1024 * 1024) {
      const std::size_t n = std::min<std::size_t>(1024 * 1024, data.size() - at);
      ASSERT_EQ(::pwrite(fd, data.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(SameBytes(ReadFileText(Server("p.bin")), data));
    EXPECT_TRUE(LogSays(Overwrite ? "transfers spread over 4 channels" : "transfers spread over 1 channels"));
    EXPECT_TRUE(SameBytes(ReadFileText(Drive("p.bin")), data));
    EXPECT_EQ(CountLog("\treads spread over 4 channels"), 1);
    EXPECT_EQ(FDrive->State(), dsOnline);
  }

  // Opens and closes of Name over every server session.
  std::pair<int, int> OpensAndCloses(const std::string& Name) const {
    const std::regex open("open \"([^\"]*)\" flags"), close("close \"([^\"]*)\" bytes");
    std::pair<int, int> out{0, 0};
    for (const auto& entry : fs::directory_iterator(FServerLogs)) {
      const std::string text = ReadFileText(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), open); it != std::sregex_iterator(); ++it)
        out.first += (*it)[1].str() == Server(Name);
      for (auto it = std::sregex_iterator(text.begin(), text.end(), close); it != std::sregex_iterator(); ++it)
        out.second += (*it)[1].str() == Server(Name);
    }
    return out;
  }

  std::string FServerLogs;
};

TEST_F(DriveSpreadTest, EveryByteLandsInPlaceAlsoWhereAProgramWroteOverItsOwnWrites) {
  UseSshd();
  Mount();
  const std::size_t size = 24 * 1024 * 1024 + 77;
  std::string expected = Noise(size, 5);
  const int fd = ::open(Drive("big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::size_t chunk = 1024 * 1024 + 3;
  bool patched = false;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    ASSERT_EQ(::pwrite(fd, expected.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    if (!patched && at > 12 * 1024 * 1024) {
      // Back over bytes that went out on other channels a moment ago.
      const std::string patch = Noise(300 * 1024, 6);
      ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 5 * 1024 * 1024 + 11), static_cast<ssize_t>(patch.size()));
      expected.replace(5 * 1024 * 1024 + 11, patch.size(), patch);
      patched = true;
    }
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(size));
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(ReadFileText(Server("big.bin")), expected) << "stored when fsync returned";
  // Appended after the fsync, then closed: the close leaves nothing behind.
  const std::string tail = Noise(5 * 1024 * 1024, 7);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size)), static_cast<ssize_t>(tail.size()));
  expected += tail;
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(ReadFileText(Server("big.bin")) == expected) << "the file differs after the close";
  EXPECT_TRUE(LogSays("transfers spread over 4 channels")) << "the writes stayed on one channel";
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// The server's file size limit refuses everything past its eighth megabyte, on whichever channel
// that part went: the close or the fsync fails.
TEST_F(DriveSpreadTest, ARefusedWriteOnAnyChannelFailsTheCloseOrFsync) {
  const std::string server = FDir->Str() + "/limited-sftp-server";
  WriteFileText(server, "#!/bin/sh\ntrap '' XFSZ\nulimit -f 8192\nexec /usr/lib/openssh/sftp-server\n", 0700);
  SshdOptions options;
  options.SftpSubsystem = server;
  UseSshd(options);
  Mount();
  ExpectARefusedWriteFailsTheCloseOrFsync(Noise(16 * 1024 * 1024, 8), 8 * 1024 * 1024);
  EXPECT_TRUE(LogSays("transfers spread over 4 channels"));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A file read from start to end goes over every channel, each reading part of it on the server;
// a small file, one that ends within 4 MiB of where the reading would spread, and reads at
// random places stay on the main channel.
TEST_F(DriveSpreadTest, AFileReadFromStartToEndIsReadOverEveryChannelAndRandomReadsOverOne) {
  UseCountingSshd();
  const std::string big = Noise(12 * 1024 * 1024 + 4321, 11), small = Noise(900 * 1024, 12);
  const std::string scattered = Noise(12 * 1024 * 1024, 13), medium = Noise(4 * 1024 * 1024 + 512 * 1024, 22);
  WriteFileText(Server("big.bin"), big);
  WriteFileText(Server("small.bin"), small);
  WriteFileText(Server("medium.bin"), medium);
  WriteFileText(Server("scattered.bin"), scattered);
  Mount();
  EXPECT_TRUE(SameBytes(ReadFileText(Drive("big.bin")), big));
  EXPECT_TRUE(SameBytes(ReadFileText(Drive("small.bin")), small));
  EXPECT_TRUE(SameBytes(ReadFileText(Drive("medium.bin")), medium));
  const int fd = ::open(Drive("scattered.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::mt19937 random(14);
  for (int i = 0; i < 40; ++i) {
    const std::size_t at = random() % scattered.size(), length = 1 + random() % 300000;
    ASSERT_TRUE(SameBytes(PRead(fd, length, at), scattered.substr(at, length))) << "at " << at;
  }
  ASSERT_EQ(::close(fd), 0);
  struct TCase {
    std::string Name;
    std::size_t Sessions;
    std::size_t Size;
  };
  for (const TCase& c : {TCase{"big.bin", 4, big.size()}, TCase{"small.bin", 1, small.size()},
                         TCase{"medium.bin", 1, medium.size()},
                         TCase{"scattered.bin", 1, 0}}) {
    SCOPED_TRACE(c.Name);
    // The further handles' closes are not waited for: the server logs them a moment later.
    std::vector<std::uint64_t> reads;
    EXPECT_TRUE(PollUntil([&] { return (reads = BytesReadPerSession(c.Name)).size() >= c.Sessions; }, 30));
    EXPECT_EQ(reads.size(), c.Sessions);
    std::uint64_t total = 0;
    for (const std::uint64_t r : reads) {
      EXPECT_GT(r, 0u) << "a channel opened the file and read none of it";
      total += r;
    }
    EXPECT_GE(total, c.Size);
  }
  EXPECT_EQ(CountLog("\treads spread over 4 channels"), 1);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// As a drive runs: the further handles are asked for once a program has read 1 MiB in a row
// and join the reading as they come. A program that stops reading and closes before they all
// came leaves no handle open on the server; one that reads on has the file over every channel.
TEST_F(DriveSpreadTest, FurtherHandlesJoinAReaderAsTheyComeAndAnEarlyCloseLeavesNoneOpen) {
  FSetUpDrive = [](TDriveHandler& Drive) { Drive.SpreadMinRttMs = 0; };
  UseCountingSshd();
  const std::string data = Noise(24 * 1024 * 1024 + 99, 21);
  WriteFileText(Server("big.bin"), data);
  Mount();
  const int fd = ::open(Drive("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::size_t part = 1536 * 1024;
  for (std::size_t at = 0; at < part; at += 128 * 1024)
    ASSERT_TRUE(SameBytes(PRead(fd, 128 * 1024, at), data.substr(at, 128 * 1024))) << "at " << at;
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  std::pair<int, int> handles;
  EXPECT_TRUE(PollUntil([&] { return (handles = OpensAndCloses("big.bin")).second >= handles.first; }, 30))
      << handles.first << " opens, " << handles.second << " closes";
  EXPECT_EQ(handles.first, handles.second);
  EXPECT_GE(handles.first, 1);

  EXPECT_TRUE(SameBytes(ReadFileText(Drive("big.bin")), data));
  std::vector<std::uint64_t> reads;
  EXPECT_TRUE(PollUntil([&] { return (handles = OpensAndCloses("big.bin")).second >= handles.first; }, 30));
  reads = BytesReadPerSession("big.bin");
  ASSERT_EQ(reads.size(), 4u);
  for (const std::uint64_t r : reads) EXPECT_GT(r, 0u) << "a channel opened the file and read none of it";
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A version-6 server (ProFTPD): a file written and read back over several channels is exact.
// Without AllowOverwrite it refuses the further handles of a file being written (an existing
// file opened for writing): the writes then stay on one channel, just as exact.
TEST_F(DriveSpreadTest, AFileWrittenAndReadOverSeveralChannelsOfAnotherServerIsExact) {
  WriteAndReadBackOverProftpd(true);
}

TEST_F(DriveSpreadTest, FurtherWriteHandlesRefusedLeaveTheWritesOnOneChannel) {
  WriteAndReadBackOverProftpd(false);
}

// A reader closed while its further OPENs wait on server sessions that do not answer (stopped):
// the close waits for none of them and other requests go on; once those sessions answer, what
// they opened is closed, and no session timed out.
TEST_F(DriveSpreadTest, ACloseDoesNotWaitForFurtherOpensNotYetAnswered) {
  FSetUpDrive = [](TDriveHandler& Drive) {
    Drive.SpreadMinRttMs = 0;
    Drive.KeepAliveTickInterval = std::chrono::milliseconds(200);
  };
  FProfile.SetTimeout(120);  // a close that waited would hold every request far past the poll below
  UseCountingSshd();
  const std::string data = Noise(24 * 1024 * 1024 + 5, 24);
  WriteFileText(Server("first.bin"), data);
  WriteFileText(Server("second.bin"), data);
  WriteFileText(Server("small.txt"), "small");
  Mount();
  std::set<std::string> mainLogs;
  for (const auto& entry : fs::directory_iterator(FServerLogs)) mainLogs.insert(entry.path().stem().string());
  ASSERT_TRUE(SameBytes(ReadFileText(Drive("first.bin")), data));  // brings the further sessions up
  std::vector<pid_t> further;
  for (const auto& entry : fs::directory_iterator(FServerLogs))
    if (!mainLogs.count(entry.path().stem().string())) further.push_back(std::stoi(entry.path().stem().string()));
  ASSERT_EQ(further.size(), 3u);
  for (const pid_t pid : further) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const int fd = ::open(Drive("second.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::size_t step = 128 * 1024;
  for (std::size_t at = 0; at < 12 * step; at += step)
    ASSERT_TRUE(SameBytes(PRead(fd, step, at), data.substr(at, step))) << "at " << at;
  const int closed = ::close(fd);
  auto other = std::async(std::launch::async, [&] { return ReadFileText(Drive("small.txt")); });
  const bool answered =
      PollUntil([&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
  for (const pid_t pid : further) ::kill(pid, SIGCONT);
  EXPECT_EQ(closed, 0) << std::strerror(errno);
  ASSERT_TRUE(answered) << "a request waited for sessions that were not answering";
  EXPECT_EQ(other.get(), "small");
  std::pair<int, int> handles;
  EXPECT_TRUE(PollUntil([&] {
    handles = OpensAndCloses("second.bin");
    return handles.first == 4 && handles.second == 4;
  }, 30)) << handles.first << " opens, " << handles.second << " closes";
  EXPECT_FALSE(LogSays("did not answer"));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Writes and a truncate through the descriptor being read, each while the channels have read
// ahead past it: every read after them has the new bytes, and reading on spreads again.
TEST_F(DriveSpreadTest, ASpreadReadStaysExactAcrossWritesAndATruncateThroughTheDrive) {
  UseSshd();
  std::string expected = Noise(17 * 1024 * 1024 + 999, 15);
  WriteFileText(Server("rw.bin"), expected);
  Mount();
  const int fd = ::open(Drive("rw.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::size_t step = 1024 * 1024;
  for (std::size_t at = 0; at < expected.size() + step; at += step) {
    ASSERT_TRUE(SameBytes(PRead(fd, step, at), at < expected.size() ? expected.substr(at, step) : std::string()))
        << "at " << at;
    if (at == 6 * step) {
      // Just ahead of the reader, and back where it read a moment ago.
      for (const std::size_t place : {at + step + 5000, 2 * step + 17}) {
        const std::string patch = Noise(70000, static_cast<unsigned>(place));
        ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(place)), static_cast<ssize_t>(patch.size()));
        expected.replace(place, patch.size(), patch);
      }
      ASSERT_TRUE(SameBytes(PRead(fd, 100000, 2 * step), expected.substr(2 * step, 100000)));
    }
    if (at == 12 * step) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(14 * step + 3)), 0) << std::strerror(errno);
      expected.resize(14 * step + 3);
    }
  }
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(SameBytes(ReadFileText(Server("rw.bin")), expected));
  EXPECT_GE(CountLog("\treads spread over 4 channels"), 2) << "reading on after the write stayed on one channel";
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Another client replaces a file the drive reads over several channels, with as many bytes,
// more and fewer: a program sees each change once the cache time is over, and meanwhile only
// the old or the new bytes (cut at the old size while the kernel keeps it).
TEST_F(DriveSpreadTest, ASpreadReadShowsAnotherClientsChangeAfterTheCacheTime) {
  UseSshd();
  std::string before = Noise(12 * 1024 * 1024 + 5, 16);
  WriteFileText(Server("shared.bin"), before);
  Mount();
  ASSERT_TRUE(SameBytes(ReadFileText(Drive("shared.bin")), before));
  unsigned seed = 17;
  for (const std::size_t size : {before.size(), before.size() + 3 * 1024 * 1024, std::size_t(9 * 1024 * 1024 + 1)}) {
    SCOPED_TRACE("to " + std::to_string(size) + " bytes");
    const std::string next = Noise(size, seed++);
    WriteFileText(Server(".upload"), next);
    fs::rename(Server(".upload"), Server("shared.bin"));
    std::string got;
    const bool seen = PollUntil([&] {
      got = ReadFileText(Drive("shared.bin"));
      // Inside the cache time the kernel may still hold the old size.
      EXPECT_TRUE(got == before || got == next || got == next.substr(0, before.size()))
          << SameBytes(got, next).message();
      return got == next;
    }, 30);
    EXPECT_TRUE(seen) << SameBytes(got, next).message();
    before = next;
  }
  EXPECT_GE(CountLog("\treads spread over 4 channels"), 4);
}

// The connection is lost while a program reads over several channels: its descriptor never
// gives other bytes than the file's, and after the reconnect the file reads right again.
TEST_F(DriveSpreadTest, AReconnectInTheMiddleOfASpreadReadLeavesOnlyTheFilesBytes) {
  UseSshd();
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(5);
  FProfile.SetReconnectInterval(1);
  const std::string data = Noise(16 * 1024 * 1024 + 77, 19);
  WriteFileText(Server("big.bin"), data);
  Mount();
  const int fd = ::open(Drive("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::size_t step = 1024 * 1024;
  std::size_t at = 0;
  for (; at < 6 * step; at += step) ASSERT_TRUE(SameBytes(PRead(fd, step, at), data.substr(at, step))) << "at " << at;
  ASSERT_EQ(CountLog("\treads spread over 4 channels"), 1);
  FSshd->SignalSessions(SIGKILL);  // the listener stays: the server is back at once
  auto rest = std::async(std::launch::async, [&] {
    int failures = 0;
    for (std::size_t from = at; from < data.size(); from += step) {
      // What comes is the file's own bytes, cut short where the loss met the read.
      int error = 0;
      const std::string got = PRead(fd, step, from, &error);
      const std::string want = data.substr(from, step);
      if (error != 0 || got.size() < want.size()) ++failures;
      EXPECT_TRUE(SameBytes(got, want.substr(0, got.size()))) << "at " << from;
    }
    return failures;
  });
  ASSERT_TRUE(PollUntil([&] { return rest.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120))
      << "reading on did not come back";
  EXPECT_GT(rest.get(), 0) << "the lost session's handles were used after the reconnect";
  ::close(fd);
  ASSERT_TRUE(PollUntil([&] { return FDrive->State() == dsOnline; }, 60)) << StateName(FDrive->State());
  auto again = std::async(std::launch::async, [&] { return ReadFileText(Drive("big.bin")); });
  ASSERT_TRUE(PollUntil([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
  EXPECT_TRUE(SameBytes(again.get(), data));
  EXPECT_EQ(CountLog("\treads spread over 4 channels"), 2);
}

}  // namespace
}  // namespace ferrodisk::test
