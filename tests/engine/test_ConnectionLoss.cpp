// The server goes away under a mounted drive: the next operation fails at once, the drive
// records the error and is unmounted, and with reconnection it comes back by itself.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <fstream>

#include "test_PathsDrive.h"

namespace ferrodisk::test {
namespace {

class ConnectionLossTest : public PathsDriveTest {
 protected:
  void SetUp() override {
    PathsDriveTest::SetUp();
    std::ofstream(ServerPath("file.txt")) << "content";
  }

  // Stats Name on the drive on another thread, running the main loop meanwhile (the stopper
  // marshals to it); the errno, 0 on success.
  int StatOnDrive(const std::string& Name) {
    auto result = std::async(std::launch::async, [path = DrivePath(Name)] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    });
    EXPECT_TRUE(PollUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60))
        << "the request on the drive did not come back";
    return result.get();
  }
};

TEST_F(ConnectionLossTest, KilledServerFailsTheRequestAndUnmountsTheDrive) {
  FProfile.SetReconnectEnabled(false);
  ASSERT_NO_FATAL_FAILURE(Mount());
  EXPECT_EQ(StatOnDrive("file.txt"), 0);

  FSshd->SignalSessions(SIGKILL);
  FSshd->Stop();
  EXPECT_EQ(StatOnDrive("file.txt"), ENOTCONN);  // ERROR_UNEXP_NET_ERR
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }))
      << StateName(FDrive->State()) << "\n" << LogDump();
  EXPECT_EQ(FObserver.StateAtStop, dsError);
  EXPECT_FALSE(FObserver.ErrorAtStop.empty());
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint(FMount));
  EXPECT_TRUE(LogInOrder({"Keep-alive timer stopped", "SFTP client closed"})) << LogDump();
  int failures = 0;
  for (const std::string& line : LogTexts()) failures += line.rfind("CONNECTION Failure: [", 0) == 0 ? 1 : 0;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(CountLog("Keep-alive timer stopped"), 1);
}

TEST_F(ConnectionLossTest, WithReconnectTheDriveComesBack) {
  // Ticks in progress while the callback that meets the loss stops the timer.
  FKeepAliveTick = std::chrono::milliseconds(20);
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(3);
  FProfile.SetReconnectInterval(1);
  ASSERT_NO_FATAL_FAILURE(Mount());
  FSshd->SignalSessions(SIGKILL);  // the listener stays: the server is back at once
  EXPECT_EQ(StatOnDrive("file.txt"), ENOTCONN);
  ASSERT_TRUE(RunUntil([&] {
    return FDrive->Connects == 2 && FDrive->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0;
  })) << StateName(FDrive->State()) << "\n" << LogDump();
  ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FMount));
  EXPECT_EQ(StatOnDrive("file.txt"), 0);
  EXPECT_EQ(FObserver.Stops, 0);
}

TEST_F(ConnectionLossTest, HungServerFailsWithinTheTimeout) {
  FProfile.SetReconnectEnabled(false);
  FProfile.SetTimeout(3);
  FKeepAliveTick = std::chrono::milliseconds(20);
  ASSERT_NO_FATAL_FAILURE(Mount());
  FSshd->SignalSessions(SIGSTOP);
  EXPECT_EQ(StatOnDrive("file.txt"), ENOTCONN);
  FSshd->SignalSessions(SIGCONT);
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }))
      << LogDump();
  EXPECT_EQ(FObserver.StateAtStop, dsError);
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint(FMount));
}

}  // namespace
}  // namespace ferrodisk::test
