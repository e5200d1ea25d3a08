/*
 * Maps each kit event onto the same path under a root folder on the local disk, so a mounted
 * volume mirrors that folder. Real converts a volume path with SwapSlashes and appends it to
 * FRoot, and the volume root gives FRoot itself. Each open object carries one Context in its
 * FileInfo's UserContext, shared by every open of that object. Each directory listing carries an
 * EnumContext snapshot in its enumeration's UserContext. Events note their thread, and many append
 * trace lines under FLock, so tests on other threads can read trace, originators, control codes
 * and the open-context and open-enumeration counters. Attach has to run before the kit creates its
 * storage.
 */
#include "PassthroughHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/uUtils.h"

namespace ferrodisk::test {

using namespace ferrodisk::fskit;

// One per open object. Counter counts how many of the kit's opens share it, and Fd stays -1 when
// no descriptor was opened.
struct PassthroughHandler::Context {
  int Fd = -1;
  int Counter = 0;
  bool IsDirectory = false;
  bool IsLink = false;  // no descriptor: a link is changed by its name, never followed
};

namespace {

// The whole listing, taken on the first call of an enumeration. Next indexes the entry that the
// following call returns.
struct EnumContext {
  std::vector<TEnumerateDirectoryArgs> Entries;
  size_t Next = 0;
};

// Any errno not listed here becomes ERROR_GEN_FAILURE, so a failure is never passed on as success.
uint32_t ErrnoToWindows(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_TOO_MANY_LINKS;
    default: return ERROR_GEN_FAILURE;
  }
}

[[noreturn]] void Fail(const std::string& what) {
  // errno is read first, since building the message could change it before strerror runs.
  int err = errno;
  throw EFsKitError(ErrnoToWindows(err), what + ": " + std::strerror(err));
}

// Linux stat has no birth time here, so the creation time is also taken from ctime. Directories
// report size 0. The allocation is counted in 512-byte blocks, so 8 blocks give 4096. The mode
// keeps the permission, setuid, setgid and sticky bits (07777).
void FillFromStat(const struct stat& st, TFileTime& created, TFileTime& accessed, TFileTime& written,
                  TFileTime& changed, int64_t& size, int64_t& alloc, uint32_t& attrs, uint32_t& mode) {
  created = FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  accessed = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  written = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  changed = FileTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  alloc = st.st_blocks * 512;
  attrs = S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
          : S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                : FILE_ATTRIBUTE_NORMAL;
  mode = st.st_mode & 07777;
}

// Formats as lowercase hex with a 0x prefix, so 255 gives "0xff".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

PassthroughHandler::PassthroughHandler(std::string root) : FRoot(std::move(root)) {}

std::string PassthroughHandler::Real(const std::string& volumePath) const {
  std::string path = SwapSlashes(volumePath);
  if (path == "/") return FRoot;
  return FRoot + path;
}

void PassthroughHandler::Record(const std::string& line) {
  std::lock_guard lock(FLock);
  FTrace.push_back(line);
}

// Stores a hash of the calling thread's id. AllOnOneThread then counts the distinct hashes.
void PassthroughHandler::NoteThread() {
  std::lock_guard lock(FLock);
  FThreads.push_back(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

std::vector<std::string> PassthroughHandler::Trace() const {
  std::lock_guard lock(FLock);
  return FTrace;
}
void PassthroughHandler::ClearTrace() {
  std::lock_guard lock(FLock);
  FTrace.clear();
  FOriginators.clear();
}
std::vector<std::string> PassthroughHandler::Originators() const {
  std::lock_guard lock(FLock);
  return FOriginators;
}
std::vector<uint32_t> PassthroughHandler::ControlCodes() const {
  std::lock_guard lock(FLock);
  return FCodes;
}
// True only when exactly one distinct thread was noted, so it is false when no event ran at all.
bool PassthroughHandler::AllOnOneThread() const {
  std::lock_guard lock(FLock);
  return std::set<size_t>(FThreads.begin(), FThreads.end()).size() == 1;
}
int PassthroughHandler::OpenEnumerations() const {
  std::lock_guard lock(FLock);
  return FOpenEnumerations;
}
int PassthroughHandler::OpenContexts() const {
  std::lock_guard lock(FLock);
  return FOpenContexts;
}

void PassthroughHandler::Attach(TFsKit& kit) {
  // Null-safe, because the kit may pass events without a FileInfo or with no context set yet.
  auto ctxOf = [](TFileInfo* info) { return static_cast<Context*>(info ? info->UserContext : nullptr); };

  // lstat, so a symlink is described rather than followed. ENOENT and ENOTDIR mean the name is
  // absent, and any other failure is raised to the kit.
  kit.OnGetFileInfo = [this](TFsKit& k, TGetFileInfoArgs& a) {
    NoteThread();
    std::string who;
    if (k.GetOriginatorProcessName(who)) {
      std::lock_guard lock(FLock);
      FOriginators.push_back(who);
    }
    struct stat st {};
    if (lstat(Real(a.FileName).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        a.FileExists = false;
        return;
      }
      Fail("stat");
    }
    a.FileExists = true;
    FillFromStat(st, a.CreationTime, a.LastAccessTime, a.LastWriteTime, a.ChangeTime, a.EndOfFile,
                 a.AllocationSize, a.FileAttributesOut, a.Mode);
  };

  kit.OnEnumerateDirectory = [this](TFsKit&, TEnumerateDirectoryArgs& a) {
    NoteThread();
    auto* ec = static_cast<EnumContext*>(a.EnumerationInfo->UserContext);
    // On a restart the old snapshot is freed and its count taken back, so the listing is rebuilt
    // from the folder's current state.
    if (a.Restart && ec) {
      delete ec;
      ec = nullptr;
      a.EnumerationInfo->UserContext = nullptr;
      std::lock_guard lock(FLock);
      --FOpenEnumerations;
    }
    if (!ec) {
      Record("Enumerate " + a.DirectoryInfo->FileName);
      std::string dir = Real(a.DirectoryInfo->FileName);
      DIR* d = opendir(dir.c_str());
      if (!d) Fail("opendir");
      auto list = std::make_unique<EnumContext>();
      while (dirent* de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that disappears between readdir and lstat is skipped rather than failing the
        // whole listing.
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        TEnumerateDirectoryArgs e;
        e.FileName = SwapSlashes(name);
        FillFromStat(st, e.CreationTime, e.LastAccessTime, e.LastWriteTime, e.ChangeTime, e.EndOfFile,
                     e.AllocationSize, e.FileAttributes, e.Mode);
        list->Entries.push_back(std::move(e));
      }
      closedir(d);
      ec = list.release();
      a.EnumerationInfo->UserContext = ec;
      std::lock_guard lock(FLock);
      // Counted once for each snapshot. OnCloseDirectoryEnumeration or a restart takes it back,
      // and OpenEnumerations shows any listing left unclosed.
      ++FOpenEnumerations;
    }
    if (ec->Next >= ec->Entries.size()) {
      a.FileFound = false;
      return;
    }
    const TEnumerateDirectoryArgs& e = ec->Entries[ec->Next++];
    a.FileFound = true;
    a.FileName = e.FileName;
    a.CreationTime = e.CreationTime;
    a.LastAccessTime = e.LastAccessTime;
    a.LastWriteTime = e.LastWriteTime;
    a.ChangeTime = e.ChangeTime;
    a.EndOfFile = e.EndOfFile;
    a.AllocationSize = e.AllocationSize;
    a.FileAttributes = e.FileAttributes;
    a.Mode = e.Mode;
  };

  kit.OnCloseDirectoryEnumeration = [this](TFsKit&, TCloseEnumerationArgs& a) {
    NoteThread();
    // Closing a listing that never produced a snapshot does nothing.
    if (!a.EnumerationInfo->UserContext) return;
    delete static_cast<EnumContext*>(a.EnumerationInfo->UserContext);
    a.EnumerationInfo->UserContext = nullptr;
    std::lock_guard lock(FLock);
    --FOpenEnumerations;
  };

  kit.OnIsDirectoryEmpty = [this](TFsKit&, TIsDirectoryEmptyArgs& a) {
    NoteThread();
    Record("IsDirectoryEmpty " + a.FileName);
    DIR* d = opendir(Real(a.FileName).c_str());
    if (!d) Fail("opendir");
    // Stops at the first entry other than "." and "..".
    a.IsEmpty = true;
    while (dirent* de = readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
        a.IsEmpty = false;
        break;
      }
    }
    closedir(d);
  };

  // Directories are made with mkdir and then opened for a descriptor. A Mode of 0 falls back to
  // 0777 or 0666 before the umask. FailIfExists adds O_EXCL, so a file made directly in the
  // backing folder still gives EEXIST, which maps to ERROR_ALREADY_EXISTS. On failure the
  // unique_ptr frees the context, and the count is untouched.
  kit.OnCreateFile = [this](TFsKit&, TCreateFileArgs& a) {
    NoteThread();
    Record("Create " + a.FileName + " attrs=" + Hex(a.FileAttributes));
    std::string path = Real(a.FileName);
    auto ctx = std::make_unique<Context>();
    if (a.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (mkdir(path.c_str(), a.Mode ? a.Mode : 0777) != 0) Fail("mkdir");
      ctx->Fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ctx->IsDirectory = true;
    } else {
      ctx->Fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (a.FailIfExists ? O_EXCL : 0), a.Mode ? a.Mode : 0666);
    }
    if (ctx->Fd < 0) Fail("create");
    ctx->Counter = 1;
    a.FileInfo->UserContext = ctx.release();
    std::lock_guard lock(FLock);
    ++FOpenContexts;
  };

  kit.OnOpenFile = [this, ctxOf](TFsKit& k, TOpenFileArgs& a) {
    NoteThread();
    std::string who;
    if (k.GetOriginatorProcessName(who)) {
      std::lock_guard lock(FLock);
      FOriginators.push_back(who);
    }
    Context* existing = ctxOf(a.FileInfo);
    Record("Open " + a.FileName + " shared=" + (existing ? "1" : "0") + " access=" + Hex(a.DesiredAccess));
    // A second open of the same object only raises Counter. This is what makes the test trace show
    // shared=1 and keeps OpenContexts at 1.
    if (existing) {
      ++existing->Counter;
      return;
    }
    std::string path = Real(a.FileName);
    auto ctx = std::make_unique<Context>();
    // Links get no descriptor, so later events act on them by name.
    if (a.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      ctx->IsLink = true;
    } else if (a.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ctx->Fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ctx->IsDirectory = true;
    } else {
      // Read and write when allowed, so later handles that write can share the descriptor.
      ctx->Fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      // When read and write is refused, one direction is chosen from DesiredAccess. Any write,
      // write-data or append bit asks for O_WRONLY, and anything else gets O_RDONLY.
      if (ctx->Fd < 0 && (errno == EACCES || errno == EPERM || errno == EISDIR)) {
        bool writes = a.DesiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
        ctx->Fd = open(path.c_str(), (writes ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      }
    }
    if (ctx->Fd < 0 && !ctx->IsLink) Fail("open");
    ctx->Counter = 1;
    a.FileInfo->UserContext = ctx.release();
    std::lock_guard lock(FLock);
    ++FOpenContexts;
  };

  kit.OnReadFile = [this, ctxOf](TFsKit&, TReadFileArgs& a) {
    NoteThread();
    Context* ctx = ctxOf(a.FileInfo);
    if (!ctx) throw EFsKitError(ERROR_INVALID_HANDLE);
    if (ctx->IsDirectory) throw EFsKitError(ERROR_FILE_NOT_FOUND);
    // A read past the end returns fewer bytes, or 0, and that count is reported as it is.
    ssize_t n = pread(ctx->Fd, a.Buffer, a.BytesToRead, a.Position);
    if (n < 0) Fail("pread");
    a.BytesRead = static_cast<uint32_t>(n);
  };

  kit.OnWriteFile = [this, ctxOf](TFsKit&, TWriteFileArgs& a) {
    NoteThread();
    Context* ctx = ctxOf(a.FileInfo);
    if (!ctx) throw EFsKitError(ERROR_INVALID_HANDLE);
    if (ctx->IsDirectory) throw EFsKitError(ERROR_FILE_NOT_FOUND);
    uint32_t done = 0;
    // pwrite may write less than asked, so the loop continues from the offset already written
    // until all BytesToWrite are done.
    while (done < a.BytesToWrite) {
      ssize_t n = pwrite(ctx->Fd, a.Buffer + done, a.BytesToWrite - done, a.Position + done);
      if (n < 0) Fail("pwrite");
      done += static_cast<uint32_t>(n);
    }
    a.BytesWritten = done;
  };

  kit.OnCleanupFile = [this](TFsKit&, TFileArgs& a) {
    NoteThread();
    Record("Cleanup " + a.FileInfo->FileName);
  };

  // Only the last sharer closes the descriptor. When the object is marked for deletion the context
  // stays, so OnDeleteFile still finds it, and the count drops there instead.
  kit.OnCloseFile = [this, ctxOf](TFsKit&, TFileArgs& a) {
    NoteThread();
    Context* ctx = ctxOf(a.FileInfo);
    Record("Close " + a.FileInfo->FileName + " delete=" + (a.FileInfo->DeleteFile ? "1" : "0"));
    if (!ctx) return;
    if (ctx->Counter > 0) --ctx->Counter;
    if (ctx->Counter > 0) return;
    if (ctx->Fd >= 0) close(ctx->Fd);
    ctx->Fd = -1;
    if (a.FileInfo->DeleteFile) return;  // OnDeleteFile frees it
    delete ctx;
    a.FileInfo->UserContext = nullptr;
    std::lock_guard lock(FLock);
    --FOpenContexts;
  };

  // Uses rmdir or unlink depending on the context. A failure throws before the context is freed.
  kit.OnDeleteFile = [this, ctxOf](TFsKit&, TFileArgs& a) {
    NoteThread();
    Record("Delete " + a.FileInfo->FileName);
    Context* ctx = ctxOf(a.FileInfo);
    if (!ctx) throw EFsKitError(ERROR_FILE_INVALID);
    std::string path = Real(a.FileInfo->FileName);
    int rc = ctx->IsDirectory ? rmdir(path.c_str()) : unlink(path.c_str());
    if (rc != 0) Fail("delete");
    delete ctx;
    a.FileInfo->UserContext = nullptr;
    std::lock_guard lock(FLock);
    --FOpenContexts;
  };

  kit.OnCanFileBeDeleted = [this](TFsKit&, TCanFileBeDeletedArgs& a) {
    NoteThread();
    Record("CanDelete " + a.FileInfo->FileName);
    // Always allows deletion. Only OnDeleteFile can refuse it.
    a.CanBeDeleted = true;
  };

  kit.OnRenameOrMoveFile = [this](TFsKit&, TRenameOrMoveArgs& a) {
    NoteThread();
    Record("Rename " + a.FileInfo->FileName + " -> " + a.NewFileName + " replace=" + (a.ReplaceIfExists ? "1" : "0"));
    // Without ReplaceIfExists, RENAME_NOREPLACE makes an existing target fail with EEXIST, which
    // is reported as ERROR_ALREADY_EXISTS.
    if (renameat2(AT_FDCWD, Real(a.FileInfo->FileName).c_str(), AT_FDCWD, Real(a.NewFileName).c_str(),
                  a.ReplaceIfExists ? 0 : RENAME_NOREPLACE) != 0)
      Fail("rename");
  };

  kit.OnSetEndOfFile = [this, ctxOf](TFsKit&, TSizeArgs& a) {
    NoteThread();
    Record("SetEndOfFile " + a.FileInfo->FileName + " " + std::to_string(a.Size));
    Context* ctx = ctxOf(a.FileInfo);
    if (!ctx) throw EFsKitError(ERROR_INVALID_HANDLE);
    if (ftruncate(ctx->Fd, a.Size) != 0) Fail("ftruncate");
  };

  // Notes its thread and changes nothing, since the size is set only by SetEndOfFile.
  kit.OnSetAllocationSize = [this](TFsKit&, TSizeArgs&) { NoteThread(); };

  kit.OnSetFileAttributes = [this, ctxOf](TFsKit&, TSetFileAttributesArgs& a) {
    NoteThread();
    Record("SetFileAttributes " + a.FileInfo->FileName);
    Context* ctx = ctxOf(a.FileInfo);
    if (!ctx) throw EFsKitError(ERROR_INVALID_HANDLE);
    // A time of 0 means leave it, which becomes UTIME_OMIT for that slot. Links are touched by
    // name without following them, because they have no descriptor.
    if (a.LastAccessTime || a.LastWriteTime) {
      timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
      int64_t s = 0, ns = 0;
      if (a.LastAccessTime) {
        FileTimeToUnix(a.LastAccessTime, s, ns);
        times[0] = {static_cast<time_t>(s), static_cast<long>(ns)};
      }
      if (a.LastWriteTime) {
        FileTimeToUnix(a.LastWriteTime, s, ns);
        times[1] = {static_cast<time_t>(s), static_cast<long>(ns)};
      }
      int rc = ctx->IsLink ? utimensat(AT_FDCWD, Real(a.FileInfo->FileName).c_str(), times, AT_SYMLINK_NOFOLLOW)
                           : futimens(ctx->Fd, times);
      if (rc != 0) Fail("futimens");
    }
    if (a.Mode && fchmod(ctx->Fd, a.Mode) != 0) Fail("fchmod");
    // A negative id converts to (uid_t)-1 or (gid_t)-1, which chown leaves unchanged, so one of
    // the two can change alone.
    if ((a.Uid >= 0 || a.Gid >= 0) &&
        fchownat(AT_FDCWD, Real(a.FileInfo->FileName).c_str(), static_cast<uid_t>(a.Uid), static_cast<gid_t>(a.Gid),
                 AT_SYMLINK_NOFOLLOW) != 0)
      Fail("chown");
  };

  kit.OnReadLink = [this](TFsKit&, TReadLinkArgs& a) {
    NoteThread();
    Record("ReadLink " + a.FileName);
    char buffer[4096];
    // readlink adds no terminator, so exactly n bytes are copied. A target of 4096 bytes or more
    // is cut to the buffer size.
    ssize_t n = readlink(Real(a.FileName).c_str(), buffer, sizeof buffer);
    if (n < 0) Fail("readlink");
    a.Target.assign(buffer, static_cast<size_t>(n));
  };

  kit.OnCreateSymlink = [this](TFsKit&, TCreateSymlinkArgs& a) {
    NoteThread();
    Record("CreateSymlink " + a.FileName + " -> " + a.Target);
    if (symlink(a.Target.c_str(), Real(a.FileName).c_str()) != 0) Fail("symlink");
  };

  kit.OnCreateHardLink = [this](TFsKit&, TCreateHardLinkArgs& a) {
    NoteThread();
    Record("CreateHardLink " + a.FileName + " as " + a.NewFileName);
    if (link(Real(a.FileName).c_str(), Real(a.NewFileName).c_str()) != 0) Fail("link");
  };

  kit.OnGetVolumeSize = [this](TFsKit& k, TVolumeSizeArgs& a) {
    NoteThread();
    struct statvfs st {};
    if (statvfs(FRoot.c_str(), &st) != 0) Fail("statvfs");
    // Converts file-system blocks into the kit's sectors. For example, 1000 blocks of 4096 bytes
    // with 512-byte sectors give 8000.
    a.TotalNumberOfSectors = static_cast<int64_t>(st.f_blocks * st.f_frsize / k.SectorSize);
    a.NumberOfFreeSectors = static_cast<int64_t>(st.f_bfree * st.f_frsize / k.SectorSize);
    a.NumberOfAvailableSectors = static_cast<int64_t>(st.f_bavail * st.f_frsize / k.SectorSize);
  };

  kit.OnGetVolumeId = [](TFsKit&, uint32_t& id) { id = 0x5eed1e55; };
  kit.OnGetVolumeLabel = [](TFsKit&, std::string& label) { label = "Passthrough"; };
  kit.OnSetVolumeLabel = [](TFsKit&, const std::string&) { throw EFsKitError(ERROR_NOT_SUPPORTED); };
  kit.OnMount = [this](TFsKit&) { Record("Mount"); };
  kit.OnUnmount = [this](TFsKit&) { Record("Unmount"); };

  kit.OnFsctl = [this](TFsKit&, TFsctlArgs& a) {
    NoteThread();
    {
      std::lock_guard lock(FLock);
      // Every code is recorded before the check, so an unknown code appears in ControlCodes and
      // also fails with ERROR_INVALID_FUNCTION.
      FCodes.push_back(a.Code);
    }
    if (a.Code != kKnownControlCode) throw EFsKitError(ERROR_INVALID_FUNCTION);
  };
}

}  // namespace ferrodisk::test
