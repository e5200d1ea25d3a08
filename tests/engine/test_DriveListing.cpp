// Listings of big folders through a drive mounted by the handler's own steps, against a real
// OpenSSH sshd and ProFTPD: every name and size as the server holds them, fresh after changes
// made on the server, and no time-out from a directory's close answered while the drive idled.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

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

// Relative path -> size (-1 for a folder) of everything below Root, "." and ".." left out.
std::map<std::string, std::int64_t> Tree(const std::string& Root) {
  std::map<std::string, std::int64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(Root)) {
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0) << e.path() << ": " << std::strerror(errno);
    out[fs::relative(e.path(), Root).string()] = S_ISDIR(st.st_mode) ? -1 : static_cast<std::int64_t>(st.st_size);
  }
  return out;
}

// The names readdir gives for one folder, "." and ".." included.
std::vector<std::string> ReadDirNames(const std::string& Folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(Folder.c_str());
  EXPECT_NE(dir, nullptr) << Folder << ": " << std::strerror(errno);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) out.push_back(e->d_name);
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

enum class TPeer { OpenSsh, Proftpd };

class DriveListingTest : public RealDriveTest, public ::testing::WithParamInterface<TPeer> {
 protected:
  void SetUp() override {
    RealDriveTest::SetUp();
    if (GetParam() == TPeer::OpenSsh) {
      UseSshd();
    } else {
      UseProftpd();
    }
  }

  // Files of distinct sizes (and every 40th a folder) made straight in the server's folder,
  // owned by the server's user.
  void MakeEntries(const std::string& Folder, int Count) {
    MakeFolder(Folder);
    for (int i = 0; i < Count; ++i) {
      const std::string name = Folder + "/e" + std::to_string(i);
      if (i % 40 == 3) {
        MakeFolder(name);
      } else {
        PutFile(name, std::string(static_cast<std::size_t>(i * 7), 'q'));
      }
    }
  }
  void MakeFolder(const std::string& Name) {
    fs::create_directories(Server(Name));
    Own(Name);
  }
  void PutFile(const std::string& Name, const std::string& Data) {
    std::ofstream(Server(Name), std::ios::binary) << Data;
    Own(Name);
  }
  void Own(const std::string& Name) {
    if (FFtp) ASSERT_EQ(::chown(Server(Name).c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0) << Name;
  }

  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }

};

// A tree of some hundreds of entries, walked like ls -lR: every name, kind and size as on the
// server; a folder changed on the server is listed afresh; an empty folder lists only the dots.
TEST_P(DriveListingTest, BigFoldersListExactlyAsTheServerHoldsThem) {
  MakeEntries("big", 640);
  MakeEntries("big/e3", 150);
  MakeFolder("empty");
  Mount();

  const auto serverTree = Tree(Server("big"));
  ASSERT_EQ(serverTree.size(), 640u + 150u);
  EXPECT_EQ(Tree(Drive("big")), serverTree);
  std::vector<std::string> expected{".", ".."};
  for (const auto& entry : fs::directory_iterator(Server("big"))) expected.push_back(entry.path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadDirNames(Drive("big")), expected);
  EXPECT_EQ(ReadDirNames(Drive("empty")), (std::vector<std::string>{".", ".."}));
  EXPECT_GE(CountLog("\tlisting through the directory's handle"), 3);

  // Changes made by another client of the server show at the next listing.
  PutFile("big/e3/added", "12345");
  ASSERT_TRUE(fs::remove(Server("big/e3/e1")));
  std::vector<std::string> changed{".", ".."};
  for (const auto& entry : fs::directory_iterator(Server("big/e3"))) changed.push_back(entry.path().filename().string());
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(ReadDirNames(Drive("big/e3")), changed);
  EXPECT_EQ(fs::file_size(Drive("big/e3/added")), 5u);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// The drive does not wait for a directory's close; its answer, unread while the drive idles
// longer than the time-out, must not count as a request the server left unanswered.
TEST_P(DriveListingTest, IdlePauseAfterAListingLongerThanTheTimeOutIsNoFailure) {
  FProfile.SetTimeout(2);
  MakeEntries("d", 120);
  Mount();
  EXPECT_EQ(ReadDirNames(Drive("d")).size(), 122u);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // A name the kernel has not seen yet: this asks the server. From another thread, so that
  // this one runs the main loop a failing drive reports to.
  PutFile("d/new.txt", "new");
  struct stat st {};
  std::atomic<bool> done{false};
  int rc = -1, error = 0;
  std::thread worker([&] {
    rc = ::stat(Drive("d/new.txt").c_str(), &st);
    error = errno;
    done = true;
    Loop().Post([] {});
  });
  RunUntil([&] { return done.load(); }, 60);
  worker.join();
  ASSERT_EQ(rc, 0) << std::strerror(error);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(FDrive->State(), dsOnline) << FDrive->Error();
  EXPECT_EQ(ReadDirNames(Drive("d")).size(), 123u);
}

INSTANTIATE_TEST_SUITE_P(Peers, DriveListingTest, ::testing::Values(TPeer::OpenSsh, TPeer::Proftpd),
                         [](const ::testing::TestParamInfo<TPeer>& Info) {
                           return Info.param == TPeer::OpenSsh ? std::string("OpenSsh") : std::string("Proftpd");
                         });

}  // namespace
}  // namespace ferrodisk::test
