// Shell folders, the autostart entry, opening documents, folders, agent detection, driver, versions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Must be defined before any fuse3 header to pick the API level; the low-level header supplies
// fuse_pkgversion for the driver test.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "Process.h"
#include "TempDir.h"
#include "base/uGlobals.h"
#include "base/uUtils.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Only the first Set of a name records its old value, so the destructor restores what was there
  // before the test, not a value from between cases. nullopt means unset, both when stored and
  // when set.
  void Set(const std::string& Name, const std::optional<std::string>& Value) {
    if (!FOld.count(Name)) {
      const char* Old = std::getenv(Name.c_str());
      FOld[Name] = Old ? std::optional<std::string>(Old) : std::nullopt;
    }
    if (Value)
      setenv(Name.c_str(), Value->c_str(), 1);
    else
      unsetenv(Name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [Name, Value] : FOld) {
      if (Value)
        setenv(Name.c_str(), Value->c_str(), 1);
      else
        unsetenv(Name.c_str());
    }
  }

 private:
  // Maps each changed name to its value from before the test, with nullopt when it was unset.
  std::map<std::string, std::optional<std::string>> FOld;
};

// All four variables are set in every case so none is left over from the one before.
TEST(ShellFolders, FollowXdgRules) {
  EnvGuard Env;
  const struct {
    std::optional<std::string> Home, Config, State, Dirs;
    TShellFolder Folder;
    std::string Expected;
  } Cases[] = {
      {"/h", "/c", "/s", "/d1:/d2", CSIDL_APPDATA, "/c/"},
      {"/h", std::nullopt, "/s", "/d1", CSIDL_APPDATA, "/h/.config/"},
      {"/h", "relative", "/s", "/d1", CSIDL_APPDATA, "/h/.config/"},
      {"/h", "/c/", "/s", "/d1", CSIDL_APPDATA, "/c/"},
      {"/h", "/c", "/s", "/d1", CSIDL_LOCAL_APPDATA, "/s/"},
      {"/h", "/c", "", "/d1", CSIDL_LOCAL_APPDATA, "/h/.local/state/"},
      {"/h", "/c", "/s", "/d1", CSIDL_STARTUP, "/c/autostart/"},
      {"/h", std::nullopt, "/s", "/d1", CSIDL_STARTUP, "/h/.config/autostart/"},
      {"/h", "/c", "/s", "/d1:/d2", CSIDL_COMMON_APPDATA, "/d1/"},
      {"/h", "/c", "/s", std::nullopt, CSIDL_COMMON_APPDATA, "/etc/xdg/"},
      {"/h", "/c", "/s", "rel:/d2", CSIDL_COMMON_APPDATA, "/etc/xdg/"},
  };
  for (const auto& C : Cases) {
    Env.Set("HOME", C.Home);
    Env.Set("XDG_CONFIG_HOME", C.Config);
    Env.Set("XDG_STATE_HOME", C.State);
    Env.Set("XDG_CONFIG_DIRS", C.Dirs);
    EXPECT_EQ(GetShellFolder(C.Folder), C.Expected) << C.Expected;
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  // Points the config folder at a temporary folder so the autostart entry is made there; TearDown
  // clears the global CommandMode that the test sets, so it does not carry into later tests.
  void SetUp() override { Env.Set("XDG_CONFIG_HOME", Dir.Str()); }
  void TearDown() override { CommandMode = false; }
  EnvGuard Env;
  TempDir Dir{"fdauto"};
};

TEST_F(AutostartTest, CreateCheckDelete) {
  const fs::path File = Dir / "autostart" / "Ferrodisk 2017.desktop";
  EXPECT_EQ(StartupShortcutFileName(), File.string());
  EXPECT_FALSE(StartupShortcutExists());
  const struct {
    bool Command, Silent;
    std::string Exec;
  } Cases[] = {
      {false, true, "Exec=/usr/bin/ferrodisk /startup"},
      {true, false, "Exec=/usr/bin/ferrodisk /startup"},
      {true, true, "Exec=/usr/bin/ferrodisk /startup /silent"},
  };
  for (const auto& C : Cases) {
    CommandMode = C.Command;
    CreateStartupShortcut("/usr/bin/ferrodisk", C.Silent);
    EXPECT_TRUE(StartupShortcutExists());
    EXPECT_EQ(ReadFileText(File),
              "[Desktop Entry]\nType=Application\nName=Ferrodisk 2017\n"
              "Comment=Maps a folder on a SFTP server as a local drive\n" +
                  C.Exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  }
  DeleteStartupShortcut();
  EXPECT_FALSE(StartupShortcutExists());
  EXPECT_FALSE(fs::exists(File));
  // A second delete must not throw, and afterwards the autostart folder stays but is empty.
  DeleteStartupShortcut();  // a missing entry is no error
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "autostart"), fs::directory_iterator()), 0);
}

TEST_F(AutostartTest, HostileTextsStayInsideTheirValues) {
  const fs::path Link = Dir / "entry";
  // As the expected text shows, newlines are dropped from Comment, so "Exec=" stays inside that
  // value. The path is quoted for its space, with '$' escaped by a doubled backslash. The argument
  // text is split at spaces rather than shell-parsed, so "/b c" becomes two quoted arguments, each
  // with its escaped quote mark. '%' is doubled, and the name is the link's base name with
  // ".desktop" added.
  CreateShortcut("/opt/my app/fd$x", "line\nExec=/bin/evil", "/a \"/b c\" 50%", 3, "/i.png", true,
                 Link.string());
  const std::string Text = ReadFileText(Dir / "entry.desktop");
  EXPECT_EQ(Text,
            "[Desktop Entry]\nType=Application\nName=entry\nComment=lineExec=/bin/evil\n"
            "Exec=\"/opt/my app/fd\\\\$x\" /a \"\\\\\"/b\" \"c\\\\\"\" 50%%\n"
            "Icon=/i.png\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // A parent that is a file: nothing can be written there.
  test::WriteFileText(Dir / "plain", "x");
  // The parent is a regular file, so writing must throw and the file's content must stay
  // untouched.
  EXPECT_THROW(CreateShortcut("/x", "", "", 0, "", false, (Dir / "plain" / "a").string()),
               std::runtime_error);
  EXPECT_EQ(ReadFileText(Dir / "plain"), "x");
}

TEST(Folders, IsFolderEmpty) {
  TempDir Dir("fdempty");
  fs::create_directory(Dir / "empty");
  fs::create_directory(Dir / "hidden");
  test::WriteFileText(Dir / "hidden" / ".x", "");
  fs::create_directory(Dir / "sub");
  fs::create_directory(Dir / "sub" / "d");
  test::WriteFileText(Dir / "file", "x");
  const struct {
    std::string Path;
    bool Empty;
  } Cases[] = {{(Dir / "empty").string(), true},
               {(Dir / "hidden").string(), false},
               {(Dir / "sub").string(), false},
               {(Dir / "absent").string(), true},  // cannot be listed
               {(Dir / "file").string(), true}};
  for (const auto& C : Cases) EXPECT_EQ(IsFolderEmpty(C.Path), C.Empty) << C.Path;
}

// A stand-in for xdg-open on PATH that records each argument on its own line.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Dir / "bin");
    // The script writes into args.tmp and then renames it to args, so Recorded never reads a file
    // that is only half written. Mode 0755 makes it executable, and the PATH below finds it before
    // the system's own xdg-open.
    test::WriteFileText(Dir / "bin" / "xdg-open",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            (Dir / "args.tmp").string() + "\"\nmv \"" + (Dir / "args.tmp").string() +
                            "\" \"" + (Dir / "args").string() + "\"\n",
                        0755);
    Env.Set("PATH", (Dir / "bin").string() + ":/usr/bin:/bin");
  }
  std::string Recorded() {
    // Polls for up to 500 × 10 ms = 5 s because the handler may run after the open call has
    // returned. The record is removed afterwards so the next call waits for a fresh one.
    for (int I = 0; I < 500 && !fs::exists(Dir / "args"); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string Text = ReadFileText(Dir / "args");
    fs::remove(Dir / "args");
    return Text;
  }
  EnvGuard Env;
  TempDir Dir{"fdopen"};
};

TEST_F(OpenTest, TargetsReachTheHandlerAsOneArgument) {
  // The target holds spaces, ';', $( ) and backticks. It must arrive as exactly one line, and no
  // "pwned" file may appear, which shows it went through as a single argument with no shell
  // reading it.
  const std::string Hostile = "a b; touch " + (Dir / "pwned").string() + " $(id) `id`";
  ASSERT_TRUE(OpenDocument(Hostile));
  EXPECT_EQ(Recorded(), Hostile + "\n");
  EXPECT_FALSE(fs::exists(Dir / "pwned"));

  // The volume path loses its leading '\', its '\' become '/', and no slash is doubled. With an
  // empty path the mount folder is opened as given, with no slash added.
  ExploreDrive("/home/u/Drives/X/", "\\Docs\\a b");
  EXPECT_EQ(Recorded(), "/home/u/Drives/X/Docs/a b\n");
  ExploreDrive("/home/u/Drives/X", "");
  EXPECT_EQ(Recorded(), "/home/u/Drives/X\n");

  // With no xdg-open on PATH, OpenDocument reports failure rather than throwing.
  Env.Set("PATH", (Dir / "nothing").string());
  EXPECT_FALSE(OpenDocument("/tmp"));
}

// The help pages the forms name are found in the source tree from a build-tree program, and
// F1's page reaches the browser as a file address with its anchor.
TEST_F(OpenTest, HelpPagesComeFromTheBuildTree) {
  // weakly_canonical makes the comparison hold even when the source path has ".." or symbolic
  // links in it.
  const std::string Folder = fs::weakly_canonical(fs::path(FERRODISK_TEST_SOURCE_DIR) / "data" / "help").string();
  EXPECT_EQ(HelpFolder(), Folder);
  const std::string Address = "file://" + Folder + "/pg_quickstart.htm#select-key";
  EXPECT_EQ(HelpPageAddress("pg_quickstart.htm#select-key"), Address);
  // An empty name, a missing page, a path out of the help folder and a bare anchor all give "": a
  // page must name a file that exists in that folder.
  for (const char* Missing : {"", "pg_none.htm", "../ferrodisk.1", "#top"})
    EXPECT_EQ(HelpPageAddress(Missing), "") << Missing;
  OpenHelp("pg_quickstart.htm#select-key");
  EXPECT_EQ(Recorded(), Address + "\n");
  // A page that is not there opens nothing.
  OpenHelp("pg_none.htm");
  OpenHelp("pg_profiles.htm");
  EXPECT_EQ(Recorded(), "file://" + Folder + "/pg_profiles.htm\n");
}

// A socket file nobody listens on any more.
void MakeDeadSocket(const fs::path& Path) {
  int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(Fd, 0);
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  // Copies at most size-1 bytes, so the zeroed struct keeps a terminating zero. Binding creates
  // the socket file, and closing without ever listening leaves a file that refuses connections.
  std::strncpy(Addr.sun_path, Path.c_str(), sizeof Addr.sun_path - 1);
  ASSERT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
  close(Fd);
  ASSERT_TRUE(fs::exists(Path));
}

TEST(Agent, DetectsARealAgentAndRejectsDeadOnes) {
  TempDir Dir("fdagent");
  const fs::path Live = Dir / "agent.sock", Dead = Dir / "dead.sock";
  test::Process Agent;
  // Runs ssh-agent in the foreground (-D) on the Live socket and waits up to 5 s for the socket
  // file to appear.
  Agent.Start({{"ssh-agent", "-D", "-a", Live.string()}, {}, {}, (Dir / "agent.out").string()});
  for (int I = 0; I < 500 && !fs::exists(Live); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Live)) << ReadFileText(Dir / "agent.out");
  MakeDeadSocket(Dead);

  // A process that has ended (and was reaped) for the SSH_AUTH_PID rule.
  test::Process Ended;
  Ended.Start({{"true"}});
  // Waiting reaps the process, so EndedPid names a process that has finished.
  Ended.Wait(10000);
  const std::string EndedPid = std::to_string(Ended.Pid());
  const std::string LivePid = std::to_string(Agent.Pid());

  EnvGuard Env;
  const struct {
    std::optional<std::string> Sock, Pid;
    bool Available;
  } Cases[] = {
      {Live.string(), std::nullopt, true},
      {Dead.string(), std::nullopt, false},
      {(Dir / "absent.sock").string(), std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"", LivePid, false},
      {Dead.string(), LivePid, true},  // a live agent process counts even when its socket does not answer
      {Dead.string(), EndedPid, false},
      {Dead.string(), "abc", false},
      {Dead.string(), "", false},
  };
  for (const auto& C : Cases) {
    Env.Set("SSH_AUTH_SOCK", C.Sock);
    Env.Set("SSH_AUTH_PID", C.Pid);
    EXPECT_EQ(IsAuthAgentAvailable(), C.Available)
        << C.Sock.value_or("(unset)") << " / " << C.Pid.value_or("(unset)");
  }
  // Once the agent stops, its socket path no longer answers, so the same setting as the first case
  // now reports no agent.
  Agent.Stop();
  Env.Set("SSH_AUTH_SOCK", Live.string());
  Env.Set("SSH_AUTH_PID", std::nullopt);
  EXPECT_FALSE(IsAuthAgentAvailable()) << "agent ended";
}

// Only A to Z fold: every other byte, a NUL or a UTF-8 byte included, must match exactly.
TEST(Text, AsciiCaseFolding) {
  using namespace std::string_literals;
  // String literals with the s suffix keep the embedded NUL as part of each text, so it is
  // compared as an ordinary byte. "@[`{" sit just next to the ASCII letters and must not fold.
  const struct {
    std::string A, B;
    bool Same, AStartsWithB;
  } Cases[] = {
      {"Mod_SFTP", "mod_sftp", true, true},  {"mod_sftp/1.3", "MOD_SFTP/", false, true},
      {"mod", "mod_sftp", false, false},     {"x", "", false, true},
      {"a\0x"s, "A\0y"s, false, false},      {"a\0x"s, "A\0X"s, true, true},
      {"\xC3\xA9", "\xC3\x89", false, false}, {"@[`{", "@[`{", true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.A + " / " + C.B);
    EXPECT_EQ(SameText(C.A, C.B), C.Same);
    EXPECT_EQ(StartsWithText(C.A, C.B), C.AStartsWithB);
  }
  EXPECT_EQ(LowerAscii("\xC3\x84" "BC-Z@[`{"), "\xC3\x84" "bc-z@[`{");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('\xC4'), '\xC4');
}

TEST(Driver, StatusFromFuse) {
  const bool Present = fs::is_character_file("/dev/fuse");
  // The expected status is built here from the system itself: the driver is present when /dev/fuse
  // is a character device, and usable when it can be read and written and the user is root or
  // fusermount3 is executable at one of the two paths.
  const bool Usable = access("/dev/fuse", R_OK | W_OK) == 0 &&
                      (geteuid() == 0 || access("/usr/bin/fusermount3", X_OK) == 0 ||
                       access("/bin/fusermount3", X_OK) == 0);
  TVersion V{};
  ASSERT_TRUE(ParseVersion(fuse_pkgversion(), V));
  // The reported driver version has its fourth field set to zero, so the expected one is cleared
  // the same way.
  V[3] = 0;
  const std::string Expected =
      Present ? "Driver installed: " + FormatVersion(V, true) + ", state: " + (Usable ? "running" : "stopped")
              : "Driver installed: none";
  EXPECT_EQ(DriverStatusText(), Expected);
  TVersion Got{};
  EXPECT_EQ(GetDriverVersion(Got), Present);
  if (Present) EXPECT_EQ(Got, V);
  // Only 4 and 7 have names; any other value is shown as eight hex digits.
  EXPECT_EQ(DriverStateText(4), "running");
  EXPECT_EQ(DriverStateText(7), "paused");
  EXPECT_EQ(DriverStateText(9), "unknown (0x00000009)");
}

TEST(Versions, FileVersionOnlyForOurProgram) {
  EXPECT_EQ(ProgramVersionText(), FERRODISK_VERSION);
  // The running test program counts as ours both through /proc/self/exe and through its resolved
  // path; with true the text matches the three-field form. Another program or a missing file gives
  // "n/a".
  EXPECT_EQ(FileVersionText("/proc/self/exe", false), FERRODISK_VERSION);
  TVersion V{};
  ASSERT_TRUE(ParseVersion(FERRODISK_VERSION, V));
  EXPECT_EQ(FileVersionText(fs::read_symlink("/proc/self/exe").string(), true), FormatVersion(V, false));
  EXPECT_EQ(FileVersionText("/bin/sh", false), "n/a");
  EXPECT_EQ(FileVersionText("/no/such/file", false), "n/a");
}

}  // namespace
}  // namespace ferrodisk

namespace ferrodisk {
namespace {

TEST(SessionEnd, ShutdownBlockGoesThroughTheInstalledBlocker) {
  // With no blocker installed, both calls fail. The installed callback receives the window
  // together with the reason, or null on release, and its result is passed back. After it is reset
  // to nullptr, calls fail without reaching it, so only two calls are recorded.
  EXPECT_FALSE(SetShutdownBlockReason(1, "Drive connected"));
  EXPECT_FALSE(ClearShutdownBlockReason(1));
  std::vector<std::string> Calls;
  SetShutdownBlocker([&](std::uintptr_t Window, const std::string* Reason) {
    Calls.push_back(std::to_string(Window) + (Reason ? " take " + *Reason : " release"));
    return Window == 7;
  });
  EXPECT_TRUE(SetShutdownBlockReason(7, "Drive connected"));
  EXPECT_FALSE(ClearShutdownBlockReason(8));
  SetShutdownBlocker(nullptr);
  EXPECT_FALSE(ClearShutdownBlockReason(7));
  EXPECT_EQ(Calls, (std::vector<std::string>{"7 take Drive connected", "8 release"}));
}

}  // namespace
}  // namespace ferrodisk
