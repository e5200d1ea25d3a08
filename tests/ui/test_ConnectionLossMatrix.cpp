// The connection-loss matrix: a profile instance serving a real sshd through a relay loses its
// server (killed, frozen, or the network cut) while a program reads, writes, lists or leaves the
// drive idle, and is then ended by "stop", by SIGTERM, or was started by the launcher and ends
// by itself. Whatever happened, the instance ends within Timeout + 5 s, no mount is left, the
// program using the drive gets its answer (no process hangs in the kernel), nothing crashes and
// the exit code says how it ended.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../shell/test_CmdEditHome.h"
#include "SshdFixture.h"
#include "TcpRelay.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 5;  // the profile's Timeout
constexpr int kEndMs = (kTimeoutSeconds + 5) * 1000;

enum class TFault { Killed, Frozen, Cut };
enum class TOperation { Read, Write, Listing, Idle };
enum class TEnder { Stop, Sigterm, Launcher };

struct TRow {
  TFault Fault;
  TOperation Operation;
  TEnder Ender;
};

std::string RowName(const ::testing::TestParamInfo<TRow>& Info) {
  static const char* Faults[] = {"Killed", "Frozen", "Cut"};
  static const char* Operations[] = {"Read", "Write", "Listing", "Idle"};
  static const char* Enders[] = {"Stop", "Sigterm", "Launcher"};
  const TRow& R = Info.param;
  return std::string(Faults[int(R.Fault)]) + Operations[int(R.Operation)] + Enders[int(R.Ender)];
}

bool PollUntil(const std::function<bool()>& Done, int Ms) {
  const auto End = Clock::now() + std::chrono::milliseconds(Ms);
  while (!Done()) {
    if (Clock::now() >= End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The parent pid and name of a process, from /proc.
bool ProcStat(pid_t Pid, pid_t& Parent, std::string& Name, char& State) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(In, Line)) return false;
  const auto Open = Line.find('('), Close = Line.rfind(')');
  if (Open == std::string::npos || Close == std::string::npos || Close + 4 > Line.size()) return false;
  Name = Line.substr(Open + 1, Close - Open - 1);
  State = Line[Close + 2];
  Parent = static_cast<pid_t>(std::stol(Line.substr(Close + 4)));
  return true;
}

// A program of ours left behind by the launcher: reparented to this test (a subreaper).
pid_t FindOrphanedInstance(pid_t Except) {
  for (const auto& E : fs::directory_iterator("/proc")) {
    const std::string N = E.path().filename().string();
    if (N.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t Parent = 0;
    std::string Name;
    char State = 0;
    const pid_t Pid = static_cast<pid_t>(std::stol(N));
    if (Pid != Except && ProcStat(Pid, Parent, Name, State) && Parent == ::getpid() && Name == "ferrodisk")
      return Pid;
  }
  return -1;
}

// The instance as a child of ours: either started directly (Process) or inherited from the
// launcher (a bare pid).
class TInstance {
 public:
  void Start(const ProcessOptions& O) { FProcess.Start(O); }
  void Adopt(pid_t Pid) { FPid = Pid; }
  pid_t Pid() const { return FPid > 0 ? FPid : FProcess.Pid(); }
  // The exit code (128 + signal), or nullopt when it did not end within Ms.
  std::optional<int> Wait(int Ms) {
    if (FPid <= 0) {
      const int Code = FProcess.Wait(Ms);
      return Code == -1 ? std::nullopt : std::optional<int>(Code);
    }
    std::optional<int> Result;
    PollUntil([&] {
      int Status = 0;
      if (::waitpid(FPid, &Status, WNOHANG) != FPid) return false;
      Result = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      FPid = -1;
      FEnded = true;
      return true;
    }, Ms);
    return Result;
  }
  void Kill() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }
  ~TInstance() { Kill(); }

 private:
  Process FProcess;
  pid_t FPid = -1;
  bool FEnded = false;
};

class ConnectionLossDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The launcher's instance outlives the launcher; as our own child it can be waited for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    FServed = FHome.Dir() / "served";
    fs::create_directories(FServed / "tree/a/b");
    for (int I = 0; I < 40; ++I) WriteFileText(FServed / "tree/a" / ("f" + std::to_string(I)), "x");
    std::string Big(16 << 20, '\0');
    for (std::size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7 + I / 4096);
    WriteFileText(FServed / "big.bin", Big);
    FRelay = std::make_unique<TcpRelay>(FSshd.Port());
    FDrive = FHome.Dir() / "drives" / "M";
  }

  void TearDown() override {
    // Frozen sessions are let go, so the server can end.
    FSshd.SignalSessions(SIGCONT);
    if (fskit::TFsKit::IsMountPoint(FDrive.string())) RunCommand({"fusermount3", "-u", "-z", FDrive.string()});
  }

  ProcessOptions Options(const std::vector<std::string>& Args) {
    ProcessOptions O = FHome.Options(Args);
    O.Env["FERRODISK_DRIVES_DIR"] = (FHome.Dir() / "drives").string();
    O.UnsetEnv.push_back("QT_QPA_PLATFORM");
    O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (FHome.Dir() / "no-bus").string();
    return O;
  }

  void NewProfile(bool Reconnect, const std::string& Timeout = std::to_string(kTimeoutSeconds)) {
    const TRunResult New = FHome.Run(
        {"new", "/profile:demo", "/server:127.0.0.1", "/port:" + std::to_string(FRelay->Port()),
         "/login:" + FSshd.User(), "/key:" + FSshd.UserKey(), "/serverkey:" + FSshd.HostKeyPub(),
         "/root:" + FServed.string(), "/letter:M", "/open:off", "/timeout:" + Timeout,
         Reconnect ? "/reconnect:100,1" : "/reconnect:off", "/silent"});
    ASSERT_EQ(New.Code, 0) << New.Output;
  }

  void Inject(TFault Fault, bool Reconnect) {
    switch (Fault) {
      case TFault::Killed:
        FSshd.SignalSessions(SIGKILL);
        // With reconnection on, the server stays away: the instance keeps trying meanwhile.
        if (Reconnect) FSshd.Stop();
        break;
      case TFault::Frozen: FSshd.SignalSessions(SIGSTOP); break;
      case TFault::Cut: FRelay->Cut(); break;
    }
  }

  std::vector<std::string> OperationArgv(TOperation Operation) const {
    switch (Operation) {
      case TOperation::Read: return {"cat", (FDrive / "big.bin").string()};
      case TOperation::Write:
        return {"dd", "if=/dev/zero", "of=" + (FDrive / "new.bin").string(), "bs=64k", "count=512"};
      case TOperation::Listing: return {"ls", "-lR", FDrive.string()};
      case TOperation::Idle: break;
    }
    return {};
  }

  // Waits until the program is inside a request of the drive (or has already ended).
  static void WaitInsideDrive(Process& Program) {
    PollUntil([&] {
      if (!Program.Running()) return true;
      std::ifstream In("/proc/" + std::to_string(Program.Pid()) + "/wchan");
      std::string Wchan;
      std::getline(In, Wchan);
      return Wchan.find("fuse") != std::string::npos || Wchan.find("request_wait_answer") != std::string::npos;
    }, 5000);
  }

  // Starts a profile instance and waits until its drive is online.
  void StartInstance(Process& Instance) {
    const auto Onlines = [&] {
      const std::string Log = FHome.LogText("demo");
      int N = 0;
      for (auto At = Log.find("State changed from MOUNTING to ONLINE"); At != std::string::npos;
           At = Log.find("State changed from MOUNTING to ONLINE", At + 1))
        ++N;
      return N;
    };
    const int Before = Onlines();
    Instance.Start(Options({"start", "/profile:demo", "/noui", "/noexplore", "/log"}));
    ASSERT_TRUE(PollUntil([&] { return Onlines() > Before; }, 30000)) << FHome.LogText("demo");
    ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FDrive.string()));
  }

  TProgramHome FHome;
  SshdFixture FSshd;
  std::unique_ptr<TcpRelay> FRelay;
  fs::path FServed, FDrive;
};

class ConnectionLossMatrix : public ConnectionLossDrive, public ::testing::WithParamInterface<TRow> {};

// The drive stays mounted while it reconnects: a write made meanwhile waits for the new session
// and reaches the server, instead of landing in the local folder under the drive.
TEST_F(ConnectionLossDrive, AWriteDuringAReconnectReachesTheServer) {
  ASSERT_NO_FATAL_FAILURE(NewProfile(true));
  Process Instance;
  ASSERT_NO_FATAL_FAILURE(StartInstance(Instance));
  FSshd.SignalSessions(SIGKILL);  // the server itself stays: the reconnect finds it
  // The request that meets the loss fails; the next ones wait for the reconnect.
  EXPECT_NE(RunCommand({"stat", (FDrive / "big.bin").string()}), 0);
  std::string Out;
  EXPECT_EQ(RunCommand({"sh", "-c", "printf 'written meanwhile' > \"$0\"", (FDrive / "during.txt").string()}, &Out), 0)
      << Out << FHome.LogText("demo");
  EXPECT_EQ(ReadFileText(FServed / "during.txt"), "written meanwhile") << FHome.LogText("demo");
  EXPECT_TRUE(fskit::TFsKit::IsMountPoint(FDrive.string()));
  EXPECT_NE(FHome.LogText("demo").find("The drive stays mounted while it reconnects"), std::string::npos);
  EXPECT_EQ(FHome.Run({"stop", "/profile:demo", "/silent"}).Code, 0);
  EXPECT_EQ(Instance.Wait(kEndMs), 0) << FHome.LogText("demo");
  // Stopped, the drive leaves no folder a program could mistake for it.
  EXPECT_FALSE(fs::exists(FDrive));
}

// With the time-out off nothing ends a request to a frozen server by itself: a stop cuts the
// connection under it, and the program is answered.
TEST_F(ConnectionLossDrive, WithoutATimeoutAStopStillEnds) {
  ASSERT_NO_FATAL_FAILURE(NewProfile(false, "off"));
  for (bool BySignal : {false, true}) {
    SCOPED_TRACE(BySignal ? "SIGTERM" : "stop");
    Process Instance;
    ASSERT_NO_FATAL_FAILURE(StartInstance(Instance));
    FSshd.SignalSessions(SIGSTOP);
    ProcessOptions O;
    O.Argv = {"cat", (FDrive / "big.bin").string()};
    Process Program;
    Program.Start(O);
    WaitInsideDrive(Program);
    if (BySignal)
      Instance.Signal(SIGTERM);
    else
      EXPECT_EQ(FHome.Run({"stop", "/profile:demo", "/silent"}).Code, 0);
    EXPECT_EQ(Instance.Wait(5000), 0) << FHome.LogText("demo");
    EXPECT_NE(Program.Wait(5000), -1) << "the program using the drive hangs";
    EXPECT_FALSE(fskit::TFsKit::IsMountPoint(FDrive.string()));
    FSshd.SignalSessions(SIGCONT);
  }
}

// A server that does not come back: requests wait for it up to the Timeout and then fail, with
// the drive still mounted; nothing is written anywhere.
TEST_F(ConnectionLossDrive, RequestsWaitingForAReconnectFailAfterTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(NewProfile(true));
  Process Instance;
  ASSERT_NO_FATAL_FAILURE(StartInstance(Instance));
  FSshd.SignalSessions(SIGKILL);
  FSshd.Stop();
  EXPECT_NE(RunCommand({"stat", (FDrive / "big.bin").string()}), 0);
  std::string Out;
  EXPECT_NE(RunCommand({"sh", "-c", "printf lost > \"$0\"", (FDrive / "lost.txt").string()}, &Out), 0) << Out;
  EXPECT_NE(Out.find("not connected"), std::string::npos) << Out;
  EXPECT_TRUE(fskit::TFsKit::IsMountPoint(FDrive.string())) << "the drive left during the reconnect";
  Instance.Signal(SIGTERM);
  EXPECT_EQ(Instance.Wait(kEndMs), 0) << FHome.LogText("demo");
  EXPECT_FALSE(fs::exists(FDrive));
  EXPECT_FALSE(fs::exists(FServed / "lost.txt"));
}

TEST_P(ConnectionLossMatrix, EndsInTimeWithNothingLeft) {
  const TRow Row = GetParam();
  const bool ByLauncher = Row.Ender == TEnder::Launcher;
  // A launcher's instance ends by itself once the drive fails; the others keep reconnecting
  // until they are told to stop.
  ASSERT_NO_FATAL_FAILURE(NewProfile(!ByLauncher));

  TInstance Instance;
  if (ByLauncher) {
    Process Launcher;
    Launcher.Start(Options({"start", "/profile:demo", "/fork", "/noui", "/noexplore", "/log", "/timeout:60"}));
    ASSERT_EQ(Launcher.Wait(60000), 0) << Launcher.Output();
    const pid_t Pid = FindOrphanedInstance(Launcher.Pid());
    ASSERT_GT(Pid, 0) << "the launcher left no instance";
    Instance.Adopt(Pid);
  } else {
    Instance.Start(Options({"start", "/profile:demo", "/noui", "/noexplore", "/log"}));
  }
  ASSERT_TRUE(PollUntil([&] {
    return FHome.LogText("demo").find("State changed from MOUNTING to ONLINE") != std::string::npos;
  }, 30000)) << FHome.LogText("demo");
  ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FDrive.string()));

  Inject(Row.Fault, !ByLauncher);
  std::unique_ptr<Process> Program;
  if (Row.Operation != TOperation::Idle) {
    ProcessOptions O;
    O.Argv = OperationArgv(Row.Operation);
    O.StdoutFile = (FHome.Dir() / "program.out").string();
    Program = std::make_unique<Process>();
    Program->Start(O);
    WaitInsideDrive(*Program);
  }

  // Nothing notices a silent server under an idle drive before the keep-alive: there the
  // launcher's instance is stopped like the others.
  const bool EndsByItself =
      ByLauncher && !(Row.Operation == TOperation::Idle && Row.Fault != TFault::Killed);
  int EndMs = kEndMs;
  if (EndsByItself) {
    // From the request that meets the loss (the 15 s tick for an idle drive) to the end.
    EndMs += 15000;
  } else if (Row.Ender == TEnder::Sigterm) {
    ::kill(Instance.Pid(), SIGTERM);
  } else {
    const TRunResult Stop = FHome.Run({"stop", "/profile:demo", "/silent"});
    EXPECT_EQ(Stop.Code, 0) << Stop.Output;
  }

  const std::optional<int> Code = Instance.Wait(EndMs);
  const std::string Log = FHome.LogText("demo");
  ASSERT_TRUE(Code.has_value()) << "the instance did not end\n" << Log;
  EXPECT_EQ(*Code, EndsByItself ? 15 : 0) << Log;
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint(FDrive.string())) << "mount left behind";
  EXPECT_FALSE(fs::exists(FDrive)) << "the drive's folder stays, open to writes that reach no server";
  EXPECT_EQ(Log.find("Error at the end of a worker thread"), std::string::npos) << Log;
  if (Program) {
    // The program got its answer: it is not left waiting in the kernel.
    const int ProgramCode = Program->Wait(5000);
    EXPECT_NE(ProgramCode, -1) << "the program using the drive hangs";
    EXPECT_NE(ProgramCode, 0) << "the program was not told of the loss";
  }
}

std::vector<TRow> AllRows() {
  std::vector<TRow> Rows;
  for (TFault F : {TFault::Killed, TFault::Frozen, TFault::Cut})
    for (TOperation O : {TOperation::Read, TOperation::Write, TOperation::Listing, TOperation::Idle})
      for (TEnder E : {TEnder::Stop, TEnder::Sigterm, TEnder::Launcher}) Rows.push_back({F, O, E});
  return Rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionLossMatrix, ::testing::ValuesIn(AllRows()), RowName);

}  // namespace
}  // namespace ferrodisk::test
