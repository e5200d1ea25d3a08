// Creating files the way an unpacker does (create, write, times, mode, close) through a drive
// over a real OpenSSH sftp-server: the drive sends the times and mode behind the writes without
// waiting, so these tests check that nothing is lost by it. Refusals still fail the close or the
// fsync, what tar unpacks is on the server byte for byte with its modes and times, and a file
// is complete for whoever looks at it right after its close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Process.h"
#include "RealDriveFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

// Size bytes that differ from file to file.
std::string ReadAll(const std::string& Path) { return ReadFileText(Path); }

class DriveUnpackTest : public RealDriveTest {
 protected:
  // sftp-server itself, refusing the requests named in Refused ("" = none).
  void UseSftpServer(const std::string& Refused = {}) {
    SshdOptions options;
    options.SftpSubsystem = "/usr/lib/openssh/sftp-server" + (Refused.empty() ? std::string() : " -P " + Refused);
    UseSshd(options);
  }
  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }
};

// What one unpacked file goes through, each step's errno (0 = success).
struct TUnpackSteps {
  int Open = 0, Write = 0, Times = 0, Mode = 0, Sync = 0, Close = 0;
  int First() const {
    for (int e : {Open, Write, Times, Mode, Sync, Close})
      if (e) return e;
    return 0;
  }
};

TUnpackSteps Unpack(const std::string& Path, const std::string& Data, bool Sync, mode_t Mode = 0755,
                    time_t MTime = 1600000000) {
  TUnpackSteps steps;
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    steps.Open = errno;
    return steps;
  }
  if (::write(fd, Data.data(), Data.size()) != static_cast<ssize_t>(Data.size())) steps.Write = errno ? errno : EIO;
  const timespec times[2] = {{0, UTIME_OMIT}, {MTime, 0}};
  if (::futimens(fd, times) != 0) steps.Times = errno;
  if (::fchmod(fd, Mode) != 0) steps.Mode = errno;
  if (Sync && ::fsync(fd) != 0) steps.Sync = errno;
  if (::close(fd) != 0) steps.Close = errno;
  return steps;
}

// A server that refuses the create, a write or the change of times or mode: the program learns
// it at the latest from the close or the fsync, never from nothing; the drive stays online.
TEST_F(DriveUnpackTest, RefusalsOfCreateWriteTimesOrModeReachTheCloseOrFsync) {
  struct TCase {
    const char* Refused;
    bool IgnoreTimeErrors;
    bool Fails;        // some step fails
    bool AtTheEnd;     // and no step before the close or fsync does
    bool Exists;       // the name is there afterwards
  } cases[] = {
      {"open", false, true, false, false},
      // A refused write fails the write itself when its answer is already there.
      {"write", false, true, false, true},
      {"fsetstat,setstat", false, true, true, true},
      // Forgiving refused times does not forgive a refused mode.
      {"fsetstat,setstat", true, true, true, true},
      {"", false, false, false, true},
  };
  for (const TCase& c : cases) {
    for (const bool sync : {false, true}) {
      SCOPED_TRACE(std::string("refused: ") + c.Refused + (c.IgnoreTimeErrors ? ", time errors ignored" : "") +
                   (sync ? ", fsync" : ", close"));
      UseSftpServer(c.Refused);
      FProfile.SetFileTimesIgnoreErrors(c.IgnoreTimeErrors);
      Mount();
      // Into a folder the drive made: it knows no other name is there.
      ASSERT_EQ(::mkdir(Drive("d").c_str(), 0755), 0) << std::strerror(errno);
      const std::string data = Noise(20000, 3);
      const TUnpackSteps steps = Unpack(Drive("d/f.bin"), data, sync);
      EXPECT_EQ(steps.First() != 0, c.Fails) << "first error: " << std::strerror(steps.First());
      if (c.AtTheEnd) {
        EXPECT_EQ(steps.Open | steps.Write | steps.Times | steps.Mode, 0);
        EXPECT_NE(sync ? steps.Sync : steps.Close, 0) << "the refusal did not reach the " << (sync ? "fsync" : "close");
      }
      struct stat there {};
      EXPECT_EQ(::stat(Drive("d/f.bin").c_str(), &there) == 0, c.Exists) << std::strerror(errno);
      EXPECT_EQ(fs::exists(Server("d/f.bin")), c.Exists);
      if (!c.Fails) {
        struct stat st {};
        ASSERT_EQ(::stat(Server("d/f.bin").c_str(), &st), 0);
        EXPECT_EQ(ReadAll(Server("d/f.bin")), data);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_mtime, 1600000000);
      }
      EXPECT_EQ(FDrive->State(), dsOnline);
      // A file the times-only refusal left alone: the refused mode still failed above, the
      // times alone pass.
      if (c.IgnoreTimeErrors) {
        const int fd = ::open(Drive("t.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
        EXPECT_EQ(::futimens(fd, times), 0);
        EXPECT_EQ(::close(fd), 0) << "a forgiven refusal of times failed the close: " << std::strerror(errno);
      }
      StopDrive(FDrive.get(), FMount);
      FDrive.reset();
    }
  }
}

// Only the creator's own changes go behind its writes: another program's chmod or touch of a file
// being written is its own request, so a refusal fails that program and not the writer's close.
TEST_F(DriveUnpackTest, AnotherProgramsRefusedChangeFailsItselfNotTheWriter) {
  UseSftpServer("fsetstat,setstat");
  Mount();
  const std::vector<std::vector<std::string>> others = {{"chmod", "600", Drive("f.bin")},
                                                        {"touch", "-m", "-d", "@1500000000", Drive("f.bin")}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.front());
    std::error_code ignored;
    fs::remove(Server("f.bin"), ignored);
    const std::string data = Noise(20000, 7);
    const int fd = ::open(Drive("f.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::string output;
    EXPECT_NE(RunCommand(other, &output), 0) << "the refused change was reported as done: " << output;
    EXPECT_EQ(::close(fd), 0) << "another program's refusal reached the writer: " << std::strerror(errno);
    EXPECT_EQ(ReadAll(Server("f.bin")), data);
  }
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A refused mkdir leaves no name behind, also in a folder the drive knows all names of.
TEST_F(DriveUnpackTest, ARefusedMkdirLeavesNoName) {
  UseSftpServer("mkdir");
  fs::create_directory(Server("listed"));
  Mount();
  ASSERT_EQ(RunOrThrow({"ls", "-a", Drive("listed")}), ".\n..\n");
  for (const char* name : {"listed/d", "d"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(::mkdir(Drive(name).c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    struct stat st {};
    EXPECT_EQ(::stat(Drive(name).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(Server(name)));
  }
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// tar unpacks a tree of small files onto the drive: the server holds every file and folder byte
// for byte with the mode and modification time tar set, and the drive shows the same.
TEST_F(DriveUnpackTest, TarUnpacksATreeThatMatchesTheServerByteForByteWithModesAndTimes) {
  UseSftpServer();
  const std::string source = FDir->Str() + "/src";
  std::mt19937 random(11);
  std::map<std::string, std::pair<mode_t, time_t>> files;
  for (int i = 0; i < 60; ++i) {
    const std::string folder = "tree/d" + std::to_string(i % 6) + (i % 2 ? "/sub" : "");
    fs::create_directories(source + "/" + folder);
    const std::string name = folder + "/f" + std::to_string(i) + ".c";
    std::ofstream(source + "/" + name, std::ios::binary) << Noise(random() % 30000 + (i == 0 ? 0 : 1), i);
    const mode_t mode = i % 3 == 0 ? 0755 : i % 3 == 1 ? 0644 : 0600;
    const time_t mtime = 1500000000 + i * 3601;
    ASSERT_EQ(::chmod((source + "/" + name).c_str(), mode), 0);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/" + name).c_str(), times, 0), 0);
    files[name] = {mode, mtime};
  }
  std::ofstream(source + "/tree/empty.txt").close();
  files["tree/empty.txt"] = {0644, 0};
  ASSERT_EQ(::chmod((source + "/tree/empty.txt").c_str(), 0644), 0);
  fs::create_directories(source + "/tree/d0/sub/empty");
  for (const std::string folder : {"tree/d0/sub/empty", "tree/d1/sub", "tree/d2", "tree"}) {
    const mode_t mode = folder.size() % 2 ? 0750 : 0755;
    const time_t mtime = 1300000000 + static_cast<time_t>(folder.size()) * 86400;
    ASSERT_EQ(::chmod((source + "/" + folder).c_str(), mode), 0);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/" + folder).c_str(), times, 0), 0);
    files[folder] = {mode, mtime};
  }
  const std::string archive = FDir->Str() + "/tree.tar";
  RunOrThrow({"tar", "cf", archive, "-C", source, "tree"});
  Mount();

  std::string output;
  ASSERT_EQ(RunCommand({"tar", "xf", archive, "-C", FMount}, &output), 0) << output;
  for (const auto& [name, want] : files) {
    SCOPED_TRACE(name);
    if (!fs::is_directory(source + "/" + name)) EXPECT_EQ(ReadAll(Server(name)), ReadAll(source + "/" + name));
    struct stat onServer {}, onDrive {};
    ASSERT_EQ(::stat(Server(name).c_str(), &onServer), 0);
    ASSERT_EQ(::stat(Drive(name).c_str(), &onDrive), 0);
    EXPECT_EQ(onServer.st_mode & 07777, want.first);
    EXPECT_EQ(onDrive.st_mode & 07777, want.first);
    if (!S_ISDIR(onServer.st_mode)) EXPECT_EQ(onDrive.st_size, onServer.st_size);
    EXPECT_EQ(S_ISDIR(onDrive.st_mode), S_ISDIR(onServer.st_mode));
    if (want.second) {
      EXPECT_EQ(onServer.st_mtime, want.second);
      EXPECT_EQ(onDrive.st_mtime, want.second);
    }
  }
  ASSERT_EQ(RunCommand({"diff", "-r", source + "/tree", Server("tree")}, &output), 0) << output;
}

// What answering early could break: whoever looks right after a close sees the whole file and
// what was set on it; a rename or removal right after it acts on the whole file; a stat while
// it is still open shows what was written and set.
TEST_F(DriveUnpackTest, AFileIsCompleteForWhoeverLooksRightAfterItsClose) {
  UseSftpServer();
  Mount();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "n" + std::to_string(i);
    const std::string data = Noise(static_cast<std::size_t>(1 + i * 7919), 100 + i);
    const int fd = ::open(Drive(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const timespec times[2] = {{0, UTIME_OMIT}, {1400000000 + i, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    struct stat open {};
    ASSERT_EQ(::stat(Drive(name).c_str(), &open), 0);
    EXPECT_EQ(open.st_size, static_cast<off_t>(data.size()));
    EXPECT_EQ(open.st_mode & 07777, 0640u);
    EXPECT_EQ(open.st_mtime, 1400000000 + i);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    switch (i % 4) {
      case 0: {  // another program reads it and stats it
        const std::string local = FDir->Str() + "/" + name;
        std::ofstream(local, std::ios::binary) << data;
        std::string output;
        EXPECT_EQ(RunCommand({"cmp", local, Drive(name)}, &output), 0) << output;
        EXPECT_EQ(RunOrThrow({"stat", "-c", "%s %a %Y", Drive(name)}),
                  std::to_string(data.size()) + " 640 " + std::to_string(1400000000 + i) + "\n");
        EXPECT_EQ(ReadAll(Drive(name)), data);
        break;
      }
      case 1: {  // renamed at once: the new name holds it all, with its times
        ASSERT_EQ(::rename(Drive(name).c_str(), Drive(name + ".moved").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(ReadAll(Server(name + ".moved")), data);
        struct stat st {};
        ASSERT_EQ(::stat(Server(name + ".moved").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1400000000 + i);
        EXPECT_FALSE(fs::exists(Server(name)));
        break;
      }
      case 2: {  // opened again at once and extended
        const int again = ::open(Drive(name).c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(again, 0) << std::strerror(errno);
        ASSERT_EQ(::write(again, "tail", 4), 4);
        ASSERT_EQ(::close(again), 0);
        EXPECT_EQ(ReadAll(Server(name)), data + "tail");
        break;
      }
      case 3: {  // removed at once
        ASSERT_EQ(::unlink(Drive(name).c_str()), 0) << std::strerror(errno);
        EXPECT_FALSE(fs::exists(Server(name)));
        break;
      }
    }
  }
  // Removed while still open, right after its create: nothing is left on the server.
  const int fd = ::open(Drive("gone").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::unlink(Drive("gone").c_str()), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_NE(::stat(Drive("gone").c_str(), &st), 0);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_FALSE(fs::exists(Server("gone")));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

}  // namespace
}  // namespace ferrodisk::test
