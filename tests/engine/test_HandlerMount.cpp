// Mounting a drive: letters chosen against real mounts in a drives folder, folder and network
// mounting points through the kit, and the start folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "../fskit/FsKitMountSupport.h"
#include "Process.h"
#include "TempDir.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerMount.h"
#include "fskit/FsKit.h"

namespace fs = std::filesystem;
using namespace ferrodisk;
using namespace ferrodisk::fskit;
using ferrodisk::test::MountGuard;
using ferrodisk::test::RunCommand;
using ferrodisk::test::TempDir;

namespace {

// A volume with an empty root: enough to occupy a letter.
std::unique_ptr<TFsKit> MountEmptyVolume(const std::string& mountingPoint, uint32_t flags) {
  auto kit = std::make_unique<TFsKit>();
  // Only the root "\\" exists, always reported as a directory, which is enough for the volume to
  // mount.
  kit->OnGetFileInfo = [](TFsKit&, TGetFileInfoArgs& a) {
    a.FileExists = a.FileName == "\\";
    a.FileAttributesOut = FILE_ATTRIBUTE_DIRECTORY;
  };
  // Storage is created and media mounted before the mounting point is added.
  kit->CreateStorage();
  kit->MountMedia(0);
  kit->AddMountingPoint(mountingPoint, flags);
  return kit;
}

class DriveLetters : public ::testing::Test {
 protected:
  // Letters are judged against mounts inside this temporary folder; the 1 overwrites any value
  // already set.
  void SetUp() override { setenv("FERRODISK_DRIVES_DIR", FDrives.Str().c_str(), 1); }
  void TearDown() override {
    // The kits go before the variable is removed, while it still names the temporary drives
    // folder.
    FKits.clear();  // unmounts
    unsetenv("FERRODISK_DRIVES_DIR");
  }
  void Take(const std::string& letters) {
    for (char c : letters) {
      // Each taken letter gets a guard on its folder and an empty volume mounted as "<letter>:".
      FGuards.push_back(std::make_unique<MountGuard>(TFsKit::DriveLetterFolder(c)));
      FKits.push_back(MountEmptyVolume(std::string(1, c) + ":", STGMP_SIMPLE));
    }
  }
  // Turns success into "chose X:" and an EDriveHandlerError into its message, so one EXPECT_EQ
  // compares either outcome.
  static std::string ErrorOf(unsigned char letter, char first, char last) {
    try {
      return "chose " + ChooseDriveLetter(letter, first, last);
    } catch (const EDriveHandlerError& e) {
      return e.what();
    }
  }
  TempDir FDrives{"drives"};
  std::vector<std::unique_ptr<MountGuard>> FGuards;
  std::vector<std::unique_ptr<TFsKit>> FKits;
};

TEST_F(DriveLetters, FirstAndLastSkipTakenLetters) {
  Take("CDEFZ");
  // With C, D, E, F and Z taken in C..Z, the first free letter is G and the last free one is Y. An
  // explicit free letter, H, is returned as it is.
  EXPECT_EQ(ChooseDriveLetter(kDriveLetterFirstFree, 'C', 'Z'), "G:");
  EXPECT_EQ(ChooseDriveLetter(kDriveLetterLastFree, 'C', 'Z'), "Y:");
  EXPECT_EQ(ChooseDriveLetter('H', 'C', 'Z'), "H:");
}

TEST_F(DriveLetters, TakenLettersFailWithTheirMessages) {
  Take("D");
  // The range D..D with D taken leaves nothing for either search mode. An explicitly named taken
  // letter fails with its own message.
  EXPECT_EQ(ErrorOf(kDriveLetterFirstFree, 'D', 'D'), "There is no free allowed drive letter to assign to the drive");
  EXPECT_EQ(ErrorOf(kDriveLetterLastFree, 'D', 'D'), "There is no free allowed drive letter to assign to the drive");
  EXPECT_EQ(ErrorOf('D', 'C', 'Z'), "The letter D: is already used and cannot be assigned to the drive");
  // The chosen letter really mounts.
  FKits.push_back(MountEmptyVolume(ChooseDriveLetter(kDriveLetterFirstFree, 'D', 'E'), STGMP_SIMPLE));
  FGuards.push_back(std::make_unique<MountGuard>(TFsKit::DriveLetterFolder('E')));
  EXPECT_TRUE(TFsKit::IsMountPoint(TFsKit::DriveLetterFolder('E')));
  // Once E is mounted too, nothing in D..E is free.
  EXPECT_EQ(ErrorOf(kDriveLetterFirstFree, 'D', 'E'), "There is no free allowed drive letter to assign to the drive");
}

TEST_F(DriveLetters, MountingPointsByDriveType) {
  TDriveProfile profile(nullptr);
  profile.SetServer("files.example.com");

  profile.SetDriveType(dtNetwork);
  TFsKit net;
  net.CreateStorage();
  net.MountMedia(0);
  MountGuard netGuard(TFsKit::DriveLetterFolder('N'));
  // A network drive's mounting point carries the profile's server as host and a share name built
  // from it.
  TMountedPoint point = AddDriveMountingPoint(net, profile, "N:");
  EXPECT_EQ(point.NetworkHost, "files.example.com");
  EXPECT_EQ(point.NetworkShare, MakeShareName("files.example.com"));
  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "SOURCE,OPTIONS", TFsKit::DriveLetterFolder('N')}, &output), 0);
  // The mount source must begin with "//host/share "; the trailing space makes sure the share name
  // is matched whole.
  EXPECT_EQ(output.rfind("//files.example.com/" + point.NetworkShare + " ", 0), 0u) << output;
  // A removal with false leaves neither the storage nor the letter mount behind.
  RemoveDriveMountingPoints(net, false);
  EXPECT_FALSE(net.StoragePresent());
  EXPECT_FALSE(TFsKit::IsMountPoint(TFsKit::DriveLetterFolder('N')));

  profile.SetDriveType(dtFolder);
  fs::create_directories(FDrives / "folder");
  ferrodisk::test::WriteFileText(FDrives / "folder/occupant", "x");
  profile.SetDriveFolder((FDrives / "folder").string());
  TFsKit folder;
  folder.CreateStorage();
  folder.MountMedia(0);
  // A folder drive refuses a non-empty folder with a fatal error. ADD_FAILURE marks the case where
  // the call returned instead.
  try {
    AddDriveMountingPoint(folder, profile, "C:");
    ADD_FAILURE() << "mounted on a non-empty folder";
  } catch (const EDriveHandlerFatalError& e) {
    EXPECT_EQ(std::string(e.what()), "The folder \"" + (FDrives / "folder").string() +
                                         "\" is not empty and cannot be used to mount a SFTP server");
  }
  fs::remove(FDrives / "folder/occupant");
  MountGuard folderGuard((FDrives / "folder").string());
  point = AddDriveMountingPoint(folder, profile, "C:");
  // For a folder drive, CurrentDisk is the folder path, not the letter passed in.
  EXPECT_EQ(point.CurrentDisk, (FDrives / "folder").string());
  EXPECT_TRUE(TFsKit::IsMountPoint((FDrives / "folder").string()));
  // After an error the storage goes at once, forced.
  RemoveDriveMountingPoints(folder, true);
  EXPECT_FALSE(TFsKit::IsMountPoint((FDrives / "folder").string()));
}

TEST(MountingPointFlags, FollowTheDriveTypeAndVisibility) {
  EXPECT_EQ(MountingPointFlags(dtFixed, true), 0x00010000u);
  EXPECT_EQ(MountingPointFlags(dtRemovable, false), 0x10010000u);
  EXPECT_EQ(MountingPointFlags(dtNetwork, true), 0x00040001u);
  EXPECT_EQ(MountingPointFlags(dtNetwork, false), 0x10040001u);
  EXPECT_EQ(MountingPointFlags(dtFolder, false), 0x00020000u);
}

TEST(DetermineStartFolder, ResolvesAgainstTheServerTree) {
  // The server's folders for this table; the lookups are the handler's SFTP queries.
  // A server resolves the dots in a path, so the path that climbs to /data exists too.
  const std::set<std::string> tree = {"/home/u",          "/home/u/docs", "/home/u/Docs2", "/home/u/docs/a:b",
                                      "/home/u/x\\y",     "/data",        "/home/u/../../data"};
  auto exists = [&](const std::string& p) { return tree.count(p) > 0; };
  // Stands in for a case-insensitive lookup. It matches an entry directly inside folder and
  // replaces name with the server's spelling, such as "DOCS2" becoming "Docs2".
  auto find = [&](const std::string& folder, std::string& name, bool) {
    for (const auto& p : tree)
      if (SameText(p, IncludeTrailingSlash(folder) + name) && ExtractServerParent(p) == folder) {
        name = ExtractServerFileName(p);
        return true;
      }
    return false;
  };
  struct Case {
    std::string Root, Home, Start;
    bool CaseLookup;
    std::string Expected;
  };
  const Case cases[] = {
      {"/home/u", "/home/u", "", false, ""},                       // the home is the root
      {"/home/u", "/home/u", "docs", false, "\\docs"},
      {"/home/u", "/home/u", "\\docs\\a$cl$b", false, "\\docs\\a:b"},  // tokens read, the name shown
      {"/home/u", "/home/u", "\\docs\\a:b", false, "\\docs\\a:b"},
      {"/home/u", "/home/u", "x$bs$y", false, "\\x/y"},                 // a backslash in a name
      {"/home/u", "/home/u", "docs\\missing\\deeper", false, "\\docs"},    // nearest existing parent
      {"/home/u", "/home/u", "DOCS2", true, "\\Docs2"},                   // letter case corrected
      {"/home/u", "/home/u", "docs2/nothere", true, "\\Docs2"},
      {"/home/u", "/elsewhere", "docs", false, "\\docs"},          // a home outside the root
      {"/", "/home/u", "docs", false, "\\home\\u\\docs"},
      {"/home/u", "/home/u", "/../../data", false, ""},             // outside the root
      {"/home/u", "/home/u", "docs\\..\\..\\..\\data", false, ""},
  };
  // Results are relative to Root and written with backslashes. A start at the root itself or
  // outside it gives an empty string.
  for (const Case& c : cases)
    EXPECT_EQ(DetermineStartFolder(c.Root, c.Home, c.Start, c.CaseLookup, exists, find), c.Expected)
        << c.Root << " " << c.Home << " " << c.Start;
}

}  // namespace
