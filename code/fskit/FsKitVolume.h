// The FUSE side of the kit: one session mounted at one folder, whose requests the kit's
// dispatcher reads and runs itself, and the POSIX-to-event mapping.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/uLog.h"
#include "fskit/FsKit.h"
#include "fskit/FsKitInodes.h"

namespace ferrodisk::fskit {

// The largest read or write the kernel sends in one request (libfuse's buffer holds 1 MiB).
constexpr uint32_t kKernelRequestSize = 1024 * 1024;

// Parsed mounting point: where it goes and how it shows in the mount table.
struct TMountTarget {
  std::string Folder;   // absolute directory
  std::string Source;   // fsname shown by findmnt
  bool IsFolderMount = false;
};
// "X:" / "X:;host;share" / a folder; throws EFsKitError for a malformed one.
TMountTarget ParseMountingPoint(const std::string& mountingPoint, const std::string& productSource);

// Lazily detaches a dead FUSE mount ("Transport endpoint is not connected") at folder.
// Returns true when one was found and removed.
bool ClearStaleMount(const std::string& folder);

// A link is never a folder on the volume, whatever else its attributes say.
inline bool IsLinkAttributes(uint32_t attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
inline bool IsFolderAttributes(uint32_t attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLinkAttributes(attributes);
}
// The file type bits of st_mode for the attributes.
inline mode_t FileTypeOf(uint32_t attributes) {
  return IsLinkAttributes(attributes) ? S_IFLNK : IsFolderAttributes(attributes) ? S_IFDIR : S_IFREG;
}

// One entry of a listing kept by an open directory handle.
struct TDirEntry {
  std::string Name;
  TEnumerateDirectoryArgs Info;
};

// A kernel file handle (fi->fh).
struct THandle {
  uint64_t Ino = 0;
  bool CleanedUp = false;
  bool IsDirectory = false;
  bool Append = false;  // opened O_APPEND
  TDirectoryEnumerationInfo Enumeration;
  bool EnumerationStarted = false;
  bool Listed = false;
  bool CachesListing = false;  // the kernel keeps what this handle lists (cache_readdir)
  std::vector<TDirEntry> Entries;
};

struct TFsKit::TVolume {
  explicit TVolume(TFsKit& kit) : Kit(kit) {}
  ~TVolume();
  void Mount(const std::string& mountingPoint, uint32_t flags);
  void Unmount();
  const std::string& Folder() const { return Target.Folder; }

  TFsKit& Kit;
  TMountTarget Target;
  fuse_session* Session = nullptr;
  fuse_buf Buffer{};        // the request being read; dispatcher thread only
  TInodeTable Inodes;       // dispatcher thread only
  std::map<THandle*, std::unique_ptr<THandle>> Handles;  // open kernel handles; dispatcher only
  bool ReadOnly = false;
  uid_t Uid = 0;
  gid_t Gid = 0;

  int SessionFd() const { return fuse_session_fd(Session); }
  // On the dispatcher: reads one kernel request and runs it. False once the kernel connection
  // ended (unmounted) or failed.
  bool ReadRequest();
  // Runs a request with its caller's pid on the dispatcher; op and detail name it in the trace.
  void Queue(fuse_req_t req, const char* op, std::string detail, std::function<void()> job);
  uint64_t RequestCount = 0;  // dispatcher thread only
  // Work that answers no request (forget).
  void Later(std::function<void()> job);

  // Request handlers (FsKitOps.cpp), run on the dispatcher.
  void DoLookup(fuse_req_t req, uint64_t parent, const std::string& name);
  void DoForget(uint64_t ino, uint64_t count);
  void DoGetattr(fuse_req_t req, uint64_t ino);
  void DoSetattr(fuse_req_t req, uint64_t ino, struct stat attr, int toSet, THandle* handle);
  void DoOpen(fuse_req_t req, uint64_t ino, fuse_file_info fi, bool directory);
  void DoCreate(fuse_req_t req, uint64_t parent, const std::string& name, mode_t mode,
                fuse_file_info fi);
  void DoMkdir(fuse_req_t req, uint64_t parent, const std::string& name, mode_t mode);
  void DoRead(fuse_req_t req, THandle* handle, size_t size, off_t off);
  void DoWrite(fuse_req_t req, THandle* handle, const std::vector<uint8_t>& data, off_t off);
  void DoFlush(fuse_req_t req, THandle* handle, bool sync);
  void DoRelease(fuse_req_t req, THandle* handle);
  void DoReaddir(fuse_req_t req, THandle* handle, size_t size, off_t off, bool plus);
  void DoRemove(fuse_req_t req, uint64_t parent, const std::string& name, bool directory);
  void DoRename(fuse_req_t req, uint64_t parent, const std::string& name, uint64_t newParent,
                const std::string& newName, unsigned flags);
  void DoReadlink(fuse_req_t req, uint64_t ino);
  void DoSymlink(fuse_req_t req, const std::string& target, uint64_t parent, const std::string& name);
  void DoLink(fuse_req_t req, uint64_t ino, uint64_t newParent, const std::string& newName);
  void DoStatfs(fuse_req_t req);
  void DoFallocate(fuse_req_t req, THandle* handle, int mode, off_t offset, off_t length);

  // Helpers of the mapping.
  bool QueryInfo(const std::string& path, TGetFileInfoArgs& info, int& err);
  // What GetFileInfo reported for the node: its attributes, and its size for readers.
  void NoteInfo(TNode& node, const TGetFileInfoArgs& info) const;
  void FillAttr(uint64_t ino, const TGetFileInfoArgs& info, struct stat& st) const;
  void FillEntry(uint64_t ino, const TGetFileInfoArgs& info, fuse_entry_param& e) const;
  double EntryTimeout() const;
  // How long the kernel may keep this answer: the volume's cache time, or less of it.
  double CacheTimeOf(const TGetFileInfoArgs& info) const;
  void SetCaching(fuse_file_info& fi) const;  // a file's
  // A folder's cache: the kernel may keep its listing while it holds the folder's attributes
  // (using a kept listing needs them); one it keeps serves opens until the listing's time ends.
  void SetFolderCaching(fuse_file_info& fi, TNode& node);
  // A name in the folder was made, removed or renamed through the volume.
  void FolderChanged(uint64_t ino);
  std::string ObjectPath(TNode& node);
  // The volume path for a new child, or an errno (bad name, gone parent, read-only volume).
  int NewObjectPath(uint64_t parent, const std::string& name, std::string& path);
  // Opens (or joins) the node's object with the access; returns 0 or an errno. A new object
  // goes by path when one is given (one name of a file that has several), else by the node's.
  int OpenObject(TNode& node, uint32_t access, const std::string& path = {});
  // One close of the node's object: Cleanup unless done, Close, and at the last one the
  // delete of a pending deletion. Frees the object at its last handle.
  void CloseObject(TNode& node, bool cleanedUp);
  THandle* NewHandle();
  void FreeHandle(THandle* handle);
  // What a release does: end the handle's search, close its object, free it.
  void ReleaseHandle(THandle* handle);
  void ForceCloseAll();
  // Moves an open file out of sight (its holders keep it); deleted at its last close.
  int HideHeldFile(TNode& node, uint64_t parent, const std::string& name, const std::string& dir);
  void RestoreHiddenFile(uint64_t ino, uint64_t parent, const std::string& name, const std::string& path);
  // An open object of a node whose names changed goes by the node's path again.
  void RepathObject(uint64_t ino);
};

// One line of the request trace: "[00042] LOOKUP 1/name (pid 123)".
std::string TraceLine(uint64_t id, const char* op, const std::string& detail, pid_t pid);

// Runs an event and turns its failure into an errno (0 on success). The lines the handler logs
// go to the log together, before the kernel is answered (a program that got its answer finds
// them in the file).
template <class F>
int CallEvent(F&& f) {
  TLogBatch batch;
  try {
    f();
    return 0;
  } catch (const EFsKitError& e) {
    int err = WindowsErrorToErrno(e.ErrorCode);
    return err == 0 ? EIO : err;
  } catch (...) {
    return WindowsErrorToErrno(ERROR_INTERNAL_ERROR);
  }
}

}  // namespace ferrodisk::fskit
