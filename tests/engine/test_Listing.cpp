// Listing and file information through a mounted drive against a real OpenSSH sshd: names,
// sizes, times and permission bits as the server holds them, tokens, case lookup, blocked and
// special files, symbolic links.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <set>

#include "base/uUtils.h"
#include "engine/uHandlerPaths.h"
#include "test_PathsDrive.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

// Fills the file with repeating letters a to z, so Size bytes are written. chmod after closing
// sets the exact mode, which the umask could otherwise narrow at creation.
void WriteFile(const std::string& Path, std::size_t Size, mode_t Mode) {
  std::ofstream out(Path, std::ios::binary);
  for (std::size_t i = 0; i < Size; ++i) out.put(static_cast<char>('a' + i % 26));
  out.close();
  ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path;
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW makes the call act on a link itself
// rather than on its target.
void SetMTime(const std::string& Path, time_t Seconds, long Nanoseconds) {
  timespec times[2] = {{Seconds, Nanoseconds}, {Seconds, Nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

// directory_iterator leaves out "." and "..", so the set holds only real entries, in sorted order.
std::set<std::string> ListNames(const std::string& Folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder)) names.insert(entry.path().filename().string());
  return names;
}

// The handler's protected callbacks, called the way the kit calls them.
class TCallingHandler : public TPathsDriveHandler {
 public:
  using TPathsDriveHandler::TPathsDriveHandler;
  using TDriveHandler::KitIsDirectoryEmpty;
};

constexpr time_t kServerTime = 1615896000;  // 2021-03-16 12:00:00 UTC

class ListingTest : public PathsDriveTest {
 protected:
  // Builds one entry of each kind the listing must tell apart: a file with a fractional mtime, a
  // folder holding a file, an empty folder, links to a file, to a folder and to nothing, a FIFO, a
  // socket, a Windows special name, a name to block and a dot file.
  void SetUp() override {
    PathsDriveTest::SetUp();
    WriteFile(ServerPath("plain.txt"), 1234, 0640);
    SetMTime(ServerPath("plain.txt"), kServerTime, 750000000);
    fs::create_directory(ServerPath("Docs"));
    ::chmod(ServerPath("Docs").c_str(), 0750);
    WriteFile(ServerPath("Docs/inner.bin"), 70000, 0600);
    fs::create_directory(ServerPath("empty"));
    fs::create_symlink("plain.txt", ServerPath("lfile"));
    fs::create_directory_symlink("Docs", ServerPath("ldir"));
    fs::create_symlink("nowhere", ServerPath("ldangling"));
    ASSERT_EQ(::mkfifo(ServerPath("fifo").c_str(), 0600), 0);
    // A listening socket file.
    FSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = ServerPath("sock");
    // The address is zeroed first, so a path shorter than sun_path keeps a terminating zero after
    // the copy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    WriteFile(ServerPath("desktop.ini"), 5, 0644);
    WriteFile(ServerPath("secret.txt"), 6, 0644);
    WriteFile(ServerPath(".profile"), 7, 0644);
  }
  void TearDown() override {
    // FSocket stays -1 if SetUp stopped before creating the socket.
    if (FSocket >= 0) ::close(FSocket);
    PathsDriveTest::TearDown();
  }
  int FSocket = -1;
};

TEST_F(ListingTest, DriveShowsTheServerFilesWithTheirSizesTimesAndModes) {
  // With dot files not shown, ".profile" is still listed; the log marks it as a hidden dot file.
  FProfile.SetAllowSpecialFiles(false);
  FProfile.EnsureBlocked().Add("secret.txt", kNameKindFile);
  FProfile.SetShowDotFiles(false);
  ASSERT_NO_FATAL_FAILURE(Mount());

  // Specials, ".", "..", blocked names and Windows special files are left out.
  EXPECT_EQ(ListNames(FMount), (std::set<std::string>{".profile", "Docs", "empty", "ldangling", "ldir", "lfile",
                                                      "plain.txt"}));
  EXPECT_EQ(ListNames(DrivePath("Docs")), std::set<std::string>{"inner.bin"});

  struct TCase {
    std::string Name;
    bool Directory;
    off_t Size;
    mode_t Mode;
  };
  // Mode 0 means the mode the server reports is expected, since the empty folder's mode follows
  // the umask. The 0644 of ldangling is never checked, because that link does not resolve.
  const TCase cases[] = {
      {"plain.txt", false, 1234, 0640},     {"Docs", true, 0, 0750},          {"Docs/inner.bin", false, 70000, 0600},
      {"lfile", false, 1234, 0640},         {"ldir", true, 0, 0750},          {"ldangling", false, 0, 0644},
      {"empty", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Links are links; stat resolves them as on a local disk, a dangling one to nothing.
    struct stat own {};
    ASSERT_EQ(::lstat(DrivePath(c.Name).c_str(), &own), 0) << std::strerror(errno);
    // Exactly the names starting with 'l' are links.
    EXPECT_EQ(S_ISLNK(own.st_mode), c.Name[0] == 'l');
    struct stat drive {};
    const bool resolves = c.Name != "ldangling";
    ASSERT_EQ(::stat(DrivePath(c.Name).c_str(), &drive) == 0, resolves) << std::strerror(errno);
    if (!resolves) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    EXPECT_EQ(S_ISDIR(drive.st_mode), c.Directory);
    // Sizes are compared for files only.
    if (!c.Directory) EXPECT_EQ(drive.st_size, c.Size);
    struct stat server {};
    ASSERT_EQ(::stat(ServerPath(c.Name).c_str(), &server), 0);
    const mode_t expectedMode = c.Mode ? c.Mode : (server.st_mode & 07777);
    EXPECT_EQ(drive.st_mode & 07777, expectedMode);
    EXPECT_EQ(drive.st_mtim.tv_sec, server.st_mtim.tv_sec);
  }
  struct stat plain {};
  ASSERT_EQ(::stat(DrivePath("plain.txt").c_str(), &plain), 0);
  EXPECT_EQ(plain.st_mtim.tv_sec, kServerTime);  // SFTP v3 carries whole seconds only

  // Blocked and special names do not exist for programs, specials are not reachable either.
  for (const char* hidden : {"secret.txt", "desktop.ini"}) {
    struct stat st {};
    EXPECT_EQ(::stat(DrivePath(hidden).c_str(), &st), -1) << hidden;
    EXPECT_EQ(errno, ENOENT) << hidden;
  }
  struct stat missing {};
  EXPECT_EQ(::stat(DrivePath("no-such-file").c_str(), &missing), -1);
  EXPECT_EQ(errno, ENOENT);

  // The log names the reason each entry was left out: the FIFO and the socket as special files,
  // secret.txt as blocked, and at least three entries as symbolic links.
  EXPECT_GE(CountLog("\t\thidden dot file"), 1);
  EXPECT_GE(CountLog("\tskipped: \"fifo\" of type FIFO"), 1);
  EXPECT_GE(CountLog("\tskipped: \"sock\" of type Socket"), 1);
  EXPECT_GE(CountLog("\tblocked: \"secret.txt\" of type File"), 1);
  EXPECT_GE(CountLog("\t\tsymlink"), 3);
  EXPECT_EQ(FDrive->State(), dsOnline);
  ASSERT_NO_FATAL_FAILURE(Unmount());
  // After unmounting, the mount folder is no longer a mount point.
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint(FMount));
}

TEST_F(ListingTest, NamesShowAsTheServerHoldsThemWithoutTokens) {
  // Every character a Windows name cannot hold and a Linux server name can ("/" cannot be one).
  const std::string characters = "\"*:<>?\\|";
  // Each file's size is 10 plus its character's code, so a successful stat also proves which file
  // a name reached.
  for (char c : characters) WriteFile(ServerPath(std::string("x") + c + "y"), 10 + static_cast<unsigned char>(c), 0644);
  FProfile.EnsureBlocked().Add("b$cl$locked", kNameKindFile);  // block lists keep their tokens
  WriteFile(ServerPath("b:locked"), 1, 0644);
  ASSERT_NO_FATAL_FAILURE(Mount());
  const std::set<std::string> names = ListNames(FMount);
  for (char c : characters) {
    const std::string server = std::string("x") + c + "y";
    SCOPED_TRACE(server);
    EXPECT_EQ(names.count(server), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(DrivePath(server).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 10 + static_cast<unsigned char>(c));
    // The token form names nothing.
    const std::string token = EncodeFileName(server);
    EXPECT_EQ(names.count(token), 0u);
    EXPECT_EQ(::stat(DrivePath(token).c_str(), &st), -1) << token;
    EXPECT_EQ(errno, ENOENT);
  }
  // The tokened block entry still hides the server file "b:locked", so neither the listing nor
  // stat finds it.
  EXPECT_EQ(names.count("b:locked"), 0u);
  struct stat st {};
  EXPECT_EQ(::stat(DrivePath("b:locked").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ListingTest, CaseLookupOnACaseSensitiveServer) {
  fs::create_directory(ServerPath("papers"));
  WriteFile(ServerPath("papers/report.txt"), 321, 0644);
  WriteFile(ServerPath("\xC3\xA9.txt"), 3, 0644);  // é
  FProfile.SetFileNamesCaseSensitive(true);
  FProfile.SetFileNamesHandleCase(true);
  ASSERT_NO_FATAL_FAILURE(Mount());

  struct stat st {};
  // With case handling on, the upper-case path is found through a case-insensitive search of the
  // server folders, which is logged.
  ASSERT_EQ(::stat(DrivePath("PAPERS/Report.TXT").c_str(), &st), 0) << std::strerror(errno) << LogDump();
  EXPECT_EQ(st.st_size, 321);
  EXPECT_GE(CountLog("\ttrying to get case insensitive name"), 1);
  // Only the ASCII letters compare without case: É does not find é.
  EXPECT_EQ(::stat(DrivePath("\xC3\x89.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // A listing of a folder named in another case finds the folder.
  EXPECT_EQ(ListNames(DrivePath("Papers")), std::set<std::string>{"report.txt"});
}

TEST_F(ListingTest, WithoutCaseHandlingOtherCasesAreMissing) {
  FProfile.SetFileNamesCaseSensitive(true);
  FProfile.SetFileNamesHandleCase(false);
  ASSERT_NO_FATAL_FAILURE(Mount());
  // Without case handling, a name in another case is simply missing, and no case-insensitive
  // search is tried.
  struct stat st {};
  EXPECT_EQ(::stat(DrivePath("DOCS").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(CountLog("\ttrying to get case insensitive name"), 0);
}

TEST_F(ListingTest, TimesWithOffsetAndClearedMilliseconds) {
  FProfile.SetFileTimesOffset(60);
  FProfile.SetFileTimesClearMilliseconds(true);
  ASSERT_NO_FATAL_FAILURE(Mount());
  struct stat st {};
  ASSERT_EQ(::stat(DrivePath("plain.txt").c_str(), &st), 0);
  // An offset of 60 gives a time 3600 seconds before the server's. With milliseconds cleared,
  // tv_nsec is 0, and the log shows the shifted time ending in .000.
  EXPECT_EQ(st.st_mtim.tv_sec, kServerTime - 3600);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_GE(CountLog("\t\toffset applied: 2021-03-16 11:00:00.000"), 1);
}

TEST_F(ListingTest, IsDirectoryEmptyAgainstTheServer) {
  fs::create_directory(ServerPath("dots-only"));
  // A separate handler is started without the fixture's Mount, so KitIsDirectoryEmpty can be
  // called directly with volume paths.
  TCallingHandler handler(&FProfile, FSshd->UserKey(), FSshd->HostKeyBlob(), FServerDir->Str(), FMount);
  handler.OnChangeState = FHandler->OnChangeState;
  ASSERT_TRUE(handler.Start());
  ASSERT_TRUE(RunUntil([&] { return handler.State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }))
      << handler.Error();
  struct TCase {
    const char* Path;
    bool Empty;
  };
  // ldir is answered empty although Docs holds a file: a link to a folder is reported empty
  // without looking inside.
  for (const TCase& c : {TCase{"\\dots-only", true}, TCase{"\\Docs", false}, TCase{"\\ldir", true}}) {
    fskit::TIsDirectoryEmptyArgs args;
    args.FileName = c.Path;
    // IsEmpty starts as the opposite of the expected answer, so a call that leaves it untouched
    // fails the check.
    args.IsEmpty = !c.Empty;
    fskit::TFsKit kit;
    handler.KitIsDirectoryEmpty(kit, args);
    EXPECT_EQ(args.IsEmpty, c.Empty) << c.Path;
  }
  EXPECT_EQ(CountLog("\tsymlink to a directory; returning \"empty\""), 1);
  fskit::TIsDirectoryEmptyArgs gone;
  gone.FileName = "\\missing";
  fskit::TFsKit kit;
  // A missing folder throws EFsKitError with ERROR_FILE_NOT_FOUND instead of giving an answer.
  try {
    handler.KitIsDirectoryEmpty(kit, gone);
    ADD_FAILURE() << "a missing directory was answered";
  } catch (const fskit::EFsKitError& E) {
    EXPECT_EQ(E.ErrorCode, fskit::ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(handler.State(), dsOnline);  // an ordinary error leaves the drive up
  handler.Stop();
  ASSERT_TRUE(RunUntil([&] { return handler.State() == dsOffline && TDriveHandlerThread::RunningCount() == 0; }));
}

}  // namespace
}  // namespace ferrodisk::test
