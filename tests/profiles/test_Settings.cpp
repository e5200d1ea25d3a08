// The settings file on real files: location rules, reading rules, writing, errors.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Process.h"
#include "ProfileTestEnv.h"
#include "TempDir.h"
#include "base/uSettings.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;

// Runs fn in a child process that has lost the right to ignore permission bits (root keeps
// the rest), so read-only files are read-only to it; returns what fn returned.
std::string RunWithoutPermissionOverride(const std::function<std::string()>& fn) {
  // The child writes fn's result into the pipe and the parent reads to end of file, so the result
  // can be of any length.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A version 3 header goes with two data structs; pid 0 means the calling process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // If capget fails, fn runs with its capabilities unchanged. If capset fails, the child exits
    // with 3, which the parent reports as "child failed".
    if (::syscall(SYS_capget, &header, data) == 0) {
      // All three capability numbers are below 32, so their bits sit in data[0]. Only the
      // effective set is lowered, and that is the set the kernel checks for file access.
      const unsigned drop = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER);
      data[0].effective &= ~drop;
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
    }
    // fn runs in the child, so changes it makes to globals or the environment never reach the
    // parent; only files it writes persist.
    const std::string result = fn();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero exit gives "child failed", which no test expects, so it shows up as a
  // mismatch.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  test::ProfileTestEnv env;
  std::string file;
  void SetUp() override {
    // LoadSettings writes the disk letters and recent charsets, which are globals, so they are
    // reset before and after each test to keep tests independent.
    ResetGlobals();
    file = env.Dir.Str() + "/Ferrodisk.cfg";
  }
  void TearDown() override { ResetGlobals(); }
  static void ResetGlobals() {
    FirstAllowedDiskLetter = 'C';
    LastAllowedDiskLetter = 'Z';
    RecentCharsets = {"utf-8"};
  }
  // Wraps body in a BOM, an XML declaration and the Ferrodisk/Settings elements, writes it to the
  // file and loads it into a fresh TAppSettings.
  TAppSettings LoadBody(const std::string& body, bool mainInstance = true, bool startup = false) {
    WriteFileText(file, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Ferrodisk><Settings>" + body +
                            "</Settings></Ferrodisk>");
    TAppSettings s;
    LoadSettings(file, s, mainInstance, startup);
    return s;
  }
};

TEST_F(SettingsTest, MissingFileKeepsDefaults) {
  TAppSettings s;
  // A missing file is no error: every field and global keeps its default.
  LoadSettings(env.Dir.Str() + "/none.cfg", s, true, false);
  EXPECT_EQ(s.StartupAction, actConnectIfBefore);
  EXPECT_EQ(s.TrayIconAction, actAuto);
  EXPECT_FALSE(s.MinimizeOnClose || s.MinimizeOnConnected || s.SpawnInstancesForConnections || s.DriveConnected ||
               s.HardwareAesAcceleration || s.HardwareCrc32Acceleration || s.HardwareSha2Acceleration);
  EXPECT_EQ(s.LastProfile, "");
  EXPECT_FALSE(s.WindowLeft.has_value());
  EXPECT_EQ(s.WindowShow, TWindowShow::Unchanged);
  EXPECT_EQ(FirstAllowedDiskLetter, 'C');
  EXPECT_EQ(LastAllowedDiskLetter, 'Z');
  EXPECT_EQ(RecentCharsets, std::vector<std::string>{"utf-8"});
}

TEST_F(SettingsTest, ReadingRules) {
  struct Case {
    const char* what;
    std::string body;
    bool mainInstance;
    bool startup;
    std::function<void(const TAppSettings&)> check;
  };
  // Each case starts from reset globals and a fresh TAppSettings. For charsets, six entries are
  // cut to the first four and a quoted entry loses its quotes, while an empty element keeps the
  // previous list.
  const Case cases[] = {
      {"letters d..b", "<DiskLetters><FirstAllowed>d</FirstAllowed><LastAllowed>b</LastAllowed></DiskLetters>", true, false,
       [](const TAppSettings&) {
         // Letters are uppercased. Last 'B' comes before First 'D', so Last is raised to 'D',
         // giving the range D..D.
         EXPECT_EQ(FirstAllowedDiskLetter, 'D');
         EXPECT_EQ(LastAllowedDiskLetter, 'D');
       }},
      {"letter 5 keeps C", "<DiskLetters><FirstAllowed>5</FirstAllowed><LastAllowed>Mx</LastAllowed></DiskLetters>", true, false,
       [](const TAppSettings&) {
         // A non-letter First leaves 'C'. "Mx" gives 'M', so only the first character counts.
         EXPECT_EQ(FirstAllowedDiskLetter, 'C');
         EXPECT_EQ(LastAllowedDiskLetter, 'M');
       }},
      {"six charsets keep four", "<RecentCharsets>koi8-r,cp1251,\"my set\",utf-8,latin1,cp437</RecentCharsets>", true, false,
       [](const TAppSettings&) { EXPECT_EQ(RecentCharsets, (std::vector<std::string>{"koi8-r", "cp1251", "my set", "utf-8"})); }},
      {"empty charsets keep the list", "<RecentCharsets></RecentCharsets>", true, false,
       [](const TAppSettings&) { EXPECT_EQ(RecentCharsets, std::vector<std::string>{"utf-8"}); }},
      {"words", "<TrayIconAction>EXPLORER</TrayIconAction><StartupAction>Never</StartupAction>", true, false,
       [](const TAppSettings& s) {
         // Action words match regardless of case.
         EXPECT_EQ(s.TrayIconAction, actOpenExplorer);
         EXPECT_EQ(s.StartupAction, actNeverConnect);
       }},
      {"unknown words", "<TrayIconAction>explore</TrayIconAction><StartupAction>sometimes</StartupAction>", true, false,
       [](const TAppSettings& s) {
         // Unrecognised words leave both actions at their defaults.
         EXPECT_EQ(s.TrayIconAction, actAuto);
         EXPECT_EQ(s.StartupAction, actConnectIfBefore);
       }},
      {"booleans", "<HardwareCryptoAcceleration><AES>yes</AES><SHA2>1</SHA2></HardwareCryptoAcceleration>"
                   "<MinimizeOnClose>YES</MinimizeOnClose><SpawnInstancesForConnections>Yes</SpawnInstancesForConnections>",
       true, false,
       [](const TAppSettings& s) {
         // "yes" in any case reads as true, but "1" reads as false; elements that are absent stay
         // false.
         EXPECT_TRUE(s.HardwareAesAcceleration);
         EXPECT_FALSE(s.HardwareSha2Acceleration);
         EXPECT_TRUE(s.MinimizeOnClose);
         EXPECT_FALSE(s.MinimizeOnConnected);
         EXPECT_TRUE(s.SpawnInstancesForConnections);
       }},
      {"last profile in the main instance", "<LastProfile>Work</LastProfile><DriveConnected>Yes</DriveConnected>", true, false,
       [](const TAppSettings& s) {
         // LastProfile and DriveConnected are read only when mainInstance is true.
         EXPECT_EQ(s.LastProfile, "Work");
         EXPECT_TRUE(s.DriveConnected);
       }},
      {"not in a profile instance", "<LastProfile>Work</LastProfile><DriveConnected>Yes</DriveConnected>", false, false,
       [](const TAppSettings& s) {
         EXPECT_EQ(s.LastProfile, "");
         EXPECT_FALSE(s.DriveConnected);
       }},
      {"position needs both", "<MainWindow><Left>10</Left></MainWindow>", true, false,
       [](const TAppSettings& s) {
         // A position is set only when both Left and Top are present. A MainWindow element without
         // Visible gives ShowAndFront.
         EXPECT_FALSE(s.WindowLeft.has_value());
         EXPECT_EQ(s.WindowShow, TWindowShow::ShowAndFront);  // Visible absent
       }},
      {"position and hidden", "<MainWindow><Left>-5</Left><Top>20</Top><Visible>no</Visible></MainWindow>", true, false,
       [](const TAppSettings& s) {
         // Negative coordinates are kept and Visible "no" gives ToTray. In the cases below, a
         // profile instance goes to the tray even with Visible "Yes", and startup true or an
         // absent MainWindow gives Unchanged.
         EXPECT_EQ(s.WindowLeft, -5);
         EXPECT_EQ(s.WindowTop, 20);
         EXPECT_EQ(s.WindowShow, TWindowShow::ToTray);
       }},
      {"profile instance goes to the tray", "<MainWindow><Visible>Yes</Visible></MainWindow>", false, false,
       [](const TAppSettings& s) { EXPECT_EQ(s.WindowShow, TWindowShow::ToTray); }},
      {"visible", "<MainWindow><Visible>Yes</Visible></MainWindow>", true, false,
       [](const TAppSettings& s) { EXPECT_EQ(s.WindowShow, TWindowShow::ShowAndFront); }},
      {"startup switch ignores Visible", "<MainWindow><Visible>No</Visible></MainWindow>", true, true,
       [](const TAppSettings& s) { EXPECT_EQ(s.WindowShow, TWindowShow::Unchanged); }},
      {"no MainWindow", "", true, false, [](const TAppSettings& s) { EXPECT_EQ(s.WindowShow, TWindowShow::Unchanged); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    c.check(LoadBody(c.body, c.mainInstance, c.startup));
  }
}

TEST_F(SettingsTest, SaveThenLoad) {
  // The load below overwrites these values; its six entries show the cut to four.
  RecentCharsets = {"a", "b,c", "d\"e", "f", "g", "h"};
  WriteFileText(file, "\xEF\xBB\xBF<?xml version=\"1.0\"?><Ferrodisk><Settings><LoadSix>"
                      "</LoadSix><RecentCharsets>a,b,c,d,e,f</RecentCharsets></Settings></Ferrodisk>");
  TAppSettings loaded;
  LoadSettings(file, loaded, true, false);
  EXPECT_EQ(RecentCharsets.size(), 4u);

  TAppSettings s;
  s.HardwareCrc32Acceleration = true;
  s.WindowLeft = 100;
  s.WindowTop = 200;
  s.WindowVisible = false;
  s.LastProfile = "My Drive";
  s.MinimizeOnConnected = true;
  s.TrayIconAction = actOpenMainWindow;
  s.StartupAction = actAlwaysConnect;
  s.DriveConnected = true;
  FirstAllowedDiskLetter = 'E';
  LastAllowedDiskLetter = 'K';
  RecentCharsets = {"koi8-r", "my set"};
  // SaveSettings writes the current globals along with the fields of s.
  SaveSettings(file, s);
  const std::string text = ReadFileText(file);
  // The written file starts with a BOM and a declaration naming "UTF-8", whatever the loaded file
  // had.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_EQ(text.find("LoadSix"), std::string::npos);  // unknown elements are not kept
  // An entry containing a space is quoted; other entries are written bare.
  EXPECT_NE(text.find("<RecentCharsets>koi8-r,\"my set\"</RecentCharsets>"), std::string::npos);

  ResetGlobals();
  TAppSettings r;
  LoadSettings(file, r, true, false);
  EXPECT_TRUE(r.HardwareCrc32Acceleration);
  EXPECT_EQ(r.WindowLeft, 100);
  EXPECT_EQ(r.WindowTop, 200);
  // WindowVisible false is saved and read back as ToTray.
  EXPECT_EQ(r.WindowShow, TWindowShow::ToTray);
  EXPECT_EQ(r.LastProfile, "My Drive");
  EXPECT_TRUE(r.MinimizeOnConnected);
  EXPECT_EQ(r.TrayIconAction, actOpenMainWindow);
  EXPECT_EQ(r.StartupAction, actAlwaysConnect);
  EXPECT_TRUE(r.DriveConnected);
  EXPECT_EQ(FirstAllowedDiskLetter, 'E');
  EXPECT_EQ(LastAllowedDiskLetter, 'K');
  EXPECT_EQ(RecentCharsets, (std::vector<std::string>{"koi8-r", "my set"}));

  // No profile loaded: no LastProfile element.
  s.LastProfile.clear();
  SaveSettings(file, s);
  // An empty LastProfile is omitted entirely.
  EXPECT_EQ(ReadFileText(file).find("LastProfile"), std::string::npos);
}

TEST_F(SettingsTest, Errors) {
  TAppSettings s;
  // Each malformed input gets the same message: a wrong root, non-XML text, an empty file,
  // truncated XML, and a file over 17 MiB.
  const std::pair<std::string, std::string> bad[] = {
      {"<Other><Settings/></Other>", "The file \"" + file + "\" is not a valid configuration file."},
      {"not xml", "The file \"" + file + "\" is not a valid configuration file."},
      {"", "The file \"" + file + "\" is not a valid configuration file."},
      {"<Ferrodisk><Settings><MinimizeOnClose>Ye", "The file \"" + file + "\" is not a valid configuration file."},
      {"<Ferrodisk>" + std::string(17 * 1024 * 1024, ' ') + "</Ferrodisk>",
       "The file \"" + file + "\" is not a valid configuration file."},
  };
  for (const auto& [text, message] : bad) {
    WriteFileText(file, text);
    try {
      LoadSettings(file, s, true, false);
      ADD_FAILURE() << text.substr(0, 60);
    } catch (const ESettingsError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  WriteFileText(file, "<Ferrodisk/>");  // right root, no Settings: all defaults
  EXPECT_NO_THROW(LoadSettings(file, s, true, false));

  // A directory in place of the file fails to open and gets its own message.
  fs::create_directories(env.Dir.Str() + "/dir.cfg");
  try {
    LoadSettings(env.Dir.Str() + "/dir.cfg", s, true, false);
    ADD_FAILURE();
  } catch (const ESettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open configuration file: " + env.Dir.Str() + "/dir.cfg");
  }
  try {
    // An empty path is rejected with its own message.
    SaveSettings("", s);
    ADD_FAILURE();
  } catch (const ESettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "No configuration file specified");
  }
  try {
    // Saving does not create missing folders; it fails to open instead.
    SaveSettings(env.Dir.Str() + "/missing/folder/Ferrodisk.cfg", s);
    ADD_FAILURE();
  } catch (const ESettingsError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open configuration file: " + env.Dir.Str() + "/missing/folder/Ferrodisk.cfg");
  }
}

TEST_F(SettingsTest, Location) {
  const std::string user = env.Dir.Str() + "/config/Ferrodisk/Ferrodisk.cfg";
  const std::string common = env.Dir.Str() + "/etc-xdg/Ferrodisk/Ferrodisk.cfg";

  // Nothing exists: the per-user path, its folder made.
  EXPECT_EQ(SettingsFilePath(), user);
  EXPECT_TRUE(fs::is_directory(env.Dir.Str() + "/config/Ferrodisk"));

  // A writable all-users file is used while no per-user file exists.
  fs::create_directories(env.Dir.Str() + "/etc-xdg/Ferrodisk");
  // The all-users file is created with mode 0644 and is readable and writable by this process.
  WriteFileText(common, "<Ferrodisk/>", 0644);
  EXPECT_EQ(SettingsFilePath(), common);
  TAppSettings s;
  // Saving keeps the existing 0644 mode and does not narrow it to the owner.
  SaveSettings(common, s);
  EXPECT_EQ(fs::status(common).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // An all-users file that exists but is read-only is not used; the per-user file is written.
  ::chmod(common.c_str(), 0444);
  // Root would ignore mode 0444, so the check runs in a child without that override. There, the
  // read-only all-users file is passed over for the per-user path.
  EXPECT_EQ(RunWithoutPermissionOverride([] { return SettingsFilePath(); }), user);
  EXPECT_EQ(RunWithoutPermissionOverride([&] {
              TAppSettings t;
              SaveSettings(SettingsFilePath(), t);
              return ReadFileText(user).find("<Settings>") != std::string::npos ? std::string("written") : std::string("not written");
            }),
            "written");
  // Removed so that the later checks again start with no per-user file.
  fs::remove(user);
  // The same when the file is writable but its folder is not (it is replaced through a
  // temporary file beside it).
  ::chmod(common.c_str(), 0644);
  ::chmod((env.Dir.Str() + "/etc-xdg/Ferrodisk").c_str(), 0555);
  // The all-users file is writable but its folder is not, and that alone sends the choice to the
  // per-user path.
  EXPECT_EQ(RunWithoutPermissionOverride([] { return SettingsFilePath(); }), user);
  ::chmod((env.Dir.Str() + "/etc-xdg/Ferrodisk").c_str(), 0755);
  // A folder in the file's place is no settings file either.
  fs::remove(common);
  fs::create_directories(common);
  // A directory at the all-users path is skipped as well.
  EXPECT_EQ(SettingsFilePath(), user);
  fs::remove(common);

  // An existing per-user file always wins.
  WriteFileText(user, "<Ferrodisk/>");
  WriteFileText(common, "<Ferrodisk/>", 0644);
  // With both files present, the per-user file is chosen.
  EXPECT_EQ(SettingsFilePath(), user);
}

TEST(DelimitedText, RoundTrip) {
  const std::vector<std::string> list = {"plain", "with space", "comma,inside", "quote\"inside", "x"};
  // Entries containing a space, comma or quote are quoted, with inner quotes doubled; other
  // entries are written bare.
  EXPECT_EQ(ToDelimitedText(list), "plain,\"with space\",\"comma,inside\",\"quote\"\"inside\",x");
  EXPECT_EQ(FromDelimitedText(ToDelimitedText(list)), list);
  // When reading, an unquoted space splits an entry and empty entries are dropped.
  EXPECT_EQ(FromDelimitedText("a b,,c"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ferrodisk
