// The program itself as a profile instance: "start /profile:X /noui" serves the drive from a
// real sshd on Qt's offscreen platform until SIGTERM or the "stop" command ends it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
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

// The command lines of the service unit, as systemd runs them for the instance "Name": the
// program's path and %I put in, split at blanks, double quotes grouping.
std::vector<std::string> UnitCommand(const std::string& Key, const std::string& Name) {
  std::istringstream In(ReadFileText(fs::path(FERRODISK_TEST_SOURCE_DIR) / "data" / "ferrodisk@.service.in"));
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind(Key + "=", 0) != 0) continue;
    Line = Line.substr(Key.size() + 1);
    for (std::size_t P; (P = Line.find("%I")) != std::string::npos;) Line.replace(P, 2, Name);
    std::vector<std::string> Argv;
    std::string Word;
    bool Quoted = false, Any = false;
    for (char C : Line + " ") {
      if (C == '"') {
        Quoted = !Quoted;
        Any = true;
      } else if (C == ' ' && !Quoted) {
        if (Any) Argv.push_back(Word);
        Word.clear();
        Any = false;
      } else {
        Word += C;
        Any = true;
      }
    }
    const std::string Prefix = "@FERRODISK_BINDIR@/ferrodisk";
    EXPECT_EQ(Argv.at(0), Prefix);
    Argv.erase(Argv.begin());
    return Argv;
  }
  ADD_FAILURE() << Key << " not in the unit";
  return {};
}

// What systemd does with ferrodisk@NAME: ExecStart keeps the drive mounted; ExecStop unmounts it
// and the instance ends with 0, so Restart=on-failure leaves it stopped. A profile name with a
// blank stays one argument.
TEST(ProfileInstance, ServiceUnitCommandsKeepTheDriveAndStopIt) {
  SshdFixture Sshd;
  TProgramHome Home;
  const fs::path Served = Home.Dir() / "served";
  fs::create_directories(Served);
  WriteFileText(Served / "hello.txt", "served for the service\n");
  const TRunResult New =
      Home.Run({"new", "/profile:my work", "/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()),
                "/login:" + Sshd.User(), "/key:" + Sshd.UserKey(), "/serverkey:" + Sshd.HostKeyPub(),
                "/root:" + Served.string(), "/letter:S", "/silent"});
  ASSERT_EQ(New.Code, 0) << New.Output;
  const fs::path Drives = Home.Dir() / "drives";
  const fs::path Drive = Drives / "S";

  ProcessOptions O = Home.Options(UnitCommand("ExecStart", "my work"));
  O.Env["FERRODISK_DRIVES_DIR"] = Drives.string();
  O.UnsetEnv.push_back("QT_QPA_PLATFORM");
  O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (Home.Dir() / "no-bus").string();
  Process Service;
  Service.Start(O);
  ASSERT_TRUE(WaitUntil([&] { return fskit::TFsKit::IsMountPoint(Drive.string()) || !Service.Running(); }, 30000))
      << Service.Output();
  ASSERT_TRUE(Service.Running()) << Service.Output();
  std::string Out;
  EXPECT_EQ(RunCommand({"cat", (Drive / "hello.txt").string()}, &Out, 30000), 0);
  EXPECT_EQ(Out, "served for the service\n");

  // Stop returns once the drive is unmounted (systemd signals whatever is left then), and the
  // instance ends cleanly.
  const TRunResult Stop = Home.Run(UnitCommand("ExecStop", "my work"), 90000);
  EXPECT_EQ(Stop.Code, 0) << Stop.Output;
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint(Drive.string())) << "stop returned with the drive still mounted";
  EXPECT_EQ(Service.Wait(30000), 0) << Service.Output();
}

}  // namespace
}  // namespace ferrodisk::test

namespace ferrodisk::test {
namespace {

// Failures of a start nobody could see before: each is said on stderr and in the log, and the
// instance ends at once with the launcher's failure code, so neither it nor its launcher waits.
TEST(ProfileInstance, AStartThatCannotHappenSaysWhyAndEnds) {
  SshdFixture Sshd;
  struct Case {
    const char* Name;
    const char* Content;  // replaces the profile file; nullptr keeps it
    const char* Said;
    bool DamagedSecret = false;  // a saved password whose sealed bytes were changed
  };
  const Case Cases[] = {
      {"empty file", "", "Could not load the profile \"demo\""},
      {"garbage", "\x01\x02 not a profile at all <<<", "Could not load the profile \"demo\""},
      {"truncated", "<?xml version=\"1.0\"?>\n<Profile><Serv", "Could not load the profile \"demo\""},
      // Password login without a saved password: no one is there to answer a prompt.
      {"password needed", nullptr, "there is no display to ask for it"},
      {"damaged sealed password", nullptr, "could not be unsealed", true},
  };
  for (const Case& C : Cases) {
    for (bool ByLauncher : {false, true}) {
      SCOPED_TRACE(std::string(C.Name) + (ByLauncher ? " through the launcher" : ""));
      TProgramHome Home;
      const TRunResult New = Home.Run({"new", "/profile:demo", "/server:127.0.0.1",
                                       "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
                                       "/letter:Q", "/silent", C.DamagedSecret ? "/password:sealed-pw" : "/letter:Q"});
      ASSERT_EQ(New.Code, 0) << New.Output;
      if (C.DamagedSecret) {
        for (const auto& E : fs::directory_iterator(Home.ProfileFolder())) {
          if (E.path().stem() != "demo") continue;
          std::string Text = ReadFileText(E.path());
          const auto At = Text.find("<Password Enabled=\"Yes\">");
          ASSERT_NE(At, std::string::npos) << Text;
          Text.replace(At + 24, 8, "AAAAAAAA");
          WriteFileText(E.path(), Text);
        }
      }
      if (C.Content) {
        for (const auto& E : fs::directory_iterator(Home.ProfileFolder()))
          if (E.path().stem() == "demo") WriteFileText(E.path(), C.Content);
      }
      std::vector<std::string> Args = {"start", "/profile:demo", "/noui", "/log"};
      if (ByLauncher) Args.insert(Args.end(), {"/fork", "/timeout:120"});
      ProcessOptions O = Home.Options(Args);
      O.Env["FERRODISK_DRIVES_DIR"] = (Home.Dir() / "drives").string();
      O.Env["QT_QPA_PLATFORM"] = "offscreen";  // a platform that draws nowhere counts as none
      O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (Home.Dir() / "no-bus").string();
      Process Instance;
      Instance.Start(O);
      // Far below the launcher's own time-out: the failure reached it, not the clock.
      EXPECT_EQ(Instance.Wait(60000), 15) << Instance.Output();
      EXPECT_NE(Home.LogText("demo").find(C.Said), std::string::npos) << Home.LogText("demo");
      // The damaged secret itself is a log line; what the user is told is that a password is needed.
      const char* Told = C.DamagedSecret ? "there is no display to ask for it" : C.Said;
      if (!ByLauncher) EXPECT_NE(Instance.Output().find(Told), std::string::npos) << Instance.Output();
    }
  }
}

}  // namespace
}  // namespace ferrodisk::test
