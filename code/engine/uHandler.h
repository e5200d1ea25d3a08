// The drive handler: one per connected profile. It connects and mounts on a starter thread,
// unmounts and disconnects on a stopper thread, records errors, decides reconnects and reports
// state, traffic and the last used path to the window through its events.
//
// Threads and locks (keep in this order of rules):
//  - FAccess (Lock/Unlock) guards the state and counters for short sections only; it is never
//    held while an event runs or while waiting for the main thread.
//  - FKeepAliveAccess orders the keep-alive timer against its own stopping; it is never taken
//    together with FAccess.
//  - The log's lock is held only for the write of one line, also by a thread holding one of the
//    two above; nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "uProfiles.h"

namespace ferrodisk {

enum TDriveState : std::uint8_t {
  dsOffline,
  dsConnecting,
  dsAuthorizing,
  dsMounting,
  dsOnline,
  dsUnmounting,
  dsDisconnecting,
  dsError
};

// "OFFLINE" .. "ERROR", as written to the log.
const char* DriveStateLogName(TDriveState State) noexcept;

// An error of the drive engine that a reconnect may cure.
class EDriveHandlerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error no reconnect can cure (authentication finally failed, root folder unusable, mount
// folder not empty). Recording one sets Fatal.
class EDriveHandlerFatalError : public EDriveHandlerError {
 public:
  using EDriveHandlerError::EDriveHandlerError;
};

// The work was interrupted or cancelled (Stop, or a cancelled prompt). Never shown as an error.
class EDriveHandlerTerminator : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends a worker silently, without a recorded error.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
  using std::runtime_error::runtime_error;
};

// The unqualified class name of an exception object ("EDriveHandlerError", "ESocketError"),
// for log lines.
std::string ExceptionClassName(const std::exception& E);

class TDriveHandler;
class TDriveHandlerThread;

using TDriveHandlerStateEvent =
    std::function<void(TDriveHandler* Sender, TDriveState OldState, TDriveState NewState)>;
using TDriveHandlerForcedReadOnlyEvent =
    std::function<void(TDriveHandler* Sender, TDriveProfile* Profile, bool& Allow)>;
using TDriveHandlerFilePasswordEvent = std::function<void(
    TDriveHandler* Sender, const std::string& Profile, const std::string& Server,
    const std::string& KeyFile, bool NeedKeyPassword, std::string& UserName,
    std::string& Password, bool& SavePassword, bool& Done)>;
using TDriveHandlerPasswordEvent = std::function<void(
    TDriveHandler* Sender, const std::string& Profile, const std::string& Server,
    std::string& UserName, std::string& Password, bool& SavePassword, bool& Done)>;
using TDriveHandlerProxyPasswordEvent = std::function<void(
    TDriveHandler* Sender, const std::string& Profile, const std::string& Server,
    TDriveProxy ProxyType, std::string& UserName, std::string& Password, bool& SavePassword,
    bool& Done)>;
using TDriveHandleSkipBuggyServersCheck =
    std::function<void(TDriveHandler* Sender, TDriveProfile* Profile, bool& Skip)>;
using TDriveHandlerTokenPINEvent = std::function<void(
    TDriveHandler* Sender, const std::string& Profile, const std::string& Server,
    const std::string& TokenLibrary, const std::string& TokenModel,
    const std::string& TokenSerial, const std::string& KeyID, const std::string& KeyLabel,
    std::string& UserName, std::string& PIN, bool& SavePIN, bool& Done)>;
using TDriveHandlerValidateServerKey =
    std::function<void(TDriveHandler* Sender, const sftp::PublicKey& ServerKey, bool& Valid)>;
using TDriveHandlerNotifyEvent = std::function<void(TDriveHandler* Sender)>;
using TDriveHandlerThreadErrorEvent =
    std::function<void(TDriveHandlerThread* Sender, const std::exception& Error)>;

// Base of the starter and the stopper. A worker frees itself when it ends: after Execute its
// OnTerminate runs on the main thread (the worker waiting), then the object is deleted. Nothing
// owns or joins it.
class TDriveHandlerThread {
 public:
  explicit TDriveHandlerThread(TDriveHandler* AHandler);  // created suspended
  virtual ~TDriveHandlerThread();
  TDriveHandlerThread(const TDriveHandlerThread&) = delete;
  TDriveHandlerThread& operator=(const TDriveHandlerThread&) = delete;

  void Start();  // runs the thread; call once
  // Asks the worker to end at its next check. Any thread.
  void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(); }
  // Waits until termination is asked for or Timeout passes; true when asked. For steps that
  // block on something Stop should cut short.
  bool WaitForTermination(std::chrono::milliseconds Timeout);
  // Throws EDriveHandlerTerminator "Interrupted by the user" once termination is requested.
  void CheckTerminated() const;
  virtual const char* ClassName() const noexcept = 0;

  TDriveHandlerThreadErrorEvent OnError;
  std::function<void(TDriveHandlerThread* Thread)> OnTerminate;

  // Workers still alive in this process (a thread counts until its object is freed).
  static int RunningCount();

 protected:
  // Calls OnError on the worker itself.
  virtual void DoError(const std::exception& E);
  virtual void Run() = 0;
  void Execute();

  TDriveHandler* FHandler;  // the handler served; not owned

 private:
  static void ThreadMain(TDriveHandlerThread* Self);
  std::atomic<bool> FTerminated{false};
  std::mutex FTerminateMutex;
  std::condition_variable FTerminateCond;
  bool FStarted = false;
};

class TDriveHandlerStarter : public TDriveHandlerThread {
 public:
  using TDriveHandlerThread::TDriveHandlerThread;
  const char* ClassName() const noexcept override { return "TDriveHandlerStarter"; }

 protected:
  void Run() override;

 private:
  void Connect();
};

class TDriveHandlerStopper : public TDriveHandlerThread {
 public:
  using TDriveHandlerThread::TDriveHandlerThread;
  const char* ClassName() const noexcept override { return "TDriveHandlerStopper"; }

 protected:
  void Run() override;
};

class TDriveHandler {
 public:
  // Profile is not owned and must outlive the handler.
  explicit TDriveHandler(TDriveProfile* Profile);
  // Stops nothing: free the handler only when it is offline or in error with no worker running
  // (after OnStop, or after a direct Shutdown).
  virtual ~TDriveHandler();
  TDriveHandler(const TDriveHandler&) = delete;
  TDriveHandler& operator=(const TDriveHandler&) = delete;

  void Clear();
  // Begins connecting; returns at once. False when nothing was started (not offline/in error, or
  // a prompt was cancelled). Throws EDriveHandlerError when the authentication settings are
  // unusable. Main thread.
  bool Start();
  // Begins disconnecting, or cancels a connect in progress. Returns at once. Any thread.
  void Stop();
  // Unmounts and disconnects synchronously on the calling thread.
  void Shutdown();
  void Suspend();
  void Resume();
  bool WillReconnect();
  void ResetReconnectAttempts();
  void ResetKeepAliveTimer();
  void Lock();
  void Unlock();

  // --- properties ---
  std::int64_t BytesReceived();
  std::int64_t BytesSent();
  std::string CurrentDisk();
  std::string Error();
  std::string OpenFolder();
  bool Fatal();
  std::string LastPathname();
  void SetLastPathname(const std::string& Value);
  TDriveProfile* Profile() const noexcept { return FProfile; }
  bool ReadOnly();
  std::uint8_t ReconnectAttemptsLeft();
  void SetReconnectAttemptsLeft(std::uint8_t Value);
  TDriveState State();
  bool Suspended();
  void SetSuspended(bool Value);

  // --- events ---
  TDriveHandlerStateEvent OnChangeState;                 // main thread, changer waiting
  TDriveHandlerForcedReadOnlyEvent OnForcedReadOnly;     // main thread, starter waiting
  TDriveHandlerFilePasswordEvent OnFilePassword;         // inside Start
  TDriveHandlerPasswordEvent OnPasswordRequest;          // inside Start
  TDriveHandlerProxyPasswordEvent OnProxyPasswordRequest;  // inside Start
  TDriveHandleSkipBuggyServersCheck OnSkipBuggyServersCheck;  // main thread, starter waiting
  TDriveHandlerNotifyEvent OnStop;                       // main thread, after a stopper
  TDriveHandlerTokenPINEvent OnTokenPINRequest;          // inside Start
  TDriveHandlerValidateServerKey OnValidateServerKey;    // main thread, starter waiting
  TDriveHandlerNotifyEvent OnUpdateLastPathname;         // the setting thread; receiver marshals
  TDriveHandlerNotifyEvent OnUpdateTrafficInfo;          // the observing thread; receiver marshals

 protected:
  friend class TDriveHandlerThread;
  friend class TDriveHandlerStarter;
  friend class TDriveHandlerStopper;

  // Holds FAccess for a scope, through Lock/Unlock so that lock logging sees it.
  class TAccessGuard {
   public:
    explicit TAccessGuard(TDriveHandler& Handler) : FOwner(Handler) { FOwner.Lock(); }
    ~TAccessGuard() { FOwner.Unlock(); }
    TAccessGuard(const TAccessGuard&) = delete;
    TAccessGuard& operator=(const TAccessGuard&) = delete;

   private:
    TDriveHandler& FOwner;
  };

  void SetState(TDriveState NewState);
  void RecordError(const std::exception& E);
  // Between connect steps: throws EDriveHandlerTerminator when the registered worker was told
  // to end.
  void CheckInterrupted();
  void UpdateTrafficInfo();
  // Runs Method on the main thread and waits (directly when already there). The marshalled
  // wrappers below read FSyncObj and read/write FSyncBool.
  void Synchronize(void (TDriveHandler::*Method)());
  // OnChangeState with the pair captured by the change, so a later change cannot alter it.
  void DoChangeState(TDriveState OldState, TDriveState NewState);
  void DoSkipBuggyServersCheck();  // FSyncObj: TDriveProfile*
  void DoForcedReadOnly();         // FSyncObj: TDriveProfile*
  void DoValidateServerKey();      // FSyncObj: const sftp::PublicKey*

  // The connect and teardown steps. Each later unit fills its own; tests script them.
  virtual bool PrepareProxyCredentials();
  virtual bool PrepareAuthentication();
  virtual void CreateClient();
  virtual void ConnectClient();
  virtual void CreateFileSystem();
  virtual void MountDrive();
  virtual void UnmountDrive();
  virtual void DestroyFileSystem();
  virtual void CloseClient();
  virtual void DestroyClient();
  virtual void StartKeepAliveTimer();
  virtual void StopKeepAliveTimer();
  // The client's byte totals; false when there is no client.
  virtual bool ReadClientTraffic(std::int64_t& Received, std::int64_t& Sent);

  void StarterError(TDriveHandlerThread* Sender, const std::exception& E);
  // Main thread, when a worker ends.
  void ThreadTerminated(TDriveHandlerThread* Thread);
  // True when a starter was started.
  bool Reconnect();
  bool WillReconnectLocked();

  // Fields in the order of the handler's field table. Guarded by FAccess unless noted.
  std::recursive_mutex FAccess;
  std::string FActualUserName;       // main thread (Start) and starter; never concurrently
  std::string FActualPassword;       // same
  std::string FActualKeyPassword;    // same
  std::string FActualProxyUserName;  // same
  std::string FActualProxyPassword;  // same
  int FAuthentications = 0;          // starter only
  std::int64_t FBytesReceived = 0;
  std::int64_t FBytesSent = 0;
  // FClient: the SFTP client, added with the session setup; nil when not connected.
  std::string FCurrentDisk;
  std::string FError;
  bool FFatal = false;
  // FFileSystem: the file-system kit component, added with mounting; nil when not mounted.
  std::string FHomeFolder;  // starter
  // Exists only while the keep-alive timer exists. Never taken together with FAccess.
  std::unique_ptr<std::mutex> FKeepAliveAccess;
  std::atomic<int> FKeepAliveCounter{0};  // reset by atomic exchange; ticked under FKeepAliveAccess
  int FKeepAliveMax = 0;                  // under FKeepAliveAccess
  // FKeepAliveTimer: added with the keep-alive.
  std::string FLastPathname;
  std::string FNetworkHost;   // starter/stopper
  std::string FNetworkShare;  // starter/stopper
  std::string FOpenFolder;
  TDriveProfile* FProfile;  // not owned
  bool FReadOnlyForced = false;
  bool FReallocSupported = false;
  bool FReconnectAllowed = false;
  std::uint8_t FReconnectAttemptsLeft = 0;
  std::string FRoot;  // starter
  bool FSetDirAttributesByName = false;
  TDriveState FState = dsOffline;
  bool FSyncBool = false;      // in/out of a marshalled call; the worker waits meanwhile
  void* FSyncObj = nullptr;    // argument of a marshalled call; not owned
  TDriveState FSyncState = dsOffline;
  // FSupportedAttributes: attribute kinds the server declares, added with the listing callbacks.
  bool FSuspended = false;
  TDriveHandlerThread* FThread = nullptr;  // the registered worker; not owned (frees itself)
  // FToken, FUserKey: key storages, added with authentication.
  std::uint32_t FVolumeID = 0;
  // FVolumeInfo, FVfsInfo: space replies, added with server probing.
};

}  // namespace ferrodisk
