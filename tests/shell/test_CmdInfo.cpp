// The usage text, the versions, "list" and the long options: derived from the switch table,
// printed without starting or creating anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "test_CmdEditHome.h"
#include "shell/uCmdInfo.h"
#include "shell/uCmdLine.h"
#include "shell/uSwitches.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every entry below Root, as paths relative to it, but for the captured outputs of the runs.
std::set<std::string> TreeOf(const fs::path& Root) {
  std::set<std::string> Entries;
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    const std::string Name = fs::relative(E.path(), Root).string();
    if (Name.rfind("out", 0) != 0) Entries.insert(Name);
  }
  return Entries;
}

// "/name" followed by something other than a name character.
bool NamesSwitch(const std::string& Text, std::string_view Name) {
  return std::regex_search(Text, std::regex("/" + std::string(Name) + "([^a-z0-9]|$)"));
}

TEST(Usage, NamesEveryCommandSwitchAndExitCode) {
  const std::string Text = UsageText();
  for (const TCommandInfo& C : kCommands)
    EXPECT_TRUE(std::regex_search(Text, std::regex("\n  " + std::string(C.Name) + " +"))) << C.Name;
  // Each switch under the heading of its commands, with its value form.
  for (const TSwitchInfo& S : kSwitches) {
    SCOPED_TRACE(std::string(S.Name));
    EXPECT_TRUE(NamesSwitch(Text, S.Name));
    std::string Line = "\n  /" + std::string(S.Name);
    if (!S.Value.empty()) Line += (S.Value.front() == '[' ? "[:" + std::string(S.Value.substr(1)) : ":" + std::string(S.Value));
    EXPECT_NE(Text.find(Line), std::string::npos) << Line;
  }
  EXPECT_NE(Text.find("Switches of start and stop:\n  /timeout:SECONDS"), std::string::npos);
  EXPECT_NE(Text.find("Switches of new and set:\n  /port:1-65535"), std::string::npos);
  EXPECT_NE(Text.find("Switches of every command:\n  /silent"), std::string::npos);
  for (int Code : {0, 2, 5, 9, 10, 11, 12, 13, 14, 15})
    EXPECT_TRUE(std::regex_search(Text, std::regex("\n +" + std::to_string(Code) + "  [a-z/]"))) << Code;
  // Lines fit a terminal.
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) EXPECT_LE(L.size(), 79u) << L;
}

TEST(Usage, ManPageNamesEverySwitchAndExitCode) {
  const std::string Man = test::ReadFileText(fs::path(FERRODISK_TEST_SOURCE_DIR) / "data" / "ferrodisk.1");
  for (const TCommandInfo& C : kCommands)
    EXPECT_TRUE(std::regex_search(Man, std::regex("\n\\.BR? " + std::string(C.Name) + "[ \n]"))) << C.Name;
  for (const TSwitchInfo& S : kSwitches) EXPECT_TRUE(NamesSwitch(Man, S.Name)) << S.Name;
  for (int Code : {0, 2, 5, 9, 10, 11, 12, 13, 14, 15})
    EXPECT_NE(Man.find("\n.B " + std::to_string(Code) + "\n"), std::string::npos) << Code;
  EXPECT_NE(Man.find("FERRODISK_DRIVES_DIR"), std::string::npos);
}

TEST(Usage, HelpAndVersionRequests) {
  const struct {
    std::vector<std::string> Args;
    TInfoRequest Request;
  } Cases[] = {
      {{"--help"}, TInfoRequest::Help},         {{"-h"}, TInfoRequest::Help},
      {{"/?"}, TInfoRequest::Help},             {{"help"}, TInfoRequest::Help},
      {{"HELP"}, TInfoRequest::Help},           {{"start", "/profile:x", "--help"}, TInfoRequest::Help},
      {{"--version"}, TInfoRequest::Version},   {{"Version"}, TInfoRequest::Version},
      {{"start", "help"}, TInfoRequest::None},  {{"/help"}, TInfoRequest::None},
      {{}, TInfoRequest::None},                 {{"start", "/profile:-h"}, TInfoRequest::None},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(InfoRequestOf(C.Args), C.Request) << (C.Args.empty() ? "(none)" : C.Args.back());
}

TEST(LongOptions, Grammar) {
  const struct {
    std::vector<std::string> Args;
    Pairs Table;
    std::string Unknown;
  } Cases[] = {
      // A switch that needs a value takes the next argument, even one that looks like a path.
      {{"set", "--profile", "my work", "--Root", "/srv/data", "--port=2222"},
       {{"profile", "my work"}, {"root", "/srv/data"}, {"port", "2222"}}, ""},
      // Optional or no value: the next argument stays a bare word, which is ignored.
      {{"set", "--dotnames", "off", "--noui", "x", "--readonly:off"},
       {{"dotnames", "+"}, {"noui", "+"}, {"readonly", "off"}}, ""},
      {{"start", "--profile=a", "--profile="}, {}, ""},
      {{"stop", "--timeout", "20", "--wait"}, {{"timeout", "20"}, {"wait", "+"}}, ""},
      {{"start", "--profile", "x", "--bogus", "--other=1"},
       {{"profile", "x"}, {"bogus", "+"}, {"other", "1"}}, "--bogus"},
      // At the end, a switch that needs a value has none.
      {{"start", "--profile"}, {{"profile", "+"}}, ""},
      // Single-dash and slash forms keep their old meaning, unknown names included.
      {{"-bogus", "/other:1"}, {{"bogus", "+"}, {"other", "1"}}, ""},
  };
  for (const auto& C : Cases) {
    ParseCommandLine(C.Args);
    SCOPED_TRACE(C.Args.back());
    EXPECT_EQ(Switches(), C.Table);
    EXPECT_EQ(UnknownLongOption(), C.Unknown);
  }
  ParseCommandLine(std::vector<std::string>{});
}

// ---- The real program -------------------------------------------------------------------------

TEST(UsageProgram, HelpAndVersionPrintAndCreateNothing) {
  const std::regex Versions(
      R"(^ferrodisk \d+\.\d+\.\d+\.\d+\nlibssh \d+\.\d+\.\d+\nlibfuse 3\.\d+\.\d+\nOpenSSL 3\.[^\n]+\n$)");
  const struct {
    std::vector<std::string> Args;
    bool Help;
  } Cases[] = {
      {{"--help"}, true}, {{"-h"}, true},         {{"/?"}, true},         {{"help"}, true},
      {{"start", "/profile:x", "--help"}, true},  {{"--version"}, false}, {{"version"}, false},
      {{"--version", "/log"}, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    test::TProgramHome Home;
    const std::set<std::string> Before = TreeOf(Home.Dir().Path());
    // Stdout alone: the text is there, and nothing went to stderr.
    test::ProcessOptions O = Home.Options(C.Args);
    O.StderrFile = (Home.Dir() / "out-stderr").string();
    test::Process P;
    P.Start(O);
    EXPECT_EQ(P.Wait(30000), 0);
    const std::string Out = test::ReadFileText(O.StdoutFile);
    if (C.Help)
      EXPECT_EQ(Out, UsageText());
    else
      EXPECT_TRUE(std::regex_match(Out, Versions)) << Out;
    EXPECT_EQ(test::ReadFileText(O.StderrFile), "");
    EXPECT_EQ(TreeOf(Home.Dir().Path()), Before) << "a file or folder was created";
  }
}

TEST(UsageProgram, UnknownLongOptionIsAnError) {
  const struct {
    std::vector<std::string> Args;
    std::string Output;
  } Cases[] = {
      {{"--bogus"}, "Ferrodisk 2017: Unknown option \"--bogus\"; see ferrodisk --help\n"},
      {{"start", "--profile=x", "--nouii"}, "Ferrodisk 2017: Unknown option \"--nouii\"; see ferrodisk --help\n"},
      {{"new", "--silent", "--Prof=x"}, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args.back());
    test::TProgramHome Home;
    const std::set<std::string> Before = TreeOf(Home.Dir().Path());
    test::TRunResult R = Home.Run(C.Args);
    EXPECT_EQ(R.Code, 2);
    EXPECT_EQ(R.Output, C.Output);
    EXPECT_EQ(TreeOf(Home.Dir().Path()), Before);
  }
}

TEST(UsageProgram, LongOptionsEditProfilesAndListShowsThem) {
  test::TProgramHome Home;
  // Nothing yet, and nothing made by looking.
  const std::set<std::string> Before = TreeOf(Home.Dir().Path());
  test::TRunResult R = Home.Run({"list"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Output, "");
  EXPECT_EQ(TreeOf(Home.Dir().Path()), Before);

  R = Home.Run({"new", "--profile", "my work", "--server", "127.0.0.1", "--port=2222", "--silent"});
  EXPECT_EQ(R.Code, 0) << R.Output;
  R = Home.Run({"new", "/profile:a:b", "/server:h", "/silent"});
  EXPECT_EQ(R.Code, 0) << R.Output;
  // A value checked as on the slash form.
  R = Home.Run({"set", "--profile", "my work", "--port", "70000", "--silent"});
  EXPECT_EQ(R.Code, 10);
  R = Home.Run({"list"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Output, "a:b\nmy work\n");
  EXPECT_NE(test::ReadFileText(Home.ProfileFile("my work.cfg")).find("2222"), std::string::npos);
}

}  // namespace
}  // namespace ferrodisk
