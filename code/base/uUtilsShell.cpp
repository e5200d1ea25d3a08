// Shell folders, the autostart entry, opening documents, command-line failures.
#include <dirent.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/uGlobals.h"
#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "platform/ProcessControl.h"

// Passed to posix_spawnp so that the document handler inherits this process's environment.
extern char** environ;

namespace ferrodisk {

namespace {

// The help folder relative to the installed program's folder, and the source tree's folder for
// a program run from its build tree (both set by the build).
#ifndef FERRODISK_HELP_FROM_BINDIR
#define FERRODISK_HELP_FROM_BINDIR "../share/ferrodisk/help"
#endif
#ifndef FERRODISK_SOURCE_HELP_DIR
#define FERRODISK_SOURCE_HELP_DIR ""
#endif

// Prefers $HOME when it is absolute, else the password database entry for the real user. An empty
// result means there is no usable home, and callers treat empty as "folder unknown".
std::string HomeFolder() {
  const char* Home = std::getenv("HOME");
  if (Home && Home[0] == '/') return Home;
  // getpwuid_r needs caller storage for the entry's strings; if 16 KiB is not enough, the call
  // fails and no folder is returned.
  std::vector<char> Buf(16384);
  passwd Pw{};
  passwd* Result = nullptr;
  if (getpwuid_r(getuid(), &Pw, Buf.data(), Buf.size(), &Result) == 0 && Result &&
      Result->pw_dir && Result->pw_dir[0] == '/')
    return Result->pw_dir;
  return {};
}

// An XDG variable counts only when it holds an absolute path.
std::string XdgFolder(const char* Variable, const char* HomeRelative) {
  const char* Value = std::getenv(Variable);
  if (Value && Value[0] == '/') return Value;
  std::string Home = HomeFolder();
  // Without a home folder the result is empty rather than a relative path such as ".config".
  return Home.empty() ? std::string() : Home + "/" + HomeRelative;
}

// Leaves an empty text empty, so a missing folder is not turned into "/".
std::string WithSlash(const std::string& Path) {
  if (Path.empty()) return {};
  return Path.back() == '/' ? Path : Path + "/";
}

// Callbacks are copied out under their lock and called after it is released. A callback may
// therefore itself call SetShutdownBlocker or SetCommandLineErrorBox without deadlock.
std::mutex gBlockerLock;
TShutdownBlocker gBlocker;  // guarded by gBlockerLock

std::mutex gBoxLock;
TErrorBoxHandler gErrorBox;  // guarded by gBoxLock

// Desktop-entry values are single lines; control characters could add keys.
std::string EntryValue(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) continue;
    // Backslash is the escape character of desktop-entry values, so it is doubled to stand for
    // itself.
    if (C == '\\') Out += "\\\\";
    else Out += C;
  }
  return Out;
}

// One Exec argument: quoted when it holds reserved characters, "%" doubled for field codes.
std::string ExecArgument(const std::string& Arg) {
  static constexpr char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted so that it still counts as one argument, as "".
  bool Quote = Arg.empty() || Arg.find_first_of(kReserved) != std::string::npos;
  std::string Out;
  for (char C : Arg) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) continue;
    if (C == '%') Out += "%%";
    else if (Quote && (C == '"' || C == '`' || C == '$' || C == '\\')) Out += std::string("\\") + C;
    else Out += C;
  }
  return Quote ? "\"" + Out + "\"" : Out;
}

}  // namespace

// Maps CSIDL_APPDATA to the config home, CSIDL_LOCAL_APPDATA to the state home, CSIDL_STARTUP to
// its autostart folder and CSIDL_COMMON_APPDATA to the first system config folder. Each result
// ends in '/', and an empty result means no home could be found.
std::string GetShellFolder(TShellFolder Folder) {
  switch (Folder) {
    case CSIDL_APPDATA:
      return WithSlash(XdgFolder("XDG_CONFIG_HOME", ".config"));
    case CSIDL_LOCAL_APPDATA:
      return WithSlash(XdgFolder("XDG_STATE_HOME", ".local/state"));
    case CSIDL_STARTUP: {
      std::string Config = XdgFolder("XDG_CONFIG_HOME", ".config");
      return Config.empty() ? std::string() : Config + "/autostart/";
    }
    case CSIDL_COMMON_APPDATA: {
      const char* Dirs = std::getenv("XDG_CONFIG_DIRS");
      if (Dirs && *Dirs) {
        std::string All = Dirs;
        // Only the first entry of the colon list is used; a relative or empty first entry falls
        // back to /etc/xdg/.
        std::string First = All.substr(0, All.find(':'));
        if (!First.empty() && First[0] == '/') return WithSlash(First);
      }
      return "/etc/xdg/";
    }
  }
  return {};
}

// Empty when no config folder is known; CreateStartupShortcut, DeleteStartupShortcut and
// StartupShortcutExists all check for that.
std::string StartupShortcutFileName() {
  std::string Folder = GetShellFolder(CSIDL_STARTUP);
  return Folder.empty() ? std::string() : Folder + SAppTitle + ".desktop";
}

void CreateShortcut(const std::string& Target, const std::string& Description,
                    const std::string& Arguments, int IconIndex, const std::string& IconPath,
                    bool RunAsAdministrator, const std::string& LinkFile) {
  namespace fs = std::filesystem;
  fs::path Link = LinkFile;
  // A name with any extension keeps it; only an extensionless name gets ".desktop".
  if (!Link.has_extension()) Link += ".desktop";

  std::string Exec = ExecArgument(Target);
  size_t Pos = 0;
  // Arguments are split at spaces, with runs of spaces skipped, so an argument cannot itself
  // contain a space. Each piece is quoted on its own.
  while (Pos < Arguments.size()) {
    size_t Start = Arguments.find_first_not_of(' ', Pos);
    if (Start == std::string::npos) break;
    size_t End = Arguments.find(' ', Start);
    if (End == std::string::npos) End = Arguments.size();
    Exec += " " + ExecArgument(Arguments.substr(Start, End - Start));
    Pos = End;
  }

  std::string Text = "[Desktop Entry]\nType=Application\n";
  // The entry's display name is the link file's name without its extension.
  Text += "Name=" + EntryValue(Link.stem().string()) + "\n";
  if (!Description.empty()) Text += "Comment=" + EntryValue(Description) + "\n";
  Text += "Exec=" + EntryValue(Exec) + "\n";
  if (!IconPath.empty()) Text += "Icon=" + EntryValue(IconPath) + "\n";
  Text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";

  std::error_code Ec;
  // Errors here are not reported directly; a missing folder makes the write below fail and throw.
  if (Link.has_parent_path()) fs::create_directories(Link.parent_path(), Ec);
  // Written beside the target and renamed, so a failure never leaves half an entry.
  fs::path Temp = Link;
  // The process id in the temp name keeps two processes writing the same link from sharing one
  // temp file.
  Temp += ".tmp" + std::to_string(getpid());
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    Out << Text;
    Out.flush();
    // Checked after the flush, so errors buffered in the stream are caught before the rename.
    if (!Out) {
      fs::remove(Temp, Ec);
      throw std::runtime_error("Cannot write the shortcut file " + Link.string());
    }
  }
  fs::rename(Temp, Link, Ec);
  if (Ec) {
    fs::remove(Temp, Ec);
    throw std::runtime_error("Cannot write the shortcut file " + Link.string());
  }
}

void CreateStartupShortcut(const std::string& Target, bool Silent) {
  std::string File = StartupShortcutFileName();
  if (File.empty()) return;
  std::string Arguments = "/startup";
  // "/silent" is added only when the caller asks for it and CommandMode is also set.
  if (Silent && CommandMode) Arguments += " /silent";
  try {
    CreateShortcut(Target, SAppDescription, Arguments, 0, {}, false, File);
  } catch (const std::exception& E) {
    LogError(E.what());
  }
}

void DeleteStartupShortcut() {
  std::string File = StartupShortcutFileName();
  if (File.empty()) return;
  std::error_code Ec;
  std::filesystem::remove(File, Ec);
}

bool StartupShortcutExists() {
  std::string File = StartupShortcutFileName();
  std::error_code Ec;
  // An empty file name means there is no entry, and a directory at that path does not count.
  return !File.empty() && std::filesystem::is_regular_file(File, Ec);
}

bool OpenDocument(const std::string& Target) {
  const char* Argv[] = {"xdg-open", Target.c_str(), nullptr};
  pid_t Pid = -1;
  // Returns false only if xdg-open could not be started. A handler that fails later is not seen,
  // so true does not mean the document opened.
  if (posix_spawnp(&Pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(Argv), environ) != 0)
    return false;
  // The handler may outlive us; a detached reaper keeps it from becoming a zombie meanwhile.
  std::thread([Pid] {
    int Status = 0;
    // Retries only on EINTR; any other error ends the reaper.
    while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Looks for a folder holding index.htm in this order: beside the executable, then the source tree
// folder if the build set one, then the user data folder, then each absolute entry of
// XDG_DATA_DIRS. The first hit wins and is normalized to resolve "..". The result is empty when no
// candidate has the file.
std::string HelpFolder() {
  std::vector<std::string> Candidates;
  const std::string Program = OwnExecutablePath();
  if (!Program.empty())
    Candidates.push_back(Program.substr(0, Program.rfind('/') + 1) + FERRODISK_HELP_FROM_BINDIR);
  if (FERRODISK_SOURCE_HELP_DIR[0]) Candidates.emplace_back(FERRODISK_SOURCE_HELP_DIR);
  std::string DataHome = XdgFolder("XDG_DATA_HOME", ".local/share");
  if (!DataHome.empty()) Candidates.push_back(DataHome + "/ferrodisk/help");
  const char* DataDirs = std::getenv("XDG_DATA_DIRS");
  std::string Dirs = DataDirs && *DataDirs ? DataDirs : "/usr/local/share:/usr/share";
  // Using <= visits the segment after a trailing colon too; empty and relative segments are
  // skipped.
  for (std::size_t Start = 0; Start <= Dirs.size();) {
    std::size_t Colon = std::min(Dirs.find(':', Start), Dirs.size());
    std::string Dir = Dirs.substr(Start, Colon - Start);
    if (!Dir.empty() && Dir[0] == '/') Candidates.push_back(Dir + "/ferrodisk/help");
    Start = Colon + 1;
  }
  for (const std::string& Folder : Candidates) {
    std::error_code Ec;
    if (std::filesystem::is_regular_file(Folder + "/index.htm", Ec))
      return std::filesystem::weakly_canonical(Folder, Ec).string();
  }
  return {};
}

std::string HelpPageAddress(const std::string& HelpFile) {
  const std::string Folder = HelpFolder();
  const std::string Page = HelpFile.substr(0, HelpFile.find('#'));
  std::error_code Ec;
  // A page containing '/' is refused, so only files directly in the help folder can be opened.
  if (Folder.empty() || Page.empty() || Page.find('/') != std::string::npos ||
      !std::filesystem::is_regular_file(Folder + "/" + Page, Ec))
    return {};
  return "file://" + Folder + "/" + HelpFile;
}

void OpenHelp(const std::string& HelpFile) {
  if (HelpFile.empty()) return;
  const std::string Address = HelpPageAddress(HelpFile);
  if (Address.empty()) {
    LogWarning("Help page not found: " + HelpFile);
    return;
  }
  OpenDocument(Address);
}

void ExploreDrive(const std::string& CurrentDisk, const std::string& OpenFolder) {
  LogInfo("Opening Windows Explorer on " + CurrentDisk + OpenFolder);
  if (CurrentDisk.empty()) return;
  // Backslashes in OpenFolder become slashes. Where the joined parts would meet as "//", one slash
  // is dropped, so "/mnt/x/" and "\docs" give "/mnt/x/docs".
  std::string Folder = SwapSlashes(OpenFolder);
  std::string Target = CurrentDisk;
  if (!Folder.empty() && Folder.front() == '/' && !Target.empty() && Target.back() == '/')
    Target.pop_back();
  OpenDocument(Target + Folder);
}

bool FileExists(const std::string& Path) {
  std::error_code Ec;
  // True for anything that exists and is not a directory; false on any error.
  return std::filesystem::exists(Path, Ec) && !std::filesystem::is_directory(Path, Ec);
}

bool IsFolderEmpty(const std::string& Folder) {
  DIR* Dir = opendir(Folder.c_str());
  // A folder that cannot be opened is reported as empty.
  if (!Dir) return true;
  bool Empty = true;
  while (dirent* Entry = readdir(Dir)) {
    std::string Name = Entry->d_name;
    if (Name != "." && Name != "..") {
      Empty = false;
      break;
    }
  }
  closedir(Dir);
  return Empty;
}

void SetShutdownBlocker(TShutdownBlocker Blocker) {
  std::lock_guard Guard(gBlockerLock);
  gBlocker = std::move(Blocker);
}

// Reason given: take the block; nullptr: release it.
static bool CallShutdownBlocker(std::uintptr_t Window, const std::string* Reason) {
  TShutdownBlocker Blocker;
  {
    std::lock_guard Guard(gBlockerLock);
    Blocker = gBlocker;
  }
  // Without a registered blocker, the request reports false.
  return Blocker ? Blocker(Window, Reason) : false;
}

bool SetShutdownBlockReason(std::uintptr_t Window, const std::string& Reason) {
  return CallShutdownBlocker(Window, &Reason);
}

bool ClearShutdownBlockReason(std::uintptr_t Window) { return CallShutdownBlocker(Window, nullptr); }

void SetCommandLineErrorBox(TErrorBoxHandler Handler) {
  std::lock_guard Guard(gBoxLock);
  gErrorBox = std::move(Handler);
}

// Without a registered handler, the text goes to stderr prefixed by SAppTitle and is flushed so it
// appears before a following exit.
void ShowCommandLineError(const std::string& Text) {
  TErrorBoxHandler Box;
  {
    std::lock_guard Guard(gBoxLock);
    Box = gErrorBox;
  }
  if (Box) {
    Box(Text);
  } else {
    std::fprintf(stderr, "%s: %s\n", SAppTitle, Text.c_str());
    std::fflush(stderr);
  }
}

// Always logs; the message box or stderr text is skipped while the global Silent is set. std::exit
// does not return; it runs static destructors but not those of live locals.
void FailCommandLine(int ExitCode, const std::string& Message) {
  LogError(Message);
  if (!Silent) ShowCommandLineError(Message);
  std::exit(ExitCode);
}

}  // namespace ferrodisk
