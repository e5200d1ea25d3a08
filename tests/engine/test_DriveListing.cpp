// Listings of big folders through a drive mounted by the handler's own steps, against a real
// OpenSSH sshd and ProFTPD: every name and size as the server holds them, fresh after changes
// made on the server, and no time-out from a directory's close answered while the drive idled.
#include <fcntl.h>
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
#include <functional>
#include <map>
#include <thread>

#include "RealDriveFixture.h"
#include "Process.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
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

// How long a test waits for a change made behind the drive's back: the drive's cache time and
// room for a busy machine.
constexpr int kCacheSeconds = static_cast<int>(kFileInfoCacheTime.count() / 1000) + 15;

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
    if (FFtp || FUnprivileged) ASSERT_EQ(::chown(Server(Name).c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0) << Name;
  }

  std::string Server(const std::string& Name) const { return FServerRoot + "/" + Name; }
  std::string Drive(const std::string& Name) const { return FMount + "/" + Name; }

  // The server acts as an ordinary user (ProFTPD's always does; OpenSSH's sftp-server is started
  // under that user), so that its folders' permissions hold: root may remove anything.
  void UseUnprivilegedServer() {
    FUnprivileged = true;
    if (FFtp) return;
    SshdOptions options;
    options.SftpSubsystem = "/usr/bin/setpriv --reuid=" + std::to_string(ProftpdFixture::kUid) + " --regid=" +
                            std::to_string(ProftpdFixture::kGid) + " --clear-groups /usr/lib/openssh/sftp-server";
    FSshd = std::make_unique<SshdFixture>(options);
    FProfile.SetPort(static_cast<std::uint16_t>(FSshd->Port()));
    FProfile.SetKeyFile(FSshd->UserKey());
    ASSERT_EQ(::chown(FServerRoot.c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid), 0);
    ASSERT_EQ(::chmod(FServerRoot.c_str(), 0755), 0);
  }
  bool FUnprivileged = false;

  // What find prints for Root: kind, mode, path and link target of each entry, the size of
  // each file; sorted.
  static std::string FindListing(const std::string& Root) {
    std::string kinds, sizes;
    EXPECT_EQ(RunCommand({"sh", "-c", "cd \"$0\" && find . -printf '%y %m %p %l\\n' | sort", Root}, &kinds), 0);
    EXPECT_EQ(RunCommand({"sh", "-c", "cd \"$0\" && find . -type f -printf '%s %p\\n' | sort", Root}, &sizes), 0);
    return kinds + sizes;
  }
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
  // Each folder listed once: through the handle it was opened with, or from a listing asked ahead.
  EXPECT_GE(CountLog("\tlisting through the directory's handle") + CountLog("\tlisted lately; no request"), 3);

  // Changes made by another client of the server show once the drive's cache time is over.
  PutFile("big/e3/added", "12345");
  ASSERT_TRUE(fs::remove(Server("big/e3/e1")));
  std::vector<std::string> changed{".", ".."};
  for (const auto& entry : fs::directory_iterator(Server("big/e3"))) changed.push_back(entry.path().filename().string());
  std::sort(changed.begin(), changed.end());
  EXPECT_TRUE(PollUntil([&] { return ReadDirNames(Drive("big/e3")) == changed; }, kCacheSeconds))
      << ::testing::PrintToString(ReadDirNames(Drive("big/e3")));
  EXPECT_EQ(fs::file_size(Drive("big/e3/added")), 5u);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// The drive does not wait for a directory's close; its answer, unread while the drive idles
// longer than the time-out, must not count as a request the server left unanswered.
TEST_P(DriveListingTest, IdlePauseAfterAListingLongerThanTheTimeOutIsNoFailure) {
  FProfile.SetTimeout(2);
  MakeEntries("d", 120);
  MakeFolder("other");
  Mount();
  EXPECT_EQ(ReadDirNames(Drive("d")).size(), 122u);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // A name neither the kernel nor the drive has seen yet (in a folder not listed): this asks
  // the server. From another thread, so that this one runs the main loop a failing drive
  // reports to.
  PutFile("d/new.txt", "new");
  PutFile("other/new.txt", "new");
  struct stat st {};
  std::atomic<bool> done{false};
  int rc = -1, error = 0;
  std::thread worker([&] {
    rc = ::stat(Drive("other/new.txt").c_str(), &st);
    error = errno;
    done = true;
    Loop().Post([] {});
  });
  RunUntil([&] { return done.load(); }, 60);
  worker.join();
  ASSERT_EQ(rc, 0) << std::strerror(error);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(FDrive->State(), dsOnline) << FDrive->Error();
  EXPECT_TRUE(PollUntil([&] { return ReadDirNames(Drive("d")).size() == 123u; }, kCacheSeconds));
}

// rm -rf of a tree with links in it: everything below goes from the server, nothing beside it,
// and what the links point to stays. The folders it empties need no second listing.
TEST_P(DriveListingTest, RmRfRemovesTheTreeAndNothingElse) {
  MakeFolder("keep");
  PutFile("keep/x", "kept");
  for (const char* folder : {"t", "t/a", "t/b", "t/b/c", "t/empty"}) MakeFolder(folder);
  for (const char* file : {"t/f", "t/a/f1", "t/a/f2", "t/b/f", "t/b/c/f"}) PutFile(file, file);
  ASSERT_EQ(::symlink("../keep/x", Server("t/tofile").c_str()), 0);
  ASSERT_EQ(::symlink("../../keep", Server("t/b/tofolder").c_str()), 0);
  Mount();
  ASSERT_EQ(RunCommand({"rm", "-rf", Drive("t")}), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Server("t"))));
  EXPECT_EQ(ReadDirNames(Server("keep")), (std::vector<std::string>{".", "..", "x"}));
  std::ifstream kept(Server("keep/x"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_FALSE(fs::exists(Drive("t")));
  EXPECT_EQ(CountLog("\tevery name it was listed or made with, or given since, was removed; the directory is empty"), 5);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A removal the server refuses fails with its error, also inside a folder the drive listed just
// before, and the name stays: in the listing, to stat, on the server.
TEST_P(DriveListingTest, ARefusedRemovalReportsItsErrorAndTheNameStays) {
  ASSERT_NO_FATAL_FAILURE(UseUnprivilegedServer());
  MakeFolder("locked");
  MakeFolder("locked/sub");
  PutFile("locked/f", "f");
  PutFile("locked/sub/g", "g");
  ASSERT_EQ(::chmod(Server("locked").c_str(), 0555), 0);
  Mount();
  const std::vector<std::string> all{".", "..", "f", "sub"};
  EXPECT_EQ(ReadDirNames(Drive("locked")), all);
  EXPECT_EQ(::unlink(Drive("locked/f").c_str()), -1);
  EXPECT_EQ(errno, EACCES) << std::strerror(errno);
  EXPECT_EQ(ReadDirNames(Drive("locked")), all);
  // rm -rf empties what it may and reports the rest.
  std::string output;
  EXPECT_NE(RunCommand({"rm", "-rf", Drive("locked")}, &output), 0) << output;
  EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
  EXPECT_EQ(ReadDirNames(Drive("locked")), all);
  EXPECT_EQ(ReadDirNames(Drive("locked/sub")), (std::vector<std::string>{".", ".."}));
  struct stat st {};
  EXPECT_EQ(::stat(Drive("locked/f").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::exists(Server("locked/f")));
  EXPECT_TRUE(fs::is_directory(Server("locked/sub")));
  EXPECT_FALSE(fs::exists(Server("locked/sub/g")));
  ASSERT_EQ(::chmod(Server("locked").c_str(), 0755), 0);
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// Names and attributes are shown from what the drive learnt for its cache time; a name another
// client of the server added or removed meanwhile shows, to a listing and to a lookup, once that
// time is over.
// A folder the drive made itself is known empty but for what it put there: a name another client
// puts in it shows the same way. Asked for with O_EXCL, such a name is refused by the server at
// once, whatever the drive believed.
TEST_P(DriveListingTest, NamesAnotherClientChangesShowAfterTheCacheTime) {
  MakeFolder("d");
  PutFile("d/old", "old");
  PutFile("d/grows", "1");
  Mount();
  EXPECT_EQ(ReadDirNames(Drive("d")), (std::vector<std::string>{".", "..", "grows", "old"}));
  ASSERT_EQ(::mkdir(Drive("made").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::close(::open(Drive("made/mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(Drive("d/old").c_str(), &st), 0);
  ASSERT_EQ(::stat(Drive("made/mine").c_str(), &st), 0);
  for (const char* missing : {"d/new", "made/new"})  // now names the kernel knows are missing
    EXPECT_EQ(::stat(Drive(missing).c_str(), &st), -1) << missing;
  PutFile("d/new", "new");
  PutFile("made/new", "new");
  PutFile("d/grows", "12345");
  ASSERT_TRUE(fs::remove(Server("d/old")));
  for (const char* taken : {"d/new", "made/new"}) {
    const int fd = ::open(Drive(taken).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(fd < 0 ? errno : 0, EEXIST) << taken;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(ReadFileText(Server(taken)), "new") << taken;
  }
  const auto seen = [&] {
    struct stat a {}, b {}, c {}, m {};
    return ReadDirNames(Drive("d")) == std::vector<std::string>{".", "..", "grows", "new"} &&
           ::stat(Drive("d/new").c_str(), &a) == 0 && ::stat(Drive("d/old").c_str(), &b) == -1 && errno == ENOENT &&
           ::stat(Drive("d/grows").c_str(), &c) == 0 && c.st_size == 5 && ::stat(Drive("made/new").c_str(), &m) == 0;
  };
  EXPECT_TRUE(PollUntil(seen, kCacheSeconds));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// A listing the kernel keeps serves the next opens without asking the drive; a name made,
// removed or renamed through the drive shows in it at once, and a change by another client of
// the server once the cache time is over.
TEST_P(DriveListingTest, AListingTheKernelKeepsFollowsEveryChange) {
  MakeEntries("d", 30);
  MakeFolder("d2");
  PutFile("d2/x", "x");
  Mount();
  // Listed again and again until one listing comes from the kernel alone (the kernel keeps a
  // listing while it holds the folder's attributes, which the stat gives it).
  const auto keptByKernel = [&](const std::string& Folder) {
    struct stat st {};
    EXPECT_EQ(::stat(Drive(Folder).c_str(), &st), 0) << Folder << ": " << std::strerror(errno);
    ReadDirNames(Drive(Folder));
    const std::string asked = "FS EnumerateDirectory: [\\" + Folder + "]";
    const int before = CountLog(asked);
    const bool same = ReadDirNames(Drive(Folder)) == ReadDirNames(Server(Folder));
    return same && CountLog(asked) == before;
  };
  const auto write = [&](const std::string& Name) { std::ofstream(Drive(Name)) << "made"; };
  struct TStep {
    const char* What;
    std::function<void()> Do;
    bool Links;
  };
  const std::vector<TStep> steps = {
      {"create", [&] { write("d/made"); }, false},
      {"rename in the folder", [&] { ASSERT_EQ(::rename(Drive("d/made").c_str(), Drive("d/moved").c_str()), 0); }, false},
      {"rename to another folder", [&] { ASSERT_EQ(::rename(Drive("d/moved").c_str(), Drive("d2/moved").c_str()), 0); }, false},
      {"rename over a name", [&] { ASSERT_EQ(::rename(Drive("d2/moved").c_str(), Drive("d/e1").c_str()), 0); }, false},
      {"unlink", [&] { ASSERT_EQ(::unlink(Drive("d/e2").c_str()), 0); }, false},
      {"mkdir", [&] { ASSERT_EQ(::mkdir(Drive("d/sub").c_str(), 0755), 0); }, false},
      {"rmdir", [&] { ASSERT_EQ(::rmdir(Drive("d/sub").c_str()), 0); }, false},
      {"symlink", [&] { ASSERT_EQ(::symlink("e4", Drive("d/link").c_str()), 0); }, true},
      {"hard link", [&] { ASSERT_EQ(::link(Drive("d/e5").c_str(), Drive("d2/e5").c_str()), 0); }, true},
  };
  for (const TStep& step : steps) {
    if (step.Links && FFtp) continue;  // ProFTPD's LSTAT follows links
    SCOPED_TRACE(step.What);
    for (const char* folder : {"d", "d2"}) ASSERT_TRUE(PollUntil([&] { return keptByKernel(folder); }, 60)) << folder;
    step.Do();
    for (const char* folder : {"d", "d2"}) EXPECT_EQ(ReadDirNames(Drive(folder)), ReadDirNames(Server(folder))) << folder;
  }
  ASSERT_TRUE(PollUntil([&] { return keptByKernel("d"); }, 60));
  PutFile("d/other", "other");
  ASSERT_TRUE(fs::remove(Server("d/e6")));
  EXPECT_TRUE(PollUntil([&] { return ReadDirNames(Drive("d")) == ReadDirNames(Server("d")); }, kCacheSeconds));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

// ls -R and find through the drive print what they print on the server's own folder.
TEST_P(DriveListingTest, LsAndFindShowWhatTheServerHolds) {
  MakeEntries("w", 60);
  for (int i = 0; i < 12; ++i) {
    MakeFolder("w/d" + std::to_string(i));
    MakeEntries("w/d" + std::to_string(i) + "/deep", 5 + i);
  }
  // ProFTPD's LSTAT follows links (and its READLINK makes targets absolute): links only on OpenSSH.
  if (!FFtp) ASSERT_EQ(::symlink("d3/deep", Server("w/link").c_str()), 0);
  Mount();
  EXPECT_EQ(FindListing(Drive("w")), FindListing(Server("w")));
  std::string onDrive, onServer;
  ASSERT_EQ(RunCommand({"sh", "-c", "cd \"$0\" && ls -R", Drive("w")}, &onDrive), 0);
  ASSERT_EQ(RunCommand({"sh", "-c", "cd \"$0\" && ls -R", Server("w")}, &onServer), 0);
  EXPECT_EQ(onDrive, onServer);
  // Removed through the drive, gone at once for both.
  ASSERT_EQ(RunCommand({"rm", "-rf", Drive("w/d4"), Drive("w/e5")}), 0);
  EXPECT_EQ(FindListing(Drive("w")), FindListing(Server("w")));
  EXPECT_EQ(FDrive->State(), dsOnline);
}

INSTANTIATE_TEST_SUITE_P(Peers, DriveListingTest, ::testing::Values(TPeer::OpenSsh, TPeer::Proftpd),
                         [](const ::testing::TestParamInfo<TPeer>& Info) {
                           return Info.param == TPeer::OpenSsh ? std::string("OpenSsh") : std::string("Proftpd");
                         });

}  // namespace
}  // namespace ferrodisk::test
