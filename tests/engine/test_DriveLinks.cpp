// Server links through a drive mounted by the handler's own steps over a real OpenSSH sshd (and
// ProFTPD where a server must lack something): links show as links and are never followed by
// the drive, ln makes them on the server, and renames never replace a folder that holds files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RealDriveFixture.h"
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
  out << Data;
  out.close();
  ASSERT_TRUE(out) << Path;
}

std::string ReadLink(const std::string& Path) {
  char buffer[4096];
  const ssize_t n = ::readlink(Path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("<") + std::strerror(errno) + ">" : std::string(buffer, static_cast<std::size_t>(n));
}

// Bytes compared without printing kilobytes of them.
testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
  if (Got == Want) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < Got.size() && at < Want.size() && Got[at] == Want[at]) ++at;
  return testing::AssertionFailure() << Got.size() << " bytes, expected " << Want.size() << ", first difference at " << at;
}

// What a call answered: 0, or the errno it failed with.
int Errno(int Result) { return Result == 0 ? 0 : errno; }

class DriveLinksTest : public RealDriveTest {
 protected:
  // A ProFTPD that speaks SFTP 3 and lacks what Extensions switches off.
  void UseProftpd(const std::string& Extensions) {
    RealDriveTest::UseProftpd({.ProtocolVersions = "3", .ExtraSftpConfig = {"SFTPExtensions " + Extensions}});
  }

  // Server folders and files, owned by the server's user.
  void PutFolder(const std::string& Name) {
    fs::create_directories(Server(Name));
    Own(Name);
  }
  void PutFile(const std::string& Name, const std::string& Data) {
    WriteAll(Server(Name), Data);
    Own(Name);
  }
  void Own(const std::string& Name) {
    if (!FFtp) return;
    ASSERT_EQ(::lchown(Server(Name).c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0) << Name;
  }
  // Everything below a server folder, relative, sorted.
  std::vector<std::string> ServerTree(const std::string& Folder = {}) const {
    std::vector<std::string> out;
    const std::string root = Folder.empty() ? FServerRoot : Server(Folder);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }

  // A file shrunk where the kernel cannot see it (through the other name of a hard link made on
  // the server, which SFTP shows as two files, or by another client) keeps its old size in the
  // kernel: an append must still land at the server's end, its descriptor read back what the
  // server holds, and a descriptor without O_APPEND write where it says. Descriptors held
  // across the shrink keep the kernel's size stale whatever the attribute time-out.
  void CheckAppendsAfterHiddenShrinks() {
    std::string first(26131, '\0'), appended(3378, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 23);
    for (std::size_t i = 0; i < appended.size(); ++i) appended[i] = static_cast<char>('A' + i % 19);
    PutFile("c", first);
    fs::create_hard_link(Server("c"), Server("d"));
    PutFile("e", first);
    Mount();
    struct TCase {
      const char* Name;
      const char* Appended;
      std::function<void()> Shrink;
    };
    const TCase cases[] = {
        {"truncated through the other name of a server link", "d",
         [&] { ASSERT_EQ(::truncate(Drive("c").c_str(), 0), 0) << std::strerror(errno); }},
        {"truncated by another client", "e", [&] { fs::resize_file(Server("e"), 0); }},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      const int appender = ::open(Drive(c.Appended).c_str(), O_RDWR | O_APPEND);
      const int writer = ::open(Drive(c.Appended).c_str(), O_RDWR);
      ASSERT_GE(appender, 0) << std::strerror(errno);
      ASSERT_GE(writer, 0) << std::strerror(errno);
      struct stat st {};
      ASSERT_EQ(::fstat(appender, &st), 0);
      ASSERT_EQ(st.st_size, static_cast<off_t>(first.size()));
      c.Shrink();
      ASSERT_EQ(::write(appender, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()))
          << std::strerror(errno);
      EXPECT_TRUE(SameBytes(ReadAll(Server(c.Appended)), appended));
      ASSERT_EQ(::pwrite(writer, "XY", 2, 1), 2) << std::strerror(errno);
      ASSERT_EQ(::fsync(writer), 0) << std::strerror(errno);
      std::string expected = appended;
      expected.replace(1, 2, "XY");
      EXPECT_TRUE(SameBytes(ReadAll(Server(c.Appended)), expected));
      ASSERT_EQ(::fstat(appender, &st), 0);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
      std::string back(first.size(), '\0');
      const ssize_t got = ::pread(appender, back.data(), back.size(), 0);
      ASSERT_GE(got, 0) << std::strerror(errno);
      EXPECT_TRUE(SameBytes(back.substr(0, static_cast<std::size_t>(got)), expected));
      // A second append goes after the first.
      ASSERT_EQ(::write(appender, "tail", 4), 4) << std::strerror(errno);
      ASSERT_EQ(::close(writer), 0);
      ASSERT_EQ(::close(appender), 0);
      EXPECT_TRUE(SameBytes(ReadAll(Server(c.Appended)), expected + "tail"));
      EXPECT_TRUE(SameBytes(ReadAll(Drive(c.Appended)), expected + "tail"));
    }
    EXPECT_EQ(FDrive->State(), dsOnline);
  }
};

// parent/link -> ../target must never lead the drive into target: rm -rf, find, rmdir and cat
// treat every server link as the link it is, wherever it points.
TEST_F(DriveLinksTest, ServerLinksShowAsLinksAndRemovingThemKeepsWhatTheyPointTo) {
  UseSshd();
  TempDir outside("fdoutside");
  WriteAll(outside.Str() + "/outside.txt", "outside the root");
  PutFolder("target");
  PutFile("target/keep.txt", "keep me");
  PutFolder("parent");
  PutFile("parent/own.txt", "parent's own");
  fs::create_symlink("../target", Server("parent/link"));
  fs::create_symlink("../target/keep.txt", Server("parent/filelink"));
  fs::create_symlink(outside.Str() + "/outside.txt", Server("parent/out"));
  fs::create_symlink(outside.Str(), Server("parent/outdir"));
  fs::create_symlink("nowhere", Server("parent/dangling"));
  fs::create_symlink("loop", Server("parent/loop"));
  PutFolder("sub");
  fs::create_symlink("..", Server("sub/up"));
  Mount();

  struct TCase {
    const char* Name;
    const char* Target;      // readlink, as the server holds it
    bool FollowsToFolder;    // stat through the link finds a folder
    int StatError;           // errno of stat through the link, 0 when it resolves
  };
  const std::string out = outside.Str() + "/outside.txt", outDir = outside.Str();
  const TCase cases[] = {
      {"parent/link", "../target", true, 0},
      {"parent/filelink", "../target/keep.txt", false, 0},
      {"parent/out", out.c_str(), false, 0},
      {"parent/outdir", outDir.c_str(), true, 0},
      {"parent/dangling", "nowhere", false, ENOENT},
      {"parent/loop", "loop", false, ELOOP},
      {"sub/up", "..", true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    struct stat own {};
    ASSERT_EQ(::lstat(Drive(c.Name).c_str(), &own), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISLNK(own.st_mode)) << std::oct << own.st_mode;
    EXPECT_EQ(own.st_size, static_cast<off_t>(std::strlen(c.Target)));
    EXPECT_EQ(ReadLink(Drive(c.Name)), c.Target);
    struct stat followed {};
    EXPECT_EQ(Errno(::stat(Drive(c.Name).c_str(), &followed)), c.StatError);
    if (c.StatError == 0) {
      EXPECT_EQ(S_ISDIR(followed.st_mode), c.FollowsToFolder);
    }
    // rmdir never takes a link, not even one to a folder.
    EXPECT_EQ(Errno(::rmdir(Drive(c.Name).c_str())), ENOTDIR);
  }
  // Reading through a link reads the target; a dangling one is no empty file.
  EXPECT_EQ(ReadAll(Drive("parent/filelink")), "keep me");
  EXPECT_EQ(ReadAll(Drive("parent/link/keep.txt")), "keep me");
  EXPECT_EQ(::open(Drive("parent/dangling").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);

  // The listing gives links as links.
  std::vector<std::string> links;
  DIR* dir = ::opendir(Drive("parent").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir))
    if (e->d_type == DT_LNK) links.push_back(e->d_name);
  ::closedir(dir);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"dangling", "filelink", "link", "loop", "out", "outdir"}));

  // find, du and cp -r do not descend through sub/up -> ..
  std::string found;
  ASSERT_EQ(RunCommand({"find", Drive("sub")}, &found), 0) << found;
  EXPECT_EQ(found, Drive("sub") + "\n" + Drive("sub/up") + "\n");
  std::string output;
  ASSERT_EQ(RunCommand({"cp", "-r", Drive("parent"), FDir->Str() + "/copy"}, &output), 0) << output;
  EXPECT_TRUE(fs::is_symlink(FDir->Str() + "/copy/link"));
  EXPECT_EQ(fs::read_symlink(FDir->Str() + "/copy/out").string(), out);

  // rm -rf removes the folder and its links, and nothing they point to.
  ASSERT_EQ(RunCommand({"rm", "-rf", Drive("parent")}, &output), 0) << output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Server("parent"))));
  EXPECT_EQ(ServerTree("target"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadAll(Server("target/keep.txt")), "keep me");
  EXPECT_EQ(ReadAll(out), "outside the root");
  // Unlinking a link to a folder removes the link.
  ASSERT_EQ(::unlink(Drive("sub/up").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ServerTree("sub"), std::vector<std::string>{});
  EXPECT_EQ(ServerTree(), (std::vector<std::string>{"sub", "target", "target/keep.txt"}));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// ln -s, ln and chown as root reach the server; changes to a link's own times and owner stay
// on the link.
TEST_F(DriveLinksTest, LnMakesServerLinksAndRootChownsOnTheServer) {
  UseSshd();
  PutFile("a.txt", "data of a");
  Mount();
  // symlink(target, name): the server stores the target as given (OpenSSH swaps the two).
  for (const std::string target : {"a.txt", "../elsewhere/x", "/abs/path with blank"}) {
    SCOPED_TRACE(target);
    const std::string name = "l" + std::to_string(target.size());
    ASSERT_EQ(::symlink(target.c_str(), Drive(name).c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(fs::is_symlink(Server(name)));
    EXPECT_EQ(fs::read_symlink(Server(name)).string(), target);
    EXPECT_EQ(ReadLink(Drive(name)), target);
  }
  EXPECT_EQ(ReadAll(Drive("l5")), "data of a");
  EXPECT_EQ(Errno(::symlink("a.txt", Drive("a.txt").c_str())), EEXIST);

  // A hard link is one file with two names on the server.
  ASSERT_EQ(::link(Drive("a.txt").c_str(), Drive("b.txt").c_str()), 0) << std::strerror(errno);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(Server("a.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat(Server("b.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(ReadAll(Drive("b.txt")), "data of a");
  ASSERT_EQ(::unlink(Drive("a.txt").c_str()), 0);
  EXPECT_EQ(ReadAll(Server("b.txt")), "data of a");
  EXPECT_TRUE(fs::is_symlink(Server("l5")));  // dangling now, still there

  // chown as root sets owner and group on the server; lchown and lutimes change the link only.
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  ASSERT_EQ(::chown(Drive("b.txt").c_str(), 4321, 4322), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(Server("b.txt").c_str(), &b), 0);
  EXPECT_EQ(b.st_uid, 4321u);
  EXPECT_EQ(b.st_gid, 4322u);
  ASSERT_EQ(::chown(Drive("b.txt").c_str(), static_cast<uid_t>(-1), 4400), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(Server("b.txt").c_str(), &b), 0);
  EXPECT_EQ(b.st_uid, 4321u);
  EXPECT_EQ(b.st_gid, 4400u);
  ASSERT_EQ(::symlink("b.txt", Drive("lb").c_str()), 0);
  ASSERT_EQ(::lchown(Drive("lb").c_str(), 5000, 5001), 0) << std::strerror(errno);
  struct stat link {};
  ASSERT_EQ(::lstat(Server("lb").c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, 5000u);
  ASSERT_EQ(::stat(Server("b.txt").c_str(), &b), 0);
  EXPECT_EQ(b.st_uid, 4321u);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Drive("lb").c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  ASSERT_EQ(::lstat(Server("lb").c_str(), &link), 0);
  EXPECT_EQ(link.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(::stat(Server("b.txt").c_str(), &b), 0);
  EXPECT_NE(b.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Names linked through the drive are one file to the kernel as well: a size changed through one
// name is the size of the other, so an append through the other lands at the file's true end.
TEST_F(DriveLinksTest, AnAppendThroughOneNameLandsAtTheEndTheOtherNameLeft) {
  UseSshd();
  PutFolder("d");
  Mount();
  std::string first(26131, '\0'), appended(3378, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 23);
  for (std::size_t i = 0; i < appended.size(); ++i) appended[i] = static_cast<char>('A' + i % 19);
  const auto append = [&](int Fd) { return ::write(Fd, appended.data(), appended.size()); };

  // By names: write, link, truncate one name, append through the other.
  WriteAll(Drive("c"), first);
  ASSERT_EQ(::link(Drive("c").c_str(), Drive("d/d").c_str()), 0) << std::strerror(errno);
  struct stat c {}, d {};
  ASSERT_EQ(::stat(Drive("c").c_str(), &c), 0);
  ASSERT_EQ(::stat(Drive("d/d").c_str(), &d), 0);
  EXPECT_EQ(c.st_ino, d.st_ino);
  EXPECT_EQ(c.st_nlink, 2u);
  // Both folders listed: what the drive remembers of them must not outlive the changes below.
  const auto listedSizes = [&] {
    return RunOrThrow({"sh", "-c", "ls -l \"$0\" >/dev/null && ls -l \"$0/d\" >/dev/null && stat -c %s \"$0/c\" \"$0/d/d\"",
                       FMount});
  };
  EXPECT_EQ(listedSizes(), std::to_string(first.size()) + "\n" + std::to_string(first.size()) + "\n");
  ASSERT_EQ(::truncate(Drive("c").c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(listedSizes(), "0\n0\n");
  int fd = ::open(Drive("d/d").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(append(fd), static_cast<ssize_t>(appended.size()));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(SameBytes(ReadAll(Server("c")), appended));
  EXPECT_TRUE(SameBytes(ReadAll(Drive("c")), appended));
  ASSERT_EQ(::stat(Drive("c").c_str(), &c), 0);
  EXPECT_EQ(c.st_size, static_cast<off_t>(appended.size()));
  EXPECT_EQ(listedSizes(), std::to_string(appended.size()) + "\n" + std::to_string(appended.size()) + "\n");

  // By descriptors held across: one shrinks the file, the other appends.
  const int byC = ::open(Drive("c").c_str(), O_RDWR);
  const int byD = ::open(Drive("d/d").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(byC, 0) << std::strerror(errno);
  ASSERT_GE(byD, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(byC, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::ftruncate(byC, 10), 0) << std::strerror(errno);
  EXPECT_EQ(append(byD), static_cast<ssize_t>(appended.size()));
  ASSERT_EQ(::fstat(byD, &d), 0);
  EXPECT_EQ(d.st_size, static_cast<off_t>(10 + appended.size()));
  ASSERT_EQ(::close(byD), 0);
  ASSERT_EQ(::close(byC), 0);
  EXPECT_TRUE(SameBytes(ReadAll(Server("d/d")), first.substr(0, 10) + appended));
  EXPECT_TRUE(SameBytes(ReadAll(Drive("c")), first.substr(0, 10) + appended));
}

TEST_F(DriveLinksTest, AppendsLandAtTheServersEndAfterShrinksTheKernelDidNotSee) {
  UseSshd();
  CheckAppendsAfterHiddenShrinks();
}

// ProFTPD takes the append flag of SFTP 3 and the append-data flag of SFTP 5 and 6.
TEST_F(DriveLinksTest, AppendsLandAtProftpdsEndAfterShrinksTheKernelDidNotSee) {
  for (const char* version : {"3", "6"}) {
    SCOPED_TRACE(std::string("SFTP ") + version);
    RealDriveTest::UseProftpd({.ProtocolVersions = version, .ExtraSftpConfig = {"AllowOverwrite on", "AllowStoreRestart on"}});
    CheckAppendsAfterHiddenShrinks();
    if (HasFatalFailure()) return;
    StopDrive(FDrive.get(), FMount);
    FDrive.reset();
  }
}

// Without AllowStoreRestart ProFTPD refuses appending: appends go at the kernel's offset, as
// before, and the drive stays usable.
TEST_F(DriveLinksTest, AppendsRefusedByProftpdGoAtTheKernelsOffset) {
  RealDriveTest::UseProftpd({.ProtocolVersions = "3", .ExtraSftpConfig = {"AllowOverwrite on"}});
  PutFile("log", "first\n");
  Mount();
  for (const char* line : {"second\n", "third\n"}) {
    const int fd = ::open(Drive("log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line))) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  EXPECT_EQ(ReadAll(Server("log")), "first\nsecond\nthird\n");
  EXPECT_EQ(ReadAll(Drive("log")), "first\nsecond\nthird\n");
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// rename(2) of one name of a file over another name of the same file does nothing on Linux:
// both names stay, whether or not a program holds the file open.
TEST_F(DriveLinksTest, RenamingOneNameOfAFileOverAnotherKeepsBoth) {
  UseSshd();
  Mount();
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held open" : "not open");
    WriteAll(Drive("a"), "linked data");
    ASSERT_EQ(::link(Drive("a").c_str(), Drive("d").c_str()), 0) << std::strerror(errno);
    const int fd = held ? ::open(Drive("a").c_str(), O_RDONLY) : -1;
    ASSERT_EQ(::rename(Drive("d").c_str(), Drive("a").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(ServerTree(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(ReadAll(Drive("d")), "linked data");
    EXPECT_EQ(ReadAll(Drive("a")), "linked data");
    if (fd >= 0) ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(ServerTree(), (std::vector<std::string>{"a", "d"}));
    ASSERT_EQ(::unlink(Drive("a").c_str()), 0);
    ASSERT_EQ(::unlink(Drive("d").c_str()), 0);
  }
}

// Removing or renaming one name of a linked file that a program holds open changes that name
// only: the other names and the holder keep the file, and nothing is left behind.
TEST_F(DriveLinksTest, OneNameOfAHeldLinkedFileGoesAlone) {
  UseSshd();
  Mount();
  WriteAll(Drive("a"), "abcdef");
  ASSERT_EQ(::link(Drive("a").c_str(), Drive("b").c_str()), 0) << std::strerror(errno);
  const int fd = ::open(Drive("a").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(Drive("b").c_str(), Drive("e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ServerTree(), (std::vector<std::string>{"a", "e"}));
  ASSERT_EQ(::unlink(Drive("a").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ServerTree(), std::vector<std::string>{"e"});
  struct stat st {};
  ASSERT_EQ(::stat(Drive("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::pwrite(fd, "XYZ", 3, 0), 3) << std::strerror(errno);
  char back[8] = {};
  EXPECT_EQ(::pread(fd, back, sizeof back, 0), 6);
  EXPECT_EQ(std::string(back, 6), "XYZdef");
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(ReadAll(Server("e")), "XYZdef");
  EXPECT_EQ(ServerTree(), std::vector<std::string>{"e"});
}

// rsync -a and git check links out as links; tar and du take them as links.
TEST_F(DriveLinksTest, RsyncAndGitKeepLinksOnTheDrive) {
  UseSshd();
  Mount();
  const std::string source = FDir->Str() + "/source";
  fs::create_directories(source + "/dir");
  WriteAll(source + "/dir/file.txt", "file");
  fs::create_symlink("dir/file.txt", source + "/link");
  fs::create_directory_symlink("dir", source + "/dirlink");
  std::string output;
  ASSERT_EQ(RunCommand({"rsync", "-a", source + "/", Drive("copy")}, &output), 0) << output;
  EXPECT_EQ(fs::read_symlink(Server("copy/link")).string(), "dir/file.txt");
  EXPECT_EQ(fs::read_symlink(Server("copy/dirlink")).string(), "dir");
  EXPECT_EQ(ReadAll(Server("copy/dir/file.txt")), "file");
  // tar stores them as links, du counts them once.
  ASSERT_EQ(RunCommand({"tar", "-cf", FDir->Str() + "/copy.tar", "-C", Drive("copy"), "."}, &output), 0) << output;
  ASSERT_EQ(RunCommand({"tar", "-tvf", FDir->Str() + "/copy.tar"}, &output), 0) << output;
  EXPECT_NE(output.find("./link -> dir/file.txt"), std::string::npos) << output;
  EXPECT_NE(output.find("./dirlink -> dir"), std::string::npos) << output;
  ASSERT_EQ(RunCommand({"du", "-a", Drive("copy")}, &output), 0) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 5) << output;  // ., dir, dir/file.txt, link, dirlink

  if (RunCommand({"git", "--version"}, &output) != 0) GTEST_SKIP() << "git is not installed";
  const std::string repo = FDir->Str() + "/repo";
  const std::vector<std::vector<std::string>> steps = {
      {"git", "init", "-q", repo},
      {"git", "-C", repo, "add", "."},
      {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "links"},
      {"git", "clone", "-q", repo, Drive("clone")},
  };
  fs::create_directories(repo);
  fs::copy(source, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& step : steps) ASSERT_EQ(RunCommand(step, &output), 0) << step.back() << ": " << output;
  EXPECT_EQ(fs::read_symlink(Server("clone/link")).string(), "dir/file.txt");
  ASSERT_EQ(RunCommand({"git", "-C", Drive("clone"), "status", "--porcelain"}, &output), 0) << output;
  EXPECT_EQ(output, "");
}

// A server without hard links refuses ln as a local file system would.
TEST_F(DriveLinksTest, LnWithoutHardLinksOnTheServerIsRefusedWithEperm) {
  UseProftpd("-hardlink");
  PutFile("a.txt", "a");
  Mount();
  EXPECT_EQ(Errno(::link(Drive("a.txt").c_str(), Drive("b.txt").c_str())), EPERM);
  EXPECT_EQ(ServerTree(), std::vector<std::string>{"a.txt"});
}

// FileTimesIgnoreErrors forgives refused times, never a refused chmod or chown.
TEST_F(DriveLinksTest, RefusedChmodAndChownFailEvenWhenTimeErrorsAreIgnored) {
  UseProftpd("+hardlink");
  FProfile.SetFileTimesIgnoreErrors(true);
  PutFolder("mine");
  fs::create_directory(Server("theirs"));  // the server's user may write in it but does not own it
  ASSERT_EQ(::chmod(Server("theirs").c_str(), 0777), 0);
  Mount();
  EXPECT_EQ(Errno(::chmod(Drive("theirs").c_str(), 0700)), EPERM);
  EXPECT_EQ(Errno(::chown(Drive("mine").c_str(), 4321, 4321)), EPERM);
  struct stat st {};
  ASSERT_EQ(::stat(Server("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(::stat(Server("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(ProftpdFixture::kUid));
  // The owner the drive shows already is no change (cp -a and tar as root rely on it).
  EXPECT_EQ(Errno(::chown(Drive("mine").c_str(), ::getuid(), ::getgid())), 0);
  ASSERT_EQ(::stat(Server("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(ProftpdFixture::kUid));
  // Times the server refuses are still let go.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  EXPECT_EQ(Errno(::utimensat(AT_FDCWD, Drive("theirs").c_str(), times, 0)), 0);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Renaming a folder over one that holds files fails and leaves both as they were, with the rename
// workaround on or off; an empty folder is replaced.
TEST_F(DriveLinksTest, RenameOverAFolderThatHoldsFilesFailsAndKeepsBoth) {
  UseSshd();
  for (bool workaround : {false, true}) {
    SCOPED_TRACE(workaround ? "workaround on" : "workaround off");
    FProfile.SetUseRenameWorkaround(workaround);
    PutFolder("a");
    PutFile("a/x.txt", "x");
    PutFolder("b");
    PutFile("b/y.txt", "y");
    PutFolder("empty");
    Mount();
    EXPECT_EQ(Errno(::rename(Drive("a").c_str(), Drive("b").c_str())), ENOTEMPTY);
    EXPECT_EQ(ServerTree(), (std::vector<std::string>{"a", "a/x.txt", "b", "b/y.txt", "empty"}));
    ASSERT_EQ(::rename(Drive("a").c_str(), Drive("empty").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(ServerTree(), (std::vector<std::string>{"b", "b/y.txt", "empty", "empty/x.txt"}));
    EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 0);
    StopDrive(FDrive.get(), FMount);
    fs::remove_all(Server("b"));
    fs::remove_all(Server("empty"));
  }
}

// On a server that never replaces (SFTP 3 without posix-rename) the workaround runs only when
// the profile asks for it, never for a folder that holds files, and a move that fails after the
// target was set aside puts the target back.
TEST_F(DriveLinksTest, RenameWorkaroundOnlyWhenAskedAndNeverLosesTheTarget) {
  UseProftpd("-posixRename");
  PutFile("new.txt", "new");
  PutFile("old.txt", "old");
  PutFolder("full");
  PutFile("full/in.txt", "in");
  PutFolder("dir");
  PutFile("dir/d.txt", "d");
  PutFolder("empty");
  PutFolder("locked");
  PutFile("locked/src.txt", "src");
  const std::vector<std::string> all = {"dir", "dir/d.txt", "empty", "full", "full/in.txt", "locked",
                                        "locked/src.txt", "new.txt", "old.txt"};
  FProfile.SetUseRenameWorkaround(false);
  Mount();
  EXPECT_NE(Errno(::rename(Drive("new.txt").c_str(), Drive("old.txt").c_str())), 0);
  EXPECT_EQ(ServerTree(), all);
  EXPECT_EQ(ReadAll(Server("old.txt")), "old");
  EXPECT_EQ(Errno(::rename(Drive("dir").c_str(), Drive("full").c_str())), ENOTEMPTY);
  EXPECT_EQ(ServerTree(), all);
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 0);
  StopDrive(FDrive.get(), FMount);

  FProfile.SetUseRenameWorkaround(true);
  Mount();
  EXPECT_EQ(Errno(::rename(Drive("dir").c_str(), Drive("full").c_str())), ENOTEMPTY);
  EXPECT_EQ(ServerTree(), all);
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 0);
  // The source's folder does not let it go: the target set aside comes back.
  ASSERT_EQ(::chmod(Server("locked").c_str(), 0555), 0);
  EXPECT_EQ(Errno(::rename(Drive("locked/src.txt").c_str(), Drive("old.txt").c_str())), EACCES);
  ASSERT_EQ(::chmod(Server("locked").c_str(), 0755), 0);
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 1);
  const auto texts = LogTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& T) { return T.find("\trenaming temp ") == 0; }), 1);
  EXPECT_EQ(ServerTree(), all);
  EXPECT_EQ(ReadAll(Server("old.txt")), "old");
  // Files and empty folders are replaced, and nothing is left beside them.
  ASSERT_EQ(::rename(Drive("new.txt").c_str(), Drive("old.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ReadAll(Server("old.txt")), "new");
  ASSERT_EQ(::rename(Drive("dir").c_str(), Drive("empty").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(ServerTree(), (std::vector<std::string>{"empty", "empty/d.txt", "full", "full/in.txt", "locked",
                                                    "locked/src.txt", "old.txt"}));
  EXPECT_EQ(CountLog("\ttrying \"rename workaround\""), 3);
}

}  // namespace
}  // namespace ferrodisk::test
