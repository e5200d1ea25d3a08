// Instance coordination across real processes: the real program against instance windows of
// this test process or of forked children, and launchers whose child is this test binary acting
// as a profile instance (FD_FAKE_INSTANCE) that reports, fails, dies or never answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/uGlobals.h"
#include "base/uLog.h"
#include "platform/InstanceWindow.h"
#include "platform/ProcessControl.h"
#include "shell/uCmdLine.h"
#include "shell/uInstances.h"
#include "test_CmdEditHome.h"

namespace fs = std::filesystem;
using namespace ferrodisk;
using namespace ferrodisk::test;

namespace {

// ---- The fake profile instance: this binary started by a launcher ------------------------------

void AppendLine(const char* File, const std::string& Line) {
  // Without FD_FAKE_REPORT_FILE the report file name is null and every report is skipped.
  if (!File) return;
  std::ofstream Out(File, std::ios::app);
  Out << Line << "\n";
}

std::vector<std::string> OwnArguments() {
  // /proc/self/cmdline holds this process's arguments separated by NUL bytes; dropping the first,
  // the program path, leaves the arguments the launcher passed.
  std::ifstream In("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> Args;
  std::string Arg;
  while (std::getline(In, Arg, '\0')) Args.push_back(Arg);
  if (!Args.empty()) Args.erase(Args.begin());
  return Args;
}

// Modes: "silent" (never reports), "report:N", "exit:N" (ends before reporting), "kill".
// Every received instance message is appended to FD_FAKE_REPORT_FILE; CM_CLOSE_INSTANCE ends it.
[[noreturn]] void RunFakeInstance(const std::string& Mode) {
  // The child parses its own arguments, opens a log if "/log" was passed, takes the profile
  // instance window and writes its pid before acting on Mode.
  const char* Report = std::getenv("FD_FAKE_REPORT_FILE");
  ParseCommandLine(OwnArguments());
  std::string Name = SwitchValue("profile");
  if (LogEnabled) LogOpen(Name);
  RegisterProfileInstance(Name);
  AppendLine(Report, "pid " + std::to_string(::getpid()));
  // The code follows the five-character prefix, so "exit:7" ends the process with 7.
  if (Mode.rfind("exit:", 0) == 0) std::exit(std::atoi(Mode.c_str() + 5));
  // A child that kills itself gives its launcher a child ended by a signal; LauncherResults
  // expects 15 from the launcher in that case.
  if (Mode == "kill") ::raise(SIGKILL);
  // The handler is in place before any report, so a close request sent right after the report is
  // handled, not lost.
  SetInstanceTarget([Report](unsigned Msg, std::uintptr_t, std::intptr_t) {
    AppendLine(Report, Msg == CM_CLOSE_INSTANCE ? "CM_CLOSE_INSTANCE" : "CM_POPUP_INSTANCE");
    if (Msg == CM_CLOSE_INSTANCE) {
      LogClose();
      std::exit(0);
    }
  });
  // "report:15" reports 15 to the launcher; "silent" skips this and only waits.
  if (Mode.rfind("report:", 0) == 0) NotifyLauncher(std::atoi(Mode.c_str() + 7));
  // "ready" is written last; ChildReportsOnlyToItsOwnLauncher waits for it before checking what
  // its windows got.
  AppendLine(Report, "ready");
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < Deadline) {
    WaitInstanceMessage(200);
    PumpInstanceMessages();
  }
  // Exit code 99 marks a child that nobody closed within 60 seconds.
  std::exit(99);
}

// Runs before any test, after every static of the program is set up.
class TFakeInstanceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // In a child started with FD_FAKE_INSTANCE this never returns, so no test body runs there.
    if (const char* Mode = std::getenv("FD_FAKE_INSTANCE")) RunFakeInstance(Mode);
  }
};
// Registered during static set-up so the environment exists before RUN_ALL_TESTS; gtest takes
// ownership of the object.
const auto* const GFakeEnvironment = ::testing::AddGlobalTestEnvironment(new TFakeInstanceEnvironment);

// ---- Fixture ------------------------------------------------------------------------------------

struct TReceived {
  TWindowHandle Wnd;
  unsigned Msg;
  std::intptr_t LParam;
};
// Messages from ExtraWindow windows carry their handle; those from the fixture's own target are
// stored with handle 0.
std::vector<TReceived> GReceived;

void Collect(TWindowHandle Wnd, unsigned Msg, std::uintptr_t, std::intptr_t LParam) {
  GReceived.push_back({Wnd, Msg, LParam});
}

int CountReceived(unsigned Msg, TWindowHandle Wnd = 0) {
  int N = 0;
  // Wnd 0 counts the message on every window.
  for (const TReceived& R : GReceived) N += R.Msg == Msg && (Wnd == 0 || R.Wnd == Wnd);
  return N;
}

// A forked process holding one instance window (main or profile) until killed.
struct TForkedInstance {
  pid_t Pid = -1;

  // The parent blocks on the pipe until the child has tried to register, so the window exists, or
  // the failure is seen, before the test goes on.
  void Start(bool Main, const std::string& Title) {
    int P[2];
    ASSERT_EQ(::pipe(P), 0);
    Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      ::close(P[0]);
      if (Main) RegisterMainInstance(Title);
      else RegisterProfileInstance(Title);
      char Ok = InstanceWindowHandle() != 0 ? 'y' : 'n';
      // _exit leaves the forked child without running the copied parent's exit handlers or gtest
      // state.
      if (::write(P[1], &Ok, 1) != 1) ::_exit(2);
      // The child does nothing more and holds its window until Kill sends SIGKILL.
      for (;;) ::pause();
    }
    ::close(P[1]);
    char Ok = 0;
    ASSERT_EQ(::read(P[0], &Ok, 1), 1);
    ::close(P[0]);
    ASSERT_EQ(Ok, 'y');
  }
  // Reaping avoids a zombie, and setting Pid to -1 makes a second call and the destructor do
  // nothing.
  void Kill() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
      Pid = -1;
    }
  }
  ~TForkedInstance() { Kill(); }
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points this process at the private home, so its own instance windows and the program's runs
    // share the same runtime folder.
    FHome.Enter();
    GReceived.clear();
    ParseCommandLine(std::vector<std::string>{});
    // Messages sent to this process's own instance window are collected with handle 0.
    SetInstanceTarget([](unsigned Msg, std::uintptr_t, std::intptr_t L) { GReceived.push_back({0, Msg, L}); });
  }
  void TearDown() override {
    // The target is dropped before the instance is finalized, and the extra windows are destroyed
    // before their classes are unregistered.
    SetInstanceTarget({});
    FinalizeInstances();
    for (TWindowHandle W : FWindows) DestroyInstanceWindow(W);
    UnregisterInstanceClass(SLauncherClassName);
    UnregisterInstanceClass("Other class");
    ::unsetenv("FD_FAKE_INSTANCE");
    ::unsetenv("FD_FAKE_REPORT_FILE");
    ParseCommandLine(std::vector<std::string>{});
    // Only children still listed here remain; ReapChild removes those it has already reaped.
    for (pid_t P : FChildren) {
      ::kill(P, SIGKILL);
      ::waitpid(P, nullptr, 0);
    }
  }
  // Drains messages until 200 ms pass without one.
  void Pump() {
    while (WaitInstanceMessage(200)) PumpInstanceMessages();
  }
  // A window of a class of the test's own, outside uInstances.
  TWindowHandle ExtraWindow(const std::string& ClassName, const std::string& Title) {
    // The class is registered once with Collect; later windows of the same class reuse it.
    if (!IsInstanceClassRegistered(ClassName)) RegisterInstanceClass(ClassName, Collect);
    TWindowHandle W = CreateInstanceWindow(ClassName, Title);
    if (W) FWindows.push_back(W);
    return W;
  }
  std::string ReportFile() const { return (FHome.Dir() / "report").string(); }
  // The pid the fake instance wrote.
  pid_t FakePid() {
    std::ifstream In(ReportFile());
    std::string Word;
    pid_t Pid = -1;
    // The last "pid N" in the report wins, and -1 means the child wrote none.
    while (In >> Word)
      if (Word == "pid") In >> Pid;
    return Pid;
  }
  // Waits for the child to end by itself and returns its exit status (-1 on time-out).
  int ReapChild(pid_t Pid, int TimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      // Polls without blocking every 20 ms; a signal death is given as 128 plus the signal number,
      // as a shell reports it.
      if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
        // Removing the pid keeps TearDown from killing a pid that is already reaped and may have
        // been reused.
        std::erase(FChildren, Pid);
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void UseFake(const std::string& Mode) {
    ::setenv("FD_FAKE_INSTANCE", Mode.c_str(), 1);
    ::setenv("FD_FAKE_REPORT_FILE", ReportFile().c_str(), 1);
  }

  TProgramHome FHome;
  std::vector<TWindowHandle> FWindows;
  std::vector<pid_t> FChildren;  // running children of this process, killed and reaped at the end
};

// ---- Main instance and profile commands ------------------------------------------------------

TEST_F(Instances, ClassNamesCarryTheUserName) {
  // USER may be unset; then only the prefix and the non-empty brackets are checked.
  std::string User = ::getenv("USER") ? ::getenv("USER") : "";
  EXPECT_EQ(MainInstanceClassName().rfind("Ferrodisk [", 0), 0u);
  EXPECT_EQ(ProfileInstanceClassName(), MainInstanceClassName() + " Profile");
  if (!User.empty()) {
    EXPECT_EQ(MainInstanceClassName(), "Ferrodisk [" + User + "]");
  }
  EXPECT_NE(MainInstanceClassName(), "Ferrodisk []");
}

TEST_F(Instances, SecondMainInstanceExitsWith5AndPopsUpTheFirst) {
  EXPECT_FALSE(IsMainInstanceRunning());
  // An empty title registers this process as the main instance with no profile connected.
  RegisterMainInstance("");
  ASSERT_NE(InstanceWindowHandle(), 0u);
  EXPECT_TRUE(IsMainInstanceRunning());

  // A run with no command, only "/log", is a second main instance: it ends with 5 and pops up this
  // one.
  TRunResult R = FHome.Run({"/log"});
  EXPECT_EQ(R.Code, 5) << R.Output;
  Pump();
  EXPECT_EQ(CountReceived(CM_POPUP_INSTANCE), 1);

  // The profile commands give way to a main instance as well, and change nothing.
  R = FHome.Run({"new", "/profile:P", "/server:h"});
  EXPECT_EQ(R.Code, 5) << R.Output;
  EXPECT_FALSE(fs::exists(FHome.ProfileFile("P.cfg")));
  Pump();
  EXPECT_EQ(CountReceived(CM_POPUP_INSTANCE), 2);

  // Its title follows the connected profile, which is then in use.
  RegisterMainInstance("Connected One");
  EXPECT_TRUE(IsProfileInUse("connected one"));
  EXPECT_FALSE(IsProfileInUse("Connected"));
  EXPECT_TRUE(IsProfileInUse(""));
  // "stop" never touches a main instance.
  EXPECT_EQ(FHome.Run({"stop", "/profile:Connected One", "/wait", "/timeout:0"}).Code, 0);
  Pump();
  EXPECT_EQ(CountReceived(CM_CLOSE_INSTANCE), 0);
}

TEST_F(Instances, KilledInstancesDoNotCount) {
  TForkedInstance Main;
  ASSERT_NO_FATAL_FAILURE(Main.Start(true, ""));
  // A forked main instance blocks "new" while alive; once killed, its window no longer counts and
  // "new" succeeds.
  EXPECT_TRUE(IsMainInstanceRunning());
  EXPECT_EQ(FHome.Run({"new", "/profile:P", "/server:h"}).Code, 5);
  Main.Kill();
  EXPECT_FALSE(IsMainInstanceRunning());
  ASSERT_EQ(FHome.Run({"new", "/profile:P", "/server:h"}).Code, 0);

  TForkedInstance Profile;
  ASSERT_NO_FATAL_FAILURE(Profile.Start(false, "P"));
  // A forked profile instance counts under any letter case, and stops counting once its process is
  // gone, so "delete" then removes the file.
  EXPECT_TRUE(IsProfileInUse("p"));
  Profile.Kill();
  EXPECT_FALSE(IsProfileInUse("P"));
  EXPECT_EQ(FHome.Run({"delete", "/profile:P"}).Code, 0);
  EXPECT_FALSE(fs::exists(FHome.ProfileFile("P.cfg")));
}

TEST_F(Instances, DeleteOfAProfileInUseExitsWith5AndKeepsTheFile) {
  ASSERT_EQ(FHome.Run({"new", "/profile:Busy", "/server:h"}).Code, 0);
  TForkedInstance Holder;
  ASSERT_NO_FATAL_FAILURE(Holder.Start(false, "Busy"));

  // The name is given in another case and still matches the instance, so the delete is refused
  // with 5.
  TRunResult R = FHome.Run({"delete", "/profile:BUSY", "/log"});
  EXPECT_EQ(R.Code, 5);
  EXPECT_TRUE(fs::exists(FHome.ProfileFile("Busy.cfg")));
  EXPECT_NE(FHome.LogText().find(LogLine("ERROR", "Could not delete profile which is in use")), std::string::npos);
  // The error text uses the name as typed and a \r\n line break.
  EXPECT_NE(R.Output.find("Failed to delete the profile. Error:\r\nProfile \"BUSY\" is already in use by other application instance"),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(FHome.Run({"delete", "/profile:Busy", "/silent"}).Output, "");

  // "set" does not care: the running instance keeps its own copy.
  EXPECT_EQ(FHome.Run({"set", "/profile:Busy", "/port:2022"}).Code, 0);
}

// ---- stop ------------------------------------------------------------------------------------

TEST_F(Instances, StopAsksTheProfileInstanceAndWaitsAsTold) {
  RegisterProfileInstance("Job");
  ASSERT_NE(InstanceWindowHandle(), 0u);

  EXPECT_EQ(FHome.Run({"stop", "/profile:Other", "/wait"}).Code, 0);
  Pump();
  EXPECT_EQ(CountReceived(CM_CLOSE_INSTANCE), 0);

  // The instance ignores the request: waiting with time-out 0 ends with 14.
  EXPECT_EQ(FHome.Run({"stop", "/profile:JOB", "/wait", "/timeout:0"}).Code, 14);
  Pump();
  EXPECT_EQ(CountReceived(CM_CLOSE_INSTANCE), 1);
  // Without "wait" the request is all.
  EXPECT_EQ(FHome.Run({"stop", "/profile:job"}).Code, 0);
  Pump();
  EXPECT_EQ(CountReceived(CM_CLOSE_INSTANCE), 2);

  // An instance that does finish: "stop" waits for it and ends with 0.
  Process Stopper;
  // The stopper runs in the background while this process pumps its own messages, since the close
  // request comes to this process.
  Stopper.Start(FHome.Options({"stop", "/profile:Job", "/wait", "/timeout:30"}));
  bool Closed = false;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Closed && std::chrono::steady_clock::now() < Deadline) {
    WaitInstanceMessage(100);
    PumpInstanceMessages();
    if (CountReceived(CM_CLOSE_INSTANCE) == 3) {
      // On the third close request this process drops its instance; that is what the waiting
      // stopper detects before it exits with 0.
      FinalizeInstances();
      Closed = true;
    }
  }
  ASSERT_TRUE(Closed);
  EXPECT_EQ(Stopper.Wait(20000), 0);
  EXPECT_FALSE(IsProfileInUse("Job"));
}

TEST_F(Instances, TimeoutSwitchValues) {
  struct {
    // By these rows: no switch, an empty value, -1 or text gives 300; "$10" is read as hex, giving
    // 16; 301 gives 300.
    std::vector<std::string> Args;
    int Seconds;
  } Cases[] = {
      {{"stop", "/profile:x"}, 300},          {{"stop", "/profile:x", "/timeout:0"}, 0},
      {{"stop", "/profile:x", "/timeout:300"}, 300}, {{"stop", "/profile:x", "/timeout:17"}, 17},
      {{"stop", "/profile:x", "/timeout:$10"}, 16},  {{"stop", "/profile:x", "/timeout:301"}, 300},
      {{"stop", "/profile:x", "/timeout:-1"}, 300},  {{"stop", "/profile:x", "/timeout:abc"}, 300},
      {{"stop", "/profile:x", "/timeout"}, 300},
  };
  for (const auto& C : Cases) {
    ParseCommandLine(C.Args);
    EXPECT_EQ(CommandLineTimeoutSeconds(), C.Seconds) << C.Args.back();
  }
}

// ---- The launcher ----------------------------------------------------------------------------

TEST_F(Instances, RealLauncherReturnsTheChildsCodeOrGivesWay) {
  // The real program as launcher and as its child: the child does not find the profile.
  TRunResult R = FHome.Run({"start", "/fork", "/profile:Missing", "/log", "/noui"});
  // The real launcher returns its child's exit code; the child's log shows a "/launcher:" switch
  // added after the profile, with "/log /noui" kept.
  EXPECT_EQ(R.Code, 12) << R.Output;
  std::string ChildLog = FHome.LogText("Missing");
  EXPECT_NE(ChildLog.find(LogLine("ERROR", "Could not find profile: \"Missing\"")), std::string::npos) << ChildLog;
  EXPECT_NE(ChildLog.find("start /profile:\"Missing\" /launcher:\""), std::string::npos) << ChildLog;
  EXPECT_NE(ChildLog.find(" /log /noui"), std::string::npos) << ChildLog;
  EXPECT_TRUE(EnumInstanceWindows().empty()) << "launcher and child leave no window behind";

  // The reserved name is refused by the launcher itself with 10.
  EXPECT_EQ(FHome.Run({"start", "/fork", "/profile:FERRODISK"}).Code, 10);

  // A profile in use: the instance using it is brought up, nothing is started, with or
  // without "fork".
  RegisterProfileInstance("Taken");
  // A profile in use is matched in any case: both forms end with 5, create no log under either
  // spelling, and pop up the holder twice.
  R = FHome.Run({"start", "/fork", "/profile:taken", "/log"});
  EXPECT_EQ(R.Code, 5);
  R = FHome.Run({"start", "/profile:TAKEN", "/log"});
  EXPECT_EQ(R.Code, 5);
  EXPECT_FALSE(fs::exists(FHome.LogFile("taken")));
  EXPECT_FALSE(fs::exists(FHome.LogFile("TAKEN")));
  Pump();
  EXPECT_EQ(CountReceived(CM_POPUP_INSTANCE), 2);
}

TEST_F(Instances, LauncherResults) {
  // Per row: the reported code is returned, an early exit code is passed on, a killed child gives
  // 15, and a silent child past a one-second time-out gives 14 and is sent a close request.
  struct {
    const char* Mode;
    int Timeout;
    int Expected;
    bool ChildClosed;  // the child got CM_CLOSE_INSTANCE from the launcher
  } Cases[] = {
      {"report:0", 30, 0, false},
      {"report:15", 30, 15, false},
      {"exit:7", 30, 7, false},
      {"kill", 30, 15, false},
      {"silent", 1, 14, true},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Mode);
    // Each row has its own profile name, so its instance and log cannot be mixed up with an
    // earlier row's.
    std::string Name = "Fork " + std::to_string(++N);
    // The report file is cleared so FakePid and the wait read only this row's child.
    fs::remove(ReportFile());
    UseFake(C.Mode);
    // ForkProfileInstance runs with this command line parsed, the time-out among its switches.
    ParseCommandLine({"start", "/profile:" + Name, "/fork", "/timeout:" + std::to_string(C.Timeout)});
    int Result = ForkProfileInstance(Name);
    EXPECT_EQ(Result, C.Expected);
    pid_t Child = FakePid();
    ASSERT_GT(Child, 0);
    // A child that ended was reaped by the launcher; one still running is ours to reap.
    bool Running = C.ChildClosed || C.Expected == 0 || (C.Expected == 15 && std::string(C.Mode) != "kill");
    if (Running) FChildren.push_back(Child);
    if (C.ChildClosed) {
      EXPECT_TRUE(WaitForTextInFile(ReportFile(), "CM_CLOSE_INSTANCE", 10000));
      EXPECT_EQ(ReapChild(Child, 10000), 0);
    } else if (Running) {
      // A child that reported stays on as the profile instance until asked to finish.
      EXPECT_TRUE(IsProfileInUse(Name));
      // Closing makes the fake's handler exit with 0, which ReapChild then returns.
      EXPECT_TRUE(CloseProfileInstance(Name));
      EXPECT_EQ(ReapChild(Child, 10000), 0);
    } else {
      EXPECT_FALSE(IsProfileInUse(Name));
    }
    // After every outcome the launcher class and its window must be gone.
    EXPECT_FALSE(IsInstanceClassRegistered(SLauncherClassName)) << "launcher class left registered";
    EXPECT_EQ(FindInstanceWindow(SLauncherClassName), 0u);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(Instances, ChildReportsOnlyToItsOwnLauncher) {
  // Two launcher-class windows and one window of another class live in this process, so Collect
  // can record which handle a result reached.
  TWindowHandle L1 = ExtraWindow(SLauncherClassName, "");
  TWindowHandle L2 = ExtraWindow(SLauncherClassName, "");
  TWindowHandle Other = ExtraWindow("Other class", "x");
  ASSERT_TRUE(L1 && L2 && Other);
  char Hex[16];
  struct {
    TWindowHandle Named;
    const char* LogText;
    TWindowHandle Receiver;  // 0: nobody
  } Cases[] = {
      {L2, "Notifying launcher process at 0x", L2},
      {Other, "Invalid launcher window handle", 0},
      {0x7FFFFFF0, "Launcher window not found", 0},
  };
  int N = 0;
  for (const auto& C : Cases) {
    // In the last row both launcher windows are destroyed first, so no launcher window is left to
    // find.
    if (C.Named == 0x7FFFFFF0) {
      // No launcher at all.
      for (TWindowHandle W : {L1, L2}) DestroyInstanceWindow(W);
    }
    // The handle is written as eight hex digits, the form the child takes after "/launcher:".
    std::snprintf(Hex, sizeof Hex, "%08X", C.Named);
    std::string Name = "Child " + std::to_string(++N);
    fs::remove(ReportFile());
    ProcessOptions O;
    // This test binary is started as a fake profile instance, given "/launcher:" as if by a real
    // launcher.
    O.Argv = {OwnExecutablePath(), "start", "/profile:" + Name, "/launcher:" + std::string(Hex), "/log"};
    O.Env = FHome.Env();
    O.Env["FD_FAKE_INSTANCE"] = "report:0";
    O.Env["FD_FAKE_REPORT_FILE"] = ReportFile();
    O.StdoutFile = (FHome.Dir() / ("fake" + std::to_string(N))).string();
    Process Fake;
    Fake.Start(O);
    // Waiting for "ready" ensures the child has already tried to report before the messages are
    // pumped and counted.
    ASSERT_TRUE(WaitForTextInFile(ReportFile(), "ready", 20000, &Fake)) << Fake.Output();
    Pump();
    std::string Log = FHome.LogText(Name);
    EXPECT_NE(Log.find(C.LogText), std::string::npos) << Log;
    if (C.Receiver) {
      std::snprintf(Hex, sizeof Hex, "%08X", C.Receiver);
      // The logged handle must be L2's own, and only L2 may receive the result; L1 never does.
      EXPECT_NE(Log.find(LogLine("INFO", std::string("Notifying launcher process at 0x") + Hex)), std::string::npos) << Log;
    }
    EXPECT_EQ(CountReceived(CM_LAUNCHER_RESULT, L1), 0);
    EXPECT_EQ(CountReceived(CM_LAUNCHER_RESULT, L2), C.Receiver == L2 ? 1 : 0);
    // Closing the child ends it with 0 and leaves an entry in its log saying the close request was
    // received.
    EXPECT_TRUE(CloseProfileInstance(Name));
    EXPECT_EQ(Fake.Wait(10000), 0);
    EXPECT_NE(FHome.LogText(Name).find(LogLine("INFO", "CM_CLOSE_INSTANCE received")), std::string::npos);
    // Cleared so the next row counts only its own messages.
    GReceived.clear();
  }
}

}  // namespace
