// The kit's pure parts: the machine's FUSE status, the errno table, file times, the inode table,
// mounting-point parsing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "fskit/FsKit.h"
#include "fskit/FsKitInodes.h"
#include "fskit/FsKitVolume.h"

using namespace ferrodisk::fskit;

// The kit reports this machine's FUSE: the device, the mount helper, libfuse's version.
TEST(ModuleStatus, ReportsThisMachinesFuse) {
  const bool device = std::filesystem::is_character_file("/dev/fuse");
  const bool helper = ::geteuid() == 0 || ::access("/usr/bin/fusermount3", X_OK) == 0 ||
                      ::access("/bin/fusermount3", X_OK) == 0;
  const bool opens = ::access("/dev/fuse", R_OK | W_OK) == 0;
  unsigned major = 0, minor = 0, micro = 0;
  ASSERT_EQ(std::sscanf(fuse_pkgversion(), "%u.%u.%u", &major, &minor, &micro), 3);
  bool installed = false;
  uint32_t high = 0, low = 0, state = 0;
  TFsKit::GetModuleStatus("Ferrodisk", MODULE_DRIVER, installed, high, low, state);
  ASSERT_EQ(installed, device && helper);
  if (installed) {
    EXPECT_EQ(high, (major << 16) | minor);
    EXPECT_EQ(low, micro << 16);
    EXPECT_EQ(state, opens ? SERVICE_RUNNING : SERVICE_STOPPED);
  }
  TFsKit::GetModuleStatus("Ferrodisk", MODULE_DRIVER + 1, installed, high, low, state);
  EXPECT_FALSE(installed);
  EXPECT_EQ(state, 0u);
}

TEST(WindowsErrorToErrno, MapsTheCodesHandlersRaise) {
  struct Case {
    uint32_t Code;
    int Errno;
  };
  const Case cases[] = {
      {0, 0},          {1, ENOSYS},      {2, ENOENT},     {3, ENOENT},       {5, EACCES},
      {6, EBADF},      {19, EROFS},      {31, EIO},       {32, EBUSY},       {33, EBUSY},
      {38, EIO},       {50, ENOTSUP},    {59, ENOTCONN},  {80, EEXIST},      {87, EINVAL},
      {112, ENOSPC},   {120, ENOTSUP},   {123, EINVAL},   {145, ENOTEMPTY},  {167, ENOLCK},
      {183, EEXIST},   {303, ENOENT},    {1006, EBADF},   {1112, ENOMEDIUM}, {1142, ELOOP},
      {1201, ENOTCONN}, {1236, ENOTCONN}, {1359, EIO},    {1392, EIO},       {267, ENOTDIR},
      {206, ENAMETOOLONG}, {336, EISDIR},   {1295, EDQUOT},  {1307, EINVAL},  {1308, EINVAL},
      {1332, EINVAL},   {158, ENOLCK},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsErrorToErrno(c.Code), c.Errno) << "code " << c.Code;
}

TEST(WindowsErrorToErrno, IsTotal) {
  // Every failure code gives a real errno, so no failure is ever reported as success.
  for (uint32_t code = 1; code < 20000; ++code) ASSERT_GT(WindowsErrorToErrno(code), 0) << code;
  EXPECT_EQ(WindowsErrorToErrno(0xFFFFFFFFu), EIO);
}

TEST(FileTime, RoundTripsUnixTimes) {
  struct Case {
    int64_t Sec, Nsec;
  };
  for (Case c : {Case{0, 0}, Case{981173106, 123456700}, Case{-1, 999999900}, Case{4102444800, 0}}) {
    int64_t s = 0, ns = 0;
    FileTimeToUnix(FileTimeFromUnix(c.Sec, c.Nsec), s, ns);
    EXPECT_EQ(s, c.Sec);
    EXPECT_EQ(ns, c.Nsec);
  }
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000LL);
}

TEST(InodeTable, RenameMovesTheWholeSubtree) {
  TInodeTable t;
  TNode& a = t.Ensure(TInodeTable::kRoot, "a");
  a.Lookups = 1;
  TNode& b = t.Ensure(a.Ino, "b");
  b.Lookups = 1;
  TNode& c = t.Ensure(b.Ino, "c.txt");
  c.Lookups = 1;
  uint64_t cino = c.Ino;
  EXPECT_EQ(t.PathOf(cino), "\\a\\b\\c.txt");
  TNode& z = t.Ensure(TInodeTable::kRoot, "z");
  z.Lookups = 1;
  t.Rename(a.Ino, "b", z.Ino, "moved");
  EXPECT_EQ(t.PathOf(cino), "\\z\\moved\\c.txt");
  EXPECT_EQ(t.Child(a.Ino, "b"), nullptr);
  EXPECT_EQ(t.PathOf(TInodeTable::kRoot), "\\");
}

TEST(InodeTable, ABackslashInANameTravelsAsASlash) {
  TInodeTable t;
  TNode& d = t.Ensure(TInodeTable::kRoot, "d\\ir");
  d.Lookups = 1;
  TNode& f = t.Ensure(d.Ino, "a\\b:c");
  f.Lookups = 1;
  EXPECT_EQ(t.PathOf(f.Ino), "\\d/ir\\a/b:c");
  EXPECT_EQ(TInodeTable::Join(t.PathOf(d.Ino), "x\\y"), "\\d/ir\\x/y");
  EXPECT_EQ(TInodeTable::Join("\\", "x\\y"), "\\x/y");
  EXPECT_EQ(t.Child(d.Ino, "a\\b:c"), &f);  // the kernel's names stay as they are
}

TEST(InodeTable, ReplacedAndUnlinkedNodesLiveWhileReferenced) {
  TInodeTable t;
  TNode& x = t.Ensure(TInodeTable::kRoot, "x");
  x.Lookups = 2;
  uint64_t xino = x.Ino;
  TNode& y = t.Ensure(TInodeTable::kRoot, "y");
  y.Lookups = 1;
  uint64_t yino = y.Ino;
  t.Rename(TInodeTable::kRoot, "y", TInodeTable::kRoot, "x");  // y replaces x
  ASSERT_NE(t.Find(xino), nullptr);
  EXPECT_FALSE(t.Find(xino)->Linked);
  EXPECT_EQ(t.PathOf(xino), "");
  EXPECT_EQ(t.Child(TInodeTable::kRoot, "x")->Ino, yino);
  t.Forget(xino, 1);
  EXPECT_NE(t.Find(xino), nullptr);
  t.Forget(xino, 1);
  EXPECT_EQ(t.Find(xino), nullptr);
  // An open object keeps an unlinked node after the kernel forgot it.
  TNode& o = t.Ensure(TInodeTable::kRoot, "open");
  o.Lookups = 1;
  o.Object = std::make_unique<TOpenObject>();
  uint64_t oino = o.Ino;
  t.Unlink(TInodeTable::kRoot, "open");
  t.Forget(oino, 1);
  ASSERT_NE(t.Find(oino), nullptr);
  EXPECT_FALSE(t.Relink(oino, TInodeTable::kRoot, "x"));  // the name is taken
  EXPECT_TRUE(t.Relink(oino, TInodeTable::kRoot, "back"));
  EXPECT_EQ(t.PathOf(oino), "\\back");
  t.Unlink(TInodeTable::kRoot, "back");
  t.Find(oino)->Object.reset();
  t.DropIfUnused(oino);
  EXPECT_EQ(t.Find(oino), nullptr);
  EXPECT_EQ(t.Size(), 2u);  // the root and y
}

// A hard link made on the volume is a second name of one node: it survives the kernel forgetting
// the node, renames and unlinks act on one name, and the last name behaves as any single one.
TEST(InodeTable, HardLinkedNamesShareOneNode) {
  TInodeTable t;
  TNode& d = t.Ensure(TInodeTable::kRoot, "d");
  d.Lookups = 1;
  const uint64_t dino = d.Ino;
  TNode& c = t.Ensure(TInodeTable::kRoot, "c");
  c.Lookups = 1;
  const uint64_t ino = c.Ino;
  ASSERT_TRUE(t.AddName(ino, dino, "d"));
  EXPECT_FALSE(t.AddName(ino, TInodeTable::kRoot, "d"));  // taken by the folder
  EXPECT_EQ(t.Child(dino, "d")->Ino, ino);
  EXPECT_EQ(t.Find(ino)->NameCount(), 2u);
  t.Forget(ino, 1);  // the kernel forgot both names: the node stays for the next lookup
  ASSERT_NE(t.Find(ino), nullptr);
  EXPECT_EQ(t.Child(TInodeTable::kRoot, "c")->Ino, ino);
  t.Find(ino)->Lookups = 1;  // looked up again by one of its names
  t.Forget(dino, 1);
  EXPECT_NE(t.Find(dino), nullptr);  // it holds a name of the node

  // rename between two names of the node changes nothing; one name moves alone.
  t.Rename(dino, "d", TInodeTable::kRoot, "c");
  EXPECT_EQ(t.Find(ino)->NameCount(), 2u);
  EXPECT_EQ(t.Child(dino, "d")->Ino, ino);
  t.Rename(dino, "d", TInodeTable::kRoot, "e");
  EXPECT_EQ(t.Child(dino, "d"), nullptr);
  EXPECT_EQ(t.Child(TInodeTable::kRoot, "e")->Ino, ino);
  EXPECT_EQ(t.Find(dino), nullptr);  // forgotten and empty now
  EXPECT_EQ(t.PathOf(ino), "\\c");

  // Another file renamed over one name takes that name only.
  TNode& x = t.Ensure(TInodeTable::kRoot, "x");
  x.Lookups = 1;
  const uint64_t xino = x.Ino;
  t.Rename(TInodeTable::kRoot, "x", TInodeTable::kRoot, "c");
  EXPECT_EQ(t.Child(TInodeTable::kRoot, "c")->Ino, xino);
  ASSERT_NE(t.Find(ino), nullptr);
  EXPECT_TRUE(t.Find(ino)->Linked);
  EXPECT_EQ(t.PathOf(ino), "\\e");  // the first name went: paths go by the next one
  EXPECT_EQ(t.Find(ino)->NameCount(), 1u);

  // The last name is a plain one: unlinked, the node lives while the kernel holds it.
  t.Unlink(TInodeTable::kRoot, "e");
  ASSERT_NE(t.Find(ino), nullptr);
  EXPECT_FALSE(t.Find(ino)->Linked);
  t.Forget(ino, 1);
  EXPECT_EQ(t.Find(ino), nullptr);
}

TEST(MountingPoint, ParsesLettersNetworkSharesAndFolders) {
  setenv("FERRODISK_DRIVES_DIR", "/tmp/drives-test", 1);
  TMountTarget letter = ParseMountingPoint("q:", "ferrodisk");
  EXPECT_EQ(letter.Folder, "/tmp/drives-test/Q");
  EXPECT_EQ(letter.Source, "ferrodisk");
  TMountTarget net = ParseMountingPoint("X:;files.example.com;My_Share", "ferrodisk");
  EXPECT_EQ(net.Folder, "/tmp/drives-test/X");
  EXPECT_EQ(net.Source, "//files.example.com/My_Share");
  TMountTarget folder = ParseMountingPoint("/srv/../srv/mnt/", "ferrodisk");
  EXPECT_EQ(folder.Folder, "/srv/mnt");
  EXPECT_TRUE(folder.IsFolderMount);
  for (const char* bad : {"", "relative/dir", "X:;hostonly", "XY:"}) {
    try {
      ParseMountingPoint(bad, "ferrodisk");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EFsKitError& e) {
      EXPECT_EQ(e.ErrorCode, ERROR_INVALID_PARAMETER) << bad;
    }
  }
  unsetenv("FERRODISK_DRIVES_DIR");
}
