// TDriveProfileManager: the profile folder and its profiles by name and file name.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "base/uUtils.h"
#include "profiles/uProfiles.h"

namespace ferrodisk {

namespace {

// Mirrors one folder of .cfg profile files as a list of name and file-name pairs, sorted with
// names compared ignoring ASCII case. FindProfiles or FindProfile sets the folder path and refills
// the list. Lookups, loads, renames and deletes then resolve names through that list and join file
// names onto that path. Rename and delete change the disk first, and they throw before touching
// the list when that fails. ProfileManager returns one shared instance, and GetProfileFolder
// supplies and creates the folder.
constexpr char kExtension[] = ".cfg";
constexpr char kSettingsFile[] = "Ferrodisk.cfg";

// An empty path stays empty, so joined file names are then relative to the working directory;
// "/data/p" becomes "/data/p/" while "/data/p/" is returned as is.
std::string WithSlash(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

bool EndsWithCfg(const std::string& name) {
  // The length test rejects a bare ".cfg". The suffix compares ignoring ASCII case, so "Work.CFG"
  // counts.
  return name.size() > 4 && SameProfileName(name.substr(name.size() - 4), kExtension);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves a file without ever replacing another one. A case-only rename on a case-insensitive
// file system names the same file twice; that is a plain rename.
bool MoveFileNoReplace(const std::string& from, const std::string& to) {
  struct stat a {}, b {};
  // Both names resolving to one device and inode means the target is the source itself, so
  // replacing it loses nothing.
  if (::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS mean the flag or the call is unsupported. Any other error, such as an
  // existing target, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

}  // namespace

TDriveProfileManager::TDriveProfileManager() = default;
TDriveProfileManager::~TDriveProfileManager() = default;

void TDriveProfileManager::SetPath(const std::string& Path) { FPath = WithSlash(Path); }

int TDriveProfileManager::IndexOfName(const std::string& Name) const {
  for (std::size_t i = 0; i < FList.size(); ++i)
    if (SameProfileName(FList[i].Name, Name)) return static_cast<int>(i);
  return -1;
}

void TDriveProfileManager::AddPair(const std::string& Name, const std::string& FileName) {
  const int existing = IndexOfName(Name);
  if (existing >= 0) {
    // A match ignoring case is overwritten in place; its slot stays sorted because the order
    // ignores case too, and the new spelling replaces the old.
    FList[static_cast<std::size_t>(existing)] = TPair{Name, FileName};
    return;
  }
  // Inserting at the lower bound keeps FList sorted by CompareProfileNames; for example "Beta"
  // lands between "alpha" and "Gamma".
  auto it = std::lower_bound(FList.begin(), FList.end(), Name,
                             [](const TPair& p, const std::string& n) { return CompareProfileNames(p.Name, n) < 0; });
  FList.insert(it, TPair{Name, FileName});
}

void TDriveProfileManager::FindProfiles(const std::string& Path) {
  FList.clear();
  SetPath(Path);
  DIR* dir = ::opendir(FPath.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Hidden files and the temporary files of an interrupted save are not profiles.
    if (name.empty() || name[0] == '.' || !EndsWithCfg(name) || SameProfileName(name, kSettingsFile)) continue;
    struct stat st {};
    // stat follows links, so a link to a regular .cfg file is listed, while directories and other
    // types are skipped.
    if (::stat((FPath + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Files whose decoded names differ only in case collapse into one pair, and the one read later
    // wins.
    AddPair(DecodeFileName(name.substr(0, name.size() - 4)), name);
  }
  ::closedir(dir);
}

bool TDriveProfileManager::FindProfile(const std::string& Path, const std::string& ProfileName) {
  FList.clear();
  // The list is already empty here, so a false result leaves no pairs. A non-directory also leaves
  // FPath untouched.
  if (!IsDirectory(Path)) return false;
  SetPath(Path);
  const std::string fileName = EncodeFileName(ProfileName) + kExtension;
  struct stat st {};
  if (::stat((FPath + fileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  AddPair(ProfileName, fileName);
  return true;
}

bool TDriveProfileManager::IsUniqueName(const std::string& Name) const { return IndexOfName(Name) < 0; }

std::unique_ptr<TDriveProfile> TDriveProfileManager::NewProfile(const std::string& Name, const std::string& Address) {
  // The profile is not added to the list and has no file name, so RenameProfile treats it as never
  // saved.
  auto profile = std::make_unique<TDriveProfile>(this);
  profile->FName = Name;
  profile->SetServer(Address);
  return profile;
}

std::unique_ptr<TDriveProfile> TDriveProfileManager::LoadProfile(const std::string& Name) {
  const int index = IndexOfName(Name);
  // Unknown names, pairs without a file name and any std::exception from Load all yield nullptr.
  if (index < 0 || FList[static_cast<std::size_t>(index)].FileName.empty()) return nullptr;
  auto profile = std::make_unique<TDriveProfile>(this);
  try {
    profile->Load(FList[static_cast<std::size_t>(index)].FileName);
  } catch (const std::exception&) {
    return nullptr;
  }
  return profile;
}

void TDriveProfileManager::UnloadProfile(std::unique_ptr<TDriveProfile>& Profile) { Profile.reset(); }

void TDriveProfileManager::RenameProfile(TDriveProfile& Profile, const std::string& NewName) {
  const std::string newFileName = EncodeFileName(NewName) + kExtension;
  if (Profile.FFileName.empty()) {
    // Never saved: there is no file to move and no pair to change.
    Profile.FName = NewName;
    return;
  }
  const std::string oldPath = FPath + Profile.FFileName;
  const std::string newPath = FPath + newFileName;
  // Equal paths need no move, and a case-only change gives different paths, which
  // MoveFileNoReplace handles. On failure this throws before the profile or the list changes.
  if (oldPath != newPath && !MoveFileNoReplace(oldPath, newPath))
    throw EDriveProfileManagerError(
        fmt::format("Failed to rename file. Current name:\r\n{}\r\nNew name:\r\n{}", oldPath, newPath));
  const int index = IndexOfName(Profile.Name());
  // The old pair is removed and the new one added afterwards, so the renamed entry takes its
  // sorted place.
  if (index >= 0) FList.erase(FList.begin() + index);
  Profile.FName = NewName;
  Profile.FFileName = newFileName;
  AddPair(NewName, newFileName);
}

bool TDriveProfileManager::DeleteProfile(const std::string& Name) {
  const int index = IndexOfName(Name);
  if (index < 0) return false;
  const std::string path = FPath + FList[static_cast<std::size_t>(index)].FileName;
  // When the file is already gone, the pair stays in the list and false is returned.
  if (!Exists(path)) return false;
  if (::unlink(path.c_str()) != 0) throw EDriveProfileManagerError(fmt::format("Failed to delete the file: {}", path));
  // The pair is dropped only after the file is removed.
  FList.erase(FList.begin() + index);
  return true;
}

void TDriveProfileManager::AssignTo(std::vector<std::string>& List) const {
  List.clear();
  for (const auto& pair : FList) List.push_back(pair.Name);
  List.emplace_back(SNewProfileItem);
}

TDriveProfileManager& ProfileManager() {
  // Constructed on first call, and C++ makes that initialisation thread-safe.
  static TDriveProfileManager manager;
  return manager;
}

std::string ProfileFolderPath() {
  const std::string base = GetShellFolder(CSIDL_APPDATA);
  return base.empty() ? "Ferrodisk/" : base + "Ferrodisk/";
}

std::string GetProfileFolder() {
  const std::string base = GetShellFolder(CSIDL_APPDATA);
  if (base.empty()) return "Ferrodisk/";
  const std::string folder = ProfileFolderPath();
  if (!IsDirectory(folder)) {
    std::error_code ec;
    // The parent is created first, with its errors ignored, since mkdir alone fails when the
    // parent is missing.
    std::filesystem::create_directories(base, ec);
    // Owner-only: the folder holds the profiles with their protected secrets.
    ::mkdir(folder.c_str(), 0700);
  }
  return folder;
}

}  // namespace ferrodisk
