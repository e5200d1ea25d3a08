// A file written from start to end goes over several SFTP channels of one connection once the
// round trip makes one channel's window the limit (forced here on loopback), each channel with
// a handle of its own to the file. Writes on different channels may land in any order, so these
// tests check what the server holds byte for byte, also where a program wrote over what it had
// just written, and that a refused write still fails the close or fsync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "RealDriveFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

class DriveSpreadWritesTest : public RealDriveTest {
 protected:
  void SetUp() override {
    RealDriveTest::SetUp();
    FSetUpDrive = [](TDriveHandler& Drive) { Drive.SpreadWritesMinRttMs = 0; };
  }
  bool LogSays(const std::string& Text) const {
    const auto lines = LogTexts();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(Text) != std::string::npos; });
  }
  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }
};

TEST_F(DriveSpreadWritesTest, EveryByteLandsInPlaceAlsoWhereAProgramWroteOverItsOwnWrites) {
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
  EXPECT_TRUE(LogSays("writes spread over 4 channels")) << "the writes stayed on one channel";
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// The server's file size limit refuses everything past its eighth megabyte, on whichever channel
// that part went: the close or the fsync fails.
TEST_F(DriveSpreadWritesTest, ARefusedWriteOnAnyChannelFailsTheCloseOrFsync) {
  const std::string server = FDir->Str() + "/limited-sftp-server";
  WriteFileText(server, "#!/bin/sh\ntrap '' XFSZ\nulimit -f 8192\nexec /usr/lib/openssh/sftp-server\n", 0700);
  SshdOptions options;
  options.SftpSubsystem = server;
  UseSshd(options);
  Mount();
  const std::string data = Noise(16 * 1024 * 1024, 8);
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "fsync" : "close");
    const std::string name = sync ? "synced.bin" : "closed.bin";
    const int fd = ::open(Drive(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool failed = false;
    for (std::size_t at = 0; at < data.size() && !failed; at += 1024 * 1024)
      failed = ::write(fd, data.data() + at, 1024 * 1024) != 1024 * 1024;
    if (sync && !failed) failed = ::fsync(fd) != 0;
    failed = ::close(fd) != 0 || failed;
    EXPECT_TRUE(failed) << "every write, fsync and close reported success";
    EXPECT_LE(fs::file_size(Server(name)), 8u * 1024 * 1024);
  }
  EXPECT_TRUE(LogSays("writes spread over 4 channels"));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

}  // namespace
}  // namespace ferrodisk::test
