// A real drive: a TDriveHandler mounting the folder of a real OpenSSH sshd or ProFTPD at
// FDir/mount, with the program's own folders inside the test's folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "EngineFixture.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {

// Bytes that no two seeds share, for files whose every byte is compared.
inline std::string Noise(std::size_t Size, unsigned Seed) {
  std::minstd_rand random(Seed + 1);
  std::string out(Size, '\0');
  for (char& c : out) c = static_cast<char>(random() >> 5);
  return out;
}

// Byte-for-byte equality that reports sizes and the first difference, not the contents.
inline ::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
  if (Got == Want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < Got.size() && at < Want.size() && Got[at] == Want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << Got.size() << " bytes, want " << Want.size()
                                       << ", first difference at " << at;
}

class RealDriveTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (FDir->Str() + "/config").c_str(), 1);
    ::setenv("FERRODISK_DRIVES_DIR", (FDir->Str() + "/drives").c_str(), 1);
    std::filesystem::create_directories(FDir->Str() + "/drives");
    FMount = FDir->Str() + "/mount";
    std::filesystem::create_directory(FMount);
    FProfile.SetAuthentications({daKeyFile});
    FProfile.SetServerKeyPolicy(skpAcceptAny);
    FProfile.SetDriveType(dtFolder);
    FProfile.SetDriveFolder(FMount);
  }

  void TearDown() override {
    StopDrive(FDrive.get(), FMount);
    EngineTest::TearDown();
    FDrive.reset();
    FSshd.reset();
    FFtp.reset();
  }

  // The profile points at a fresh sshd serving a fresh folder.
  void UseSshd(const SshdOptions& Options = {}) {
    FSshd = std::make_unique<SshdFixture>(Options);
    FServerDir = std::make_unique<TempDir>("fdserver");
    FServerRoot = FServerDir->Str();
    FProfile.SetServer(FSshd->Host());
    FProfile.SetPort(static_cast<std::uint16_t>(FSshd->Port()));
    FProfile.SetUserName(FSshd->User());
    FProfile.SetKeyFile(FSshd->UserKey());
    FProfile.SetRootFolder(FServerRoot);
  }

  // The profile points at a ProFTPD instead; files go to its data folder.
  void UseProftpd(ProftpdOptions Options = {}) {
    FFtp = std::make_unique<ProftpdFixture>(std::move(Options));
    FProfile.SetServer(FFtp->Host());
    FProfile.SetPort(static_cast<std::uint16_t>(FFtp->Port()));
    FProfile.SetUserName(FFtp->User());
    FProfile.SetKeyFile(FFtp->UserKey());
    FProfile.SetRootFolder("/");
    FServerRoot = FFtp->DataDir();
  }

  // Starts the drive and waits until it is online and mounted at Where (FMount when empty).
  void Mount(const std::string& Where = {}) {
    FDrive = std::make_unique<TDriveHandler>(&FProfile);
    FDrive->OnChangeState = FHandler->OnChangeState;
    FDrive->OnStop = FHandler->OnStop;
    if (FSetUpDrive) FSetUpDrive(*FDrive);
    ASSERT_TRUE(FDrive->Start());
    ASSERT_TRUE(RunUntil([&] { return FDrive->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }))
        << StateName(FDrive->State()) << " " << FDrive->Error() << "\n" << (FSshd ? FSshd->Log() : std::string());
    if (Where.empty()) {
      ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FMount));
      ASSERT_EQ(FDrive->CurrentDisk(), FMount);
    } else {
      ASSERT_TRUE(fskit::TFsKit::IsMountPoint(Where)) << Where;
    }
  }

  // Data written to a new file on the drive in 1 MiB writes, then closed, once with an fsync
  // before the close, on a server that refuses what lies past MaxStored bytes: one of the steps
  // must fail, and no more than MaxStored bytes reach the server.
  void ExpectARefusedWriteFailsTheCloseOrFsync(const std::string& Data, std::uintmax_t MaxStored) {
    constexpr std::size_t kWrite = 1024 * 1024;
    for (const bool sync : {false, true}) {
      SCOPED_TRACE(sync ? "fsync" : "close");
      const std::string name = sync ? "synced.bin" : "closed.bin";
      const int fd = ::open((FMount + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      bool failed = false;
      for (std::size_t at = 0; at < Data.size() && !failed; at += kWrite) {
        const std::size_t size = std::min(kWrite, Data.size() - at);
        failed = ::write(fd, Data.data() + at, size) != static_cast<ssize_t>(size);
      }
      if (sync && !failed) failed = ::fsync(fd) != 0;
      failed = ::close(fd) != 0 || failed;
      EXPECT_TRUE(failed) << "every write, fsync and close reported success";
      EXPECT_LE(std::filesystem::file_size(FServerRoot + "/" + name), MaxStored);
    }
  }

  // What the owner sets on the handler before it starts.
  std::function<void(TDriveHandler&)> FSetUpDrive;

  std::unique_ptr<SshdFixture> FSshd;
  std::unique_ptr<ProftpdFixture> FFtp;
  std::unique_ptr<TempDir> FServerDir;
  std::string FServerRoot;
  std::string FMount;
  std::unique_ptr<TDriveHandler> FDrive;
};

}  // namespace ferrodisk::test
