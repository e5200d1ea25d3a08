// The pieces of mounting and unmounting a drive that do not need the SFTP session: the driver
// check, the choice of a drive letter in the drives folder, the kit's settings, adding and
// removing the mounting point, and the start folder for the file manager. The handler's
// CreateFileSystem, MountDrive and UnmountDrive steps call them in their order, with the log
// lines of those steps written here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fskit/FsKit.h"
#include "profiles/uProfiles.h"

namespace ferrodisk {

// FUSE usable and /dev/fuse open to this user (the kit's driver module "running").
bool IsDriverReady();

// True when nothing live is mounted at the letter's folder (a dead mount counts as free: the
// kit clears it before mounting).
bool IsDriveLetterFree(char Letter);

// "X:" for the profile's DriveLetter: 0 = first free from First, 255 = first free from Last
// downwards, else that letter. Throws EDriveHandlerError with the messages of the handler.
std::string ChooseDriveLetter(unsigned char DriveLetter, char First, char Last);

// The kit's mounting-point flags for a drive type.
std::uint32_t MountingPointFlags(TDriveType DriveType, bool PublicDrive);

// Sets the component's properties for the drive and writes the log lines of CreateFileSystem
// (steps 4 to 6, without attaching events).
void ConfigureFileSystem(fskit::TFsKit& Kit, TDriveType DriveType, bool ReadOnly, bool CacheFileInfo);

// Step 5 of MountDrive: the content cache and its policies, with their log lines.
void ConfigureFileCache(fskit::TFsKit& Kit, bool CacheFileContent);

struct TMountedPoint {
  std::string CurrentDisk;   // "X:" or the folder
  std::string NetworkHost;   // network drives only
  std::string NetworkShare;
};

// Step 7 of MountDrive: adds the mounting point for the profile at Disk ("X:"). A folder mount
// on a non-empty folder throws EDriveHandlerFatalError.
TMountedPoint AddDriveMountingPoint(fskit::TFsKit& Kit, const TDriveProfile& Profile, const std::string& Disk);

// Steps 2 and 3 of UnmountDrive: removes mounting points and media unless InError, then the
// storage (forced).
void RemoveDriveMountingPoints(fskit::TFsKit& Kit, bool InError);

// The folder to open on the drive, as a volume path ("\docs") or empty for the drive root.
// PathExists and FindEntryIgnoringCase are the handler's server queries.
std::string DetermineStartFolder(const std::string& Root, std::string HomeFolder, const std::string& StartFolder,
                                 bool NeedsCaseLookup, const std::function<bool(const std::string&)>& PathExists,
                                 const std::function<bool(const std::string& Folder, std::string& Name, bool DirectoriesOnly)>&
                                     FindEntryIgnoringCase);

}  // namespace ferrodisk
