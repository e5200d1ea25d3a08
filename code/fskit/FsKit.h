// The file-system kit: a volume whose every request arrives as a Windows-shaped event.
//
// TFsKit presents a volume through the FUSE low-level API. The kernel's POSIX requests are
// turned into the kit's events in the order Windows would issue them (open, cleanup, close,
// delete on last close, one shared FileInfo per open object). One serial dispatcher thread reads
// the kernel's requests and runs every event and every control code posted with
// StorageDeviceIoControl, one at a time, so an event handler never runs concurrently with
// another one.
//
// An object whose attributes hold FILE_ATTRIBUTE_REPARSE_POINT is a symbolic link: the volume
// shows it as one (S_IFLNK, its EndOfFile the length of its target), OnReadLink gives its target,
// and the kit never follows it: removing or renaming it acts on the link, rmdir refuses it.
//
// Events fail by throwing EFsKitError with a Windows error code; the kit maps the code to errno
// (WindowsErrorToErrno). Any other exception leaving an event becomes ERROR_INTERNAL_ERROR.
// An event left unassigned answers "not supported" (ERROR_NOT_SUPPORTED), except the pure
// notices (Cleanup, CloseDirectoryEnumeration, Mount, Unmount), which then do nothing, and
// CanFileBeDeleted, which then allows the deletion.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferrodisk::fskit {

// Windows error codes the kit and its callers use.
enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_WRITE_PROTECT = 19,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_UNEXP_NET_ERR = 59,
  ERROR_FILE_EXISTS = 80,
  ERROR_ALREADY_ASSIGNED = 85,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_NOT_LOCKED = 158,
  ERROR_LOCK_FAILED = 167,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_DIRECTORY = 267,
  ERROR_DIRECTORY_NOT_SUPPORTED = 336,
  ERROR_DELETE_PENDING = 303,
  ERROR_FILE_INVALID = 1006,
  ERROR_NO_MEDIA_IN_DRIVE = 1112,
  ERROR_TOO_MANY_LINKS = 1142,
  ERROR_CONNECTION_UNAVAIL = 1201,
  ERROR_CONNECTION_ABORTED = 1236,
  ERROR_DISK_QUOTA_EXCEEDED = 1295,
  ERROR_INVALID_OWNER = 1307,
  ERROR_INVALID_PRIMARY_GROUP = 1308,
  ERROR_NONE_MAPPED = 1332,
  ERROR_INTERNAL_ERROR = 1359,
  ERROR_FILE_CORRUPT = 1392,
};

// Windows file attributes.
enum : uint32_t {
  FILE_ATTRIBUTE_READONLY = 0x1,
  FILE_ATTRIBUTE_HIDDEN = 0x2,
  FILE_ATTRIBUTE_SYSTEM = 0x4,
  FILE_ATTRIBUTE_DIRECTORY = 0x10,
  FILE_ATTRIBUTE_ARCHIVE = 0x20,
  FILE_ATTRIBUTE_NORMAL = 0x80,
  FILE_ATTRIBUTE_SPARSE_FILE = 0x200,
  FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
  FILE_ATTRIBUTE_COMPRESSED = 0x800,
  FILE_ATTRIBUTE_ENCRYPTED = 0x4000,
};

// Windows access rights the kit puts in DesiredAccess.
enum : uint32_t {
  FILE_READ_DATA = 0x1,
  FILE_WRITE_DATA = 0x2,
  FILE_APPEND_DATA = 0x4,
  FILE_READ_EA = 0x8,
  FILE_WRITE_EA = 0x10,
  FILE_EXECUTE = 0x20,
  FILE_READ_ATTRIBUTES = 0x80,
  FILE_WRITE_ATTRIBUTES = 0x100,
  DELETE = 0x10000,
  READ_CONTROL = 0x20000,
  SYNCHRONIZE = 0x100000,
  GENERIC_ALL = 0x10000000,
  GENERIC_EXECUTE = 0x20000000,
  GENERIC_WRITE = 0x40000000,
  GENERIC_READ = 0x80000000,
};

// Share modes passed to open and create (the kit always shares everything, like POSIX).
enum : uint32_t { FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4 };

// Mounting-point flags.
enum : uint32_t {
  STGMP_SIMPLE = 0x00010000,         // a drive letter
  STGMP_MOUNT_MANAGER = 0x00020000,  // an (empty) folder
  STGMP_NETWORK = 0x00040000,        // a network drive "X:;host;share"
  STGMP_NETWORK_ALLOW_MAP_AS_DRIVE = 0x00000001,
  STGMP_LOCAL = 0x10000000,          // private: only the mounting user sees the volume
};

// Module numbers of GetModuleStatus.
enum : int { MODULE_DRIVER = 2 };
// Service states of the driver module.
enum : uint32_t { SERVICE_STOPPED = 1, SERVICE_RUNNING = 4 };

// Windows file time: 100 ns ticks since 1601-01-01 UTC; 0 means "none" / "leave unchanged".
using TFileTime = int64_t;
TFileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
// Splits a file time into Unix seconds and nanoseconds.
void FileTimeToUnix(TFileTime time, int64_t& seconds, int64_t& nanoseconds);

// The kit's one exception: a Windows error code and a message.
class EFsKitError : public std::runtime_error {
 public:
  explicit EFsKitError(uint32_t errorCode, const std::string& message = {});
  uint32_t ErrorCode;
};

// Windows error code -> errno, total: every code gives an errno (unknown codes give EIO).
int WindowsErrorToErrno(uint32_t errorCode);

enum TStorageCharacteristic : uint32_t {
  scFloppyDiskette = 0x1,
  scReadOnlyDevice = 0x2,
  scRemovableMedia = 0x4,
};
using TStorageCharacteristics = uint32_t;  // bit set of TStorageCharacteristic

// One open object of the volume (a file or directory), shared by all handles that open it:
// UserContext is the handler's, set at the first open and seen again by every later event.
struct TFileInfo {
  // The object's current volume path ("\dir\name"). Names are the volume's own, byte for
  // byte; a "\" inside a name travels as "/" (SwapSlashes turns the path into a local one).
  std::string FileName;
  uint32_t Attributes = 0;     // what GetFileInfo last reported for it
  void* UserContext = nullptr;
  bool DeleteFile = false;     // set when the object is to be deleted at its last close
  // The object has further names on the volume (hard links made through it): a change of its
  // data or attributes shows under each of them.
  bool OtherNames = false;
};

// One directory search (one opendir of the volume).
struct TDirectoryEnumerationInfo {
  void* UserContext = nullptr;
};

class TFsKit;

// Arguments of the events: inputs first, then what the handler sets.
struct TGetFileInfoArgs {
  std::string FileName;
  uint32_t FileAttributes = 0;     // known attributes of the object, 0 when none (logged only)
  bool FileExists = false;
  TFileTime CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0, ChangeTime = 0;
  int64_t EndOfFile = 0, AllocationSize = 0;
  int64_t FileId = 0;
  uint32_t FileAttributesOut = 0;  // the object's attributes (the kit's FileAttributes result)
  std::string RealFileName;
  uint32_t Mode = 0;               // POSIX permission bits when known (0 = use the defaults)
  // Seconds the answer may still be kept (it was learnt earlier); negative = MetaDataCacheTime.
  double CacheTime = -1;
};

struct TEnumerateDirectoryArgs {
  TFileInfo* DirectoryInfo = nullptr;
  TDirectoryEnumerationInfo* EnumerationInfo = nullptr;
  std::string Mask = "*";
  bool Restart = false;
  bool FileFound = false;
  std::string FileName;            // one name, a "\" in it given as "/"
  TFileTime CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0, ChangeTime = 0;
  int64_t EndOfFile = 0, AllocationSize = 0;
  int64_t FileId = 0;
  uint32_t FileAttributes = 0;
  uint32_t Mode = 0;               // POSIX permission bits when known
  double CacheTime = -1;           // as TGetFileInfoArgs::CacheTime
};

struct TCloseEnumerationArgs {
  TFileInfo* DirectoryInfo = nullptr;
  TDirectoryEnumerationInfo* EnumerationInfo = nullptr;
};

struct TIsDirectoryEmptyArgs {
  TFileInfo* DirectoryInfo = nullptr;
  std::string FileName;
  bool IsEmpty = false;
};

struct TCreateFileArgs {
  std::string FileName;
  uint32_t DesiredAccess = 0;
  uint32_t FileAttributes = 0;
  uint32_t ShareMode = 0;
  TFileInfo* FileInfo = nullptr;
  uint32_t Mode = 0;               // POSIX permission bits asked for, after umask (may be ignored)
  bool FailIfExists = false;       // O_EXCL: the object must be new (lock files rely on it)
  bool TruncateExisting = false;   // O_TRUNC: a file someone made meanwhile starts empty too
};

struct TOpenFileArgs {
  std::string FileName;
  uint32_t DesiredAccess = 0;
  uint32_t FileAttributes = 0;
  uint32_t ShareMode = 0;
  TFileInfo* FileInfo = nullptr;
  // The size GetFileInfo or a listing reported for the file, while the kernel still trusts it
  // (its attribute time-out): until EndOfFileUntil, the handler may take the file to end there.
  // -1 when there is none.
  int64_t KnownEndOfFile = -1;
  std::chrono::steady_clock::time_point EndOfFileTime{}, EndOfFileUntil{};  // reported, trusted until
};

struct TReadFileArgs {
  TFileInfo* FileInfo = nullptr;
  int64_t Position = 0;
  uint8_t* Buffer = nullptr;
  uint32_t BytesToRead = 0;
  uint32_t BytesRead = 0;
};

struct TWriteFileArgs {
  TFileInfo* FileInfo = nullptr;
  int64_t Position = 0;
  const uint8_t* Buffer = nullptr;
  uint32_t BytesToWrite = 0;
  uint32_t BytesWritten = 0;
  // The program's open file description the write came through (one per open(2)), 0 unknown:
  // a failure found later belongs to every one of them that holds the object.
  uint64_t Descriptor = 0;
  // The descriptor was opened O_APPEND: the bytes go at the server's end of the file, wherever
  // that is now. Position is the kernel's idea of the end, stale when the file shrank behind it.
  bool ToEndOfFile = false;
};

struct TFileArgs {  // Cleanup, Close, Delete
  TFileInfo* FileInfo = nullptr;
};

// close(2) of a descriptor (Sync false) or fsync(2)/fdatasync(2) (Sync true): a handler that
// stores writes later must have them stored now, and can fail the call with their error.
struct TFlushFileArgs {
  TFileInfo* FileInfo = nullptr;
  bool Sync = false;
  uint64_t Descriptor = 0;  // as TWriteFileArgs::Descriptor
};

struct TSizeArgs {  // SetAllocationSize, SetEndOfFile
  TFileInfo* FileInfo = nullptr;
  int64_t Size = 0;
};

struct TRenameOrMoveArgs {
  TFileInfo* FileInfo = nullptr;
  std::string NewFileName;
  // True when an existing target is to be replaced (rename(2)); False never replaces.
  bool ReplaceIfExists = true;
};

struct TReadLinkArgs {
  std::string FileName;            // the link's volume path
  std::string Target;              // what the link points to, as stored
};

// symlink(2): a new link FileName whose content is Target (any text; never resolved by the kit).
struct TCreateSymlinkArgs {
  std::string FileName;
  std::string Target;
};

// link(2): NewFileName becomes another name of the existing file FileName.
struct TCreateHardLinkArgs {
  std::string FileName;
  std::string NewFileName;
};

struct TCanFileBeDeletedArgs {
  TFileInfo* FileInfo = nullptr;
  bool CanBeDeleted = true;
};

struct TSetFileAttributesArgs {
  TFileInfo* FileInfo = nullptr;
  TFileTime CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0, ChangeTime = 0;
  uint32_t FileAttributes = 0;     // 0 = leave unchanged
  uint32_t Mode = 0;               // POSIX permission bits from chmod, 0 = unchanged (may be ignored)
  int64_t Uid = -1, Gid = -1;      // new owner and group from chown by root, -1 = unchanged
  // The object was open before the call (futimens and fchmod come without the descriptor):
  // a flush or close of a program holding it can still report a failure, so the handler may
  // let the change travel without waiting for it.
  bool HeldOpen = false;
};

struct TVolumeSizeArgs {
  int64_t TotalNumberOfSectors = 0;
  int64_t NumberOfFreeSectors = 0;
  // What an ordinary user may still fill (below free when the server keeps a reserve or a
  // quota applies); -1 = all of the free sectors.
  int64_t NumberOfAvailableSectors = -1;
};

struct TFsctlArgs {
  uint32_t Code = 0;
  std::vector<uint8_t> InputBuffer;
  std::vector<uint8_t> OutputBuffer;
};

class TFsKit {
 public:
  TFsKit();
  ~TFsKit();  // forced teardown of whatever is still mounted
  TFsKit(const TFsKit&) = delete;
  TFsKit& operator=(const TFsKit&) = delete;

  // --- class operations -------------------------------------------------------------------
  // Installed = FUSE usable on this machine (/dev/fuse, and fusermount3 for non-root);
  // the version words hold libfuse's version (major.minor in the high word, micro in the low);
  // ServiceState is SERVICE_RUNNING when /dev/fuse can be opened for reading and writing.
  static void GetModuleStatus(const std::string& ProductName, int Module, bool& Installed,
                              uint32_t& FileVersionHigh, uint32_t& FileVersionLow,
                              uint32_t& ServiceState);
  // Checks that the kit can work for the product; throws EFsKitError when it cannot.
  static void Initialize(const std::string& ProductName);

  // The folder of drive letters ($FERRODISK_DRIVES_DIR, else $HOME/Drives) and the folder of one.
  static std::string DrivesFolder();
  static std::string DriveLetterFolder(char letter);
  // True when something is mounted at the folder (a live or a stale mount).
  static bool IsMountPoint(const std::string& folder);

  // --- storage, media, mounting points ----------------------------------------------------
  void CreateStorage();
  void MountMedia(int Timeout = 0);
  // MountingPoint: "X:" (the drive folder of X), "X:;host;share" (network) or a folder path.
  // AuthenticationId is kept for the caller's sake; Linux has no logon sessions.
  void AddMountingPoint(const std::string& MountingPoint, uint32_t Flags,
                        const void* AuthenticationId = nullptr);
  // Detaches the mount lazily and drops the kernel connection: programs with files still open
  // get errors instead of hanging; their objects get Cleanup and Close. Not from inside an event.
  void DeleteMountingPoint(int Index);
  int GetMountingPointCount() const;
  std::string GetMountingPointFolder(int Index) const;
  void UnmountMedia(bool ForceUnmount);
  // Ends the dispatcher after the queued work. Not from inside an event.
  void DeleteStorage(bool ForceUnmount);
  bool StoragePresent() const;
  bool Active() const;
  // Any thread: an event runs on the dispatcher or waits in its queue.
  bool Busy() const;

  // Runs OnFsctl with Code on the dispatcher. Wait=True blocks until it ran and rethrows its
  // EFsKitError; Wait=False only queues it (a timer that must never wait for a running event
  // posts this way). From inside an event it runs at once.
  void StorageDeviceIoControl(uint32_t IoControlCode, bool Wait = true);

  // Inside an event: the name (/proc/<pid>/comm) of the process that caused the request.
  bool GetOriginatorProcessName(std::string& ProcessName) const;
  pid_t OriginatorProcessId() const { return FCurrentPid; }

  // --- properties -------------------------------------------------------------------------
  // Every open and close reaches the events, one event runs at a time (one dispatcher), and
  // names are case-sensitive: these hold for every volume and have no switch.
  std::string FileSystemName = "SFTPFS";
  uint32_t MaxReadWriteBlockSize = 0x20000;
  TStorageCharacteristics StorageCharacteristics = 0;
  bool MetaDataCacheEnabled = false;   // kernel entry/attribute caching
  // How long the kernel keeps names and attributes when MetaDataCacheEnabled: what changes
  // through the volume drops them at once, this bounds how long a change made behind the
  // volume's back stays unseen.
  double MetaDataCacheTime = 1.0;      // seconds
  bool FileCacheEnabled = false;       // kernel page cache kept across opens
  bool CachePolicyPurgeOnClose = false;
  // Writes reach OnWriteFile as programs make them: the kernel's writeback cache is never used.
  static constexpr bool CachePolicyWriteThrough = true;
  uint32_t SectorSize = 512;
  uint32_t ClusterSize = 0;            // 0 = the sector size

  // --- events -----------------------------------------------------------------------------
  std::function<void(TFsKit&, TCanFileBeDeletedArgs&)> OnCanFileBeDeleted;
  std::function<void(TFsKit&, TFileArgs&)> OnCleanupFile;
  std::function<void(TFsKit&, TCloseEnumerationArgs&)> OnCloseDirectoryEnumeration;
  std::function<void(TFsKit&, TFileArgs&)> OnCloseFile;
  std::function<void(TFsKit&, TCreateFileArgs&)> OnCreateFile;
  std::function<void(TFsKit&, TFileArgs&)> OnDeleteFile;
  std::function<void(TFsKit&, TEnumerateDirectoryArgs&)> OnEnumerateDirectory;
  std::function<void(TFsKit&, TFsctlArgs&)> OnFsctl;
  std::function<void(TFsKit&, TFlushFileArgs&)> OnFlushFileBuffers;
  std::function<void(TFsKit&, TGetFileInfoArgs&)> OnGetFileInfo;
  std::function<void(TFsKit&, uint32_t& VolumeID)> OnGetVolumeId;
  std::function<void(TFsKit&, std::string& VolumeLabel)> OnGetVolumeLabel;
  std::function<void(TFsKit&, TVolumeSizeArgs&)> OnGetVolumeSize;
  std::function<void(TFsKit&, TIsDirectoryEmptyArgs&)> OnIsDirectoryEmpty;
  std::function<void(TFsKit&)> OnMount;
  std::function<void(TFsKit&, TOpenFileArgs&)> OnOpenFile;
  std::function<void(TFsKit&, TReadFileArgs&)> OnReadFile;
  std::function<void(TFsKit&, TReadLinkArgs&)> OnReadLink;
  std::function<void(TFsKit&, TCreateSymlinkArgs&)> OnCreateSymlink;
  std::function<void(TFsKit&, TCreateHardLinkArgs&)> OnCreateHardLink;
  std::function<void(TFsKit&, TRenameOrMoveArgs&)> OnRenameOrMoveFile;
  std::function<void(TFsKit&, TSizeArgs&)> OnSetAllocationSize;
  std::function<void(TFsKit&, TSizeArgs&)> OnSetEndOfFile;
  std::function<void(TFsKit&, TSetFileAttributesArgs&)> OnSetFileAttributes;
  std::function<void(TFsKit&, const std::string& VolumeLabel)> OnSetVolumeLabel;
  std::function<void(TFsKit&)> OnUnmount;
  std::function<void(TFsKit&, TWriteFileArgs&)> OnWriteFile;

  // Diagnostics, not one of the file-system events: one line when a kernel request starts and
  // one when it is answered (id, request, argument, caller, time taken). Dispatcher thread.
  std::function<void(TFsKit&, const std::string& Line)> OnTrace;

  // Set by AddMountingPoint when the mount differs from what was asked, e.g. a public drive of
  // an ordinary user mounted private because /etc/fuse.conf lacks user_allow_other.
  std::string MountNotice;

  // The FUSE session of a mounted volume (FsKitVolume.h).
  struct TVolume;

 private:
  void StartDispatcher();
  void StopDispatcher();
  void DispatcherLoop();
  // Queues a job for the dispatcher; false when it is not running.
  bool Post(std::function<void()> job);
  void Wake();
  // Runs a job on the dispatcher and waits for it (at once when already on it); rethrows.
  void RunOnDispatcher(const std::function<void()>& job);
  bool OnDispatcherThread() const;
  void ForceTeardown();
  friend struct TVolume;

  bool FStorage = false;
  bool FMediaMounted = false;
  std::unique_ptr<TVolume> FVolume;  // the FUSE session while a mounting point exists

  // The dispatcher reads the kernel's requests of the served volume itself and runs each at
  // once, between the queued jobs: a request costs no hand-over to another thread.
  void Serve(TVolume* volume);
  // On the dispatcher: reads no more requests of the volume.
  void StopServing(TVolume* volume);

  // Dispatcher queue. Lock order: FQueueLock is a leaf lock, never held while an event runs.
  mutable std::mutex FQueueLock;
  std::deque<std::function<void()>> FQueue;  // guarded by FQueueLock
  bool FStopping = false;                    // guarded by FQueueLock
  bool FRunningJob = false;                  // guarded by FQueueLock
  TVolume* FServed = nullptr;                // guarded by FQueueLock
  int FWakeFd = -1;                          // eventfd: the queue changed
  std::thread FDispatcher;
  std::atomic<std::thread::id> FDispatcherId{};

  pid_t FCurrentPid = 0;  // only touched on the dispatcher thread
  // Open /proc/<pid>/comm of the latest callers, read again for each request (a name changes
  // at exec); such a file of a process that ended reads nothing. Dispatcher thread only.
  mutable std::vector<std::pair<pid_t, int>> FNameFiles;
};

}  // namespace ferrodisk::fskit
