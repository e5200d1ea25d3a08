// The keep-alive timer with a short tick against a mounted drive: it always asks the dispatcher
// to process server data, sends a keep-alive only after the idle interval, and steady activity
// postpones it.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "test_PathsDrive.h"

namespace ferrodisk::test {
namespace {

class KeepAliveTest : public PathsDriveTest {
 protected:
  void SetUp() override {
    PathsDriveTest::SetUp();
    std::ofstream(ServerPath("file.txt")) << "content";
    FKeepAliveTick = std::chrono::milliseconds(250);  // KeepAliveInterval 1 = 4 ticks
  }
  // Pumps the loop until Time has passed, so timer ticks and the posts they make are handled in
  // the meantime.
  void Idle(std::chrono::milliseconds Time) {
    const auto end = std::chrono::steady_clock::now() + Time;
    PollUntil([&] { return std::chrono::steady_clock::now() >= end; }, 30);
  }
};

TEST_F(KeepAliveTest, IdleDriveSendsKeepAlive) {
  FProfile.SetKeepAliveEnabled(true);
  FProfile.SetKeepAliveInterval(1);
  ASSERT_NO_FATAL_FAILURE(Mount());
  EXPECT_EQ(CountLog("Keep-alive timer started"), 1);
  // 2500 ms is about ten ticks of 250 ms. That is enough for at least four processing posts and
  // more than one idle interval of four ticks.
  Idle(std::chrono::milliseconds(2500));
  EXPECT_GE(CountLog("Posting to process server-side requests"), 4);
  EXPECT_GE(CountLog("\tprocessing server initiated data"), 4);
  EXPECT_GE(CountLog("Posting to send keep-alive"), 1);
  EXPECT_GE(CountLog("\tsending keep-alive"), 1);
  EXPECT_EQ(CountLog("\t\tignored"), 0);
  EXPECT_EQ(FDrive->State(), dsOnline);
  ASSERT_NO_FATAL_FAILURE(Unmount());
  EXPECT_EQ(CountLog("Keep-alive timer stopped"), 1);
  // Unmounting stops the timer once, and the drive is already offline when OnStop fires.
  EXPECT_EQ(FObserver.StateAtStop, dsOffline);
}

TEST_F(KeepAliveTest, DisabledKeepAliveOnlyProcessesServerData) {
  FProfile.SetKeepAliveEnabled(false);
  FProfile.SetKeepAliveInterval(1);
  ASSERT_NO_FATAL_FAILURE(Mount());
  // 2000 ms is eight ticks, so at least three processing posts are expected; with keep-alive off,
  // no keep-alive post should appear.
  Idle(std::chrono::milliseconds(2000));
  EXPECT_GE(CountLog("Posting to process server-side requests"), 3);
  EXPECT_EQ(CountLog("Posting to send keep-alive"), 0);
  EXPECT_EQ(CountLog("\tsending keep-alive"), 0);
}

TEST_F(KeepAliveTest, SteadyActivityPostponesKeepAlive) {
  FProfile.SetKeepAliveEnabled(true);
  FProfile.SetKeepAliveInterval(1);
  ASSERT_NO_FATAL_FAILURE(Mount());
  std::atomic<bool> done{false};
  // The worker stats a drive file every 30 ms for 2500 ms, so the drive is never idle for a whole
  // interval. Meanwhile this thread keeps pumping the loop until the worker is done.
  std::thread worker([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
      struct stat st {};
      ::stat(DrivePath("file.txt").c_str(), &st);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    done = true;
  });
  PollUntil([&] { return done.load(); }, 30);
  worker.join();
  EXPECT_GE(CountLog("Posting to process server-side requests"), 4);
  EXPECT_EQ(CountLog("Posting to send keep-alive"), 0);
  // Once idle, the keep-alive follows.
  Idle(std::chrono::milliseconds(2000));
  // 2000 ms of idling covers eight ticks, which is at least one full interval, so a keep-alive
  // must be posted.
  EXPECT_GE(CountLog("Posting to send keep-alive"), 1);
}

}  // namespace
}  // namespace ferrodisk::test
