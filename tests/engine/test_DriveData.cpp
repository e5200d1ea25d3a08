// File data, names, attributes and volume size through a drive mounted by the handler's own
// steps over a real OpenSSH sshd, every result checked byte for byte in the server's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <random>
#include <vector>

#include "RealDriveFixture.h"
#include "FakeSshdFixture.h"
#include "Process.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& Path, const std::string& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  out.close();
  ASSERT_TRUE(out) << Path;
}

std::string PRead(int Fd, std::size_t Size, off_t Offset) {
  std::string out(Size, '\0');
  const ssize_t n = ::pread(Fd, out.data(), Size, Offset);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

class DriveDataTest : public RealDriveTest {
 protected:
  void SetUp() override {
    RealDriveTest::SetUp();
    UseSshd();
  }

  // A file the server's user owns, put straight into the server's folder.
  void PutOnServer(const std::string& Name, const std::string& Data) {
    WriteAll(Server(Name), Data);
    if (FFtp) ASSERT_EQ(::chown(Server(Name).c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0);
  }
  std::vector<std::string> ServerNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FServerRoot)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }
};

TEST_F(DriveDataTest, WritesReadsAppendsAndTruncatesByteForByte) {
  Mount();
  // Odd sizes around the 128 KiB request size.
  const std::string data = Noise(3 * 131072 + 4093, 1);
  WriteAll(Drive("a.bin"), data);
  ASSERT_EQ(ReadAll(Server("a.bin")), data);
  ASSERT_EQ(ReadAll(Drive("a.bin")), data);

  const int fd = ::open(Drive("a.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (off_t offset : {off_t(0), off_t(1), off_t(131071), off_t(131072), off_t(300001), off_t(data.size() - 5)})
    EXPECT_EQ(PRead(fd, 70000, offset), data.substr(offset, 70000)) << "offset " << offset;
  EXPECT_EQ(PRead(fd, 100, data.size()), "");
  ::close(fd);

  {
    std::ofstream out(Drive("a.bin"), std::ios::binary | std::ios::app);
    out << "tail";
  }
  ASSERT_EQ(ReadAll(Server("a.bin")), data + "tail");
  ASSERT_EQ(::truncate(Drive("a.bin").c_str(), 1000), 0) << std::strerror(errno);
  ASSERT_EQ(ReadAll(Server("a.bin")), data.substr(0, 1000));
  ASSERT_EQ(::truncate(Drive("a.bin").c_str(), 5000), 0) << std::strerror(errno);
  ASSERT_EQ(ReadAll(Server("a.bin")), data.substr(0, 1000) + std::string(4000, '\0'));
  ASSERT_EQ(fs::file_size(Drive("a.bin")), 5000u);
}

TEST_F(DriveDataTest, SequentialReadsAheadAndNeverServesStaleBytesAfterAWrite) {
  const std::string data = Noise(4 * 1024 * 1024 + 777, 2);
  WriteAll(Server("big.bin"), data);
  Mount();
  ASSERT_EQ(ReadAll(Drive("big.bin")), data);

  // Read the start (the read-ahead runs beyond it), write inside the read-ahead range through
  // the same descriptor, then read that range back.
  const int fd = ::open(Drive("big.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string expected = data;
  ASSERT_EQ(PRead(fd, 131072, 0), expected.substr(0, 131072));
  ASSERT_EQ(PRead(fd, 131072, 131072), expected.substr(131072, 131072));
  const std::string patch = Noise(5000, 3);
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), 300000), static_cast<ssize_t>(patch.size()));
  expected.replace(300000, patch.size(), patch);
  EXPECT_EQ(PRead(fd, 131072, 262144), expected.substr(262144, 131072));
  // A seek backwards and forwards again.
  EXPECT_EQ(PRead(fd, 4096, 10), expected.substr(10, 4096));
  EXPECT_EQ(PRead(fd, 131072, 1048576), expected.substr(1048576, 131072));
  // Shrinking drops what was read ahead beyond the new end.
  ASSERT_EQ(::ftruncate(fd, 1048576 + 200000), 0);
  expected.resize(1048576 + 200000);
  EXPECT_EQ(PRead(fd, 131072, 1048576 + 131072), expected.substr(1048576 + 131072));
  ::close(fd);
  ASSERT_EQ(ReadAll(Server("big.bin")), expected);
}

TEST_F(DriveDataTest, RenamesDeletesAndMakesFoldersLikeLinuxPrograms) {
  Mount();
  WriteAll(Drive("one.txt"), "one");
  WriteAll(Drive("two.txt"), "two");
  // Plain rename, then rename over an existing name: replaced in one step.
  ASSERT_EQ(::rename(Drive("one.txt").c_str(), Drive("first.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(Server("one.txt")));
  EXPECT_EQ(ReadAll(Server("first.txt")), "one");
  ASSERT_EQ(::rename(Drive("first.txt").c_str(), Drive("two.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(Server("first.txt")));
  EXPECT_EQ(ReadAll(Server("two.txt")), "one");
  EXPECT_EQ(ReadAll(Drive("two.txt")), "one");

  // O_EXCL on an existing name fails and keeps the file.
  EXPECT_EQ(::open(Drive("two.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadAll(Server("two.txt")), "one");

  // Delete while open: the holder keeps reading and writing, the name is gone at once.
  const int fd = ::open(Drive("two.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(Drive("two.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(Drive("two.txt")));
  EXPECT_EQ(PRead(fd, 10, 0), "one");
  ASSERT_EQ(::pwrite(fd, "ONE!", 4, 0), 4);
  EXPECT_EQ(PRead(fd, 10, 0), "ONE!");
  ::close(fd);
  // The kernel sends the release after close() returns: the data goes shortly after.
  std::string left;
  RunUntil([&] {
    left.clear();
    for (const auto& entry : fs::directory_iterator(FServerDir->Str())) left += entry.path().filename().string() + " ";
    return left.empty();
  }, 5);
  EXPECT_EQ(left, "") << "nothing left behind on the server";

  // Folders, and permission bits going to the server.
  ASSERT_EQ(::mkdir(Drive("dir").c_str(), 0750), 0) << std::strerror(errno);
  ASSERT_TRUE(fs::is_directory(Server("dir")));
  struct stat st {};
  ASSERT_EQ(::stat(Server("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  WriteAll(Drive("dir/in.txt"), "in");
  EXPECT_EQ(::rmdir(Drive("dir").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::chmod(Drive("dir/in.txt").c_str(), 0604), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(Server("dir/in.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  ASSERT_EQ(::unlink(Drive("dir/in.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(Drive("dir").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(Server("dir")));
}

// Sits between sshd and OpenSSH's sftp-server. A request that changes a name ending in "~N"
// is answered with status N; one on a name starting "late-" first finds the server changed
// under it (a folder made, a file put into a folder, a file turned into a folder, a rename's
// target made), so the real
// server answers with its own bare failure.
const char* kStatusProxy = R"PY(
import os, re, struct, subprocess, sys, threading
server = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
inp, out, lock = sys.stdin.buffer, sys.stdout.buffer, threading.Lock()
def put(data):
    with lock: out.write(data); out.flush()
def pump():
    while True:
        data = server.stdout.read1(65536)
        if not data: os._exit(0)
        put(data)
threading.Thread(target=pump, daemon=True).start()
def read(n):
    b = b''
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c: server.stdin.close(); server.wait(); sys.exit(0)
        b += c
    return b
OPEN, SETSTAT, REMOVE, MKDIR, RMDIR, RENAME, EXTENDED = 3, 9, 13, 14, 15, 18, 200
while True:
    head = read(4); body = read(struct.unpack('>I', head)[0])
    kind, path = body[0], None
    if kind in (OPEN, SETSTAT, REMOVE, MKDIR, RMDIR, RENAME):
        n = struct.unpack('>I', body[5:9])[0]; path = body[9:9 + n].decode()
    name = os.path.basename(path or '')
    m = re.search(r'~(\d+)$', name)
    if m:
        reply = struct.pack('>II', int(m.group(1)), 8) + b'injected' + struct.pack('>I', 0)
        put(struct.pack('>IB', 5 + len(reply), 101) + body[1:5] + reply); continue
    if name.startswith('late-') and not os.path.isdir(path):
        at = 9 + len(path.encode())
        if kind == MKDIR or (kind == OPEN and struct.unpack('>I', body[at:at + 4])[0] & 8): os.mkdir(path)
        elif kind == REMOVE: os.unlink(path); os.mkdir(path)
        elif kind == RENAME:
            n = struct.unpack('>I', body[at:at + 4])[0]
            open(body[at + 4:at + 4 + n].decode(), 'w').close()
    elif name.startswith('late-') and kind == RMDIR: open(path + '/late.txt', 'w').close()
    server.stdin.write(head + body); server.stdin.flush()
)PY";

// Every way a server can refuse a change reaches the program as the errno a local disk gives:
// the status itself, or for a bare failure the cause the server path shows.
TEST_F(DriveDataTest, ServerRefusalsReachProgramsAsTheirLocalErrno) {
  WriteFileText(FDir->Path() / "proxy.py", kStatusProxy, 0755);
  SshdOptions options;
  options.SftpSubsystem = "/usr/bin/python3 " + (FDir->Path() / "proxy.py").string();
  FSshd = std::make_unique<SshdFixture>(options);
  FProfile.SetPort(static_cast<std::uint16_t>(FSshd->Port()));
  FProfile.SetKeyFile(FSshd->UserKey());
  fs::create_directory(Server("empty"));
  fs::create_directory(Server("late-full"));
  WriteAll(Server("late-gone.txt"), "x");
  WriteAll(Server("late-move.txt"), "kept");
  for (const char* folder : {"full~18", "dir~19"}) fs::create_directory(Server(folder));
  for (const char* file : {"f~22", "f~3"}) WriteAll(Server(file), "x");
  Mount();

  const auto create = [&](const std::string& Name) {
    const int fd = ::open(Drive(Name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) ::close(fd);
    return fd < 0 ? errno : 0;
  };
  const auto mkdir = [&](const std::string& Name) { return ::mkdir(Drive(Name).c_str(), 0755) == 0 ? 0 : errno; };
  const auto rmdir = [&](const std::string& Name) { return ::rmdir(Drive(Name).c_str()) == 0 ? 0 : errno; };
  const auto unlink = [&](const std::string& Name) { return ::unlink(Drive(Name).c_str()) == 0 ? 0 : errno; };
  const auto renameNew = [&](const std::string& Name) {
    return ::renameat2(AT_FDCWD, Drive(Name).c_str(), AT_FDCWD, Drive(Name + ".to").c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                                : errno;
  };
  struct Case {
    std::function<int(const std::string&)> Call;
    const char* Name;
    int Errno;
  } cases[] = {
      {create, "a~24", EISDIR},        {create, "a~19", ENOTDIR},      {create, "a~11", EEXIST},
      {create, "a~3", EACCES},         {create, "a~14", ENOSPC},       {create, "a~15", EDQUOT},
      {create, "a~12", EROFS},         {create, "a~20", EINVAL},       {create, "a~21", ELOOP},
      {create, "a~8", ENOTSUP},        {create, "a~4", EIO},           {create, "a~10", ENOENT},
      {create, "a~5", EIO},            {mkdir, "d~11", EEXIST},        {mkdir, "d~14", ENOSPC},
      {rmdir, "full~18", ENOTEMPTY},   {rmdir, "dir~19", ENOTDIR},     {unlink, "f~22", EACCES},
      {unlink, "f~3", EACCES},
      // Bare failures, explained by what the name is now on the server.
      {create, "late-new", EISDIR},    {mkdir, "late-dir", EEXIST},    {rmdir, "late-full", ENOTEMPTY},
      {unlink, "late-gone.txt", EISDIR}, {renameNew, "late-move.txt", EEXIST}, {rmdir, "empty", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Call(c.Name), c.Errno) << c.Name << ": " << std::strerror(c.Errno);
  EXPECT_TRUE(fs::exists(Server("f~22")));
  EXPECT_TRUE(fs::is_directory(Server("late-full")));
  EXPECT_EQ(ReadAll(Server("late-move.txt")), "kept");
  EXPECT_EQ(FDrive->State(), dsOnline) << "a refused request leaves the drive connected";
}

// A server disk without room: OpenSSH answers a bare failure for data and for new names alike;
// programs see ENOSPC as on a full local disk.
TEST_F(DriveDataTest, AFullServerDiskReachesProgramsAsNoSpace) {
  const std::string small = Server("small"), few = Server("few");
  fs::create_directory(small);
  fs::create_directory(few);
  struct TUnmount {
    std::vector<std::string> Folders;
    ~TUnmount() {
      for (const std::string& folder : Folders) RunCommand({"umount", "-l", folder});
    }
  } unmount;
  ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small}), 0);
  unmount.Folders.push_back(small);
  ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=4", "tmpfs", few}), 0);
  unmount.Folders.push_back(few);
  Mount();

  const int fd = ::open(Drive("small/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'x');
  int error = 0;
  for (int i = 0; i < 16 && !error; ++i)
    if (::write(fd, block.data(), block.size()) < 0) error = errno;
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);

  int made = 0;
  error = 0;
  for (int i = 0; i < 8 && !error; ++i) {
    const std::string name = Drive("few/" + std::to_string(i));
    int file = -1;
    if (i % 2 ? ::mkdir(name.c_str(), 0755) == 0 : (file = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644)) >= 0)
      ++made;
    else
      error = errno;
    if (file >= 0) ::close(file);
  }
  EXPECT_GT(made, 0);
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A name the server's system cannot take (here its path passes the server's 4096 bytes while
// the drive's own path is short) is ENAMETOOLONG as on a local disk, not EIO.
TEST_F(DriveDataTest, NamesTooLongForTheServerAreRefusedAsTooLong) {
  std::string deep = FServerDir->Str();
  while (deep.size() < 3900) {
    deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(fs::create_directory(deep));
  }
  FProfile.SetRootFolder(deep);
  Mount();
  const std::string name(250, 'n');  // within the drive's own limit of 255 per name
  struct stat st {};
  EXPECT_EQ(::stat(Drive(name).c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
  EXPECT_EQ(::open(Drive(name).c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
  EXPECT_EQ(::mkdir(Drive(name).c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
  WriteAll(Drive("ok.txt"), "ok");
  EXPECT_EQ(ReadAll(deep + "/ok.txt"), "ok");
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Another client removes a file the kernel still has in its cache: writing it anew through
// the drive makes it again instead of failing with "no such file".
TEST_F(DriveDataTest, AFileRemovedOnTheServerIsMadeAgainThoughTheKernelCachedIt) {
  ASSERT_TRUE(FProfile.CacheFileInfo());
  Mount();
  for (const char* flags : {"truncate", "append"}) {
    SCOPED_TRACE(flags);
    const std::string name = std::string("again-") + flags + ".txt";
    WriteAll(Drive(name), "old");
    struct stat st {};
    ASSERT_EQ(::stat(Drive(name).c_str(), &st), 0);  // now in the kernel's cache
    ASSERT_TRUE(fs::remove(Server(name)));
    const int fd = ::open(Drive(name).c_str(), O_WRONLY | O_CREAT | (flags[0] == 't' ? O_TRUNC : O_APPEND), 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(RunUntil([&] { return ReadAll(Server(name)) == "new"; }, 10)) << ReadAll(Server(name));
    EXPECT_EQ(ReadAll(Drive(name)), "new");
  }
  // Removed on the server and not made again: the drive says so once the name is asked for.
  WriteAll(Drive("gone.txt"), "x");
  ASSERT_TRUE(fs::remove(Server("gone.txt")));
  EXPECT_EQ(::open(Drive("gone.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DriveDataTest, TouchWithATimeOffsetReachesTheServerMovedAndShowsAsGiven) {
  FProfile.SetFileTimesOffset(-30);
  Mount();
  WriteAll(Drive("t.txt"), "t");
  std::string output;
  ASSERT_EQ(RunCommand({"touch", "-d", "2024-03-01 10:00:00 UTC", Drive("t.txt")}, &output), 0) << output;
  struct stat st {};
  ASSERT_EQ(::stat(Server("t.txt").c_str(), &st), 0);
  const time_t given = 1709287200;  // 2024-03-01 10:00:00 UTC
  EXPECT_EQ(st.st_mtime, given - 30 * 60);
  EXPECT_EQ(st.st_atime, given - 30 * 60);
  ASSERT_EQ(::stat(Drive("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, given);
}

// SFTP 3 sets the access and write times only as a pair: touching one keeps the other.
TEST_F(DriveDataTest, TouchingOneTimeKeepsTheOtherOnSftp3) {
  Mount();
  WriteAll(Drive("p.txt"), "p");
  std::string output;
  ASSERT_EQ(RunCommand({"touch", "-d", "2024-03-01 10:00:00 UTC", Drive("p.txt")}, &output), 0) << output;
  const time_t both = 1709287200;  // 2024-03-01 10:00:00 UTC
  ASSERT_EQ(RunCommand({"touch", "-a", "-d", "2024-05-01 10:00:00 UTC", Drive("p.txt")}, &output), 0) << output;
  struct stat st {};
  ASSERT_EQ(::stat(Server("p.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1714557600);  // 2024-05-01 10:00:00 UTC
  EXPECT_EQ(st.st_mtime, both);
  ASSERT_EQ(RunCommand({"touch", "-m", "-d", "2024-07-01 10:00:00 UTC", Drive("p.txt")}, &output), 0) << output;
  ASSERT_EQ(::stat(Server("p.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1719828000);  // 2024-07-01 10:00:00 UTC
  EXPECT_EQ(st.st_atime, 1714557600);
}

TEST_F(DriveDataTest, ReadOnlyModeReadsButRefusesEveryChange) {
  WriteAll(Server("r.txt"), "keep");
  FProfile.SetReadOnly(true);
  Mount();
  EXPECT_EQ(ReadAll(Drive("r.txt")), "keep");
  EXPECT_EQ(::open(Drive("r.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(::open(Drive("new.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(::mkdir(Drive("d").c_str(), 0755), -1);
  EXPECT_EQ(::truncate(Drive("r.txt").c_str(), 0), -1);
  EXPECT_EQ(::unlink(Drive("r.txt").c_str()), -1);
  EXPECT_EQ(ReadAll(Server("r.txt")), "keep");
  EXPECT_FALSE(fs::exists(Server("new.txt")));
  EXPECT_FALSE(fs::exists(Server("d")));
}

TEST_F(DriveDataTest, DiskFreeComesFromTheServerOrFromTheConfiguredLimits) {
  Mount();
  struct statvfs drive {}, server {};
  ASSERT_EQ(::statvfs(FMount.c_str(), &drive), 0) << std::strerror(errno);
  ASSERT_EQ(::statvfs(FServerDir->Str().c_str(), &server), 0);
  const double driveTotal = double(drive.f_blocks) * drive.f_frsize;
  const double serverTotal = double(server.f_blocks) * server.f_frsize;
  EXPECT_NEAR(driveTotal, serverTotal, 4096.0);
  EXPECT_GT(drive.f_bavail, 0u);
  // df's "Used" is total minus free, its "Avail" what the login may fill: both as the server's
  // own disk says (others write meanwhile: within 1% of the disk).
  const auto bytes = [](const struct statvfs& S, fsblkcnt_t Blocks) { return double(Blocks) * S.f_frsize; };
  EXPECT_NEAR(bytes(drive, drive.f_bfree), bytes(server, server.f_bfree), serverTotal / 100);
  EXPECT_NEAR(bytes(drive, drive.f_bavail), bytes(server, server.f_bavail), serverTotal / 100);
  FDrive->Stop();
  ASSERT_TRUE(RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0 && FDrive->State() == dsOffline; }));

  FProfile.SetQuerySpaceEnabled(false);
  FProfile.SetQuerySpaceSupported(false);
  FProfile.SetQuerySpaceVFS(false);
  FProfile.SetLimitSizeTotal(1073741824);
  FProfile.SetLimitSizeFree(-1);
  Mount();
  ASSERT_EQ(::statvfs(FMount.c_str(), &drive), 0) << std::strerror(errno);
  EXPECT_EQ(double(drive.f_blocks) * drive.f_frsize, 1073741824.0);
  EXPECT_EQ(drive.f_bfree, drive.f_blocks);
}

TEST_F(DriveDataTest, NetworkDriveLabelIsWrittenAtMountAndRemovedAtUnmount) {
  FProfile.SetDriveType(dtNetwork);
  FProfile.SetDriveLetter('Q');
  const std::string letter = FDir->Str() + "/drives/Q";
  Mount(letter);
  EXPECT_EQ(FDrive->CurrentDisk(), "Q:");
  const std::string store = FDir->Str() + "/config/Ferrodisk/registry.txt";
  EXPECT_NE(ReadAll(store).find("_LabelFromReg\t127.0.0.1"), std::string::npos) << ReadAll(store);
  FDrive->Stop();
  ASSERT_TRUE(RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0 && FDrive->State() == dsOffline; }));
  EXPECT_EQ(ReadAll(store).find("_LabelFromReg"), std::string::npos) << ReadAll(store);
}

// A free letter comes from the range the owner gives the handler (the defaults would give C:).
TEST_F(DriveDataTest, FreeLetterComesFromTheRangeTheOwnerGives) {
  FProfile.SetDriveType(dtFixed);
  FProfile.SetDriveLetter(kDriveLetterFirstFree);
  FSetUpDrive = [](TDriveHandler& Drive) {
    Drive.FirstAllowedDiskLetter = 'P';
    Drive.LastAllowedDiskLetter = 'R';
  };
  Mount(FDir->Str() + "/drives/P");
  EXPECT_EQ(FDrive->CurrentDisk(), "P:");
}

// A server that refuses to replace an existing name (SFTP 3, no posix-rename): with the rename
// workaround on, rename(2) still replaces, through a temporary name, and leaves nothing behind.
TEST_F(DriveDataTest, RenameOntoAnExistingNameUsesTheWorkaroundWhereTheServerWillNotReplace) {
  UseProftpd({.ProtocolVersions = "3", .ExtraSftpConfig = {"SFTPExtensions -posixRename"}});
  FProfile.SetUseRenameWorkaround(true);
  PutOnServer("new.txt", "new bytes");
  PutOnServer("old.txt", "old");
  Mount();
  ASSERT_EQ(::rename(Drive("new.txt").c_str(), Drive("old.txt").c_str()), 0) << std::strerror(errno) << FFtp->Log();
  EXPECT_EQ(ReadAll(Server("old.txt")), "new bytes");
  EXPECT_EQ(ServerNames(), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(ReadAll(Drive("old.txt")), "new bytes");
  EXPECT_FALSE(fs::exists(Drive("new.txt")));
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 1);
  // A name that is free needs no workaround; RENAME_NOREPLACE never replaces.
  ASSERT_EQ(::rename(Drive("old.txt").c_str(), Drive("free.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 1);
  PutOnServer("other.txt", "other");
  EXPECT_EQ(::renameat2(AT_FDCWD, Drive("free.txt").c_str(), AT_FDCWD, Drive("other.txt").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadAll(Server("other.txt")), "other");
  EXPECT_EQ(ReadAll(Server("free.txt")), "new bytes");

  // Where the server refuses to remove what was set aside, it stays under its temporary name,
  // and a lookup of that name right after the listing of its folder finds it.
  StopDrive(FDrive.get(), FMount);
  UseProftpd({.ProtocolVersions = "3",
              .ExtraSftpConfig = {"SFTPExtensions -posixRename", "<Limit DELE>", "  DenyAll", "</Limit>"}});
  PutOnServer("new.txt", "new bytes");
  PutOnServer("old.txt", "old");
  Mount();
  EXPECT_EQ(std::distance(fs::directory_iterator(FMount), fs::directory_iterator()), 2);
  ASSERT_EQ(::rename(Drive("new.txt").c_str(), Drive("old.txt").c_str()), 0) << std::strerror(errno) << FFtp->Log();
  const std::vector<std::string> names = ServerNames();
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[1], "old.txt");
  ASSERT_TRUE(names[0].ends_with(".tmp")) << names[0];
  EXPECT_EQ(ReadAll(Drive(names[0])), "old");
  EXPECT_EQ(ReadAll(Drive("old.txt")), "new bytes");
}

// SFTP 6 expresses O_EXCL as its own create disposition: an existing name is refused and kept.
TEST_F(DriveDataTest, ExclusiveCreateOverSftp6RefusesAnExistingNameAndMakesANewOne) {
  UseProftpd({.ProtocolVersions = "6"});
  PutOnServer("lock", "held");
  Mount();
  ASSERT_GE(CountLog("Protocol: SFTPv6"), 1);
  errno = 0;
  EXPECT_EQ(::open(Drive("lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadAll(Server("lock")), "held");
  const int fd = ::open(Drive("fresh").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "mine", 4), 4);
  ::close(fd);
  EXPECT_EQ(ReadAll(Server("fresh")), "mine");
  // ProFTPD refuses the block flags of exclusive mode: the drive falls back to share mode once.
  EXPECT_EQ(ReadAll(Drive("lock")), "held");
  EXPECT_EQ(CountLog("\texclusive mode not supported by the server; using share mode"), 1);
}

// With FileTimesAdjust the times a program set stay after its writes, through the same
// descriptor and through a later open; without it a write moves the modification time on.
TEST_F(DriveDataTest, TimesSetBeforeAWriteStayOnlyWhenTheProfileAdjustsThem) {
  const time_t given = 1709287200;  // 2024-03-01 10:00:00 UTC
  for (const bool adjust : {true, false}) {
    SCOPED_TRACE(adjust ? "FileTimesAdjust on" : "FileTimesAdjust off");
    FProfile.SetFileTimesAdjust(adjust);
    Mount();
    WriteAll(Drive("t.txt"), "start");
    std::string output;
    ASSERT_EQ(RunCommand({"touch", "-d", "2024-03-01 10:00:00 UTC", Drive("t.txt")}, &output), 0) << output;
    {
      std::ofstream out(Drive("t.txt"), std::ios::binary | std::ios::app);
      out << " more";
    }
    struct stat st {};
    ASSERT_EQ(::stat(Server("t.txt").c_str(), &st), 0);
    EXPECT_EQ(ReadAll(Server("t.txt")), "start more");
    if (adjust) {
      EXPECT_EQ(st.st_mtime, given);
    } else {
      EXPECT_GT(st.st_mtime, given + 86400);
    }

    // Times set on an open descriptor, then data written through it.
    const int fd = ::open(Drive("u.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const timespec times[2] = {{given, 0}, {given, 0}};
    ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    ASSERT_TRUE(RunUntil([&] { return ReadAll(Server("u.txt")) == "data"; }, 5));
    ASSERT_EQ(::stat(Server("u.txt").c_str(), &st), 0);
    if (adjust) {
      EXPECT_EQ(st.st_mtime, given);
    } else {
      EXPECT_GT(st.st_mtime, given + 86400);
    }
    FDrive->Stop();
    ASSERT_TRUE(RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0 && FDrive->State() == dsOffline; }));
    fs::remove(Server("t.txt"));
    fs::remove(Server("u.txt"));
  }
}

// What the drive remembers never hides a change: a name the kernel believes free but another
// client made meanwhile is emptied by O_TRUNC, and a created file shows what was written.
TEST_F(DriveDataTest, CreatingOverANameMadeByAnotherClientTruncatesItAndShowsTheWrite) {
  Mount();
  struct stat st {};
  ASSERT_EQ(::stat(Drive("raced.txt").c_str(), &st), -1);  // the kernel now knows "no such name"
  WriteAll(Server("raced.txt"), "someone else's longer content");
  const int fd = ::open(Drive("raced.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "mine", 4), 4);
  ::close(fd);
  ASSERT_TRUE(RunUntil([&] { return ReadAll(Server("raced.txt")) == "mine"; }, 5)) << ReadAll(Server("raced.txt"));
  ASSERT_EQ(::stat(Drive("raced.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(ReadAll(Drive("raced.txt")), "mine");
  // An empty new file: size 0 at once, its data once written.
  const int empty = ::open(Drive("empty.txt").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(empty, 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(empty, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::pwrite(empty, "12345", 5, 0), 5);
  ASSERT_EQ(::fstat(empty, &st), 0);
  EXPECT_EQ(st.st_size, 5);
  ::close(empty);
  EXPECT_EQ(ReadAll(Server("empty.txt")), "12345");
}

// Removing and renaming go by name alone, and a directory's listing comes through the handle
// it was opened with; a second listing of the same open directory is complete too.
TEST_F(DriveDataTest, RemovalsAndRenamesOpenNothingOnTheServerAndListingsStayComplete) {
  fs::create_directories(Server("d/sub"));
  for (int i = 0; i < 30; ++i) WriteAll(Server("d/f" + std::to_string(i)), std::to_string(i));
  Mount();
  const auto names = [](DIR* dir) {
    std::vector<std::string> out;
    while (dirent* e = ::readdir(dir)) out.push_back(e->d_name);
    std::sort(out.begin(), out.end());
    return out;
  };
  DIR* first = ::opendir(Drive("d").c_str());
  ASSERT_NE(first, nullptr) << std::strerror(errno);
  DIR* second = ::opendir(Drive("d").c_str());  // shares the first one's server object
  ASSERT_NE(second, nullptr);
  const std::vector<std::string> listed = names(first);
  EXPECT_EQ(listed.size(), 33u) << ::testing::PrintToString(listed);  // . .. sub f0..f29
  EXPECT_EQ(names(second), listed);
  ::rewinddir(first);
  EXPECT_EQ(names(first), listed);
  ::closedir(first);
  ::closedir(second);

  const int opensBefore = CountLog("\tdelete or rename only; no server handle");
  ASSERT_EQ(::unlink(Drive("d/f0").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(Drive("d/f1").c_str(), Drive("d/sub/g1").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(Drive("d/sub").c_str(), Drive("d/sub2").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(CountLog("\tdelete or rename only; no server handle") - opensBefore, 3);
  EXPECT_FALSE(fs::exists(Server("d/f0")));
  EXPECT_EQ(ReadAll(Server("d/sub2/g1")), "1");
  EXPECT_EQ(ReadAll(Drive("d/sub2/g1")), "1");
  EXPECT_EQ(::rmdir(Drive("d/sub2").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(RunCommand({"rm", "-rf", Drive("d")}), 0);
  EXPECT_FALSE(fs::exists(Server("d")));
}

// Writes are answered before the server has stored them. Whatever is read or stated through
// any descriptor afterwards shows them, and fsync returns only once the server has them.
TEST_F(DriveDataTest, WritesNotYetStoredShowThroughEveryOtherRequest) {
  Mount();
  const std::string data = Noise(3 * 1024 * 1024 + 5, 7);
  const int out = ::open(Drive("w.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(out, 0) << std::strerror(errno);
  ASSERT_EQ(::write(out, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  struct stat st {};
  ASSERT_EQ(::stat(Drive("w.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  const int in = ::open(Drive("w.bin").c_str(), O_RDONLY);
  ASSERT_GE(in, 0) << std::strerror(errno);
  EXPECT_TRUE(SameBytes(PRead(in, data.size() + 10, 0), data));
  ::close(in);
  // Overwrite the middle and sync: the server holds it before fsync returns.
  const std::string patch = Noise(2 * 1024 * 1024, 8);
  ASSERT_EQ(::pwrite(out, patch.data(), patch.size(), 1000), static_cast<ssize_t>(patch.size()));
  ASSERT_EQ(::fsync(out), 0) << std::strerror(errno);
  std::string expected = data;
  expected.replace(1000, patch.size(), patch);
  EXPECT_TRUE(SameBytes(ReadAll(Server("w.bin")), expected));
  ASSERT_EQ(::close(out), 0) << std::strerror(errno);
  EXPECT_TRUE(SameBytes(ReadAll(Drive("w.bin")), expected));
}

// A write the server refuses after the drive answered it fails the close or the fsync of the
// file instead of being lost silently; the drive stays online. The server's file size limit
// makes it refuse everything past its first megabyte.
TEST_F(DriveDataTest, WriteFailuresAfterTheAnswerFailTheCloseOrFsync) {
  const std::string server = FDir->Str() + "/limited-sftp-server";
  {
    std::ofstream script(server);
    script << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 1024\nexec /usr/lib/openssh/sftp-server\n";
  }
  fs::permissions(server, fs::perms::owner_all);
  SshdOptions options;
  options.SftpSubsystem = server;
  FSshd = std::make_unique<SshdFixture>(options);
  FProfile.SetPort(static_cast<std::uint16_t>(FSshd->Port()));
  FProfile.SetKeyFile(FSshd->UserKey());
  Mount();
  ExpectARefusedWriteFailsTheCloseOrFsync(Noise(4 * 1024 * 1024, 9), 1024 * 1024);
  EXPECT_EQ(FDrive->State(), dsOnline);
  WriteAll(Drive("small.txt"), "fits");
  EXPECT_EQ(ReadAll(Server("small.txt")), "fits");
}

// Names on the drive are the server's, byte for byte: a name that looks like a token is just a
// name, and no name reaches beside the root folder.
TEST_F(DriveDataTest, NamesAreTheServersOwnAndNoneLeavesTheRoot) {
  const std::string top = FServerDir->Str();
  fs::create_directory(top + "/root");
  FProfile.SetRootFolder(top + "/root");
  WriteAll(top + "/outside.txt", "outside");
  WriteAll(top + "/root/x\\y", "back");
  WriteAll(top + "/root/x$bs$y", "token");
  Mount();
  const auto root = [&](const std::string& Name) { return top + "/root/" + Name; };
  const auto listing = [](const std::string& Folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listing(FMount), listing(top + "/root"));
  EXPECT_EQ(ReadAll(Drive("x\\y")), "back");
  EXPECT_EQ(ReadAll(Drive("x$bs$y")), "token");
  {
    std::ofstream append(Drive("x$bs$y"), std::ios::binary | std::ios::app);
    append << "!!!";
  }
  EXPECT_EQ(ReadAll(root("x$bs$y")), "token!!!");
  EXPECT_EQ(ReadAll(root("x\\y")), "back");

  // Names made on the drive arrive as typed and list as typed.
  const std::vector<std::string> made = {"2024-01-01T10:00:00.log", "w-$bs$lit", "w-\\lit", "w-colon:star*",
                                         "q\"<>?|", "$cl$", "sub\\..\\..\\x"};
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    WriteAll(Drive(name), "made " + name);
    EXPECT_EQ(ReadAll(root(name)), "made " + name);
    EXPECT_EQ(ReadAll(Drive(name)), "made " + name);
  }
  EXPECT_EQ(listing(FMount), listing(top + "/root"));
  ASSERT_EQ(::mkdir(Drive("d:\\ir").c_str(), 0755), 0) << std::strerror(errno);
  WriteAll(Drive("d:\\ir/in$qn$"), "in");
  EXPECT_EQ(ReadAll(root("d:\\ir/in$qn$")), "in");
  ASSERT_EQ(::rename(Drive("d:\\ir/in$qn$").c_str(), Drive("d:\\ir/in?").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(listing(root("d:\\ir")), std::vector<std::string>{"in?"});

  // What once were escapes are plain names: nothing outside the root is read or written.
  for (const std::string name : {"..$fs$outside.txt", "..$fs$..$fs$etc$fs$hostname", "..$bs$outside.txt",
                                 "..\\outside.txt", "$fs$..$fs$outside.txt", "..$FS$outside.txt"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    EXPECT_EQ(::stat(Drive(name).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    WriteAll(Drive(name), "escape");
    EXPECT_EQ(ReadAll(root(name)), "escape");
  }
  EXPECT_EQ(ReadAll(top + "/outside.txt"), "outside");
  EXPECT_EQ(listing(top), (std::vector<std::string>{"outside.txt", "root"}));

  // An archive made on the drive holds the server's names.
  std::string archived;
  ASSERT_EQ(RunCommand({"tar", "-cf", FDir->Str() + "/names.tar", "-C", FMount, "."}), 0);
  ASSERT_EQ(RunCommand({"tar", "--quoting-style=literal", "-tf", FDir->Str() + "/names.tar"}, &archived), 0);
  for (const std::string& name : made) EXPECT_NE(archived.find("./" + name + "\n"), std::string::npos) << name;
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Between the channel and OpenSSH's sftp-server: in every name list the server sends, the
// entries named "evil-*" take names no Linux folder holds. SFTP version 3 attributes.
const char* kHostileNamesFilter = R"PY(
import struct, sys
sys.path.insert(0, sys.argv.pop(1))
import sftprelay
RENAMES = {b'evil-parent': b'../escape', b'evil-dots': b'..', b'evil-dot': b'.', b'evil-nul': b'a\x00b'}
def u32(b, i): return struct.unpack('>I', b[i:i + 4])[0]
def attrs_end(b, i):
    flags = u32(b, i); i += 4
    i += (8 if flags & 1 else 0) + (8 if flags & 2 else 0) + (4 if flags & 4 else 0) + (8 if flags & 8 else 0)
    if flags & 0x80000000:
        count = u32(b, i); i += 4
        for _ in range(2 * count): i += 4 + u32(b, i)
    return i
def reply(body):
    if body[0] != 104: return body
    out = bytearray(body[:9]); i = 9
    for _ in range(u32(body, 5)):
        name = body[i + 4:i + 4 + u32(body, i)]; i += 4 + len(name)
        end = attrs_end(body, i + 4 + u32(body, i))
        name = RENAMES.get(name, name)
        out += struct.pack('>I', len(name)) + name + body[i:end]; i = end
    return bytes(out)
sftprelay.run(reply=reply)
)PY";

// A server that lists names holding "/", the dots or a NUL: none of them shows on the drive
// or can be reached through it, each is logged, and the rest of the folder lists as it is.
TEST_F(DriveDataTest, NamesNoLinuxFolderHoldsAreLeftOutOfListings) {
  const std::string filter = FDir->Str() + "/hostile.py";
  WriteFileText(filter, kHostileNamesFilter);
  FakeSshdFixture fake({.SftpCommand = FakeSshdFixture::RelayCommand(filter, "/usr/lib/openssh/sftp-server")});
  const std::string top = fake.DataDir();
  fs::create_directories(top + "/root/sub");
  WriteAll(top + "/escape", "outside the root");
  for (const char* name : {"evil-parent", "evil-dots", "evil-dot", "evil-nul", "good", "sub/evil-parent"})
    WriteAll(top + "/root/" + name, name);
  FProfile.SetServer(fake.Host());
  FProfile.SetPort(static_cast<std::uint16_t>(fake.Port()));
  FProfile.SetUserName(fake.User());
  FProfile.SetKeyFile(fake.UserKey());
  FProfile.SetRootFolder(top + "/root");
  ASSERT_NO_FATAL_FAILURE(Mount()) << fake.Log();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(FMount)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good", "sub"}));
  EXPECT_TRUE(fs::is_empty(Drive("sub")));
  EXPECT_EQ(ReadAll(Drive("good")), "good");
  EXPECT_GE(CountLog("\tskipped: \"../escape\", a name a Linux folder cannot hold"), 2);
  EXPECT_GE(CountLog("\tskipped: \"a?b\", a name a Linux folder cannot hold"), 1);  // its NUL shown as "?"
  EXPECT_GE(CountLog("\tskipped: \"..\""), 1);
  EXPECT_GE(CountLog("\tskipped: \".\""), 1);
  EXPECT_EQ(ReadAll(top + "/escape"), "outside the root");
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Files of a tree copied off the drive right after its listing, as `cp -r` does: empty files,
// sizes around pages, the request size and the first read-ahead, and two files another client
// grows and shrinks between the listing and the copy. Reads at and across the end ask again.
TEST_F(DriveDataTest, ACopyOfATreeOfSmallFilesIsByteForByteAlsoWhenTheServerChangesThem) {
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 65536, 131071, 131072, 131073, 262143, 262144, 262145, 300001};
  const char* folders[] = {"tree", "tree/a", "tree/a/b", "tree/c"};
  for (const char* folder : folders) fs::create_directory(Server(folder));
  std::map<std::string, std::string> files;
  unsigned seed = 100;
  for (std::size_t size : sizes)
    for (const char* folder : folders) files[std::string(folder) + "/f" + std::to_string(size)] = Noise(size, ++seed);
  files["tree/c/grows"] = Noise(5000, ++seed);
  files["tree/c/shrinks"] = Noise(200000, ++seed);
  for (const auto& [name, data] : files) PutOnServer(name, data);
  Mount();
  std::size_t listed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Drive("tree"))) listed += entry.is_regular_file() ? 1 : 0;
  ASSERT_EQ(listed, files.size());
  const std::string grown = Noise(9000, ++seed), shrunk = Noise(3000, ++seed);
  PutOnServer("tree/c/grows", grown);
  PutOnServer("tree/c/shrinks", shrunk);

  const std::string copy = FDir->Str() + "/copy";
  RunOrThrow({"cp", "-r", Drive("tree"), copy});
  for (const auto& [name, data] : files) {
    const std::string got = ReadAll(copy + name.substr(4));
    if (name == "tree/c/grows") {
      // Within the cache time the listed size may still hold; never other bytes.
      EXPECT_TRUE(got == grown || got == grown.substr(0, data.size())) << got.size();
    } else if (name == "tree/c/shrinks") {
      EXPECT_TRUE(SameBytes(got, shrunk));
    } else {
      EXPECT_TRUE(SameBytes(got, data)) << name;
    }
  }
  for (const std::string name : {"tree/f4097", "tree/a/f131072", "tree/c/f262145", "tree/c/f0"}) {
    const std::string& data = files[name];
    const int fd = ::open(Drive(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(PRead(fd, 100, data.size()), "") << name;
    EXPECT_EQ(PRead(fd, 100, data.size() + 100000), "") << name;
    const off_t from = data.size() > 10 ? static_cast<off_t>(data.size() - 10) : 0;
    EXPECT_EQ(PRead(fd, 65536, from), data.substr(from)) << name;
    EXPECT_EQ(PRead(fd, 4096, 0), data.substr(0, 4096)) << name;
    ::close(fd);
  }
}

// A program reading the small files of a folder one after another gets the next ones fetched
// ahead, every byte right; what it changes through the drive itself is never hidden by bytes
// fetched before the change, nor is a change by another client after the cache time.
TEST_F(DriveDataTest, SmallFilesReadOneAfterAnotherAreFetchedAheadAndNeverHideAChange) {
  fs::create_directory(Server("src"));
  std::map<std::string, std::string> files;
  for (unsigned i = 0; i < 12; ++i) {
    files["f" + std::to_string(i)] = Noise(i == 3 ? 0 : 100 + 997 * i, 40 + i);
    PutOnServer("src/f" + std::to_string(i), files["f" + std::to_string(i)]);
  }
  Mount();
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Drive("src"))) names.push_back(entry.path().filename().string());
    return names;
  };
  std::vector<std::string> names = listing();
  ASSERT_EQ(names.size(), files.size());
  const auto fetchedOpens = [this] {
    int n = 0;
    for (const std::string& text : LogTexts()) n += text.rfind("\tread ahead with its folder", 0) == 0 ? 1 : 0;
    return n;
  };
  for (const std::string& name : names) EXPECT_TRUE(SameBytes(ReadAll(Drive("src/" + name)), files[name])) << name;
  EXPECT_GE(fetchedOpens(), 5);

  // Listed and read again: the next files are fetched; one of them is then changed through the
  // drive (same size) and read back.
  names = listing();
  EXPECT_TRUE(SameBytes(ReadAll(Drive("src/" + names[0])), files[names[0]]));
  EXPECT_TRUE(SameBytes(ReadAll(Drive("src/" + names[1])), files[names[1]]));
  const std::string& changed = names[5];
  files[changed] = Noise(files[changed].size(), 77);
  WriteAll(Drive("src/" + changed), files[changed]);
  EXPECT_TRUE(SameBytes(ReadAll(Drive("src/" + changed)), files[changed]));
  // Another client changes one the drive fetched: seen once the cache time is over.
  const std::string& other = names[7];
  const std::string fetched = files[other];
  files[other] = Noise(files[other].size(), 78);
  PutOnServer("src/" + other, files[other]);
  std::string got;
  EXPECT_TRUE(PollUntil([&] {
    got = ReadAll(Drive("src/" + other));
    EXPECT_TRUE(got == fetched || got == files[other]);
    return got == files[other];
  }, 10));
  for (const std::string& name : listing()) EXPECT_TRUE(SameBytes(ReadAll(Drive("src/" + name)), files[name])) << name;
  EXPECT_TRUE(SameBytes(ReadAll(Server("src/" + changed)), files[changed]));
}

// Another real client (OpenSSH's sftp) replaces a file the drive has read, keeping its size,
// then making it longer and shorter: a program reading it sees each change once the cache time
// is over, and meanwhile only the old or the new bytes.
TEST_F(DriveDataTest, AProgramSeesAFileAnotherClientChangedAfterTheCacheTime) {
  const std::string first = Noise(5000, 21);
  PutOnServer("shared.txt", first);
  Mount();
  ASSERT_TRUE(fs::exists(Drive("shared.txt")));
  ASSERT_TRUE(SameBytes(ReadAll(Drive("shared.txt")), first));
  const std::string upload = FDir->Str() + "/upload";
  const std::string batch = FDir->Str() + "/batch";
  WriteAll(batch, "put " + upload + " " + Server("shared.txt") + "\n");
  auto otherClientPuts = [&](const std::string& Data) {
    WriteAll(upload, Data);
    RunOrThrow({"sftp", "-q", "-b", batch, "-P", std::to_string(FSshd->Port()), "-o", "IdentityFile=" + FSshd->UserKey(),
                "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", FSshd->User() + "@" + FSshd->Host()});
    ASSERT_EQ(ReadAll(Server("shared.txt")), Data);
  };
  std::string before = first;
  for (const std::string& next : {Noise(5000, 22), Noise(7000, 23), Noise(3000, 24)}) {
    SCOPED_TRACE("size " + std::to_string(before.size()) + " to " + std::to_string(next.size()));
    otherClientPuts(next);
    int reads = 0;
    std::string got;
    const bool seen = PollUntil([&] {
      ++reads;
      got = ReadAll(Drive("shared.txt"));
      EXPECT_TRUE(got == before || got == next || got == next.substr(0, before.size())) << got.size();
      return got == next;
    }, 10);
    EXPECT_TRUE(seen) << "after " << reads << " reads: " << got.size() << " bytes";
    before = next;
  }
}

// Two programs reading one file in turns, each on in its own steps, and then jumps to random
// places: every byte right while the read-ahead grows and is dropped.
TEST_F(DriveDataTest, SequentialReadsWithAGrowingWindowStayExactUnderJumpsAndTwoReaders) {
  const std::string data = Noise(12 * 1024 * 1024 + 12345, 31);
  WriteAll(Server("big.bin"), data);
  Mount();
  const int one = ::open(Drive("big.bin").c_str(), O_RDONLY);
  const int two = ::open(Drive("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(one, 0) << std::strerror(errno);
  ASSERT_GE(two, 0) << std::strerror(errno);
  std::size_t atOne = 0, atTwo = 3 * 1024 * 1024 + 7;
  const std::size_t stepsOne[] = {131072, 65536, 1000, 262144};
  const std::size_t stepsTwo[] = {200000, 131072, 4096};
  for (std::size_t i = 0; atOne < data.size() || atTwo < data.size(); ++i) {
    const std::size_t a = stepsOne[i % 4], b = stepsTwo[i % 3];
    if (atOne < data.size()) {
      ASSERT_EQ(PRead(one, a, static_cast<off_t>(atOne)), data.substr(atOne, a)) << "first reader at " << atOne;
      atOne += a;
    }
    if (atTwo < data.size()) {
      ASSERT_EQ(PRead(two, b, static_cast<off_t>(atTwo)), data.substr(atTwo, b)) << "second reader at " << atTwo;
      atTwo += b;
    }
  }
  std::mt19937 random(32);
  for (int i = 0; i < 60; ++i) {
    const std::size_t at = random() % (data.size() + 100000), length = 1 + random() % 600000;
    const std::string want = at < data.size() ? data.substr(at, length) : std::string();
    ASSERT_EQ(PRead(i % 2 ? one : two, length, static_cast<off_t>(at)), want) << "at " << at << ", " << length;
    // Sometimes a run on from there.
    if (i % 3 == 0 && at + length < data.size())
      ASSERT_EQ(PRead(one, 131072, static_cast<off_t>(at + length)), data.substr(at + length, 131072));
  }
  ::close(one);
  ::close(two);
}

// The kit's conformance suite against the real drive, the sshd's folder as the backing.
TEST_F(DriveDataTest, ConformanceSuitePassesOnTheRealDrive) {
  const char* fromEnv = std::getenv("FD_CONFORMANCE");
  const std::string suite = fromEnv ? fromEnv : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fskit" / "fd_conformance").string();
  ASSERT_TRUE(fs::exists(suite)) << "build fd_conformance first: " << suite;
  Mount();
  std::string output;
  const int rc = RunCommand({suite, FMount, FServerDir->Str()}, &output, 840000);
  EXPECT_EQ(rc, 0) << output;
}

}  // namespace
}  // namespace ferrodisk::test
