// The callbacks that rename, delete and link objects on the volume and change their times,
// attributes and owners.
#include <fmt/format.h>

#include <random>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerCallbacksData.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpSession.h"

namespace ferrodisk {

using fskit::EFsKitError;
using fskit::TFsKit;
using sftp::TSftpAttributeKind;

namespace {

// A null info, or one with no user context, gives a null context.
TSftpFileContext* ContextOf(const fskit::TFileInfo* Info) {
  return Info ? static_cast<TSftpFileContext*>(Info->UserContext) : nullptr;
}

bool StatusIs(const sftp::ESftpStatusError& E, std::uint32_t Status) { return E.Code() == static_cast<int>(Status); }

}  // namespace

// One rename request. Replacing an existing target goes through the atomic forms the server
// offers; without one, a plain rename that refuses existing targets.
static void SendRename(sftp::TSftpSession& Session, const std::string& OldPath, const std::string& NewPath, bool Replace) {
  // The posix-rename extension is preferred to rename flags. Without Replace the plain request is
  // sent even when an extension exists, so an existing target makes it fail and the caller's error
  // path decides what follows.
  if (Replace && Session.HasPosixRename())
    Session.PosixRename(OldPath, NewPath);
  else if (Replace && Session.SupportsRenameFlags())
    Session.Rename(OldPath, NewPath, sftp::SSH_FXF_RENAME_OVERWRITE | sftp::SSH_FXF_RENAME_NATIVE);
  else
    Session.Rename(OldPath, NewPath);
}

// The LSTAT asks for no attribute kinds, since only the type is wanted. Any status error counts as
// no target. A link, even one to a folder, counts as a file because LSTAT does not follow it. A
// folder is listed, and any entry besides the dots makes it full.
TDriveHandler::TRenameTarget TDriveHandler::InspectRenameTarget(const std::string& Path) {
  try {
    sftp::TSftpSession& session = FClient->Session();
    sftp::TSftpAttributes record;
    try {
      record = session.LStat(Path, sftp::TSftpAttributeKinds{});
    } catch (const sftp::ESftpStatusError&) {
      return TRenameTarget::None;
    }
    if (record.FileType != sftp::TSftpFileType::Directory) return TRenameTarget::File;
    for (const auto& entry : session.ListDirectory(Path))
      if (entry.Name != "." && entry.Name != "..") return TRenameTarget::FullFolder;
    return TRenameTarget::EmptyFolder;
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
  return TRenameTarget::None;
}

// The existing target is moved to a temporary name in its own folder, and then the old object is
// renamed onto the freed name. On success the temporary object is deleted; on failure it is
// renamed back so the target is restored.
void TDriveHandler::RenameWorkaround(const fskit::TRenameOrMoveArgs& Args, const std::string& OldPath,
                                     const std::string& NewPath, bool TargetIsFolder) {
  LogInfo("\ttrying \"rename workaround\"");
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  std::random_device random;
  // The temporary name is a random 32-bit value as eight hex digits, for example 0x1a2b3c4d giving
  // "1a2b3c4d.tmp".
  const std::string name = fmt::format("{:08x}.tmp", static_cast<std::uint32_t>(random()));
  LogInfo("\t\ttemporary filename: " + name);
  const std::string tempPath = IncludeTrailingSlash(ExtractServerParent(NewPath)) + name;
  LogInfo("\t\ttemporary pathname: " + tempPath);
  // The temporary name stays on the server when a step below fails: a lookup of it must ask.
  const std::string tempName = Args.NewFileName.substr(0, Args.NewFileName.find_last_of('\\') + 1) + name;
  // The name is recorded as added, so the names cache cannot report it absent while it exists on
  // the server.
  FListings.Names().Added(tempName);
  sftp::TSftpSession& session = FClient->Session();
  LogInfo("\trenaming new " + NewPath + " to temp " + tempPath);
  try {
    session.Rename(NewPath, tempPath);
    ResetKeepAliveTimer();
    LogInfo("\t\tsucceeded");
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
  bool moved = false;
  // The default status is used when the failure carries no SFTP status.
  std::uint32_t moveStatus = sftp::SSH_FX_FAILURE;
  LogInfo("\trenaming/moving old " + OldPath + " to new " + NewPath);
  try {
    session.Rename(OldPath, NewPath);
    ResetKeepAliveTimer();
    LogInfo("\t\tsucceeded");
    if (Args.FileInfo) FListings.Names().Removed(Args.FileInfo->FileName);
    if (context && (NeedsCaseLookup() || !context->RealName.empty())) context->RealName = NewPath;
    SetLastPathname(NewPath);
    moved = true;
  } catch (const std::exception& E) {
    if (const auto* status = dynamic_cast<const sftp::ESftpStatusError*>(&E))
      moveStatus = static_cast<std::uint32_t>(status->Code());
    // The flag is true only for a lost connection. Any other failure lets the restore below run
    // before moveStatus is raised.
    HandleRequestError(E, IsConnectionLost(E));
  }
  // Errors here are only logged, except a lost connection. The temporary name is dropped from the
  // names cache only when the cleanup succeeded, so a leftover object stays visible to lookups.
  try {
    if (moved) {
      LogInfo("\tdeleting temp " + tempPath);
      // An empty-folder target is set aside as a folder, so it needs RemoveDirectory rather than
      // RemoveFile.
      if (TargetIsFolder)
        session.RemoveDirectory(tempPath);
      else
        session.RemoveFile(tempPath);
    } else {
      LogInfo("\trenaming temp " + tempPath + " back to new " + NewPath);
      session.Rename(tempPath, NewPath);
    }
    ResetKeepAliveTimer();
    LogInfo("\t\tsucceeded");
    FListings.Names().Removed(tempName);
  } catch (const std::exception& E) {
    if (IsConnectionLost(E)) HandleRequestError(E, true);
    LogWarning("\t\tfailed: " + ErrorDescription(E));
  }
  // The caller asked for the name to change; a move that did not happen is no success.
  if (!moved) RaiseSystemError(moveStatus);
}

// The target name is checked against the block rules, and under case lookup its parent folder is
// resolved. One rename is sent, retried once with the source resolved case-insensitively. A
// refused replace may end in the rename workaround.
void TDriveHandler::KitRenameOrMoveFile(TFsKit&, fskit::TRenameOrMoveArgs& Args) {
  const std::string oldName = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo("FS RenameOrMoveFile: [" + oldName + "] to [" + Args.NewFileName + "]");
  CheckConnection();
  SetLastPathname(oldName);
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  std::string oldPath = ContextServerPath(Args.FileInfo, oldName);
  LogInfo("\told pathname: " + oldPath);
  std::string newPath = ToServerPath(Args.NewFileName);
  LogInfo("\tnew pathname: " + newPath);
  if (context) {
    LogInfo("\tcontext: " + ContextText(context));
    LogInfo(context->IsDirectory() ? "directory" : "file");
    // With a context the block rules know whether the object is a folder; without one they go by
    // name alone.
    if (FProfile->IsBlocked(Args.NewFileName, context->IsDirectory())) {
      LogInfo("\tnew filename blocked");
      throw EFsKitError(fskit::ERROR_INVALID_NAME);
    }
  } else {
    LogInfo("\tcontext: empty");
    if (FProfile->IsBlocked(Args.NewFileName)) {
      LogInfo("\tnew filename blocked");
      throw EFsKitError(fskit::ERROR_INVALID_NAME);
    }
  }
  try {
    // Under case lookup the parent folder must exist as written or resolve. The last component
    // keeps the spelling the program asked for.
    if (NeedsCaseLookup()) {
      std::string parent = ExtractServerParent(newPath);
      LogInfo("\tchecking target folder: " + parent);
      if (!PathExists(parent) && !ResolveCaseInsensitivePath(parent)) throw EFsKitError(fskit::ERROR_PATH_NOT_FOUND);
      newPath = IncludeTrailingSlash(parent) + LastServerName(Args.NewFileName);
      LogInfo("\tnew pathname: " + newPath);
    }
    sftp::TSftpSession& session = FClient->Session();
    LogInfo("\trenaming or moving");
    try {
      SendRename(session, oldPath, newPath, Args.ReplaceIfExists);
    } catch (const sftp::ESftpStatusError& E) {
      // Only a missing source under case lookup is retried, and only once, with the source path
      // resolved case-insensitively.
      if (!(NeedsCaseLookup() && StatusIs(E, sftp::SSH_FX_NO_SUCH_FILE))) throw;
      LogWarning("\t\toriginal file not found");
      std::string resolved = oldPath;
      if (!ResolveCaseInsensitivePath(resolved)) throw;
      oldPath = resolved;
      LogInfo("\told pathname: " + oldPath);
      LogInfo("\trenaming or moving");
      SendRename(session, oldPath, newPath, Args.ReplaceIfExists);
    }
    ResetKeepAliveTimer();
    LogInfo("\t\tsucceeded");
    // The old volume name is removed from the names cache. The context's real name follows the
    // move whenever it is in use, so later by-name requests reach the new path.
    FListings.Names().Removed(oldName);
    if (context && (NeedsCaseLookup() || !context->RealName.empty())) context->RealName = newPath;
    SetLastPathname(newPath);
  } catch (const EFsKitError&) {
    throw;
  } catch (const sftp::ESftpStatusError& E) {
    // A refusal that may mean "target exists" leads to the workaround path only when replacing was
    // asked for and the connection is still up. Anything else is reported against the target path.
    const bool refused = StatusIs(E, sftp::SSH_FX_FILE_ALREADY_EXISTS) || StatusIs(E, sftp::SSH_FX_FAILURE);
    if (!refused || !Args.ReplaceIfExists || !IsConnected())
      HandleRequestError(E, true, TPathRequest::RenameTarget, newPath);
    // A folder that still holds entries is never replaced, and says so; anything else is set
    // aside only when the profile asks for it.
    const TRenameTarget target = InspectRenameTarget(newPath);
    if (target == TRenameTarget::FullFolder) {
      LogError(ErrorDescription(E));
      LogWarning("\t\ttarget folder not empty");
      throw EFsKitError(fskit::ERROR_DIR_NOT_EMPTY);
    }
    // The workaround runs only when the target exists and the profile enables it. An empty folder
    // as target makes the temporary object be removed as a folder.
    if (target == TRenameTarget::None || !FProfile->UseRenameWorkaround()) HandleRequestError(E, true);
    LogWarning("\t\tfailed: " + ErrorDescription(E));
    RenameWorkaround(Args, oldPath, newPath, target == TRenameTarget::EmptyFolder);
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// The read-only check comes first, then the block rules and the connection. The link target is
// sent as given, without conversion to a server path.
void TDriveHandler::KitCreateSymlink(TFsKit&, fskit::TCreateSymlinkArgs& Args) {
  LogInfo("FS CreateSymlink: [" + Args.FileName + "] to [" + Args.Target + "]");
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  if (FProfile->IsBlocked(Args.FileName)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_INVALID_NAME);
  }
  CheckConnection();
  SetLastPathname(Args.FileName);
  try {
    const std::string path = ToServerPath(Args.FileName);
    LogInfo("\tcreating symlink [" + path + "]");
    FClient->Session().Symlink(path, Args.Target);
    ResetKeepAliveTimer();
    LogInfo("\tsucceeded");
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// Both names must pass the block rules. Support for hard links is checked before any request. The
// case retry applies to the source only; the new path is sent as converted.
void TDriveHandler::KitCreateHardLink(TFsKit&, fskit::TCreateHardLinkArgs& Args) {
  LogInfo("FS CreateHardLink: [" + Args.FileName + "] as [" + Args.NewFileName + "]");
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  if (FProfile->IsBlocked(Args.FileName) || FProfile->IsBlocked(Args.NewFileName)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_INVALID_NAME);
  }
  CheckConnection();
  SetLastPathname(Args.FileName);
  if (!FClient->Session().HasHardlink()) {
    LogWarning("\thard links not supported by the server");
    throw EFsKitError(fskit::ERROR_NOT_SUPPORTED);
  }
  try {
    std::string path = ToServerPath(Args.FileName);
    const std::string newPath = ToServerPath(Args.NewFileName);
    LogInfo("\tlinking [" + path + "] as [" + newPath + "]");
    WithCaseRetry(path, [&](const std::string& P) { FClient->Session().Hardlink(P, newPath); });
    ResetKeepAliveTimer();
    LogInfo("\tsucceeded");
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// This always answers yes once the connection is checked; any refusal is left to the delete
// request itself.
void TDriveHandler::KitCanFileBeDeleted(TFsKit&, fskit::TCanFileBeDeletedArgs& Args) {
  LogInfo("FS CanFileBeDeleted: [" + (Args.FileInfo ? Args.FileInfo->FileName : std::string()) + "]");
  LogRealName("\treal name: ", Args.FileInfo);
  CheckConnection();
  Args.CanBeDeleted = true;
}

// A delete needs the open context, which is released here even after a failed request.
void TDriveHandler::KitDeleteFile(TFsKit&, fskit::TFileArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo("FS DeleteFile: [" + name + "]");
  CheckConnection();
  SetLastPathname(name);
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogError("\tno file context provided");
    throw EFsKitError(fskit::ERROR_FILE_INVALID);
  }
  std::string path = ContextServerPath(Args.FileInfo, name);
  // A link to a directory is removed as a link, never followed.
  const bool asFile = !context->IsDirectory() || context->IsSymlink();
  const auto remove = [&](const std::string& Path) {
    if (asFile) {
      LogInfo(std::string(context->IsSymlink() ? "\tremoving symlink [" : "\tremoving file [") + Path + "]");
      FClient->Session().RemoveFile(Path);
    } else {
      LogInfo("\tremoving directory [" + Path + "]");
      FClient->Session().RemoveDirectory(Path);
    }
  };
  try {
    try {
      // If the name is missing under case lookup, the path is resolved, kept as the context's real
      // name, and the removal is retried once.
      remove(path);
    } catch (const sftp::ESftpStatusError& E) {
      if (!(NeedsCaseLookup() && StatusIs(E, sftp::SSH_FX_NO_SUCH_FILE))) throw;
      std::string resolved = path;
      if (!ResolveCaseInsensitivePath(resolved)) throw;
      path = resolved;
      context->RealName = path;
      remove(path);
    }
    LogInfo("\tsucceeded");
    ResetKeepAliveTimer();
    // The names cache learns of the removal, which lets KitIsDirectoryEmpty answer for the parent
    // without listing it.
    FListings.Names().Removed(name);
  } catch (const std::exception& E) {
    HandleRequestError(E, true, asFile ? TPathRequest::RemoveFile : TPathRequest::RemoveDirectory, path);
  }
  // UserContext is cleared before Release so the kit keeps no pointer to the released context.
  Args.FileInfo->UserContext = nullptr;
  context->Release(true);
  LogInfo("\tcontext destroyed");
}

// Times, attribute bits, mode and owner are collected into one SFTP record, which is then sent by
// exactly one route. A link uses LSETSTAT. A file this drive is writing follows its writes.
// Otherwise the change goes by handle with FSETSTAT, or by name with SETSTAT.
void TDriveHandler::KitSetFileAttributes(TFsKit& Sender, fskit::TSetFileAttributesArgs& Args) {
  const std::string name = Args.FileInfo ? Args.FileInfo->FileName : std::string();
  LogInfo("FS SetFileAttributes: [" + name + "]");
  TSftpFileContext* context = ContextOf(Args.FileInfo);
  if (!context) {
    LogWarning("\tno context specified");
    return;
  }
  LogRealName("\treal name: ", Args.FileInfo);
  if (ReadOnly()) {
    LogWarning("\tread-only mode; raised system error: 19");
    throw EFsKitError(fskit::ERROR_WRITE_PROTECT);
  }
  LogInfo("\tcontext: " + ContextText(context));
  const bool directory = context->IsDirectory();
  if (FProfile->IsBlocked(name, directory)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_FILE_NOT_FOUND);
  }
  CheckConnection();
  SetLastPathname(name);
  if (directory) LogInfo("\tit's a directory");

  sftp::TSftpAttributes record;
  const bool adjust = FProfile->FileTimesAdjust();
  // Pointers to members let one loop fill each time into the record and, where a slot exists, into
  // the file context. Creation time has no context slot.
  struct TTimeSlot {
    fskit::TFileTime Value;
    const char* Label;
    TSftpAttributeKind Kind;
    const char* Discarded;
    std::int64_t sftp::TSftpAttributes::*Seconds;
    std::uint32_t sftp::TSftpAttributes::*Nanoseconds;
    std::int64_t TSftpFileContext::*Stored;
    std::uint32_t TSftpFileContext::*StoredNs;
  };
  const TTimeSlot slots[] = {
      {Args.CreationTime, "\tCreationTime specified  : ", TSftpAttributeKind::CTime, "\tCTime attribute not supported; discarded",
       &sftp::TSftpAttributes::CTime, &sftp::TSftpAttributes::CTimeNs, nullptr, nullptr},
      {Args.LastAccessTime, "\tLastAccessTime specified: ", TSftpAttributeKind::ATime, "\tATime attribute not supported; discarded",
       &sftp::TSftpAttributes::ATime, &sftp::TSftpAttributes::ATimeNs, &TSftpFileContext::LastATime, &TSftpFileContext::LastATimeNs},
      {Args.LastWriteTime, "\tLastWriteTime specified : ", TSftpAttributeKind::MTime, "\tMTime attribute not supported; discarded",
       &sftp::TSftpAttributes::MTime, &sftp::TSftpAttributes::MTimeNs, &TSftpFileContext::LastMTime, &TSftpFileContext::LastMTimeNs},
      {Args.ChangeTime, "\tChangeTime specified : ", TSftpAttributeKind::CATime, "\tCATime attribute not supported; discarded",
       &sftp::TSftpAttributes::CATime, &sftp::TSftpAttributes::CATimeNs, &TSftpFileContext::LastCATime,
       &TSftpFileContext::LastCATimeNs},
  };
  for (const TTimeSlot& slot : slots) {
    // A zero or negative value is skipped as a time not given.
    if (slot.Value <= 0) continue;
    std::int64_t seconds = 0, nanoseconds = 0;
    fskit::FileTimeToUnix(slot.Value, seconds, nanoseconds);
    if (FProfile->FileTimesClearMilliseconds()) nanoseconds = 0;
    LogInfo(slot.Label + UnixTimeText(seconds, static_cast<std::uint32_t>(nanoseconds)));
    if (FProfile->FileTimesOffset() != 0) {
      // The offset is counted in minutes here: an offset of 60 adds 3600 seconds.
      seconds += static_cast<std::int64_t>(FProfile->FileTimesOffset()) * 60;
      LogInfo("\t\toffset applied: " + UnixTimeText(seconds, static_cast<std::uint32_t>(nanoseconds)));
    }
    // An empty FSupportedAttributes means support is unknown, and then every time is sent.
    if (!FSupportedAttributes.Empty() && !FSupportedAttributes.Has(slot.Kind)) {
      LogInfo(slot.Discarded);
      continue;
    }
    record.*slot.Seconds = seconds;
    record.*slot.Nanoseconds = static_cast<std::uint32_t>(nanoseconds);
    record.Set(slot.Kind);
    // Times are stored in the context only when the profile adjusts file times.
    if (adjust && slot.Stored) {
      context->*slot.Stored = seconds;
      context->*slot.StoredNs = static_cast<std::uint32_t>(nanoseconds);
      LogInfo("\t\tstored for adjustment: " + UnixTimeText(seconds, static_cast<std::uint32_t>(nanoseconds)));
    }
  }
  // Version 3 sets the two times only as a pair: the missing one keeps its known value.
  if (FClient && FClient->Version() == 3) {
    CollectOpenTimes(*context);
    // Fills the missing time from the one the file context last knew, or else from the time given.
    const auto complete = [&](TSftpAttributeKind kind, std::int64_t& time, std::uint32_t& ns, std::int64_t& last,
                              std::uint32_t& lastNs, std::int64_t given, std::uint32_t givenNs, const char* label) {
      // A value stored in the context wins over the given one. For example, if only LastWriteTime
      // T is given and nothing is stored, ATime becomes T and the context stores T as well.
      if (last != 0 || lastNs != 0) {
        time = last;
        ns = lastNs;
      } else {
        time = last = given;
        ns = lastNs = givenNs;
      }
      record.Set(kind);
      LogInfo(std::string("\t") + label + " added: " + UnixTimeText(time, ns));
    };
    // Only a lone ATime or MTime is completed; with both or neither the record is left as is.
    const bool hasA = record.Has(TSftpAttributeKind::ATime), hasM = record.Has(TSftpAttributeKind::MTime);
    if (hasA && !hasM)
      complete(TSftpAttributeKind::MTime, record.MTime, record.MTimeNs, context->LastMTime, context->LastMTimeNs,
               record.ATime, record.ATimeNs, "LastWriteTime");
    else if (hasM && !hasA)
      complete(TSftpAttributeKind::ATime, record.ATime, record.ATimeNs, context->LastATime, context->LastATimeNs,
               record.MTime, record.MTimeNs, "LastAccessTime");
  }
  const std::uint32_t attributes = Args.FileAttributes;
  // DIRECTORY and NORMAL, alone or together, map to no attribute bits, so they change nothing.
  if (attributes != 0 && attributes != fskit::FILE_ATTRIBUTE_DIRECTORY && attributes != fskit::FILE_ATTRIBUTE_NORMAL &&
      attributes != (fskit::FILE_ATTRIBUTE_DIRECTORY | fskit::FILE_ATTRIBUTE_NORMAL)) {
    WindowsToAttribBits(attributes, record);
    LogInfo("\tfile attributes specified: " + FormatAttribBits(record));
  }
  if (Args.Mode != 0) {
    // chmod from a program on the volume.
    record.Permissions = Args.Mode & 07777u;
    record.Set(TSftpAttributeKind::Permissions);
    LogInfo(fmt::format("\tpermissions specified: {:04o}", record.Permissions));
  }
  // Either id being zero or above asks for an owner change, and AddOwner refusing it makes the
  // whole call fail.
  if ((Args.Uid >= 0 || Args.Gid >= 0) && !AddOwner(Args, ContextServerPath(Args.FileInfo, name), record))
    throw EFsKitError(fskit::ERROR_NOT_SUPPORTED);
  // With nothing to change, no request is sent.
  if (record.Kinds.Empty()) return;

  const auto ignorable = [](const sftp::ESftpStatusError& E) { return IsForgivableAttributeRefusal(E.Code()); };
  // The setting forgives refused times only: a refused chmod or chown is never reported as done.
  const bool ignoreErrors = FProfile->FileTimesIgnoreErrors() && !record.Has(TSftpAttributeKind::Permissions) &&
                            !record.Has(TSftpAttributeKind::UID);
  // A link goes by path through LSETSTAT or fails as unsupported. It never uses the handle, which
  // may point at the target.
  if (context->IsSymlink()) {
    // A plain SETSTAT would change what the link points to.
    std::string path = ContextServerPath(Args.FileInfo, name);
    if (!FClient->Session().HasLSetStat()) {
      LogWarning("\tattributes of a symlink cannot be changed on this server");
      throw EFsKitError(fskit::ERROR_NOT_SUPPORTED);
    }
    LogInfo("\tapplying to the symlink: " + path);
    try {
      WithCaseRetry(path, [&](const std::string& P) { FClient->Session().LSetStat(P, record); });
      ResetKeepAliveTimer();
      LogInfo("\tattributes applied");
    } catch (const std::exception& E) {
      HandleRequestError(E, true);
    }
    return;
  }
  if (DefersAttributes(Sender, Args)) {
    // A file this drive is writing: the change follows its writes, and a refusal fails the
    // next write, flush or fsync as a refused write would.
    LogInfo("\tsent after the writes by handle: " + HexBytes(context->Handle));
    StartWriteBehindSetStat(*context, record, ignoreErrors);
    return;
  }
  // A broken link, or a directory whose handle went into its listing, has no handle: its
  // attributes go by name.
  if (!(directory && FSetDirAttributesByName) && !context->Handle.empty()) {
    LogInfo("\tapplying by handle: " + HexBytes(context->Handle));
    try {
      FClient->Session().FSetStat(context->Handle, record);
      ResetKeepAliveTimer();
      LogInfo("\tattributes applied");
      NoteKnownAttributes(*context, record);
      return;
    } catch (const sftp::ESftpStatusError& E) {
      // A forgivable refusal for a file ends the call here. A directory's refusal falls through to
      // the attempt by name.
      if (!((directory || ignoreErrors) && ignorable(E))) HandleRequestError(E, true);
      LogWarning("\tignored: " + ErrorDescription(E));
      if (!directory) return;
      FSetDirAttributesByName = true;
      LogInfo("\tset to apply directories' attributes by names");
    } catch (const std::exception& E) {
      HandleRequestError(E, true);
    }
  }
  std::string path = ContextServerPath(Args.FileInfo, name);
  LogInfo("\tapplying by name: " + path);
  try {
    try {
      // The kit asks for the attributes right after the change (also after a refusal it
      // forgives): they come with it.
      sftp::TSftpSession::TAsyncStat behind;
      // A stat is sent along only when no case lookup is needed and the file is not marked for
      // deletion. keep records it in FStatBehind even when SetStat throws, since KitGetFileInfo
      // asks right after a forgiven refusal too.
      const bool ask = !NeedsCaseLookup() && !Args.FileInfo->DeleteFile;
      const auto keep = [&, at = TStatBehind::TClock::now(), serial = FClient->Session().Serial()] {
        if (behind) FStatBehind = {name, serial, behind, at};
      };
      try {
        FClient->Session().SetStat(path, record, {ask ? &behind : nullptr, FileInfoKinds()});
      } catch (...) {
        keep();
        throw;
      }
      keep();
    } catch (const sftp::ESftpStatusError& E) {
      if (!(NeedsCaseLookup() && StatusIs(E, sftp::SSH_FX_NO_SUCH_FILE))) throw;
      if (!ResolveCaseInsensitivePath(path)) throw;
      context->RealName = path;
      // The retry after a case resolution sends no companion stat.
      FClient->Session().SetStat(path, record);
    }
    ResetKeepAliveTimer();
    LogInfo("\tattributes applied");
  } catch (const sftp::ESftpStatusError& E) {
    // Only refused times can be forgiven, and only if the profile says so; any other failure goes
    // to HandleRequestError.
    if (!(ignoreErrors && ignorable(E))) HandleRequestError(E, true);
    LogWarning("\tignored: " + ErrorDescription(E));
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// Owner ids from this machine are sent only with version 3. Both ids are always set in Record, and
// a missing one is first read from the server.
bool TDriveHandler::AddOwner(const fskit::TSetFileAttributesArgs& Args, const std::string& Path,
                            sftp::TSftpAttributes& Record) {
  LogInfo(fmt::format("\towner specified: {}, group specified: {}", Args.Uid, Args.Gid));
  if (FClient->Version() != 3) {
    // Later versions name owners as text, which numbers from this machine cannot be turned into.
    LogWarning("\towner change needs SFTP version 3");
    return false;
  }
  // Version 3 carries owner and group only together: the one not given keeps its value.
  if (Args.Uid < 0 || Args.Gid < 0) {
    std::string path = Path;
    try {
      sftp::TSftpAttributes now;
      WithCaseRetry(path, [&](const std::string& P) {
        now = FClient->Session().LStat(P, {TSftpAttributeKind::UID, TSftpAttributeKind::GID});
      });
      ResetKeepAliveTimer();
      Record.UID = now.UID;
      Record.GID = now.GID;
    } catch (const std::exception& E) {
      HandleRequestError(E, true);
    }
  }
  // Given ids override the fetched ones. For example, Uid 1000 with Gid -1 keeps the server's GID
  // and sets UID to 1000.
  if (Args.Uid >= 0) Record.UID = static_cast<std::uint32_t>(Args.Uid);
  if (Args.Gid >= 0) Record.GID = static_cast<std::uint32_t>(Args.Gid);
  Record.Set(TSftpAttributeKind::UID);
  Record.Set(TSftpAttributeKind::GID);
  return true;
}

}  // namespace ferrodisk
