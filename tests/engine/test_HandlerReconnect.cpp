// Connection loss, reconnect attempts, suspend and resume.
#include <chrono>
#include <thread>

#include "EngineFixture.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::test {
namespace {

class ReconnectTest : public EngineTest {
 protected:
  // The handler is rebuilt after the reconnect options are set, with a 1 s interval to keep
  // attempts quick, and attached to the observer.
  void Configure(bool Enabled, std::uint8_t Attempts) {
    FProfile.SetReconnectEnabled(Enabled);
    FProfile.SetReconnectAttempts(Attempts);
    FProfile.SetReconnectInterval(1);
    FHandler = std::make_unique<TScriptedHandler>(&FProfile);
    Attach(*FHandler, FObserver);
  }

  // A callback thread meets a dead connection; the main loop runs meanwhile.
  // Returns once the teardown and whatever followed it have ended.
  void LoseConnection(const std::exception& E) {
    // Baselines are taken before the loss, so the wait sees only what this loss causes.
    const int teardowns = FHandler->KeepAliveStops;
    const int stops = FObserver.Stops;
    // The loss is reported from another thread while this thread pumps the main loop.
    std::thread callback([&] { FHandler->LoseConnection(E); });
    // The wait ends when a teardown has run, no thread is left, and either OnStop fired or a
    // reconnect brought the handler back online.
    const bool ended = RunUntil([&] {
      return FHandler->KeepAliveStops > teardowns && TDriveHandlerThread::RunningCount() == 0 &&
             (FObserver.Stops > stops || FHandler->State() == dsOnline);
    });
    // Joining before the ASSERT keeps a failed assertion from leaving a joinable std::thread,
    // whose destructor would call std::terminate.
    callback.join();
    ASSERT_TRUE(ended) << "state " << StateName(FHandler->State());
  }

  std::vector<std::string> AttemptLines() const {
    std::vector<std::string> out;
    for (const std::string& t : LogTexts())
      if (t.rfind("Reconnect attempt", 0) == 0) out.push_back(t);
    return out;
  }
};

TEST_F(ReconnectTest, ThreeFailedAttemptsAreNumberedAndEndWithOnStopInError) {
  Configure(true, 3);
  // The first connect succeeds, then all three attempts fail, one of them with a foreign library
  // error.
  FHandler->ConnectScript = {TStep::Succeed, TStep::Fail, TStep::FailForeign, TStep::Fail};
  BringOnline(*FHandler);
  EXPECT_EQ(FHandler->ReconnectAttemptsLeft(), 3);

  LoseConnection(sftp::ESftpStatusError(7, "Connection lost"));

  EXPECT_EQ(AttemptLines(), (std::vector<std::string>{"Reconnect attempt 1 of 3", "Reconnect attempt 2 of 3",
                                                      "Reconnect attempt 3 of 3"}));
  // One first connect plus three attempts makes 4.
  EXPECT_EQ(FHandler->Connects, 4);
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, dsError);
  // OnStop carries the last attempt's error, not the loss message.
  EXPECT_EQ(FObserver.ErrorAtStop, "Connection refused by the test server");
  EXPECT_EQ(FHandler->ReconnectAttemptsLeft(), 0);
  EXPECT_FALSE(FHandler->WillReconnect());
  // One stopper runs for the loss and one for each failed attempt: 1 + 3 = 4.
  EXPECT_EQ(CountLog("----- executing TDriveHandlerStopper"), 4);
  int leaveError = 0;
  for (const auto& [from, to] : FObserver.Changes) leaveError += from == dsError ? 1 : 0;
  EXPECT_EQ(leaveError, 3);  // each attempt leaves ERROR for CONNECTING, nothing else does
  for (const auto& [from, to] : FObserver.Changes) {
    if (from == dsError) {
      EXPECT_EQ(to, dsConnecting);
    }
  }
  EXPECT_TRUE(FObserver.AllOnMainThread);
  // The loss is logged with its class and message. After the stop, a bare empty line precedes the
  // first attempt and its new starter.
  EXPECT_TRUE(LogInOrder({"Exception: ESftpStatusError", "Message: Connection lost", "Drive handler stopped",
                          "", "Reconnect attempt 1 of 3", "Creating drive handler starter"}));
}

struct LossCase {
  const char* Name;
  bool Enabled;
  bool FatalLoss;
};

class NoReconnect : public ReconnectTest, public ::testing::WithParamInterface<LossCase> {};

// A fatal loss with reconnect on, and a plain loss with reconnect off, both end in ERROR with no
// attempt. The budget of 3 stays untouched.
TEST_P(NoReconnect, LossEndsWithOnStop) {
  const LossCase& c = GetParam();
  Configure(c.Enabled, 3);
  BringOnline(*FHandler);
  if (c.FatalLoss)
    LoseConnection(EDriveHandlerFatalError("The root folder cannot be opened"));
  else
    LoseConnection(EDriveHandlerError("Connection lost"));
  EXPECT_TRUE(AttemptLines().empty());
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, dsError);
  EXPECT_EQ(FHandler->Fatal(), c.FatalLoss);
  EXPECT_EQ(FHandler->ReconnectAttemptsLeft(), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoReconnect,
                         ::testing::Values(LossCase{"Fatal", true, true}, LossCase{"Disabled", false, false}),
                         [](const ::testing::TestParamInfo<LossCase>& Info) { return std::string(Info.param.Name); });

TEST_F(ReconnectTest, SuccessfulReconnectRestoresTheBudget) {
  Configure(true, 3);
  // On the first loss, attempt 1 fails and attempt 2 succeeds. On the second loss, three attempts
  // fail.
  FHandler->ConnectScript = {TStep::Succeed, TStep::Fail, TStep::Succeed, TStep::Fail, TStep::Fail, TStep::Fail};
  BringOnline(*FHandler);
  LoseConnection(EDriveHandlerError("Connection lost"));
  EXPECT_EQ(FHandler->State(), dsOnline);
  EXPECT_EQ(FHandler->ReconnectAttemptsLeft(), 3);
  EXPECT_EQ(FObserver.Stops, 0);
  EXPECT_EQ(AttemptLines(), (std::vector<std::string>{"Reconnect attempt 1 of 3", "Reconnect attempt 2 of 3"}));

  // The next loss has the whole budget again.
  LoseConnection(EDriveHandlerError("Connection lost again"));
  // The second loss numbers its attempts from 1 again, five lines in all.
  EXPECT_EQ(AttemptLines(),
            (std::vector<std::string>{"Reconnect attempt 1 of 3", "Reconnect attempt 2 of 3",
                                      "Reconnect attempt 1 of 3", "Reconnect attempt 2 of 3",
                                      "Reconnect attempt 3 of 3"}));
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, dsError);
}

// Attempts are spread over the interval: a server back after a moment is found again.
TEST_F(ReconnectTest, AttemptsAreSpacedByTheInterval) {
  Configure(true, 2);
  // The interval is changed after the handler was built, and the "Waiting 2 s" lines show the new
  // value is the one used.
  FProfile.SetReconnectInterval(2);
  FHandler->ConnectScript = {TStep::Succeed, TStep::Fail, TStep::Fail};
  BringOnline(*FHandler);
  const auto lost = std::chrono::steady_clock::now();
  LoseConnection(sftp::ESftpStatusError(7, "Connection lost"));
  // Two attempts, each preceded by a 2 s wait, take at least 4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::seconds(4));
  EXPECT_EQ(AttemptLines(), (std::vector<std::string>{"Reconnect attempt 1 of 2", "Reconnect attempt 2 of 2"}));
  EXPECT_EQ(CountLog("Waiting 2 s before connecting"), 2);
  // The wait comes after the new starter is created and before the state leaves ERROR.
  EXPECT_TRUE(LogInOrder({"Reconnect attempt 1 of 2", "Creating drive handler starter", "Waiting 2 s before connecting",
                          "State changed from ERROR to CONNECTING"}));
  // One first connect plus two attempts makes 3.
  EXPECT_EQ(FHandler->Connects, 3);
  EXPECT_EQ(FObserver.Stops, 1);
}

// The user's stop ends a reconnect that waits for its turn, and no attempt follows.
TEST_F(ReconnectTest, StopWhileAnAttemptWaitsEndsTheReconnecting) {
  Configure(true, 3);
  // A one-hour interval makes sure the attempt is still waiting when the stop comes.
  FProfile.SetReconnectInterval(3600);
  BringOnline(*FHandler);
  // LoseConnection's wait condition is not used here, because it could not be met during an
  // hour-long wait.
  std::thread callback([&] { FHandler->LoseConnection(sftp::ESftpStatusError(7, "Connection lost")); });
  // The wait posts nothing to the main loop: the log is polled while the loop runs.
  bool waiting = false;
  // This polls for at most 1000 rounds of 20 ms, about 20 s.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    Loop().ProcessPending();
    waiting = CountLog("Waiting 3600 s before connecting") == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // LoseConnection has returned although the attempt still waits, so the wait runs on another
  // thread.
  callback.join();
  ASSERT_TRUE(waiting);
  // StopForGood ends the waiting attempt before it connects, so Connects stays 1.
  FHandler->StopForGood();
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops == 1 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(FHandler->Connects, 1);
  EXPECT_EQ(AttemptLines(), std::vector<std::string>{"Reconnect attempt 1 of 3"});
  EXPECT_EQ(FObserver.StateAtStop, dsError);
}

TEST_F(ReconnectTest, AttemptThatCannotStartStillReportsTheStop) {
  Configure(true, 3);
  BringOnline(*FHandler);
  // The user cancels the credential prompt of the reconnect.
  FHandler->OnPasswordRequest = [](TDriveHandler*, const std::string&, const std::string&, std::string&,
                                   std::string&, bool&, bool& Done) { Done = false; };
  LoseConnection(EDriveHandlerError("Connection lost"));
  EXPECT_EQ(AttemptLines(), std::vector<std::string>{"Reconnect attempt 1 of 3"});
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, dsError);
  EXPECT_EQ(FObserver.ErrorAtStop, "Connection lost");
  // Preparation ran twice: once for the first connect and once for the attempt that could not
  // start.
  EXPECT_EQ(FHandler->PrepareCalls, 2);
}

TEST_F(ReconnectTest, SuspendAndResumeKeepCountersAndCredentials) {
  Configure(true, 3);
  // Suspend does nothing while offline.
  FHandler->Suspend();
  EXPECT_FALSE(FHandler->Suspended());
  EXPECT_EQ(CountLog("Suspending..."), 0);

  BringOnline(*FHandler);
  EXPECT_EQ(FHandler->PrepareCalls, 1);
  EXPECT_EQ(FHandler->ActualPassword(), "typed secret");
  EXPECT_EQ(FHandler->BytesReceived(), 1000);
  EXPECT_EQ(FHandler->BytesSent(), 100);
  // Counts prompts; Resume must reuse the stored credentials without asking.
  int prompts = 0;
  FHandler->OnPasswordRequest = [&](TDriveHandler*, const std::string&, const std::string&, std::string&,
                                    std::string&, bool&, bool& Done) {
    ++prompts;
    Done = false;
  };

  FHandler->Suspend();
  EXPECT_TRUE(FHandler->Suspended());
  FHandler->Suspend();  // already suspended
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(FHandler->State(), dsOffline);
  EXPECT_EQ(FHandler->Unmounts, 1);
  EXPECT_TRUE(FHandler->Suspended());
  EXPECT_EQ(CountLog("Suspending..."), 1);
  // Suspend logs its own lines around an ordinary stop and keeps the Suspended flag.
  EXPECT_TRUE(LogInOrder({"Suspending...", "Stopping drive handler", "Suspended"}));

  FHandler->Resume();
  EXPECT_FALSE(FHandler->Suspended());
  ASSERT_TRUE(RunUntil([&] { return FHandler->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(FHandler->ActualUserName(), "tester");
  EXPECT_EQ(FHandler->ActualPassword(), "typed secret");
  // The new starter found the counters of before the suspend.
  EXPECT_EQ(FHandler->BytesAtCreate(), (std::vector<std::int64_t>{0, 1000}));
  EXPECT_TRUE(LogInOrder({"Resuming...", "Creating drive handler starter", "Resumed"}));
  EXPECT_TRUE(AttemptLines().empty());

  // A plain stop and start clears them again.
  FHandler->Stop();
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 1 && TDriveHandlerThread::RunningCount() == 0; }));
  FHandler->OnPasswordRequest = [](TDriveHandler*, const std::string&, const std::string&, std::string&,
                                   std::string& Password, bool&, bool& Done) {
    Password = "new secret";
    Done = true;
  };
  BringOnline(*FHandler);
  // After a plain stop and start, the third starter found 0 again, and the password was asked
  // anew.
  EXPECT_EQ(FHandler->BytesAtCreate(), (std::vector<std::int64_t>{0, 1000, 0}));
  EXPECT_EQ(FHandler->ActualPassword(), "new secret");
}

TEST_F(ReconnectTest, SuspendInErrorDoesNothing) {
  Configure(false, 3);
  FHandler->ConnectScript = {TStep::Fail};
  ASSERT_TRUE(FHandler->Start());
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  ASSERT_EQ(FHandler->State(), dsError);
  // In ERROR there is no connection to suspend, so the flag stays false and nothing is logged.
  FHandler->Suspend();
  EXPECT_FALSE(FHandler->Suspended());
  EXPECT_EQ(TDriveHandlerThread::RunningCount(), 0);
  EXPECT_EQ(CountLog("Suspending..."), 0);
}

TEST_F(EngineTest, LastPathnameIgnoresLetterCase) {
  std::vector<std::thread::id> firedOn;
  FHandler->OnUpdateLastPathname = [&](TDriveHandler*) { firedOn.push_back(std::this_thread::get_id()); };
  std::thread::id setter;
  std::thread callback([&] {
    setter = std::this_thread::get_id();
    // Of the six paths, only three differ from the stored one by more than letter case: the first,
    // the "Äpfel" one and "b.txt". That makes 3 events.
    const char* const paths[] = {"\\Docs\\a.txt", "\\DOCS\\A.TXT", "\\docs\\A.txt",
                                 "\\Docs\\\xC3\x84pfel.txt",   // Äpfel
                                 "\\Docs\\\xC3\xA4PFEL.TXT",   // äPFEL
                                 "\\Docs\\b.txt"};
    for (const char* p : paths) FHandler->SetLastPathname(p);
  });
  callback.join();
  ASSERT_EQ(firedOn.size(), 3u);
  // The event fires on the setter's own thread and is not handed to the main loop.
  for (const auto& id : firedOn) EXPECT_EQ(id, setter);
  EXPECT_EQ(FHandler->LastPathname(), "\\Docs\\b.txt");
  // A stored path keeps the case it was first set with.
  FHandler->SetLastPathname("\\DOCS\\B.TXT");
  EXPECT_EQ(FHandler->LastPathname(), "\\Docs\\b.txt");
  EXPECT_EQ(firedOn.size(), 3u);
}

TEST_F(EngineTest, TrafficEventFiresOnlyWhenATotalChanges) {
  int events = 0;
  FHandler->OnUpdateTrafficInfo = [&](TDriveHandler*) { ++events; };
  FHandler->UpdateTrafficInfo();  // no client: nothing to read
  EXPECT_EQ(events, 0);
  BringOnline(*FHandler);
  EXPECT_EQ(events, 1);  // the connect's first request
  struct Step {
    std::int64_t Received, Sent;
    int Events;
  };
  // Each step holds the totals set and the events expected so far. 1000/100 equals what the
  // connect left, so no event fires; 150 sent raises the count to 2; 4000 received raises it to 3;
  // the repeated steps add none.
  const Step steps[] = {{1000, 100, 1}, {1000, 150, 2}, {1000, 150, 2}, {4000, 150, 3}, {4000, 150, 3}};
  for (const Step& s : steps) {
    FHandler->ClientReceived = s.Received;
    FHandler->ClientSent = s.Sent;
    // This is the only call between setting the totals and checking them, so the traffic
    // comparison happens inside it.
    FHandler->ResetKeepAliveTimer();
    EXPECT_EQ(events, s.Events) << s.Received << "/" << s.Sent;
    EXPECT_EQ(FHandler->BytesReceived(), s.Received);
    EXPECT_EQ(FHandler->BytesSent(), s.Sent);
  }
}

}  // namespace
}  // namespace ferrodisk::test
