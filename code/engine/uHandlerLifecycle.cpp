// The drive handler's state machine: start, stop, shutdown, suspend/resume, errors, reconnects,
// traffic and last-path reporting.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <typeinfo>

#include "base/uLog.h"
#include "engine/uHandler.h"
#include "engine/uMainThread.h"
#include "fskit/FsKit.h"
#include "platform/uTextCase.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk {

namespace {

// DriveStateLogName indexes this table by the state's numeric value, so its order follows
// TDriveState's. A value past the eighth entry logs as UNKNOWN.
const char* const kStateLogNames[] = {"OFFLINE", "CONNECTING",   "AUTHORIZING",   "MOUNTING",
                                      "ONLINE",  "UNMOUNTING",   "DISCONNECTING", "ERROR"};

// Each character is overwritten with NUL first, because clear() alone would leave the old text in
// the buffer it keeps.
void WipeString(std::string& S) {
  std::fill(S.begin(), S.end(), '\0');
  S.clear();
}

}  // namespace

const char* DriveStateLogName(TDriveState State) noexcept {
  const auto i = static_cast<std::size_t>(State);
  return i < std::size(kStateLogNames) ? kStateLogNames[i] : "UNKNOWN";
}

// Demangles the dynamic type's name through the Itanium ABI and keeps the part after the last
// "::", so sftp::ESftpStatusError logs as ESftpStatusError. If demangling fails, the raw mangled
// name is used as it is.
std::string ExceptionClassName(const std::exception& E) {
  const char* raw = typeid(E).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : raw;
  // The demangled buffer comes from malloc; when demangling failed it is null, and free does
  // nothing.
  std::free(demangled);
  const auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// A new handler starts with the profile's full reconnect budget and, through Clear, in dsOffline
// with no error recorded.
TDriveHandler::TDriveHandler(TDriveProfile* Profile) : FProfile(Profile) {
  FSuspended = false;
  FReconnectAllowed = false;
  FReconnectAttemptsLeft = FProfile->ReconnectAttempts();
  Clear();
}

// Clearing FAlive makes state changes already posted by SetState skip DoChangeState once the
// handler is gone. The password buffers are then zeroed before their memory is freed.
TDriveHandler::~TDriveHandler() {
  // The owner frees the handler only once its workers are gone.
  assert(FThread == nullptr);
  *FAlive = false;
  WipeString(FActualPassword);
  WipeString(FActualKeyPassword);
  WipeString(FActualProxyPassword);
}

// The credentials are wiped first. Then, under the access guard, the error, mount details and keys
// are dropped and the state returns to dsOffline. Traffic counters and FLastPathname are left
// alone here; Start resets the counters.
void TDriveHandler::Clear() {
  WipeString(FActualUserName);
  WipeString(FActualPassword);
  WipeString(FActualKeyPassword);
  WipeString(FActualProxyUserName);
  WipeString(FActualProxyPassword);
  FAuthentications = 0;
  TAccessGuard guard(*this);
  FError.clear();
  FFatal = false;
  FNetworkHost.clear();
  FNetworkShare.clear();
  FOpenFolder.clear();
  FRoot.clear();
  FReadOnlyForced = false;
  FSetDirAttributesByName = false;
  FState = dsOffline;
  FVolumeInfo.reset();
  FVfsInfo.reset();
  FUserKey.reset();
}

// With LogLocks set, the lines logged before and after the wait show which thread holds up the
// others.
void TDriveHandler::Lock() {
  if (LogLocks) LogInfo("lock waiting");
  FAccess.lock();
  if (LogLocks) LogInfo("lock aquired");
}

void TDriveHandler::Unlock() {
  FAccess.unlock();
  if (LogLocks) LogInfo("lock released");
}

// --- properties ---

std::int64_t TDriveHandler::BytesReceived() {
  TAccessGuard guard(*this);
  return FBytesReceived;
}

std::int64_t TDriveHandler::BytesSent() {
  TAccessGuard guard(*this);
  return FBytesSent;
}

std::string TDriveHandler::CurrentDisk() {
  TAccessGuard guard(*this);
  return FCurrentDisk;
}

std::string TDriveHandler::Error() {
  TAccessGuard guard(*this);
  return FError;
}

std::string TDriveHandler::OpenFolder() {
  TAccessGuard guard(*this);
  return FOpenFolder;
}

bool TDriveHandler::Fatal() {
  TAccessGuard guard(*this);
  return FFatal;
}

std::string TDriveHandler::LastPathname() {
  TAccessGuard guard(*this);
  return FLastPathname;
}

// The compare ignores case, so a path that differs from the stored one only in letter case is
// neither stored nor reported. OnUpdateLastPathname runs after the guard is released.
void TDriveHandler::SetLastPathname(const std::string& Value) {
  bool changed = false;
  {
    TAccessGuard guard(*this);
    if (!SameTextIgnoringCase(Value, FLastPathname)) {
      FLastPathname = Value;
      changed = true;
    }
  }
  if (changed && OnUpdateLastPathname) OnUpdateLastPathname(this);
}

bool TDriveHandler::ReadOnly() {
  TAccessGuard guard(*this);
  return FReadOnlyForced || FProfile->ReadOnly();
}

std::uint8_t TDriveHandler::ReconnectAttemptsLeft() {
  TAccessGuard guard(*this);
  return FReconnectAttemptsLeft;
}

void TDriveHandler::SetReconnectAttemptsLeft(std::uint8_t Value) {
  TAccessGuard guard(*this);
  FReconnectAttemptsLeft = Value;
}

TDriveState TDriveHandler::State() {
  TAccessGuard guard(*this);
  return FState;
}

bool TDriveHandler::Suspended() {
  TAccessGuard guard(*this);
  return FSuspended;
}

void TDriveHandler::SetSuspended(bool Value) {
  TAccessGuard guard(*this);
  FSuspended = Value;
}

// Refills the budget to the profile's count, so Reconnect numbers its attempts from 1 again.
void TDriveHandler::ResetReconnectAttempts() {
  TAccessGuard guard(*this);
  FReconnectAttemptsLeft = FProfile->ReconnectAttempts();
}

// Zeroing the tick count means the next keep-alive goes out only after FKeepAliveMax further
// ticks. Every server request in this document calls this, which also refreshes the traffic
// figures.
void TDriveHandler::ResetKeepAliveTimer() {
  FKeepAliveCounter.exchange(0);
  UpdateTrafficInfo();
}

// --- state and errors ---

void TDriveHandler::SetState(TDriveState NewState) {
  TDriveState oldState;
  {
    TAccessGuard guard(*this);
    oldState = FState;
    if (NewState == oldState) return;
    // Once an error is recorded only a new connect leaves it.
    if (oldState == dsError && NewState != dsConnecting) return;
    FSyncState = oldState;
    FState = NewState;
  }
  LogInfo(fmt::format("State changed from {} to {}", DriveStateLogName(oldState),
                      DriveStateLogName(NewState)));
  // From a worker thread, the change is posted without waiting, and the shared FAlive flag lets a
  // handler freed before the post runs be skipped. On the main thread, or with no dispatcher,
  // RunOnMainThread delivers it.
  TMainThreadDispatcher* main = MainThreadDispatcher();
  if (main && !main->IsMainThread()) {
    PostToMainThread([this, alive = FAlive, oldState, NewState] {
      if (*alive) DoChangeState(oldState, NewState);
    });
    return;
  }
  RunOnMainThread([this, oldState, NewState] { DoChangeState(oldState, NewState); });
}

void TDriveHandler::DoChangeState(TDriveState OldState, TDriveState NewState) {
  if (OnChangeState) OnChangeState(this, OldState, NewState);
}

// FFatal is set only for EDriveHandlerFatalError and types derived from it, and
// WillReconnectLocked refuses to reconnect after a fatal error. The state change happens after the
// guard is released.
void TDriveHandler::RecordError(const std::exception& E) {
  LogError("Exception: " + ExceptionClassName(E));
  LogError(std::string("Message: ") + E.what());
  {
    TAccessGuard guard(*this);
    FError = E.what();
    FFatal = dynamic_cast<const EDriveHandlerFatalError*>(&E) != nullptr;
  }
  SetState(dsError);
}

void TDriveHandler::StarterError(TDriveHandlerThread*, const std::exception& E) { RecordError(E); }

// Asks the running starter or stopper to check whether it was told to terminate; with no worker it
// does nothing.
void TDriveHandler::CheckInterrupted() {
  TAccessGuard guard(*this);
  if (FThread) FThread->CheckTerminated();
}

// Reads the client's counters under the guard and updates the cached ones only when either
// differs. The event fires after the guard is released, and not at all when ReadClientTraffic
// fails.
void TDriveHandler::UpdateTrafficInfo() {
  bool changed = false;
  {
    TAccessGuard guard(*this);
    std::int64_t received = 0, sent = 0;
    if (ReadClientTraffic(received, sent) && (received != FBytesReceived || sent != FBytesSent)) {
      FBytesReceived = received;
      FBytesSent = sent;
      changed = true;
    }
  }
  if (changed && OnUpdateTrafficInfo) OnUpdateTrafficInfo(this);
}

// --- marshalled calls ---

void TDriveHandler::Synchronize(void (TDriveHandler::*Method)()) {
  // The caller stores the arguments in FSyncObj and FSyncBool first. Each Do* method then casts
  // FSyncObj back to the type its event takes.
  RunOnMainThread([this, Method] { (this->*Method)(); });
}

void TDriveHandler::DoSkipBuggyServersCheck() {
  if (OnSkipBuggyServersCheck)
    OnSkipBuggyServersCheck(this, static_cast<TDriveProfile*>(FSyncObj), FSyncBool);
}

void TDriveHandler::DoForcedReadOnly() {
  if (OnForcedReadOnly) OnForcedReadOnly(this, static_cast<TDriveProfile*>(FSyncObj), FSyncBool);
}

void TDriveHandler::DoValidateServerKey() {
  if (OnValidateServerKey)
    OnValidateServerKey(this, *static_cast<const sftp::PublicKey*>(FSyncObj), FSyncBool);
}

// --- start and stop ---

bool TDriveHandler::Busy() {
  TAccessGuard guard(*this);
  return FThread != nullptr;
}

// The pending delay is taken out first, so a delay that Reconnect set is used by one start at most
// and is lost if this call refuses. Starting is allowed only while suspended, offline or in error,
// and only with no worker registered.
bool TDriveHandler::Start() {
  std::chrono::milliseconds delay{0};
  {
    TAccessGuard guard(*this);
    std::swap(delay, FStartDelay);
    if (!(FSuspended || FState == dsOffline || FState == dsError)) return false;
    // A worker still tearing down would race a new starter for the client.
    if (FThread) return false;
  }
  // The credentials are prepared outside the guard, which is why FThread is checked again below:
  // another Start may have registered a worker meanwhile.
  if (!PrepareProxyCredentials()) return false;
  if (!PrepareAuthentication()) return false;
  {
    TAccessGuard guard(*this);
    if (FThread) return false;
    // A resume keeps the traffic totals of the suspended session; a fresh start counts from zero.
    if (!FSuspended) {
      FBytesReceived = 0;
      FBytesSent = 0;
    }
    FError.clear();
    FFatal = false;
    LogInfo("", false);
    LogInfo("Creating drive handler starter");
    auto* starter = new TDriveHandlerStarter(this, delay);
    starter->OnError = [this](TDriveHandlerThread* Sender, const std::exception& E) {
      StarterError(Sender, E);
    };
    starter->OnTerminate = [this](TDriveHandlerThread* Thread) { ThreadTerminated(Thread); };
    FThread = starter;
    // If the thread cannot start, the starter is unregistered and freed before the exception goes
    // on, so Busy() does not stay true.
    try {
      starter->Start();
    } catch (...) {
      FThread = nullptr;
      delete starter;
      throw;
    }
  }
  LogInfo("Drive handler starter has been started");
  return true;
}

// With no worker, a stopper is started. With a starter running, the starter is only told to
// terminate, and its ThreadTerminated then calls Stop again. A running stopper needs nothing more.
void TDriveHandler::Stop() {
  LogInfo("Stopping drive handler");
  TAccessGuard guard(*this);
  if (FShutdownActive) {
    // The teardown already running takes everything down; a second one would race it.
    if (!FThread) LogInfo("The drive is already being shut down");
    return;
  }
  if (!FThread) {
    // Registered before the lock is released, so concurrent Stops (the window and a callback
    // that lost the connection) never create two stoppers.
    LogInfo("Creating drive handler stopper");
    auto* stopper = new TDriveHandlerStopper(this);
    stopper->OnTerminate = [this](TDriveHandlerThread* Thread) { ThreadTerminated(Thread); };
    FThread = stopper;
    try {
      stopper->Start();
    } catch (...) {
      FThread = nullptr;
      delete stopper;
      throw;
    }
    LogInfo("Drive handler stopper has been started");
  } else if (dynamic_cast<TDriveHandlerStarter*>(FThread)) {
    LogInfo("Terminating starter thread");
    FThread->Terminate();
  }
}

void TDriveHandler::StopForGood() {
  {
    TAccessGuard guard(*this);
    FReconnectAllowed = false;
  }
  Stop();
}

// Three outcomes, checked in order. A starter that was terminated, or that ended in error while
// not suspended, leads to a Stop. A stopper may start a reconnect. A stopper that still leaves
// FFileSystem set leads to a second Stop. For example, a stopper ending after a non-fatal error
// with attempts left calls Reconnect; if that cannot start, the kept mount is taken down.
void TDriveHandler::ThreadTerminated(TDriveHandlerThread* Thread) {
  const bool isStarter = dynamic_cast<TDriveHandlerStarter*>(Thread) != nullptr;
  const bool isStopper = dynamic_cast<TDriveHandlerStopper*>(Thread) != nullptr;
  bool afterStarter, reconnect, mountKept;
  {
    TAccessGuard guard(*this);
    // A starter cut short by a suspend still leaves a half-made connection to take down.
    afterStarter = isStarter && (Thread->Terminated() || (!FSuspended && FState == dsError));
    reconnect = !FSuspended && isStopper && WillReconnectLocked();
    mountKept = isStopper && FFileSystem != nullptr;
    // The worker is unregistered only if it is still the registered one, so a newer worker set
    // meanwhile stays in place.
    if (FThread == Thread) FThread = nullptr;
  }
  if (afterStarter) {
    Stop();
    return;
  }
  // A reconnect that cannot start (a cancelled prompt, unusable settings) ends like any other
  // stop, so the window still learns that the drive is down.
  if (reconnect) {
    if (Reconnect()) return;
    TAccessGuard guard(*this);
    FReconnectAllowed = false;
  }
  // The mount kept for a reconnect that is not going to happen: a full teardown now.
  if (mountKept) {
    Stop();
    return;
  }
  // OnStop is the last thing done here: its receiver may free the handler.
  if (isStopper && OnStop) OnStop(this);
}

// Must be called with the guard held. Every condition is needed: allowed by the caller, enabled in
// the profile, attempts left, the state dsError, and the error not fatal.
bool TDriveHandler::WillReconnectLocked() {
  return FReconnectAllowed && FProfile->ReconnectEnabled() && FReconnectAttemptsLeft > 0 &&
         FState == dsError && !FFatal;
}

bool TDriveHandler::WillReconnect() {
  TAccessGuard guard(*this);
  return WillReconnectLocked();
}

// The attempt number counts from the profile's total: with 3 attempts and 3 left this is attempt
// 1, and 2 remain afterwards. A Start that throws is recorded as an error, which puts the drive
// back in dsError, and false is returned.
bool TDriveHandler::Reconnect() {
  if (!WillReconnect()) return false;
  int attempt, attempts;
  {
    TAccessGuard guard(*this);
    attempts = FProfile->ReconnectAttempts();
    attempt = attempts - FReconnectAttemptsLeft + 1;
    --FReconnectAttemptsLeft;
    FStartDelay = std::chrono::seconds(FProfile->ReconnectInterval());
  }
  LogInfo("", false);
  LogInfo(fmt::format("Reconnect attempt {} of {}", attempt, attempts));
  try {
    return Start();
  } catch (const std::exception& E) {
    RecordError(E);
    return false;
  }
}

// FSuspended is set before Stop so that ThreadTerminated treats the stopper's end as a suspend and
// starts no reconnect. An offline, failed or already suspended drive is left alone.
void TDriveHandler::Suspend() {
  {
    TAccessGuard guard(*this);
    if (FState == dsOffline || FState == dsError || FSuspended) return;
  }
  LogInfo("Suspending...");
  SetSuspended(true);
  Stop();
  LogInfo("Suspended");
}

// The flag is cleared whether Start succeeds, refuses or throws, so a failed resume leaves a plain
// offline or failed drive rather than a suspended one.
void TDriveHandler::Resume() {
  if (!Suspended()) return;
  LogInfo("Resuming...");
  try {
    Start();
  } catch (...) {
    SetSuspended(false);
    throw;
  }
  SetSuspended(false);
  LogInfo("Resumed");
}

}  // namespace ferrodisk
