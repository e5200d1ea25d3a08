// The profile manager on a real temporary profile folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "ProfileTestEnv.h"
#include "TempDir.h"
#include "profiles/uProfiles.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;

class ProfileManagerTest : public ::testing::Test {
 protected:
  // Declared before manager, so it is built before the manager and destroyed after it.
  test::ProfileTestEnv env;
  TDriveProfileManager manager;
  std::string folder;
  void SetUp() override {
    folder = GetProfileFolder();
    const char* root = "<Ferrodisk><Disk><Server>s</Server></Disk></Ferrodisk>";
    // Ferrodisk.cfg is the settings file; the tests expect it never to be listed as a profile, so
    // IsUniqueName("Ferrodisk") stays true.
    WriteFileText(folder + "Ferrodisk.cfg", "<Ferrodisk><Settings/></Ferrodisk>");
    WriteFileText(folder + "Work.cfg", root);
    // This file is listed under the profile name "a:b", as ListsProfilesOnly checks through
    // FileName(0).
    WriteFileText(folder + "a$cl$b.cfg", root);
    // Of the seeded entries only Work.cfg and a$cl$b.cfg are expected in the list: the hidden
    // file, the .txt file, the leftover with text after .cfg and the directory named folder.cfg
    // are all left out, which gives Count() == 2.
    WriteFileText(folder + ".hidden.cfg", root);
    WriteFileText(folder + "notes.txt", "x");
    WriteFileText(folder + "Work.cfg.Ab12Cd", "partial");  // an interrupted save
    fs::create_directories(folder + "folder.cfg");
    manager.FindProfiles(folder);
  }
  // AssignTo fills the list with the profile names and then the "<New Profile...>" entry. "a:b"
  // comes before "Work" although 'W' sorts before 'a' by byte, so the ordering ignores case.
  std::vector<std::string> Names() {
    std::vector<std::string> list;
    manager.AssignTo(list);
    return list;
  }
};

TEST_F(ProfileManagerTest, ProfileFolderIsPrivateAndUnderXdgConfig) {
  EXPECT_EQ(folder, env.ProfileFolder());
  // Masked to the permission bits, the folder must be exactly 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(manager.Path(), folder);
  ::unsetenv("XDG_CONFIG_HOME");  // falls back to ~/.config
  // With XDG_CONFIG_HOME unset, the folder is taken under .config in env.Dir and is created on the
  // call.
  EXPECT_EQ(GetProfileFolder(), env.Dir.Str() + "/.config/Ferrodisk/");
  EXPECT_TRUE(fs::is_directory(env.Dir.Str() + "/.config/Ferrodisk"));
}

TEST_F(ProfileManagerTest, ListsProfilesOnly) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"a:b", "Work", "<New Profile...>"}));
  // Count leaves out the "<New Profile...>" entry that AssignTo appends.
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.FileName(0), "a$cl$b.cfg");
  // Name checks ignore case, so "work" clashes with Work.
  EXPECT_FALSE(manager.IsUniqueName("work"));
  EXPECT_TRUE(manager.IsUniqueName("Ferrodisk"));
  // A missing folder gives an empty list, with the path set.
  manager.FindProfiles(env.Dir.Str() + "/nothing");
  EXPECT_EQ(manager.Count(), 0);
  // The stored path ends in a slash even when the folder does not exist.
  EXPECT_EQ(manager.Path(), env.Dir.Str() + "/nothing/");
}

TEST_F(ProfileManagerTest, FindProfile) {
  // A successful FindProfile narrows the list to that one profile.
  EXPECT_TRUE(manager.FindProfile(folder, "a:b"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a:b", "<New Profile...>"}));
  EXPECT_FALSE(manager.FindProfile(folder, "Gone"));
  // A failed search in an existing folder leaves the list empty.
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_FALSE(manager.FindProfile(env.Dir.Str() + "/nothing", "Work"));
  // A failed search in a missing folder leaves the earlier path in place.
  EXPECT_EQ(manager.Path(), folder);  // kept from before
}

TEST_F(ProfileManagerTest, LoadAndNewProfiles) {
  // Lookup ignores case; the returned profile is owned by the manager and has Server read from
  // Work.cfg.
  auto p = manager.LoadProfile("WORK");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FileName(), "Work.cfg");
  EXPECT_EQ(p->Server(), "s");
  EXPECT_EQ(p->Owner(), &manager);
  // UnloadProfile takes the pointer by reference and sets it to null.
  manager.UnloadProfile(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(manager.LoadProfile("Unknown"), nullptr);

  // A malformed file still loads; a vanished one does not.
  WriteFileText(folder + "Work.cfg", "<<<");
  EXPECT_NE(manager.LoadProfile("Work"), nullptr);
  fs::remove(folder + "Work.cfg");
  // The file is read when LoadProfile is called, so a listed profile whose file has vanished gives
  // null.
  EXPECT_EQ(manager.LoadProfile("Work"), nullptr);

  auto n = manager.NewProfile("X", "host.example");
  EXPECT_EQ(n->Name(), "X");
  EXPECT_EQ(n->Server(), "host.example");
  // A new profile has no file name and is not listed until Save writes X.cfg into the manager's
  // folder and adds the name.
  EXPECT_EQ(n->FileName(), "");
  EXPECT_TRUE(manager.IsUniqueName("X"));
  n->Save();
  EXPECT_FALSE(manager.IsUniqueName("x"));
  EXPECT_TRUE(fs::exists(folder + "X.cfg"));
}

TEST_F(ProfileManagerTest, RenameProfile) {
  auto p = manager.LoadProfile("Work");
  ASSERT_NE(p, nullptr);
  // In the file name, "/" in the profile name becomes "$fs$", and the old file is moved to the new
  // name.
  manager.RenameProfile(*p, "Job/1");
  EXPECT_EQ(p->Name(), "Job/1");
  EXPECT_EQ(p->FileName(), "Job$fs$1.cfg");
  EXPECT_TRUE(fs::exists(folder + "Job$fs$1.cfg"));
  EXPECT_FALSE(fs::exists(folder + "Work.cfg"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a:b", "Job/1", "<New Profile...>"}));

  // A case-only change moves the file and keeps one pair.
  manager.RenameProfile(*p, "JOB/1");
  EXPECT_TRUE(fs::exists(folder + "JOB$fs$1.cfg"));
  EXPECT_FALSE(fs::exists(folder + "Job$fs$1.cfg"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a:b", "JOB/1", "<New Profile...>"}));

  // An existing target is never replaced.
  const std::string before = ReadFileText(folder + "a$cl$b.cfg");
  try {
    // Renaming onto another profile's file throws, with both full paths in the message separated
    // by CRLF. The target file, the profile's name and the count all stay as they were.
    manager.RenameProfile(*p, "a:b");
    ADD_FAILURE();
  } catch (const EDriveProfileManagerError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to rename file. Current name:\r\n" + folder + "JOB$fs$1.cfg\r\nNew name:\r\n" +
                                         folder + "a$cl$b.cfg");
  }
  EXPECT_EQ(ReadFileText(folder + "a$cl$b.cfg"), before);
  EXPECT_EQ(p->Name(), "JOB/1");
  EXPECT_EQ(manager.Count(), 2);

  // A profile never saved has no file to move.
  auto n = manager.NewProfile("Draft", "h");
  // Renaming an unsaved profile changes only its name; no file is created and the count does not
  // change.
  manager.RenameProfile(*n, "Draft2");
  EXPECT_EQ(n->Name(), "Draft2");
  EXPECT_EQ(n->FileName(), "");
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ProfileManagerTest, DeleteProfile) {
  // DeleteProfile returns false for an unknown name. It also returns false when the file is
  // already gone, and in that case the name stays listed.
  EXPECT_FALSE(manager.DeleteProfile("Nope"));
  fs::remove(folder + "a$cl$b.cfg");  // removed by another process
  EXPECT_FALSE(manager.DeleteProfile("A:B"));
  EXPECT_FALSE(manager.IsUniqueName("a:b"));  // the pair stays
  // A delete matched without regard to case removes both the file and the listed name.
  EXPECT_TRUE(manager.DeleteProfile("work"));
  EXPECT_FALSE(fs::exists(folder + "Work.cfg"));
  EXPECT_TRUE(manager.IsUniqueName("Work"));

  // A file that cannot be deleted: its name is a non-empty folder.
  fs::create_directories(folder + "Stuck.cfg/inner");
  manager.FindProfiles(folder);
  // FindProfiles skips a directory named like a profile.
  EXPECT_TRUE(manager.IsUniqueName("Stuck"));  // folders are not listed
  WriteFileText(folder + "Real.cfg", "<Ferrodisk/>");
  // Real.cfg is listed while it is a file; it is then swapped for a non-empty directory, so the
  // delete throws and the name stays.
  manager.FindProfiles(folder);
  fs::remove(folder + "Real.cfg");
  fs::create_directories(folder + "Real.cfg/inner");
  try {
    manager.DeleteProfile("Real");
    ADD_FAILURE();
  } catch (const EDriveProfileManagerError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to delete the file: " + folder + "Real.cfg");
  }
  EXPECT_FALSE(manager.IsUniqueName("Real"));
}

TEST_F(ProfileManagerTest, UnlistedManagerSavesInTheProfileFolder) {
  // A manager that never ran FindProfiles saves into the profile folder and takes it as its Path.
  // After that, rename and delete work in the same folder.
  TDriveProfileManager fresh;  // no FindProfiles yet
  auto p = fresh.NewProfile("Fresh", "h");
  p->Save();
  EXPECT_EQ(fresh.Path(), folder);
  EXPECT_TRUE(fs::exists(folder + "Fresh.cfg"));
  fresh.RenameProfile(*p, "Fresh2");
  EXPECT_TRUE(fs::exists(folder + "Fresh2.cfg"));
  EXPECT_TRUE(fresh.DeleteProfile("Fresh2"));
  EXPECT_FALSE(fs::exists(folder + "Fresh2.cfg"));
}

// ProfileManager() hands back the same object on each call.
TEST_F(ProfileManagerTest, GlobalManagerIsOneObject) { EXPECT_EQ(&ProfileManager(), &ProfileManager()); }

}  // namespace
}  // namespace ferrodisk
