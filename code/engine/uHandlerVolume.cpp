// Mounting and unmounting the drive, the network label, and the volume callbacks (size, serial
// number, label, mount notices).
#include <fmt/format.h>

#include <algorithm>

#include <cstring>
#include <random>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerMount.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "platform/uRegistry.h"
#include "sftp/SftpClient.h"

namespace ferrodisk {

using fskit::TFsKit;

namespace {

// Draws a fresh 32-bit value from std::random_device; MountDrive stores it in FVolumeID, which
// KitGetVolumeId then reports for the life of that mount.
std::uint32_t RandomVolumeId() {
  std::random_device random;
  return static_cast<std::uint32_t>(random());
}

// RenameNetworkShare and RemoveNetworkShareName both build their key here, so they address the
// same entry; host "srv" and share "data" give "##srv#data".
std::string ShareKeyName(const std::string& Host, const std::string& Share) { return "##" + Host + "#" + Share; }

constexpr char kMountPointsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";

}  // namespace

// Binds the plain handlers first and then wraps some of them in layers. Each wrapper moves the
// current handler into its closure, so the last wrapper applied runs first. For OnCreateFile the
// order is: the listing update (applied at 435), then FinishAllWrites (applied at 407), then
// KitCreateFile. For OnCreateHardLink the full clear at 441 runs before both of those.
void TDriveHandler::AttachDataEvents(TFsKit& Kit) {
  AttachInfoEvents(Kit);
  Kit.OnCanFileBeDeleted = [this](TFsKit& S, fskit::TCanFileBeDeletedArgs& A) { KitCanFileBeDeleted(S, A); };
  Kit.OnCleanupFile = [this](TFsKit& S, fskit::TFileArgs& A) { KitCleanupFile(S, A); };
  Kit.OnCloseFile = [this](TFsKit& S, fskit::TFileArgs& A) { KitCloseFile(S, A); };
  Kit.OnCreateFile = [this](TFsKit& S, fskit::TCreateFileArgs& A) { KitCreateFile(S, A); };
  Kit.OnDeleteFile = [this](TFsKit& S, fskit::TFileArgs& A) { KitDeleteFile(S, A); };
  Kit.OnGetVolumeId = [this](TFsKit& S, std::uint32_t& Id) { KitGetVolumeId(S, Id); };
  Kit.OnGetVolumeLabel = [this](TFsKit& S, std::string& Label) { KitGetVolumeLabel(S, Label); };
  Kit.OnGetVolumeSize = [this](TFsKit& S, fskit::TVolumeSizeArgs& A) { KitGetVolumeSize(S, A); };
  Kit.OnMount = [this](TFsKit& S) { KitMount(S); };
  Kit.OnOpenFile = [this](TFsKit& S, fskit::TOpenFileArgs& A) { KitOpenFile(S, A); };
  Kit.OnReadFile = [this](TFsKit& S, fskit::TReadFileArgs& A) { KitReadFile(S, A); };
  Kit.OnCreateSymlink = [this](TFsKit& S, fskit::TCreateSymlinkArgs& A) { KitCreateSymlink(S, A); };
  Kit.OnCreateHardLink = [this](TFsKit& S, fskit::TCreateHardLinkArgs& A) { KitCreateHardLink(S, A); };
  Kit.OnRenameOrMoveFile = [this](TFsKit& S, fskit::TRenameOrMoveArgs& A) { KitRenameOrMoveFile(S, A); };
  Kit.OnSetAllocationSize = [this](TFsKit& S, fskit::TSizeArgs& A) { KitSetAllocationSize(S, A); };
  Kit.OnSetEndOfFile = [this](TFsKit& S, fskit::TSizeArgs& A) { KitSetEndOfFile(S, A); };
  Kit.OnSetFileAttributes = [this](TFsKit& S, fskit::TSetFileAttributesArgs& A) { KitSetFileAttributes(S, A); };
  Kit.OnSetVolumeLabel = [this](TFsKit& S, const std::string& Label) { KitSetVolumeLabel(S, Label); };
  Kit.OnUnmount = [this](TFsKit& S) { KitUnmount(S); };
  // Writes are answered before the server has stored them: every other event that reaches
  // the server waits for them first, so none sees a file without what was written to it.
  const auto afterWrites = [this](auto& Event) {
    // The old handler is moved into the capture before Event is reassigned. The arguments are
    // forwarded by reference, so the inner handler fills in the same args object the kit passed.
    Event = [this, inner = std::move(Event)](auto&... Args) {
      FinishAllWrites();
      inner(Args...);
    };
  };
  // ...unless the drive answers them itself or sends them in turn after the writes.
  const auto afterWritesUnless = [this](auto& Event, auto Local) {
    Event = [this, inner = std::move(Event), Local](auto&... Args) {
      // Local sees the same arguments as the inner handler; only when it returns false are pending
      // writes finished first.
      if (!Local(Args...)) FinishAllWrites();
      inner(Args...);
    };
  };
  // Wraps the handler already set on OnGetFileInfo. No flush is needed when AnswersInfoLocally
  // says the answer comes from known attributes or cached absent names.
  afterWritesUnless(Kit.OnGetFileInfo, [this](TFsKit&, fskit::TGetFileInfoArgs& A) { return AnswersInfoLocally(A.FileName); });
  // A further descriptor of an object already open on the server sends nothing.
  afterWritesUnless(Kit.OnOpenFile, [](TFsKit&, fskit::TOpenFileArgs& A) {
    // UserContext is read as a TSftpFileContext; a non-empty Handle means the object already has a
    // server handle.
    const auto* context = A.FileInfo ? static_cast<const TSftpFileContext*>(A.FileInfo->UserContext) : nullptr;
    return context && !context->Handle.empty();
  });
  afterWritesUnless(Kit.OnSetFileAttributes,
                    [this](TFsKit& S, fskit::TSetFileAttributesArgs& A) { return DefersAttributes(S, A); });
  // Each of these always finishes all pending writes before its handler runs.
  afterWrites(Kit.OnEnumerateDirectory);
  afterWrites(Kit.OnIsDirectoryEmpty);
  afterWrites(Kit.OnFsctl);
  afterWrites(Kit.OnCanFileBeDeleted);
  afterWrites(Kit.OnCreateFile);
  afterWrites(Kit.OnDeleteFile);
  afterWrites(Kit.OnGetVolumeSize);
  afterWrites(Kit.OnReadFile);
  afterWrites(Kit.OnRenameOrMoveFile);
  afterWrites(Kit.OnSetAllocationSize);
  afterWrites(Kit.OnSetEndOfFile);
  afterWrites(Kit.OnReadLink);
  afterWrites(Kit.OnCreateSymlink);
  afterWrites(Kit.OnCreateHardLink);
  // Flush and write are bound without the write-wait wrapper, so a write never waits for the
  // writes queued before it.
  Kit.OnFlushFileBuffers = [this](TFsKit& S, fskit::TFlushFileArgs& A) { KitFlushFileBuffers(S, A); };
  Kit.OnWriteFile = [this](TFsKit& S, fskit::TWriteFileArgs& A) { KitWriteFile(S, A); };
  // A change through the drive drops the remembered listings it shows in, before it is made.
  const auto changes = [this](auto& Event, auto... Paths) {
    // Resets FStatBehind, then calls FListings.Changed once per path extractor through the fold
    // expression. A rename passes two extractors, so the listings of both the old name and the new
    // name are dropped.
    Event = [this, Paths..., inner = std::move(Event)](TFsKit& S, auto& A) {
      FStatBehind = {};
      (FListings.Changed(Paths(A)), ...);
      inner(S, A);
    };
  };
  const auto changesData = [this](auto& Event) {
    // Routes through DataChanged, which decides between dropping one file's entries and clearing
    // every listing.
    Event = [this, inner = std::move(Event)](TFsKit& S, auto& A) {
      DataChanged(A.FileInfo);
      inner(S, A);
    };
  };
  // name takes the path named in the request; object takes the open file's name, or an empty
  // string when there is no FileInfo.
  const auto name = [](const auto& A) { return A.FileName; };
  const auto object = [](const auto& A) { return A.FileInfo ? A.FileInfo->FileName : std::string(); };
  changes(Kit.OnCreateFile, name);
  changes(Kit.OnCreateSymlink, name);
  changes(Kit.OnDeleteFile, object);
  changes(Kit.OnRenameOrMoveFile, object, [](const fskit::TRenameOrMoveArgs& A) { return A.NewFileName; });
  changes(Kit.OnCreateHardLink, [](const fskit::TCreateHardLinkArgs& A) { return A.NewFileName; });
  // The linked file's attributes (its link count) show under its first name too.
  Kit.OnCreateHardLink = [this, inner = std::move(Kit.OnCreateHardLink)](TFsKit& S, fskit::TCreateHardLinkArgs& A) {
    FListings.Clear();
    inner(S, A);
  };
  changesData(Kit.OnWriteFile);
  changesData(Kit.OnSetEndOfFile);
  changesData(Kit.OnSetAllocationSize);
  changesData(Kit.OnSetFileAttributes);
  // The close of a file written to may still set its times on the server.
  Kit.OnCloseFile = [this, inner = std::move(Kit.OnCloseFile)](TFsKit& S, fskit::TFileArgs& A) {
    // Only a close whose context has AdjustMTime set counts as a data change.
    const auto* context = A.FileInfo ? static_cast<TSftpFileContext*>(A.FileInfo->UserContext) : nullptr;
    if (context && context->AdjustMTime) DataChanged(A.FileInfo);
    inner(S, A);
  };
}

// A null Info or a file with OtherNames clears every listing; otherwise only the entries for this
// file's name are touched.
void TDriveHandler::DataChanged(const fskit::TFileInfo* Info) {
  FStatBehind = {};
  // What a file holds and its attributes show under each of its names, in any folder.
  if (!Info || Info->OtherNames)
    FListings.Clear();
  else
    FListings.Touched(Info->FileName);
}

// True if attributes are already known for the name. Otherwise it is true only when file info
// caching is on, no case lookup is needed, and the name cache holds the name as absent now.
// freshFor is an out value ignored here.
bool TDriveHandler::AnswersInfoLocally(const std::string& FileName) {
  double freshFor = 0;
  return KnownAttributes(FileName) != nullptr ||
         (FProfile->CacheFileInfo() && !NeedsCaseLookup() &&
          FListings.Names().Absent(FileName, TKnownNames::TClock::now(), freshFor));
}

// The state becomes dsMounting before the driver check, so a missing driver throws in that state.
// An existing component is kept as is, which is how a drive kept mounted across a reconnect is
// reused.
void TDriveHandler::CreateFileSystem() {
  SetState(dsMounting);
  if (!IsDriverReady()) throw EDriveHandlerError("File system driver is not installed or not loaded");
  if (FFileSystem) return;
  auto kit = std::make_unique<TFsKit>();
  ConfigureFileSystem(*kit, FProfile->DriveType(), ReadOnly(), FProfile->CacheFileInfo());
  AttachDataEvents(*kit);
  // The component is fully configured, given its events and gated before it is published under the
  // guard, so other threads see either no component or a complete one.
  GateEvents(*kit);
  {
    TAccessGuard guard(*this);
    FFileSystem = std::move(kit);
  }
  LogInfo("File system component created");
}

void TDriveHandler::MountDrive() {
  if (!FFileSystem) return;
  // An already active component, such as one kept through a reconnect, is not mounted again and
  // keeps its volume id.
  if (FFileSystem->Active()) {
    LogInfo("The drive stayed mounted");
    return;
  }
  // Each fresh mount gets a new volume id.
  FVolumeID = RandomVolumeId();
  LogInfo("Initializing");
  TFsKit::Initialize("Ferrodisk");
  // CheckInterrupted between steps lets a cancelled connect stop before the next driver call.
  CheckInterrupted();
  LogInfo("Initialized; creating storage");
  FFileSystem->CreateStorage();
  CheckInterrupted();
  LogInfo("Storage created; mounting media");
  FFileSystem->MountMedia(0);
  CheckInterrupted();
  LogInfo("Media mounted");
  ConfigureFileCache(*FFileSystem, FProfile->CacheFileContent());
  const std::string disk = ChooseDriveLetter(FProfile->DriveLetter(), FirstAllowedDiskLetter, LastAllowedDiskLetter);
  {
    TAccessGuard guard(*this);
    // The chosen letter is published before AddDriveMountingPoint, and the host and share are
    // cleared; all three are then replaced by what the mounting point actually got.
    FCurrentDisk = disk;
    FNetworkHost.clear();
    FNetworkShare.clear();
  }
  const TMountedPoint point = AddDriveMountingPoint(*FFileSystem, *FProfile, disk);
  if (!FFileSystem->MountNotice.empty()) LogWarning(FFileSystem->MountNotice);
  {
    TAccessGuard guard(*this);
    FCurrentDisk = point.CurrentDisk;
    FNetworkHost = point.NetworkHost;
    FNetworkShare = point.NetworkShare;
  }
  CheckInterrupted();
  // Runs after FNetworkHost and FNetworkShare are set, since the label key is built from them.
  if (FProfile->DriveType() == dtNetwork) RenameNetworkShare();
  CheckInterrupted();
  // The start folder is resolved against the server through the PathExists and case-insensitive
  // lookup callbacks and stored last, under the guard.
  const std::string openFolder = DetermineStartFolder(
      FRoot, FHomeFolder, FProfile->StartFolder(), NeedsCaseLookup(), [this](const std::string& P) { return PathExists(P); },
      [this](const std::string& Folder, std::string& Name, bool DirectoriesOnly) {
        return FindEntryIgnoringCase(Folder, Name, DirectoriesOnly);
      });
  TAccessGuard guard(*this);
  FOpenFolder = openFolder;
}

void TDriveHandler::UnmountDrive() {
  if (!FFileSystem) return;
  // An error recorded before keeps its state; mounting points then go with the forced storage.
  const bool inError = State() == dsError;
  SetState(dsUnmounting);
  RemoveDriveMountingPoints(*FFileSystem, inError);
  // FNetworkHost and FNetworkShare are not cleared here, so the key still matches the one written
  // at mount time.
  if (FProfile->DriveType() == dtNetwork) RemoveNetworkShareName();
  TAccessGuard guard(*this);
  FCurrentDisk.clear();
  FOpenFolder.clear();
}

// The label store: a test's own file, else one file in the user's settings folder.
static std::string RegistryFile(const std::string& Chosen) {
  // An empty result means no settings folder was found; the callers then skip the label store.
  if (!Chosen.empty()) return Chosen;
  const std::string folder = GetShellFolder(CSIDL_APPDATA);
  return folder.empty() ? std::string() : folder + "Ferrodisk/registry.txt";
}

void TDriveHandler::RenameNetworkShare() {
  const std::string key = ShareKeyName(FNetworkHost, FNetworkShare);
  LogInfo("Renaming network share at [" + key + "]");
  const std::string file = RegistryFile(RegistryFileName);
  if (file.empty()) return;
  TRegistry registry(file);
  // Writes the profile name as the "_LabelFromReg" value under the share's key.
  registry.WriteString(kMountPointsKey + key, "_LabelFromReg", FProfile->Name());
}

void TDriveHandler::RemoveNetworkShareName() {
  const std::string key = ShareKeyName(FNetworkHost, FNetworkShare);
  LogInfo("Removing network share name at [" + key + "]");
  const std::string file = RegistryFile(RegistryFileName);
  // Without a store the result is treated as ENOENT, so a missing store is logged as a failed
  // removal.
  const int error = file.empty() ? ENOENT : TRegistry(file).DeleteKey(kMountPointsKey + key);
  if (error == 0)
    LogInfo("\tsuccessfully removed");
  else
    LogWarning(fmt::format("\tremoving failed: 0x{:08X} - {}", error, std::strerror(error)));
}

void TDriveHandler::KitGetVolumeSize(TFsKit& Sender, fskit::TVolumeSizeArgs& Args) {
  // A kit that reports sector size 0 is treated as using 512-byte sectors; every byte count below
  // is divided by ss.
  const std::uint64_t ss = Sender.SectorSize ? Sender.SectorSize : 512;
  LogInfo("FS GetVolumeSize");
  LogInfo(fmt::format("\tsector size = {}", ss));
  LogInfo(fmt::format("\tcluster size = {}", Sender.ClusterSize));
  // free: unused on the server's disk; available: what this login may still fill (df's
  // "Avail"; "Used" is total minus free).
  std::uint64_t total = 0, free = 0, available = 0;
  // Uses the space-available extension first, then the statvfs extension, then the configured
  // limits.
  if (FVolumeInfo) {
    CheckConnection();
    LogInfo("\tgetting available space on the server");
    try {
      const sftp::TSftpSpaceAvailable r = FClient->Session().SpaceAvailable(FRoot);
      ResetKeepAliveTimer();
      LogInfo(fmt::format("\t\t- total bytes: {}", r.BytesOnDevice));
      LogInfo(fmt::format("\t\t- free bytes: {}", r.UnusedBytesOnDevice));
      LogInfo(fmt::format("\t\t- user quota: {}", r.BytesAvailableToUser));
      LogInfo(fmt::format("\t\t- free quota: {}", r.UnusedBytesAvailableToUser));
      LogInfo(fmt::format("\t\t- allocation unit: {}", r.BytesPerAllocationUnit));
      // A reply with allocation unit 0 leaves all three counts at zero.
      if (r.BytesPerAllocationUnit != 0) {
        // With ss 512, a user quota of 1048576 and 524288 left in it, total is 2048 and available
        // and free are both 1024. With no quota, total and free come from the device and available
        // from its unused bytes. With a quota but 0 unused in it, available and free are 0.
        total = r.BytesAvailableToUser > 0 ? r.BytesAvailableToUser / ss : r.BytesOnDevice / ss;
        available = r.UnusedBytesAvailableToUser > 0 ? r.UnusedBytesAvailableToUser / ss
                    : r.BytesAvailableToUser > 0     ? 0
                                                     : r.UnusedBytesOnDevice / ss;
        // Within a quota the quota is the whole disk as far as this login can tell.
        free = r.BytesAvailableToUser > 0 ? available : std::max(available, r.UnusedBytesOnDevice / ss);
      }
    } catch (const std::exception& E) {
      // If HandleRequestError returns, the counts set so far are reported; a request that threw
      // before any assignment leaves them all at 0.
      HandleRequestError(E, true);
    }
  } else if (FVfsInfo) {
    CheckConnection();
    LogInfo("\tgetting available space on the server using OpenSSH extension");
    try {
      const sftp::TSftpStatVfs r = FClient->Session().StatVfs(FRoot);
      ResetKeepAliveTimer();
      LogInfo(fmt::format("\t\t- block size: {}", r.BlockSize));
      LogInfo(fmt::format("\t\t- blocks: {}", r.Blocks));
      LogInfo(fmt::format("\t\t- free blocks: {}", r.FreeBlocks));
      LogInfo(fmt::format("\t\t- available blocks: {}", r.AvailableBlocks));
      // statvfs counts blocks of the fragment size; the block size is only the preferred I/O size.
      const std::uint64_t unit = r.FragmentSize ? r.FragmentSize : r.BlockSize;
      total = r.Blocks * unit / ss;
      free = r.FreeBlocks * unit / ss;
      available = r.AvailableBlocks * unit / ss;
    } catch (const std::exception& E) {
      HandleRequestError(E, true);
    }
  } else {
    LogWarning("\tnot supported");
    const std::int64_t limitTotal = FProfile->LimitSizeTotal();
    const std::int64_t limitFree = FProfile->LimitSizeFree();
    if (limitTotal > 0 || limitFree > 0) {
      LogInfo("\tusing configured limits");
      if (limitTotal > 0) {
        total = static_cast<std::uint64_t>(limitTotal) / ss;
        // With a total limit, a free limit of -1 or one above the total means all of it is free; a
        // negative free limit other than -1 gives 0. With only a free limit, both counts come from
        // it; with neither, INT64_MAX / ss is reported.
        free = (limitFree == -1 || limitFree > limitTotal) ? total : static_cast<std::uint64_t>(std::max<std::int64_t>(limitFree, 0)) / ss;
      } else {
        total = free = static_cast<std::uint64_t>(limitFree) / ss;
      }
    } else {
      total = free = static_cast<std::uint64_t>(INT64_MAX) / ss;
    }
    available = free;
  }
  // The clamps keep available ≤ free ≤ total whichever source filled them.
  if (free > total) free = total;
  if (available > free) available = free;
  LogInfo(fmt::format("\tresult (sectors): {} of {}", free, total));
  if (available != free) LogInfo(fmt::format("\tavailable to the user (sectors): {}", available));
  Args.TotalNumberOfSectors = static_cast<std::int64_t>(total);
  Args.NumberOfFreeSectors = static_cast<std::int64_t>(free);
  Args.NumberOfAvailableSectors = static_cast<std::int64_t>(available);
}

void TDriveHandler::KitGetVolumeId(TFsKit&, std::uint32_t& VolumeID) {
  VolumeID = FVolumeID;
  LogInfo(fmt::format("FS GetVolumeId: 0x{:08X}", VolumeID));
}

void TDriveHandler::KitGetVolumeLabel(TFsKit&, std::string& VolumeLabel) {
  // The label comes from the profile name passed through EncodeFileName; it is not stored on the
  // volume.
  VolumeLabel = EncodeFileName(FProfile->Name());
  LogInfo("FS GetVolumeLabel: " + VolumeLabel);
}

void TDriveHandler::KitSetVolumeLabel(TFsKit&, const std::string& VolumeLabel) {
  LogInfo("FS SetVolumeLabel: " + VolumeLabel);
  // Every label change is refused with ERROR_NOT_SUPPORTED.
  throw fskit::EFsKitError(fskit::ERROR_NOT_SUPPORTED);
}

// Mount and unmount notices are only logged.
void TDriveHandler::KitMount(TFsKit&) { LogInfo("FS Mount"); }

void TDriveHandler::KitUnmount(TFsKit&) { LogInfo("FS Unmount"); }

}  // namespace ferrodisk
