// The log in real files: line format, banner, restart rule, threads, names, dump seam, CPU lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "base/uGlobals.h"
#include "base/uLog.h"
#include "base/uUtils.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// Groups 1 to 4 hold the time of day, 5 the thread id as at least four uppercase hex digits, 6 the
// level and 7 the logged text.
const std::regex kHeaderLine(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d)\t([0-9A-F]{4,})\t(INFO|WARN|ERROR)\t(.*)$)");

// The file's lines; fails the test when a line does not end with CR LF.
std::vector<std::string> Lines(const fs::path& Path) {
  // The whole file is read at once and cut at each CR LF; text after the last CR LF counts as a
  // failure.
  std::string Text = ReadFileText(Path);
  std::vector<std::string> Out;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find("\r\n", Pos);
    if (End == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << Text.substr(Pos);
      break;
    }
    std::string Line = Text.substr(Pos, End - Pos);
    EXPECT_EQ(Line.find('\n'), std::string::npos) << "bare LF in: " << Line;
    Out.push_back(Line);
    Pos = End + 2;
  }
  return Out;
}

std::string ThreadColumn() {
  char Buf[32];
  // At least four uppercase hex digits, matching the log's thread column: tid 10 gives "000A",
  // 4660 gives "1234", 74565 gives "12345".
  std::snprintf(Buf, sizeof Buf, "%04lX", static_cast<unsigned long>(::gettid()));
  return Buf;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folder is derived from XDG_STATE_HOME, so each test writes under its own temporary
    // directory.
    setenv("XDG_STATE_HOME", Dir.Str().c_str(), 1);
    LogEnabled = true;
    CommandMode = false;
    DumpEnabled = false;
  }
  void TearDown() override {
    LogClose();
    LogEnabled = false;
    CommandMode = false;
    DumpEnabled = false;
    // The configurer lambda of DumpIsConfiguredOnce captures that test's locals; it is cleared so
    // that no later test can call it.
    SetDumpConfigurer(nullptr);
    unsetenv("XDG_STATE_HOME");
  }
  fs::path Folder() const { return Dir.Path() / "Ferrodisk"; }
  TempDir Dir{"fdlog"};
};

TEST_F(LogTest, BannerThenHeaderLines) {
  LogOpen();
  ASSERT_TRUE(LogIsOpen());
  const fs::path File = Folder() / "Ferrodisk.log";
  EXPECT_EQ(LogFileName(), File.string());
  EXPECT_EQ(CurrentLogFileName(), File.string());
  LogInfo("first");
  LogWarning("\tindented detail");
  LogError("bad thing");
  // Without a header an empty text becomes a blank line and a non-empty one is written bare.
  LogWrite(llInfo, "", false);
  LogWrite(llInfo, "no header", false);
  LogClose();
  EXPECT_FALSE(LogIsOpen());

  auto L = Lines(File);
  // Ten lines: three banner lines, a blank line, three headed lines, the blank line and "no
  // header" from LogWrite, and "Session finished" written by LogClose.
  ASSERT_EQ(L.size(), 10u);
  EXPECT_EQ(L[0], "Ferrodisk 2017 " + ProgramVersionText());
  EXPECT_EQ(L[1], OsVersionText());
  EXPECT_EQ(L[2], DriverStatusText());
  EXPECT_EQ(L[3], "");
  const struct {
    size_t Index;
    const char* Level;
    const char* Text;
  } Headed[] = {{4, "INFO", "first"}, {5, "WARN", "\tindented detail"}, {6, "ERROR", "bad thing"},
                {9, "INFO", "Session finished"}};
  for (const auto& H : Headed) {
    std::smatch M;
    ASSERT_TRUE(std::regex_match(L[H.Index], M, kHeaderLine)) << L[H.Index];
    EXPECT_EQ(M[5].str(), ThreadColumn());
    EXPECT_EQ(M[6].str(), H.Level);
    EXPECT_EQ(M[7].str(), H.Text);
    // The clock time is not known in advance, so only the ranges of hours and minutes are checked.
    EXPECT_LT(std::stoi(M[1].str()), 24);
    EXPECT_LT(std::stoi(M[2].str()), 60);
  }
  EXPECT_EQ(L[7], "");
  EXPECT_EQ(L[8], "no header");
  // Writes after closing are dropped.
  LogInfo("late");
  EXPECT_EQ(Lines(File).size(), 10u);
}

TEST_F(LogTest, CommandProcessBannerHasNoDriverLine) {
  CommandMode = true;
  LogOpen("a:b");
  LogClose();
  // The colon in the name "a:b" is expected as "$cl$" in the file name, and the same mapping in
  // the dump file name.
  const fs::path File = Folder() / "a$cl$b.log";
  ASSERT_TRUE(fs::exists(File));
  auto L = Lines(File);
  // Four lines: in command mode the banner has no driver status line, and the only headed line is
  // the one from LogClose.
  ASSERT_EQ(L.size(), 4u);
  EXPECT_EQ(L[0], "Ferrodisk 2017 " + ProgramVersionText());
  EXPECT_EQ(L[1], OsVersionText());
  EXPECT_EQ(L[2], "");
  EXPECT_TRUE(std::regex_search(L[3], std::regex("\tINFO\tSession finished$")));
  EXPECT_EQ(DumpFileName("a:b"), (Folder() / "a$cl$b.dmp").string());
}

TEST_F(LogTest, ContinuesSmallLogAndRestartsLargeOne) {
  const struct {
    size_t Size;
    bool Kept;
  } Cases[] = {{100000, true}, {102400, true}, {102401, false}, {110000, false}, {0, true}};
  for (const auto& C : Cases) {
    const fs::path File = Folder() / "Ferrodisk.log";
    fs::create_directories(Folder());
    std::string Old(C.Size, '#');
    // A newline every 100 bytes gives the old content line structure; index 99 is the first one.
    for (size_t I = 99; I < Old.size(); I += 100) Old[I] = '\n';
    WriteFileText(File, Old);
    LogOpen();
    LogClose();
    std::string Text = ReadFileText(File);
    const std::string Banner = "Ferrodisk 2017 " + ProgramVersionText() + "\r\n";
    if (C.Kept) {
      ASSERT_GE(Text.size(), C.Size) << C.Size;
      EXPECT_EQ(Text.substr(0, C.Size), Old) << C.Size;
      // The next 102 bytes are 100 '=' and CR LF; the new banner follows them.
      EXPECT_EQ(Text.substr(C.Size, 102 + Banner.size()), std::string(100, '=') + "\r\n" + Banner)
          << C.Size;
    } else {
      EXPECT_EQ(Text.substr(0, Banner.size()), Banner) << C.Size;
      // A restarted file keeps none of the old '#' filler.
      EXPECT_EQ(Text.find('#'), std::string::npos) << C.Size;
    }
  }
}

TEST_F(LogTest, ThreadsNeverMixWithinALine) {
  LogOpen();
  // Four threads each write 150 lines of 300 letters, long enough for lines written at the same
  // time to interleave if writes were not kept whole.
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> Threads;
  std::vector<std::string> Ids(kThreads);
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([T, &Ids] {
      Ids[T] = ThreadColumn();
      const std::string Body(300, static_cast<char>('a' + T));
      for (int I = 0; I < kLines; ++I) LogInfo(std::to_string(T) + ":" + std::to_string(I) + ":" + Body);
    });
  for (auto& Th : Threads) Th.join();
  LogClose();

  std::vector<int> Next(kThreads, 0);
  for (const auto& Line : Lines(Folder() / "Ferrodisk.log")) {
    std::smatch M;
    if (!std::regex_match(Line, M, kHeaderLine) || M[7].str() == "Session finished") continue;
    std::smatch P;
    const std::string Text = M[7].str();
    // A line mixed from two threads would fail this match or the single-letter check below.
    ASSERT_TRUE(std::regex_match(Text, P, std::regex(R"((\d):(\d+):([a-d]{300}))"))) << Line;
    int T = std::stoi(P[1].str());
    EXPECT_EQ(P[3].str(), std::string(300, static_cast<char>('a' + T)));
    EXPECT_EQ(M[5].str(), Ids[T]);
    // Each thread's lines appear in the order it wrote them.
    EXPECT_EQ(std::stoi(P[2].str()), Next[T]++);
  }
  // Each thread's counter reaches 150 only if none of its lines is missing.
  for (int T = 0; T < kThreads; ++T) EXPECT_EQ(Next[T], kLines) << T;
}

// Lines reach the disk only now and then, but each reaches the file as it is logged: a process
// killed in the middle of its work leaves every line it wrote, in order, and nothing half.
TEST_F(LogTest, KilledProcessLeavesEveryLineItLogged) {
  constexpr int kLines = 500;
  pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  // The child logs and kills itself; the parent checks what reached the file.
  if (Pid == 0) {
    LogOpen();
    // Every seventh line (0, 7, 14, ...) is a warning, so both levels are checked for ordering.
    for (int I = 0; I < kLines; ++I) (I % 7 == 0 ? LogWarning : LogInfo)("line " + std::to_string(I), true);
    ::raise(SIGKILL);  // no LogClose, no exit handlers
    ::_exit(1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  // The child must have died by SIGKILL, not exited, so that nothing was flushed at exit.
  ASSERT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL);

  int Next = 0;
  for (const auto& Line : Lines(Folder() / "Ferrodisk.log")) {
    std::smatch M;
    if (!std::regex_match(Line, M, kHeaderLine)) continue;
    // Next advances only on a match, so a gap, a duplicate or a reordering fails here.
    EXPECT_EQ(M[7].str(), "line " + std::to_string(Next)) << Line;
    EXPECT_EQ(M[6].str(), Next % 7 == 0 ? "WARN" : "INFO");
    ++Next;
  }
  EXPECT_EQ(Next, kLines);
}

// A batch's information lines reach the file together, in order: with a warning, a flush (what
// a request does before it waits for a server), a line of another thread, or the batch's end.
// A process killed after a flush keeps every line logged before it.
TEST_F(LogTest, ABatchWritesItsLinesTogetherAndInOrder) {
  const fs::path File = Folder() / "Ferrodisk.log";
  // The texts of the file's lines since the banner.
  const auto Texts = [&] {
    std::vector<std::string> Out;
    for (const auto& Line : Lines(File)) {
      std::smatch M;
      if (std::regex_match(Line, M, kHeaderLine)) Out.push_back(M[7].str());
    }
    return Out;
  };
  using TTexts = std::vector<std::string>;
  LogOpen();
  {
    TLogBatch Batch;
    LogInfo("one");
    // Inside the batch "one" is held back.
    EXPECT_EQ(Texts(), TTexts{});
    LogWarning("two");
    // A warning writes the held lines first, then itself.
    EXPECT_EQ(Texts(), (TTexts{"one", "two"}));
    LogInfo("three");
    LogFlush();
    EXPECT_EQ(Texts(), (TTexts{"one", "two", "three"}));
    LogInfo("four");
    // A line from another thread writes the batch's held "four" ahead of its own "five".
    std::thread([] { LogInfo("five"); }).join();
    EXPECT_EQ(Texts(), (TTexts{"one", "two", "three", "four", "five"}));
    LogInfo("six");
  }
  // The end of the batch writes the last held line, "six".
  EXPECT_EQ(Texts(), (TTexts{"one", "two", "three", "four", "five", "six"}));
  LogClose();

  pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    LogOpen();
    TLogBatch Batch;
    for (int I = 0; I < 300; ++I) LogInfo("line " + std::to_string(I));
    // The 300 held lines are flushed, then the child is killed inside the batch.
    LogFlush();
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL);
  const TTexts All = Texts();
  const auto First = std::find(All.begin(), All.end(), "line 0");
  ASSERT_NE(First, All.end());
  ASSERT_EQ(All.end() - First, 300);
  for (int I = 0; I < 300; ++I) EXPECT_EQ(First[I], "line " + std::to_string(I));
}

TEST_F(LogTest, NothingWithoutTheSwitch) {
  LogEnabled = false;
  DumpEnabled = false;
  LogOpen();
  LogInfo("dropped");
  ConfigureDump();
  EXPECT_FALSE(LogIsOpen());
  EXPECT_FALSE(fs::exists(Folder() / "Ferrodisk.log"));
}

TEST_F(LogTest, LogHeldByAnotherProcessIsLeftAlone) {
  fs::create_directories(Folder());
  const fs::path File = Folder() / "Ferrodisk.log";
  // Existing content, used to prove below that the second opener writes nothing.
  WriteFileText(File, "theirs\r\n");
  // A second process opening the same log: the child holds it while we try.
  int ToChild[2], FromChild[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(FromChild), 0);
  pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    LogOpen();
    char C = LogIsOpen() ? 'y' : 'n';
    (void)!write(FromChild[1], &C, 1);
    (void)!read(ToChild[0], &C, 1);
    _exit(0);
  }
  char C = 0;
  // The parent waits until the child has opened the log; 'y' means the child holds it.
  ASSERT_EQ(read(FromChild[0], &C, 1), 1);
  EXPECT_EQ(C, 'y');
  const std::string Before = ReadFileText(File);
  LogOpen();
  // The second opener leaves the log closed, and logging then writes nothing.
  EXPECT_FALSE(LogIsOpen());
  LogInfo("must not appear");
  EXPECT_EQ(ReadFileText(File), Before);
  (void)!write(ToChild[1], &C, 1);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  for (int Fd : {ToChild[0], ToChild[1], FromChild[0], FromChild[1]}) close(Fd);
}

// Logs name the server, the login and the user's files: only the user may read them, also
// when an earlier version left the folder and the log open to others.
TEST_F(LogTest, LogAndItsFolderAreTheUsersAlone) {
  struct Case {
    const char* Name;
    int FolderBefore;  // 0: no folder yet
    int LogBefore;     // 0: no log yet
  } Cases[] = {{"fresh", 0, 0}, {"left open before", 0755, 0644}, {"group readable", 0750, 0640}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove_all(Folder());
    ::umask(022);
    if (C.FolderBefore) {
      fs::create_directories(Folder());
      ASSERT_EQ(::chmod(Folder().c_str(), C.FolderBefore), 0);
    }
    // An existing log with a wider mode, which LogOpen has to narrow.
    if (C.LogBefore) WriteFileText(Folder() / "p.log", "old line\r\n", C.LogBefore);
    LogOpen("p");
    LogInfo("server and login");
    struct stat St{};
    ASSERT_EQ(::stat(Folder().c_str(), &St), 0);
    // Masking with 07777 also compares the setuid, setgid and sticky bits, which must all be
    // clear.
    EXPECT_EQ(St.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((Folder() / "p.log").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0600u);
    EXPECT_EQ(DumpFileName("p"), (Folder() / "p.dmp").string());
    LogClose();
  }
}

TEST_F(LogTest, DumpIsConfiguredOnceThroughTheConfigurer) {
  DumpEnabled = true;
  LogOpen("p");
  std::vector<std::string> Calls;
  bool Succeed = false;
  // The configurer records each path it is given and reports Succeed.
  SetDumpConfigurer([&](const std::string& File) {
    Calls.push_back(File);
    return Succeed;
  });
  ConfigureDump("p");  // fails: warned, may be tried again
  Succeed = true;
  ConfigureDump("p");
  // After one success, a further call does not reach the configurer, so Calls holds two paths.
  ConfigureDump("p");
  LogClose();
  const std::string Dump = (Folder() / "p.dmp").string();
  EXPECT_EQ(Calls, (std::vector<std::string>{Dump, Dump}));
  std::vector<std::string> Texts;
  for (const auto& Line : Lines(Folder() / "p.log")) {
    std::smatch M;
    if (std::regex_match(Line, M, kHeaderLine)) Texts.push_back(M[6].str() + " " + M[7].str());
  }
  // The failure writes one warning; the success writes two information lines, the second with a
  // tab before the dump path.
  const std::vector<std::string> Expected = {
      "WARN Failed to configure the diagnostic dump: " + Dump, "INFO Dumper configured",
      "INFO \tdump file: " + Dump, "INFO Session finished"};
  EXPECT_EQ(Texts, Expected);
}

// The value of the first line starting with Name, after the first colon and trimmed of spaces and
// tabs; empty when there is no such line.
std::string CpuInfoField(const std::string& Name) {
  std::ifstream In("/proc/cpuinfo");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Name, 0) == 0) {
      std::string V = Line.substr(Line.find(':') + 1);
      V.erase(0, V.find_first_not_of(" \t"));
      V.erase(V.find_last_not_of(" \t") + 1);
      return V;
    }
  return {};
}

TEST_F(LogTest, CpuLinesMatchTheKernelsView) {
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "CPUID exists on x86 only";
#endif
  LogOpen();
  LogCpuInfo();
  LogClose();
  std::vector<std::string> Texts;
  for (const auto& Line : Lines(Folder() / "Ferrodisk.log")) {
    std::smatch M;
    if (std::regex_match(Line, M, kHeaderLine)) Texts.push_back(M[7].str());
  }
  // Five CPU lines, then "Session finished" from LogClose.
  ASSERT_EQ(Texts.size(), 6u);
  EXPECT_EQ(Texts[0], "CPU ID");
  EXPECT_EQ(Texts[1], "  - vendor: " + CpuInfoField("vendor_id"));
  // Hypervisors may show the kernel another model name, so only the form is checked.
  EXPECT_TRUE(std::regex_match(Texts[2], std::regex(R"(  - brand: \S.*\S|  - brand: unknown)"))) << Texts[2];
  std::smatch F;
  // Group 1 holds the feature names, each followed by a space; groups 2 and 3 hold the register
  // values in hex.
  ASSERT_TRUE(std::regex_match(Texts[3], F,
                               std::regex(R"(  - features: ((?:\S+ )*)\(EDX = 0x([0-9A-F]{8}); ECX = 0x([0-9A-F]{8})\))")))
      << Texts[3];
  // The kernel's flag list agrees with the bits we decoded.
  const std::string Flags = " " + CpuInfoField("flags") + " ";
  const struct {
    const char* Ours;
    const char* Kernel;
  } Map[] = {{"MMX ", " mmx "}, {"SSE ", " sse "}, {"SSE2 ", " sse2 "}, {"SSSE3 ", " ssse3 "},
             {"SSE4.1 ", " sse4_1 "}, {"SSE4.2 ", " sse4_2 "}, {"AES ", " aes "}, {"AVX ", " avx "}};
  // A leading space lets the first name match in the same way as the others.
  const std::string Names = " " + F[1].str();
  // Each feature must appear in our line exactly when the kernel lists the same flag.
  for (const auto& P : Map)
    EXPECT_EQ(Names.find(std::string(" ") + P.Ours) != std::string::npos,
              Flags.find(P.Kernel) != std::string::npos)
        << P.Ours;
  EXPECT_TRUE(std::regex_match(Texts[4], std::regex(R"(  - ext. features: (\S+ )*\(EBX = 0x[0-9A-F]{8}\))")))
      << Texts[4];
  EXPECT_EQ(Texts[4].find("AVX2 ") != std::string::npos, Flags.find(" avx2 ") != std::string::npos);
}

TEST(LogText, OsVersionLine) {
  utsname U{};
  ASSERT_EQ(uname(&U), 0);
  std::string Pretty;
  std::ifstream In("/etc/os-release");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("PRETTY_NAME=", 0) == 0) Pretty = Line.substr(12);
  // Removes the surrounding quotes of a quoted PRETTY_NAME value.
  if (Pretty.size() >= 2 && Pretty.front() == '"') Pretty = Pretty.substr(1, Pretty.size() - 2);
  // Without a PRETTY_NAME the line is "Linux" and the kernel release, with no parentheses.
  EXPECT_EQ(OsVersionText(), std::string("Linux ") + U.release + (Pretty.empty() ? "" : " (" + Pretty + ")"));
}

}  // namespace
}  // namespace ferrodisk
