// Mounting and unmounting one FUSE session, reading its requests on the dispatcher, and the
// static trampolines that turn every kernel request into the kit's work.
#include "fskit/FsKitVolume.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// RunQuiet hands this to posix_spawnp, so the spawned fusermount3 gets this process's environment.
extern char** environ;

namespace ferrodisk::fskit {

namespace fs = std::filesystem;

namespace {

// Mount-table paths escape blanks, tabs, newlines and backslashes as octal.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and three octal digits: "/mnt/my\040drive" becomes "/mnt/my drive".
    // The loop then steps past the digits. A backslash without a digit after it is copied as it
    // is.
    if (field[i] == '\\' && i + 3 < field.size() + 1 &&
        std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string Absolute(const std::string& path) {
  // lexically_normal keeps a trailing separator, so "/mnt/x/" would stay as it is. The loop below
  // trims it to "/mnt/x" so it compares equal to the mount table's field. "/" alone is kept.
  std::string abs = fs::absolute(fs::path(path)).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();  // as the mount table writes it
  return abs;
}

// fsname must not break libfuse's option parsing.
std::string SafeOption(std::string text) {
  // Commas split libfuse's -o list and blanks or backslashes would be read as separators or
  // escapes, so each becomes '_'. For example "//srv/my docs" turns into "//srv/my_docs".
  for (char& c : text)
    if (c == ',' || c == '\\' || std::isspace(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// Runs argv[0], found through PATH, with stdout and stderr sent to /dev/null. Waits for it,
// retrying waitpid on EINTR. Returns the exit code, or -1 when the spawn fails or the child did
// not exit normally.
int RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UserAllowOtherEnabled() {
  std::ifstream in("/etc/fuse.conf");
  std::string line;
  while (std::getline(in, line)) {
    // Leading blanks and tabs are skipped but '#' is not, so "#user_allow_other" does not count.
    // The test matches a prefix, so any line that begins with the word counts.
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 16, "user_allow_other") == 0) return true;
  }
  return false;
}

}  // namespace

namespace {

// The file-system type of the last mount at folder ("fuse.SFTPFS"), empty when none.
std::string MountType(const std::string& folder) {
  std::string want = Absolute(folder), type;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The first five mountinfo fields are mount id, parent id, device, root and mount point. Only
    // the mount point is used. It is unescaped before comparison with the normalized folder.
    fields >> id >> parent >> dev >> root >> point;
    if (UnescapeMountField(point) != want) continue;
    size_t dash = line.find(" - ");
    // The type is the first field after the " - " separator. The loop keeps going, so with stacked
    // mounts the last matching line wins. "?" still counts as mounted.
    type = dash == std::string::npos ? "?" : line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
  }
  return type;
}

}  // namespace

// Any mount at the folder counts, FUSE or not, because the type is only tested for being
// non-empty.
bool TFsKit::IsMountPoint(const std::string& folder) { return !MountType(folder).empty(); }

bool ClearStaleMount(const std::string& folder) {
  struct stat st {};
  // A dead FUSE mount makes stat fail with ENOTCONN. A live mount, a plain folder or a missing
  // path all return false here without touching anything.
  if (stat(folder.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  // Only a dead FUSE mount is ours to clear; any other file system is left alone.
  std::string type = MountType(folder);
  // Matches "fuse" itself or any "fuse.<subtype>" type. For example "fuse.sshfs" passes and "ext4"
  // does not.
  if (type != "fuse" && type.rfind("fuse.", 0) != 0) return false;
  if (geteuid() == 0) {
    // MNT_DETACH detaches at once even if something still uses the mount. When not root, or when
    // this fails, the lazy fusermount3 unmount (-z) is tried instead.
    if (umount2(folder.c_str(), MNT_DETACH) == 0) return true;
  }
  return RunQuiet({"fusermount3", "-u", "-q", "-z", folder}) == 0;
}

TMountTarget ParseMountingPoint(const std::string& mountingPoint, const std::string& productSource) {
  TMountTarget target;
  const std::string& mp = mountingPoint;
  // A letter form is one ASCII letter and a colon, optionally followed by ';'. "Z:" and
  // "Z:;srv;docs" qualify; "Z:x" does not and falls through to the folder check, which rejects it.
  bool letter = mp.size() >= 2 && std::isalpha(static_cast<unsigned char>(mp[0])) && mp[1] == ':' &&
                (mp.size() == 2 || mp[2] == ';');
  if (letter) {
    target.Folder = TFsKit::DriveLetterFolder(mp[0]);
    target.Source = productSource;
    if (mp.size() > 2) {  // "X:;host;share"
      // The host runs from index 3 up to the next ';', and the share is everything after it. For
      // example "Z:;srv;docs" gives "//srv/docs". Without a second ';' the point is rejected.
      size_t second = mp.find(';', 3);
      if (second == std::string::npos) throw EFsKitError(ERROR_INVALID_PARAMETER, "Bad network mounting point: " + mp);
      target.Source = "//" + mp.substr(3, second - 3) + "/" + mp.substr(second + 1);
    }
    return target;
  }
  // A folder mounting point must be absolute. Relative paths are refused rather than resolved
  // against the working directory.
  if (mp.empty() || mp[0] != '/') throw EFsKitError(ERROR_INVALID_PARAMETER, "Bad mounting point: " + mp);
  target.Folder = Absolute(mp);
  target.Source = productSource;
  target.IsFolderMount = true;
  return target;
}

std::string TraceLine(uint64_t id, const char* op, const std::string& detail, pid_t pid) {
  char head[48];
  // The id is zero-padded to five digits, for example 42 becomes "[00042]". snprintf truncates
  // rather than overflows if op is long.
  std::snprintf(head, sizeof head, "[%05llu] %s ", static_cast<unsigned long long>(id), op);
  std::string line = head + detail;
  // A pid of 0 leaves out the suffix; Queue's "done" lines pass 0.
  if (pid > 0) line += " (pid " + std::to_string(pid) + ")";
  return line;
}

// --- the trampolines ----------------------------------------------------------------------

namespace {

// The userdata given to fuse_session_new in Mount is the TVolume itself.
TFsKit::TVolume* Vol(fuse_req_t req) { return static_cast<TFsKit::TVolume*>(fuse_req_userdata(req)); }
// fi->fh carries the THandle pointer the open handlers stored there. A null fi yields a null
// handle.
THandle* HandleOf(fuse_file_info* fi) { return fi ? reinterpret_cast<THandle*>(fi->fh) : nullptr; }
// The request's argument is put into words only for a trace.
bool Traced(fuse_req_t req) { return static_cast<bool>(Vol(req)->Kit.OnTrace); }

void OpInit(void* userdata, fuse_conn_info* conn) {
  auto* v = static_cast<TFsKit::TVolume*>(userdata);
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // With READDIRPLUS wanted and AUTO cleared, the kernel asks for every listing with attributes,
  // not only the first one.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;  // always plus: attributes come with the listing
  if (TFsKit::CachePolicyWriteThrough) conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Reads go through the plain buffer path rather than splice.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  // Large kernel requests: one event then keeps several SFTP requests in flight, which is
  // what holds the throughput on a link with latency.
  conn->max_write = std::max<uint32_t>(v->Kit.MaxReadWriteBlockSize, kKernelRequestSize);
  // Both limits are at least kKernelRequestSize (1 MiB), and larger when the kit's block size is
  // larger.
  conn->max_readahead = std::max<uint32_t>(v->Kit.MaxReadWriteBlockSize, kKernelRequestSize);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // The job may run after this callback returns, once posted, so the name is copied into a string
  // the lambda owns rather than captured as a pointer.
  std::string n(name);
  Vol(req)->Queue(req, "LOOKUP", Traced(req) ? std::to_string(parent) + "/" + n : std::string(), [=] { Vol(req)->DoLookup(req, parent, n); });
}
void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  auto* v = Vol(req);
  // A forget takes no reply, so the kernel is released at once and only the inode bookkeeping is
  // deferred.
  fuse_reply_none(req);
  v->Later([v, ino, nlookup] { v->DoForget(ino, nlookup); });
}
void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* v = Vol(req);
  // The forget array belongs to the request, so it is copied before the deferred job runs.
  std::vector<fuse_forget_data> list(forgets, forgets + count);
  fuse_reply_none(req);
  v->Later([v, list] {
    for (const auto& f : list) v->DoForget(f.ino, f.nlookup);
  });
}
void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Vol(req)->Queue(req, "GETATTR", Traced(req) ? std::to_string(ino) : std::string(), [=] { Vol(req)->DoGetattr(req, ino); });
}
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  // attr and fi are copied by value because the deferred job must not keep pointers into the
  // request.
  struct stat a = *attr;
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "SETATTR", Traced(req) ? std::to_string(ino) : std::string(), [=] { Vol(req)->DoSetattr(req, ino, a, toSet, h); });
}
void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_file_info f = *fi;
  Vol(req)->Queue(req, "OPEN", Traced(req) ? std::to_string(ino) : std::string(), [=] { Vol(req)->DoOpen(req, ino, f, false); });
}
void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_file_info f = *fi;
  Vol(req)->Queue(req, "OPENDIR", Traced(req) ? std::to_string(ino) : std::string(), [=] { Vol(req)->DoOpen(req, ino, f, true); });
}
void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  std::string n(name);
  fuse_file_info f = *fi;
  Vol(req)->Queue(req, "CREATE", Traced(req) ? std::to_string(parent) + "/" + n : std::string(), [=] { Vol(req)->DoCreate(req, parent, n, mode, f); });
}
void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  std::string n(name);
  Vol(req)->Queue(req, "MKDIR", Traced(req) ? std::to_string(parent) + "/" + n : std::string(), [=] { Vol(req)->DoMkdir(req, parent, n, mode); });
}
void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "READ", Traced(req) ? std::to_string(size) + "@" + std::to_string(off) : std::string(), [=] { Vol(req)->DoRead(req, h, size, off); });
}
void OpWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  // The bytes are copied once into a shared buffer. Copies of the lambda inside std::function then
  // share it instead of each duplicating the data.
  auto data = std::make_shared<std::vector<uint8_t>>(buf, buf + size);
  Vol(req)->Queue(req, "WRITE", Traced(req) ? std::to_string(size) + "@" + std::to_string(off) : std::string(), [=] { Vol(req)->DoWrite(req, h, *data, off); });
}
void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "FLUSH", {}, [=] { Vol(req)->DoFlush(req, h, false); });
}
void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "RELEASE", {}, [=] { Vol(req)->DoRelease(req, h); });
}
void OpFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  // fsync reuses the flush handler; the true flag is all that tells it apart.
  Vol(req)->Queue(req, "FSYNC", {}, [=] { Vol(req)->DoFlush(req, h, true); });
}
void OpFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  // Answered inline without queueing, so it never waits behind other requests.
  fuse_reply_err(req, 0);  // directory changes are stored by the server as they are made
}
void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "READDIR", Traced(req) ? std::to_string(off) : std::string(), [=] { Vol(req)->DoReaddir(req, h, size, off, false); });
}
void OpReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "READDIRPLUS", Traced(req) ? std::to_string(off) : std::string(), [=] { Vol(req)->DoReaddir(req, h, size, off, true); });
}
void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::string n(name);
  Vol(req)->Queue(req, "UNLINK", Traced(req) ? std::to_string(parent) + "/" + n : std::string(), [=] { Vol(req)->DoRemove(req, parent, n, false); });
}
void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::string n(name);
  Vol(req)->Queue(req, "RMDIR", Traced(req) ? std::to_string(parent) + "/" + n : std::string(), [=] { Vol(req)->DoRemove(req, parent, n, true); });
}
void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned flags) {
  std::string n(name), nn(newName);
  Vol(req)->Queue(req, "RENAME", Traced(req) ? std::to_string(parent) + "/" + n + " -> " + std::to_string(newParent) + "/" + nn : std::string(), [=] { Vol(req)->DoRename(req, parent, n, newParent, nn, flags); });
}
void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  Vol(req)->Queue(req, "READLINK", Traced(req) ? std::to_string(ino) : std::string(), [=] { Vol(req)->DoReadlink(req, ino); });
}
void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  std::string target(link), n(name);
  Vol(req)->Queue(req, "SYMLINK", Traced(req) ? std::to_string(parent) + "/" + n + " -> " + target : std::string(),
                  [=] { Vol(req)->DoSymlink(req, target, parent, n); });
}
void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  std::string nn(newName);
  Vol(req)->Queue(req, "LINK", Traced(req) ? std::to_string(ino) + " -> " + std::to_string(newParent) + "/" + nn : std::string(),
                  [=] { Vol(req)->DoLink(req, ino, newParent, nn); });
}
void OpFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  THandle* h = HandleOf(fi);
  Vol(req)->Queue(req, "FALLOCATE", Traced(req) ? std::to_string(length) + "@" + std::to_string(offset) : std::string(),
                  [=] { Vol(req)->DoFallocate(req, h, mode, offset, length); });
}
void OpStatfs(fuse_req_t req, fuse_ino_t) {
  Vol(req)->Queue(req, "STATFS", {}, [=] { Vol(req)->DoStatfs(req); });
}

// Built once by an immediately invoked lambda. Operations left null in the zeroed table get
// libfuse's default answer, which for most is ENOSYS.
const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.open = OpOpen;
  ops.opendir = OpOpendir;
  ops.create = OpCreate;
  ops.mkdir = OpMkdir;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  // Directory handles are THandles as well, so one release path frees both kinds.
  ops.releasedir = OpRelease;
  ops.fsync = OpFsync;
  ops.fsyncdir = OpFsyncdir;
  ops.readdir = OpReaddir;
  ops.readdirplus = OpReaddirplus;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.statfs = OpStatfs;
  ops.readlink = OpReadlink;
  ops.symlink = OpSymlink;
  ops.link = OpLink;
  ops.fallocate = OpFallocate;
  return ops;
}();

}  // namespace

void TFsKit::TVolume::Later(std::function<void()> job) {
  // Inline on the dispatcher, queued otherwise. Whether Post accepted the job is not checked,
  // since no reply depends on it.
  if (Kit.OnDispatcherThread())
    job();
  else
    Kit.Post(std::move(job));
}

void TFsKit::TVolume::Queue(fuse_req_t req, const char* op, std::string detail, std::function<void()> job) {
  // The caller's pid is read now, while the request context is current, and handed to the job
  // through FCurrentPid.
  pid_t pid = fuse_req_ctx(req)->pid;
  uint64_t id = ++RequestCount;
  // Each run sets FCurrentPid for its own duration and resets it to 0 afterwards. It also writes a
  // start and a "done in N us" trace line when OnTrace is set.
  auto run = [this, req, pid, id, op, detail = std::move(detail), job = std::move(job)] {
    Kit.FCurrentPid = pid;
    auto started = std::chrono::steady_clock::now();
    if (Kit.OnTrace) Kit.OnTrace(Kit, TraceLine(id, op, detail, pid));
    try {
      job();
    } catch (...) {
      // Only the kit's own failures (memory) get here, before the request was answered.
      fuse_reply_err(req, EIO);
    }
    if (Kit.OnTrace) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      Kit.OnTrace(Kit, TraceLine(id, op, "done in " + std::to_string(us.count()) + " us", 0));
    }
    Kit.FCurrentPid = 0;
  };
  // The dispatcher reads the requests itself; a request from elsewhere waits in its queue.
  if (Kit.OnDispatcherThread())
    run();
  else if (!Kit.Post(std::move(run)))
    fuse_reply_err(req, ENOTCONN);
}

// --- mount and unmount --------------------------------------------------------------------

TFsKit::TVolume::~TVolume() {
  // A volume destroyed while still mounted unmounts itself.
  if (Session) Unmount();
}

void TFsKit::TVolume::Mount(const std::string& mountingPoint, uint32_t flags) {
  std::string source = "ferrodisk";
  Target = ParseMountingPoint(mountingPoint, source);
  // A letter target counts as a folder mount when the mount-manager flag is set and neither the
  // network nor the simple flag is. Its folder must then already exist and be empty instead of
  // being created.
  if (!Target.IsFolderMount && (flags & STGMP_NETWORK) == 0 && (flags & STGMP_SIMPLE) == 0 &&
      (flags & STGMP_MOUNT_MANAGER) != 0)
    Target.IsFolderMount = true;

  // A dead FUSE mount is cleared first, since IsMountPoint would otherwise report the folder as
  // taken.
  ClearStaleMount(Target.Folder);
  if (TFsKit::IsMountPoint(Target.Folder))
    throw EFsKitError(ERROR_ALREADY_ASSIGNED, "Something is already mounted at " + Target.Folder);
  std::error_code ec;
  if (Target.IsFolderMount) {
    // On error the error_code overloads return false, so a folder that cannot be examined is
    // treated as missing or not empty.
    if (!fs::is_directory(Target.Folder, ec))
      throw EFsKitError(ERROR_PATH_NOT_FOUND, "The folder " + Target.Folder + " does not exist");
    if (!fs::is_empty(Target.Folder, ec))
      throw EFsKitError(ERROR_DIR_NOT_EMPTY, "The folder " + Target.Folder + " is not empty");
  } else {
    fs::create_directories(Target.Folder, ec);
    if (!fs::is_directory(Target.Folder))
      throw EFsKitError(ERROR_PATH_NOT_FOUND, "Cannot create the drive folder " + Target.Folder);
    // Closed to writes by an earlier unmount; the mount point must be ours to use again.
    if (::access(Target.Folder.c_str(), W_OK) != 0) ::chmod(Target.Folder.c_str(), 0755);
  }

  ReadOnly = (Kit.StorageCharacteristics & scReadOnlyDevice) != 0;
  Uid = getuid();
  Gid = getgid();
  // A drive is public unless STGMP_LOCAL is set, and only a public drive asks for allow_other.
  bool isPublic = (flags & STGMP_LOCAL) == 0;
  Kit.MountNotice.clear();
  if (isPublic && geteuid() != 0 && !UserAllowOtherEnabled()) {
    // Asking anyway would make fusermount3 refuse the whole mount.
    isPublic = false;
    Kit.MountNotice = "Public drives need user_allow_other in /etc/fuse.conf; the drive is mounted private";
  }

  std::string options = "fsname=" + SafeOption(Target.Source) + ",subtype=" + SafeOption(Kit.FileSystemName);
  if (ReadOnly) options += ",ro";
  // allow_other needs user_allow_other in /etc/fuse.conf for ordinary users. Other users of a
  // public drive are held to the mode bits by the kernel; a private drive leaves access to the
  // server, which judges its own login anyway. The kernel's checks would fetch a folder's
  // attributes again after every create or delete in it, one round trip each.
  if (isPublic) options += ",allow_other,default_permissions";
  // argStore owns the strings that argv points into, so it must outlive fuse_session_new. The
  // first entry stands as the program name.
  std::vector<std::string> argStore = {"ferrodisk", "-o", options};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  Session = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  if (!Session) throw EFsKitError(ERROR_INVALID_PARAMETER, "Cannot create the FUSE session");
  // On a failed mount the session is destroyed and nulled, so neither the destructor nor Unmount
  // touches it again.
  if (fuse_session_mount(Session, Target.Folder.c_str()) != 0) {
    fuse_session_destroy(Session);
    Session = nullptr;
    throw EFsKitError(ERROR_ACCESS_DENIED, "Cannot mount at " + Target.Folder);
  }
  // Serving is handed to the kit only after the mount succeeded.
  Kit.Serve(this);
}

bool TFsKit::TVolume::ReadRequest() {
  if (fuse_session_exited(Session)) return false;
  int n = fuse_session_receive_buf(Session, &Buffer);
  // An interrupted or empty read is not an error; returning true keeps the dispatcher reading.
  if (n == -EINTR || n == -EAGAIN) return true;
  if (n <= 0) return false;  // unmounted (ENODEV) or failed
  // Processing calls the kOps callbacks on this thread. Queue sees it is on the dispatcher and
  // runs their jobs inline, one request at a time.
  fuse_session_process_buf(Session, &Buffer);
  return true;
}

void TFsKit::TVolume::Unmount() {
  if (!Session) return;
  // Stop taking requests, finish the queued work, then detach lazily and drop the connection:
  // programs with files still open get errors instead of hanging.
  fuse_session_exit(Session);
  try {
    // StopServing runs on the dispatcher so it cannot race a request being processed. If
    // RunOnDispatcher throws, it is called directly.
    Kit.RunOnDispatcher([this] { Kit.StopServing(this); });
  } catch (...) {
    Kit.StopServing(this);  // no dispatcher left to read it
  }
  // The buffer memory comes from fuse_session_receive_buf. Resetting it keeps a later mount from
  // reusing or freeing it twice.
  free(Buffer.mem);
  Buffer = {};
  fuse_session_unmount(Session);
  // A letter's folder goes with its drive: nothing may write to the local disk there believing
  // it reaches the server. One that cannot go (something was left in it) is closed to writes.
  if (!Target.IsFolderMount && ::rmdir(Target.Folder.c_str()) != 0 && errno != ENOENT)
    ::chmod(Target.Folder.c_str(), 0555);
  try {
    // Objects that are still open are closed on the dispatcher after the mount is gone. Failures
    // are ignored so teardown can finish.
    Kit.RunOnDispatcher([this] { ForceCloseAll(); });
  } catch (...) {
  }
  // Session is nulled last, so a repeated Unmount or the destructor returns early.
  fuse_session_destroy(Session);
  Session = nullptr;
}

}  // namespace ferrodisk::fskit
