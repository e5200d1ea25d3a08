// The command-line grammar in process, and the real program's exit codes, messages and logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "base/uLog.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "shell/uCmdLine.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct GrammarCase {
  std::vector<std::string> Args;
  bool Mode;
  std::string Command;
  Pairs Table;
};

TEST(CmdLineGrammar, CommandAndSwitchTable) {
  const GrammarCase Cases[] = {
      {{}, false, "", {}},
      {{"/startup"}, false, "", {{"startup", "+"}}},
      {{"", "/log"}, false, "", {{"log", "+"}}},
      {{"START", "/Profile:My Name", "/NOUI"}, true, "start", {{"profile", "My Name"}, {"noui", "+"}}},
      {{"start", "bare", "/profile:X"}, true, "start", {{"profile", "X"}}},
      {{"start", "/profile:X", "/profile:"}, true, "start", {}},
      {{"-LOG", "-Profile:Keep Case"}, false, "", {{"log", "+"}, {"profile", "Keep Case"}}},
      {{"/profile: \t spaced\x01 "}, false, "", {{"profile", "spaced"}}},
      {{"/a:b:c", "/:v", "/"}, false, "", {{"a", "b:c"}, {"", "+"}}},
      {{"set", "/x:1", "/y", "/X:2"}, true, "set", {{"x", "2"}, {"y", "+"}}},
      {{"/timeout:   "}, false, "", {}},
      {{"stop", "word", "", "/wait"}, true, "stop", {{"wait", "+"}}},
  };
  // Each call to ParseCommandLine starts from nothing: every row's table holds only its own
  // switches, so no state from the row before leaks into the next.
  for (const auto& C : Cases) {
    ParseCommandLine(C.Args);
    // The empty row has no first argument to index, hence the "(none)" label.
    SCOPED_TRACE(C.Args.empty() ? std::string("(none)") : C.Args[0]);
    // Only a recognised command sets CommandMode, as in "START" giving mode true and name "start";
    // a first argument that is empty or a switch leaves both unset.
    EXPECT_EQ(CommandMode, C.Mode);
    EXPECT_EQ(CommandName, C.Command);
    // The rows show the table's rules: names are lowercased, "+" stands for no value, a later
    // duplicate replaces the value in place, an empty or all-blank value drops the switch, values
    // are trimmed of blanks and control characters, and bare words are skipped.
    EXPECT_EQ(Switches(), C.Table);
  }
}

TEST(CmdLineGrammar, LookupsAndFlags) {
  // An empty command line gives the defaults: passwords saved, every flag off, the window shown
  // and both the UI and the explorer wanted.
  ParseCommandLine(std::vector<std::string>{});
  EXPECT_FALSE(HasSwitch("log"));
  EXPECT_FALSE(HasSwitch(""));
  EXPECT_TRUE(SavePasswords);
  // The profile manager's option follows SavePasswords, so one switch governs what later saved
  // profiles keep.
  EXPECT_TRUE(ProfileManager().Options.SavePasswords);
  EXPECT_FALSE(LogEnabled || LogLocks || DumpEnabled || Silent || SkipBugCheck);
  EXPECT_FALSE(StartHidden());
  EXPECT_TRUE(UiWanted());
  EXPECT_TRUE(ExplorerWanted());

  // "/p:V" shows that any short name is stored like a known one, and the mixed-case forms below
  // show that lookups ignore case.
  ParseCommandLine({"/Log", "/LOGLOCKS", "/dump", "/silent", "/nosavepwd", "/skipbugcheck", "/p:V"});
  EXPECT_TRUE(LogEnabled && LogLocks && DumpEnabled && Silent && SkipBugCheck);
  EXPECT_FALSE(SavePasswords);
  EXPECT_FALSE(ProfileManager().Options.SavePasswords);  // profiles saved from now on keep no secret
  EXPECT_TRUE(HasSwitch("LOG"));
  EXPECT_EQ(SwitchValue("log"), "");  // the "+" marker never comes back
  EXPECT_EQ(SwitchValue("P"), "V");
  EXPECT_EQ(SwitchValue("absent"), "");

  // "/loglocks" alone leaves LogLocks off as well as LogEnabled, and the flags set by the parse
  // above are cleared by this new parse.
  ParseCommandLine({"/loglocks"});
  EXPECT_FALSE(LogEnabled);
  EXPECT_FALSE(LogLocks);

  // "/startup" hides the window with or without a command, while "/noui" and "/noexplore" act only
  // after "start"; "/noui" also makes the start hidden.
  const struct {
    std::vector<std::string> Args;
    bool Hidden, Ui, Explorer;
  } Views[] = {
      {{"/startup"}, true, true, true},
      {{"/noui", "/noexplore"}, false, true, true},  // only "start" honours them
      {{"start", "/profile:a", "/noui"}, true, false, true},
      {{"start", "/profile:a", "/noexplore"}, false, true, false},
      {{"start", "/profile:a", "/startup"}, true, true, true},
  };
  for (const auto& V : Views) {
    ParseCommandLine(V.Args);
    EXPECT_EQ(StartHidden(), V.Hidden) << V.Args.back();
    EXPECT_EQ(UiWanted(), V.Ui) << V.Args.back();
    EXPECT_EQ(ExplorerWanted(), V.Explorer) << V.Args.back();
  }
}

TEST(CmdLineGrammar, CommandLineTextMasksSecrets) {
  // Secret-bearing switches are given in mixed case to show that masking matches names regardless
  // of case, while "/login" stays readable.
  ParseCommandLine({"Start", "/profile:a b", "/LOG", "/password:s3cret", "/ProxyPassword:p",
                    "/keypassword:k", "/tokenpin:1234", "/login:bob"});
  // The text is rebuilt from the parsed state, not copied from argv: the command and names are
  // lowercased, every value is quoted, and each secret value becomes five stars.
  EXPECT_EQ(CommandLineText(),
            "start /profile:\"a b\" /log /password:\"*****\" /proxypassword:\"*****\" "
            "/keypassword:\"*****\" /tokenpin:\"*****\" /login:\"bob\"");
  ParseCommandLine({"/startup"});
  // Without a command the text begins with an empty command name, hence the leading space.
  EXPECT_EQ(CommandLineText(), " /startup");
  // Leaves the shared command-line state empty for the tests that follow.
  ParseCommandLine(std::vector<std::string>{});
}

// ---- The real program -------------------------------------------------------------------------

std::string ProgramPath() {
  const char* Bin = std::getenv("FERRODISK_BIN");
  // An unset FERRODISK_BIN gives an empty path, which every program test checks first with
  // ASSERT_FALSE.
  return Bin ? Bin : "";
}

struct RunResult {
  int Code;
  std::string Output;
};

// Runs the program with every per-user folder inside Home.
RunResult RunProgram(const test::TempDir& Home, const std::vector<std::string>& Args) {
  std::vector<std::string> Argv = {ProgramPath()};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  // Every per-user folder points inside Home, so a run cannot see or change the machine's own
  // profiles and logs; the display variables are set empty rather than removed.
  const std::map<std::string, std::string> Env = {
      {"HOME", Home.Str()},
      {"XDG_CONFIG_HOME", (Home / "config").string()},
      {"XDG_STATE_HOME", (Home / "state").string()},
      {"XDG_DATA_HOME", (Home / "data").string()},
      {"XDG_RUNTIME_DIR", (Home / "run").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}};
  fs::create_directories(Home / "run");
  // The XDG base directory rules want the runtime folder reachable by its owner alone, so its mode
  // is replaced with 0700 before each run.
  fs::permissions(Home / "run", fs::perms::owner_all, fs::perm_options::replace);
  RunResult R;
  // Output gathers stdout and stderr together, and the run is limited to 30 seconds.
  R.Code = test::RunCommand(Argv, &R.Output, 30000, Env);
  return R;
}

// The header lines of a log as "LEVEL text".
std::vector<std::string> HeaderLines(const fs::path& File) {
  // A header line is time with milliseconds, a hex field of at least four digits, the level and
  // the text; the trailing \r is left over because getline splits only on \n.
  static const std::regex Header(R"(^\d\d:\d\d:\d\d\.\d\d\d\t[0-9A-F]{4,}\t(INFO|WARN|ERROR)\t(.*)\r$)");
  std::vector<std::string> Out;
  std::istringstream In(test::ReadFileText(File));
  std::string Line;
  while (std::getline(In, Line)) {
    std::smatch M;
    // Banner lines and continuation lines fail the match and are dropped, so the result holds only
    // levelled entries as "LEVEL text".
    if (std::regex_match(Line, M, Header)) Out.push_back(M[1].str() + " " + M[2].str());
  }
  return Out;
}

struct ProgramCase {
  std::vector<std::string> Args;
  int Code;
  std::string Output;  // exactly what the program prints (stdout and stderr)
};

TEST(CmdLineProgram, ExitCodesAndMessages) {
  ASSERT_FALSE(ProgramPath().empty()) << "FERRODISK_BIN is not set";
  // Missing is expected when no usable profile value remains, including after a bare word or an
  // emptied "/profile:"; Reserved when the profile name is ferrodisk in any letter case.
  const std::string Missing = "Ferrodisk 2017: Required command line parameter not specified: profile\n";
  const std::string Reserved = "Ferrodisk 2017: Command line parameter \"profile\" has invalid value\n";
  // "/silent" keeps the exit code but prints nothing, and an argument holding a space, as in
  // "start /profile:x", is one word and so an invalid command.
  const ProgramCase Cases[] = {
      {{"start"}, 9, Missing},
      {{"START", "myprofile"}, 9, Missing},
      {{"start", "/profile:X", "/profile:"}, 9, Missing},
      {{"start", "/silent"}, 9, ""},
      {{"stop"}, 9, Missing},
      {{"Stop", "-SILENT"}, 9, ""},
      {{"start", "/profile:ferrodisk"}, 10, Reserved},
      {{"start", "-PROFILE:FerroDisk", "/fork"}, 10, Reserved},
      {{"start", "/profile:FERRODISK", "/silent", "/log"}, 10, ""},
      {{"bogus"}, 2, "Ferrodisk 2017: Invalid command in command line: bogus\n"},
      {{"BoGus", "/silent"}, 2, ""},
      {{"start /profile:x"}, 2, "Ferrodisk 2017: Invalid command in command line: start /profile:x\n"},
  };
  for (const auto& C : Cases) {
    // A fresh home for each row lets the log-folder check below see only that row's run.
    test::TempDir Home("fdcmd");
    RunResult R = RunProgram(Home, C.Args);
    SCOPED_TRACE(C.Args[0] + (C.Args.size() > 1 ? " " + C.Args[1] : ""));
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(R.Output, C.Output);
    // These fail before any log is opened, even with "log".
    EXPECT_FALSE(fs::exists(Home / "state" / "Ferrodisk")) << "log folder created";
  }
}

TEST(CmdLineProgram, ProfileInstanceLogsItsCommandLine) {
  ASSERT_FALSE(ProgramPath().empty()) << "FERRODISK_BIN is not set";
  test::TempDir Home("fdcmd");
  // The profile does not exist, so the run ends with 12 but opens its log first, because "/LOG" is
  // given and the name check passes.
  RunResult R = RunProgram(Home, {"start", "/profile:a:b", "/LOG", "/password:hidden", "/noui"});
  EXPECT_EQ(R.Code, 12);
  EXPECT_EQ(R.Output, "Ferrodisk 2017: Could not find profile: \"a:b\"\n");
  // The colon of "a:b" is not kept as-is in the log file name; the expected name is the form this
  // profile gets.
  const fs::path Log = Home / "state" / "Ferrodisk" / "a$cl$b.log";
  ASSERT_TRUE(fs::exists(Log));
  const std::string Text = test::ReadFileText(Log);
  // Banner of a command process: no driver line, then the empty line.
  EXPECT_EQ(Text.rfind("Ferrodisk 2017 " + ProgramVersionText() + "\r\nLinux ", 0), 0u) << Text;
  EXPECT_EQ(Text.find("Driver installed:"), std::string::npos);
  // The password value must not appear anywhere in the log, only its masked form.
  EXPECT_EQ(Text.find("hidden"), std::string::npos);
  const std::vector<std::string> Expected = {
      "INFO start /profile:\"a:b\" /log /password:\"*****\" /noui",
      "ERROR Could not find profile: \"a:b\"", "INFO Finalizing the app", "INFO Session finished"};
  // The logged command line comes first, then the error, then the two closing entries, and nothing
  // else at a level.
  EXPECT_EQ(HeaderLines(Log), Expected);
}

TEST(CmdLineProgram, SilentFailureStillReachesTheLog) {
  ASSERT_FALSE(ProgramPath().empty()) << "FERRODISK_BIN is not set";
  test::TempDir Home("fdcmd");
  // "/silent" hides the message on the console, yet the same entries still reach the log.
  RunResult R = RunProgram(Home, {"start", "/profile:Nope", "/log", "/silent"});
  EXPECT_EQ(R.Code, 12);
  EXPECT_EQ(R.Output, "");
  const std::vector<std::string> Expected = {"INFO start /profile:\"Nope\" /log /silent",
                                             "ERROR Could not find profile: \"Nope\"",
                                             "INFO Finalizing the app", "INFO Session finished"};
  EXPECT_EQ(HeaderLines(Home / "state" / "Ferrodisk" / "Nope.log"), Expected);
}

TEST(CmdLineProgram, DumpGoesBesideTheLog) {
  ASSERT_FALSE(ProgramPath().empty()) << "FERRODISK_BIN is not set";
  const struct {
    bool Log;
  } Cases[] = {{true}, {false}};
  for (const auto& C : Cases) {
    test::TempDir Home("fdcmd");
    std::vector<std::string> Args = {"start", "/profile:d", "/dump", "/silent"};
    if (C.Log) Args.push_back("/log");
    RunResult R = RunProgram(Home, Args);
    EXPECT_EQ(R.Code, 12);
    const fs::path Folder = Home / "state" / "Ferrodisk";
    // The dump file is made whether or not "/log" is given; the log file exists only with "/log".
    EXPECT_TRUE(fs::is_regular_file(Folder / "d.dmp")) << C.Log;
    EXPECT_EQ(fs::exists(Folder / "d.log"), C.Log);
    if (!C.Log) continue;
    const std::vector<std::string> Lines = HeaderLines(Folder / "d.log");
    ASSERT_GE(Lines.size(), 3u);
    // Entry 0 is the command line, so the dumper's two entries follow it directly; the path
    // entry's text starts with a tab.
    EXPECT_EQ(Lines[1], "INFO Dumper configured");
    EXPECT_EQ(Lines[2], "INFO \tdump file: " + (Folder / "d.dmp").string());
  }
}

TEST(CmdLineProgram, StopWithoutInstanceSucceedsAtOnce) {
  ASSERT_FALSE(ProgramPath().empty()) << "FERRODISK_BIN is not set";
  test::TempDir Home("fdcmd");
  // With no instance of the profile, "stop" returns 0 at once and, despite "/log", creates no log
  // folder.
  RunResult R = RunProgram(Home, {"stop", "/profile:nobody", "/log"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Output, "");
  EXPECT_FALSE(fs::exists(Home / "state" / "Ferrodisk")) << "stop opens no log";
}

}  // namespace
}  // namespace ferrodisk
