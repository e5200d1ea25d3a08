// TDriveProfile in memory: defaults, setters and change tracking, name tests.
#include <gtest/gtest.h>

#include "profiles/uProfiles.h"

namespace ferrodisk {
namespace {

TEST(DriveProfile, NewProfileHasDefaultsAndIsUnchanged) {
  // A profile with no manager starts unchanged and not new, and its name is empty until a server
  // is set.
  TDriveProfile p(nullptr);
  EXPECT_FALSE(p.Changed());
  EXPECT_FALSE(p.New());
  EXPECT_EQ(p.Name(), "");
  p.SetServer("example.org");
  EXPECT_EQ(p.Name(), "example.org");  // name falls back to the server
  EXPECT_TRUE(p.Changed());

  EXPECT_EQ(p.Authentications(), TDriveAuthentications{daPassword});
  // daPassword is bit 0, so the default set's bits are 1.
  EXPECT_EQ(p.Authentications().Bits(), 1);
  // 120 is bits 3 to 6, which are the versions 3, 4, 5 and 6.
  EXPECT_EQ(p.Versions().Bits(), 120);
  EXPECT_EQ(p.DriveLetter(), 255);
  EXPECT_EQ(p.DriveType(), dtNetwork);
  EXPECT_EQ(p.Port(), 22);
  EXPECT_EQ(p.Timeout(), 30);
  EXPECT_EQ(p.CompressionLevel(), 9);
  EXPECT_TRUE(p.CompressionEnabled());
  EXPECT_EQ(p.DownloadBlockSize(), 8);
  EXPECT_EQ(p.UploadBlockSize(), 32);
  EXPECT_EQ(p.PipelineLength(), 32);
  EXPECT_EQ(p.SftpBufferSize(), 0);
  EXPECT_EQ(p.KeepAliveInterval(), 15);
  EXPECT_EQ(p.LimitSizeFree(), -1);
  EXPECT_EQ(p.LimitSizeTotal(), -1);
  EXPECT_EQ(p.ProxyPort(), 1080);
  EXPECT_EQ(p.ProxySocksVersion(), kSocksVersion5);
  EXPECT_EQ(p.ProxyHttpAuth(), kProxyAuthNone);
  EXPECT_EQ(p.ProxyType(), dpSOCKS);
  EXPECT_EQ(p.ReconnectAttempts(), 5);
  EXPECT_EQ(p.ReconnectInterval(), 5);
  EXPECT_EQ(p.RemoteCharset(), "default");
  EXPECT_EQ(p.RootFolder(), "home");
  EXPECT_EQ(p.ServerKeyPolicy(), skpTrustedOnly);
  EXPECT_TRUE(p.ServerKey().IsEmpty());
  EXPECT_EQ(p.Blocked(), nullptr);
  EXPECT_TRUE(p.AllowSpecialFiles() && p.BlockingEnabled() && p.CacheFileContent() && p.CacheFileInfo() &&
              p.OpenExplorer() && p.OpenFilesExclusively() && p.PermissionsEnabled() && p.PublicDrive() &&
              p.QuerySpaceEnabled() && p.QuerySpaceSupported() && p.QuerySpaceVFS() && p.ShowDotFiles());
  EXPECT_FALSE(p.FileNamesCaseSensitive() || p.FileNamesHandleCase() || p.FileNamesTested() || p.CompatibilityMode() ||
               p.FileTimesAdjust() || p.FileTimesClearMilliseconds() || p.FileTimesIgnoreErrors() ||
               p.KeepAliveEnabled() || p.ProxyEnabled() || p.ReadOnly() || p.ReconnectEnabled() ||
               p.TransferSettingsEnabled() || p.UseIPv6() || p.UsePortKnocking() || p.UseRenameWorkaround() ||
               p.UseServerPath());
}

TEST(DriveProfile, ClearRestoresDefaultsAndMarksChanged) {
  // Clear resets every value set here, including the offset that SetFileTimesOffset never marks as
  // a change. It sets Changed even though the values return to their defaults.
  TDriveProfile p(nullptr);
  p.SetPort(2222);
  p.SetPassword("secret");
  p.EnsureBlocked().Add("x", kNameKindAny);
  p.ServerKey().Add(sftp::PublicKey());
  p.SetFileTimesOffset(60);
  p.Clear();
  EXPECT_TRUE(p.Changed());
  EXPECT_EQ(p.Port(), 22);
  EXPECT_EQ(p.Password(), "");
  ASSERT_NE(p.Blocked(), nullptr);  // the list stays, emptied
  EXPECT_EQ(p.Blocked()->Count(), 0);
  EXPECT_TRUE(p.ServerKey().IsEmpty());
  EXPECT_EQ(p.FileTimesOffset(), 0);
}

TEST(DriveProfile, SettersStoreOnlyChangedValues) {
  // Each setter below is given the value the profile already holds, so none of them marks the
  // profile changed.
  TDriveProfile p(nullptr);
  p.SetPort(22);
  p.SetRootFolder("home");
  p.SetAllowSpecialFiles(true);
  p.SetVersions(TSftpVersions{3, 4, 5, 6});
  EXPECT_FALSE(p.Changed());
  p.SetRootFolder("Home");  // exact comparison for most texts
  EXPECT_TRUE(p.Changed());
  EXPECT_EQ(p.RootFolder(), "Home");
}

// Permission texts, DriveFolder and ServerSoftware ignore case when compared; a case-only
// change keeps the stored text (the Changed flag part is covered after loading a file).
TEST(DriveProfile, CaseInsensitiveSetters) {
  struct Case {
    // Member pointers let one loop drive four setter/getter pairs. first is the value given, and
    // stored is what the getter must return: permission texts come back lower case, the other two
    // as given. caseOnly differs from first only in case.
    void (TDriveProfile::*setter)(const std::string&);
    const std::string& (TDriveProfile::*getter)() const noexcept;
    std::string first;
    std::string stored;
    std::string caseOnly;
  };
  const Case cases[] = {
      {&TDriveProfile::SetPermissionsForFiles, &TDriveProfile::PermissionsForFiles, "RW-R--R--", "rw-r--r--", "Rw-r--R--"},
      {&TDriveProfile::SetPermissionsForDirectories, &TDriveProfile::PermissionsForDirectories, "RWXR-XR-X", "rwxr-xr-x", "rwxR-xr-x"},
      {&TDriveProfile::SetServerSoftware, &TDriveProfile::ServerSoftware, "OpenSSH_9.2", "OpenSSH_9.2", "openssh_9.2"},
      {&TDriveProfile::SetDriveFolder, &TDriveProfile::DriveFolder, "/mnt/Data", "/mnt/Data", "/MNT/data"},
  };
  for (const auto& c : cases) {
    TDriveProfile r(nullptr);
    (r.*c.setter)(c.first);
    EXPECT_TRUE(r.Changed());
    EXPECT_EQ((r.*c.getter)(), c.stored);
    (r.*c.setter)(c.caseOnly);
    // The case-only value compares equal to the stored one, so the stored text is not replaced.
    EXPECT_EQ((r.*c.getter)(), c.stored) << c.caseOnly;
  }
  TDriveProfile q(nullptr);
  q.SetPermissionsForFiles("");  // equal to the default: no change
  q.SetServerSoftware("");
  q.SetDriveFolder("");
  EXPECT_FALSE(q.Changed());
}

TEST(DriveProfile, DriveLetterValidation) {
  // Accepted values are 0, 255 and upper-case letters.
  TDriveProfile p(nullptr);
  for (unsigned char ok : {static_cast<unsigned char>(0), static_cast<unsigned char>(255), static_cast<unsigned char>('A'),
                           static_cast<unsigned char>('Z'), static_cast<unsigned char>('M')}) {
    EXPECT_NO_THROW(p.SetDriveLetter(ok));
    EXPECT_EQ(p.DriveLetter(), ok);
  }
  struct Bad {
    unsigned char letter;
    const char* message;
  };
  // '1', lower-case 'c' and '[', the character right after 'Z', must each be rejected with exactly
  // this message.
  const Bad bad[] = {{'1', "Invalid drive letter: 1"}, {'c', "Invalid drive letter: c"}, {'[', "Invalid drive letter: ["}};
  for (const auto& b : bad) {
    TDriveProfile q(nullptr);
    try {
      q.SetDriveLetter(b.letter);
      ADD_FAILURE() << "no error for " << b.letter;
    } catch (const EDriveProfileError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
    // A rejected letter leaves the previous value 255 and does not mark the profile changed.
    EXPECT_EQ(q.DriveLetter(), 255);
    EXPECT_FALSE(q.Changed());
  }
}

TEST(DriveProfile, QuerySpaceEnabledRestoresLearnedFlags) {
  // Turning query space back on sets Supported and VFS back to true, so flags cleared while it was
  // off do not stick.
  TDriveProfile p(nullptr);
  p.SetQuerySpaceEnabled(false);
  p.SetQuerySpaceSupported(false);
  p.SetQuerySpaceVFS(false);
  p.SetQuerySpaceEnabled(true);
  EXPECT_TRUE(p.QuerySpaceSupported());
  EXPECT_TRUE(p.QuerySpaceVFS());
}

TEST(DriveProfile, AuthenticationSetters) {
  TDriveProfile p(nullptr);
  p.SetAuthPasswordEnabled(true);  // already in the set
  EXPECT_FALSE(p.Changed());
  // Adding keyboard to the set counts as a change; removing password afterwards leaves keyboard
  // alone.
  p.SetAuthKeyboardEnabled(true);
  EXPECT_TRUE(p.Changed());
  EXPECT_TRUE(p.AuthKeyboardEnabled());
  p.SetAuthPasswordEnabled(false);
  EXPECT_EQ(p.Authentications(), TDriveAuthentications{daKeyboard});

  TDriveProfile k(nullptr);
  k.SetAuthKeyBasedEnabled(true);  // never marks changed
  EXPECT_FALSE(k.Changed());
  // With no key method in the set, enabling key-based authentication adds daKeyFile.
  EXPECT_TRUE(k.Authentications().Contains(daKeyFile));
  EXPECT_TRUE(k.AuthKeyBasedEnabled());
  TDriveProfile t(nullptr);
  t.SetAuthentications(TDriveAuthentications{daToken});
  t.SetAuthKeyBasedEnabled(true);  // a key method is present: nothing added
  EXPECT_EQ(t.Authentications(), TDriveAuthentications{daToken});
  t.SetAuthentications(TDriveAuthentications{daPassword, daToken, daAuthAgent, daKeyFile});
  // Disabling key-based authentication removes token, agent and key file together, leaving only
  // password.
  t.SetAuthKeyBasedEnabled(false);
  EXPECT_EQ(t.Authentications(), TDriveAuthentications{daPassword});
  EXPECT_FALSE(t.AuthKeyBasedEnabled());
}

TEST(DriveProfile, ByteSets) {
  // Each version n is bit n, so 8 + 16 + 32 + 64 = 120.
  static_assert(TSftpVersions{3, 4, 5, 6}.Bits() == 120);
  static_assert(TDriveAuthentications{daKeyboard, daAuthAgent}.Bits() == 0x12);
  TSftpVersions v{0, 6, 9, -1};  // out-of-range values are no members
  // 0 gives 0x01 and 6 gives 0x40, so the bits are 0x41; 9 and -1 are dropped.
  EXPECT_EQ(v.Bits(), 0x41);
  EXPECT_FALSE(v.Contains(9));
  v.Exclude(0);
  // Excluding 0 leaves only bit 6, the same set that FromBits(0x40) builds.
  EXPECT_EQ(v, TSftpVersions::FromBits(0x40));
}

TEST(DriveProfile, FileTimesOffsetDoesNotMarkChanged) {
  TDriveProfile p(nullptr);
  p.SetFileTimesOffset(-120);
  EXPECT_EQ(p.FileTimesOffset(), -120);
  EXPECT_FALSE(p.Changed());
}

TEST(DriveProfile, GetPermissions) {
  TDriveProfile p(nullptr);
  p.SetPermissionsForDirectories("rwxr-x---");
  p.SetPermissionsForFiles("rw-r-----");
  // The second argument chooses between the directory text and the file text. With permissions
  // disabled, both are empty.
  EXPECT_EQ(p.GetPermissions("\\a", true), "rwxr-x---");
  EXPECT_EQ(p.GetPermissions("\\a", false), "rw-r-----");
  p.SetPermissionsEnabled(false);
  EXPECT_EQ(p.GetPermissions("\\a", true), "");
  EXPECT_EQ(p.GetPermissions("\\a", false), "");
}

TEST(DriveProfile, BlockedListChangesMarkProfileChanged) {
  TDriveProfile p(nullptr);
  // Creating the list alone does not mark the profile changed, but the first Add does.
  TNameList& list = p.EnsureBlocked();
  EXPECT_FALSE(p.Changed());
  // Add returns the index of the new entry, or -1 when an equal entry (ignoring case) is already
  // there.
  EXPECT_EQ(list.Add("Foo", kNameKindAny), 0);
  EXPECT_TRUE(p.Changed());
  EXPECT_EQ(list.Add("foo", kNameKindFile), -1);  // duplicate ignoring case: first kept
  EXPECT_EQ(list.Kind(0), kNameKindAny);
  list.Add("bar", kNameKindFile);
  list.Add("Baz", kNameKindFile);
  ASSERT_EQ(list.Count(), 3);
  // Entries are kept sorted ignoring case, so the order is bar, Baz, Foo.
  EXPECT_EQ(list.Text(0), "bar");  // sorted ignoring case
  EXPECT_EQ(list.Text(1), "Baz");
  EXPECT_EQ(list.Text(2), "Foo");
}

// Name tests: one table over special files and Blocked entries.
TEST(DriveProfile, IsBlockedTable) {
  struct Case {
    bool allowSpecial;
    bool blockingEnabled;
    const char* name;
    int form;  // 0: IsBlocked(name), 1: as a file, 2: as a directory
    bool expected;
  };
  // Special files are blocked only while special files are not allowed: autorun.inf only at the
  // root, Thumbs.DB and folder.jpg in subfolders too. Blocked entries apply only while blocking is
  // enabled.
  const Case cases[] = {
      {false, true, "\\autorun.inf", 0, true},
      {true, true, "\\autorun.inf", 0, false},
      {false, true, "\\AUTORUN.INF", 0, true},
      {false, true, "\\sub\\autorun.inf", 0, false},  // root-only entry
      {false, true, "\\sub\\Thumbs.DB", 0, true},     // plain name, ignoring case
      {false, true, "\\sub\\deeper\\folder.jpg", 1, true},
      {false, true, "\\desktop.ini", 2, false},  // special entries are files only
      {false, true, "\\desktop.ini", 1, true},
      {false, true, "\\data\\logs\\old", 0, true},  // Blocked entry logs\old
      {false, true, "\\data\\LOGS\\old", 0, false},  // ending compared with case
      {false, true, "\\data\\xlogs\\old", 0, false},
      {false, true, "\\logs\\old", 0, true},
      {true, false, "\\data\\logs\\old", 0, false},  // blocking off
      {true, true, "\\x\\a.tmp", 0, false},          // wildcard entries match only their own text
      {true, true, "\\x\\*.tmp", 0, true},
      {true, true, "\\cache", 2, true},  // Directory entry
      {true, true, "\\cache", 1, false},
      {true, true, "\\x\\cache", 2, false},  // rooted entry
      {true, true, "\\x\\Secret.txt", 1, true},
      {true, true, "\\x\\secret.TXT", 2, false},  // File entry
      {true, true, "\\x\\y", 0, false},
      {true, true, "\\d\\a:b", 1, true},  // an entry with tokens blocks the name as shown
      {true, true, "\\d\\a;b", 1, false},
      {true, true, "\\x/y", 1, true},    // x\y: "/" stands for a backslash in a volume path
      {true, true, "\\raw:name", 2, true},  // an entry without tokens
  };
  for (const auto& c : cases) {
    // A fresh profile for each case keeps one case's switches and entries from reaching the next.
    TDriveProfile p(nullptr);
    p.SetAllowSpecialFiles(c.allowSpecial);
    p.SetBlockingEnabled(c.blockingEnabled);
    TNameList& list = p.EnsureBlocked();
    list.Add("logs\\old", kNameKindAny);
    list.Add("*.tmp", kNameKindAny | kNameKindMask);
    list.Add("\\cache", kNameKindDirectory);
    list.Add("secret.txt", kNameKindFile);
    // In entry text, $cl$ stands for a colon and $bs$ for a backslash, so these two entries block
    // a:b and x\y. raw:name holds its colon as a plain character.
    list.Add("a$cl$b", kNameKindAny);
    list.Add("x$bs$y", kNameKindAny);
    list.Add("raw:name", kNameKindAny);
    // Form 0 calls the one-argument IsBlocked. The other forms pass whether the name is a
    // directory.
    bool got = c.form == 0 ? p.IsBlocked(c.name) : p.IsBlocked(c.name, c.form == 2);
    EXPECT_EQ(got, c.expected) << c.name << " form " << c.form << " special " << c.allowSpecial;
  }
}

TEST(DriveProfile, NothingBlockedWithoutList) {
  TDriveProfile p(nullptr);
  EXPECT_FALSE(p.IsBlocked("\\autorun.inf"));  // special files allowed by default
  EXPECT_FALSE(p.IsBlocked("\\a\\b", true));
}

}  // namespace
}  // namespace ferrodisk
