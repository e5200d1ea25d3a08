/*
 * Builds and tears down the kit's side of a drive without touching the SFTP session. It checks
 * that the kit's driver module reports running, picks a free drive letter by probing each letter's
 * folder, and sets the kit's file-system and cache properties. It then adds the mounting point
 * that fits the drive type, and later removes points, media and storage. DetermineStartFolder
 * turns the profile's home and start folders into a volume path, asking the server only through
 * the callbacks it is given. The functions share no state, and each writes its own log lines.
 */
#include "engine/uHandlerMount.h"

#include <sys/stat.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"

namespace ferrodisk {

using fskit::EFsKitError;
using fskit::TFsKit;

namespace {

// The trailing return covers any value outside the four named types.
const char* DriveTypeLogName(TDriveType Type) {
  switch (Type) {
    case dtFixed: return "fixed";
    case dtRemovable: return "removable";
    case dtNetwork: return "network";
    case dtFolder: return "folder";
  }
  return "fixed";
}

const char* OnOff(bool Value) { return Value ? "on" : "off"; }

}  // namespace

// Ready means the driver module is installed and also reported as SERVICE_RUNNING; the version
// numbers are read and then ignored.
bool IsDriverReady() {
  bool installed = false;
  std::uint32_t high = 0, low = 0, state = 0;
  TFsKit::GetModuleStatus("Ferrodisk", fskit::MODULE_DRIVER, installed, high, low, state);
  return installed && state == fskit::SERVICE_RUNNING;
}

// A folder that is not a mount point is free. A mount point is free only when stat on it fails
// with ENOTCONN, the error a FUSE mount gives once the process serving it is gone.
bool IsDriveLetterFree(char Letter) {
  std::string folder = TFsKit::DriveLetterFolder(Letter);
  if (!TFsKit::IsMountPoint(folder)) return true;
  struct stat st {};
  return stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

// Both bounds are upper-cased first. For First 'd' and Last 'g' the candidates are D, E, F, G,
// tried in reverse for kDriveLetterLastFree. If First is above Last, no letter is tried and the
// no-free-letter error is thrown. A fixed letter is upper-cased and must itself be free.
std::string ChooseDriveLetter(unsigned char DriveLetter, char First, char Last) {
  First = static_cast<char>(std::toupper(static_cast<unsigned char>(First)));
  Last = static_cast<char>(std::toupper(static_cast<unsigned char>(Last)));
  if (DriveLetter == kDriveLetterFirstFree || DriveLetter == kDriveLetterLastFree) {
    std::vector<char> order;
    for (char c = First; c <= Last; ++c) order.push_back(c);
    if (DriveLetter == kDriveLetterLastFree) order.assign(order.rbegin(), order.rend());
    for (char c : order)
      if (IsDriveLetterFree(c)) return std::string(1, c) + ":";
    throw EDriveHandlerError("There is no free allowed drive letter to assign to the drive");
  }
  std::string disk = std::string(1, static_cast<char>(std::toupper(DriveLetter))) + ":";
  if (!IsDriveLetterFree(disk[0]))
    throw EDriveHandlerError(FormatText("The letter %s is already used and cannot be assigned to the drive", {disk}));
  return disk;
}

// The private variants are the public values with 0x10000000 added; folder mounts take the
// mount-manager flag whatever PublicDrive says.
std::uint32_t MountingPointFlags(TDriveType DriveType, bool PublicDrive) {
  switch (DriveType) {
    case dtFolder: return fskit::STGMP_MOUNT_MANAGER;
    case dtNetwork: return PublicDrive ? 0x00040001u : 0x10040001u;
    default: return PublicDrive ? 0x00010000u : 0x10010000u;
  }
}

// Only fixed drives go without the removable-media flag, and read-only adds the read-only-device
// flag on top. Blocks are capped at 0x20000 bytes (128 KiB), and the metadata cache time reaches
// the kit in seconds as a double.
void ConfigureFileSystem(TFsKit& Kit, TDriveType DriveType, bool ReadOnly, bool CacheFileInfo) {
  LogInfo("Creating file system component");
  Kit.FileSystemName = "SFTPFS";
  Kit.MaxReadWriteBlockSize = 0x20000;
  LogInfo(std::string("\tdrive type: ") + DriveTypeLogName(DriveType));
  Kit.StorageCharacteristics = DriveType == dtFixed ? 0u : uint32_t{fskit::scRemovableMedia};
  if (ReadOnly) {
    LogWarning("\tread-only mode");
    Kit.StorageCharacteristics |= fskit::scReadOnlyDevice;
  }
  Kit.MetaDataCacheEnabled = CacheFileInfo;
  Kit.MetaDataCacheTime = std::chrono::duration<double>(kFileInfoCacheTime).count();
  LogInfo(std::string("\tfile information caching: ") + OnOff(Kit.MetaDataCacheEnabled));
}

// Purge-on-close is always turned on. Write-through is only logged here, with whatever value the
// kit already holds.
void ConfigureFileCache(TFsKit& Kit, bool CacheFileContent) {
  Kit.FileCacheEnabled = CacheFileContent;
  LogInfo(std::string("\tfile content caching: ") + OnOff(Kit.FileCacheEnabled));
  Kit.CachePolicyPurgeOnClose = true;
  LogInfo(std::string("\tpurge on close      : ") + OnOff(Kit.CachePolicyPurgeOnClose));
  LogInfo(std::string("\twrite through       : ") + OnOff(Kit.CachePolicyWriteThrough));
}

// Network drives mount at a string that joins Disk, the server and the share name with semicolons.
// Folder mounts ignore Disk and report the profile's folder as CurrentDisk.
TMountedPoint AddDriveMountingPoint(TFsKit& Kit, const TDriveProfile& Profile, const std::string& Disk) {
  TMountedPoint point;
  point.CurrentDisk = Disk;
  auto logPublic = [&] {
    LogInfo(Profile.PublicDrive() ? "The drive is configured as public" : "The drive is configured as private");
  };
  switch (Profile.DriveType()) {
    case dtNetwork: {
      point.NetworkHost = Profile.Server();
      point.NetworkShare = MakeShareName(Profile.Name());
      std::string mp = Disk + ";" + point.NetworkHost + ";" + point.NetworkShare;
      logPublic();
      LogInfo("Adding mounting point [" + mp + "]");
      Kit.AddMountingPoint(mp, MountingPointFlags(dtNetwork, Profile.PublicDrive()));
      break;
    }
    case dtFolder: {
      point.CurrentDisk = Profile.DriveFolder();
      LogInfo("Adding mounting point [" + point.CurrentDisk + "]");
      try {
        Kit.AddMountingPoint(point.CurrentDisk, MountingPointFlags(dtFolder, Profile.PublicDrive()));
      } catch (const EFsKitError& e) {
        if (e.ErrorCode != fskit::ERROR_DIR_NOT_EMPTY) throw;
        throw EDriveHandlerFatalError(FormatText(
            "The folder \"%s\" is not empty and cannot be used to mount a SFTP server", {Profile.DriveFolder()}));
      }
      break;
    }
    default:
      logPublic();
      LogInfo("Adding mounting point [" + Disk + "]");
      Kit.AddMountingPoint(Disk, MountingPointFlags(Profile.DriveType(), Profile.PublicDrive()));
      break;
  }
  LogInfo("Mounting point added");
  return point;
}

// Points and media are taken down only while the kit is active and not after an error, deleting
// index 0 until the count reaches zero. The storage is deleted, forced, whenever it is present,
// even after an error.
void RemoveDriveMountingPoints(TFsKit& Kit, bool InError) {
  if (Kit.Active() && !InError) {
    LogInfo("Removing mounting point(s)");
    while (Kit.GetMountingPointCount() > 0) Kit.DeleteMountingPoint(0);
    LogInfo("Unmounting media");
    Kit.UnmountMedia(true);
  }
  if (Kit.StoragePresent()) {
    LogInfo("Deleting storage");
    Kit.DeleteStorage(true);
  }
}

// Example with Root "/srv" and HomeFolder "/srv/u": StartFolder "docs" gives "/srv/u/docs", while
// "/docs" starts from the root and gives "/srv/docs". A candidate outside Root, or one holding a
// ".." name, yields the drive root.
std::string DetermineStartFolder(const std::string& Root, std::string HomeFolder, const std::string& StartFolder,
                                 bool NeedsCaseLookup, const std::function<bool(const std::string&)>& PathExists,
                                 const std::function<bool(const std::string&, std::string&, bool)>& FindEntryIgnoringCase) {
  LogInfo("Determining start folder");
  // A home folder that is not under the root is replaced by the root.
  if (!StartsWithText(HomeFolder, Root)) HomeFolder = Root;
  std::string candidate;
  if (StartFolder.empty()) {
    candidate = HomeFolder;
  } else {
    const bool fromRoot = StartFolder[0] == '\\' || StartFolder[0] == '/';
    candidate = fromRoot ? Root : HomeFolder;
    // Names are split before their tokens are read: "$bs$" is a backslash inside a name.
    for (std::size_t start = fromRoot ? 1 : 0; start <= StartFolder.size();) {
      std::size_t end = StartFolder.find_first_of("\\/", start);
      if (end == std::string::npos) end = StartFolder.size();
      candidate = IncludeTrailingSlash(candidate) + DecodeFileName(StartFolder.substr(start, end - start));
      start = end + 1;
    }
  }
  const auto leavesRoot = [&candidate, &Root] {
    if (!StartsWithText(candidate, Root)) return true;
    for (std::size_t start = 0; start <= candidate.size();) {
      std::size_t end = candidate.find('/', start);
      if (end == std::string::npos) end = candidate.size();
      if (candidate.compare(start, end - start, "..") == 0) return true;
      start = end + 1;
    }
    return false;
  };
  if (leavesRoot()) return {};  // outside the drive: open its root
  if (!PathExists(candidate)) {
    if (NeedsCaseLookup) {
      // Only the part below the root is looked up, one name at a time starting from Root. The walk
      // stops at the first name not found in any case, keeping the deepest folder that was found.
      std::string below = Root == "/" ? candidate : candidate.substr(Root.size());
      std::string current = Root;
      size_t start = 0;
      while (start <= below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        std::string part = below.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (!FindEntryIgnoringCase(current, part, true)) break;
        current = IncludeTrailingSlash(current) + part;
      }
      candidate = current;
    } else {
      // Without case lookup, the candidate climbs to its nearest existing ancestor. It stops at
      // Root, or where ExtractServerParent gives nothing new.
      while (!SameText(candidate, Root) && !PathExists(candidate)) {
        std::string parent = ExtractServerParent(candidate);
        if (parent.empty() || parent == candidate) break;
        candidate = parent;
      }
    }
  }
  // Root's prefix is cut off, and each remaining name is prefixed with a backslash: with Root
  // "/srv", "/srv/docs/a" becomes "\docs\a". The root itself yields an empty result.
  if (Root != "/") candidate.erase(0, std::min(Root.size(), candidate.size()));
  // The volume path: "\" between the names, the server's names as they are.
  std::string result;
  for (std::size_t start = 0; start <= candidate.size();) {
    std::size_t end = candidate.find('/', start);
    if (end == std::string::npos) end = candidate.size();
    if (end > start) result += "\\" + SwapSlashes(candidate.substr(start, end - start));
    start = end + 1;
  }
  LogInfo("Start folder: " + result);
  return result;
}

}  // namespace ferrodisk
