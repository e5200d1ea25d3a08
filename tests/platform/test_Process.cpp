// Child processes: argv without a shell, exit codes, STILL_ACTIVE, waits, inherited descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "platform/ProcessControl.h"

using namespace ferrodisk;

namespace {

// Each script's exit status must come back unchanged through GetExitCode, including 255, the
// largest status a process can report.
TEST(Process, ExitCodesAndStillActive) {
  struct {
    const char* Script;
    std::uint32_t Code;
  } Cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}};
  for (const auto& C : Cases) {
    TProcess P;
    ASSERT_TRUE(P.Start("/bin/sh", {"sh", "-c", C.Script}));
    ASSERT_TRUE(P.Wait(10000));
    // Seeding Code with 1234 makes a call that returns true without writing the value fail the
    // comparison.
    std::uint32_t Code = 1234;
    ASSERT_TRUE(P.GetExitCode(Code));
    EXPECT_EQ(Code, C.Code) << C.Script;
  }

  TProcess Sleeper;
  ASSERT_TRUE(Sleeper.Start("/bin/sleep", {"sleep", "30"}));
  EXPECT_TRUE(IsProcessAlive(Sleeper.Pid()));
  // Wait returns false when the timeout passes while the child is still running.
  EXPECT_FALSE(Sleeper.Wait(150));
  std::uint32_t Code = 0;
  ASSERT_TRUE(Sleeper.GetExitCode(Code));
  // A running child gives a successful call that yields STILL_ACTIVE, not a failed call.
  EXPECT_EQ(Code, STILL_ACTIVE);
  ASSERT_TRUE(Sleeper.Kill(SIGKILL));
  ASSERT_TRUE(Sleeper.Wait(10000));
  // A child ended by a signal has no exit code, and the signal is reported by TermSignal instead.
  EXPECT_FALSE(Sleeper.GetExitCode(Code)) << "a killed process has no exit code";
  EXPECT_EQ(Sleeper.TermSignal(), SIGKILL);
  EXPECT_FALSE(IsProcessAlive(Sleeper.Pid()));
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  test::TempDir Dir("fdproc");
  std::string Out = (Dir / "out").string();
  std::string Weird = "a b;$(touch " + (Dir / "pwned").string() + ")\"'";
  TProcess P;
  // The "sh" after the script becomes $0, so Weird is $1 and Out is $2. The script quotes both, so
  // the embedded touch could only run if the argv itself were parsed by a shell.
  ASSERT_TRUE(P.Start("/bin/sh", {"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", Weird, Out}));
  ASSERT_TRUE(P.Wait(10000));
  EXPECT_EQ(test::ReadFileText(Out), Weird);
  EXPECT_FALSE(std::filesystem::exists(Dir / "pwned"));
}

TEST(Process, OnlyStandardDescriptorsAreInherited) {
  test::TempDir Dir("fdproc");
  int Leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are taken, so the new one is at least 3 and is one that Start must keep
  // from the child.
  ASSERT_GE(Leaky, 3);
  std::string Out = (Dir / "fds").string();
  TProcess P;
  // $$ is the pid of the started shell, so the listing shows the descriptors open in the process
  // Start created.
  ASSERT_TRUE(P.Start("/bin/sh", {"sh", "-c", "ls /proc/$$/fd > \"$1\"", "sh", Out}));
  ASSERT_TRUE(P.Wait(10000));
  ::close(Leaky);
  std::string Fds = test::ReadFileText(Out);
  EXPECT_EQ(Fds.find(std::to_string(Leaky) + "\n"), std::string::npos) << Fds;
}

TEST(Process, FailuresAndLiveness) {
  TProcess P;
  std::string Error;
  EXPECT_FALSE(P.Start("/nonexistent/program", {"program"}, &Error));
  EXPECT_FALSE(Error.empty());
  std::uint32_t Code;
  EXPECT_FALSE(P.GetExitCode(Code));

  EXPECT_TRUE(IsProcessAlive(::getpid()));
  // Zero and -1 are not single processes (kill treats them as a process group and as every
  // process), so both must report not alive.
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));

  // A zombie (ended, not yet reaped) is not alive.
  pid_t Z = ::fork();
  ASSERT_GE(Z, 0);
  if (Z == 0) ::_exit(0);
  siginfo_t Info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so IsProcessAlive sees a zombie. The
  // waitpid below then reaps it.
  ASSERT_EQ(::waitid(P_PID, Z, &Info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(IsProcessAlive(Z));
  ASSERT_EQ(::waitpid(Z, nullptr, 0), Z);

  std::string Self = OwnExecutablePath();
  // OwnExecutablePath must give an absolute path to an existing file.
  EXPECT_FALSE(Self.empty());
  EXPECT_EQ(Self.front(), '/');
  EXPECT_TRUE(std::filesystem::exists(Self));
}

}  // namespace
