// Small routines shared by every subsystem: file-name tokens and server paths, shell folders,
// the autostart entry, opening documents, the file-system driver's status, versions, key texts,
// agent detection and text helpers. The XML value helpers live in uXmlUtils.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>

namespace ferrodisk {

// ---- File-name tokens and server paths -------------------------------------------------------

// Server name to volume name: each of " * / : < > ? \ | becomes its four-character token
// ("$qt$", "$ak$", "$fs$", "$cl$", "$lt$", "$gt$", "$qn$", "$bs$", "$pp$").
std::string EncodeFileName(const std::string& Name);
// Volume name or path back to server characters; tokens match ignoring letter case.
std::string DecodeFileName(const std::string& Text);
// Every "\" becomes "/" and every "/" becomes "\". A volume path puts "\" between names and
// carries a "\" inside a name as "/" (no name on a Linux volume holds "/"), so this turns a
// volume path into a local or server one and back.
std::string SwapSlashes(const std::string& Path);
// A volume path written with tokens, as stored settings (blocked names) hold it: "\" stays
// the separator, each name is in EncodeFileName's form.
std::string TokenVolumePath(const std::string& VolumePath);
// Appends "/" unless present; an empty path gives "/".
std::string IncludeTrailingSlash(const std::string& Path);
// Text after the last "/", or the whole text.
std::string ExtractServerFileName(const std::string& Path);
// Text before the last "/"; "/" for "/name"; empty when there is no "/".
std::string ExtractServerParent(const std::string& Path);

// A point in time counted in days since 1899-12-30, fractions for the time of day.
using TDateTime = double;
// Truncates to a whole second (towards zero).
TDateTime ClearMilliseconds(TDateTime Time);
std::chrono::system_clock::time_point ClearMilliseconds(std::chrono::system_clock::time_point Time);

// ---- Server addresses ------------------------------------------------------------------------

// "host", "host:port", an IPv6 literal alone ("::1") or in brackets ("[::1]", "[::1]:port").
struct TServerAddress {
  std::string Host;   // without brackets
  int Port = 0;       // 0 when the text names none
  bool BadForm = false;  // no host, an unclosed bracket, text after it, or colons that are no IPv6 address
  bool BadPort = false;  // a port that is not a number from 1 to 65535
};
TServerAddress SplitServerAddress(const std::string& Text);
// The text SplitServerAddress reads back: ":port" added unless Port is 22, an IPv6 literal
// then in brackets.
std::string JoinServerAddress(const std::string& Host, int Port);

// ---- Shell folders and files -----------------------------------------------------------------

// Folder identifiers; on Linux they map to the XDG base directories.
enum TShellFolder : int {
  CSIDL_STARTUP = 0x0007,        // $XDG_CONFIG_HOME/autostart
  CSIDL_APPDATA = 0x001A,        // $XDG_CONFIG_HOME, else ~/.config
  CSIDL_LOCAL_APPDATA = 0x001C,  // $XDG_STATE_HOME, else ~/.local/state
  CSIDL_COMMON_APPDATA = 0x0023, // first folder of $XDG_CONFIG_DIRS, else /etc/xdg
};
// The folder's path with a trailing "/"; empty when it cannot be determined. Does not create it.
std::string GetShellFolder(TShellFolder Folder);

// The autostart entry "<autostart>/Ferrodisk 2017.desktop": runs Target with "/startup", plus
// " /silent" when Silent and this process runs a command.
void CreateStartupShortcut(const std::string& Target, bool Silent);
void DeleteStartupShortcut();
bool StartupShortcutExists();
std::string StartupShortcutFileName();
// Writes a desktop entry to LinkFile (".desktop" appended when it has no extension). Arguments
// are separated by blanks. IconIndex and RunAsAdministrator have no Linux meaning and are
// ignored. Throws std::runtime_error when the file cannot be written.
void CreateShortcut(const std::string& Target, const std::string& Description,
                    const std::string& Arguments, int IconIndex, const std::string& IconPath,
                    bool RunAsAdministrator, const std::string& LinkFile);

// Opens a file, folder or web address with the desktop's default handler (xdg-open, started
// without a shell; the child is reaped in the background). False when it cannot be started.
bool OpenDocument(const std::string& Target);
// The help folder: <program folder>/../share/ferrodisk/help when installed, the source tree's
// data/help for a program run from its build tree, else ferrodisk/help in the XDG data folders.
// Empty when none holds the pages.
std::string HelpFolder();
// "file://<help folder>/<HelpFile>" (HelpFile may end in "#anchor"); empty when the page is
// not there.
std::string HelpPageAddress(const std::string& HelpFile);
// Opens the help page HelpFile (such as "pg_quickstart.htm#select-key") in the desktop's
// browser; logs a warning when the page is not installed, and nothing when HelpFile is empty.
void OpenHelp(const std::string& HelpFile);
// Logs and opens CurrentDisk + OpenFolder (a volume path, "\" separators) in the file manager.
void ExploreDrive(const std::string& CurrentDisk, const std::string& OpenFolder);
// True when the folder holds no entry, or cannot be listed.
bool IsFolderEmpty(const std::string& Folder);
// True when Path names something that is not a folder (a key file, a library).
bool FileExists(const std::string& Path);

// ---- Command-line failures -------------------------------------------------------------------

// Shows a command-line error to the user: through the handler when one is set, otherwise
// as "Ferrodisk 2017: <text>" on stderr (the user interface sets a box, uCommands.h).
using TErrorBoxHandler = std::function<void(const std::string& Text)>;
void SetCommandLineErrorBox(TErrorBoxHandler Handler);
void ShowCommandLineError(const std::string& Text);
// Logs Message (ERROR), shows it unless Silent, and ends the process with ExitCode through the
// normal exit path (exit procedures and destructors of statics run).
[[noreturn]] void FailCommandLine(int ExitCode, const std::string& Message);

// ---- Keys ------------------------------------------------------------------------------------

// Text for an error code of key loading (3329..3339), or the generic text with the code.
std::string KeyErrorText(int Code);
// "Failed to load the key file. Reason:\r\n" + KeyErrorText(Code).
std::string KeyLoadErrorText(int Code);
// Fingerprint bytes (an MD5 digest) as upper-case hex pairs separated by single blanks.
std::string KeyFingerprintText(std::span<const std::uint8_t> Fingerprint);
// Today's local date as "yyyy-mm-dd": the comment of a server key when it is added.
std::string TodayText();

// ---- Driver and versions ---------------------------------------------------------------------

using TVersion = std::array<std::uint16_t, 4>;

// What the file-system driver looks like on this machine: FUSE is "installed" when /dev/fuse
// exists, and "running" when this process can open it and mount (root or fusermount3 present).
struct TDriverStatus {
  bool Installed = false;
  bool CanMount = false;  // root, or the setuid helper fusermount3 is there
  TVersion Version{};   // libfuse's version, fourth part 0
  int State = 0;        // service-state number: 1 stopped, 4 running
};
TDriverStatus GetDriverStatus();
// "Driver installed: none" or "Driver installed: %d.%d.%d.%d, state: %s".
std::string DriverStatusText();
std::string DriverStateText(int State);
// Logs the check and fills Version when the driver is installed.
bool GetDriverVersion(TVersion& Version);

// The version of a file. Only our own executable carries one (the build's version); any other
// file gives "n/a".
std::string FileVersionText(const std::string& Path, bool ThreeParts);
// The running program's version text, "major.minor.release.build".
std::string ProgramVersionText();
bool ParseVersion(const std::string& Text, TVersion& Version);
std::string FormatVersion(const TVersion& Version, bool FourParts);
// B's part minus A's part at the first difference; 0 when equal.
int CompareVersions(const TVersion& A, const TVersion& B, bool ThreeOnly);

// ---- Session end -----------------------------------------------------------------------------

// Asks the session manager to hold off the end of the session while a drive is connected, with
// Reason shown to the user, and lets it go again. On Linux this is a logind "shutdown" inhibitor
// taken over D-Bus; the user interface, which owns the D-Bus connection, installs the handler.
// Without a handler both do nothing and return false.
using TShutdownBlocker = std::function<bool(std::uintptr_t Window, const std::string* Reason)>;
void SetShutdownBlocker(TShutdownBlocker Blocker);
bool SetShutdownBlockReason(std::uintptr_t Window, const std::string& Reason);
bool ClearShutdownBlockReason(std::uintptr_t Window);

// ---- Other -----------------------------------------------------------------------------------

// True when SSH_AUTH_SOCK names a socket that accepts a connection, or when SSH_AUTH_PID names
// a live process and SSH_AUTH_SOCK is not empty.
bool IsAuthAgentAvailable();
// Name with " * + , / : ; < = > ? [ \ ] | replaced by "_".
std::string MakeShareName(const std::string& Name);
// Short byte-size text: "532 bytes", "1.30 KB", "22.9 KB", "2.28 MB" (three significant
// digits, truncated).
std::string FormatByteSize(std::int64_t Size);
std::string ReplaceChar(const std::string& Text, char Old, char New);
// Fills each "%s" of a string-table text with the next argument ("%%" gives "%").
std::string FormatText(const std::string& Format, std::initializer_list<std::string> Args);
// Equal ignoring the case of ASCII letters.
bool SameText(const std::string& A, const std::string& B);
// Text begins with Prefix, ignoring the case of ASCII letters.
bool StartsWithText(const std::string& Text, const std::string& Prefix);
// A to Z lower-cased; every other byte (UTF-8 included) stays as it is.
char LowerAscii(char C) noexcept;
std::string LowerAscii(std::string Text);

}  // namespace ferrodisk
