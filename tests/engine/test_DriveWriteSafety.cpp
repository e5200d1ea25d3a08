// Writes answered before the server stored them: whatever the server refuses later must reach
// the program that wrote, also when other programs hold the same file, and nothing a close
// reported as written may be missing on the server. A real OpenSSH sshd whose sftp-server has a
// file size limit refuses what passes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "RealDriveFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 1024 * 1024;  // the server's file size limit

class DriveWriteSafetyTest : public RealDriveTest {
 protected:
  // An sshd whose sftp-server may not make a file larger than kLimit (dash counts 512-byte
  // blocks).
  void UseLimitedSshd() {
    const std::string server = FDir->Str() + "/limited-sftp-server";
    WriteFileText(server,
                  "#!/bin/sh\ntrap '' XFSZ\nulimit -f " + std::to_string(kLimit / 512) +
                      "\nexec /usr/lib/openssh/sftp-server\n",
                  0700);
    SshdOptions options;
    options.SftpSubsystem = server;
    UseSshd(options);
  }
  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }
};

// The last write passes the limit and is answered at once; before the writer closes, another
// descriptor of the same file is opened and closed (a second program, a file manager, the
// writer's own check), or synced. That descriptor may learn of the failure, but the writer must
// too: its close is the last it hears of the file.
TEST_F(DriveWriteSafetyTest, AnotherDescriptorsCloseOrFsyncLeavesTheWritersFailureToTheWriter) {
  UseLimitedSshd();
  ASSERT_NO_FATAL_FAILURE(Mount());
  const std::string body = Noise(kLimit - 2048, 3);
  const std::string last = Noise(4096, 4);  // one request of the kernel, past the limit
  struct TCase {
    const char* Name;
    int OtherFlags;
    bool OtherSyncs;
  };
  for (const TCase& c : {TCase{"reader", O_RDONLY, false}, TCase{"writer", O_WRONLY, false},
                         TCase{"syncing-reader", O_RDONLY, true}}) {
    SCOPED_TRACE(c.Name);
    const std::string name = std::string(c.Name) + ".bin";
    const int fd = ::open(Drive(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool writerFailed = ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size());
    if (!writerFailed) writerFailed = ::write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size());
    const int other = ::open(Drive(name).c_str(), c.OtherFlags);
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (c.OtherSyncs) (void)::fsync(other);
    (void)::close(other);
    writerFailed = ::close(fd) != 0 || writerFailed;
    EXPECT_TRUE(writerFailed) << "the writer heard of no failure; the server holds "
                              << fs::file_size(Server(name)) << " of " << body.size() + last.size() << " bytes";
    EXPECT_LE(fs::file_size(Server(name)), kLimit);
  }
  EXPECT_EQ(FDrive->State(), dsOnline);
}

}  // namespace
}  // namespace ferrodisk::test
