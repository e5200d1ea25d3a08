// Links and renames through a drive mounted by the handler's own steps over a real OpenSSH sshd
// (and ProFTPD where a server must lack something): renames never replace a folder that holds
// files, and the rename workaround runs only when the profile asks for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineFixture.h"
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

// What a call answered: 0, or the errno it failed with.
int Errno(int Result) { return Result == 0 ? 0 : errno; }

class DriveLinksTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (FDir->Str() + "/config").c_str(), 1);
    ::setenv("FERRODISK_DRIVES_DIR", (FDir->Str() + "/drives").c_str(), 1);
    fs::create_directories(FDir->Str() + "/drives");
    FMount = FDir->Str() + "/mount";
    fs::create_directory(FMount);
    FProfile.SetAuthentications({daKeyFile});
    FProfile.SetServerKeyPolicy(skpAcceptAny);
    FProfile.SetDriveType(dtFolder);
    FProfile.SetDriveFolder(FMount);
  }

  void TearDown() override {
    StopDrive(FDrive.get(), FMount);
    EngineTest::TearDown();
    FDrive.reset();
    FSshd.reset();
    FFtp.reset();
  }

  void UseSshd() {
    FSshd = std::make_unique<SshdFixture>();
    FServerDir = std::make_unique<TempDir>("fdserver");
    FServerRoot = FServerDir->Str();
    FProfile.SetServer(FSshd->Host());
    FProfile.SetPort(static_cast<std::uint16_t>(FSshd->Port()));
    FProfile.SetUserName(FSshd->User());
    FProfile.SetKeyFile(FSshd->UserKey());
    FProfile.SetRootFolder(FServerRoot);
  }

  // A ProFTPD that speaks SFTP 3 and lacks what Extensions switches off.
  void UseProftpd(const std::string& Extensions) {
    FFtp = std::make_unique<ProftpdFixture>(ProftpdOptions{.ProtocolVersions = "3", .ExtraSftpConfig = {"SFTPExtensions " + Extensions}});
    FProfile.SetServer(FFtp->Host());
    FProfile.SetPort(static_cast<std::uint16_t>(FFtp->Port()));
    FProfile.SetUserName(FFtp->User());
    FProfile.SetKeyFile(FFtp->UserKey());
    FProfile.SetRootFolder("/");
    FServerRoot = FFtp->DataDir();
  }

  void Mount() {
    FDrive = std::make_unique<TDriveHandler>(&FProfile);
    FDrive->OnChangeState = FHandler->OnChangeState;
    FDrive->OnStop = FHandler->OnStop;
    ASSERT_TRUE(FDrive->Start());
    ASSERT_TRUE(RunUntil([&] { return FDrive->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }))
        << StateName(FDrive->State()) << " " << FDrive->Error();
    ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FMount));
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
    if (FFtp) ASSERT_EQ(::lchown(Server(Name).c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0) << Name;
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

  std::unique_ptr<SshdFixture> FSshd;
  std::unique_ptr<ProftpdFixture> FFtp;
  std::unique_ptr<TempDir> FServerDir;
  std::string FServerRoot;
  std::string FMount;
  std::unique_ptr<TDriveHandler> FDrive;
};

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
