// The conformance suite against the kit with the passthrough handler: served by a separate
// process, once as root with the kernel caches on, once as an ordinary user with them off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "FsKitMountSupport.h"
#include "Process.h"
#include "TempDir.h"
#include "fskit/FsKit.h"

namespace fs = std::filesystem;
using namespace ferrodisk::test;
using ferrodisk::fskit::TFsKit;

namespace {

// The same uid appears in AsNobody's setpriv arguments. Test folders are handed to it so the
// unprivileged server and suite can write them.
constexpr uid_t kNobody = 65534;

// Prefixes argv with setpriv, switching real and effective uid and gid to kNobody and dropping
// supplementary groups. It then runs env to set HOME before the command. Only a root caller can
// make the switch.
std::vector<std::string> AsNobody(const std::string& home, std::vector<std::string> argv) {
  std::vector<std::string> all = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "env", "HOME=" + home};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// /dev/fuse is 0600 on this machine (no udev); ordinary users need it 0666, as udev sets it on
// a normal system. It stays so: other tests may be mounting as users at the same time.
bool OpenDevFuseToUsers() {
  struct stat st {};
  if (stat("/dev/fuse", &st) != 0) return false;
  // Returns true without chmod when the "other" read and write bits are already set. Otherwise it
  // returns whether chmod to 0666 succeeded. It returns false if /dev/fuse cannot be stat'ed.
  return (st.st_mode & 0006) == 0006 || chmod("/dev/fuse", 0666) == 0;
}

void StartServer(Process& server, const ProcessOptions& options) {
  server.Start(options);
  // Blocks until the server prints MOUNTED, within 20 seconds, so nothing touches the folder
  // before it is mounted. The server output is shown on failure.
  ASSERT_TRUE(WaitForTextInFile(options.StdoutFile, "MOUNTED", 20000, &server)) << server.Output();
}

void StopServer(Process& server, const std::string& mount) {
  // SIGTERM must make the server unmount and exit with status 0 within 30 seconds, leaving the
  // folder no longer a mount point.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30000), 0) << server.Output();
  EXPECT_FALSE(TFsKit::IsMountPoint(mount));
}

// Runs as root with metadata and file caching on. It checks the filesystem type through findmnt,
// then runs the suite binary with a 280-second limit.
TEST(ConformanceSuite, PassesAsRootWithKernelCaching) {
  ASSERT_EQ(geteuid(), 0u) << "this test mounts as root";
  TempDir dir("fskit-conf");
  fs::create_directories(dir / "backing");
  fs::create_directories(dir / "mnt");
  std::string mount = (dir / "mnt").string();
  MountGuard guard(mount);
  Process server;
  ProcessOptions options;
  options.Argv = {FSKIT_SERVER_BIN, mount, (dir / "backing").string(), "--meta-cache", "--file-cache"};
  options.StdoutFile = (dir / "server.out").string();
  StartServer(server, options);
  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "FSTYPE", mount}, &output), 0);
  EXPECT_EQ(output, "fuse.SFTPFS\n");
  int rc = RunCommand({FD_CONFORMANCE_BIN, mount, (dir / "backing").string()}, &output, 280000);
  EXPECT_EQ(rc, 0) << output;
  StopServer(server, mount);
}

TEST(ConformanceSuite, PassesAsAnOrdinaryUser) {
  ASSERT_EQ(geteuid(), 0u) << "switching to uid 65534 needs root";
  ASSERT_TRUE(OpenDevFuseToUsers()) << "cannot open /dev/fuse to ordinary users";
  TempDir dir("fskit-user");
  // 0755 on the temp folder lets kNobody traverse into the subfolders it owns.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  for (const char* sub : {"backing", "mnt", "home"}) {
    fs::create_directories(dir / sub);
    ASSERT_EQ(chown((dir / sub).c_str(), kNobody, kNobody), 0);
  }
  std::string mount = (dir / "mnt").string(), home = (dir / "home").string();
  // Copies the binaries into the test folder so the unprivileged user can execute them.
  const std::string serverBin = CopyProgramForAnyUser(FSKIT_SERVER_BIN, dir.Path());
  const std::string suiteBin = CopyProgramForAnyUser(FD_CONFORMANCE_BIN, dir.Path());
  MountGuard guard(mount);
  Process server;
  ProcessOptions options;
  options.Argv = AsNobody(home, {serverBin, mount, (dir / "backing").string(), "--private"});
  options.StdoutFile = (dir / "server.out").string();
  StartServer(server, options);

  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "FSTYPE,OPTIONS", mount}, &output), 0);
  EXPECT_EQ(output.rfind("fuse.SFTPFS ", 0), 0u) << output;
  EXPECT_NE(output.find("user_id=65534"), std::string::npos) << output;
  // A private drive: not even root may enter it.
  struct stat st {};
  EXPECT_EQ(stat((dir / "mnt/.").c_str(), &st), -1);
  // errno is read directly after the failed stat, before any other call can change it.
  EXPECT_EQ(errno, EACCES);

  int rc = RunCommand(AsNobody(home, {suiteBin, mount, (dir / "backing").string()}), &output, 280000);
  EXPECT_EQ(rc, 0) << output;
  StopServer(server, mount);
}

TEST(UserMount, PublicDriveWithoutUserAllowOtherMountsPrivate) {
  ASSERT_EQ(geteuid(), 0u) << "switching to uid 65534 needs root";
  ASSERT_TRUE(OpenDevFuseToUsers());
  TempDir dir("fskit-public");
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  for (const char* sub : {"backing", "mnt"}) {
    fs::create_directories(dir / sub);
    ASSERT_EQ(chown((dir / sub).c_str(), kNobody, kNobody), 0);
  }
  std::string mount = (dir / "mnt").string();
  MountGuard guard(mount);
  std::string conf = ReadFileText("/etc/fuse.conf");
  // Counts user_allow_other only at the very start of the file or right after a newline, so a
  // commented-out "#user_allow_other" does not match.
  bool allowed = conf.find("\nuser_allow_other") != std::string::npos || conf.rfind("user_allow_other", 0) == 0;
  Process server;
  ProcessOptions options;
  // This run omits --private, requesting a public drive, with HOME set to the backing folder.
  options.Argv = AsNobody((dir / "backing").string(),
                          {CopyProgramForAnyUser(FSKIT_SERVER_BIN, dir.Path()), mount, (dir / "backing").string()});
  options.StdoutFile = (dir / "server.out").string();
  StartServer(server, options);
  std::string output;
  ASSERT_EQ(RunCommand({"findmnt", "-n", "-o", "OPTIONS", mount}, &output), 0);
  // allow_other appears in the mount options exactly when fuse.conf permits it. Otherwise the
  // server prints the NOTICE and the drive mounts private.
  EXPECT_EQ(output.find("allow_other") != std::string::npos, allowed) << output;
  EXPECT_EQ(server.Output().find("NOTICE Public drives need user_allow_other") != std::string::npos, !allowed)
      << server.Output();
  StopServer(server, mount);
}

}  // namespace
