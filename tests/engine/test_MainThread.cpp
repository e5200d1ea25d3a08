// The main-thread dispatcher: calls from workers run on the loop's thread, in order, with
// errors carried back to the caller.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "EngineFixture.h"

namespace ferrodisk::test {
namespace {

class MainThreadTest : public EngineTest {};

TEST_F(MainThreadTest, WorkerCallsRunOnTheLoopThreadAndWait) {
  std::vector<int> order;
  std::thread::id ranOn;
  std::atomic<bool> afterCall{false};
  std::string error;
  std::thread worker([&] {
    RunOnMainThread([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(1);
    });
    order.push_back(2);  // the call has finished before RunOnMainThread returns
    try {
      RunOnMainThread([] { throw std::runtime_error("refused on the main thread"); });
    } catch (const std::runtime_error& E) {
      error = E.what();
    }
    afterCall = true;
    PostToMainThread([] {});  // wakes the loop to look at afterCall
  });
  ASSERT_TRUE(RunUntil([&] { return afterCall.load(); }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(error, "refused on the main thread");
}

TEST_F(MainThreadTest, OnTheMainThreadCallsRunDirectly) {
  int value = 0;
  // Nothing is pumped here: a queued call would leave value unchanged.
  RunOnMainThread([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST_F(MainThreadTest, PostedCallsRunInOrderOnlyWhenTheLoopRuns) {
  std::vector<int> seen;
  PostToMainThread([&] { seen.push_back(1); });
  std::thread([&] { PostToMainThread([&] { seen.push_back(2); }); }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_GE(Loop().ProcessPending(), 2);  // a worker of an earlier test may have posted a wake-up
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(MainThreadTest, ASecondDispatcherIsRefused) {
  TMainLoop other;
  EXPECT_THROW(SetMainThreadDispatcher(&other), std::logic_error);
  EXPECT_NO_THROW(SetMainThreadDispatcher(&Loop()));
  EXPECT_EQ(MainThreadDispatcher(), &Loop());
}

TEST_F(MainThreadTest, RunUntilGivesUpAfterTheTimeLimit) {
  EXPECT_FALSE(Loop().RunUntil([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace ferrodisk::test
