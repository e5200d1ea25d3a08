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
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/uHandlerPaths.h"
#include "profiles/uProfiles.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk {

namespace sftp {
class TSftpClient;
class TSftpSession;
class TSftpReadAhead;
class TUserKeyStore;
struct THostKeyInfo;
class TTokenAgent;
}  // namespace sftp
namespace fskit {
class TFsKit;
// --- paths, information and listing ---
struct TFileInfo;
struct TGetFileInfoArgs;
struct TEnumerateDirectoryArgs;
struct TCloseEnumerationArgs;
struct TIsDirectoryEmptyArgs;
struct TFsctlArgs;
// --- file data, names, attributes and volume ---
struct TCreateFileArgs;
struct TOpenFileArgs;
struct TReadFileArgs;
struct TWriteFileArgs;
struct TFileArgs;
struct TSizeArgs;
struct TFlushFileArgs;
struct TRenameOrMoveArgs;
struct TCanFileBeDeletedArgs;
struct TSetFileAttributesArgs;
struct TVolumeSizeArgs;
struct TReadLinkArgs;
struct TCreateSymlinkArgs;
struct TCreateHardLinkArgs;
}  // namespace fskit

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

// --- connecting and probing ---
// One prompt of a keyboard-interactive exchange, handed to the main thread.
class TKeyboardInteractiveContext {
 public:
  TKeyboardInteractiveContext(const std::string& Profile, const std::string& Server, int Attempt, int Attempts,
                              const std::string& Prompt, bool ShowResponse)
      : FAttempt(Attempt), FAttempts(Attempts), FProfile(Profile), FPrompt(Prompt), FShowResponse(ShowResponse),
        FServer(Server) {}
  int Attempt() const noexcept { return FAttempt; }    // 1-based
  int Attempts() const noexcept { return FAttempts; }  // prompts in this exchange
  const std::string& Profile() const noexcept { return FProfile; }
  const std::string& Prompt() const noexcept { return FPrompt; }
  const std::string& Response() const noexcept { return FResponse; }
  void SetResponse(const std::string& Value) { FResponse = Value; }
  bool ShowResponse() const noexcept { return FShowResponse; }  // the server's echo flag
  const std::string& Server() const noexcept { return FServer; }

 private:
  int FAttempt;
  int FAttempts;
  std::string FProfile;
  std::string FPrompt;
  std::string FResponse;
  bool FShowResponse;
  std::string FServer;
};
// The keyboard-interactive dialog: Done false (or no handler) cancels the connect.
using TDriveHandlerKeyboardInteractiveEvent =
    std::function<void(TDriveHandler* Sender, TKeyboardInteractiveContext& Context, bool& Done)>;
// Server software known to misbehave (the read-only rules); exposed for tests.
bool IsBuggyServerSoftware(const std::string& Software);
// The message of the first connection setting of Profile that no server could be reached
// with (port, server address, proxy); empty when all can be used. A hand-edited profile file
// gets the message of its field instead of an error from deep inside the SSH library.
std::string ConnectionSettingsError(const TDriveProfile& Profile);
// The longest server path a root folder may be (Linux's PATH_MAX); a longer one cannot be
// opened and its request would exceed what servers accept in one packet.
inline constexpr std::size_t kMaxServerPathLength = 4096;

// --- file contexts (the file callbacks add their fields) ---
// One open object of the volume, shared by all its handles, kept in FileInfo.UserContext.
class TSftpFileContext {
 public:
  TSftpFileContext();
  virtual ~TSftpFileContext();
  std::string RealName;  // server path found by a case lookup; empty when none was needed
  // The SFTP session the object was opened in (0 until stamped): its handle means nothing to
  // the session of a reconnect.
  std::uint32_t Generation = 0;

  // --- file data, names, attributes and volume ---
  void Acquire() { ++Counter; }
  // One handle fewer; with CanFree the context frees itself at zero. True when none is left.
  bool Release(bool CanFree);
  bool IsDirectory() const noexcept;
  bool IsSymlink() const noexcept;

  sftp::TSftpOpenModes AccessMode = 0;
  bool AdjustMTime = false;
  std::uint32_t Attributes = 0;
  bool BrokenSymlink = false;
  std::int32_t Counter = 0;
  sftp::TBytes Handle;
  std::string HandlePath;  // the server path a directory's Handle was opened by
  // The times asked for at the open (sftp::TSftpSession::TAsyncStat) until CollectOpenTimes
  // takes them into LastATime and LastMTime.
  std::shared_ptr<void> TimesJob;
  std::int64_t LastATime = 0, LastCATime = 0, LastMTime = 0;
  std::uint32_t LastATimeNs = 0, LastCATimeNs = 0, LastMTimeNs = 0;  // the sub-second parts
  // Reading: the read-ahead over Handle in the session of the time, made by the first read.
  std::unique_ptr<sftp::TSftpReadAhead> Reader;
  // Drops the reader without a word to its session, which is gone with its replies.
  void ForgetReader();
  // A small file read ahead with its folder: reads come from these bytes while there is no
  // handle (a later open for writing gets one and drops them).
  std::shared_ptr<const sftp::TBytes> Fetched;
  // Write-behind: writes answered before the server stored them, oldest first (each a
  // sftp::TSftpSession::TAsyncWrite holding its own bytes), and the first failure among them,
  // reported by the next write, flush or fsync of each descriptor of the object (any of them
  // may be the writer), once to each: WriteErrorTold holds those that had it.
  // An FSETSTAT of the program's descriptor travels the same way (Length 0): its refusal is
  // reported with the writes'.
  struct TPendingWrite {
    std::shared_ptr<void> Job;  // sftp::TSftpSession::TAsyncWrite
    std::size_t Length = 0;
    bool Forgivable = false;  // an FSETSTAT of times alone, whose refusal the profile forgives
    sftp::TSftpSession* Session = nullptr;  // the one it went out on; null = the main session
  };
  std::deque<TPendingWrite> PendingWrites;
  std::size_t PendingWriteBytes = 0;
  std::exception_ptr WriteError;
  std::vector<std::uint64_t> WriteErrorTold;
  // Opened with the append flag at the first write of a descriptor opened O_APPEND: the server
  // puts those bytes at its end of the file.
  sftp::TBytes AppendHandle;
  // A file written from start to end on a link with latency: one channel's window caps it, so
  // its writes are spread over further sessions, each with a handle of its own to the file.
  struct TSpreadHandle {
    sftp::TSftpSession* Session = nullptr;
    sftp::TBytes Handle;
  };
  std::vector<TSpreadHandle> SpreadHandles;
  bool SpreadTried = false;
  std::size_t NextSpread = 0;
  // A reader's further handles come without waiting: their sessions and OPENs go out while it
  // reads on, and each handle joins Reader as it arrives. SpreadAsked: the sessions asked for
  // one; SpreadOpening: the OPENs not answered yet (Job: sftp::TSftpSession::TAsyncOpen).
  struct TSpreadOpen {
    sftp::TSftpSession* Session = nullptr;
    std::shared_ptr<void> Job;
  };
  bool SpreadAsking = false;
  std::vector<sftp::TSftpSession*> SpreadAsked;
  std::vector<TSpreadOpen> SpreadOpening;
  std::size_t ReaderSpread = 0;  // SpreadHandles Reader reads over
  // Forgets the further handles without a word to their sessions, which are gone.
  void ForgetSpread();
  std::int64_t NextWriteOffset = 0;  // where the last write ended
  double OpenRoundTripMs = 0;        // of the OPEN that made Handle
  std::int64_t SizeAtOpen = -1;      // the size the kernel knew at the open; -1 when none
  // A file this drive created new or emptied and alone changed since: its attributes follow
  // from what was sent (size, mode, times), so a stat needs no round trip while it is open.
  bool Known = false;
  sftp::TSftpAttributes KnownAttributes;
  pid_t CreatorPid = 0;  // the thread that created it (the kernel names threads, not processes)
};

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
  // Delay: how long to wait before connecting (a reconnect attempt); a Stop cuts it short.
  explicit TDriveHandlerStarter(TDriveHandler* AHandler, std::chrono::milliseconds Delay = {})
      : TDriveHandlerThread(AHandler), FDelay(Delay) {}
  const char* ClassName() const noexcept override { return "TDriveHandlerStarter"; }

 protected:
  void Run() override;

 private:
  void Connect();
  std::chrono::milliseconds FDelay;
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
  // The user's stop: like Stop, and no reconnect follows it (not even for an error met while
  // the drive is being taken down, or a reconnect attempt that is waiting).
  void StopForGood();
  // Unmounts and disconnects synchronously on the calling thread.
  void Shutdown();
  // The owner's synchronous teardown: Shutdown when no worker runs and something is still up;
  // with a worker running, asks it to stop instead and returns false (OnStop follows).
  bool ShutdownIfIdle();
  void Suspend();
  void Resume();
  bool WillReconnect();
  void ResetReconnectAttempts();
  void ResetKeepAliveTimer();
  // True while a starter or stopper is registered; the owner frees the handler only when not.
  bool Busy();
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

  // --- set by the owner before Start, from the command line and the program's settings ---
  bool SkipBugCheck = false;             // "skipbugcheck": the user may skip the server check
  bool LogLocks = false;                 // "loglocks": log every wait for the handler's lock
  char FirstAllowedDiskLetter = 'C';     // the range a free drive letter is chosen from
  char LastAllowedDiskLetter = 'Z';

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
  // --- connecting and probing ---
  TDriveHandlerKeyboardInteractiveEvent OnKeyboardInteractive;  // main thread, starter waiting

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

  // From a thread other than the main one the change is posted to the window, never waited for:
  // the main thread may itself be waiting for that thread (an unmount waits for the kit's
  // dispatcher, whose callbacks record connection failures).
  void SetState(TDriveState NewState);
  // A stop that cannot count on the server's time-out cuts the connection under a request that
  // waits for it.
  void InterruptStuckRequest();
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
  // The SFTP client; null when not connected. Created and used by one worker or the serialised
  // callbacks at a time; freed under FAccess.
  std::unique_ptr<sftp::TSftpClient> FClient;
  std::string FCurrentDisk;
  std::string FError;
  bool FFatal = false;
  // The file-system kit component; null when not mounted. Freed under FAccess.
  std::unique_ptr<fskit::TFsKit> FFileSystem;
  std::string FHomeFolder;  // starter
  // Exists only while the keep-alive timer exists. Never taken together with FAccess.
  std::unique_ptr<std::mutex> FKeepAliveAccess;
  std::atomic<int> FKeepAliveCounter{0};  // reset by atomic exchange; ticked under FKeepAliveAccess
  int FKeepAliveMax = 0;                  // under FKeepAliveAccess
  // The keep-alive timer thread (shared_ptr: the type is private to the keep-alive unit).
  std::shared_ptr<class TKeepAliveTimer> FKeepAliveTimer;  // under FKeepAliveLifeLock
  std::string FLastPathname;
  std::string FNetworkHost;   // starter/stopper
  std::string FNetworkShare;  // starter/stopper
  std::string FOpenFolder;
  TDriveProfile* FProfile;  // not owned
  bool FReadOnlyForced = false;
  bool FReallocSupported = false;
  // Open files with write-behind in flight (dispatcher thread only).
  std::vector<TSftpFileContext*> FWritingContexts;
  // Open files whose attributes are Known, by volume path (dispatcher thread only).
  std::unordered_map<std::string, fskit::TFileInfo*> FKnownFiles;
  // The client whose server refused the block flags of an exclusive open: share mode for it.
  const void* FOpenLocksRefusedBy = nullptr;
  // The client whose server refused an append: writes of O_APPEND descriptors go positioned.
  const void* FAppendRefusedBy = nullptr;
  bool FReconnectAllowed = false;
  std::uint8_t FReconnectAttemptsLeft = 0;
  std::string FRoot;  // starter
  bool FSetDirAttributesByName = false;
  TDriveState FState = dsOffline;
  bool FSyncBool = false;      // in/out of a marshalled call; the worker waits meanwhile
  void* FSyncObj = nullptr;    // argument of a marshalled call; not owned
  TDriveState FSyncState = dsOffline;
  sftp::TSftpAttributeKinds FSupportedAttributes;  // starter; empty = not declared
  bool FSuspended = false;
  // A Shutdown runs (on the stopper or called directly): a Stop meanwhile starts no stopper.
  bool FShutdownActive = false;
  // A reconnect attempt's starter waits this long first (ReconnectInterval); cleared by Start.
  std::chrono::milliseconds FStartDelay{0};
  // Posted state changes run only while the handler exists (both sides on the main thread).
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  TDriveHandlerThread* FThread = nullptr;  // the registered worker; not owned (frees itself)
  // The open token and the agent serving its key; only while connecting. Starter (and Start).
  std::shared_ptr<sftp::TTokenAgent> FToken;
  std::unique_ptr<sftp::TUserKeyStore> FUserKey;  // the user's private key(s); starter
  std::uint32_t FVolumeID = 0;
  std::unique_ptr<sftp::TSftpSpaceAvailable> FVolumeInfo;  // freed under FAccess
  std::unique_ptr<sftp::TSftpStatVfs> FVfsInfo;            // freed under FAccess

  // --- connecting and probing ---
  bool OpenToken(bool Silent);
  void CloseToken();
  void SetupAuthentication();
  void AttachClientEvents();
  bool ValidateServerKey(const sftp::THostKeyInfo& Key);
  void DoKeyboardInteractive();  // FSyncObj: TKeyboardInteractiveContext*; FSyncBool: Done
  // The second half of ConnectClient: what the server can do and the profile write-backs.
  void ProbeServer(bool FirstConnection);
  void LogExtensions();
  void CheckServerSoftware(bool FirstConnection);
  void DetermineHomeFolder();
  void TestCaseSensitivity();
  bool TestNameCase(const std::string& Name, bool IsDirectory);
  void DetermineRootFolder();
  void QueryAvailableSpace();
  void SaveProfile();

  // --- paths, information and listing ---
 public:
  // Attaches the information, listing and control callbacks to the component.
  void AttachInfoEvents(fskit::TFsKit& Kit);

 protected:
  std::string ToServerPath(const std::string& VolumePath);
  bool NeedsCaseLookup();
  bool ResolveCaseInsensitivePath(std::string& Path);
  bool FindEntryIgnoringCase(const std::string& Folder, std::string& Name, bool DirectoriesOnly);
  bool PathExists(const std::string& Path);
  // The context's RealName when the object was found by a case lookup.
  bool GetRealName(const fskit::TFileInfo* Info, std::string& Path);
  void SetRealName(fskit::TFileInfo* Info, const std::string& Path);
  void LogRealName(const std::string& Prefix, const fskit::TFileInfo* Info);
  enum class TSymlinkTarget { File, Directory, Unknown };
  // Mode (when given) gets the target's permission bits, 0 when unknown.
  TSymlinkTarget ProbeSymlinkTarget(const std::string& Path, std::int64_t& Size, std::int64_t& AllocationSize,
                                    std::uint32_t* Mode = nullptr);
  bool IsSymlinkPath(std::string& Path);
  // Lists a server folder (all entries); the case lookup retry updates Path and the context.
  std::vector<sftp::TSftpName> ListWithCaseRetry(std::string& Path, fskit::TFileInfo* Info);
  // Every entry of an open directory, then its CLOSE without waiting (a failure is only logged).
  std::vector<sftp::TSftpName> ListOpenDirectory(const sftp::TBytes& Handle);
  // Fails the callback with the Windows error of an SFTP status; nothing for SSH_FX_OK.
  void RaiseSystemError(std::uint32_t Status);
  void KitGetFileInfo(fskit::TFsKit& Sender, fskit::TGetFileInfoArgs& Args);
  void KitEnumerateDirectory(fskit::TFsKit& Sender, fskit::TEnumerateDirectoryArgs& Args);
  void KitCloseEnumeration(fskit::TFsKit& Sender, fskit::TCloseEnumerationArgs& Args);
  void KitIsDirectoryEmpty(fskit::TFsKit& Sender, fskit::TIsDirectoryEmptyArgs& Args);
  void KitFsCtl(fskit::TFsKit& Sender, fskit::TFsctlArgs& Args);
  void LogProcessName(fskit::TFsKit& Sender);
  // Asks ahead for the listings of the sub-folders among Entries, the listing of Folder.
  void ListSubfoldersAhead(const std::string& Folder, const std::string& ServerPath,
                           const std::vector<sftp::TSftpName>& Entries, TFolderListings::TClock::time_point Now);
  // Listings made lately or asked ahead, when the profile caches file information, and the
  // names each folder holds as far as the drive knows (dispatcher thread only).
  TFolderListings FListings;
  // Whether a lookup of FileName is answered without a request: the attributes of an open file
  // this drive wrote, or a name its folder is known not to hold.
  bool AnswersInfoLocally(const std::string& FileName);
  // The data or attributes of the object changed: the remembered listings that show them go,
  // all of them when the object has further names.
  void DataChanged(const fskit::TFileInfo* Info);
  // The attributes of a path asked right behind a change of it (mkdir, a folder's times or
  // mode): the kit's look at that path right after the change takes them. One at a time; any
  // other look or change drops it.
  struct TStatBehind {
    using TClock = std::chrono::steady_clock;
    std::string FileName;       // volume path
    std::uint64_t Session = 0;  // the session's serial
    std::shared_ptr<void> Job;  // sftp::TSftpSession::TAsyncStat
    TClock::time_point At;      // sent; the answer counts for the cache time
  };
  TStatBehind FStatBehind;

  // --- reconnecting under a mounted drive ---
 public:
  // Wraps every event of the component so that while the drive reconnects a request waits for
  // the new session (up to Timeout, then ENOTCONN) instead of touching the client being
  // replaced, and an object opened in a lost session is never used in a new one.
  void GateEvents(fskit::TFsKit& Kit);

 protected:
  // After a connection loss recorded on the dispatcher: when a reconnect follows, the mount
  // stays and requests wait at the gate from now on.
  void KeepMountIfReconnecting();
  // Opens the gate (the new session is there, or the drive is being taken down).
  void EndKeepMount();
  // Whether the gate is closed for a reconnect.
  bool KeepingMount();
  // Waits until no event that passed the gate runs any more.
  void WaitGateIdle();
  // Gate entry of one event: throws the Windows error of a lost connection when the event must
  // not run. Context: the event's object, when it has one.
  void EnterGate(TSftpFileContext* Context);
  void LeaveGate();
  // Lock order: taken alone or inside FAccess-free sections only; never while holding FAccess.
  std::mutex FGateLock;
  std::condition_variable FGateCond;
  bool FReconnecting = false;      // guarded by FGateLock
  int FGateUsers = 0;              // events past the gate; guarded by FGateLock
  std::uint32_t FGeneration = 1;   // the current session's number; guarded by FGateLock

  // --- keep-alive and connection loss ---
 public:
  // The keep-alive timer's period. The profile's interval is counted in ticks of the standard
  // period, so a test that shortens the tick shortens the interval in proportion.
  static constexpr std::chrono::milliseconds kStandardKeepAliveTick{15000};
  std::chrono::milliseconds KeepAliveTickInterval = kStandardKeepAliveTick;

 protected:
  void KeepAliveTimerTick();
  void CheckConnection();
  // Fails the callback (when RaiseError) after telling a lost connection from a request error.
  void HandleRequestError(const std::exception& E, bool RaiseError);
  // The same for a request on Path: a bare SSH_FX_FAILURE is first explained by what Path is
  // now (ExplainFailure), an SSH_FX_BAD_MESSAGE by a name too long for the server.
  // CreateNewFile: a create that must not find the name (O_EXCL).
  enum class TPathRequest {
    GetInfo,
    CreateFile,
    CreateNewFile,
    MakeDirectory,
    RemoveFile,
    RemoveDirectory,
    RenameTarget,
    WriteData
  };
  void HandleRequestError(const std::exception& E, bool RaiseError, TPathRequest Request, const std::string& Path);
  // The precise status of an SSH_FX_FAILURE answer to Request; SSH_FX_FAILURE when Path shows
  // no cause.
  std::uint32_t ExplainFailure(TPathRequest Request, const std::string& Path);
  // Whether Path or one of its names is longer than the server takes.
  bool IsNameTooLong(const std::string& Path);
  bool IsConnectionLost(const std::exception& E);
  bool IsConnected();
  void ConnectionFailure(const std::exception& E, bool RaiseError);
  void ReportRequestError(const std::exception& E, bool RaiseError);
  // Stops and frees the timer; creation and freeing of the timer are ordered by this lock.
  std::mutex FKeepAliveLifeLock;

  // --- file data, names, attributes and volume ---
 public:
  // Attaches every file-system callback to the component.
  void AttachDataEvents(fskit::TFsKit& Kit);
  // The per-user store of the network drive label; tests point it elsewhere.
  std::string RegistryFileName;
  // Bytes of one file's writes that may wait for the server after the write was answered;
  // 0 = every write waits until it is stored.
  std::size_t WriteBehindBytes = 8 * 1024 * 1024;
  // Sequential writes past this offset go over several channels when the OPEN of the file took
  // SpreadMinRttMs or more (below it one channel's window is not what limits them); negative =
  // the client's SpreadReadMinRttMs.
  static constexpr std::int64_t kSpreadAfter = 4 * 1024 * 1024;
  // Reads ask for their further handles earlier, without waiting: the handles come while the
  // first channel reads on.
  static constexpr std::int64_t kSpreadReadsFrom = 1024 * 1024;
  // A reader this far into its run waits for the further handles still to come: the rest of
  // the file is worth the wait.
  std::int64_t SpreadReadsAwaitAfter = 8 * 1024 * 1024;
  double SpreadMinRttMs = -1;

 protected:
  void RenameNetworkShare();
  void RemoveNetworkShareName();
  bool TryOpenFile(std::string& Path, sftp::TSftpOpenModes Modes, sftp::TBytes& Handle,
                   sftp::TSftpOpenModes RequestedModes, sftp::TSftpOpenLocks Locks);
  sftp::TSftpOpenLocks OpenLocks();
  sftp::TBytes OpenWithLocks(const std::string& Path, sftp::TSftpOpenModes Modes, sftp::TSftpOpenLocks Locks,
                             const sftp::TSftpAttributes* Attributes = nullptr);
  void OpenServerObject(TSftpFileContext& Context, fskit::TOpenFileArgs& Args);
  // The server path of an object: the one a case lookup found for its context, else its own.
  std::string ContextServerPath(const fskit::TFileInfo* Info, const std::string& FileName);
  // Reading a folder's small files ahead (uHandlerFetchAhead.cpp). The small files of the
  // listings just made, in their order, and the files fetched and not yet taken, by path.
  struct TListedFile {
    std::string Name;
    std::uint64_t Size = 0;
  };
  struct TListedFolder {
    std::chrono::steady_clock::time_point At;
    std::vector<TListedFile> Files;
    std::size_t Reads = 0;  // its files opened for reading since
  };
  struct TFetched {
    std::shared_ptr<void> Job;  // sftp::TSftpSession::TAsyncFetch
    std::uint64_t Size = 0;
    std::chrono::steady_clock::time_point Started, Until;
  };
  std::unordered_map<std::string, TListedFolder> FListed;
  std::unordered_map<std::string, TFetched> FFetched;
  std::uint64_t FFetchedBytes = 0;
  void NoteListing(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries);
  // The open of a file a reader opens for reading: true when the bytes fetched ahead serve it.
  bool TakeFetched(TSftpFileContext& Context, const std::string& Path, const fskit::TOpenFileArgs& Args);
  // A small file of a listed folder is opened for reading: when it is not the first, the
  // next ones are fetched.
  void FetchAhead(const std::string& Path, const fskit::TOpenFileArgs& Args);
  bool MayFetchAhead(const fskit::TOpenFileArgs& Args);
  // The session is gone, and what it fetched with it.
  void DropFetched();
  // Takes the times the open asked for into the context, waiting for them if they have not come.
  void CollectOpenTimes(TSftpFileContext& Context);
  void PrefetchListed(TSftpFileContext& Context, std::int64_t Size, std::chrono::steady_clock::time_point Until);
  // The context's reader, made over its handle when there is none yet.
  sftp::TSftpReadAhead& ReaderOf(TSftpFileContext& Context);
  // Cancels what the context's reader asked ahead, and forgets the size it was told (a write,
  // a resize or the close comes).
  void CancelReadAhead(TSftpFileContext& Context);
  void StartWriteBehind(TSftpFileContext& Context, const std::string& Path, std::int64_t Position,
                        const std::uint8_t* Buffer, std::size_t Length, std::uint64_t Descriptor);
  // Waits for a file's write-behind; a failure is kept in its WriteError. False when something
  // failed.
  bool FinishWrites(TSftpFileContext& Context, std::size_t KeepBytes = 0);
  // A write of a descriptor opened O_APPEND, after every earlier write of the file is stored.
  void WriteAtEnd(TSftpFileContext& Context, const std::string& Path, const fskit::TWriteFileArgs& Args);
  // Every file's: before any other request, so nothing sees a file without what was written.
  void FinishAllWrites();
  void DropWrites(TSftpFileContext& Context);
  // The file's round trip is long enough for spreading over channels to pay.
  bool SpreadPays(const TSftpFileContext& Context);
  // Opens the further handles of a file written or read sequentially (once per open of the
  // file), with the reading and writing rights of its own handle.
  void OpenSpreadHandles(TSftpFileContext& Context, const std::string& Path);
  // A reader that has read kSpreadReadsFrom bytes one after another asks for further handles
  // without waiting and goes on over each as it comes.
  void SpreadReads(TSftpFileContext& Context, const fskit::TFileInfo* Info);
  void AdvanceSpreadReads(TSftpFileContext& Context, const std::string& Path);
  // Waits for the further sessions and OPENs still to come; their handles join SpreadHandles.
  void SettleSpreadOpens(TSftpFileContext& Context);
  // Takes a further OPEN's answer (waiting for it when it has not come): its handle joins
  // SpreadHandles; a refusal is logged.
  void TakeSpreadOpen(TSftpFileContext& Context, const TSftpFileContext::TSpreadOpen& Open);
  // Further OPENs of files closed before their answers came (the close does not wait for them):
  // each handle is closed once it comes, at the next close or server-data tick. Generation: the
  // session they went out in.
  struct TUnclaimedOpen {
    TSftpFileContext::TSpreadOpen Open;
    std::uint32_t Generation = 0;
  };
  std::vector<TUnclaimedOpen> FUnclaimedOpens;
  void CloseUnclaimedOpens();
  void CloseSpreadHandles(TSftpFileContext& Context);
  // Session is still one of the client's (a reconnect or close drops them all).
  bool HasSession(const sftp::TSftpSession* Session);
  // The Known attributes of an open file at FileName; null when a server must be asked.
  const sftp::TSftpAttributes* KnownAttributes(const std::string& FileName);
  void ForgetKnown(TSftpFileContext& Context, const fskit::TFileInfo* Info);
  // Applies what a successful attribute change set to a Known file.
  void NoteKnownAttributes(TSftpFileContext& Context, const sftp::TSftpAttributes& Record);
  // The attribute change of a Known file held open goes out behind its writes, unanswered.
  bool DefersAttributes(const fskit::TFsKit& Sender, const fskit::TSetFileAttributesArgs& Args);
  void StartWriteBehindSetStat(TSftpFileContext& Context, const sftp::TSftpAttributes& Record, bool Forgivable);
  // Fails the current callback with a kept write failure, once for each Descriptor (0: unknown,
  // always); Path is the file's server path.
  void ReportWriteError(TSftpFileContext& Context, const std::string& Path, std::uint64_t Descriptor);
  void KitFlushFileBuffers(fskit::TFsKit& Sender, fskit::TFlushFileArgs& Args);
  void AdjustTimesAfterWrite(TSftpFileContext& Context);
  void AdjustTimesAtClose(TSftpFileContext& Context, const fskit::TFileInfo* Info, const std::string& FileName);
  void AddStoredTime(sftp::TSftpAttributes& Record, sftp::TSftpAttributeKind Kind, const char* KindName,
                     const char* TimeName, std::int64_t Seconds, std::uint32_t Nanoseconds,
                     std::int64_t sftp::TSftpAttributes::*RecordSeconds,
                     std::uint32_t sftp::TSftpAttributes::*RecordNanoseconds);
  // What stands at the new name of a refused rename.
  enum class TRenameTarget { None, File, EmptyFolder, FullFolder };
  TRenameTarget InspectRenameTarget(const std::string& Path);
  // Sets the target aside under a temporary name, moves, then removes what was set aside.
  void RenameWorkaround(const fskit::TRenameOrMoveArgs& Args, const std::string& OldPath, const std::string& NewPath,
                        bool TargetIsFolder);
  // Runs Request on Path; with case lookup, a "no such file" finds the name again and retries once.
  void WithCaseRetry(std::string& Path, const std::function<void(const std::string&)>& Request);
  void KitReadLink(fskit::TFsKit& Sender, fskit::TReadLinkArgs& Args);
  void KitCreateSymlink(fskit::TFsKit& Sender, fskit::TCreateSymlinkArgs& Args);
  void KitCreateHardLink(fskit::TFsKit& Sender, fskit::TCreateHardLinkArgs& Args);
  // Owner and group asked for by chown into the record; false when the protocol cannot carry them.
  bool AddOwner(const fskit::TSetFileAttributesArgs& Args, const std::string& Path, sftp::TSftpAttributes& Record);
  void KitCreateFile(fskit::TFsKit& Sender, fskit::TCreateFileArgs& Args);
  void KitOpenFile(fskit::TFsKit& Sender, fskit::TOpenFileArgs& Args);
  void KitReadFile(fskit::TFsKit& Sender, fskit::TReadFileArgs& Args);
  void KitWriteFile(fskit::TFsKit& Sender, fskit::TWriteFileArgs& Args);
  void KitCleanupFile(fskit::TFsKit& Sender, fskit::TFileArgs& Args);
  void KitCloseFile(fskit::TFsKit& Sender, fskit::TFileArgs& Args);
  void KitSetAllocationSize(fskit::TFsKit& Sender, fskit::TSizeArgs& Args);
  void KitSetEndOfFile(fskit::TFsKit& Sender, fskit::TSizeArgs& Args);
  void KitRenameOrMoveFile(fskit::TFsKit& Sender, fskit::TRenameOrMoveArgs& Args);
  void KitCanFileBeDeleted(fskit::TFsKit& Sender, fskit::TCanFileBeDeletedArgs& Args);
  void KitDeleteFile(fskit::TFsKit& Sender, fskit::TFileArgs& Args);
  void KitSetFileAttributes(fskit::TFsKit& Sender, fskit::TSetFileAttributesArgs& Args);
  void KitGetVolumeSize(fskit::TFsKit& Sender, fskit::TVolumeSizeArgs& Args);
  void KitGetVolumeId(fskit::TFsKit& Sender, std::uint32_t& VolumeID);
  void KitGetVolumeLabel(fskit::TFsKit& Sender, std::string& VolumeLabel);
  void KitSetVolumeLabel(fskit::TFsKit& Sender, const std::string& VolumeLabel);
  void KitMount(fskit::TFsKit& Sender);
  void KitUnmount(fskit::TFsKit& Sender);
};

}  // namespace ferrodisk
