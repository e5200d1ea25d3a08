// The file-system conformance suite: ordinary programs and system calls against a mounted
// folder, every result checked byte for byte on the mount and in the folder behind it.
//
// Usage: fd_conformance MOUNT BACKING [gtest switches]
//   MOUNT   the mounted folder
//   BACKING the folder whose contents the mount shows (read directly, never through the mount)
// Runs as whoever starts it; the drive's own tests run it against their mounts the same way.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using ferrodisk::test::RunCommand;
using ferrodisk::test::TempDir;

namespace {

std::string gMount, gBacking;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* de = readdir(d))
    if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.insert(de->d_name);
  closedir(d);
  return names;
}

// Runs a program; fails the test with its output when it exits non-zero.
void RunOk(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::string output;
  int rc = RunCommand(argv, &output, 120000, env);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ASSERT_EQ(rc, 0) << line << "\n" << output;
}

// A fresh folder for one test, on the mount and (the same one) behind it.
class Conformance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                       std::to_string(getpid());
    FM = fs::path(gMount) / name;
    FB = fs::path(gBacking) / name;
    ASSERT_EQ(mkdir(FM.c_str(), 0755), 0) << FM << ": " << std::strerror(errno);
    ASSERT_TRUE(fs::is_directory(FB)) << "the mount does not show " << FB;
  }
  void TearDown() override {
    std::string output;
    // Generous: removing thousands of entries over a slow link takes a while; this only guards a hang.
    RunCommand({"rm", "-rf", FM.string()}, &output, 600000);
    EXPECT_FALSE(fs::exists(FB)) << "rm -r left " << FB << ": " << output;
  }
  // The same bytes on the mount, behind it, and as expected.
  void ExpectContent(const std::string& rel, const std::string& expected) {
    std::string viaMount = ReadAll(FM / rel), behind = ReadAll(FB / rel);
    EXPECT_EQ(viaMount.size(), expected.size()) << rel;
    EXPECT_TRUE(viaMount == expected) << rel << " differs on the mount";
    EXPECT_TRUE(behind == expected) << rel << " differs behind the mount";
  }
  fs::path FM, FB;
  TempDir FLocal{"conformance"};
};

TEST_F(Conformance, CopyMoveAndRemoveTrees) {
  std::string big = RandomBytes(3 * 1024 * 1024 + 123, 1);
  WriteAll(FLocal / "big.bin", big);
  RunOk({"cp", (FLocal / "big.bin").string(), (FM / "big.bin").string()});
  ExpectContent("big.bin", big);
  RunOk({"cp", (FM / "big.bin").string(), (FLocal / "back.bin").string()});
  EXPECT_TRUE(ReadAll(FLocal / "back.bin") == big);

  RunOk({"mkdir", "-p", (FM / "a/b/c").string()});
  RunOk({"mv", (FM / "big.bin").string(), (FM / "a/b/c/moved.bin").string()});
  EXPECT_FALSE(fs::exists(FB / "big.bin"));
  ExpectContent("a/b/c/moved.bin", big);
  // A renamed folder takes its children along.
  RunOk({"mv", (FM / "a/b").string(), (FM / "a/renamed").string()});
  ExpectContent("a/renamed/c/moved.bin", big);
  EXPECT_FALSE(fs::exists(FM / "a/b"));
  RunOk({"mv", (FM / "a/renamed/c/moved.bin").string(), (FLocal / "out.bin").string()});
  EXPECT_TRUE(ReadAll(FLocal / "out.bin") == big);
  EXPECT_FALSE(fs::exists(FB / "a/renamed/c/moved.bin"));
  RunOk({"mv", (FLocal / "out.bin").string(), (FM / "in.bin").string()});
  ExpectContent("in.bin", big);

  EXPECT_EQ(rmdir((FM / "a").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(rmdir((FM / "a/renamed/c").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(FB / "a/renamed/c"));
  RunOk({"cp", "-r", (FM / "a").string(), (FM / "a2").string()});
  RunOk({"rm", "-r", (FM / "a").string(), (FM / "a2").string()});
  EXPECT_FALSE(fs::exists(FB / "a"));
  EXPECT_FALSE(fs::exists(FB / "a2"));
  EXPECT_EQ(Names(FM), (std::set<std::string>{"in.bin"}));
}

TEST_F(Conformance, TruncateTouchAndWritesAtOffsets) {
  std::string data = RandomBytes(20000, 2);
  WriteAll(FM / "f", data);
  // truncate(1) and truncate(2) work on a path no one has open.
  RunOk({"truncate", "-s", "30000", (FM / "f").string()});
  data.resize(30000, '\0');
  ExpectContent("f", data);
  ASSERT_EQ(truncate((FM / "f").c_str(), 777), 0) << std::strerror(errno);
  data.resize(777);
  ExpectContent("f", data);
  // Space reserved with fallocate(1) grows the file with zeros; a smaller range changes nothing.
  RunOk({"fallocate", "-l", "5000", (FM / "f").string()});
  data.resize(5000, '\0');
  ExpectContent("f", data);
  RunOk({"fallocate", "-l", "100", (FM / "f").string()});
  ExpectContent("f", data);
  RunOk({"truncate", "-s", "777", (FM / "f").string()});
  data.resize(777);

  std::string patch = RandomBytes(5000, 3);
  WriteAll(FLocal / "patch", patch);
  // Inside the file, across its end, and past it (leaving a hole).
  for (long seek : {100L, 500L, 9000L}) {
    RunOk({"dd", "if=" + (FLocal / "patch").string(), "of=" + (FM / "f").string(), "bs=1000",
         "seek=" + std::to_string(seek), "oflag=seek_bytes", "conv=notrunc", "status=none"});
    if (data.size() < static_cast<size_t>(seek) + patch.size()) data.resize(seek + patch.size(), '\0');
    data.replace(seek, patch.size(), patch);
    ExpectContent("f", data);
  }

  RunOk({"touch", "-d", "2001-02-03 04:05:06 UTC", (FM / "f").string()});
  struct stat viaMount {}, behind {};
  ASSERT_EQ(stat((FM / "f").c_str(), &viaMount), 0);
  ASSERT_EQ(stat((FB / "f").c_str(), &behind), 0);
  EXPECT_EQ(viaMount.st_mtime, 981173106);
  EXPECT_EQ(behind.st_mtime, 981173106);
  timespec times[2] = {{1000000000, 0}, {1200000000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (FM / "f").c_str(), times, 0), 0) << std::strerror(errno);
  ASSERT_EQ(stat((FB / "f").c_str(), &behind), 0);
  EXPECT_EQ(behind.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(behind.st_atim.tv_sec, 1000000000);
  ExpectContent("f", data);
}

TEST_F(Conformance, Appends) {
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    RunOk({"sh", "-c", "printf '%s' \"$1\" >> \"$2\"", "sh", line, (FM / "log").string()});
    expected += line;
  }
  int fd = open((FM / "log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string tail = RandomBytes(300000, 4);
  ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  expected += tail;
  ASSERT_EQ(close(fd), 0);
  ExpectContent("log", expected);
}

TEST_F(Conformance, RenameOverAnExistingTarget) {
  WriteAll(FM / "a", "new content");
  WriteAll(FM / "b", "old content that is longer");
  ASSERT_EQ(rename((FM / "a").c_str(), (FM / "b").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(FM / "a"));
  EXPECT_FALSE(fs::exists(FB / "a"));
  ExpectContent("b", "new content");

  // RENAME_NOREPLACE never replaces.
  WriteAll(FM / "c", "c");
  EXPECT_EQ(renameat2(AT_FDCWD, (FM / "c").c_str(), AT_FDCWD, (FM / "b").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  ExpectContent("b", "new content");
  ExpectContent("c", "c");
  ASSERT_EQ(renameat2(AT_FDCWD, (FM / "c").c_str(), AT_FDCWD, (FM / "d").c_str(), RENAME_NOREPLACE), 0)
      << std::strerror(errno);
  ExpectContent("d", "c");

  // mv -f over a file that someone still reads: the reader keeps the old bytes.
  int fd = open((FM / "b").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  RunOk({"mv", "-f", (FM / "d").string(), (FM / "b").string()});
  ExpectContent("b", "c");
  char buf[64] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "new content");
  close(fd);
  for (int i = 0; i < 500 && Names(FB).size() > 1; ++i) usleep(10000);
  EXPECT_EQ(Names(FB), (std::set<std::string>{"b"}));
}

TEST_F(Conformance, RenameOfAFolderNeverReplacesOneThatHoldsFiles) {
  ASSERT_EQ(mkdir((FM / "a").c_str(), 0755), 0);
  WriteAll(FM / "a/x", "x");
  ASSERT_EQ(mkdir((FM / "b").c_str(), 0755), 0);
  WriteAll(FM / "b/y", "y");
  ASSERT_EQ(mkdir((FM / "empty").c_str(), 0755), 0);
  EXPECT_EQ(rename((FM / "a").c_str(), (FM / "b").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(Names(FB), (std::set<std::string>{"a", "b", "empty"}));
  ExpectContent("a/x", "x");
  ExpectContent("b/y", "y");
  ASSERT_EQ(rename((FM / "a").c_str(), (FM / "empty").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(Names(FB), (std::set<std::string>{"b", "empty"}));
  ExpectContent("empty/x", "x");
}

// A name made behind the mount, once it shows on the mount: a file system may take a folder it
// made or listed to hold only what it knows of for its cache time.
bool ShowsUp(const fs::path& Path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while (lstat(Path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, not waiting for an event
  }
  return true;
}

// Links made on the mount and behind it are links on both sides; removing a folder that holds
// links to other places removes the links only, and nothing walks through a link to "..".
TEST_F(Conformance, SymbolicAndHardLinks) {
  ASSERT_EQ(mkdir((FM / "target").c_str(), 0755), 0);
  WriteAll(FM / "target/keep", "keep");
  ASSERT_EQ(mkdir((FM / "parent").c_str(), 0755), 0);
  fs::create_symlink("../target", FB / "parent/behind");
  ASSERT_TRUE(ShowsUp(FM / "parent/behind"));
  ASSERT_EQ(symlink("../target", (FM / "parent/made").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(symlink("..", (FM / "parent/up").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(symlink("nowhere", (FM / "parent/dangling").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(fs::read_symlink(FB / "parent/made").string(), "../target");
  for (const char* name : {"behind", "made", "up", "dangling"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat((FM / "parent" / name).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(FM / "parent" / name), fs::read_symlink(FB / "parent" / name));
    EXPECT_EQ(rmdir((FM / "parent" / name).c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
  }
  ExpectContent("parent/made/keep", "keep");
  struct stat st {};
  EXPECT_EQ(stat((FM / "parent/dangling").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string found;
  ASSERT_EQ(RunCommand({"find", (FM / "parent").string()}, &found), 0) << found;
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 5) << found;

  ASSERT_EQ(link((FM / "target/keep").c_str(), (FM / "hard").c_str()), 0) << std::strerror(errno);
  struct stat a {}, b {};
  ASSERT_EQ(stat((FB / "target/keep").c_str(), &a), 0);
  ASSERT_EQ(stat((FB / "hard").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // One file on the mount too: one inode, two names.
  ASSERT_EQ(stat((FM / "target/keep").c_str(), &a), 0);
  ASSERT_EQ(stat((FM / "hard").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_nlink, 2u);
  ExpectContent("hard", "keep");

  RunOk({"rm", "-rf", (FM / "parent").string()});
  EXPECT_EQ(Names(FB), (std::set<std::string>{"hard", "target"}));
  ExpectContent("target/keep", "keep");
}

TEST_F(Conformance, DeleteWhileOpen) {
  WriteAll(FM / "f", "before");
  int fd = open((FM / "f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(unlink((FM / "f").c_str()), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(stat((FM / "f").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Names(FM).count("f"), 0u);
  // The holder keeps reading and writing.
  ASSERT_EQ(pwrite(fd, "AFTER!", 6, 0), 6);
  char buf[16] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "AFTER!");
  EXPECT_EQ(fstat(fd, &st), 0);
  // The name is free for a new file at once.
  WriteAll(FM / "f", "another file");
  ExpectContent("f", "another file");
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "AFTER!");
  ASSERT_EQ(close(fd), 0);
  // Nothing of the unlinked file is left behind once the last close has reached the file system
  // (the kernel sends it after close(2) returns).
  for (int i = 0; i < 500 && Names(FB).size() > 1; ++i) usleep(10000);
  EXPECT_EQ(Names(FB), (std::set<std::string>{"f"}));
  ExpectContent("f", "another file");
}

// A folder goes at once even while a program holds it open; its name is free at once, and the
// holder's last close leaves the new folder of that name alone.
TEST_F(Conformance, RemoveFolderWhileOpen) {
  ASSERT_EQ(mkdir((FM / "d").c_str(), 0755), 0) << std::strerror(errno);
  const int fd = open((FM / "d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(rmdir((FM / "d").c_str()), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Names(FM).count("d"), 0u);
  EXPECT_FALSE(fs::exists(FB / "d")) << "the folder stays behind the mount while it is held open";
  ASSERT_EQ(mkdir((FM / "d").c_str(), 0755), 0) << std::strerror(errno);
  WriteAll(FM / "d/keep", "kept");
  ASSERT_EQ(close(fd), 0);
  ExpectContent("d/keep", "kept");

  // A folder whose file was removed while open is empty to rmdir.
  ASSERT_EQ(mkdir((FM / "p").c_str(), 0755), 0) << std::strerror(errno);
  WriteAll(FM / "p/f", "held");
  const int file = open((FM / "p/f").c_str(), O_RDWR);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(unlink((FM / "p/f").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(rmdir((FM / "p").c_str()), 0) << std::strerror(errno);
  char buf[8] = {};
  EXPECT_EQ(pread(file, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "held");
  ASSERT_EQ(close(file), 0);
}

// A folder held open lists what it holds after it or a folder above it was renamed.
TEST_F(Conformance, ListFolderRenamedWhileOpen) {
  ASSERT_EQ(mkdir((FM / "up").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir((FM / "up/d").c_str(), 0755), 0) << std::strerror(errno);
  const int up = open((FM / "up").c_str(), O_RDONLY | O_DIRECTORY);
  const int d = open((FM / "up/d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(up, 0) << std::strerror(errno);
  ASSERT_GE(d, 0) << std::strerror(errno);
  WriteAll(FM / "up/d/f", "f");
  ASSERT_EQ(rename((FM / "up").c_str(), (FM / "moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(Names(FM / "moved"), (std::set<std::string>{"d"}));
  EXPECT_EQ(Names(FM / "moved/d"), (std::set<std::string>{"f"}));
  ASSERT_EQ(rename((FM / "moved/d").c_str(), (FM / "moved/e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(Names(FM / "moved/e"), (std::set<std::string>{"f"}));
  ExpectContent("moved/e/f", "f");
  close(d);
  close(up);
}

TEST_F(Conformance, ListsFiveThousandEntries) {
  std::set<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    int fd = open((FM / name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ASSERT_EQ(close(fd), 0);
    expected.insert(name);
  }
  EXPECT_EQ(Names(FM), expected);
  EXPECT_EQ(Names(FB), expected);
  std::string output;
  // A hang guard, not a speed check: 5000 lookups may crawl on a loaded machine.
  ASSERT_EQ(RunCommand({"ls", "-l", FM.string()}, &output, 600000), 0) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 5001);  // "total" line + entries
  ExpectContent("entry-4999.txt", "entry-4999.txt");
}

TEST_F(Conformance, FreeSpaceAndOwnership) {
  std::string output;
  ASSERT_EQ(RunCommand({"df", "-P", FM.string()}, &output), 0) << output;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(FM.c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_blocks, 0u);
  EXPECT_LE(vfs.f_bavail, vfs.f_blocks);

  WriteAll(FM / "script.sh", "#!/bin/sh\necho hello\n");
  ASSERT_EQ(chmod((FM / "script.sh").c_str(), 0750), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat((FM / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(RunCommand({(FM / "script.sh").string()}, &output), 0) << output;
  EXPECT_EQ(output, "hello\n");
  ASSERT_EQ(chmod((FM / "script.sh").c_str(), 0444), 0);
  ASSERT_EQ(stat((FM / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  if (geteuid() != 0) {
    EXPECT_EQ(open((FM / "script.sh").c_str(), O_WRONLY), -1);
  }
  ASSERT_EQ(chmod((FM / "script.sh").c_str(), 0644), 0);
}

TEST_F(Conformance, GitInitAndCommit) {
  std::map<std::string, std::string> env = {{"HOME", FLocal.Str()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  std::string repo = (FM / "repo").string();
  RunOk({"git", "init", "-q", repo}, env);
  WriteAll(FM / "repo/readme.txt", "hello\n");
  WriteAll(FM / "repo/data.bin", RandomBytes(200000, 5));
  std::vector<std::string> git = {"git", "-C", repo, "-c", "user.name=Test", "-c", "user.email=t@example.com"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> all = git;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  RunOk(with({"add", "."}), env);
  RunOk(with({"commit", "-q", "-m", "first"}), env);
  WriteAll(FM / "repo/readme.txt", "hello again\n");
  RunOk(with({"commit", "-q", "-a", "-m", "second"}), env);
  RunOk(with({"fsck", "--strict"}), env);
  std::string output;
  ASSERT_EQ(RunCommand(with({"log", "--format=%s"}), &output, 60000, env), 0) << output;
  EXPECT_EQ(output, "second\nfirst\n");
  ASSERT_EQ(RunCommand(with({"status", "--porcelain"}), &output, 60000, env), 0) << output;
  EXPECT_EQ(output, "");
  // The repository behind the mount is just as sound.
  ASSERT_EQ(RunCommand({"git", "-C", (FB / "repo").string(), "fsck", "--strict"}, &output, 60000, env), 0) << output;
}

TEST_F(Conformance, TarExtract) {
  fs::path tree = FLocal / "tree";
  fs::create_directories(tree / "deep/er/still");
  WriteAll(tree / "empty", "");
  WriteAll(tree / "one", "1");
  WriteAll(tree / "deep/mid.bin", RandomBytes(1024 * 1024 + 7, 6));
  WriteAll(tree / "deep/er/still/leaf.txt", "leaf\n");
  WriteAll(tree / "run.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(tree / "run.sh", fs::perms(0755));
  RunOk({"tar", "-C", FLocal.Str(), "-cf", (FLocal / "t.tar").string(), "tree"});
  RunOk({"tar", "-C", FM.string(), "-xf", (FLocal / "t.tar").string()});
  RunOk({"diff", "-r", tree.string(), (FM / "tree").string()});
  RunOk({"diff", "-r", tree.string(), (FB / "tree").string()});
  struct stat st {};
  ASSERT_EQ(stat((FM / "tree/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  RunOk({"tar", "-C", FM.string(), "-cf", (FLocal / "again.tar").string(), "tree"});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MOUNT BACKING [gtest switches]\n", argv[0]);
    return 2;
  }
  gMount = argv[1];
  gBacking = argv[2];
  struct stat st {};
  if (stat(gMount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is not a usable folder: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  return RUN_ALL_TESTS();
}
