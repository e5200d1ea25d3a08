// The kit against real FUSE mounts, with the passthrough handler over a local folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "FsKitMountSupport.h"
#include "PassthroughHandler.h"
#include "Process.h"
#include "TempDir.h"
#include "fskit/FsKit.h"

namespace fs = std::filesystem;
using namespace ferrodisk::fskit;
using namespace ferrodisk::test;

namespace {

// The kernel sends the last release of a file after close(2) has returned; wait for it.
bool Eventually(const std::function<bool()>& condition) {
  // Polls up to 500 times at 10 ms, about five seconds in all, then checks once more, so a
  // condition that turns true during the last sleep still counts.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Members are built in declaration order: FDir first, then the paths, guard and handler under it.
// They are destroyed in reverse after TearDown, so FGuard detaches any mount the kit left before
// the temporary folder is removed.
class KitMount : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(FBacking);
    fs::create_directories(FMount);
  }
  // The handler's events are attached before storage is created. An empty where mounts at FMount.
  void Mount(uint32_t flags = STGMP_MOUNT_MANAGER, const std::string& where = {}) {
    FHandler.Attach(FKit);
    FKit.CreateStorage();
    FKit.MountMedia(0);
    FKit.AddMountingPoint(where.empty() ? FMount.string() : where, flags);
  }
  void TearDown() override {
    try {
      // Removes point 0 only when one exists, and turns a kit error into a test failure rather
      // than letting it escape the teardown.
      if (FKit.GetMountingPointCount() > 0) FKit.DeleteMountingPoint(0);
      FKit.DeleteStorage(true);
    } catch (const EFsKitError& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }
  // The event names of the trace lines that mention the name (or its alias), in order.
  std::vector<std::string> TraceOf(const std::string& name, const std::string& alias = "\x01") {
    // Each matching line gives its text up to the first space, so "Close \held.txt delete=1" gives
    // "Close". The alias also catches lines that mention only another name.
    std::vector<std::string> out;
    for (const auto& line : FHandler.Trace())
      if (line.find(name) != std::string::npos || line.find(alias) != std::string::npos)
        out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

  TempDir FDir{"fskit"};
  fs::path FBacking = FDir / "backing";
  fs::path FMount = FDir / "mnt";
  MountGuard FGuard{(FDir / "mnt").string()};
  PassthroughHandler FHandler{(FDir / "backing").string()};
  TFsKit FKit;
};

TEST_F(KitMount, ShowsInTheMountTableAndUnmounts) {
  Mount();
  EXPECT_TRUE(FKit.Active());
  EXPECT_EQ(FKit.GetMountingPointCount(), 1);
  std::string output;
  // findmnt prints the kit's file-system type and source. After unmounting, the first and last
  // trace lines show the handler's mount and unmount events framing everything else.
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "FSTYPE,SOURCE", FMount.string()}, &output), 0) << output;
  EXPECT_EQ(output, "fuse.SFTPFS ferrodisk\n");
  FKit.DeleteMountingPoint(0);
  EXPECT_EQ(FKit.GetMountingPointCount(), 0);
  EXPECT_FALSE(TFsKit::IsMountPoint(FMount.string()));
  FKit.UnmountMedia(true);
  FKit.DeleteStorage(true);
  EXPECT_FALSE(FKit.StoragePresent());
  std::vector<std::string> trace = FHandler.Trace();
  EXPECT_EQ(trace.front(), "Mount");
  EXPECT_EQ(trace.back(), "Unmount");
}

TEST_F(KitMount, NetworkDriveLetterGoesToTheDrivesFolder) {
  // FERRODISK_DRIVES_DIR is set only around the call that parses the point. letterGuard detaches
  // the Q folder even when an assertion ends the test early.
  setenv("FERRODISK_DRIVES_DIR", (FDir / "drives").c_str(), 1);
  MountGuard letterGuard((FDir / "drives/Q").string());
  Mount(STGMP_NETWORK | STGMP_NETWORK_ALLOW_MAP_AS_DRIVE, "Q:;files.example.com;share_1");
  unsetenv("FERRODISK_DRIVES_DIR");
  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "FSTYPE,SOURCE", (FDir / "drives/Q").string()}, &output), 0);
  // A letter with host and share is mounted under the drives folder with the source
  // "//host/share".
  EXPECT_EQ(output, "fuse.SFTPFS //files.example.com/share_1\n");
  WriteFileText(FBacking / "seen.txt", "via the letter");
  EXPECT_EQ(ReadFileText(FDir / "drives/Q/seen.txt"), "via the letter");
  // A second mount at a busy letter is refused.
  TFsKit other;
  // This second kit has no handler attached, since it only has to try the busy letter.
  other.CreateStorage();
  other.MountMedia(0);
  setenv("FERRODISK_DRIVES_DIR", (FDir / "drives").c_str(), 1);
  try {
    other.AddMountingPoint("Q:", STGMP_SIMPLE);
    ADD_FAILURE() << "mounted twice at Q:";
  } catch (const EFsKitError& e) {
    EXPECT_EQ(e.ErrorCode, ERROR_ALREADY_ASSIGNED);
  }
  unsetenv("FERRODISK_DRIVES_DIR");
}

TEST_F(KitMount, FolderMountNeedsAnEmptyFolder) {
  // An occupant in the folder makes AddMountingPoint fail with ERROR_DIR_NOT_EMPTY, and nothing is
  // mounted there.
  WriteFileText(FMount / "occupant", "x");
  FHandler.Attach(FKit);
  FKit.CreateStorage();
  FKit.MountMedia(0);
  try {
    FKit.AddMountingPoint(FMount.string(), STGMP_MOUNT_MANAGER);
    ADD_FAILURE() << "mounted over a non-empty folder";
  } catch (const EFsKitError& e) {
    EXPECT_EQ(e.ErrorCode, ERROR_DIR_NOT_EMPTY);
  }
  EXPECT_FALSE(TFsKit::IsMountPoint(FMount.string()));
}

TEST_F(KitMount, DeleteRunsInWindowsOrderAndOnLastClose) {
  Mount();
  WriteFileText(FBacking / "gone.txt", "x");
  WriteFileText(FBacking / "held.txt", "held");
  ASSERT_TRUE(fs::exists(FMount / "gone.txt"));
  FHandler.ClearTrace();
  ASSERT_EQ(unlink((FMount / "gone.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(TraceOf("gone.txt"), (std::vector<std::string>{"Open", "CanDelete", "Cleanup", "Close", "Delete"}));
  // Index 3 of the full trace is the Close, which must carry delete=1 so the handler leaves its
  // context for OnDeleteFile.
  EXPECT_NE(FHandler.Trace().at(3).find("delete=1"), std::string::npos);
  EXPECT_FALSE(fs::exists(FBacking / "gone.txt"));

  // Held open: the name goes now, the deletion waits for the last close.
  FHandler.ClearTrace();
  int fd = open((FMount / "held.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink((FMount / "held.txt").c_str()), 0);
  EXPECT_FALSE(fs::exists(FMount / "held.txt"));
  EXPECT_FALSE(fs::exists(FBacking / "held.txt"));
  // The file is gone from both the mount and the backing folder, yet its one context lives on with
  // no Delete traced. The read still returns the 4 bytes of "held".
  EXPECT_EQ(FHandler.OpenContexts(), 1);
  std::vector<std::string> trace = FHandler.Trace();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l.rfind("Delete", 0) == 0; }), 0);
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  close(fd);
  EXPECT_TRUE(Eventually([&] { return FHandler.OpenContexts() == 0; }));
  EXPECT_TRUE(fs::is_empty(FBacking));
  // Two Opens appear, the open(2) and the unlink's own shared one. The rename moves the file aside
  // under the alias name, and each handle's Cleanup and Close follows before the single Delete.
  EXPECT_EQ(TraceOf("held.txt", ".fskit-unlinked-"), (std::vector<std::string>{"Open", "Open", "CanDelete", "Rename", "Cleanup", "Close",
                                                        "Cleanup", "Close", "Delete"}));
}

TEST_F(KitMount, OneSharedContextPerOpenObject) {
  Mount();
  WriteFileText(FBacking / "f.txt", "shared");
  int a = open((FMount / "f.txt").c_str(), O_RDONLY);
  int b = open((FMount / "f.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both descriptors share one handler context, and closing a leaves it alive because b still
  // holds it.
  EXPECT_EQ(FHandler.OpenContexts(), 1);
  ASSERT_EQ(write(b, "!", 1), 1);
  close(a);
  EXPECT_EQ(FHandler.OpenContexts(), 1);
  close(b);
  EXPECT_TRUE(Eventually([&] { return FHandler.OpenContexts() == 0; }));
  std::vector<std::string> opens;
  for (const auto& line : FHandler.Trace())
    if (line.rfind("Open \\f.txt", 0) == 0) opens.push_back(line.substr(0, line.find(" access")));
  EXPECT_EQ(opens, (std::vector<std::string>{"Open \\f.txt shared=0", "Open \\f.txt shared=1"}));
  // The append through b lands after the original six bytes.
  EXPECT_EQ(ReadFileText(FBacking / "f.txt"), "shared!");
}

TEST_F(KitMount, EventsAndControlCodesRunOnOneThread) {
  std::mutex traceLock;
  std::vector<std::string> trace;
  // Kit trace lines may arrive from any thread, so they are collected under a lock.
  FKit.OnTrace = [&](TFsKit&, const std::string& line) {
    std::lock_guard lock(traceLock);
    trace.push_back(line);
  };
  Mount();
  WriteFileText(FBacking / "who.txt", "x");
  FHandler.ClearTrace();
  std::string output;
  ASSERT_EQ(RunCommand({"cat", (FMount / "who.txt").string()}, &output), 0);
  std::vector<std::string> names = FHandler.Originators();
  EXPECT_NE(std::find(names.begin(), names.end(), "cat"), names.end());

  // A code posted from another thread is still served, and AllOnOneThread later shows it ran on
  // the dispatcher's thread.
  std::thread poster([&] { FKit.StorageDeviceIoControl(PassthroughHandler::kKnownControlCode); });
  poster.join();
  try {
    // The handler records the unknown code and then raises ERROR_INVALID_FUNCTION, which reaches
    // this caller.
    FKit.StorageDeviceIoControl(0x1234);
    ADD_FAILURE() << "an unknown control code passed";
  } catch (const EFsKitError& e) {
    EXPECT_EQ(e.ErrorCode, ERROR_INVALID_FUNCTION);
  }
  FKit.StorageDeviceIoControl(PassthroughHandler::kKnownControlCode, false);
  FKit.StorageDeviceIoControl(PassthroughHandler::kKnownControlCode);  // runs after the queued one
  // All four posted codes are recorded in call order, the refused one included.
  EXPECT_EQ(FHandler.ControlCodes(), (std::vector<uint32_t>{0x92588, 0x1234, 0x92588, 0x92588}));
  EXPECT_TRUE(FHandler.AllOnOneThread());
  std::lock_guard lock(traceLock);
  auto lookup = std::find_if(trace.begin(), trace.end(),
                             [](const std::string& l) { return l.find("LOOKUP 1/who.txt (pid ") != std::string::npos; });
  ASSERT_NE(lookup, trace.end());
  // The kit traces a lookup from cat and then its completion as the next line.
  EXPECT_NE(std::next(lookup)->find(" LOOKUP done in "), std::string::npos) << *std::next(lookup);
}

// The dispatcher reads the kernel's requests itself: programs working at once, and control codes
// posted from other threads meanwhile, are all served, each exactly, on that one thread; and
// the volume unmounts while a program is still sending requests.
TEST_F(KitMount, ConcurrentProgramsAndPostedCodesShareTheDispatcher) {
  Mount();
  // Each program's input is over 70000 bytes of "p:i" lines. Every round checks stat and content,
  // then writes substr(r, 1000 + r) and reads it back. The last round, r = 24, leaves substr(24,
  // 1024). Each thread counts failures in its own slot, so no lock is needed.
  constexpr int kPrograms = 4, kRounds = 25;
  std::vector<std::string> contents;
  for (int p = 0; p < kPrograms; ++p) {
    std::string text;
    for (int i = 0; text.size() < 70000; ++i) text += std::to_string(p) + ":" + std::to_string(i) + "\n";
    contents.push_back(text);
    WriteFileText(FBacking / ("in" + std::to_string(p)), text);
  }
  std::vector<int> failures(kPrograms, 0);
  std::vector<std::thread> programs;
  for (int p = 0; p < kPrograms; ++p)
    programs.emplace_back([&, p] {
      const fs::path in = FMount / ("in" + std::to_string(p));
      const fs::path out = FMount / ("out" + std::to_string(p));
      for (int r = 0; r < kRounds; ++r) {
        struct stat st {};
        if (::stat(in.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(contents[p].size())) ++failures[p];
        if (ReadFileText(in) != contents[p]) ++failures[p];
        const std::string mine = contents[p].substr(r, 1000 + r);
        try {
          WriteFileText(out, mine);
        } catch (const std::exception&) {
          ++failures[p];
        }
        if (ReadFileText(out) != mine) ++failures[p];
      }
    });
  int posted = 0;
  // Twenty codes are posted while the programs run, alternating between waiting and not, so queued
  // and waited codes interleave with file requests.
  for (int i = 0; i < 20; ++i, ++posted) FKit.StorageDeviceIoControl(PassthroughHandler::kKnownControlCode, i % 2 == 0);
  for (auto& t : programs) t.join();
  // The waiting call comes after all queued ones, so every code is served before the count is
  // checked: 20 + 1 = 21.
  FKit.StorageDeviceIoControl(PassthroughHandler::kKnownControlCode);  // after every queued one
  ++posted;
  EXPECT_EQ(failures, std::vector<int>(kPrograms, 0));
  EXPECT_EQ(FHandler.ControlCodes(), std::vector<uint32_t>(posted, PassthroughHandler::kKnownControlCode));
  for (int p = 0; p < kPrograms; ++p)
    EXPECT_EQ(ReadFileText(FBacking / ("out" + std::to_string(p))), contents[p].substr(kRounds - 1, 1000 + kRounds - 1));
  EXPECT_TRUE(FHandler.AllOnOneThread());

  std::atomic<bool> started{false}, ended{false};
  // Reads in0 over and over until the open fails after the unmount. The main thread waits until at
  // least one read succeeded, or the loop ended, before removing the mount point.
  std::thread busy([&] {
    // Reads until the volume is gone: the folder is then empty and the open fails.
    for (;;) {
      int fd = ::open((FMount / "in0").c_str(), O_RDONLY);
      if (fd < 0) break;
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) started = true;
      ::close(fd);
    }
    ended = true;
  });
  while (!started && !ended) std::this_thread::yield();
  EXPECT_TRUE(started);
  FKit.DeleteMountingPoint(0);
  // The join returning shows the reader was not left hanging, and OpenContexts shows every context
  // of that reader was released.
  busy.join();
  EXPECT_FALSE(TFsKit::IsMountPoint(FMount.string()));
  EXPECT_EQ(FHandler.OpenContexts(), 0);
}

TEST_F(KitMount, UnassignedEventsAnswerNotSupported) {
  // A handler that can only look: creating anything is "not supported".
  FKit.OnGetFileInfo = [](TFsKit&, TGetFileInfoArgs& a) {
    // Only this event is assigned: the root exists as a folder and every other name is absent.
    a.FileExists = a.FileName == "\\";
    a.FileAttributesOut = FILE_ATTRIBUTE_DIRECTORY;
  };
  FKit.CreateStorage();
  FKit.MountMedia(0);
  FKit.AddMountingPoint(FMount.string(), STGMP_MOUNT_MANAGER);
  // Creating a file or folder reaches an unassigned event and fails with ENOTSUP, while stat of
  // the root still works.
  EXPECT_EQ(open((FMount / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(mkdir((FMount / "dir").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOTSUP);
  struct stat st {};
  EXPECT_EQ(stat(FMount.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(KitMount, AFailedDeleteKeepsTheFileAndFreesTheContext) {
  FHandler.Attach(FKit);
  // Every delete is refused. The test expects EACCES, no handler context left open, and the file
  // still readable.
  FKit.OnDeleteFile = [](TFsKit&, TFileArgs&) { throw EFsKitError(ERROR_ACCESS_DENIED, "refused"); };
  FKit.CreateStorage();
  FKit.MountMedia(0);
  FKit.AddMountingPoint(FMount.string(), STGMP_MOUNT_MANAGER);
  WriteFileText(FBacking / "keep.txt", "kept");
  EXPECT_EQ(unlink((FMount / "keep.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(FHandler.OpenContexts(), 0);
  EXPECT_EQ(ReadFileText(FMount / "keep.txt"), "kept");
}

TEST_F(KitMount, AFailedRenameOverAnOpenFileKeepsTheTarget) {
  FHandler.Attach(FKit);
  auto passthrough = FKit.OnRenameOrMoveFile;
  // Only the rename of src is refused. Other renames, including the kit moving the open target
  // aside and back, go through the passthrough.
  FKit.OnRenameOrMoveFile = [passthrough](TFsKit& k, TRenameOrMoveArgs& a) {
    if (a.FileInfo->FileName == "\\src") throw EFsKitError(ERROR_ACCESS_DENIED, "refused");
    passthrough(k, a);  // setting the target aside and back works
  };
  FKit.CreateStorage();
  FKit.MountMedia(0);
  FKit.AddMountingPoint(FMount.string(), STGMP_MOUNT_MANAGER);
  WriteFileText(FBacking / "src", "source");
  WriteFileText(FBacking / "dst", "target");
  int fd = open((FMount / "dst").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rename((FMount / "src").c_str(), (FMount / "dst").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadFileText(FMount / "dst"), "target");
  close(fd);
  EXPECT_TRUE(Eventually([&] { return FHandler.OpenContexts() == 0; }));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(FBacking)) names.insert(entry.path().filename().string());
  // After the last close only the two original names remain in the backing folder, with dst
  // unchanged.
  EXPECT_EQ(names, (std::set<std::string>{"dst", "src"}));
  EXPECT_EQ(ReadFileText(FBacking / "dst"), "target");
}

TEST_F(KitMount, UnusableNamesFromTheHandlerAreLeftOut) {
  FKit.OnGetFileInfo = [](TFsKit&, TGetFileInfoArgs& a) {
    a.FileExists = a.FileName == "\\" || a.FileName == "\\ok";
    a.FileAttributesOut = a.FileName == "\\" ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  };
  FKit.OnOpenFile = [](TFsKit&, TOpenFileArgs&) {};
  FKit.OnEnumerateDirectory = [](TFsKit&, TEnumerateDirectoryArgs& a) {
    // "/" stands for a backslash in a name; a backslash itself would split the name.
    static const char* names[] = {"..", ".", "a/b", "x\\y", "", ".fskit-unlinked-0000000000000001", "ok"};
    // The next index lives in UserContext itself, starting from its initial null, so seven calls
    // yield the seven names and the eighth ends the listing.
    auto* next = reinterpret_cast<intptr_t*>(&a.EnumerationInfo->UserContext);
    a.FileFound = *next < 7;
    if (a.FileFound) a.FileName = names[(*next)++];
  };
  FKit.CreateStorage();
  FKit.MountMedia(0);
  FKit.AddMountingPoint(FMount.string(), STGMP_MOUNT_MANAGER);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(FMount)) names.insert(entry.path().filename().string());
  // The dot names, the empty name, the name with a backslash and the unlinked-name pattern are
  // dropped, while "a/b" is listed as "a\b".
  EXPECT_EQ(names, (std::set<std::string>{"a\\b", "ok"}));
}

TEST_F(KitMount, NamesWithBackslashesReachTheHandlerWhole) {
  Mount();
  const std::string names[] = {"w\\x", "\\lead", "trail\\", "..\\up", "a:b*?"};
  for (const std::string& name : names) {
    WriteFileText(FMount / name, "data " + name);
    EXPECT_EQ(ReadFileText(FBacking / name), "data " + name) << name;
  }
  ASSERT_EQ(mkdir((FMount / "d\\ir").c_str(), 0755), 0) << strerror(errno);
  WriteFileText(FMount / "d\\ir" / "in\\side", "in");
  EXPECT_EQ(ReadFileText(FBacking / "d\\ir" / "in\\side"), "in");
  ASSERT_EQ(rename((FMount / "w\\x").c_str(), (FMount / "d\\ir" / "x\\w").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFileText(FBacking / "d\\ir" / "x\\w"), "data w\\x");
  std::set<std::string> listed, backing;
  for (const auto& entry : fs::directory_iterator(FMount)) listed.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(FBacking)) backing.insert(entry.path().filename().string());
  // Names with backslashes reach the handler whole, so the mount lists exactly the backing
  // folder's names.
  EXPECT_EQ(listed, backing);
  EXPECT_EQ(listed.count("\\lead"), 1u);
  struct stat st {};
  // "..\w" is a plain name here, not a step to the parent, so it is not found.
  EXPECT_EQ(stat((FMount / "d\\ir" / "..\\w").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(unlink((FMount / "..\\up").c_str()), 0) << strerror(errno);
  EXPECT_FALSE(fs::exists(FBacking / "..\\up"));
}

TEST_F(KitMount, ExclusiveCreateSeesAFileMadeBehindTheCache) {
  // The kernel remembers "no such name" for a while, but an exclusive create must ask again.
  FKit.MetaDataCacheEnabled = true;
  Mount();
  struct stat st {};
  // With the metadata cache on, this failed stat leaves "no such name" remembered by the kernel.
  ASSERT_EQ(stat((FMount / "lock").c_str(), &st), -1);
  WriteFileText(FBacking / "lock", "someone else's");
  // O_EXCL must ask the handler again: it gets EEXIST, and the file written directly to the
  // backing folder is untouched.
  EXPECT_EQ(open((FMount / "lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFileText(FBacking / "lock"), "someone else's");
}

TEST_F(KitMount, ReadOnlyDeviceMountsReadOnly) {
  WriteFileText(FBacking / "r.txt", "read me");
  // With scReadOnlyDevice the mount options start with "ro,", and writes or unlinks fail with
  // EROFS before reaching the backing file.
  FKit.StorageCharacteristics = scRemovableMedia | scReadOnlyDevice;
  Mount();
  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "OPTIONS", FMount.string()}, &output), 0);
  EXPECT_EQ(output.rfind("ro,", 0), 0u) << output;
  EXPECT_EQ(ReadFileText(FMount / "r.txt"), "read me");
  EXPECT_EQ(open((FMount / "r.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(unlink((FMount / "r.txt").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(fs::exists(FBacking / "r.txt"));
}

TEST_F(KitMount, UnmountWithFilesOpenIsForced) {
  Mount();
  WriteFileText(FBacking / "open.txt", "content");
  int fd = open((FMount / "open.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DIR* listing = opendir(FMount.c_str());
  ASSERT_NE(listing, nullptr);
  // One entry read keeps the listing open in the handler.
  ASSERT_NE(readdir(listing), nullptr);  // a search is under way
  EXPECT_EQ(FHandler.OpenEnumerations(), 1);
  // Removing the mount point with a file and a listing open is forced. Both are released in the
  // handler, and pread on the old descriptor fails rather than hanging.
  FKit.DeleteMountingPoint(0);
  EXPECT_FALSE(TFsKit::IsMountPoint(FMount.string()));
  char buf[8];
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);  // the connection is gone, not hanging
  EXPECT_EQ(FHandler.OpenContexts(), 0) << "the handler's contexts were not released";
  EXPECT_EQ(FHandler.OpenEnumerations(), 0) << "the search was not closed";
  close(fd);
  closedir(listing);
  EXPECT_EQ(ReadFileText(FBacking / "open.txt"), "content");
}

TEST_F(KitMount, StaleMountOfAKilledServerIsCleared) {
  Process server;
  ProcessOptions options;
  // An external server binary mounts at FMount and prints MOUNTED. Killing it leaves a stale mount
  // where stat fails with ENOTCONN, and Mount must clear it and mount again.
  options.Argv = {FSKIT_SERVER_BIN, FMount.string(), FBacking.string()};
  options.StdoutFile = (FDir / "server.out").string();
  server.Start(options);
  ASSERT_TRUE(WaitForTextInFile(options.StdoutFile, "MOUNTED", 20000, &server)) << server.Output();
  server.Signal(SIGKILL);
  server.Wait(10000);
  struct stat st {};
  ASSERT_EQ(stat(FMount.c_str(), &st), -1);
  ASSERT_EQ(errno, ENOTCONN);
  WriteFileText(FBacking / "after.txt", "back again");
  Mount();
  EXPECT_EQ(ReadFileText(FMount / "after.txt"), "back again");
}

}  // namespace
