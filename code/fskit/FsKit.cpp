// TFsKit: class operations, storage life cycle, the serial dispatcher and the errno table.
#define FUSE_USE_VERSION 312
#include "fskit/FsKit.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/uUtils.h"
#include "fskit/FsKitVolume.h"

namespace ferrodisk::fskit {

namespace {
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;  // 1601-01-01 .. 1970-01-01 in 100 ns
}

TFileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Nanoseconds are truncated to 100 ns ticks: seconds=1, nanoseconds=250 gives kUnixEpochTicks +
  // 10000000 + 2.
  return kUnixEpochTicks + seconds * 10000000LL + nanoseconds / 100;
}

void FileTimeToUnix(TFileTime time, int64_t& seconds, int64_t& nanoseconds) {
  int64_t ticks = time - kUnixEpochTicks;
  seconds = ticks / 10000000LL;
  int64_t rest = ticks % 10000000LL;
  // Division truncates toward zero, so negative ticks need this step: ticks=-1 gives seconds=0 and
  // rest=-1, corrected to seconds=-1 and nanoseconds=999999900.
  if (rest < 0) {  // times before 1970 still give 0 <= nanoseconds < 1e9
    rest += 10000000LL;
    --seconds;
  }
  nanoseconds = rest * 100;
}

// An empty message is replaced by one built from the code, e.g. "File system error 32".
EFsKitError::EFsKitError(uint32_t errorCode, const std::string& message)
    : std::runtime_error(message.empty() ? "File system error " + std::to_string(errorCode) : message),
      ErrorCode(errorCode) {}

int WindowsErrorToErrno(uint32_t errorCode) {
  switch (errorCode) {
    case ERROR_SUCCESS: return 0;
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DELETE_PENDING:
    case 53:   // ERROR_BAD_NETPATH
    case 161:  // ERROR_BAD_PATHNAME
      return ENOENT;
    case 4: return EMFILE;  // ERROR_TOO_MANY_OPEN_FILES
    case ERROR_ACCESS_DENIED:
    case 1920:  // ERROR_CANT_ACCESS_FILE
      return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_INVALID:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case 14:  // ERROR_OUTOFMEMORY
      return ENOMEM;
    case 17: return EXDEV;  // ERROR_NOT_SAME_DEVICE
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ALREADY_ASSIGNED:
    case 170:  // ERROR_BUSY
      return EBUSY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_UNEXP_NET_ERR:
    case 64:  // ERROR_NETNAME_DELETED
    case ERROR_CONNECTION_UNAVAIL:
    case ERROR_CONNECTION_ABORTED:
      return ENOTCONN;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case 13:   // ERROR_INVALID_DATA
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case 131:  // ERROR_NEGATIVE_SEEK
    case ERROR_INVALID_OWNER:
    case ERROR_INVALID_PRIMARY_GROUP:
    case ERROR_NONE_MAPPED:
      return EINVAL;
    case ERROR_DISK_FULL:
    case 39:   // ERROR_HANDLE_DISK_FULL
      return ENOSPC;
    case ERROR_DISK_QUOTA_EXCEEDED: return EDQUOT;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_LOCK_FAILED:
    case ERROR_NOT_LOCKED:
      return ENOLCK;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case 223: return EFBIG;  // ERROR_FILE_TOO_LARGE
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIRECTORY_NOT_SUPPORTED: return EISDIR;
    case ERROR_NO_MEDIA_IN_DRIVE: return ENOMEDIUM;
    case ERROR_TOO_MANY_LINKS: return ELOOP;
    case 995: return EINTR;       // ERROR_OPERATION_ABORTED
    case 1223: return ECANCELED;  // ERROR_CANCELLED
    case 1314: return EPERM;      // ERROR_PRIVILEGE_NOT_HELD
    case 1460: return ETIMEDOUT;  // ERROR_TIMEOUT
    case ERROR_HANDLE_EOF:
    case ERROR_GEN_FAILURE:
    case ERROR_INTERNAL_ERROR:
    case ERROR_FILE_CORRUPT:
    // Every code without its own case, the named ones above included, ends as EIO.
    default:
      return EIO;
  }
}

// --- class operations ---------------------------------------------------------------------

void TFsKit::GetModuleStatus(const std::string& ProductName, int Module, bool& Installed,
                             uint32_t& FileVersionHigh, uint32_t& FileVersionLow,
                             uint32_t& ServiceState) {
  // The outputs are reset first, so each early return reports "not installed" with zero versions
  // and state.
  Installed = false;
  FileVersionHigh = FileVersionLow = 0;
  ServiceState = 0;
  if (Module != MODULE_DRIVER) return;
  const TDriverStatus status = GetDriverStatus();
  if (!status.Installed || !status.CanMount) return;
  Installed = true;
  // Each version part takes 16 bits: parts 3, 16, 2 give FileVersionHigh 0x00030010 and
  // FileVersionLow 0x00020000.
  FileVersionHigh = (uint32_t{status.Version[0]} << 16) | status.Version[1];
  FileVersionLow = uint32_t{status.Version[2]} << 16;
  // Any state other than running is reported as stopped.
  ServiceState = status.State == SERVICE_RUNNING ? SERVICE_RUNNING : SERVICE_STOPPED;
}

void TFsKit::Initialize(const std::string& ProductName) {
  bool installed = false;
  uint32_t hi = 0, lo = 0, state = 0;
  GetModuleStatus(ProductName, MODULE_DRIVER, installed, hi, lo, state);
  // Both checks come from GetModuleStatus: an unusable FUSE gives ERROR_NOT_SUPPORTED, while FUSE
  // that is present but not running gives ERROR_ACCESS_DENIED.
  if (!installed)
    throw EFsKitError(ERROR_NOT_SUPPORTED, "FUSE is not available (/dev/fuse or fusermount3 missing)");
  if (state != SERVICE_RUNNING)
    throw EFsKitError(ERROR_ACCESS_DENIED, "/dev/fuse cannot be opened by this user");
}

std::string TFsKit::DrivesFolder() {
  // An empty variable counts as unset, and so does an empty HOME, which falls back to /tmp.
  if (const char* dir = std::getenv("FERRODISK_DRIVES_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Drives";
}

std::string TFsKit::DriveLetterFolder(char letter) {
  // The letter is upper-cased, so 'e' and 'E' both give DrivesFolder() + "/E".
  return DrivesFolder() + "/" + static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

// --- life cycle ---------------------------------------------------------------------------

TFsKit::TFsKit() = default;

TFsKit::~TFsKit() {
  ForceTeardown();
  // The name files are closed only after teardown has stopped the dispatcher, the one thread that
  // uses them.
  for (const auto& [pid, fd] : FNameFiles) ::close(fd);
}

void TFsKit::ForceTeardown() {
  // Errors are swallowed so that teardown, which the destructor runs, always goes on to stop the
  // dispatcher.
  try {
    if (FVolume) DeleteMountingPoint(0);
  } catch (...) {
  }
  FMediaMounted = false;
  StopDispatcher();
  FStorage = false;
}

void TFsKit::CreateStorage() {
  // A second CreateStorage is refused rather than starting a second dispatcher thread.
  if (FStorage) throw EFsKitError(ERROR_ALREADY_EXISTS, "The storage already exists");
  StartDispatcher();
  FStorage = true;
}

void TFsKit::MountMedia(int /*Timeout*/) {
  if (!FStorage) throw EFsKitError(ERROR_INVALID_FUNCTION, "No storage to mount media in");
  if (FMediaMounted) return;
  // OnMount runs on the dispatcher and is waited for; if it throws, FMediaMounted stays false and
  // the error reaches the caller.
  RunOnDispatcher([this] {
    if (OnMount) OnMount(*this);
  });
  FMediaMounted = true;
}

void TFsKit::AddMountingPoint(const std::string& MountingPoint, uint32_t Flags,
                              const void* /*AuthenticationId*/) {
  if (!FMediaMounted) throw EFsKitError(ERROR_NO_MEDIA_IN_DRIVE, "No media mounted");
  // FUSE gives one mount per session.
  if (FVolume) throw EFsKitError(ERROR_ALREADY_ASSIGNED, "The volume already has a mounting point");
  // FVolume is set only after Mount succeeds, so a failed mount leaves no mounting point behind.
  auto volume = std::make_unique<TVolume>(*this);
  volume->Mount(MountingPoint, Flags);
  FVolume = std::move(volume);
}

void TFsKit::DeleteMountingPoint(int Index) {
  if (!FVolume || Index != 0) throw EFsKitError(ERROR_INVALID_PARAMETER, "No such mounting point");
  // Refused on the dispatcher thread, the thread that runs events.
  if (OnDispatcherThread())
    throw EFsKitError(ERROR_INVALID_FUNCTION, "A mounting point cannot be removed from inside one of its events");
  // FVolume is cleared before Unmount, so the count reads 0 even if Unmount throws.
  std::unique_ptr<TVolume> volume = std::move(FVolume);
  volume->Unmount();
}

int TFsKit::GetMountingPointCount() const { return FVolume ? 1 : 0; }

std::string TFsKit::GetMountingPointFolder(int Index) const {
  return FVolume && Index == 0 ? FVolume->Folder() : std::string();
}

void TFsKit::UnmountMedia(bool ForceUnmount) {
  if (!FMediaMounted) return;
  if (FVolume) {
    // Without ForceUnmount a live mounting point blocks the unmount; with it, the point is removed
    // first.
    if (!ForceUnmount) throw EFsKitError(ERROR_SHARING_VIOLATION, "The volume still has a mounting point");
    DeleteMountingPoint(0);
  }
  RunOnDispatcher([this] {
    if (OnUnmount) OnUnmount(*this);
  });
  FMediaMounted = false;
}

void TFsKit::DeleteStorage(bool ForceUnmount) {
  if (!FStorage) return;
  if (OnDispatcherThread())
    throw EFsKitError(ERROR_INVALID_FUNCTION, "The storage cannot be deleted from inside one of its events");
  if (FMediaMounted) {
    if (!ForceUnmount) throw EFsKitError(ERROR_SHARING_VIOLATION, "The media are still mounted");
    // Forced, so an existing mounting point is removed instead of failing the call.
    UnmountMedia(true);
  }
  StopDispatcher();
  FStorage = false;
}

bool TFsKit::StoragePresent() const { return FStorage; }

// Active needs all three stages: storage, media and a mounting point.
bool TFsKit::Active() const { return FStorage && FMediaMounted && FVolume != nullptr; }

// --- dispatcher ---------------------------------------------------------------------------

void TFsKit::StartDispatcher() {
  {
    // FStopping is cleared under the lock, so Post accepts jobs again after an earlier stop.
    std::lock_guard lock(FQueueLock);
    FStopping = false;
  }
  // The eventfd is a counter: any number of wakes collapse into one readable state until the loop
  // reads it.
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) throw EFsKitError(ERROR_NOT_ENOUGH_MEMORY, "Cannot create the dispatcher's event");
  FDispatcher = std::thread([this] { DispatcherLoop(); });
  // The id is stored atomically so that OnDispatcherThread works from any thread.
  FDispatcherId = FDispatcher.get_id();
}

void TFsKit::StopDispatcher() {
  // Returns early when there is no dispatcher, so a second call (ForceTeardown after
  // DeleteStorage) does nothing.
  if (!FDispatcher.joinable()) return;
  {
    std::lock_guard lock(FQueueLock);
    FStopping = true;
  }
  // Wakes poll so the loop sees FStopping; it returns only once the queue is empty, so join waits
  // for every queued job.
  Wake();
  FDispatcher.join();
  // Resetting the id means no thread matches OnDispatcherThread after the stop.
  FDispatcherId = std::thread::id();
  close(FWakeFd);
  FWakeFd = -1;
}

// Adds 1 to the eventfd counter, which makes the loop's poll return.
void TFsKit::Wake() {
  uint64_t one = 1;
  (void)!write(FWakeFd, &one, sizeof one);
}

void TFsKit::Serve(TVolume* volume) {
  {
    std::lock_guard lock(FQueueLock);
    FServed = volume;
  }
  // Woken so the loop rebuilds its poll set with the new volume's session fd.
  Wake();
}

void TFsKit::StopServing(TVolume* volume) {
  std::lock_guard lock(FQueueLock);
  // Clears FServed only when it still names this volume, so a newer volume's serving is left
  // alone.
  if (FServed == volume) FServed = nullptr;
}

void TFsKit::DispatcherLoop() {
  for (;;) {
    TVolume* served = nullptr;
    for (;;) {  // every queued job first, oldest first
      std::function<void()> job;
      {
        std::lock_guard lock(FQueueLock);
        if (FQueue.empty()) {
          // The loop returns only when the queue is empty, so a stop never drops posted jobs.
          if (FStopping) return;  // stopping and drained
          // FServed is read under the same lock as the empty check; that snapshot is polled below.
          served = FServed;
          break;
        }
        job = std::move(FQueue.front());
        FQueue.pop_front();
        // FRunningJob lets Busy report a job that has left the queue but is still running.
        FRunningJob = true;
      }
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; nothing may end the dispatcher early.
      }
      std::lock_guard lock(FQueueLock);
      FRunningJob = false;
    }
    // A negative fd is ignored by poll, so with no volume only the wake fd is watched.
    pollfd fds[2] = {{FWakeFd, POLLIN, 0}, {served ? served->SessionFd() : -1, POLLIN, 0}};
    // Any poll failure restarts the loop, which runs the queue again before polling.
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents) {
      uint64_t count = 0;
      (void)!read(FWakeFd, &count, sizeof count);
    }
    // Only the wake fd fired: go back and run the newly queued jobs.
    if (!served || !fds[1].revents) continue;
    {
      std::lock_guard lock(FQueueLock);
      if (FServed != served) continue;  // stopped meanwhile by a job
      FRunningJob = true;
    }
    // The kernel's request runs here, on this thread, like a job.
    if (!served->ReadRequest()) StopServing(served);
    std::lock_guard lock(FQueueLock);
    FRunningJob = false;
  }
}

bool TFsKit::Busy() const {
  std::lock_guard lock(FQueueLock);
  // True while a job or kernel request runs, or while jobs wait.
  return FRunningJob || !FQueue.empty();
}

bool TFsKit::OnDispatcherThread() const { return std::this_thread::get_id() == FDispatcherId.load(); }

bool TFsKit::Post(std::function<void()> job) {
  {
    std::lock_guard lock(FQueueLock);
    // A dispatcher that was never started, or has been told to stop, takes no new jobs.
    if (FStopping || !FDispatcher.joinable()) return false;
    FQueue.push_back(std::move(job));
  }
  Wake();
  return true;
}

void TFsKit::RunOnDispatcher(const std::function<void()>& job) {
  // On the dispatcher the job runs inline, because waiting on its own queue would never return.
  if (OnDispatcherThread()) {
    job();
    return;
  }
  // The promise is held by shared_ptr because std::function needs a copyable lambda and
  // std::promise only moves.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  bool posted = Post([job, done] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // When Post refuses, the lambda is never run, and the caller gets an error instead of waiting
  // forever.
  if (!posted) throw EFsKitError(ERROR_INVALID_FUNCTION, "The storage is not running");
  result.get();
}

void TFsKit::StorageDeviceIoControl(uint32_t IoControlCode, bool Wait) {
  auto run = [this, IoControlCode] {
    TFsctlArgs args;
    args.Code = IoControlCode;
    // Control codes come from this process, so the originator is its own pid while OnFsctl runs.
    FCurrentPid = getpid();
    try {
      if (!OnFsctl) throw EFsKitError(ERROR_INVALID_FUNCTION, "No control code handler");
      OnFsctl(*this, args);
    } catch (...) {
      // The pid is reset on both exits, so a later GetOriginatorProcessName outside a request
      // reports nothing.
      FCurrentPid = 0;
      throw;
    }
    FCurrentPid = 0;
  };
  // Checked before queueing, so a call with no storage fails even when Wait is false.
  if (!FStorage) throw EFsKitError(ERROR_INVALID_FUNCTION, "No storage");
  if (Wait) {
    RunOnDispatcher(run);
    return;
  }
  Post([run] {
    try {
      run();
    } catch (...) {
      // A queued control code has no caller left to tell.
    }
  });
}

bool TFsKit::GetOriginatorProcessName(std::string& ProcessName) const {
  ProcessName.clear();
  // Outside a request there is no caller, and the result is false with an empty name.
  if (FCurrentPid <= 0) return false;
  // Asked for every request while the log is on: one read of a file kept open per caller.
  constexpr size_t kKept = 8;
  auto it = std::find_if(FNameFiles.begin(), FNameFiles.end(), [&](const auto& f) { return f.first == FCurrentPid; });
  char name[64];
  // Reading at offset 0 gets the current name each time, so a rename at exec shows at once.
  ssize_t n = it == FNameFiles.end() ? -1 : ::pread(it->second, name, sizeof name, 0);
  // A cached file that now reads nothing belongs to an ended process; it is dropped and the path
  // is opened afresh.
  if (n <= 0) {
    if (it != FNameFiles.end()) {
      ::close(it->second);
      FNameFiles.erase(it);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(FCurrentPid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    n = ::pread(fd, name, sizeof name, 0);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    // Oldest first: the ninth distinct caller closes and evicts the file kept longest.
    if (FNameFiles.size() >= kKept) {
      ::close(FNameFiles.front().second);
      FNameFiles.erase(FNameFiles.begin());
    }
    FNameFiles.emplace_back(FCurrentPid, fd);
  }
  ProcessName.assign(name, static_cast<size_t>(n));
  // The comm file ends in a newline, which is cut off, so "bash\n" gives "bash".
  if (size_t end = ProcessName.find('\n'); end != std::string::npos) ProcessName.resize(end);
  return !ProcessName.empty();
}

}  // namespace ferrodisk::fskit
