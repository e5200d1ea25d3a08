/*
 * Implements a scripted drive handler and the gtest fixture that drives it. The handler's connect
 * step follows ConnectScript, one entry per attempt, and it keeps counters and traffic figures for
 * tests to check instead of opening a real session. The fixture runs one process-wide main loop
 * and gives each test its own temp directory, log file and profile. It routes the handler's state
 * and stop callbacks into a TObserver, and RunUntil pumps the loop until a condition holds. The
 * log helpers then parse the log file so tests can count lines or check their order.
 */
#include "EngineFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.h"
#include "base/uGlobals.h"
#include "base/uLog.h"
#include "fskit/FsKit.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::test {

std::string StateName(TDriveState State) { return DriveStateLogName(State); }

// --- scripted handler ---

std::vector<std::int64_t> TScriptedHandler::BytesAtCreate() {
  // The worker thread appends to FBytesAtCreate in CreateClient, so the copy is taken under the
  // same mutex.
  std::lock_guard<std::mutex> guard(FRecordMutex);
  return FBytesAtCreate;
}

std::string TScriptedHandler::ActualUserName() {
  TAccessGuard guard(*this);
  return FActualUserName;
}

std::string TScriptedHandler::ActualPassword() {
  TAccessGuard guard(*this);
  return FActualPassword;
}

void TScriptedHandler::LoseConnection(const std::exception& E) {
  RecordError(E);
  Stop();
}

// Like a profile without a stored password: asks every time, except while suspended.
bool TScriptedHandler::PrepareAuthentication() {
  // PrepareCalls counts every call, including suspended ones, which return true without prompting.
  // An unanswered prompt (Done false) returns false and leaves the stored credentials unchanged.
  ++PrepareCalls;
  if (Suspended()) return true;
  std::string user = FProfile->UserName(), password;
  bool save = false, done = false;
  if (OnPasswordRequest)
    OnPasswordRequest(this, FProfile->Name(), FProfile->Server(), user, password, save, done);
  if (!done) return false;
  TAccessGuard guard(*this);
  FActualUserName = user;
  FActualPassword = password;
  return true;
}

void TScriptedHandler::CreateClient() {
  {
    std::lock_guard<std::mutex> guard(FRecordMutex);
    // This records BytesReceived on every call, even when a client already exists. The early
    // return below then keeps that client's counters and skips the move to dsConnecting.
    FBytesAtCreate.push_back(BytesReceived());
  }
  if (FHasClient) return;
  SetState(dsConnecting);
  ClientReceived = 0;
  ClientSent = 0;
  FHasClient = true;
}

void TScriptedHandler::ConnectClient() {
  // Connects picks the script entry, and attempts past the script's end succeed. With
  // ConnectScript {Fail, Succeed}, the first call throws EDriveHandlerError, the second passes,
  // and a third defaults to Succeed.
  const auto n = static_cast<std::size_t>(Connects++);
  SetState(dsAuthorizing);
  const TStep step = n < ConnectScript.size() ? ConnectScript[n] : TStep::Succeed;
  switch (step) {
    case TStep::Succeed:
      break;
    case TStep::Fail:
      throw EDriveHandlerError("Connection refused by the test server");
    case TStep::FailFatal:
      throw EDriveHandlerFatalError("Authentication failed; please check your password or SSH key");
    case TStep::FailForeign:
      throw sftp::ESocketError(111, "Socket error: connection refused");
    case TStep::Cancel:
      throw EDriveHandlerTerminator("Authencation cancelled by the user");
    case TStep::Abort:
      throw EAbort();
    case TStep::BlockUntilStop: {
      // FThread is read under the access guard. InBlockingStep lets the test see that the worker
      // is parked before it calls Stop. CheckInterrupted is then expected to throw, so the last
      // throw is reached only if it returned.
      TDriveHandlerThread* self;
      {
        TAccessGuard guard(*this);
        self = FThread;
      }
      InBlockingStep = true;
      if (!self->WaitForTermination(std::chrono::seconds(30)))
        throw EDriveHandlerError("Stop never reached the blocked step");
      CheckInterrupted();
      throw EDriveHandlerError("CheckInterrupted let a terminated starter go on");
    }
    case TStep::AskSkipCheck:
      // The profile and initial answer go to DoSkipBuggyServersCheck through FSyncObj/FSyncBool
      // during Synchronize and are cleared afterwards. A false answer becomes a terminator, the
      // same kind of exception as a user cancel.
      FSyncObj = FProfile;
      FSyncBool = SkipCheckInitial;
      Synchronize(&TScriptedHandler::DoSkipBuggyServersCheck);
      FSyncObj = nullptr;
      if (!FSyncBool) throw EDriveHandlerTerminator("Connection cancelled by the user");
      break;
  }
  // Connected and authenticated: what the session setup does at this point.
  ClientReceived += 1000;
  // These counts add to the totals that CreateClient reset for a new client. So after one
  // successful connect on a fresh client, ReadClientTraffic reports 1000 received and 100 sent.
  ClientSent += 100;
  ResetReconnectAttempts();
  ResetKeepAliveTimer();
}

void TScriptedHandler::CreateFileSystem() {
  SetState(dsMounting);
  FHasFileSystem = true;
}

void TScriptedHandler::MountDrive() {
  TAccessGuard guard(*this);
  FCurrentDisk = "X:";
}

void TScriptedHandler::UnmountDrive() {
  // Without a file system this does nothing, so Unmounts and the dsUnmounting change happen only
  // after CreateFileSystem.
  if (!FHasFileSystem) return;
  SetState(dsUnmounting);
  ++Unmounts;
  TAccessGuard guard(*this);
  FCurrentDisk.clear();
}

void TScriptedHandler::DestroyFileSystem() {
  TDriveHandler::DestroyFileSystem();
  FHasFileSystem = false;
}

void TScriptedHandler::DestroyClient() {
  // The flag is cleared before the base teardown, so ReadClientTraffic returns false from this
  // point on.
  FHasClient = false;
  TDriveHandler::DestroyClient();
}

void TScriptedHandler::StartKeepAliveTimer() { ++KeepAliveStarts; }

void TScriptedHandler::StopKeepAliveTimer() { ++KeepAliveStops; }

bool TScriptedHandler::ReadClientTraffic(std::int64_t& Received, std::int64_t& Sent) {
  // With no client the out parameters are left untouched.
  if (!FHasClient) return false;
  Received = ClientReceived;
  Sent = ClientSent;
  return true;
}

// --- fixture ---

TMainLoop& EngineTest::Loop() {
  static TMainLoop* loop = [] {
    auto* l = new TMainLoop;
    SetMainThreadDispatcher(l);
    return l;
  }();
  return *loop;
}

bool EngineTest::RunUntil(const std::function<bool()>& Done, int Seconds) {
  return Loop().RunUntil(Done, std::chrono::seconds(Seconds));
}

bool EngineTest::PollUntil(const std::function<bool()>& Done, int Seconds) {
  // The ticker posts an empty task every 20 ms so the loop wakes and re-checks Done even when no
  // worker posts anything. The stop flag is set before the join so the thread exits.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      Loop().Post([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool done = RunUntil(Done, Seconds);
  stop = true;
  ticker.join();
  return done;
}

bool EngineTest::WaitIdle() {
  return RunUntil([] { return TDriveHandlerThread::RunningCount() == 0; });
}

void EngineTest::SetUp() {
  Loop();
  // An ASSERT in SetUp ends the test here, before any state of this test is created.
  ASSERT_EQ(TDriveHandlerThread::RunningCount(), 0) << "a worker of an earlier test is alive";
  FDir = std::make_unique<TempDir>("fdengine");
  ::setenv("XDG_STATE_HOME", FDir->Str().c_str(), 1);
  LogEnabled = true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  FLogName = std::string("engine-") + info->name();
  // Slashes in parameterized test names become dashes, so "Case/2" gives the log name
  // "engine-Case-2".
  for (char& c : FLogName)
    if (c == '/') c = '-';
  LogOpen(FLogName);
  ASSERT_TRUE(LogIsOpen()) << LogFileName(FLogName);
  FProfile.SetServer("127.0.0.1");
  FProfile.SetUserName("tester");
  FHandler = std::make_unique<TScriptedHandler>(&FProfile);
  Attach(*FHandler, FObserver);
}

void EngineTest::TearDown() {
  if (FHandler && TDriveHandlerThread::RunningCount() > 0) {
    FHandler->Stop();
    WaitIdle();
  }
  // EXPECT rather than ASSERT, so the handler and the log are still released when a worker
  // outlives the wait.
  EXPECT_EQ(TDriveHandlerThread::RunningCount(), 0);
  FHandler.reset();
  LogClose();
  LogEnabled = false;
}

void EngineTest::Attach(TScriptedHandler& Handler, TObserver& Observer) {
  TObserver* o = &Observer;
  // The lambdas hold a raw observer pointer, so the observer must outlive the handler.
  // AllOnMainThread only ever goes from true to false.
  Handler.OnChangeState = [o](TDriveHandler*, TDriveState OldState, TDriveState NewState) {
    if (!Loop().IsMainThread()) o->AllOnMainThread = false;
    o->Changes.emplace_back(OldState, NewState);
  };
  Handler.OnStop = [o](TDriveHandler* Sender) {
    if (!Loop().IsMainThread()) o->AllOnMainThread = false;
    ++o->Stops;
    o->StateAtStop = Sender->State();
    o->ErrorAtStop = Sender->Error();
  };
  Handler.OnPasswordRequest = [](TDriveHandler*, const std::string&, const std::string&,
                                 std::string& UserName, std::string& Password, bool& Save,
                                 bool& Done) {
    UserName = "tester";
    Password = "typed secret";
    Save = false;
    Done = true;
  };
}

void EngineTest::BringOnline(TScriptedHandler& Handler) {
  ASSERT_TRUE(Handler.Start());
  // Online alone is not enough: the starter thread must also have finished.
  ASSERT_TRUE(RunUntil([&] {
    return Handler.State() == dsOnline && TDriveHandlerThread::RunningCount() == 0;
  })) << "state " << StateName(Handler.State());
}

std::vector<TLogLine> EngineTest::LogLines() const {
  std::ifstream in(LogFileName(FLogName), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string all = buffer.str();
  std::vector<TLogLine> lines;
  std::size_t pos = 0;
  while (pos < all.size()) {
    // Records end at CRLF, and a final record without one runs to the end of the text. Setting pos
    // to end+2 then passes the size and ends the loop.
    std::size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    // time \t thread \t level \t text
    const std::size_t t1 = line.find('\t');
    // npos carries forward, so a line with fewer than three tabs skips the level check.
    const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    const std::size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 != std::string::npos) {
      const std::string level = line.substr(t2 + 1, t3 - t2 - 1);
      // Only these three levels are split off. "t\t7\tINFO\tConnected" gives {"INFO",
      // "Connected"}, while any other line keeps an empty level and its whole text.
      if (level == "INFO" || level == "WARN" || level == "ERROR") {
        lines.push_back({level, line.substr(t3 + 1)});
        continue;
      }
    }
    lines.push_back({"", line});
  }
  return lines;
}

std::vector<std::string> EngineTest::LogTexts() const {
  std::vector<std::string> texts;
  for (const TLogLine& l : LogLines()) texts.push_back(l.Text);
  return texts;
}

void EngineTest::StopDrive(TDriveHandler* Drive, const std::string& Mount) {
  if (Drive) {
    // Stop is skipped for a drive already offline or in error. After the wait, Shutdown runs only
    // once no workers remain and the drive is still not offline.
    if (Drive->State() != dsOffline && Drive->State() != dsError) Drive->Stop();
    RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0 && !fskit::TFsKit::IsMountPoint(Mount); });
    if (TDriveHandlerThread::RunningCount() == 0 && Drive->State() != dsOffline) Drive->Shutdown();
  }
  // Up to three lazy fusermount3 unmounts clear a mount point that is left after the drive has
  // stopped.
  for (int i = 0; i < 3 && fskit::TFsKit::IsMountPoint(Mount); ++i) RunCommand({"fusermount3", "-u", "-z", Mount});
}

int EngineTest::CountLog(const std::string& Text) const {
  int n = 0;
  for (const std::string& t : LogTexts()) n += t == Text ? 1 : 0;
  return n;
}

::testing::AssertionResult EngineTest::LogInOrder(const std::vector<std::string>& Expected) const {
  const std::vector<std::string> texts = LogTexts();
  // This is a subsequence match where each expected text consumes one log line. With the log {A,
  // B}, the list {"A", "A"} fails because only one A exists.
  std::size_t at = 0;
  for (const std::string& want : Expected) {
    while (at < texts.size() && texts[at] != want) ++at;
    if (at == texts.size()) {
      std::string dump;
      for (const std::string& t : texts) dump += "\n  " + t;
      return ::testing::AssertionFailure() << "missing or out of order: \"" << want << "\"\nlog:"
                                           << dump;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ferrodisk::test
