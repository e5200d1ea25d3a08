// The callbacks that create, open, read, write, resize and close files and directories, with
// the file context shared by every handle of one open object.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpReadAhead.h"
#include "sftp/SftpSession.h"
#include "sftp/SftpSpread.h"
#include "engine/uHandler.h"
#include "engine/uHandlerCallbacksData.h"
#include "engine/uHandlerPaths.h"
#include "base/uLog.h"
#include "base/uUtils.h"

namespace ferrodisk {

using fskit::EFsKitError;
using fskit::TFsKit;
using sftp::TSftpAttributeKind;
using sftp::TSftpOpenMode;

// Serves the kernel's create, open, read, write, flush, close and resize requests for the drive by
// turning them into SFTP requests. Per-object state lives in a reference-counted TSftpFileContext
// stored in each TFileInfo's UserContext. KitCreateFile and KitOpenFile make or share a context
// and, through OpenServerObject, open a server handle only when one is needed; KitCloseFile counts
// down and tears handles down when the last descriptor closes. Reads go through a TSftpReadAhead
// reader that SpreadReads may widen onto further sessions, while writes are sent and awaited,
// appended through a separate handle, or queued as write-behind jobs that FinishWrites collects
// later. A failed write-behind is kept in WriteError and raised once per descriptor by
// ReportWriteError, and files made empty by an exclusive or truncating create are tracked in
// FKnownFiles so their attributes can be answered locally.
TSftpFileContext::TSftpFileContext() = default;

TSftpFileContext::~TSftpFileContext() = default;

// ReaderSpread is reset even when there is no reader, so a reader built later is handed every
// spread handle again by SpreadReads.
void TSftpFileContext::ForgetReader() {
  ReaderSpread = 0;
  if (!Reader) return;
  Reader->Forget();
  Reader.reset();
}

// Clears all spread bookkeeping at once; SpreadTried false lets a later read or write try
// spreading again. The handles themselves are not closed here, which is why CloseSpreadHandles
// closes them before calling it.
void TSftpFileContext::ForgetSpread() {
  SpreadHandles.clear();
  SpreadTried = false;
  NextSpread = 0;
  SpreadAsking = false;
  SpreadAsked.clear();
  SpreadOpening.clear();
  ReaderSpread = 0;
}

// Counts one holder off and reports whether none are left; a counter already at 0 stays 0 instead
// of wrapping. With CanFree the context deletes itself on a true return, so the caller must not
// touch it afterwards; KitCloseFile passes false for a file marked for deletion, so the context
// outlives that close.
bool TSftpFileContext::Release(bool CanFree) {
  if (Counter > 0) --Counter;
  const bool none = Counter == 0;
  if (none && CanFree) delete this;
  return none;
}

// Both tests read Attributes, the kit's FileAttributes stored when the context was made, so a
// directory that is also a reparse point answers true to both.
bool TSftpFileContext::IsDirectory() const noexcept { return (Attributes & fskit::FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool TSftpFileContext::IsSymlink() const noexcept { return (Attributes & fskit::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Folds the access mask into SFTP open flags: any read-like right gives Read, any write-like right
// gives Write, GENERIC_ALL gives both. A mask with none of the listed rights yields 0, which
// NeedsServerHandle reads as a delete or rename only.
sftp::TSftpOpenModes AccessToOpenModes(std::uint32_t DesiredAccess) {
  using namespace fskit;
  sftp::TSftpOpenModes modes = 0;
  if (DesiredAccess & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | READ_CONTROL | FILE_READ_ATTRIBUTES |
                       FILE_READ_EA | FILE_READ_DATA))
    modes |= sftp::OpenMode(TSftpOpenMode::Read);
  if (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_WRITE_DATA))
    modes |= sftp::OpenMode(TSftpOpenMode::Write);
  return modes;
}

// Plain values (none, directory, normal, or directory plus normal) leave the record untouched, so
// a plain create sends no attrib bits at all. Otherwise each listed kit bit maps to its SFTP flag,
// e.g. READONLY plus HIDDEN gives the READONLY and HIDDEN flags.
void WindowsToAttribBits(std::uint32_t FileAttributes, sftp::TSftpAttributes& Record) {
  using namespace fskit;
  if (FileAttributes == 0 || FileAttributes == FILE_ATTRIBUTE_DIRECTORY || FileAttributes == FILE_ATTRIBUTE_NORMAL ||
      FileAttributes == (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL))
    return;
  std::uint32_t bits = 0;
  if (FileAttributes & FILE_ATTRIBUTE_READONLY) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_READONLY;
  if (FileAttributes & FILE_ATTRIBUTE_SYSTEM) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_SYSTEM;
  if (FileAttributes & FILE_ATTRIBUTE_HIDDEN) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_HIDDEN;
  if (FileAttributes & FILE_ATTRIBUTE_ARCHIVE) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_ARCHIVE;
  if (FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_ENCRYPTED;
  if (FileAttributes & FILE_ATTRIBUTE_COMPRESSED) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_COMPRESSED;
  if (FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) bits |= sftp::SSH_FILEXFER_ATTR_FLAGS_SPARSE;
  Record.AttribBits = bits;
  Record.AttribBitsValid = 0xF7;
  Record.Set(TSftpAttributeKind::AttribBits);
}

// Position i of the profile's text sets bit 0400 shifted right by i when it holds the expected
// letter; any other character leaves that bit clear. For example "rw-r--r--" gives
// 0400|0200|040|04 = 0644. Text of any other length, empty included, means no rule applies and the
// record is left as it was.
bool ApplyPermissions(const TDriveProfile& Profile, const std::string& Name, bool Directory,
                      sftp::TSftpAttributes& Record) {
  const std::string text = Profile.GetPermissions(Name, Directory);
  if (text.size() != 9) {
    LogInfo("\tno permissions applicable");
    return false;
  }
  static const char kLetters[] = "rwxrwxrwx";
  std::uint32_t mode = 0;
  for (int i = 0; i < 9; ++i)
    if (text[i] == kLetters[i]) mode |= 0400u >> i;
  Record.Permissions = mode;
  Record.Set(TSftpAttributeKind::Permissions);
  LogInfo("\tpermissions applied: " + text);
  return true;
}

// Sixteen upper-case hex digits of the context's address, used only to tie the log lines of one
// context together.
std::string ContextText(const void* Context) { return fmt::format("{:016X}", reinterpret_cast<std::uintptr_t>(Context)); }

// Renders Unix seconds as UTC text and truncates the nanoseconds to milliseconds, e.g. 123456789
// ns shows as .123.
std::string UnixTimeText(std::int64_t Seconds, std::uint32_t Nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(Seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buffer, Nanoseconds / 1000000);
}

// A null info or a null UserContext both give null, which the callbacks treat as no context at
// all.
static TSftpFileContext* ContextOf(const fskit::TFileInfo* Info) {
  return Info ? static_cast<TSftpFileContext*>(Info->UserContext) : nullptr;
}

// A folder opened only for its attributes (chmod, utimes) has them set by name.
static bool NeedsServerHandle(const TSftpFileContext& Context, std::uint32_t DesiredAccess) {
  using namespace fskit;
  // Zero open modes means delete or rename only, so no handle. A directory asking for nothing
  // beyond reading or writing attributes and SYNCHRONIZE also goes without; any other access, and
  // any data access to a file, needs one.
  if (AccessToOpenModes(DesiredAccess) == 0) return false;
  return !(Context.IsDirectory() && (DesiredAccess & ~(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE)) == 0);
}

// True only when the record carries permissions with the others-write bit (0002); callers then
// send the mode again in a separate SETSTAT or FSETSTAT after the create.
static bool HasOthersWrite(const sftp::TSftpAttributes& Record) {
  return Record.Has(TSftpAttributeKind::Permissions) && (Record.Permissions & 0002u) != 0;
}

// Status codes an attribute change queued as write-behind may meet without failing the writer;
// FinishWrites logs and skips them only for jobs marked forgivable.
bool IsForgivableAttributeRefusal(int Code) {
  return Code == static_cast<int>(sftp::SSH_FX_PERMISSION_DENIED) || Code == static_cast<int>(sftp::SSH_FX_FAILURE) ||
         Code == static_cast<int>(sftp::SSH_FX_OP_UNSUPPORTED) || Code == static_cast<int>(sftp::SSH_FX_LOCK_CONFLICT);
}

// This machine's clock as the modification time of a Known file: the server stamps its own
// at the write, which the drive shows once the file is closed.
static void StampKnownMTime(sftp::TSftpAttributes& Record) {
  // Wall-clock time, not the steady clock, because the value is shown to programs as a file time.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Record.MTime = now.tv_sec;
  Record.MTimeNs = static_cast<std::uint32_t>(now.tv_nsec);
  Record.Set(TSftpAttributeKind::MTime);
  // Access time follows the new write time only when the record had none, so an access time
  // already known is kept.
  if (!Record.Has(TSftpAttributeKind::ATime)) {
    Record.ATime = Record.MTime;
    Record.ATimeNs = Record.MTimeNs;
    Record.Set(TSftpAttributeKind::ATime);
  }
}

// Answers attribute lookups for files this drive created and still holds open, with no server
// round trip; null tells the caller to ask the server. The returned record lives in the context
// and changes with later writes and size changes.
const sftp::TSftpAttributes* TDriveHandler::KnownAttributes(const std::string& FileName) {
  const auto it = FKnownFiles.find(FileName);
  if (it == FKnownFiles.end()) return nullptr;
  const fskit::TFileInfo* info = it->second;
  const TSftpFileContext* context = ContextOf(info);
  // Renamed or to be deleted since: the server is asked.
  if (!context || !context->Known || info->FileName != FileName || info->DeleteFile) return nullptr;
  return &context->KnownAttributes;
}

// Every entry pointing at this TFileInfo is removed, whatever name it was stored under, because a
// rename can leave the key different from the info's current name.
void TDriveHandler::ForgetKnown(TSftpFileContext& Context, const fskit::TFileInfo* Info) {
  Context.Known = false;
  for (auto it = FKnownFiles.begin(); it != FKnownFiles.end();) {
    if (it->second == Info)
      it = FKnownFiles.erase(it);
    else
      ++it;
  }
}

// Folds attributes just sent to the server into the local copy so KnownAttributes keeps answering
// right. Only the permission bits (masked to 07777, dropping file-type bits) and the two times are
// taken; the size is tracked by writes and KitSetEndOfFile.
void TDriveHandler::NoteKnownAttributes(TSftpFileContext& Context, const sftp::TSftpAttributes& Record) {
  if (!Context.Known) return;
  sftp::TSftpAttributes& known = Context.KnownAttributes;
  if (Record.Has(TSftpAttributeKind::Permissions)) known.Permissions = Record.Permissions & 07777u;
  if (Record.Has(TSftpAttributeKind::ATime)) {
    known.ATime = Record.ATime;
    known.ATimeNs = Record.ATimeNs;
  }
  if (Record.Has(TSftpAttributeKind::MTime)) {
    known.MTime = Record.MTime;
    known.MTimeNs = Record.MTimeNs;
  }
}

// Decides whether an attribute change may go out as a write-behind FSETSTAT instead of waiting.
// The object must stay open and be a plain known file with a server handle and no spread handles,
// changed by the process that created it, with no owner or group change, and write-behind must be
// on with a live connection.
bool TDriveHandler::DefersAttributes(const TFsKit& Sender, const fskit::TSetFileAttributesArgs& Args) {
  const TSftpFileContext* context = ContextOf(Args.FileInfo);
  // An owner change asks the server first (version 3 sets both together) and is rare.
  // Writes spread over channels land in any order: those are waited for first.
  // Only the creator's own changes: its close or fsync learns a refusal, while another program's
  // chmod must fail itself, not the writer.
  return Args.HeldOpen && context && context->Known && context->CreatorPid > 0 &&
         context->CreatorPid == Sender.OriginatorProcessId() && !context->IsDirectory() && !context->IsSymlink() &&
         !context->Handle.empty() && context->SpreadHandles.empty() && Args.Uid < 0 && Args.Gid < 0 &&
         WriteBehindBytes > 0 && IsConnected();
}

// Queues the FSETSTAT on the main session among the file's pending writes, counting no bytes, so
// it keeps its place after earlier writes and FinishWrites waits for it. The known attributes are
// updated even when sending threw, that error having gone to HandleRequestError.
void TDriveHandler::StartWriteBehindSetStat(TSftpFileContext& Context, const sftp::TSftpAttributes& Record,
                                            bool Forgivable) {
  try {
    TSftpFileContext::TPendingWrite pending;
    pending.Job = FClient->Session().StartSetStat(Context.Handle, Record);
    pending.Forgivable = Forgivable;
    Context.PendingWrites.push_back(std::move(pending));
    // FWritingContexts holds each context at most once; FinishAllWrites walks it.
    if (std::find(FWritingContexts.begin(), FWritingContexts.end(), &Context) == FWritingContexts.end())
      FWritingContexts.push_back(&Context);
    FClient->Session().ProcessPending();
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
  NoteKnownAttributes(Context, Record);
}

// Read, write and delete locks are asked only when the profile wants exclusive opens and the
// current client has not refused them. FOpenLocksRefusedBy holds a client pointer, so a new
// connection tries the locks again.
sftp::TSftpOpenLocks TDriveHandler::OpenLocks() {
  if (FProfile->OpenFilesExclusively() && FOpenLocksRefusedBy != FClient.get()) {
    LogInfo("\tusing exclusive mode");
    return sftp::OpenLock(sftp::TSftpOpenLock::ReadLock) | sftp::OpenLock(sftp::TSftpOpenLock::WriteLock) |
           sftp::OpenLock(sftp::TSftpOpenLock::DeleteLock);
  }
  LogInfo("\tusing share mode");
  return 0;
}

// An open with block flags that the server does not support (ProFTPD refuses them with
// OP_UNSUPPORTED) is sent again in share mode, which stays in use on this connection.
sftp::TBytes TDriveHandler::OpenWithLocks(const std::string& Path, sftp::TSftpOpenModes Modes,
                                          sftp::TSftpOpenLocks Locks, const sftp::TSftpAttributes* Attributes) {
  try {
    return FClient->Session().OpenFile(Path, Modes, Locks, Attributes);
  } catch (const sftp::ESftpStatusError& E) {
    // Only a locked open refused as unsupported is retried; any other status, or any refusal of an
    // open without locks, reaches the caller unchanged.
    if (Locks == 0 || E.Code() != static_cast<int>(sftp::SSH_FX_OP_UNSUPPORTED)) throw;
    LogWarning("\texclusive mode not supported by the server; using share mode");
    FOpenLocksRefusedBy = FClient.get();
    return FClient->Session().OpenFile(Path, Modes, 0, Attributes);
  }
}

// Opens Path with Modes, retrying once under the case-insensitive match of the name when the
// server reports no such file; Path is updated to the name that worked. Returns false only for a
// permission refusal when Modes differs from what the program asked for, so the caller can retry
// with RequestedModes; every other error is rethrown.
bool TDriveHandler::TryOpenFile(std::string& Path, sftp::TSftpOpenModes Modes, sftp::TBytes& Handle,
                                sftp::TSftpOpenModes RequestedModes, sftp::TSftpOpenLocks Locks) {
  try {
    try {
      Handle = OpenWithLocks(Path, Modes, Locks);
    } catch (const sftp::ESftpStatusError& E) {
      if (!(NeedsCaseLookup() && E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE))) throw;
      std::string resolved = Path;
      if (!ResolveCaseInsensitivePath(resolved)) throw;
      Path = resolved;
      LogInfo("\topening: " + Path);
      Handle = OpenWithLocks(Path, Modes, Locks);
    }
    ResetKeepAliveTimer();
    return true;
  } catch (const sftp::ESftpStatusError& E) {
    // Any answer, success or status error, shows the connection alive, so the keep-alive timer
    // restarts on both paths.
    ResetKeepAliveTimer();
    if (E.Code() == static_cast<int>(sftp::SSH_FX_PERMISSION_DENIED) && Modes != RequestedModes) return false;
    throw;
  }
}

// A directory is made with MKDIR and a file with a creating OPEN. The new context is attached to
// the FileInfo only on success; on any error it is freed and the error mapped by the kind of
// request.
void TDriveHandler::KitCreateFile(TFsKit& Sender, fskit::TCreateFileArgs& Args) {
  LogInfo(fmt::format("FS CreateFile: [{}], Access: 0x{:08X}, Sharing: 0x{:02X}, Attributes: 0x{:08X}", Args.FileName,
                      Args.DesiredAccess, Args.ShareMode, Args.FileAttributes));
  LogProcessName(Sender);
  // Read-only mode refuses before any server request is sent.
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  const bool directory = (Args.FileAttributes & fskit::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (FProfile->IsBlocked(Args.FileName, directory)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_INVALID_NAME);
  }
  CheckConnection();
  SetLastPathname(Args.FileName);
  // Owned only by this function until it is stored in UserContext at the end; the catch below
  // deletes it.
  auto* context = new TSftpFileContext;
  LogInfo("\tnew context created: " + ContextText(context));
  context->Attributes = Args.FileAttributes;
  std::string path;
  try {
    path = ToServerPath(Args.FileName);
    // Under case lookup the parent folder is checked first; when it is missing its real casing is
    // resolved, and the last component, the name being created, is appended as given.
    if (NeedsCaseLookup()) {
      std::string parent = ExtractServerParent(path);
      LogInfo("\tchecking target directory: " + parent);
      try {
        FClient->Session().Close(FClient->Session().OpenDirectory(parent));
        LogInfo("\t\tfound");
        ResetKeepAliveTimer();
      } catch (const sftp::ESftpStatusError& E) {
        if (E.Code() != static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE)) throw;
        LogInfo("\t\tnot found");
        if (!ResolveCaseInsensitivePath(parent)) throw;
      }
      path = IncludeTrailingSlash(parent) + LastServerName(Args.FileName);
    }
    // For a directory the profile's permissions win; otherwise the caller's nonzero mode is sent,
    // and with neither the MKDIR carries no attributes.
    if (context->IsDirectory()) {
      sftp::TSftpAttributes record;
      bool withRecord = ApplyPermissions(*FProfile, Args.FileName, true, record);
      if (!withRecord && Args.Mode != 0) {
        // No configured permissions: the mode the program asked for (after its umask).
        record.Permissions = Args.Mode & 07777u;
        record.Set(TSftpAttributeKind::Permissions);
        withRecord = true;
        LogInfo(fmt::format("\tpermissions requested: {:04o}", record.Permissions));
      }
      LogInfo("\tcreating directory [" + path + "]");
      // The kit looks the folder up right after: its attributes are asked behind the last
      // request that sets them, so that look costs no round trip of its own.
      const bool workaround = withRecord && HasOthersWrite(record);
      sftp::TSftpSession::TAsyncStat behind;
      // With case lookup the server path may differ from the kit's name, so no stat is asked
      // behind (null target) and behind stays empty.
      const sftp::TSftpSession::TStatBehind statBehind{NeedsCaseLookup() ? nullptr : &behind, FileInfoKinds()};
      const auto sent = TFolderListings::TClock::now();
      FClient->Session().MakeDirectory(path, withRecord ? &record : nullptr,
                                       workaround ? sftp::TSftpSession::TStatBehind{} : statBehind);
      LogInfo("\tdirectory created");
      if (workaround) {
        try {
          FClient->Session().SetStat(path, record, statBehind);
          LogInfo("\tworkaround for other-write permission used");
        } catch (const sftp::ESftpStatusError& E) {
          LogWarning("failed to apply permissions: " + ErrorDescription(E));
        }
      }
      // FStatBehind keeps the pending stat under the kit's name, with the session serial and the
      // time sent, so the kit's next lookup of this name can use it.
      if (behind) FStatBehind = {Args.FileName, FClient->Session().Serial(), behind, sent};
      // Empty but for what this drive puts in it.
      FListings.Names().Created(Args.FileName, sent);
      // mkdir(2) closes the folder at once: an OPENDIR now would be a round trip for nothing
      // (a program's open of the folder makes its handle).
      ResetKeepAliveTimer();
    } else {
      LogInfo("\tcreating file [" + path + "]");
      const sftp::TSftpOpenModes modes = AccessToOpenModes(Args.DesiredAccess);
      LogInfo("\t\taccess mode: " + FormatOpenModes(modes));
      sftp::TSftpAttributes record;
      WindowsToAttribBits(Args.FileAttributes, record);
      LogInfo("\t\tattributes: " + FormatAttribBits(record));
      if (!ApplyPermissions(*FProfile, Args.FileName, false, record) && Args.Mode != 0) {
        record.Permissions = Args.Mode & 07777u;
        record.Set(TSftpAttributeKind::Permissions);
        LogInfo(fmt::format("\tpermissions requested: {:04o}", record.Permissions));
      }
      sftp::TSftpOpenModes openModes = modes | sftp::OpenMode(TSftpOpenMode::Create);
      // O_EXCL: the server must refuse an existing name (lock files depend on it).
      if (Args.FailIfExists) openModes |= sftp::OpenMode(TSftpOpenMode::Excl);
      // O_TRUNC: a file made by someone else since the kernel looked must not keep its bytes.
      else if (Args.TruncateExisting) openModes |= sftp::OpenMode(TSftpOpenMode::Truncate);
      // Later descriptors of the file share this handle (a reader while the writer still has
      // it open): read and write where the server grants both.
      const sftp::TSftpOpenModes wide =
          openModes | sftp::OpenMode(TSftpOpenMode::Read) | sftp::OpenMode(TSftpOpenMode::Write);
      LogInfo("\tusing access mode: " + FormatOpenModes(wide));
      const sftp::TSftpOpenLocks locks = OpenLocks();
      const sftp::TSftpAttributes* attributes = record.Kinds.Empty() ? nullptr : &record;
      const auto sent = std::chrono::steady_clock::now();
      try {
        // If the wide open is refused for permission and narrower modes exist, the exact requested
        // modes are tried; openModes then tells which access the handle really has.
        context->Handle = OpenWithLocks(path, wide, locks, attributes);
        openModes = wide;
      } catch (const sftp::ESftpStatusError& E) {
        if (wide == openModes || E.Code() != static_cast<int>(sftp::SSH_FX_PERMISSION_DENIED)) throw;
        LogInfo("\tusing access mode: " + FormatOpenModes(openModes));
        context->Handle = OpenWithLocks(path, openModes, locks, attributes);
      }
      LogInfo("\tfile created");
      // The open's round trip is kept for SpreadPays, e.g. a 40 ms open against a 30 ms threshold
      // lets later transfers spread.
      context->OpenRoundTripMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
      // A file's others-write mode is sent again by handle; a refusal is only logged, as the file
      // exists by now.
      if (HasOthersWrite(record)) {
        try {
          FClient->Session().FSetStat(context->Handle, record);
          LogInfo("\tworkaround for other-write permission used");
        } catch (const sftp::ESftpStatusError& E) {
          LogWarning("failed to apply permissions: " + ErrorDescription(E));
        }
      }
      ResetKeepAliveTimer();
      context->AccessMode = openModes;
      // Only an exclusive or truncating create is sure to leave the file empty, so the context
      // starts Known with size 0, the mode sent or 0644 when none was sent, and local times. Under
      // case lookup nothing is known, as the server name may not match the kit's.
      if ((Args.FailIfExists || Args.TruncateExisting) && !NeedsCaseLookup()) {
        sftp::TSftpAttributes& known = context->KnownAttributes;
        known.FileType = sftp::TSftpFileType::File;
        known.Size = 0;
        known.Set(TSftpAttributeKind::Size);
        known.Permissions = record.Has(TSftpAttributeKind::Permissions) ? record.Permissions : 0644u;
        known.Set(TSftpAttributeKind::Permissions);
        StampKnownMTime(known);
        context->Known = true;
        // CreatorPid lets DefersAttributes defer only this process's own attribute changes.
        context->CreatorPid = Sender.OriginatorProcessId();
      }
    }
    LogInfo("\thandle: " + HexBytes(context->Handle));
    // The counter goes to 1 for the creating descriptor.
    context->Acquire();
    // RealName is recorded only when case lookup may have changed the path.
    if (NeedsCaseLookup()) context->RealName = path;
  } catch (const std::exception& E) {
    // The kind is read before the delete: a folder maps to MakeDirectory, FailIfExists to
    // CreateNewFile, anything else to CreateFile.
    const bool folder = context->IsDirectory();
    delete context;
    LogInfo("\tcontext destroyed");
    HandleRequestError(E, true,
                       folder                ? TPathRequest::MakeDirectory
                       : Args.FailIfExists   ? TPathRequest::CreateNewFile
                                             : TPathRequest::CreateFile,
                       path);
    return;
  }
  // Attached only after success, and registered in FKnownFiles under the kit's name when Known.
  Args.FileInfo->UserContext = context;
  if (context->Known) FKnownFiles[Args.FileName] = Args.FileInfo;
}

// A FileInfo that already has a context is another descriptor of an open object: it shares that
// context, gets a server handle late if the first open went without one, and raises the counter.
void TDriveHandler::KitOpenFile(TFsKit& Sender, fskit::TOpenFileArgs& Args) {
  LogInfo(fmt::format("FS OpenFile: [{}], Access: 0x{:08X}, Sharing: 0x{:02X}", Args.FileName, Args.DesiredAccess,
                      Args.ShareMode));
  LogProcessName(Sender);
  CheckConnection();
  SetLastPathname(Args.FileName);
  if (TSftpFileContext* context = ContextOf(Args.FileInfo)) {
    LogInfo("\tcontext: " + ContextText(context));
    LogInfo("\thandle: " + HexBytes(context->Handle));
    if (context->BrokenSymlink) {
      LogInfo("\tbroken symlink");
    } else if (context->IsDirectory()) {
      LogInfo("\tdirectory");
    } else {
      LogInfo("\tfile");
      LogInfo("\tcurrent access: " + FormatOpenModes(context->AccessMode));
      LogInfo("\trequested access: " + FormatOpenModes(AccessToOpenModes(Args.DesiredAccess)));
    }
    // A context made for a removal or rename has no server handle: opened for data now.
    if (context->Handle.empty() && !context->BrokenSymlink && NeedsServerHandle(*context, Args.DesiredAccess)) {
      LogInfo("\topening on the server now");
      OpenServerObject(*context, Args);
    }
    context->Acquire();
    LogInfo(fmt::format("\tincreased counter: {}", context->Counter));
    return;
  }
  // Blocked names look missing here, whereas KitCreateFile reports them as invalid.
  if (FProfile->IsBlocked(Args.FileName, (Args.FileAttributes & fskit::FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_FILE_NOT_FOUND);
  }
  auto* context = new TSftpFileContext;
  LogInfo("\tnew context: " + ContextText(context));
  context->Attributes = Args.FileAttributes;
  if (!NeedsServerHandle(*context, Args.DesiredAccess)) {
    // Removing, renaming and a folder's attributes go by name: a server handle would cost
    // round trips for nothing.
    LogInfo(AccessToOpenModes(Args.DesiredAccess) == 0 ? "\tdelete or rename only; no server handle"
                                                       : "\tfolder attributes only; no server handle");
    context->Acquire();
    Args.FileInfo->UserContext = context;
    return;
  }
  // A failed open frees the context before the error goes on, so UserContext is left untouched.
  try {
    OpenServerObject(*context, Args);
  } catch (...) {
    delete context;
    LogInfo("\tcontext destroyed");
    throw;
  }
  context->Acquire();
  Args.FileInfo->UserContext = context;
}

// Opens the object of a context on the server: a broken link gets none, a directory OPENDIR, a
// file the widest access the server grants. Errors come out as the kit's.
void TDriveHandler::OpenServerObject(TSftpFileContext& Context, fskit::TOpenFileArgs& Args) {
  TSftpFileContext* context = &Context;
  try {
    std::string path = ToServerPath(Args.FileName);
    LogInfo("\tserver path: " + path);
    // A symlink whose target cannot be probed is flagged broken and gets no handle; reads and
    // writes on it then fail with FILE_CORRUPT.
    if (context->IsSymlink()) {
      std::int64_t size = 0, allocation = 0;
      if (ProbeSymlinkTarget(Args.FileName, size, allocation) == TSymlinkTarget::Unknown) {
        LogWarning("\tbroken symlink");
        context->BrokenSymlink = true;
        return;
      }
    }
    if (context->IsDirectory()) {
      // Its listing is known (made lately or asked ahead): a handle would only be closed again.
      if (FProfile->CacheFileInfo() &&
          FListings.Ready(FClient->Session(), Args.FileName, TFolderListings::TClock::now())) {
        LogInfo("\tlisted lately; no server handle");
        return;
      }
      try {
        context->Handle = FClient->Session().OpenDirectory(path);
      } catch (const sftp::ESftpStatusError& E) {
        // Only a missing name under case lookup is retried with the resolved casing, which is kept
        // as RealName.
        if (!(NeedsCaseLookup() && E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE))) throw;
        if (!ResolveCaseInsensitivePath(path)) throw;
        context->RealName = path;
        LogInfo("\topening: " + path);
        context->Handle = FClient->Session().OpenDirectory(path);
      }
      context->HandlePath = path;
      ResetKeepAliveTimer();
    } else {
      const sftp::TSftpOpenModes requested = AccessToOpenModes(Args.DesiredAccess);
      LogInfo("\taccess mode: " + FormatOpenModes(requested));
      // A pure reader the kit allows to fetch ahead may be served from bytes fetched with the
      // folder listing; when TakeFetched succeeds no OPEN is sent and reads come from Fetched.
      const bool reader = !(requested & sftp::OpenMode(TSftpOpenMode::Write)) && MayFetchAhead(Args);
      if (reader && context->Handle.empty() && TakeFetched(*context, path, Args)) {
        context->AccessMode = requested;
        FetchAhead(path, Args);
        return;
      }
      const sftp::TSftpOpenLocks locks = OpenLocks();
      // Read and write are tried first so later descriptors can share the handle; read-only mode
      // narrows to the request and refuses any write outright.
      sftp::TSftpOpenModes modes = TSftpOpenMode::Read | TSftpOpenMode::Write;
      if (ReadOnly()) {
        LogInfo("\tread-only mode");
        if (requested & sftp::OpenMode(TSftpOpenMode::Write)) {
          LogError("\traised system error: 19");
          throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
        }
        modes = requested;
      }
      LogInfo("\tattempt to open for " + FormatOpenModes(modes));
      const auto sent = std::chrono::steady_clock::now();
      // When read plus write is refused for permission the requested modes are tried; that second
      // call's result needs no check, as with equal modes it returns true or throws.
      if (!TryOpenFile(path, modes, context->Handle, requested, locks)) {
        LogWarning("\tfailed; attempt to open for " + FormatOpenModes(requested));
        TryOpenFile(path, requested, context->Handle, requested, locks);
        modes = requested;
      }
      context->OpenRoundTripMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
      // SizeAtOpen may be negative when the size is unknown; KitReadFile checks for that before
      // judging the file's end.
      context->SizeAtOpen = Args.KnownEndOfFile;
      context->RealName = path;
      context->AccessMode = modes;
      context->Fetched.reset();  // reads go to the handle now
      LogInfo("\tsucceeded; access mode: " + FormatOpenModes(modes));
      if (reader) FetchAhead(path, Args);
      // The start is prefetched only while the kernel still trusts the listed size, i.e. before
      // EndOfFileUntil passes.
      if ((requested & sftp::OpenMode(TSftpOpenMode::Read)) && Args.KnownEndOfFile >= 0 &&
          std::chrono::steady_clock::now() < Args.EndOfFileUntil)
        PrefetchListed(*context, Args.KnownEndOfFile, Args.EndOfFileUntil);
    }
    LogInfo("\thandle: " + HexBytes(context->Handle));
  } catch (const EFsKitError&) {
    throw;
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
    return;
  }
  // Only on protocol version 3, and only for a file holding a handle: the open's access and write
  // times are asked for AdjustTimesAfterWrite and AdjustTimesAtClose.
  if (!context->IsDirectory() && !context->Handle.empty() && FClient->Version() == 3) {
    // Not waited for: a reader needs none of it, and whatever needs the times collects them.
    LogInfo("\trequesting last access time and last write time");
    try {
      context->TimesJob =
          FClient->Session().StartFStat(context->Handle, {TSftpAttributeKind::ATime, TSftpAttributeKind::MTime});
    } catch (const std::exception& E) {
      LogWarning("\t\tfailed: [" + ExceptionClassName(E) + "] " + E.what());
    }
  }
}

// The job is taken at most once, as exchange clears it even when the client is gone. On failure
// the stored times keep their previous values, and zero there means the time was never learnt.
void TDriveHandler::CollectOpenTimes(TSftpFileContext& Context) {
  if (!Context.TimesJob) return;
  const auto job = std::static_pointer_cast<sftp::TSftpSession::TStatJob>(std::exchange(Context.TimesJob, nullptr));
  if (!FClient) return;
  LogInfo("\tlast access time and last write time of the open");
  try {
    const sftp::TSftpAttributes r = FClient->Session().FinishStat(job);
    ResetKeepAliveTimer();
    Context.LastATime = r.ATime;
    Context.LastATimeNs = r.ATimeNs;
    Context.LastMTime = r.MTime;
    Context.LastMTimeNs = r.MTimeNs;
    LogInfo("\t\taccess time: " + UnixTimeText(r.ATime, r.ATimeNs));
    LogInfo("\t\twrite time : " + UnixTimeText(r.MTime, r.MTimeNs));
  } catch (const std::exception& E) {
    LogWarning("\t\tfailed: [" + ExceptionClassName(E) + "] " + E.what());
  }
}

// Drop is skipped without a client; ForgetReader releases the reader either way.
void TDriveHandler::CancelReadAhead(TSftpFileContext& Context) {
  if (!Context.Reader) return;
  if (FClient) Context.Reader->Drop();
  Context.ForgetReader();
}

// A reader of a file the kernel was just told the size of: the first bytes are asked for now,
// while the kernel is still on its way to its first read (a small file whole), and nothing
// at or past that size is asked for while the kernel trusts it.
void TDriveHandler::PrefetchListed(TSftpFileContext& Context, std::int64_t Size,
                                   std::chrono::steady_clock::time_point Until) {
  try {
    sftp::TSftpReadAhead& reader = ReaderOf(Context);
    reader.SetKnownEnd(static_cast<std::uint64_t>(Size), Until);
    // The first request is the smaller of the size and kInitialWindow, so a file smaller than the
    // window is asked for whole.
    const auto first = std::min<std::int64_t>(Size, sftp::TSftpReadAhead::kInitialWindow);
    reader.Prefetch(0, static_cast<std::size_t>(first));
    LogInfo(fmt::format("\tlisted size {}; reading ahead {} bytes", Size, first));
  } catch (const std::exception& E) {
    // The first read asks again and reports what fails.
    LogWarning("\tread-ahead not started: " + ErrorDescription(E));
    // The half-made reader is dropped so the next read builds a fresh one.
    CancelReadAhead(Context);
  }
}

// The reader is built on first use on the main session's handle only; spread handles are added
// later by SpreadReads through AddChannels.
sftp::TSftpReadAhead& TDriveHandler::ReaderOf(TSftpFileContext& Context) {
  if (!Context.Reader) {
    // One channel waits on its own session; spread over several, every session of the client
    // handles its replies while waiting (the further handles are on sessions after the main one).
    auto await = [this, &Context](const std::function<bool()>& Ready, const std::function<void()>& Block,
                                  const std::function<bool()>& Stalled) {
      // The lambda reads Context.Reader at each wait, so once channels are added it pumps every
      // session of the client.
      sftp::AwaitSessions(*FClient, Context.Reader->Channels() > 1 ? FClient->SessionCount() : 1, Ready, Block,
                          Stalled);
    };
    Context.Reader = std::make_unique<sftp::TSftpReadAhead>(
        std::vector<sftp::TSftpReadAhead::TChannel>{{&FClient->Session(), Context.Handle}}, std::move(await));
  }
  return *Context.Reader;
}

// Without a context the request only logs; a broken symlink or a directory raises before any read.
void TDriveHandler::KitReadFile(TFsKit&, fskit::TReadFileArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo(fmt::format("FS ReadFile: [{}] {} bytes from position {}", name, Args.BytesToRead, Args.Position));
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno file context provided");
    return;
  }
  CheckConnection();
  SetLastPathname(name);
  LogInfo("\tcontext: " + ContextText(context));
  LogRealName("\treal name: ", Args.FileInfo);
  if (context->BrokenSymlink) {
    LogWarning("\tattempt to read from a broken symlink");
    RaiseSystemError(sftp::SSH_FX_FILE_CORRUPT);
  }
  if (context->IsDirectory()) {
    LogInfo("\tattempt to read from a directory");
    RaiseSystemError(sftp::SSH_FX_FILE_IS_A_DIRECTORY);
  }
  LogInfo("\thandle: " + HexBytes(context->Handle));
  // Bytes fetched with the folder are served from memory with the position clamped to their size,
  // so a read at or past the end gives 0 bytes; e.g. 100 bytes fetched, position 80 and 50 asked
  // give 20.
  if (context->Fetched) {
    const sftp::TBytes& bytes = *context->Fetched;
    const std::size_t at = static_cast<std::size_t>(std::min<std::int64_t>(Args.Position, static_cast<std::int64_t>(bytes.size())));
    Args.BytesRead = static_cast<std::uint32_t>(std::min<std::size_t>(Args.BytesToRead, bytes.size() - at));
    std::copy_n(bytes.data() + at, Args.BytesRead, Args.Buffer);
    LogInfo(fmt::format("\tbytes read ahead with the folder: {}", Args.BytesRead));
    return;
  }
  try {
    sftp::TSftpReadAhead& reader = ReaderOf(*context);
    Args.BytesRead =
        static_cast<std::uint32_t>(reader.Read(static_cast<std::uint64_t>(Args.Position), Args.Buffer, Args.BytesToRead));
    ResetKeepAliveTimer();
    LogInfo(fmt::format("\tbytes read: {}", Args.BytesRead));
    // A file with less than kSpreadAfter left when it was opened ends before further channels
    // would pay for their setup.
    const bool nearEnd = !context->SpreadTried && context->SizeAtOpen >= 0 &&
                         context->SizeAtOpen - Args.Position - static_cast<std::int64_t>(Args.BytesRead) < kSpreadAfter;
    // Spreading begins once the reader's RunLength reaches kSpreadReadsFrom, on a handle opened
    // for reading whose open was slow enough. After the first try nearEnd stays false, so
    // SpreadReads runs on each such read to take handles as sessions come up.
    if (reader.RunLength() >= static_cast<std::uint64_t>(kSpreadReadsFrom) && !nearEnd &&
        (context->AccessMode & sftp::OpenMode(TSftpOpenMode::Read)) && SpreadPays(*context))
      SpreadReads(*context, Args.FileInfo);
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// When the profile adjusts times, the access and write times seen at open are set again after each
// write. A time with zero seconds and nanoseconds was never learnt and is left out, and a failure
// is only logged since the data is written already.
void TDriveHandler::AdjustTimesAfterWrite(TSftpFileContext& Context) {
  CollectOpenTimes(Context);
  const bool hasA = Context.LastATime != 0 || Context.LastATimeNs != 0;
  const bool hasM = Context.LastMTime != 0 || Context.LastMTimeNs != 0;
  if (!FProfile->FileTimesAdjust() || (!hasA && !hasM)) return;
  LogInfo("\tadjusting LastAccessTime & LastWriteTime");
  sftp::TSftpAttributes record;
  if (hasA) {
    record.ATime = Context.LastATime;
    record.ATimeNs = Context.LastATimeNs;
    record.Set(TSftpAttributeKind::ATime);
    LogInfo("\t\tATime: " + UnixTimeText(Context.LastATime, Context.LastATimeNs));
  }
  if (hasM) {
    record.MTime = Context.LastMTime;
    record.MTimeNs = Context.LastMTimeNs;
    record.Set(TSftpAttributeKind::MTime);
    LogInfo("\t\tMTime: " + UnixTimeText(Context.LastMTime, Context.LastMTimeNs));
  }
  try {
    FClient->Session().FSetStat(Context.Handle, record);
    ResetKeepAliveTimer();
  } catch (const std::exception& E) {
    LogWarning("\t\tfailed: " + ExceptionClassName(E) + " - " + E.what());
  }
}

// Without a context the write only logs; broken symlinks and directories raise before anything is
// sent.
void TDriveHandler::KitWriteFile(TFsKit&, fskit::TWriteFileArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo(fmt::format("FS WriteFile: [{}] {} bytes to position {}", name, Args.BytesToWrite, Args.Position));
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno file context provided");
    return;
  }
  CheckConnection();
  SetLastPathname(name);
  LogInfo("\tcontext: " + ContextText(context));
  LogRealName("\treal name: ", Args.FileInfo);
  LogInfo("\thandle: " + HexBytes(context->Handle));
  if (context->BrokenSymlink) {
    LogWarning("\tattempt to write to a broken symlink");
    RaiseSystemError(sftp::SSH_FX_FILE_CORRUPT);
  }
  if (context->IsDirectory()) {
    LogInfo("\tattempt to write to a directory");
    RaiseSystemError(sftp::SSH_FX_FILE_IS_A_DIRECTORY);
  }
  const std::string path = ContextServerPath(Args.FileInfo, name);
  // An earlier write-behind failure is raised first, once per descriptor, before this write goes
  // out.
  ReportWriteError(*context, path, Args.Descriptor);
  try {
    // Bytes read ahead may cover what is written now.
    CancelReadAhead(*context);
    // Appends go to WriteAtEnd; otherwise, with write-behind on, the write is queued, else it is
    // sent and awaited.
    if (Args.ToEndOfFile) {
      WriteAtEnd(*context, path, Args);
    } else if (WriteBehindBytes > 0) {
      StartWriteBehind(*context, path, Args.Position, Args.Buffer, Args.BytesToWrite, Args.Descriptor);
    } else {
      FClient->Session().Write(context->Handle, static_cast<std::uint64_t>(Args.Position), Args.Buffer,
                               Args.BytesToWrite);
      ResetKeepAliveTimer();
    }
    context->AdjustMTime = true;
    // Reported as written in full even for write-behind, whose failure surfaces later through
    // ReportWriteError.
    Args.BytesWritten = Args.BytesToWrite;
    // A known file grows to cover the write: size 100 and 50 bytes at 120 give 170, while a write
    // inside the file keeps the size.
    if (context->Known) {
      sftp::TSftpAttributes& known = context->KnownAttributes;
      known.Size = std::max<std::uint64_t>(known.Size, static_cast<std::uint64_t>(Args.Position) + Args.BytesWritten);
      StampKnownMTime(known);
    }
    LogInfo(fmt::format("\tbytes written: {}", Args.BytesWritten));
    AdjustTimesAfterWrite(*context);
  } catch (const EFsKitError&) {
    throw;  // an earlier write's failure, already in its own kind
  } catch (const std::exception& E) {
    HandleRequestError(E, true, TPathRequest::WriteData, path);
  }
}

// The kernel puts an append at its cached size, which misses the server's end when the file
// shrank behind it (another client, or a hard link made on the server, which SFTP cannot show):
// a handle opened with the append flag lets the server choose the place. It waits for its
// answer, as the next append's place depends on it.
void TDriveHandler::WriteAtEnd(TSftpFileContext& Context, const std::string& Path, const fskit::TWriteFileArgs& Args) {
  // Queued write-behind is settled first so the append lands after it; a failure among those
  // writes is raised to this descriptor.
  if (!FinishWrites(Context)) ReportWriteError(Context, Path, Args.Descriptor);
  sftp::TSftpSession& session = FClient->Session();
  const auto position = static_cast<std::uint64_t>(Args.Position);
  // Once the current client has refused append handles, every append on it writes at the kernel's
  // offset on the main handle.
  if (FAppendRefusedBy != FClient.get()) {
    try {
      if (Context.AppendHandle.empty()) {
        LogInfo("\topening for appending: " + FormatOpenModes(TSftpOpenMode::Write | TSftpOpenMode::Append));
        // The append handle is opened once per context and kept until KitCloseFile closes it.
        Context.AppendHandle = session.OpenFile(Path, TSftpOpenMode::Write | TSftpOpenMode::Append);
        LogInfo("\tappend handle: " + HexBytes(Context.AppendHandle));
      }
      session.Write(Context.AppendHandle, position, Args.Buffer, Args.BytesToWrite);
      ResetKeepAliveTimer();
      return;
    } catch (const sftp::ESftpStatusError& E) {
      // ProFTPD refuses appending unless AllowStoreRestart is on: the kernel's offset then,
      // right unless the file shrank behind the kernel.
      if (E.Code() != static_cast<int>(sftp::SSH_FX_PERMISSION_DENIED) &&
          E.Code() != static_cast<int>(sftp::SSH_FX_OP_UNSUPPORTED))
        throw;
      LogWarning("\tappending refused; writing at the kernel's offset on this connection: " + ErrorDescription(E));
      // Recording the client keeps later appends on this connection from asking again.
      FAppendRefusedBy = FClient.get();
    }
  }
  session.Write(Context.Handle, position, Args.Buffer, Args.BytesToWrite);
  ResetKeepAliveTimer();
}

using TAsyncWrite = sftp::TSftpSession::TAsyncWrite;

// The write goes out now; the server's answer is collected later. Answers already here are
// taken in passing, and past WriteBehindBytes the oldest writes are waited for.
void TDriveHandler::StartWriteBehind(TSftpFileContext& Context, const std::string& Path, std::int64_t Position,
                                     const std::uint8_t* Buffer, std::size_t Length, std::uint64_t Descriptor) {
  // Sequential means this write starts where the last one ended; NextWriteOffset is updated for
  // every write, e.g. 4096 bytes at 0 expect the next at 4096.
  const bool sequential = Position == Context.NextWriteOffset;
  Context.NextWriteOffset = Position + static_cast<std::int64_t>(Length);
  if (!sequential && !Context.SpreadHandles.empty()) {
    // Writes on different channels may land in any order: an overlap waits for the others.
    if (!FinishWrites(Context)) ReportWriteError(Context, Path, Descriptor);
  } else if (sequential && !Context.SpreadTried && Position >= kSpreadAfter && SpreadPays(Context)) {
    OpenSpreadHandles(Context, Path);
  }
  sftp::TSftpSession* session = &FClient->Session();
  const sftp::TBytes* handle = &Context.Handle;
  if (sequential && !Context.SpreadHandles.empty()) {
    // Sequential writes rotate over the main handle and each spread handle: with two spread
    // handles, NextSpread 0, 1, 2, 3 picks main, first, second, main.
    const std::size_t pick = Context.NextSpread++ % (Context.SpreadHandles.size() + 1);
    if (pick > 0) {
      session = Context.SpreadHandles[pick - 1].Session;
      handle = &Context.SpreadHandles[pick - 1].Handle;
    }
  }
  TSftpFileContext::TPendingWrite pending;
  // A TBytes is built from the buffer range, so the job holds its own bytes.
  pending.Job = session->StartWrite(*handle, static_cast<std::uint64_t>(Position), sftp::TBytes(Buffer, Buffer + Length));
  pending.Length = Length;
  // Session stays null for the main session; FinishWrites and DropWrites resolve null to the
  // current client's session.
  if (session != &FClient->Session()) pending.Session = session;
  Context.PendingWrites.push_back(std::move(pending));
  Context.PendingWriteBytes += Length;
  if (std::find(FWritingContexts.begin(), FWritingContexts.end(), &Context) == FWritingContexts.end())
    FWritingContexts.push_back(&Context);
  // With spread handles every session of the client is pumped, since this write may sit on any of
  // them.
  if (Context.SpreadHandles.empty())
    session->ProcessPending();
  else
    FClient->ProcessPending();
  // Answers already here are always collected; while more than WriteBehindBytes are pending the
  // oldest are waited for, e.g. a 1 MB limit with 1.2 MB pending waits until 1 MB or less remain.
  if (!FinishWrites(Context, WriteBehindBytes)) ReportWriteError(Context, Path, Descriptor);
}

// A negative SpreadMinRttMs defers to the client option; e.g. 25 demands an open round trip of at
// least 25 ms.
bool TDriveHandler::SpreadPays(const TSftpFileContext& Context) {
  return Context.OpenRoundTripMs >= (SpreadMinRttMs < 0 ? FClient->Options().SpreadReadMinRttMs : SpreadMinRttMs);
}

// Marks spreading tried before anything can fail, so a refused attempt is not repeated for this
// context. TransferChannels minus one further handles are asked (none when the option is 0 or 1),
// each refusal being only logged.
void TDriveHandler::OpenSpreadHandles(TSftpFileContext& Context, const std::string& Path) {
  Context.SpreadTried = true;
  const std::size_t want = FClient->Options().TransferChannels;
  // Read and write as the file's own handle: a reader and a writer of the file share them.
  const sftp::TSftpOpenModes modes =
      Context.AccessMode & (sftp::OpenMode(TSftpOpenMode::Read) | sftp::OpenMode(TSftpOpenMode::Write));
  const auto refused = [](const std::exception& E) {
    LogWarning("\ta further channel or handle not opened: " + ErrorDescription(E));
  };
  const auto further = sftp::OpenOnFurtherSessions(*FClient, Path, modes, want > 1 ? want - 1 : 0, refused);
  for (const auto& channel : further) Context.SpreadHandles.push_back({channel.Session, channel.Handle});
  LogInfo("\ttransfers spread over " + std::to_string(Context.SpreadHandles.size() + 1) + " channels");
}

// The first call starts enough sessions to reach TransferChannels minus one, counting those up or
// opening: want 4 with one extra up and one opening gives need 3, coming 2, so one more is
// started.
void TDriveHandler::SpreadReads(TSftpFileContext& Context, const fskit::TFileInfo* Info) {
  if (!Context.SpreadTried) {
    Context.SpreadTried = true;
    const std::size_t want = FClient->Options().TransferChannels;
    const std::size_t need = want > 1 ? want - 1 : 0;
    const std::size_t coming = FClient->SessionCount() - 1 + FClient->OpeningSessions();
    try {
      if (coming < need) FClient->StartSessions(need - coming);
      Context.SpreadAsking = need > 0;
    } catch (const std::exception& E) {
      LogWarning("\tfurther channels not opened: " + ErrorDescription(E));
    }
  }
  if (Context.SpreadAsking) {
    const std::string path = ContextServerPath(Info, Info ? Info->FileName : std::string());
    AdvanceSpreadReads(Context, path);
    // After a run of SpreadReadsAwaitAfter it stops waiting for sessions piecemeal: FinishSessions
    // brings the rest up, the OPENs go out on them, and SettleSpreadOpens waits for whatever
    // remains.
    if (Context.SpreadAsking && Context.Reader &&
        Context.Reader->RunLength() >= static_cast<std::uint64_t>(SpreadReadsAwaitAfter)) {
      try {
        FClient->FinishSessions();
        AdvanceSpreadReads(Context, path);  // the OPENs on every session now up
      } catch (const std::exception& E) {
        LogWarning("\tfurther channels not opened: " + ErrorDescription(E));
      }
      if (Context.SpreadAsking) {
        SettleSpreadOpens(Context);
        LogInfo("\ttransfers spread over " + std::to_string(Context.SpreadHandles.size() + 1) + " channels");
      }
    }
  }
  // Handles past ReaderSpread are new since the last call and are added to the reader once;
  // ReaderSpread then marks them taken.
  if (!Context.Reader || Context.ReaderSpread >= Context.SpreadHandles.size()) return;
  std::vector<sftp::TSftpReadAhead::TChannel> more;
  for (std::size_t i = Context.ReaderSpread; i < Context.SpreadHandles.size(); ++i)
    more.push_back({Context.SpreadHandles[i].Session, Context.SpreadHandles[i].Handle});
  Context.Reader->AddChannels(more);
  Context.ReaderSpread = Context.SpreadHandles.size();
  LogInfo(fmt::format("\treads spread over {} channels", Context.Reader->Channels()));
}

namespace {

// Recovers the typed open job from the untyped Job pointer of a spread open.
sftp::TSftpSession::TAsyncOpen OpenJob(const TSftpFileContext::TSpreadOpen& Open) {
  return std::static_pointer_cast<sftp::TSftpSession::TAsyncOpen::element_type>(Open.Job);
}

}  // namespace

// Waits for the OPEN's answer and keeps the handle; a refused OPEN is only logged, leaving that
// session out of the spread.
void TDriveHandler::TakeSpreadOpen(TSftpFileContext& Context, const TSftpFileContext::TSpreadOpen& Open) {
  try {
    Context.SpreadHandles.push_back({Open.Session, Open.Session->FinishOpenFile(OpenJob(Open))});
  } catch (const std::exception& E) {
    LogWarning("\ta further handle not opened: " + ErrorDescription(E));
  }
}

// Sends the OPEN on every further session that has come up since the last look and takes the
// handles that have come, all without waiting for the server.
void TDriveHandler::AdvanceSpreadReads(TSftpFileContext& Context, const std::string& Path) {
  const std::size_t want = FClient->Options().TransferChannels;
  const sftp::TSftpOpenModes modes =
      Context.AccessMode & (sftp::OpenMode(TSftpOpenMode::Read) | sftp::OpenMode(TSftpOpenMode::Write));
  try {
    const std::size_t opening = FClient->PollSessions();
    // Session 0 is the main one; each further session up to TransferChannels minus one gets at
    // most one OPEN, SpreadAsked recording which.
    for (std::size_t i = 1; i < FClient->SessionCount() && i < want; ++i) {
      sftp::TSftpSession* session = &FClient->SessionAt(i);
      if (std::find(Context.SpreadAsked.begin(), Context.SpreadAsked.end(), session) != Context.SpreadAsked.end())
        continue;
      Context.SpreadAsked.push_back(session);
      try {
        Context.SpreadOpening.push_back({session, session->StartOpenFile(Path, modes)});
      } catch (const std::exception& E) {
        // A send failure on a live connection skips that session; on a lost connection the outer
        // handler ends the asking.
        if (!FClient->IsConnected()) throw;
        LogWarning("\ta further handle not opened: " + ErrorDescription(E));
      }
    }
    // Answered OPENs are taken and removed; unanswered ones stay for a later call.
    for (auto it = Context.SpreadOpening.begin(); it != Context.SpreadOpening.end();) {
      it->Session->ProcessPending();
      if (!it->Session->IsOpenDone(OpenJob(*it))) {
        ++it;
        continue;
      }
      TakeSpreadOpen(Context, *it);
      it = Context.SpreadOpening.erase(it);
    }
    // Asking ends once every wanted session was asked, or PollSessions reports none still opening,
    // and no OPEN is outstanding; e.g. want 3 needs two asked sessions.
    const bool allAsked = Context.SpreadAsked.size() + 1 >= want || opening == 0;
    if (allAsked && Context.SpreadOpening.empty()) {
      Context.SpreadAsking = false;
      LogInfo("\ttransfers spread over " + std::to_string(Context.SpreadHandles.size() + 1) + " channels");
    }
  } catch (const std::exception& E) {
    // The read itself went well; the next request meets the lost connection.
    LogWarning("\tfurther channels not opened: " + ErrorDescription(E));
    Context.SpreadAsking = false;
  }
}

// Waits for each outstanding OPEN whose session still exists, then ends asking for good; the
// spread stays with whatever handles came.
void TDriveHandler::SettleSpreadOpens(TSftpFileContext& Context) {
  for (const auto& open : Context.SpreadOpening)
    if (HasSession(open.Session)) TakeSpreadOpen(Context, open);
  Context.SpreadOpening.clear();
  Context.SpreadAsked.clear();
  Context.SpreadAsking = false;
}

// Compares addresses with the client's live sessions, so a pointer to a session closed since is
// found gone without being dereferenced.
bool TDriveHandler::HasSession(const sftp::TSftpSession* Session) {
  if (!FClient) return false;
  for (std::size_t i = 0; i < FClient->SessionCount(); ++i)
    if (&FClient->SessionAt(i) == Session) return true;
  return false;
}

// Closes the handles of OPENs sent for contexts already closed, once the server answers. Entries
// of an older generation or a vanished session are dropped without touching their session.
void TDriveHandler::CloseUnclaimedOpens() {
  if (FUnclaimedOpens.empty()) return;
  std::uint32_t generation;
  {
    // FGeneration is read under FGateLock, the lock that guards it.
    std::lock_guard<std::mutex> lock(FGateLock);
    generation = FGeneration;
  }
  for (auto it = FUnclaimedOpens.begin(); it != FUnclaimedOpens.end();) {
    sftp::TSftpSession* session = it->Open.Session;
    if (it->Generation != generation || !HasSession(session)) {
      it = FUnclaimedOpens.erase(it);  // gone with its session
      continue;
    }
    const auto job = OpenJob(it->Open);
    try {
      session->ProcessPending();
      // Unanswered OPENs stay listed for a later call.
      if (!session->IsOpenDone(job)) {
        ++it;
        continue;
      }
      const sftp::TBytes handle = session->FinishOpenFile(job);
      // The close is not awaited; a failure only reaches the log.
      session->CloseLater(handle, [hex = HexBytes(handle)](const std::exception& E) {
        LogWarning("\tclosing handle " + hex + " failed: " + ErrorDescription(E));
      });
    } catch (const std::exception& E) {
      LogWarning("\ta further handle not closed: " + ErrorDescription(E));
    }
    it = FUnclaimedOpens.erase(it);
  }
}

void TDriveHandler::CloseSpreadHandles(TSftpFileContext& Context) {
  // OPENs still unanswered are not waited for: their handles are closed when they come.
  for (const auto& open : Context.SpreadOpening)
    if (HasSession(open.Session)) FUnclaimedOpens.push_back({open, Context.Generation});
  Context.SpreadOpening.clear();
  // The OPENs handed over just now, and older ones, are closed here if already answered.
  CloseUnclaimedOpens();
  for (const auto& spread : Context.SpreadHandles) {
    // Handles whose session is gone are skipped.
    if (!HasSession(spread.Session)) continue;
    try {
      spread.Session->CloseLater(spread.Handle, [hex = HexBytes(spread.Handle)](const std::exception& E) {
        LogWarning("\tclosing handle " + hex + " failed: " + ErrorDescription(E));
      });
    } catch (const std::exception& E) {
      LogWarning("\tclosing a further handle failed: " + ErrorDescription(E));
    }
  }
  // Spread state is reset so a later use of the context starts over.
  Context.ForgetSpread();
}

// Collects write-behind answers oldest first. KeepBytes 0 waits for every job; a positive
// KeepBytes waits while more bytes than that are pending and otherwise only takes answers already
// here. Returns false if any job failed; a failure is kept in WriteError when none is kept yet or
// the kept one was already told.
bool TDriveHandler::FinishWrites(TSftpFileContext& Context, std::size_t KeepBytes) {
  bool ok = true;
  while (!Context.PendingWrites.empty()) {
    // Copied, as the entry is popped before its answer is awaited.
    const auto front = Context.PendingWrites.front();
    const TAsyncWrite job = std::static_pointer_cast<sftp::TSftpSession::TWriteJob>(front.Job);
    if (!FClient) {
      DropWrites(Context);
      break;
    }
    // KeepBytes 0 waits for all, also for the FSETSTATs that count no bytes.
    if (front.Session && !HasSession(front.Session)) {
      DropWrites(Context);
      break;
    }
    sftp::TSftpSession& session = front.Session ? *front.Session : FClient->Session();
    if (KeepBytes > 0 && Context.PendingWriteBytes <= KeepBytes && !session.IsWriteDone(job)) break;
    // Popped before finishing, so a job that throws still leaves the queue and the pending byte
    // count.
    Context.PendingWrites.pop_front();
    Context.PendingWriteBytes -= front.Length;
    try {
      try {
        // Spread over channels, every session takes its replies (and sends what they make room
        // for) while this one is waited for.
        if (!Context.SpreadHandles.empty() && !session.IsWriteDone(job))
          sftp::AwaitSessions(*FClient, FClient->SessionCount(), [&] { return session.IsWriteDone(job); }, [] {},
                              [] { return false; });
        session.FinishWrite(job);
        ResetKeepAliveTimer();
      } catch (const sftp::ESftpStatusError& E) {
        if (!(front.Forgivable && IsForgivableAttributeRefusal(E.Code()))) throw;
        LogWarning("\ttimes not set, ignored: " + ErrorDescription(E));
      }
    } catch (const std::exception& E) {
      ok = false;
      LogWarning("\twrite-behind failed: " + ErrorDescription(E));
      // A failure after one already told is news to every descriptor again.
      if (!Context.WriteError || !Context.WriteErrorTold.empty()) {
        Context.WriteError = std::current_exception();
        Context.WriteErrorTold.clear();
      }
      if (IsConnectionLost(E) || !IsConnected()) {
        DropWrites(Context);
        HandleRequestError(E, false);  // the drive stops now, not at the next request
        break;
      }
    }
  }
  // The context leaves the writing list only once its queue is empty.
  if (Context.PendingWrites.empty())
    FWritingContexts.erase(std::remove(FWritingContexts.begin(), FWritingContexts.end(), &Context),
                           FWritingContexts.end());
  return ok;
}

// Each context is waited for fully, with KeepBytes 0.
void TDriveHandler::FinishAllWrites() {
  const auto writing = FWritingContexts;  // FinishWrites takes finished ones off the list
  for (TSftpFileContext* context : writing) FinishWrites(*context);
}

// Cancels each pending job on its session while that session exists, then empties the queue and
// takes the context off the writing list; the bytes are lost and no error is recorded here.
void TDriveHandler::DropWrites(TSftpFileContext& Context) {
  for (const auto& pending : Context.PendingWrites) {
    try {
      const auto job = std::static_pointer_cast<sftp::TSftpSession::TWriteJob>(pending.Job);
      if (pending.Session) {
        if (HasSession(pending.Session)) pending.Session->CancelWrite(job);
      } else if (FClient) {
        FClient->Session().CancelWrite(job);
      }
    } catch (const std::exception&) {
      // no session any more: nothing of it can be sent
    }
  }
  Context.PendingWrites.clear();
  Context.PendingWriteBytes = 0;
  FWritingContexts.erase(std::remove(FWritingContexts.begin(), FWritingContexts.end(), &Context),
                         FWritingContexts.end());
}

// Raises the kept write failure to each descriptor once; descriptor 0 is never recorded, so it is
// told every time. A lost connection becomes ERROR_UNEXP_NET_ERR after CheckConnection; other
// failures are mapped as a WriteData failure on Path.
void TDriveHandler::ReportWriteError(TSftpFileContext& Context, const std::string& Path, std::uint64_t Descriptor) {
  if (!Context.WriteError) return;
  auto& told = Context.WriteErrorTold;
  if (Descriptor != 0 && std::find(told.begin(), told.end(), Descriptor) != told.end()) return;
  if (Descriptor != 0) told.push_back(Descriptor);
  const std::exception_ptr error = Context.WriteError;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& E) {
    LogWarning("\tan earlier write failed: " + ErrorDescription(E));
    if (IsConnectionLost(E) || !IsConnected()) {
      CheckConnection();
      throw EFsKitError(fskit::ERROR_UNEXP_NET_ERR);  // the drive is already stopping
    }
    HandleRequestError(E, true, TPathRequest::WriteData, Path);
  }
}

// close(2) and fsync(2): what was written must be on the server before they return, and a
// write that failed after it was answered fails them. fsync also asks the server to put the
// file on its disk where it can.
void TDriveHandler::KitFlushFileBuffers(TFsKit&, fskit::TFlushFileArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  // Directories and files without a context have nothing to flush.
  if (!context || context->IsDirectory()) return;
  // With nothing queued, no kept error and no sync asked, the flush returns without a log line or
  // a round trip.
  if (context->PendingWrites.empty() && !context->WriteError && !Args.Sync) return;
  LogInfo(fmt::format("FS FlushFileBuffers: [{}]{}", name, Args.Sync ? "; sync" : ""));
  LogInfo("\tcontext: " + ContextText(context));
  FinishWrites(*context);
  ReportWriteError(*context, ContextServerPath(Args.FileInfo, name), Args.Descriptor);
  // The fsync goes out only for a sync on a handle, over a live connection, when the session
  // reports fsync support.
  if (!Args.Sync || context->Handle.empty() || !IsConnected() || !FClient->Session().HasFsync()) return;
  try {
    FClient->Session().Fsync(context->Handle);
    ResetKeepAliveTimer();
    LogInfo("\tstored by the server");
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// Only logs; the context and its handles are released in KitCloseFile.
void TDriveHandler::KitCleanupFile(TFsKit& Sender, fskit::TFileArgs& Args) {
  LogInfo("FS CleanupFile: [" + (Args.FileInfo ? Args.FileInfo->FileName : std::string()) + "]");
  LogProcessName(Sender);
  if (TSftpFileContext* context = ContextOf(Args.FileInfo)) {
    LogInfo("\tcontext: " + ContextText(context));
    LogRealName("\treal name: ", Args.FileInfo);
  } else {
    LogWarning("\tno context specified");
  }
}

// Sets back by path the times seen at open once data was written; an empty FSupportedAttributes
// counts as allowing every kind. AddStoredTime leaves out times never learnt, and an empty record
// sends nothing.
void TDriveHandler::AdjustTimesAtClose(TSftpFileContext& Context, const fskit::TFileInfo* Info,
                                       const std::string& FileName) {
  CollectOpenTimes(Context);
  LogInfo("\tadjusting LastAccessTime, LastWriteTime, LastChangeTime");
  const sftp::TSftpAttributeKinds s = FSupportedAttributes;
  const auto supported = [&](TSftpAttributeKind K) { return s.Empty() || s.Has(K); };
  if (!(supported(TSftpAttributeKind::ATime) || supported(TSftpAttributeKind::MTime) ||
        supported(TSftpAttributeKind::CATime))) {
    LogInfo("\tATime, MTime and CATime not supported; adjustment bypassed");
    return;
  }
  const std::string path = ContextServerPath(Info, FileName);
  sftp::TSftpAttributes record;
  AddStoredTime(record, TSftpAttributeKind::ATime, "ATime", "LastAccessTime", Context.LastATime, Context.LastATimeNs,
                &sftp::TSftpAttributes::ATime, &sftp::TSftpAttributes::ATimeNs);
  AddStoredTime(record, TSftpAttributeKind::MTime, "MTime", "LastWriteTime", Context.LastMTime, Context.LastMTimeNs,
                &sftp::TSftpAttributes::MTime, &sftp::TSftpAttributes::MTimeNs);
  AddStoredTime(record, TSftpAttributeKind::CATime, "CATime", "LastChangeTime", Context.LastCATime,
                Context.LastCATimeNs, &sftp::TSftpAttributes::CATime, &sftp::TSftpAttributes::CATimeNs);
  if (record.Kinds.Empty()) return;
  try {
    // By path, since the handle's close has already been queued.
    FClient->Session().SetStat(path, record);
    ResetKeepAliveTimer();
    if (record.Has(TSftpAttributeKind::ATime)) LogInfo("\t\tATime: " + UnixTimeText(record.ATime, record.ATimeNs));
    if (record.Has(TSftpAttributeKind::MTime)) LogInfo("\t\tMTime: " + UnixTimeText(record.MTime, record.MTimeNs));
    if (record.Has(TSftpAttributeKind::CATime)) LogInfo("\t\tCATime: " + UnixTimeText(record.CATime, record.CATimeNs));
  } catch (const std::exception& E) {
    LogWarning("\t\tfailed: " + ExceptionClassName(E) + " - " + E.what());
  }
}

// One stored time into the record when the server takes that kind and a value was stored.
void TDriveHandler::AddStoredTime(sftp::TSftpAttributes& Record, TSftpAttributeKind Kind, const char* KindName,
                                  const char* TimeName, std::int64_t Seconds, std::uint32_t Nanoseconds,
                                  std::int64_t sftp::TSftpAttributes::*RecordSeconds,
                                  std::uint32_t sftp::TSftpAttributes::*RecordNanoseconds) {
  // An empty supported set counts as supporting every kind.
  if (!FSupportedAttributes.Empty() && !FSupportedAttributes.Has(Kind)) {
    LogInfo(fmt::format("\t{} not supported; {} not adjusted", KindName, TimeName));
    return;
  }
  if (Seconds == 0 && Nanoseconds == 0) return;
  Record.*RecordSeconds = Seconds;
  Record.*RecordNanoseconds = Nanoseconds;
  Record.Set(Kind);
}

// Only the last descriptor, at Counter 1, tears down the known entry, pending writes, read-ahead,
// spread and server handles and the time adjustment; earlier closes only count down.
void TDriveHandler::KitCloseFile(TFsKit&, fskit::TFileArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo("FS CloseFile: [" + name + "]");
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno context specified");
    return;
  }
  LogInfo("\tcontext: " + ContextText(context));
  LogRealName("\treal name: ", Args.FileInfo);
  const auto closeLater = [this](const sftp::TBytes& Handle) {
    FClient->Session().CloseLater(Handle, [hex = HexBytes(Handle)](const std::exception& E) {
      LogWarning("\tclosing handle " + hex + " failed: " + ErrorDescription(E));
    });
  };
  // Forgotten even without a connection, so KnownAttributes stops answering for a closing file.
  if (context->Counter == 1) ForgetKnown(*context, Args.FileInfo);
  if (IsConnected() && context->Counter == 1) {
    // Anything still pending is waited for here, and failures are only logged, not raised from the
    // close.
    if (!FinishWrites(*context)) LogWarning("\twrites failed before the close");
    // Jobs left behind by a break in FinishWrites are cancelled.
    if (!context->PendingWrites.empty()) DropWrites(*context);
    CancelReadAhead(*context);  // before the handles its pieces use are closed
    CloseSpreadHandles(*context);
    try {
      if (!context->BrokenSymlink && !context->Handle.empty()) {
        // The program learnt all it can at the flush (its writes are stored by now), so the
        // next request does not wait for this answer; the server keeps the order.
        closeLater(context->Handle);
        LogInfo("\tclosed");
      }
      if (!context->AppendHandle.empty()) closeLater(context->AppendHandle);
      context->AppendHandle.clear();
      if (FProfile->FileTimesAdjust() && context->AdjustMTime) {
        AdjustTimesAtClose(*context, Args.FileInfo, name);
        context->AdjustMTime = false;
      }
    } catch (const std::exception& E) {
      LogWarning("\tfailed: " + ErrorDescription(E));
    }
  } else if (context->Counter == 1) {
    context->ForgetReader();  // the session is gone with its replies
    context->ForgetSpread();
    context->TimesJob.reset();
    if (!context->PendingWrites.empty()) {
      LogWarning(fmt::format("\t{} bytes of writes not stored: no connection", context->PendingWriteBytes));
      DropWrites(*context);
    }
  }
  if (context->Counter == 1) {  // every descriptor had its flush
    context->WriteError = nullptr;
    context->WriteErrorTold.clear();
  }
  // A file marked for deletion keeps its context when the count reaches 0: Release is told not to
  // free it, and UserContext keeps pointing at it.
  const bool deleting = Args.FileInfo->DeleteFile;
  if (!context->Release(!deleting)) {
    LogInfo(fmt::format("\tdecreased counter: {}", context->Counter));
  } else if (deleting) {
    LogWarning("\tthe file is about to be deleted; context will be destroyed later");
  } else {
    LogInfo("\tcontext destroyed");
    // Cleared so nothing reaches the freed context through this FileInfo.
    Args.FileInfo->UserContext = nullptr;
  }
}

void TDriveHandler::KitSetAllocationSize(TFsKit&, fskit::TSizeArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo(fmt::format("FS SetAllocationSize: [{}]; size = {}", name, Args.Size));
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno file context specified");
    return;
  }
  LogInfo("\tcontext: " + ContextText(context));
  LogRealName("\treal name: ", Args.FileInfo);
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  // Once the server answered OP_UNSUPPORTED, FReallocSupported stays false and later calls return
  // at once.
  if (!FReallocSupported) {
    LogWarning("\treallocation not supported; skipped");
    return;
  }
  CheckConnection();
  SetLastPathname(name);
  if (context->IsDirectory()) {
    LogWarning("\tattempt to realloc directory size");
    RaiseSystemError(sftp::SSH_FX_FILE_IS_A_DIRECTORY);
  }
  sftp::TSftpAttributes record;
  record.AllocationSize = static_cast<std::uint64_t>(Args.Size);
  record.Set(TSftpAttributeKind::ASize);
  LogInfo("\thandle: " + HexBytes(context->Handle));
  try {
    FClient->Session().FSetStat(context->Handle, record);
    ResetKeepAliveTimer();
    LogInfo("\tallocation size applied");
  } catch (const sftp::ESftpStatusError& E) {
    // OP_UNSUPPORTED and plain FAILURE are both ignored, only the first switching reallocation
    // off; other statuses go to HandleRequestError.
    if (E.Code() == static_cast<int>(sftp::SSH_FX_OP_UNSUPPORTED)) {
      LogWarning("\tnot supported, ignored: " + ErrorDescription(E));
      FReallocSupported = false;
      return;
    }
    LogWarning("\tfailed: " + ErrorDescription(E));
    if (E.Code() == static_cast<int>(sftp::SSH_FX_FAILURE)) {
      LogWarning("\tfailure; ignored: " + ErrorDescription(E));
      return;
    }
    HandleRequestError(E, true);
  } catch (const std::exception& E) {
    LogWarning("\tfailed: " + ErrorDescription(E));
    HandleRequestError(E, true);
  }
}

void TDriveHandler::KitSetEndOfFile(TFsKit&, fskit::TSizeArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo(fmt::format("FS SetEndOfFile: [{}]; size = {}", name, Args.Size));
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno file context specified");
    return;
  }
  LogInfo("\tcontext: " + ContextText(context));
  LogRealName("\treal name: ", Args.FileInfo);
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  CheckConnection();
  SetLastPathname(name);
  if (context->IsDirectory()) {
    LogWarning("\tattempt to resize a directory");
    RaiseSystemError(sftp::SSH_FX_FILE_IS_A_DIRECTORY);
  }
  sftp::TSftpAttributes record;
  record.Size = static_cast<std::uint64_t>(Args.Size);
  record.Set(TSftpAttributeKind::Size);
  LogInfo("\thandle: " + HexBytes(context->Handle));
  LogInfo("\tattempt to apply by handle");
  // Read-ahead is dropped first, as bytes fetched before the resize may no longer match the file.
  CancelReadAhead(*context);
  try {
    FClient->Session().FSetStat(context->Handle, record);
    ResetKeepAliveTimer();
    LogInfo("\tfile size applied");
    // A known file takes the exact new size, shrinking or growing, and the local clock as its
    // write time.
    if (context->Known) {
      context->KnownAttributes.Size = static_cast<std::uint64_t>(Args.Size);
      StampKnownMTime(context->KnownAttributes);
    }
  } catch (const sftp::ESftpStatusError& E) {
    LogWarning("\tfailed: " + ErrorDescription(E));
    // OP_UNSUPPORTED is ignored only on a handle opened with Create; any other case raises the
    // status as a system error.
    if (E.Code() == static_cast<int>(sftp::SSH_FX_OP_UNSUPPORTED) &&
        (context->AccessMode & sftp::OpenMode(TSftpOpenMode::Create))) {
      LogWarning("\tnot supported, ignored: " + ErrorDescription(E));
      return;
    }
    RaiseSystemError(static_cast<std::uint32_t>(E.Code()));
  }
}

}  // namespace ferrodisk
