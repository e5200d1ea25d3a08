// The program itself as a profile instance: "start /profile:X /noui" serves the drive from a
// real sshd on Qt's offscreen platform until SIGTERM or the "stop" command ends it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "../shell/test_CmdEditHome.h"
#include "SshdFixture.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& Done, int Ms) {
  for (int Waited = 0; !Done(); Waited += 50) {
    if (Waited >= Ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(ProfileInstance, ServesTheDriveUntilSigtermOrStop) {
  SshdFixture Sshd;
  TProgramHome Home;
  const fs::path Served = Home.Dir() / "served";
  fs::create_directories(Served / "docs");
  WriteFileText(Served / "hello.txt", "served by the profile instance\n");
  std::string Numbers;
  for (int I = 1; I <= 5000; ++I) Numbers += "line " + std::to_string(I) + "\n";
  WriteFileText(Served / "docs/numbers.txt", Numbers);
  const TRunResult New =
      Home.Run({"new", "/profile:demo", "/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()),
                "/login:" + Sshd.User(), "/key:" + Sshd.UserKey(), "/serverkey:" + Sshd.HostKeyPub(),
                "/root:" + Served.string(), "/letter:Q", "/open:off", "/silent"});
  ASSERT_EQ(New.Code, 0) << New.Output;
  const fs::path Drives = Home.Dir() / "drives";
  const fs::path Drive = Drives / "Q";

  struct Case {
    const char* Name;
    bool ByStopCommand;
  };
  for (const Case& C : {Case{"SIGTERM", false}, Case{"stop command", true}}) {
    SCOPED_TRACE(C.Name);
    ProcessOptions O = Home.Options({"start", "/profile:demo", "/noui", "/noexplore", "/log"});
    O.Env["FERRODISK_DRIVES_DIR"] = Drives.string();
    O.UnsetEnv.push_back("QT_QPA_PLATFORM");
    // No system bus, whatever the machine has: the instance must go on without one.
    O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (Home.Dir() / "no-bus").string();
    Process Instance;
    Instance.Start(O);
    ASSERT_TRUE(WaitUntil([&] { return fskit::TFsKit::IsMountPoint(Drive.string()) || !Instance.Running(); }, 30000))
        << Instance.Output();
    ASSERT_TRUE(Instance.Running()) << Instance.Output();
    ASSERT_TRUE(fskit::TFsKit::IsMountPoint(Drive.string()));
    // Another process reads the drive, byte for byte.
    std::string Out;
    EXPECT_EQ(RunCommand({"cat", (Drive / "hello.txt").string()}, &Out, 30000), 0);
    EXPECT_EQ(Out, "served by the profile instance\n");
    EXPECT_EQ(RunCommand({"cat", (Drive / "docs/numbers.txt").string()}, &Out, 30000), 0);
    EXPECT_TRUE(Out == Numbers) << Out.size() << " bytes";

    if (C.ByStopCommand) {
      const TRunResult Stop = Home.Run({"stop", "/profile:demo", "/silent"});
      EXPECT_EQ(Stop.Code, 0) << Stop.Output;
    } else {
      Instance.Signal(SIGTERM);
    }
    EXPECT_EQ(Instance.Wait(30000), 0) << Instance.Output();
    EXPECT_FALSE(fskit::TFsKit::IsMountPoint(Drive.string())) << "mount left behind";
  }
  // Both runs said once that sleep is not watched; SIGTERM ended the session, "stop" the instance.
  const std::string Log = Home.LogText("demo");  // a profile instance logs under its profile
  auto Count = [&](const std::string& Text) {
    int N = 0;
    for (size_t At = Log.find(Text); At != std::string::npos; At = Log.find(Text, At + 1)) ++N;
    return N;
  };
  EXPECT_EQ(Count("No system bus: system sleep is not watched"), 2) << Log;
  EXPECT_EQ(Count("Windows is shutting down"), 1) << Log;
  EXPECT_EQ(Count("The program instance is requested to finish"), 1);
}

}  // namespace
}  // namespace ferrodisk::test
