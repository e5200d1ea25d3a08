// The callbacks that read information: file information, directory listings, link targets,
// the emptiness test, and the control codes of the keep-alive timer.
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk {

using fskit::EFsKitError;
using fskit::TFileTime;
using fskit::TFsKit;
using sftp::TSftpAttributeKind;
using sftp::TSftpFileType;

namespace {

// "2026-12-13 11:00:00.750" (UTC), or "none" for a time the server did not send.
std::string TimeText(TFileTime Time) {
  // A zero FileTime is what ConvertTimes gets for a time the record lacks, so it is logged as
  // "none" and never formatted as the FileTime epoch.
  if (Time == 0) return "none";
  std::int64_t seconds = 0, nanoseconds = 0;
  // The time is split into Unix seconds and nanoseconds and printed in UTC through gmtime_r. The
  // fraction is nanoseconds divided by one million and padded to three digits, so 750000000 ns
  // gives ".750" and 5000000 ns gives ".005".
  fskit::FileTimeToUnix(Time, seconds, nanoseconds);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buffer, nanoseconds / 1000000);
}

// These are entries that are neither file, folder nor link. KitEnumerateDirectory drops them from
// every listing it returns.
bool IsSpecialType(TSftpFileType Type) {
  return Type == TSftpFileType::Special || Type == TSftpFileType::Socket || Type == TSftpFileType::CharDevice ||
         Type == TSftpFileType::BlockDevice || Type == TSftpFileType::FIFO;
}

// These are the four kit times that GetFileInfo and EnumerateDirectory fill; zero stands for a
// time the server did not send.
struct TTimes {
  TFileTime Creation = 0, Access = 0, Write = 0, Change = 0;
};

}  // namespace

// The four times as the volume shows them, each logged with Indent tabs.
static TTimes ConvertTimes(const sftp::TSftpAttributes& R, const TDriveProfile& Profile, const std::string& Indent) {
  // Both profile settings are read once and shared by all four conversions below.
  const bool clear = Profile.FileTimesClearMilliseconds();
  const std::int32_t offset = Profile.FileTimesOffset();
  TTimes times;
  // Each time is first converted without the offset so the log shows the server's value. Only a
  // present time with a nonzero offset is converted a second time, and that shifted value is the
  // one returned. An absent time stays zero and so still shows as "none".
  const auto one = [&](const char* Label, bool Present, std::int64_t Seconds, std::uint32_t Ns) {
    const TFileTime plain = ServerFileTime(Present, Seconds, Ns, clear, 0);
    if (LogIsOpen()) LogInfo(Indent + Label + TimeText(plain));
    if (offset == 0 || !Present) return plain;
    const TFileTime moved = ServerFileTime(Present, Seconds, Ns, clear, offset);
    if (LogIsOpen()) LogInfo(Indent + "\t" + "offset applied: " + TimeText(moved));
    return moved;
  };
  // The SFTP CTime becomes the creation time and CATime the change time, in the kit's field order.
  times.Creation = one("created : ", R.Has(TSftpAttributeKind::CTime), R.CTime, R.CTimeNs);
  times.Access = one("accessed: ", R.Has(TSftpAttributeKind::ATime), R.ATime, R.ATimeNs);
  times.Write = one("modified: ", R.Has(TSftpAttributeKind::MTime), R.MTime, R.MTimeNs);
  times.Change = one("changed: ", R.Has(TSftpAttributeKind::CATime), R.CATime, R.CATimeNs);
  return times;
}

// Each lambda captures this, so the handler must stay alive as long as the kit can raise these
// events.
void TDriveHandler::AttachInfoEvents(TFsKit& Kit) {
  Kit.OnGetFileInfo = [this](TFsKit& S, fskit::TGetFileInfoArgs& A) { KitGetFileInfo(S, A); };
  Kit.OnEnumerateDirectory = [this](TFsKit& S, fskit::TEnumerateDirectoryArgs& A) { KitEnumerateDirectory(S, A); };
  Kit.OnCloseDirectoryEnumeration = [this](TFsKit& S, fskit::TCloseEnumerationArgs& A) { KitCloseEnumeration(S, A); };
  Kit.OnIsDirectoryEmpty = [this](TFsKit& S, fskit::TIsDirectoryEmptyArgs& A) { KitIsDirectoryEmpty(S, A); };
  Kit.OnFsctl = [this](TFsKit& S, fskit::TFsctlArgs& A) { KitFsCtl(S, A); };
  Kit.OnReadLink = [this](TFsKit& S, fskit::TReadLinkArgs& A) { KitReadLink(S, A); };
}

// An empty or unreadable originator name is logged as unknown rather than as a blank line.
void TDriveHandler::LogProcessName(TFsKit& Sender) {
  if (!LogIsOpen()) return;  // reading the name costs a file open per request
  std::string name;
  if (Sender.GetOriginatorProcessName(name) && !name.empty())
    LogInfo("\tprocess name: " + name);
  else
    LogInfo("\tunknown process");
}

// Sources are tried from cheapest to dearest. First come attributes this drive wrote to an open
// file, then the stat sent along with the last by-name SETSTAT, a fresh folder listing, and the
// names-only absence test. Only then is an LSTAT sent, with a case-insensitive retry. A missing
// object is answered with FileExists = false instead of an error.
void TDriveHandler::KitGetFileInfo(TFsKit& Sender, fskit::TGetFileInfoArgs& Args) {
  if (LogIsOpen()) LogInfo(fmt::format("FS GetFileInfo: [{}], attributes 0x{:08X}", Args.FileName, Args.FileAttributes));
  LogProcessName(Sender);
  CheckConnection();
  SetLastPathname(Args.FileName);
  // This check by name alone runs before any request; the one after the lookup repeats it with the
  // object's type known.
  if (FProfile->IsBlocked(Args.FileName)) {
    LogWarning("\tblocked");
    Args.FileExists = false;
    return;
  }
  try {
    std::string path = ToServerPath(Args.FileName);
    LogInfo("\tserver path: " + path);
    const sftp::TSftpAttributeKinds kinds = FileInfoKinds();
    std::optional<sftp::TSftpAttributes> found;
    // The listing of its folder, made lately, told what it is.
    double freshFor = 0;
    const sftp::TSftpName* listed = nullptr;
    const auto now = TFolderListings::TClock::now();
    // The absence test is off under case lookup: a name missing from the listing as typed may
    // still exist in another case, which only the server request below can settle.
    const bool caching = FProfile->CacheFileInfo() && !NeedsCaseLookup();
    // std::exchange takes the pending stat and clears FStatBehind in one step. A stat that goes
    // unused here is dropped and can never match a later call.
    const TStatBehind behind = std::exchange(FStatBehind, {});
    if (const sftp::TSftpAttributes* known = KnownAttributes(Args.FileName)) {
      LogInfo("\tknown from this drive's writes to the open file");
      found = *known;
    } else if (behind.Job && behind.FileName == Args.FileName && behind.Session == FClient->Session().Serial() &&
               now - behind.At <= kFileInfoCacheTime) {
      LogInfo("\tasked right behind the change");
      // This branch is taken only for the same volume name, on the session whose serial was
      // recorded, within kFileInfoCacheTime of the change. FinishStat then returns the reply of
      // the stat that was sent with the SETSTAT.
      found = FClient->Session().FinishStat(std::static_pointer_cast<sftp::TSftpSession::TStatJob>(behind.Job));
      ResetKeepAliveTimer();
    } else if (FProfile->CacheFileInfo() && (listed = FListings.Entry(Args.FileName, now, freshFor))) {
      LogInfo("\tlisted lately; no request");
      found = listed->Attributes;
      Args.CacheTime = freshFor;
    } else if (caching && FListings.Names().Absent(Args.FileName, now, freshFor)) {
      LogInfo("\tnot among the names its folder was listed or made with, nor created since; no request");
      Args.CacheTime = freshFor;
    } else {
      // LStatIfExists yields an empty optional for a missing name instead of throwing. After a
      // case resolution the plain LStat is used, so a name still missing then goes to the
      // status-error handler below.
      found = FClient->Session().LStatIfExists(path, kinds);
      if (!found && NeedsCaseLookup()) {
        LogWarning("\t\tnot found");
        std::string resolved = path;
        if (ResolveCaseInsensitivePath(resolved)) {
          path = resolved;
          // The kit gets the server's spelling of the last component, with its slashes swapped, as
          // the name it should show.
          Args.RealFileName = SwapSlashes(ExtractServerFileName(path));
          LogInfo("\treal name returned: " + Args.RealFileName);
          found = FClient->Session().LStat(path, kinds);
        }
      }
      // Only the branch that did a round trip restarts the keep-alive timer; answers from memory
      // leave it running.
      ResetKeepAliveTimer();
    }
    if (!found) {
      LogWarning("\tfile not found");
      Args.FileExists = false;
      return;
    }
    const sftp::TSftpAttributes& record = *found;
    // The second check adds whether the object is a folder, so rules for directories only can
    // apply.
    if (FProfile->IsBlocked(Args.FileName, record.FileType == TSftpFileType::Directory)) {
      LogWarning("\tblocked");
      Args.FileExists = false;
      return;
    }
    Args.FileExists = true;
    const TTimes times = ConvertTimes(record, *FProfile, "\t");
    Args.CreationTime = times.Creation;
    Args.LastAccessTime = times.Access;
    Args.LastWriteTime = times.Write;
    Args.ChangeTime = times.Change;
    Args.FileId = 0;
    Args.FileAttributesOut = SftpToWindowsAttributes(record);
    Args.Mode = PermissionBits(record);
    // A link is shown as a link (its size is its target's length): the kernel reads its target
    // and resolves it, so the drive never follows it, also not outside the root.
    if (record.FileType == TSftpFileType::Symblink) LogInfo("\tsymlink");
    // An absent size gives 0; an absent allocation size also gives 0 and is raised to the size at
    // the end.
    Args.EndOfFile = record.Has(TSftpAttributeKind::Size) ? static_cast<std::int64_t>(record.Size) : 0;
    Args.AllocationSize = record.Has(TSftpAttributeKind::ASize) ? static_cast<std::int64_t>(record.AllocationSize) : 0;
    if (LogIsOpen()) {
      LogInfo(fmt::format("\tsize: {}", Args.EndOfFile));
      LogInfo(fmt::format("\tallocation size: {}", Args.AllocationSize));
      LogInfo("\taccess rights: " + FormatAccessRights(record));
    }
    // Hiding goes by the last component of the volume name, so a visible folder can hold hidden
    // dot files.
    const std::string last = LastServerName(Args.FileName);
    if (!FProfile->ShowDotFiles() && !last.empty() && last.front() == '.') {
      Args.FileAttributesOut |= fskit::FILE_ATTRIBUTE_HIDDEN;
      LogInfo("\thidden dot file");
    }
    if (LogIsOpen()) LogInfo(fmt::format("\tattributes: 0x{:08X}", Args.FileAttributesOut));
    // The allocation is never reported below the end of file. For example, a size of 5000 with no
    // ASize yields 0 and is raised to 5000.
    if (Args.AllocationSize < Args.EndOfFile) {
      Args.AllocationSize = Args.EndOfFile;
      LogInfo(fmt::format("\tallocation size fixed: {}", Args.AllocationSize));
    }
  } catch (const EFsKitError&) {
    throw;
  } catch (const sftp::ESftpStatusError& E) {
    // Both "no such" codes count as absence, and the reply proves the connection is alive, so the
    // timer restarts.
    if (E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE) ||
        E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_PATH)) {
      ResetKeepAliveTimer();
      LogWarning("\tfile not found");
      Args.FileExists = false;
      return;
    }
    // Other status errors are handed over with the request kind and server path, for a message
    // specific to reading information.
    HandleRequestError(E, true, TPathRequest::GetInfo, ToServerPath(Args.FileName));
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// The kit calls this once for each entry. The first call lists the folder, filters it by the mask
// and keeps the result in a TSftpEnumContext in the enumeration's UserContext; later calls only
// advance through it. KitCloseEnumeration, or a restart, frees it.
void TDriveHandler::KitEnumerateDirectory(TFsKit& Sender, fskit::TEnumerateDirectoryArgs& Args) {
  fskit::TFileInfo* dir = Args.DirectoryInfo;
  const std::string dirPath = dir ? dir->FileName : std::string("\\");
  // Called once per entry: nothing is built for a closed log.
  if (LogIsOpen()) {
    LogInfo("FS EnumerateDirectory: [" + dirPath + "]");
    LogRealName("\treal name: ", dir);
  }
  // The reference aliases the kit's void* slot itself, so assigning slot below stores straight
  // into UserContext.
  auto*& slot = reinterpret_cast<TSftpEnumContext*&>(Args.EnumerationInfo->UserContext);
  // A restart drops the old list, so the block below builds a fresh one, from the cache or the
  // server.
  if (Args.Restart && slot) {
    LogInfo("\trestart requested");
    delete slot;
    slot = nullptr;
  }
  CheckConnection();
  if (!slot) {
    SetLastPathname(dirPath);
    LogProcessName(Sender);
    LogInfo("\tnew search for [" + Args.Mask + "]");
    std::string path = ContextServerPath(dir, dirPath);
    LogInfo("\tlisting directory [" + path + "]");
    auto context = std::make_unique<TSftpEnumContext>();
    try {
      const auto now = TFolderListings::TClock::now();
      const bool caching = FProfile->CacheFileInfo();
      std::vector<sftp::TSftpName> entries;
      std::vector<std::string> leftOut;
      // Find fills the entries and the context's FreshFor from a cached listing. It also collects
      // names it left out, which are only logged.
      if (caching && FListings.Find(FClient->Session(), dirPath, now, entries, context->FreshFor, leftOut)) {
        LogInfo("\tlisted lately; no request");
        LogLeftOutNames(std::move(leftOut));
        // When the cache answers, the handle opened for this folder will not be read. It is queued
        // for an asynchronous close and cleared; a failed close is only logged.
        auto* opened = dir ? static_cast<TSftpFileContext*>(dir->UserContext) : nullptr;
        if (opened && !opened->Handle.empty()) {
          FClient->Session().CloseLater(opened->Handle, [hex = HexBytes(opened->Handle)](const std::exception& E) {
            LogWarning("\tclosing directory handle " + hex + " failed: " + ErrorDescription(E));
          });
          opened->Handle.clear();
        }
      } else {
        // Without caching only the names are recorded. KitIsDirectoryEmpty's known-empty test
        // relies on those names.
        entries = ListWithCaseRetry(path, dir);
        if (caching)
          FListings.Store(dirPath, entries, now);
        else
          FListings.Names().Listed(dirPath, entries, now);
      }
      NoteListing(path, entries);
      // Listing subfolders ahead happens only with caching, since without it the results would not
      // be kept.
      if (caching) ListSubfoldersAhead(dirPath, path, entries, now);
      // The mask is applied once here; matching entries are moved into the context and are not
      // matched again on later calls.
      for (auto& entry : entries)
        if (MaskMatches(entry.Name, Args.Mask)) context->List().push_back(std::move(entry));
    } catch (const EFsKitError&) {
      throw;
    } catch (const std::exception& E) {
      context.reset();
      HandleRequestError(E, true);
    }
    ResetKeepAliveTimer();
    LogInfo(fmt::format("\t\tfound entries: {}", context->List().size()));
    // Ownership passes to the kit's slot and ends in KitCloseEnumeration or a restart.
    slot = context.release();
  }
  TSftpEnumContext& context = *slot;
  const sftp::TSftpName* entry = nullptr;
  // Entries are skipped until the first one that is not a special type, not a dot entry and not
  // blocked. NextItem returning false means the list is used up.
  while (context.NextItem()) {
    const sftp::TSftpName& candidate = *context.Current();
    const auto type = candidate.Attributes.FileType;
    if (IsSpecialType(type)) {
      LogInfo("\tskipped: \"" + candidate.Name + "\" of type " + sftp::FileTypeName(type));
      continue;
    }
    // Whatever the type the server gives them: the dots would name the folder or its parent.
    if (candidate.Name == "." || candidate.Name == "..") {
      LogInfo("\tskipped: \"" + candidate.Name + "\"");
      continue;
    }
    std::string entryPath = dirPath;
    // A backslash is added only when dirPath lacks one. "\docs" plus "a.txt" gives "\docs\a.txt",
    // and the root "\" gives "\a.txt".
    if (entryPath.empty() || entryPath.back() != '\\') entryPath += '\\';
    entryPath += SwapSlashes(candidate.Name);
    if (FProfile->IsBlocked(entryPath, type == TSftpFileType::Directory)) {
      LogWarning("\tblocked: \"" + candidate.Name + "\" of type " + sftp::FileTypeName(type));
      continue;
    }
    entry = &candidate;
    break;
  }
  if (!entry) {
    Args.FileFound = false;
    LogInfo("\tfinished");
    return;
  }
  const sftp::TSftpAttributes& record = entry->Attributes;
  Args.FileFound = true;
  Args.FileName = SwapSlashes(entry->Name);
  if (LogIsOpen()) LogInfo("\tfound: " + entry->Name + " -> " + Args.FileName);
  const TTimes times = ConvertTimes(record, *FProfile, "\t\t");
  Args.CreationTime = times.Creation;
  Args.LastAccessTime = times.Access;
  Args.LastWriteTime = times.Write;
  Args.ChangeTime = times.Change;
  Args.EndOfFile = record.Has(TSftpAttributeKind::Size) ? static_cast<std::int64_t>(record.Size) : 0;
  // Unlike GetFileInfo, a missing allocation size defaults straight to the end of file here.
  Args.AllocationSize =
      record.Has(TSftpAttributeKind::ASize) ? static_cast<std::int64_t>(record.AllocationSize) : Args.EndOfFile;
  Args.FileId = 0;
  Args.FileAttributes = SftpToWindowsAttributes(record);
  Args.Mode = PermissionBits(record);
  // Every entry from one listing carries the same freshness, so the kit caches them all for the
  // same time.
  Args.CacheTime = context.FreshFor;
  if (record.FileType == TSftpFileType::Symblink) LogInfo("\t\tsymlink");
  if (LogIsOpen()) {
    LogInfo(fmt::format("\t\tsize: {}", Args.EndOfFile));
    LogInfo(fmt::format("\t\tallocation size: {}", Args.AllocationSize));
    LogInfo("\t\taccess rights: " + FormatAccessRights(record));
  }
  // The dot test uses the name as shown on the volume, after the slash swap.
  if (!FProfile->ShowDotFiles() && !Args.FileName.empty() && Args.FileName.front() == '.') {
    Args.FileAttributes |= fskit::FILE_ATTRIBUTE_HIDDEN;
    LogInfo("\t\thidden dot file");
  }
  if (LogIsOpen()) LogInfo(fmt::format("\t\tattributes: 0x{:08X}", Args.FileAttributes));
  if (Args.AllocationSize < Args.EndOfFile) {
    Args.AllocationSize = Args.EndOfFile;
    LogInfo(fmt::format("\t\tallocation size fixed: {}", Args.AllocationSize));
  }
}

// At most kMaxAhead subfolders are prefetched. The count includes only folders actually requested,
// so skipped files, dot entries and blocked folders do not use up the limit. The volume path uses
// backslashes, while the server path gets the raw entry name.
void TDriveHandler::ListSubfoldersAhead(const std::string& Folder, const std::string& ServerPath,
                                        const std::vector<sftp::TSftpName>& Entries,
                                        TFolderListings::TClock::time_point Now) {
  std::size_t asked = 0;
  for (const sftp::TSftpName& entry : Entries) {
    if (asked >= TFolderListings::kMaxAhead) break;
    if (entry.Attributes.FileType != TSftpFileType::Directory || entry.Name == "." || entry.Name == "..") continue;
    std::string sub = Folder;
    if (sub.empty() || sub.back() != '\\') sub += '\\';
    sub += SwapSlashes(entry.Name);
    if (FProfile->IsBlocked(sub, true)) continue;
    FListings.ListAhead(FClient->Session(), sub, IncludeTrailingSlash(ServerPath) + entry.Name, Now);
    ++asked;
  }
}

// A blocked name is reported as not found, so its link target is never revealed.
void TDriveHandler::KitReadLink(TFsKit&, fskit::TReadLinkArgs& Args) {
  LogInfo("FS ReadLink: [" + Args.FileName + "]");
  CheckConnection();
  SetLastPathname(Args.FileName);
  if (FProfile->IsBlocked(Args.FileName)) {
    LogWarning("\tblocked");
    throw EFsKitError(fskit::ERROR_FILE_NOT_FOUND);
  }
  try {
    std::string path = ToServerPath(Args.FileName);
    LogInfo("\tserver path: " + path);
    // The target goes out as the server holds it: the drive itself never follows it.
    WithCaseRetry(path, [&](const std::string& P) { Args.Target = FClient->Session().ReadLink(P); });
    ResetKeepAliveTimer();
    LogInfo("\ttarget: " + Args.Target);
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// The context is deleted and its pointer nulled, so a later restart or a repeated close finds
// nothing to free. No server request is made here.
void TDriveHandler::KitCloseEnumeration(TFsKit&, fskit::TCloseEnumerationArgs& Args) {
  LogInfo("FS CloseEnumeration: [" + (Args.DirectoryInfo ? Args.DirectoryInfo->FileName : std::string()) + "]");
  LogRealName("\treal name: ", Args.DirectoryInfo);
  if (Args.EnumerationInfo && Args.EnumerationInfo->UserContext) {
    delete static_cast<TSftpEnumContext*>(Args.EnumerationInfo->UserContext);
    Args.EnumerationInfo->UserContext = nullptr;
    LogInfo("\tenumeration context destroyed");
  }
}

// The folder is reported empty without a request when the names cache already knows it is empty,
// or when it is a link. Otherwise the folder is listed and is empty only if nothing but dot
// entries come back.
void TDriveHandler::KitIsDirectoryEmpty(TFsKit&, fskit::TIsDirectoryEmptyArgs& Args) {
  LogInfo("FS IsDirectoryEmpty: [" + Args.FileName + "]");
  LogRealName("\treal name: ", Args.DirectoryInfo);
  CheckConnection();
  SetLastPathname(Args.FileName);
  try {
    std::string path = ContextServerPath(Args.DirectoryInfo, Args.FileName);
    // A program emptying a folder it just listed or made (rm -rf) removed every name in it
    // through the drive: listing it again would cost round trips to learn what is known.
    if (FListings.Names().KnownEmpty(Args.FileName, TKnownNames::TClock::now())) {
      LogInfo("\tevery name it was listed or made with, or given since, was removed; the directory is empty");
      Args.IsEmpty = true;
      return;
    }
    // The kit opened it as a folder, not a link: no need to ask the server what it is.
    const auto* context = Args.DirectoryInfo ? static_cast<TSftpFileContext*>(Args.DirectoryInfo->UserContext) : nullptr;
    const bool knownFolder = context && context->IsDirectory() && !context->IsSymlink();
    // A link to a folder counts as empty without listing its target. The path is stored as the
    // real name.
    if (!knownFolder && IsSymlinkPath(path)) {
      LogInfo("\tsymlink to a directory; returning \"empty\"");
      Args.IsEmpty = true;
      SetRealName(Args.DirectoryInfo, path);
      return;
    }
    LogInfo("\tlisting directory [" + path + "]");
    const std::vector<sftp::TSftpName> entries = ListWithCaseRetry(path, Args.DirectoryInfo);
    ResetKeepAliveTimer();
    LogInfo(fmt::format("\tentries listed: {}", entries.size()));
    // The loop returns at the first entry other than the dots, so a large folder is never scanned
    // past it.
    for (const auto& entry : entries) {
      if (entry.Name == "." || entry.Name == "..") continue;
      Args.IsEmpty = false;
      LogInfo("\tthe directory is NOT empty");
      return;
    }
    Args.IsEmpty = true;
    LogInfo("\tthe directory is empty");
  } catch (const EFsKitError&) {
    throw;
  } catch (const std::exception& E) {
    HandleRequestError(E, true);
  }
}

// Only the two private control codes are accepted. Processing server data handles pending replies
// and then closes opens that no callback claimed. A keep-alive sends REALPATH of "." as a cheap
// round trip.
void TDriveHandler::KitFsCtl(TFsKit&, fskit::TFsctlArgs& Args) {
  LogInfo("FS FsCtl:");
  if (Args.Code != kFsctlProcessServerData && Args.Code != kFsctlSendKeepAlive) {
    LogError(fmt::format("Invalid function code: 0x{:08X}", Args.Code));
    throw EFsKitError(fskit::ERROR_INVALID_FUNCTION);
  }
  try {
    // A missing client is raised as a closed connection so the loss handling below can stop the
    // drive.
    if (!FClient) throw sftp::ESftpStatusError(sftp::kSftpClosedByLowerLayer, "The SFTP client is closed");
    if (Args.Code == kFsctlProcessServerData) {
      LogInfo("\tprocessing server initiated data");
      FClient->ProcessPending();
      CloseUnclaimedOpens();
    } else {
      LogInfo("\tsending keep-alive");
      FClient->Session().RealPath(".");
    }
    UpdateTrafficInfo();
    LogInfo("\tdone");
  } catch (const std::exception& E) {
    // No failure leaves this callback: a lost connection stops the drive, and any other failure is
    // logged and ignored.
    LogWarning("\t\tfailed: [" + ExceptionClassName(E) + "]: " + E.what());
    if (IsConnectionLost(E)) {
      // Another callback may have met the loss first; record and stop only once.
      if (State() != dsError) {
        RecordError(E);
        KeepMountIfReconnecting();
        Stop();
      }
    } else {
      LogWarning("\t\tignored");
    }
  }
}

}  // namespace ferrodisk
