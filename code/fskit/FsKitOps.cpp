// The POSIX-to-event mapping: each kernel request becomes the kit's events in the order Windows
// would issue them. Runs on the dispatcher thread only.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "base/uUtils.h"
#include "fskit/FsKitVolume.h"

namespace ferrodisk::fskit {

namespace {

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opens that only remove or rename an object ask for no data or attribute rights, so the
// handler can serve them by name alone.
constexpr uint32_t kDeleteAccess = DELETE | SYNCHRONIZE;
// Names the kit gives to unlinked files that are still open; never shown in listings.
constexpr const char* kUnlinkedPrefix = ".fskit-unlinked-";

bool IsHiddenByKit(const std::string& name) { return name.rfind(kUnlinkedPrefix, 0) == 0; }

// Names the kernel may ask for: any but the dots (a "\" travels in the path as "/").
bool IsValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

uint32_t AccessFromFlags(int flags) {
  uint32_t access = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: access = GENERIC_READ; break;
    case O_WRONLY: access = GENERIC_WRITE; break;
    default: access = GENERIC_READ | GENERIC_WRITE; break;
  }
  if (flags & O_APPEND) access |= FILE_APPEND_DATA;
  return access | SYNCHRONIZE;
}

TFileTime TimeFromSpec(const timespec& ts) {
  if (ts.tv_nsec == UTIME_NOW) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnix(now.tv_sec, now.tv_nsec);
  }
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

timespec SpecFromTime(TFileTime time) {
  timespec ts{};
  if (time == 0) return ts;
  int64_t s = 0, ns = 0;
  FileTimeToUnix(time, s, ns);
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>(ns);
  return ts;
}

}  // namespace

void TFsKit::TVolume::SetCaching(fuse_file_info& fi) const {
  // Without file caching every read and write reaches the handler (private mappings still
  // work; shared writable ones are refused by the kernel). With it, the page cache serves
  // repeated reads, and survives to the next open unless purging on close is asked for.
  fi.direct_io = Kit.FileCacheEnabled ? 0 : 1;
  fi.keep_cache = Kit.FileCacheEnabled && !Kit.CachePolicyPurgeOnClose ? 1 : 0;
  // An append lands at the server's end, not where the kernel's cached size says: pages the
  // kernel filled at its own offset would show bytes the server does not have.
  if (fi.flags & O_APPEND) {
    fi.direct_io = 1;
    fi.keep_cache = 0;
  }
}

void TFsKit::TVolume::SetFolderCaching(fuse_file_info& fi, TNode& node) {
  // Before it serves a kept listing the kernel compares the folder's modification time with
  // the one it had when it kept it, fetching the attributes first when it holds none: a round
  // trip that a listing from the handler does not cost.
  const auto now = std::chrono::steady_clock::now();
  const double timeout = EntryTimeout();
  const bool attributesHeld =
      timeout > 0 && !node.AttributesDropped &&
      now < node.InfoTime + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeout));
  fi.cache_readdir = attributesHeld ? 1 : 0;
  // Without keep_cache the kernel drops what it kept and fills its cache from this open.
  fi.keep_cache = attributesHeld && now < node.ListingUntil ? 1 : 0;
  if (!fi.keep_cache) node.ListingUntil = {};
}

void TFsKit::TVolume::FolderChanged(uint64_t ino) {
  // The kernel drops its listing and the folder's attributes itself when it asked for the
  // change; here they stop counting as held.
  if (TNode* node = Inodes.Find(ino)) {
    node->ListingUntil = {};
    node->AttributesDropped = true;
  }
}

void TFsKit::TVolume::NoteInfo(TNode& node, const TGetFileInfoArgs& info) const {
  node.Attributes = info.FileAttributesOut;
  node.EndOfFile = info.EndOfFile;
  node.AttributesDropped = false;
  // An answer learnt earlier counts from when it was learnt.
  node.InfoTime = std::chrono::steady_clock::now() -
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(EntryTimeout() - CacheTimeOf(info)));
}

double TFsKit::TVolume::CacheTimeOf(const TGetFileInfoArgs& info) const {
  return info.CacheTime >= 0 ? std::min(info.CacheTime, EntryTimeout()) : EntryTimeout();
}

// Changes made through the drive drop the kernel's copies at once; the cache time bounds how
// long a change made by another client of the server may stay unseen. Long enough that one pass
// over a big tree (ls -lR, rm -rf) asks for each name once.
double TFsKit::TVolume::EntryTimeout() const { return Kit.MetaDataCacheEnabled ? Kit.MetaDataCacheTime : 0.0; }

void TFsKit::TVolume::FillAttr(uint64_t ino, const TGetFileInfoArgs& info, struct stat& st) const {
  st = {};
  uint32_t attrs = info.FileAttributesOut;
  bool dir = IsFolderAttributes(attrs);
  mode_t perm = info.Mode ? (info.Mode & 07777) : (dir ? 0755 : 0644);
  if (attrs & FILE_ATTRIBUTE_READONLY) perm &= ~0222;
  if (IsLinkAttributes(attrs)) perm = 0777;  // a link's own bits mean nothing on Linux
  st.st_ino = ino;
  st.st_mode = FileTypeOf(attrs) | perm;
  // The names the volume knows the file by (its own hard links); at least one, so that a file
  // still open after its unlink stays usable.
  const TNode* node = Inodes.Find(ino);
  st.st_nlink = node && node->NameCount() > 1 ? node->NameCount() : 1;
  st.st_uid = Uid;
  st.st_gid = Gid;
  st.st_size = dir ? 0 : info.EndOfFile;
  st.st_blksize = Kit.MaxReadWriteBlockSize;
  int64_t alloc = std::max(info.AllocationSize, st.st_size);
  st.st_blocks = (alloc + 511) / 512;
  st.st_atim = SpecFromTime(info.LastAccessTime);
  st.st_mtim = SpecFromTime(info.LastWriteTime);
  st.st_ctim = SpecFromTime(info.ChangeTime ? info.ChangeTime : info.LastWriteTime);
}

void TFsKit::TVolume::FillEntry(uint64_t ino, const TGetFileInfoArgs& info, fuse_entry_param& e) const {
  e = {};
  e.ino = ino;
  e.generation = 1;
  FillAttr(ino, info, e.attr);
  e.attr_timeout = CacheTimeOf(info);
  e.entry_timeout = CacheTimeOf(info);
}

bool TFsKit::TVolume::QueryInfo(const std::string& path, TGetFileInfoArgs& info, int& err) {
  info = {};
  info.FileName = path;
  err = CallEvent([&] {
    if (!Kit.OnGetFileInfo) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnGetFileInfo(Kit, info);
  });
  if (err) return false;
  if (!info.FileExists) {
    err = ENOENT;
    return false;
  }
  return true;
}

std::string TFsKit::TVolume::ObjectPath(TNode& node) {
  if (node.Object && (!node.Linked || node.Object->DeletePending)) return node.Object->Info.FileName;
  return Inodes.PathOf(node.Ino);
}

int TFsKit::TVolume::OpenObject(TNode& node, uint32_t access, const std::string& path) {
  bool fresh = !node.Object;
  if (fresh) {
    node.Object = std::make_unique<TOpenObject>();
    node.Object->Info.FileName = path.empty() ? Inodes.PathOf(node.Ino) : path;
    node.Object->Info.Attributes = node.Attributes;
  }
  node.Object->Info.OtherNames = node.NameCount() > 1;
  TOpenFileArgs args;
  args.FileName = node.Object->Info.FileName;
  args.DesiredAccess = access;
  args.FileAttributes = node.Attributes;
  args.ShareMode = kShareAll;
  args.FileInfo = &node.Object->Info;
  const auto trusted = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(EntryTimeout()));
  if (node.EndOfFile >= 0 && trusted.count() > 0 && !IsFolderAttributes(node.Attributes)) {
    args.KnownEndOfFile = node.EndOfFile;
    args.EndOfFileTime = node.InfoTime;
    args.EndOfFileUntil = node.InfoTime + trusted;
  }
  int err = CallEvent([&] {
    if (!Kit.OnOpenFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnOpenFile(Kit, args);
  });
  if (err) {
    if (fresh) {
      node.Object.reset();
      Inodes.DropIfUnused(node.Ino);
    }
    // The kernel found this object in its cache, but another client of the server removed it
    // since: ESTALE makes the kernel look the name up again and repeat the call once, so
    // "echo new > file" creates the file instead of failing.
    if (err == ENOENT && fresh) return ESTALE;
    return err;
  }
  ++node.Object->Handles;
  return 0;
}

void TFsKit::TVolume::CloseObject(TNode& node, bool cleanedUp) {
  TOpenObject* object = node.Object.get();
  if (!object) return;
  TFileArgs args{&object->Info};
  if (!cleanedUp && Kit.OnCleanupFile) CallEvent([&] { Kit.OnCleanupFile(Kit, args); });
  bool last = --object->Handles <= 0;
  if (last && object->DeletePending) object->Info.DeleteFile = true;
  if (Kit.OnCloseFile) CallEvent([&] { Kit.OnCloseFile(Kit, args); });
  if (!last) return;
  if (object->Info.DeleteFile) {
    int err = CallEvent([&] {
      if (!Kit.OnDeleteFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnDeleteFile(Kit, args);
    });
    if (err && object->Info.UserContext && Kit.OnCloseFile) {
      // The deletion failed and the handler kept its context: one more close releases it.
      object->Info.DeleteFile = false;
      CallEvent([&] { Kit.OnCloseFile(Kit, args); });
    }
  }
  uint64_t ino = node.Ino;
  node.Object.reset();
  Inodes.DropIfUnused(ino);
}

THandle* TFsKit::TVolume::NewHandle() {
  auto handle = std::make_unique<THandle>();
  THandle* raw = handle.get();
  Handles.emplace(raw, std::move(handle));
  return raw;
}

void TFsKit::TVolume::FreeHandle(THandle* handle) { Handles.erase(handle); }

void TFsKit::TVolume::ForceCloseAll() {
  // The kernel will send no more releases: close every handle as its release would.
  while (!Handles.empty()) ReleaseHandle(Handles.begin()->first);
  std::vector<uint64_t> open;
  Inodes.ForEachOpen([&](TNode& node) { open.push_back(node.Ino); });
  for (uint64_t ino : open) {
    while (TNode* node = Inodes.Find(ino)) {
      if (!node->Object) break;
      CloseObject(*node, false);
    }
  }
}

// --- requests ------------------------------------------------------------------------------

void TFsKit::TVolume::DoLookup(fuse_req_t req, uint64_t parent, const std::string& name) {
  std::string dir = Inodes.PathOf(parent);
  if (dir.empty() || !IsValidName(name) || IsHiddenByKit(name)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  TGetFileInfoArgs info;
  int err = 0;
  if (!QueryInfo(TInodeTable::Join(dir, name), info, err)) {
    // One name of a linked file removed by another client of the server: the file keeps the rest.
    if (const TNode* known = Inodes.Child(parent, name); err == ENOENT && known && known->NameCount() > 1)
      Inodes.Unlink(parent, name);
    if (err == ENOENT && Kit.MetaDataCacheEnabled) {
      fuse_entry_param e{};
      e.entry_timeout = CacheTimeOf(info);  // a cached "no such name"
      fuse_reply_entry(req, &e);
      return;
    }
    fuse_reply_err(req, err);
    return;
  }
  TNode& node = Inodes.Ensure(parent, name);
  NoteInfo(node, info);
  fuse_entry_param e;
  FillEntry(node.Ino, info, e);
  ++node.Lookups;
  fuse_reply_entry(req, &e);
}

void TFsKit::TVolume::DoForget(uint64_t ino, uint64_t count) { Inodes.Forget(ino, count); }

void TFsKit::TVolume::DoGetattr(fuse_req_t req, uint64_t ino) {
  TNode* node = Inodes.Find(ino);
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  TGetFileInfoArgs info;
  int err = 0;
  if (!QueryInfo(ObjectPath(*node), info, err)) {
    // A folder removed while a program holds it open is gone from the server: the holder
    // still sees a folder, as on a local disk.
    if (!(err == ENOENT && !node->Linked && node->Object && IsFolderAttributes(node->Attributes))) {
      fuse_reply_err(req, err);
      return;
    }
    info = TGetFileInfoArgs{};
    info.FileAttributesOut = node->Attributes;
    node->EndOfFile = -1;
  } else {
    NoteInfo(*node, info);
  }
  node->Attributes = info.FileAttributesOut;
  struct stat st;
  FillAttr(ino, info, st);
  fuse_reply_attr(req, &st, CacheTimeOf(info));
}

void TFsKit::TVolume::DoSetattr(fuse_req_t req, uint64_t ino, struct stat attr, int toSet,
                                THandle* handle) {
  TNode* node = Inodes.Find(ino);
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  node->EndOfFile = -1;
  // Every object shows as the mounting user's: giving it that owner changes nothing, and only
  // root hands another owner on to the server.
  bool wantsOwner = ((toSet & FUSE_SET_ATTR_UID) && attr.st_uid != Uid) || ((toSet & FUSE_SET_ATTR_GID) && attr.st_gid != Gid);
  if (wantsOwner && fuse_req_ctx(req)->uid != 0) {
    fuse_reply_err(req, EPERM);
    return;
  }
  bool link = IsLinkAttributes(node->Attributes);
  bool wantsSize = toSet & FUSE_SET_ATTR_SIZE;
  bool wantsMode = toSet & FUSE_SET_ATTR_MODE;
  bool wantsAttrs = wantsMode || wantsOwner ||
                    (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW));
  if (link && (wantsSize || wantsMode)) {  // the kernel follows links for these; a link has neither
    fuse_reply_err(req, wantsSize ? EINVAL : EOPNOTSUPP);
    return;
  }
  if (ReadOnly && (wantsSize || wantsAttrs)) {
    fuse_reply_err(req, EROFS);
    return;
  }
  int err = 0;
  // Without a handle of the caller the object is opened just for this call; a link only by
  // name, so that nothing reaches what it points to.
  bool opened = false;
  const bool held = node->Object != nullptr;
  if (wantsSize || wantsAttrs) {
    if (!handle || !node->Object) {
      uint32_t access = (wantsSize ? uint32_t{FILE_WRITE_DATA} : 0u) | (wantsAttrs ? uint32_t{FILE_WRITE_ATTRIBUTES} : 0u);
      err = OpenObject(*node, link ? uint32_t{SYNCHRONIZE} : access | SYNCHRONIZE);
      opened = err == 0;
    }
  }
  if (!err && wantsSize) {
    TSizeArgs args{&node->Object->Info, static_cast<int64_t>(attr.st_size)};
    err = CallEvent([&] {
      if (!Kit.OnSetEndOfFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnSetEndOfFile(Kit, args);
    });
  }
  if (!err && wantsAttrs) {
    TSetFileAttributesArgs args;
    args.FileInfo = &node->Object->Info;
    args.HeldOpen = held;
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) args.LastAccessTime = TimeFromSpec({0, UTIME_NOW});
    else if (toSet & FUSE_SET_ATTR_ATIME) args.LastAccessTime = TimeFromSpec(attr.st_atim);
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) args.LastWriteTime = TimeFromSpec({0, UTIME_NOW});
    else if (toSet & FUSE_SET_ATTR_MTIME) args.LastWriteTime = TimeFromSpec(attr.st_mtim);
    if ((toSet & FUSE_SET_ATTR_UID) && wantsOwner) args.Uid = attr.st_uid;
    if ((toSet & FUSE_SET_ATTR_GID) && wantsOwner) args.Gid = attr.st_gid;
    if (wantsMode) {
      args.Mode = attr.st_mode & 07777;
      // The owner's write bit is the only one Windows attributes can carry.
      uint32_t attrs = node->Attributes & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY);
      if (!(attr.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
      args.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
    }
    err = CallEvent([&] {
      if (!Kit.OnSetFileAttributes) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnSetFileAttributes(Kit, args);
    });
    if ((wantsOwner || wantsMode) && err == EACCES) err = EPERM;  // the word of chown and chmod for "not yours"
  }
  if (opened) CloseObject(*node, false);
  node = Inodes.Find(ino);
  if (err || !node) {
    fuse_reply_err(req, err ? err : ENOENT);
    return;
  }
  DoGetattr(req, ino);
}

void TFsKit::TVolume::DoOpen(fuse_req_t req, uint64_t ino, fuse_file_info fi, bool directory) {
  TNode* node = Inodes.Find(ino);
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (ReadOnly && !directory && ((fi.flags & O_ACCMODE) != O_RDONLY || (fi.flags & O_TRUNC))) {
    fuse_reply_err(req, EROFS);
    return;
  }
  uint32_t access = directory ? (FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE) : AccessFromFlags(fi.flags);
  int err = OpenObject(*node, access);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  if (!directory && (fi.flags & O_TRUNC)) {
    node->EndOfFile = -1;
    TSizeArgs args{&node->Object->Info, 0};
    err = CallEvent([&] {
      if (!Kit.OnSetEndOfFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnSetEndOfFile(Kit, args);
    });
    if (err) {
      CloseObject(*node, false);
      fuse_reply_err(req, err);
      return;
    }
  }
  THandle* handle = NewHandle();
  handle->Ino = ino;
  handle->IsDirectory = directory;
  handle->Append = !directory && (fi.flags & O_APPEND);
  fi.fh = reinterpret_cast<uint64_t>(handle);
  if (directory) {
    SetFolderCaching(fi, *node);
    handle->CachesListing = fi.cache_readdir;
  } else {
    SetCaching(fi);
  }
  if (fuse_reply_open(req, &fi) != 0) {  // the caller went away: undo the open
    CloseObject(*node, false);
    FreeHandle(handle);
  }
}

int TFsKit::TVolume::NewObjectPath(uint64_t parent, const std::string& name, std::string& path) {
  std::string dir = Inodes.PathOf(parent);
  if (dir.empty()) return ENOENT;
  if (!IsValidName(name) || IsHiddenByKit(name)) return EINVAL;
  if (ReadOnly) return EROFS;
  path = TInodeTable::Join(dir, name);
  return 0;
}

void TFsKit::TVolume::DoCreate(fuse_req_t req, uint64_t parent, const std::string& name, mode_t mode,
                               fuse_file_info fi) {
  std::string path;
  if (int err = NewObjectPath(parent, name, path)) {
    fuse_reply_err(req, err);
    return;
  }
  TNode& node = Inodes.Ensure(parent, name);
  uint64_t ino = node.Ino;
  if (node.Object) {  // a stale negative entry: the object exists and is open
    fuse_reply_err(req, EEXIST);
    return;
  }
  node.Object = std::make_unique<TOpenObject>();
  node.Object->Info.FileName = path;
  node.Object->Info.Attributes = FILE_ATTRIBUTE_NORMAL;
  TCreateFileArgs args;
  args.FileName = path;
  args.DesiredAccess = AccessFromFlags(fi.flags);
  args.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  args.ShareMode = kShareAll;
  args.FileInfo = &node.Object->Info;
  args.Mode = mode & 07777;
  args.FailIfExists = (fi.flags & O_EXCL) != 0;
  args.TruncateExisting = (fi.flags & O_TRUNC) != 0;
  int err = CallEvent([&] {
    if (!Kit.OnCreateFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnCreateFile(Kit, args);
  });
  if (err) {
    node.Object.reset();
    Inodes.DropIfUnused(ino);
    fuse_reply_err(req, err);
    return;
  }
  node.Object->Handles = 1;
  FolderChanged(parent);
  TGetFileInfoArgs info;
  fuse_entry_param e;
  if (args.FailIfExists || args.TruncateExisting) {
    // The file is surely new or emptied: no need to ask the server what it looks like now.
    // Its size is exact; its times and mode are the server's from the first write or after the
    // attribute time-out. (A zero time-out would not help: opening checks the permissions,
    // which fetches expired attributes at once.)
    info.FileExists = true;
    info.FileAttributesOut = FILE_ATTRIBUTE_NORMAL;
    info.Mode = args.Mode ? args.Mode : 0644;
    info.LastWriteTime = info.LastAccessTime = info.ChangeTime = TimeFromSpec({0, UTIME_NOW});
    FillEntry(ino, info, e);
  } else {
    if (!QueryInfo(path, info, err)) {
      CloseObject(node, false);
      fuse_reply_err(req, err);
      return;
    }
    FillEntry(ino, info, e);
  }
  node.Attributes = info.FileAttributesOut;
  node.EndOfFile = -1;  // what is written next is not known here
  node.Object->Info.Attributes = info.FileAttributesOut;
  THandle* handle = NewHandle();
  handle->Ino = ino;
  handle->Append = (fi.flags & O_APPEND) != 0;
  fi.fh = reinterpret_cast<uint64_t>(handle);
  SetCaching(fi);
  ++node.Lookups;
  if (fuse_reply_create(req, &e, &fi) != 0) {
    --node.Lookups;
    CloseObject(node, false);
    FreeHandle(handle);
  }
}

void TFsKit::TVolume::DoMkdir(fuse_req_t req, uint64_t parent, const std::string& name, mode_t mode) {
  std::string path;
  if (int err = NewObjectPath(parent, name, path)) {
    fuse_reply_err(req, err);
    return;
  }
  TFileInfo info;
  info.FileName = path;
  info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
  TCreateFileArgs args;
  args.FileName = path;
  args.DesiredAccess = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
  args.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  args.ShareMode = kShareAll;
  args.FileInfo = &info;
  args.Mode = mode & 07777;
  args.FailIfExists = true;  // mkdir(2) never reuses a directory
  int err = CallEvent([&] {
    if (!Kit.OnCreateFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnCreateFile(Kit, args);
  });
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  FolderChanged(parent);
  TFileArgs close{&info};
  if (Kit.OnCleanupFile) CallEvent([&] { Kit.OnCleanupFile(Kit, close); });
  if (Kit.OnCloseFile) CallEvent([&] { Kit.OnCloseFile(Kit, close); });
  DoLookup(req, parent, name);
}

void TFsKit::TVolume::DoRead(fuse_req_t req, THandle* handle, size_t size, off_t off) {
  TNode* node = handle ? Inodes.Find(handle->Ino) : nullptr;
  if (!node || !node->Object) {
    fuse_reply_err(req, EBADF);
    return;
  }
  std::vector<uint8_t> buffer(size);
  size_t done = 0;
  int err = 0;
  // The kernel's request goes to the handler whole (up to kKernelRequestSize).
  uint32_t block = std::max<uint32_t>(Kit.MaxReadWriteBlockSize, kKernelRequestSize);
  while (done < size) {
    TReadFileArgs args;
    args.FileInfo = &node->Object->Info;
    args.Position = off + static_cast<off_t>(done);
    args.Buffer = buffer.data() + done;
    args.BytesToRead = static_cast<uint32_t>(std::min<size_t>(size - done, block));
    err = CallEvent([&] {
      if (!Kit.OnReadFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnReadFile(Kit, args);
    });
    if (err) break;
    done += std::min(args.BytesRead, args.BytesToRead);
    if (args.BytesRead < args.BytesToRead) break;  // end of file
  }
  if (err && done == 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), done);
}

void TFsKit::TVolume::DoWrite(fuse_req_t req, THandle* handle, const std::vector<uint8_t>& data, off_t off) {
  TNode* node = handle ? Inodes.Find(handle->Ino) : nullptr;
  if (!node || !node->Object) {
    fuse_reply_err(req, EBADF);
    return;
  }
  node->EndOfFile = -1;
  size_t done = 0;
  int err = 0;
  // The kernel's request goes to the handler whole (up to kKernelRequestSize).
  uint32_t block = std::max<uint32_t>(Kit.MaxReadWriteBlockSize, kKernelRequestSize);
  while (done < data.size()) {
    TWriteFileArgs args;
    args.FileInfo = &node->Object->Info;
    args.Position = off + static_cast<off_t>(done);
    args.Buffer = data.data() + done;
    args.BytesToWrite = static_cast<uint32_t>(std::min<size_t>(data.size() - done, block));
    args.Descriptor = reinterpret_cast<uintptr_t>(handle);
    args.ToEndOfFile = handle->Append;
    err = CallEvent([&] {
      if (!Kit.OnWriteFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnWriteFile(Kit, args);
    });
    if (err) break;
    if (args.BytesWritten == 0) {  // a handler that stores nothing must not loop forever
      err = EIO;
      break;
    }
    done += std::min(args.BytesWritten, args.BytesToWrite);
  }
  if (err && done == 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_write(req, done);
}

void TFsKit::TVolume::DoFlush(fuse_req_t req, THandle* handle, bool sync) {
  TNode* node = handle ? Inodes.Find(handle->Ino) : nullptr;
  int err = 0;
  if (node && node->Object && Kit.OnFlushFileBuffers) {
    TFlushFileArgs args{&node->Object->Info, sync, reinterpret_cast<uintptr_t>(handle)};
    err = CallEvent([&] { Kit.OnFlushFileBuffers(Kit, args); });
  }
  // Cleanup once per handle, at its first flush (close(2) of the descriptor).
  if (!sync && node && node->Object && !handle->CleanedUp) {
    handle->CleanedUp = true;
    TFileArgs args{&node->Object->Info};
    if (Kit.OnCleanupFile) CallEvent([&] { Kit.OnCleanupFile(Kit, args); });
  }
  fuse_reply_err(req, err);
}

void TFsKit::TVolume::ReleaseHandle(THandle* handle) {
  TNode* node = Inodes.Find(handle->Ino);
  if (node && node->Object) {
    if (handle->EnumerationStarted && Kit.OnCloseDirectoryEnumeration) {
      TCloseEnumerationArgs args{&node->Object->Info, &handle->Enumeration};
      CallEvent([&] { Kit.OnCloseDirectoryEnumeration(Kit, args); });
    }
    CloseObject(*node, handle->CleanedUp);
  }
  FreeHandle(handle);
}

void TFsKit::TVolume::DoRelease(fuse_req_t req, THandle* handle) {
  if (handle) ReleaseHandle(handle);
  fuse_reply_err(req, 0);
}

void TFsKit::TVolume::DoReaddir(fuse_req_t req, THandle* handle, size_t size, off_t off, bool plus) {
  TNode* node = handle ? Inodes.Find(handle->Ino) : nullptr;
  if (!node || !node->Object) {
    fuse_reply_err(req, EBADF);
    return;
  }
  uint64_t dirIno = node->Ino;
  if (off == 0 && handle->Listed) {  // rewinddir: list again
    handle->Listed = false;
    handle->Entries.clear();
  }
  if (!handle->Listed) {
    TLogBatch batch;  // one event per entry: their lines go together
    const auto listedAt = std::chrono::steady_clock::now();
    bool restart = handle->EnumerationStarted;
    handle->Entries.clear();
    TDirEntry dot, dotdot;
    dot.Name = ".";
    dotdot.Name = "..";
    dot.Info.FileAttributes = dotdot.Info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    handle->Entries.push_back(dot);
    handle->Entries.push_back(dotdot);
    for (;;) {
      TEnumerateDirectoryArgs args;
      args.DirectoryInfo = &node->Object->Info;
      args.EnumerationInfo = &handle->Enumeration;
      args.Mask = "*";
      args.Restart = restart;
      restart = false;
      handle->EnumerationStarted = true;
      int err = CallEvent([&] {
        if (!Kit.OnEnumerateDirectory) throw EFsKitError(ERROR_NOT_SUPPORTED);
        Kit.OnEnumerateDirectory(Kit, args);
      });
      if (err) {
        fuse_reply_err(req, err);
        return;
      }
      if (!args.FileFound) break;
      // The handler names entries as in a path ("/" for "\"); a "\" would split the name.
      const std::string name = SwapSlashes(args.FileName);
      if (!IsValidName(name) || IsHiddenByKit(name) || name.find('\0') != std::string::npos) continue;
      handle->Entries.push_back({name, args});
    }
    handle->Listed = true;
    if (handle->CachesListing) {
      // The kernel keeps what it reads now: for as long as the entries are fresh.
      double fresh = EntryTimeout();
      for (const TDirEntry& entry : handle->Entries)
        if (entry.Info.CacheTime >= 0) fresh = std::min(fresh, entry.Info.CacheTime);
      node->ListingUntil = listedAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(fresh));
    }
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  std::string dirPath = Inodes.PathOf(dirIno);
  for (size_t i = static_cast<size_t>(off); i < handle->Entries.size(); ++i) {
    const TDirEntry& entry = handle->Entries[i];
    bool dots = entry.Name == "." || entry.Name == "..";
    TGetFileInfoArgs info;
    info.FileExists = true;
    info.CreationTime = entry.Info.CreationTime;
    info.LastAccessTime = entry.Info.LastAccessTime;
    info.LastWriteTime = entry.Info.LastWriteTime;
    info.ChangeTime = entry.Info.ChangeTime;
    info.EndOfFile = entry.Info.EndOfFile;
    info.AllocationSize = entry.Info.AllocationSize;
    info.FileAttributesOut = entry.Info.FileAttributes;
    info.Mode = entry.Info.Mode;
    info.CacheTime = entry.Info.CacheTime;
    size_t room = size - used;
    size_t need = 0;
    // Programs skip entries whose inode number is 0 (glibc's readdir does): every entry
    // carries one, the dots their directories'.
    uint64_t entryIno = 0;
    if (entry.Name == ".") {
      entryIno = dirIno;
    } else if (entry.Name == "..") {
      const TNode* dirNode = Inodes.Find(dirIno);
      entryIno = dirNode && dirNode->Parent ? dirNode->Parent : FUSE_ROOT_ID;
    }
    if (!plus) {
      struct stat st {};
      st.st_mode = FileTypeOf(info.FileAttributesOut);
      if (!dots) {  // a known node's number, else any non-zero one: the kernel looks names up
        const TNode* child = Inodes.Child(dirIno, entry.Name);
        entryIno = child ? child->Ino : (std::hash<std::string>{}(entry.Name) | 1);
      }
      st.st_ino = entryIno;
      need = fuse_add_direntry(req, buffer.data() + used, room, entry.Name.c_str(), &st, static_cast<off_t>(i + 1));
    } else if (dots || dirPath.empty()) {
      // No lookup is counted for these: the kernel ignores "." and "..", and an unlinked
      // directory cannot name its children.
      fuse_entry_param e{};
      e.attr.st_mode = FileTypeOf(info.FileAttributesOut);
      e.attr.st_ino = dots ? entryIno : (std::hash<std::string>{}(entry.Name) | 1);
      need = fuse_add_direntry_plus(req, buffer.data() + used, room, entry.Name.c_str(), &e, static_cast<off_t>(i + 1));
    } else {
      TNode& child = Inodes.Ensure(dirIno, entry.Name);
      fuse_entry_param e;
      FillEntry(child.Ino, info, e);
      need = fuse_add_direntry_plus(req, buffer.data() + used, room, entry.Name.c_str(), &e, static_cast<off_t>(i + 1));
      if (need <= room) {
        NoteInfo(child, info);
        ++child.Lookups;  // the kernel now holds this entry
      } else {
        Inodes.DropIfUnused(child.Ino);
      }
    }
    if (need > room) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

int TFsKit::TVolume::HideHeldFile(TNode& node, uint64_t parent, const std::string& name, const std::string& dir) {
  // Others still hold the file: its name goes now under a hidden one, the data at the last close.
  int err = OpenObject(node, kDeleteAccess);
  if (err) return err;
  TOpenObject* object = node.Object.get();
  TCanFileBeDeletedArgs can;
  can.FileInfo = &object->Info;
  err = CallEvent([&] {
    if (Kit.OnCanFileBeDeleted) Kit.OnCanFileBeDeleted(Kit, can);
  });
  if (!err && !can.CanBeDeleted) err = EACCES;
  if (!err) {
    char hidden[64];
    std::snprintf(hidden, sizeof hidden, "%s%016llx", kUnlinkedPrefix, static_cast<unsigned long long>(node.Ino));
    TRenameOrMoveArgs args;
    args.FileInfo = &object->Info;
    args.ReplaceIfExists = false;
    // At the top, so that the file's folder is empty to rmdir as on a local disk; in its own
    // folder where the server will not move it there.
    for (const std::string& place : {std::string("\\"), dir}) {
      args.NewFileName = TInodeTable::Join(place, hidden);
      err = CallEvent([&] {
        if (!Kit.OnRenameOrMoveFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
        Kit.OnRenameOrMoveFile(Kit, args);
      });
      if (!err || place == dir) break;
    }
    if (!err) {
      object->Info.FileName = args.NewFileName;
      object->DeletePending = true;
    }
  }
  CloseObject(node, false);
  if (!err) Inodes.Unlink(parent, name);
  return err;
}

void TFsKit::TVolume::DoRemove(fuse_req_t req, uint64_t parent, const std::string& name, bool directory) {
  std::string dir = Inodes.PathOf(parent);
  if (dir.empty() || !IsValidName(name) || IsHiddenByKit(name)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (ReadOnly) {
    fuse_reply_err(req, EROFS);
    return;
  }
  TNode* found = Inodes.Child(parent, name);
  if (!found) {  // the kernel looks names up first; a miss means it vanished meanwhile
    TGetFileInfoArgs info;
    int err = 0;
    if (!QueryInfo(TInodeTable::Join(dir, name), info, err)) {
      fuse_reply_err(req, err);
      return;
    }
    found = &Inodes.Ensure(parent, name);
    found->Attributes = info.FileAttributesOut;
  }
  TNode& node = *found;
  uint64_t ino = node.Ino;
  // rmdir of a link, even one to a folder, is refused as on a local disk; unlink of a folder too.
  if (node.Attributes && directory != IsFolderAttributes(node.Attributes)) {
    fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
    return;
  }
  // One name of a file that has others goes by that name alone: the file stays with the rest.
  const bool oneOfNames = !directory && node.NameCount() > 1;
  bool heldOpen = node.Object != nullptr;
  if (heldOpen && !directory && !oneOfNames) {
    const int err = HideHeldFile(node, parent, name, dir);
    if (!err) FolderChanged(parent);
    fuse_reply_err(req, err);
    return;
  }

  // A folder goes at once even while a program holds it open, as on a local disk: the
  // holder's object steps aside for the deletion and later closes without deleting anything.
  // So does the object of a linked file while one of its names goes.
  std::unique_ptr<TOpenObject> holder = std::move(node.Object);
  const auto restoreHolder = [&] {
    if (holder) node.Object = std::move(holder);
  };
  int err = OpenObject(node, kDeleteAccess, oneOfNames ? TInodeTable::Join(dir, name) : std::string());
  if (err) {
    restoreHolder();
    fuse_reply_err(req, err);
    return;
  }
  TOpenObject* object = node.Object.get();
  TFileArgs fileArgs{&object->Info};
  if (directory) {
    TIsDirectoryEmptyArgs args;
    args.DirectoryInfo = &object->Info;
    args.FileName = object->Info.FileName;
    err = CallEvent([&] {
      if (!Kit.OnIsDirectoryEmpty) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnIsDirectoryEmpty(Kit, args);
    });
    if (!err && !args.IsEmpty) err = ENOTEMPTY;
  }
  if (!err) {
    TCanFileBeDeletedArgs args;
    args.FileInfo = &object->Info;
    err = CallEvent([&] {
      if (Kit.OnCanFileBeDeleted) Kit.OnCanFileBeDeleted(Kit, args);
    });
    if (!err && !args.CanBeDeleted) err = EACCES;
  }
  if (err) {
    CloseObject(node, false);
    restoreHolder();
    fuse_reply_err(req, err);
    return;
  }
  object->DeletePending = true;
  if (Kit.OnCleanupFile) CallEvent([&] { Kit.OnCleanupFile(Kit, fileArgs); });
  bool last = object->Handles == 1;
  object->Info.DeleteFile = last;
  --object->Handles;
  if (Kit.OnCloseFile) CallEvent([&] { Kit.OnCloseFile(Kit, fileArgs); });
  if (last) {
    err = CallEvent([&] {
      if (!Kit.OnDeleteFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
      Kit.OnDeleteFile(Kit, fileArgs);
    });
    if (err) {
      // The handler kept its context: one more close releases it.
      object->Info.DeleteFile = false;
      if (object->Info.UserContext && Kit.OnCloseFile) CallEvent([&] { Kit.OnCloseFile(Kit, fileArgs); });
    }
    node.Object.reset();
  }
  restoreHolder();
  if (err) {
    Inodes.DropIfUnused(ino);
    fuse_reply_err(req, err);
    return;
  }
  Inodes.Unlink(parent, name);
  FolderChanged(parent);
  RepathObject(ino);
  fuse_reply_err(req, 0);
}

void TFsKit::TVolume::RepathObject(uint64_t ino) {
  TNode* node = Inodes.Find(ino);
  if (node && node->Object && node->Linked && !node->Object->DeletePending)
    node->Object->Info.FileName = Inodes.PathOf(ino);
}

void TFsKit::TVolume::DoRename(fuse_req_t req, uint64_t parent, const std::string& name, uint64_t newParent,
                               const std::string& newName, unsigned flags) {
  std::string dir = Inodes.PathOf(parent), newDir = Inodes.PathOf(newParent);
  if (dir.empty() || newDir.empty() || !IsValidName(name) || IsHiddenByKit(name)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (!IsValidName(newName) || IsHiddenByKit(newName) || (flags & RENAME_EXCHANGE) || (flags & RENAME_WHITEOUT)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (ReadOnly) {
    fuse_reply_err(req, EROFS);
    return;
  }
  std::string newPath = TInodeTable::Join(newDir, newName);
  bool noReplace = flags & RENAME_NOREPLACE;
  if (noReplace) {
    TGetFileInfoArgs info;
    int err = 0;
    if (QueryInfo(newPath, info, err)) {
      fuse_reply_err(req, EEXIST);
      return;
    }
  }
  TNode* found = Inodes.Child(parent, name);
  if (!found) {
    TGetFileInfoArgs info;
    int err = 0;
    if (!QueryInfo(TInodeTable::Join(dir, name), info, err)) {
      fuse_reply_err(req, err);
      return;
    }
    found = &Inodes.Ensure(parent, name);
    found->Attributes = info.FileAttributesOut;
  }
  uint64_t sourceIno = found->Ino;
  TNode* target = Inodes.Child(newParent, newName);
  if (target && target->Ino == sourceIno) {  // two names of one file: rename(2) leaves both
    fuse_reply_err(req, 0);
    return;
  }
  // A target that is still open is set aside first, so its holders keep their file; one that
  // has other names keeps its data through them.
  uint64_t hiddenIno = 0;
  if (target && target->Object && !IsFolderAttributes(target->Attributes) && target->NameCount() < 2) {
    hiddenIno = target->Ino;
    int err = HideHeldFile(*target, newParent, newName, newDir);
    if (err) {
      fuse_reply_err(req, err);
      return;
    }
  }
  found = Inodes.Find(sourceIno);
  if (!found) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  TNode& node = *found;
  // One name of a linked file moves by that name; its open object steps aside meanwhile.
  const bool oneOfNames = node.NameCount() > 1;
  std::unique_ptr<TOpenObject> holder = oneOfNames ? std::move(node.Object) : nullptr;
  const auto restoreHolder = [&] {
    TNode* held = Inodes.Find(sourceIno);
    if (holder && held) held->Object = std::move(holder);
    RepathObject(sourceIno);
  };
  int err = OpenObject(node, kDeleteAccess, oneOfNames ? TInodeTable::Join(dir, name) : std::string());
  if (err) {
    restoreHolder();
    fuse_reply_err(req, err);
    return;
  }
  TRenameOrMoveArgs args;
  args.FileInfo = &node.Object->Info;
  args.NewFileName = newPath;
  args.ReplaceIfExists = !noReplace;
  err = CallEvent([&] {
    if (!Kit.OnRenameOrMoveFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnRenameOrMoveFile(Kit, args);
  });
  if (!err) {
    uint64_t ino = node.Ino;
    Inodes.Rename(parent, name, newParent, newName);
    FolderChanged(parent);
    FolderChanged(newParent);
    // Open objects below the moved one now live under the new path.
    Inodes.ForEachOpen([&](TNode& open) {
      if (open.Linked && !open.Object->DeletePending) open.Object->Info.FileName = Inodes.PathOf(open.Ino);
    });
    TNode* moved = Inodes.Find(ino);
    if (moved) CloseObject(*moved, false);
    restoreHolder();
  } else {
    CloseObject(node, false);
    restoreHolder();
    if (hiddenIno) RestoreHiddenFile(hiddenIno, newParent, newName, newPath);
  }
  fuse_reply_err(req, err);
}

void TFsKit::TVolume::RestoreHiddenFile(uint64_t ino, uint64_t parent, const std::string& name,
                                        const std::string& path) {
  // The rename that needed the target out of the way failed: the target goes back.
  TNode* node = Inodes.Find(ino);
  if (!node || !node->Object || OpenObject(*node, kDeleteAccess) != 0) return;
  TRenameOrMoveArgs args;
  args.FileInfo = &node->Object->Info;
  args.NewFileName = path;
  args.ReplaceIfExists = false;
  int err = CallEvent([&] {
    if (Kit.OnRenameOrMoveFile) Kit.OnRenameOrMoveFile(Kit, args);
  });
  if (!err) {
    node->Object->Info.FileName = path;
    node->Object->DeletePending = false;
    Inodes.Relink(ino, parent, name);
  }
  CloseObject(*node, false);
}

void TFsKit::TVolume::DoReadlink(fuse_req_t req, uint64_t ino) {
  TNode* node = Inodes.Find(ino);
  std::string path = node ? ObjectPath(*node) : std::string();
  if (path.empty()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  TReadLinkArgs args;
  args.FileName = path;
  int err = CallEvent([&] {
    if (!Kit.OnReadLink) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnReadLink(Kit, args);
  });
  if (!err && args.Target.empty()) err = EIO;  // no link holds an empty target
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_readlink(req, args.Target.c_str());
}

void TFsKit::TVolume::DoSymlink(fuse_req_t req, const std::string& target, uint64_t parent, const std::string& name) {
  std::string path;
  if (int err = NewObjectPath(parent, name, path)) {
    fuse_reply_err(req, err);
    return;
  }
  TCreateSymlinkArgs args;
  args.FileName = path;
  args.Target = target;
  int err = CallEvent([&] {
    if (!Kit.OnCreateSymlink) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnCreateSymlink(Kit, args);
  });
  if (err == ENOTSUP) err = EPERM;  // symlink(2) on a file system without links
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  FolderChanged(parent);
  DoLookup(req, parent, name);
}

void TFsKit::TVolume::DoLink(fuse_req_t req, uint64_t ino, uint64_t newParent, const std::string& newName) {
  TNode* node = Inodes.Find(ino);
  std::string from = node ? ObjectPath(*node) : std::string();
  if (from.empty()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (IsFolderAttributes(node->Attributes)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  std::string path;
  if (int err = NewObjectPath(newParent, newName, path)) {
    fuse_reply_err(req, err);
    return;
  }
  TCreateHardLinkArgs args;
  args.FileName = from;
  args.NewFileName = path;
  int err = CallEvent([&] {
    if (!Kit.OnCreateHardLink) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnCreateHardLink(Kit, args);
  });
  if (err == ENOTSUP) err = EPERM;  // link(2) on a file system without hard links
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  FolderChanged(newParent);
  // The new name joins the file's node, so the kernel keeps one inode for both: a size changed
  // through one name is the size of the other.
  if (node = Inodes.Find(ino); node && node->Linked) {
    Inodes.Unlink(newParent, newName);  // a name the server no longer had
    Inodes.AddName(ino, newParent, newName);
    if (node->Object) node->Object->Info.OtherNames = true;
  }
  DoLookup(req, newParent, newName);
}

void TFsKit::TVolume::DoFallocate(fuse_req_t req, THandle* handle, int mode, off_t offset, off_t length) {
  TNode* node = handle ? Inodes.Find(handle->Ino) : nullptr;
  if (!node || !node->Object) {
    fuse_reply_err(req, EBADF);
    return;
  }
  node->EndOfFile = -1;
  if (mode != 0) {  // holes, ranges kept at their size: nothing to map them to
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  if (ReadOnly) {
    fuse_reply_err(req, EROFS);
    return;
  }
  TGetFileInfoArgs info;
  int err = 0;
  if (!QueryInfo(ObjectPath(*node), info, err)) {
    fuse_reply_err(req, err);
    return;
  }
  int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(length);
  if (end > info.EndOfFile) {
    // posix_fallocate: room reserved, then the file grows to cover the range.
    TSizeArgs args{&node->Object->Info, end};
    err = CallEvent([&] {
      if (Kit.OnSetAllocationSize) Kit.OnSetAllocationSize(Kit, args);
    });
    if (!err) {
      err = CallEvent([&] {
        if (!Kit.OnSetEndOfFile) throw EFsKitError(ERROR_NOT_SUPPORTED);
        Kit.OnSetEndOfFile(Kit, args);
      });
    }
  }
  fuse_reply_err(req, err);
}

void TFsKit::TVolume::DoStatfs(fuse_req_t req) {
  TVolumeSizeArgs args;
  int err = CallEvent([&] {
    if (!Kit.OnGetVolumeSize) throw EFsKitError(ERROR_NOT_SUPPORTED);
    Kit.OnGetVolumeSize(Kit, args);
  });
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  uint64_t sector = Kit.SectorSize ? Kit.SectorSize : 512;
  uint64_t unit = Kit.ClusterSize ? Kit.ClusterSize : sector;
  struct statvfs st {};
  st.f_bsize = Kit.MaxReadWriteBlockSize;
  st.f_frsize = unit;
  st.f_blocks = static_cast<uint64_t>(std::max<int64_t>(args.TotalNumberOfSectors, 0)) * sector / unit;
  st.f_bfree = static_cast<uint64_t>(std::max<int64_t>(args.NumberOfFreeSectors, 0)) * sector / unit;
  st.f_bfree = std::min(st.f_bfree, st.f_blocks);
  st.f_bavail = args.NumberOfAvailableSectors < 0
                    ? st.f_bfree
                    : std::min<uint64_t>(st.f_bfree, static_cast<uint64_t>(args.NumberOfAvailableSectors) * sector / unit);
  st.f_namemax = 255;
  if (ReadOnly) st.f_flag |= ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

}  // namespace ferrodisk::fskit
