// Start, stop and failures of the drive handler, with real worker threads and a real log.
#include <thread>

#include "EngineFixture.h"
#include "base/uLog.h"

namespace ferrodisk::test {
namespace {

using TChanges = std::vector<std::pair<TDriveState, TDriveState>>;

// BringOnline drives one full connect through the starter. The test then checks the observer's
// state changes and the log text against the sequence the handler produces, so renaming a log line
// or adding a state step makes it fail.
TEST_F(EngineTest, ConnectAndDisconnectRunTheFullStateSequence) {
  BringOnline(*FHandler);
  EXPECT_EQ(FHandler->KeepAliveStarts, 1);
  EXPECT_EQ(FHandler->CurrentDisk(), "X:");

  // Online and not suspended: nothing can be started.
  EXPECT_FALSE(FHandler->Start());
  EXPECT_EQ(TDriveHandlerThread::RunningCount(), 0);
  // This one line comes from BringOnline's start. A second one would mean the refused Start got as
  // far as creating a starter.
  EXPECT_EQ(CountLog("Creating drive handler starter"), 1);

  // Stop returns at once and the teardown runs on a stopper thread. The observer's events arrive
  // on the main thread, which is why the test pumps the loop with RunUntil.
  FHandler->Stop();
  // The stopper is still registered until its end reaches this thread: a second Stop is a no-op.
  FHandler->Stop();
  // Both conditions are needed. Stops shows that OnStop ran, and a zero RunningCount shows the
  // stopper thread has also ended, so the log checks below see its closing line.
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));

  // There is exactly one OnStop although Stop was called twice, and the observer saw OFFLINE when
  // it arrived.
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, dsOffline);
  EXPECT_TRUE(FObserver.AllOnMainThread);
  // The states go down one step at a time, mirroring the connect. None is skipped, because the
  // drive was mounted and online.
  EXPECT_EQ(FObserver.Changes,
            (TChanges{{dsOffline, dsConnecting}, {dsConnecting, dsAuthorizing},
                      {dsAuthorizing, dsMounting}, {dsMounting, dsOnline},
                      {dsOnline, dsUnmounting}, {dsUnmounting, dsDisconnecting},
                      {dsDisconnecting, dsOffline}}));
  EXPECT_EQ(FHandler->KeepAliveStops, 1);
  EXPECT_EQ(FHandler->Unmounts, 1);
  EXPECT_EQ(FHandler->Error(), "");
  EXPECT_EQ(CountLog("----- executing TDriveHandlerStopper"), 1);
  // Each Stop call logs its own line, the no-op second one included. That makes two, while the
  // stopper header appears only once.
  EXPECT_EQ(CountLog("Stopping drive handler"), 2);

  // The starter's own lines, in order, then the stopper's.
  EXPECT_TRUE(LogInOrder({"", "Creating drive handler starter", "Drive handler starter has been started"}));
  // LogInOrder looks for the given lines as a subsequence, so other lines may come between them.
  // The starter and stopper sequences are therefore checked separately.
  EXPECT_TRUE(LogInOrder({"----- executing TDriveHandlerStarter", "State changed from OFFLINE to CONNECTING",
                          "State changed from CONNECTING to AUTHORIZING",
                          "State changed from AUTHORIZING to MOUNTING",
                          "State changed from MOUNTING to ONLINE", "----- TDriveHandlerStarter finished"}));
  EXPECT_TRUE(LogInOrder({"Stopping drive handler", "Creating drive handler stopper",
                          "Drive handler stopper has been started"}));
  // The file system component is destroyed before the SFTP client is closed. The close is the
  // graceful one of a clean stop, unlike the silent close after an error.
  EXPECT_TRUE(LogInOrder({"----- executing TDriveHandlerStopper", "State changed from ONLINE to UNMOUNTING",
                          "Destroying file system component", "File system component destroyed",
                          "Closing SFTP client gracefully", "State changed from UNMOUNTING to DISCONNECTING",
                          "Destroying SFTP client", "SFTP client destroyed",
                          "State changed from DISCONNECTING to OFFLINE", "Drive handler stopped",
                          "----- TDriveHandlerStopper finished"}));
  // The empty line before the starter has no time stamp.
  const auto lines = LogLines();
  bool bareEmptyLine = false;
  // The loop stops one short of the end so that lines[i + 1] stays in range. With an empty log, 0
  // + 1 < 0 is false and nothing is read.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].Level.empty() && lines[i].Text.empty() && lines[i + 1].Text == "Creating drive handler starter")
      bareEmptyLine = true;
  EXPECT_TRUE(bareEmptyLine);
}

TEST_F(EngineTest, StopDuringConnectEndsOfflineWithOneStopper) {
  // The scripted connect blocks in its first step until a stop arrives, so Stop is sure to land
  // while the starter still runs.
  FHandler->ConnectScript = {TStep::BlockUntilStop};
  ASSERT_TRUE(FHandler->Start());
  // This waits until the worker is really inside the blocking step. Otherwise Stop could come
  // before the connect began and the test would follow another path.
  ASSERT_TRUE(RunUntil([&] { return FHandler->InBlockingStep.load(); }));

  FHandler->Stop();
  FHandler->Stop();  // still the starter: only asks it again to end
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));

  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FHandler->State(), dsOffline);
  EXPECT_EQ(FHandler->Error(), "");
  EXPECT_FALSE(FHandler->Fatal());
  EXPECT_EQ(CountLog("----- executing TDriveHandlerStopper"), 1);
  EXPECT_EQ(CountLog("Creating drive handler stopper"), 1);
  // Each Stop call asks the registered starter to end, hence two lines for two calls.
  EXPECT_EQ(CountLog("Terminating starter thread"), 2);
  // The termination ends the starter without being logged as an exception class line.
  EXPECT_EQ(CountLog("Exception: EDriveHandlerTerminator"), 0);
  EXPECT_EQ(FHandler->Unmounts, 0);  // nothing was mounted yet
  EXPECT_EQ(FHandler->KeepAliveStarts, 0);
  // The stop lands during AUTHORIZING and the state goes straight to DISCONNECTING. UNMOUNTING is
  // skipped because nothing was mounted.
  EXPECT_EQ(FObserver.Changes,
            (TChanges{{dsOffline, dsConnecting}, {dsConnecting, dsAuthorizing},
                      {dsAuthorizing, dsDisconnecting}, {dsDisconnecting, dsOffline}}));
  // The stopper is created only after the starter has finished.
  EXPECT_TRUE(LogInOrder({"Terminating starter thread", "----- TDriveHandlerStarter finished",
                          "Creating drive handler stopper", "Drive handler stopped"}));
}

TEST_F(EngineTest, ConcurrentStopsCreateOneStopper) {
  BringOnline(*FHandler);
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  // The ready counter is a start barrier. Each thread counts itself in, then spins until all four
  // have arrived, so the four Stop calls overlap as closely as possible.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      ++ready;
      while (ready < 4) std::this_thread::yield();
      FHandler->Stop();
    });
  // Stop needs no main thread, and the stopper cannot end before the loop runs again: every
  // call meets the one registered stopper.
  for (auto& t : callers) t.join();
  // The callers can be joined before the loop is pumped, because Stop needs no main thread.
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(CountLog("Stopping drive handler"), 4);
  // Four Stop lines but a single stopper: every later call found the stopper already registered.
  EXPECT_EQ(CountLog("Creating drive handler stopper"), 1);
  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FHandler->State(), dsOffline);
}

// One way the first connect can fail, with the end state, error text, fatal flag and log lines
// that way must leave.
struct FailureCase {
  const char* Name;
  TStep Step;
  TDriveState FinalState;
  std::string Error;       // empty: no error recorded
  bool Fatal;
  std::string ClassLine;   // the ERROR line naming the exception class; empty: none
  std::string WarnLine;    // a WARN line expected; empty: none
};

class FirstConnectFailure : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirstConnectFailure, TearsDownOnceAndNeverReconnects) {
  const FailureCase& c = GetParam();
  // Reconnecting is switched on with a budget of 3, so any attempt after a failed first connect
  // would show up in the log and in Connects.
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(3);
  // The handler is built anew after the profile changes and attached to the observer again.
  FHandler = std::make_unique<TScriptedHandler>(&FProfile);
  Attach(*FHandler, FObserver);
  FHandler->ConnectScript = {c.Step};

  // While the starter is still registered nobody may start a second one, even in error.
  std::vector<bool> startsDuringError;
  // The fixture's own OnChangeState is kept and called first, so the observer still records every
  // change. Then, on entering ERROR, Start is tried from inside the event and its result stored.
  auto observe = FHandler->OnChangeState;
  FHandler->OnChangeState = [&](TDriveHandler* Sender, TDriveState OldState, TDriveState NewState) {
    observe(Sender, OldState, NewState);
    if (NewState == dsError) startsDuringError.push_back(Sender->Start());
  };

  ASSERT_TRUE(FHandler->Start());
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));

  EXPECT_EQ(FObserver.Stops, 1);
  EXPECT_EQ(FObserver.StateAtStop, c.FinalState);
  EXPECT_EQ(FHandler->State(), c.FinalState);
  EXPECT_EQ(FHandler->Error(), c.Error);
  EXPECT_EQ(FObserver.ErrorAtStop, c.Error);
  EXPECT_EQ(FHandler->Fatal(), c.Fatal);
  EXPECT_FALSE(FHandler->WillReconnect());
  EXPECT_EQ(FHandler->Connects, 1);
  EXPECT_EQ(CountLog("----- executing TDriveHandlerStopper"), 1);
  EXPECT_EQ(FHandler->KeepAliveStarts, 0);
  // rfind with position 0 is a prefix test. npos means the text does not begin with "Reconnect
  // attempt".
  for (const std::string& t : LogTexts()) EXPECT_EQ(t.rfind("Reconnect attempt", 0), std::string::npos) << t;
  // Cases ending in ERROR expect exactly one refused Start. The OFFLINE cases, Cancel and Abort,
  // never enter ERROR and expect none.
  EXPECT_EQ(startsDuringError, std::vector<bool>(c.FinalState == dsError ? 1 : 0, false));

  const auto lines = LogLines();
  auto has = [&](const std::string& level, const std::string& text) {
    for (const auto& l : lines)
      if (l.Level == level && l.Text == text) return true;
    return false;
  };
  // Cases without an exception class line must log no ERROR line at all.
  if (c.ClassLine.empty()) {
    for (const auto& l : lines) EXPECT_NE(l.Level, "ERROR") << l.Text;
  } else {
    EXPECT_TRUE(has("ERROR", c.ClassLine));
    EXPECT_TRUE(has("ERROR", "Message: " + c.Error));
    // The error stays through the teardown: the state never left ERROR.
    EXPECT_EQ(FObserver.Changes.back(), std::make_pair(dsAuthorizing, dsError));
    // On the error path the client is closed silently instead of gracefully.
    EXPECT_TRUE(LogInOrder({"Closing SFTP client silently", "Drive handler stopped"}));
  }
  if (!c.WarnLine.empty()) {
    EXPECT_TRUE(has("WARN", c.WarnLine));
  }

  // A new Start after the stop is allowed; its first change leaves the old end state.
  FHandler->ConnectScript.clear();
  // The changes are cleared so that front() below is the new Start's first change.
  FObserver.Changes.clear();
  BringOnline(*FHandler);
  ASSERT_FALSE(FObserver.Changes.empty());
  // The new connect leaves the old end state, ERROR or OFFLINE, directly. Nothing reset it in
  // between.
  EXPECT_EQ(FObserver.Changes.front(), std::make_pair(c.FinalState, dsConnecting));
  EXPECT_EQ(FHandler->Error(), "");
  EXPECT_FALSE(FHandler->Fatal());
}

// The lambda at the end names each instance after the case's Name. CancelledPrompt ends OFFLINE
// with only a WARN line, and Abort ends OFFLINE with neither an error nor a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstConnectFailure,
    ::testing::Values(
        FailureCase{"Error", TStep::Fail, dsError, "Connection refused by the test server", false,
                    "Exception: EDriveHandlerError", ""},
        FailureCase{"Fatal", TStep::FailFatal, dsError,
                    "Authentication failed; please check your password or SSH key", true,
                    "Exception: EDriveHandlerFatalError", ""},
        FailureCase{"LibraryError", TStep::FailForeign, dsError, "Socket error: connection refused",
                    false, "Exception: ESocketError", ""},
        FailureCase{"CancelledPrompt", TStep::Cancel, dsOffline, "", false, "",
                    "Authencation cancelled by the user"},
        FailureCase{"Abort", TStep::Abort, dsOffline, "", false, "", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& Info) { return std::string(Info.param.Name); });

struct SkipCheckCase {
  const char* Name;
  bool Assigned;
  bool Answer;   // what the event answers
  bool Initial;  // what the worker hands over
  TDriveState Final;
};

class MarshalledNotice : public EngineTest, public ::testing::WithParamInterface<SkipCheckCase> {};

// The worker hands Initial to the main thread, where the event may overwrite it. A true result
// lets the connect go online and a false one ends OFFLINE. For example, Declined starts with true,
// answers false and ends OFFLINE.
TEST_P(MarshalledNotice, RunsOnTheMainThreadAndCarriesTheAnswerBack) {
  const SkipCheckCase& c = GetParam();
  FHandler->ConnectScript = {TStep::AskSkipCheck};
  FHandler->SkipCheckInitial = c.Initial;
  int calls = 0;
  bool onMain = false;
  TDriveProfile* seen = nullptr;
  // The lambda captures test locals by reference. That holds because RunUntil keeps the test
  // waiting until the worker has finished.
  if (c.Assigned)
    FHandler->OnSkipBuggyServersCheck = [&](TDriveHandler*, TDriveProfile* Profile, bool& Skip) {
      ++calls;
      onMain = Loop().IsMainThread();
      seen = Profile;
      Skip = c.Answer;
    };
  ASSERT_TRUE(FHandler->Start());
  // This accepts either outcome, online or stopped, once no handler thread runs.
  ASSERT_TRUE(RunUntil([&] {
    return TDriveHandlerThread::RunningCount() == 0 &&
           (FHandler->State() == dsOnline || FObserver.Stops > 0);
  }));
  EXPECT_EQ(FHandler->State(), c.Final);
  EXPECT_EQ(FHandler->Error(), "");
  EXPECT_EQ(calls, c.Assigned ? 1 : 0);
  if (c.Assigned) {
    EXPECT_TRUE(onMain);
    // The event is given the handler's profile object itself, not a copy.
    EXPECT_EQ(seen, &FProfile);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarshalledNotice,
    ::testing::Values(SkipCheckCase{"Accepted", true, true, false, dsOnline},
                      SkipCheckCase{"Declined", true, false, true, dsOffline},
                      SkipCheckCase{"UnassignedKeepsTrue", false, false, true, dsOnline},
                      SkipCheckCase{"UnassignedKeepsFalse", false, false, false, dsOffline}),
    [](const ::testing::TestParamInfo<SkipCheckCase>& Info) { return std::string(Info.param.Name); });

TEST_F(EngineTest, OnlyANewConnectLeavesTheErrorState) {
  FHandler->ConnectScript = {TStep::Fail};
  ASSERT_TRUE(FHandler->Start());
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  // A failed first connect leaves the handler in ERROR.
  ASSERT_EQ(FHandler->State(), dsError);
  const std::size_t changes = FObserver.Changes.size();
  // Every state but CONNECTING is ignored while in ERROR. The state stays, no change is reported
  // and nothing is logged.
  for (TDriveState ignored : {dsOffline, dsAuthorizing, dsMounting, dsOnline, dsUnmounting, dsDisconnecting}) {
    FHandler->SetState(ignored);
    EXPECT_EQ(FHandler->State(), dsError) << StateName(ignored);
  }
  EXPECT_EQ(FObserver.Changes.size(), changes);
  int fromError = 0;
  for (const std::string& t : LogTexts()) fromError += t.rfind("State changed from ERROR", 0) == 0 ? 1 : 0;
  EXPECT_EQ(fromError, 0);
  // CONNECTING, which a new connect sets, is the one state that leaves ERROR.
  FHandler->SetState(dsConnecting);
  EXPECT_EQ(FHandler->State(), dsConnecting);
  EXPECT_EQ(FObserver.Changes.back(), std::make_pair(dsError, dsConnecting));
  EXPECT_EQ(CountLog("State changed from ERROR to CONNECTING"), 1);
}

TEST_F(EngineTest, DirectShutdownOnTheMainThreadTearsDownWithoutOnStop) {
  BringOnline(*FHandler);
  // Shutdown tears down on the calling thread, so the checks follow at once without RunUntil.
  // OnStop is not fired.
  FHandler->Shutdown();  // what the window does when the session ends
  EXPECT_EQ(FHandler->State(), dsOffline);
  EXPECT_EQ(TDriveHandlerThread::RunningCount(), 0);
  EXPECT_EQ(FObserver.Stops, 0);
  EXPECT_EQ(FHandler->KeepAliveStops, 1);
  EXPECT_EQ(FHandler->CurrentDisk(), "");
  EXPECT_EQ(FObserver.Changes.back(), std::make_pair(dsDisconnecting, dsOffline));
  EXPECT_TRUE(FObserver.AllOnMainThread);
  EXPECT_TRUE(LogInOrder({"State changed from ONLINE to UNMOUNTING", "Closing SFTP client gracefully",
                          "SFTP client destroyed", "Drive handler stopped"}));
}

TEST_F(EngineTest, HandlerFreedInOnStopIsNotTouchedAgain) {
  // The handler is made with new because its own OnStop deletes it.
  auto* handler = new TScriptedHandler(&FProfile);
  TObserver observer;
  Attach(*handler, observer);
  bool stopped = false;
  handler->OnStop = [&](TDriveHandler* Sender) {
    stopped = true;
    delete Sender;
  };
  BringOnline(*handler);
  handler->Stop();
  ASSERT_TRUE(RunUntil([&] { return stopped && TDriveHandlerThread::RunningCount() == 0; }));
  // The stopper still ends and logs its closing line after the handler it served has been deleted.
  EXPECT_EQ(CountLog("----- TDriveHandlerStopper finished"), 1);
}

TEST_F(EngineTest, LockLoggingWritesEveryWaitTakeAndRelease) {
  // The single State() call between switching LogLocks on and off produces one wait, one take and
  // one release line.
  FHandler->LogLocks = true;
  EXPECT_EQ(FHandler->State(), dsOffline);
  FHandler->LogLocks = false;
  EXPECT_TRUE(LogInOrder({"lock waiting", "lock aquired", "lock released"}));
  EXPECT_EQ(CountLog("lock waiting"), 1);
  EXPECT_EQ(CountLog("lock released"), 1);
}

TEST_F(EngineTest, StepsOfTheTeardownRunEvenWhenOneFails) {
  class TFailingUnmount : public TScriptedHandler {
   public:
    using TScriptedHandler::TScriptedHandler;

   protected:
    // The base unmount runs first, then the step throws, so the remaining teardown must cope with
    // an exception from the middle.
    void UnmountDrive() override {
      TScriptedHandler::UnmountDrive();
      throw EDriveHandlerError("Unmount refused: device busy");
    }
  };
  // The handler lives on the stack until the test ends, after the stopper thread has finished.
  TFailingUnmount handler(&FProfile);
  TObserver observer;
  Attach(handler, observer);
  BringOnline(handler);
  handler.Stop();
  ASSERT_TRUE(RunUntil([&] { return observer.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(handler.State(), dsOffline);
  bool warned = false;
  // The refused unmount is logged as a WARN, not an ERROR, and the teardown goes on.
  for (const auto& l : LogLines()) warned |= l.Level == "WARN" && l.Text == "Unmount refused: device busy";
  EXPECT_TRUE(warned);
  // After the failure, the later steps still run in order and the state ends OFFLINE.
  EXPECT_TRUE(LogInOrder({"Unmount refused: device busy", "Destroying file system component",
                          "Closing SFTP client gracefully", "SFTP client destroyed", "Drive handler stopped"}));
}

}  // namespace
}  // namespace ferrodisk::test
