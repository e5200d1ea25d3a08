// Every command and switch the program accepts, in one table. The usage text, the man page
// check and the shell completion all come from it, and the profile editor can only read a
// switch that is listed here (TSwitchName fails to compile otherwise).
#pragma once

#include <string_view>

namespace ferrodisk {

// The commands a switch belongs to.
enum TCommandSet : unsigned {
  csMain = 1u << 0,    // no command: the main window
  csStart = 1u << 1,
  csStop = 1u << 2,
  csNew = 1u << 3,
  csSet = 1u << 4,
  csDelete = 1u << 5,
  csEdit = csNew | csSet,
  csAny = csMain | csStart | csStop | csNew | csSet | csDelete,
};

struct TCommandInfo {
  std::string_view Name;
  std::string_view Help;
};

struct TSwitchInfo {
  std::string_view Name;   // lower case, as the parser stores it
  unsigned Commands;       // TCommandSet bits
  // The value's form for the reader: empty when the switch takes none; in brackets when the
  // value may be left out ("/dotnames" alone means on).
  std::string_view Value;
  std::string_view Help;
};

inline constexpr TCommandInfo kCommands[] = {
    {"start", "connect a profile and keep its drive mounted until stopped"},
    {"stop", "ask the running instance of a profile to disconnect and end"},
    {"new", "create a profile (needs /profile and /server)"},
    {"set", "change options of a profile"},
    {"delete", "delete a profile"},
    {"list", "print the names of the profiles, one per line"},
    {"help", "print this text (also --help, -h, /?)"},
    {"version", "print the versions of Ferrodisk, libssh, libfuse and OpenSSL (also --version)"},
};

// A name may be listed twice for different commands ("timeout").
inline constexpr TSwitchInfo kSwitches[] = {
    // Which profile.
    {"profile", csStart | csStop | csEdit | csDelete, "NAME", "the profile's name"},
    // start and stop.
    {"fork", csStart, "", "start the profile's instance in the background and return its result once the drive is online or has failed"},
    {"noui", csStart, "", "no window and no tray icon (for services and scripts)"},
    {"noexplore", csStart, "", "do not open the file manager on the drive"},
    {"timeout", csStart | csStop, "SECONDS", "with /fork or /wait: how long to wait, 0 to 300 (default 300)"},
    {"wait", csStop, "", "wait until the instance has ended"},
    {"launcher", csStart, "ID", "internal: set by /fork for the instance it starts"},
    {"startup", csMain, "", "start hidden (used by the desktop session's autostart entry)"},
    // Profile options of new and set.
    {"server", csNew, "HOST[:PORT]", "the SSH server; an IPv6 address takes a port in brackets: [::1]:2222"},
    {"port", csEdit, "1-65535", "SSH port"},
    {"login", csEdit, "USER", "user name on the server"},
    {"key", csEdit, "FILE", "authenticate with this private key file"},
    {"keypassword", csEdit, "TEXT", "pass phrase of the key file (with /key)"},
    {"token", csEdit, "LIBRARY", "authenticate with a key on a PKCS#11 token, through this library"},
    {"tokenpin", csEdit, "PIN", "PIN of the token (with /token)"},
    {"authagent", csEdit, "", "authenticate with a key of the SSH agent"},
    {"password", csEdit, "TEXT", "authenticate with this password"},
    {"keyboard", csEdit, "", "keyboard-interactive authentication"},
    {"letter", csEdit, "first|last|A-Z", "drive letter: the drive appears as ~/Drives/LETTER (or under $FERRODISK_DRIVES_DIR)"},
    {"folder", csEdit, "DIR", "mount on this empty folder instead (without /letter)"},
    {"type", csEdit, "network|fixed|removable", "kind of drive"},
    {"access", csEdit, "public|private", "whether other local users may use the drive"},
    {"root", csEdit, "home|root|PATH", "server folder shown as the drive"},
    {"open", csEdit, "[off|FOLDER]", "open the file manager on this folder of the drive when online"},
    {"nocache", csEdit, "[off|content,info]", "turn off caching of file content, file information, or neither"},
    {"dotnames", csEdit, "[on|off]", "show names beginning with a dot"},
    {"renametarget", csEdit, "[on|off]", "move an existing target aside before renaming onto it"},
    {"readonly", csEdit, "[on|off]", "mount read-only"},
    {"ignorefterrors", csEdit, "[off|on]", "ignore failures to set file times"},
    {"timeout", csEdit, "off|5-300", "seconds a request may wait for the server"},
    {"ipv6", csEdit, "[on|off]", "also use IPv6 addresses"},
    {"reconnect", csEdit, "[off|ATTEMPTS,SECONDS]", "reconnect after a dropped connection: attempts 1-100, seconds between them 1-3600 (either may be left out)"},
    {"keepalive", csEdit, "off|1-120", "send a keep-alive every so many minutes"},
    {"sftpversions", csEdit, "LIST", "SFTP versions that may be used, such as 3,4,5,6 (each 2-6)"},
    {"charset", csEdit, "default|NAME", "character set of file names on the server"},
    {"compression", csEdit, "off|1-9", "SSH compression level"},
    {"queryspace", csEdit, "[on|off]", "ask the server for its free space"},
    {"exclusivemode", csEdit, "[on|off]", "open files exclusively on the server (SFTP 6)"},
    {"compatible", csEdit, "[on|off]", "slower, more conservative connection settings"},
    {"serverkey", csEdit, "accept|any|FILE", "trust the first key seen, any key (unsafe), or the key in this public-key file"},
    {"serverpath", csEdit, "[on|off|PATH]", "start this SFTP server program instead of the subsystem"},
    {"proxy", csEdit, "off|socks4|socks5|https", "connect through a proxy"},
    {"proxyauth", csEdit, "off|basic|digest|ntlm", "authentication of an https proxy"},
    {"proxyhost", csEdit, "HOST", "proxy host (required with /proxy)"},
    {"proxyport", csEdit, "1-65535", "proxy port"},
    {"proxylogin", csEdit, "USER", "user name at the proxy"},
    {"proxypassword", csEdit, "TEXT", "password at the proxy"},
    // Every command.
    {"silent", csAny, "", "no message boxes: results only in the exit code and the log"},
    {"log", csAny, "", "write a log file (slows the drive down; for diagnosis)"},
    {"loglocks", csAny, "", "with /log: also log the drive's lock traffic"},
    {"dump", csAny, "", "write the SSH library's diagnostic dump beside the log"},
    {"nosavepwd", csAny, "", "never save passwords, pass phrases or PINs in profiles"},
    {"skipbugcheck", csAny, "", "skip the check for servers with known defects"},
};

consteval bool IsKnownSwitch(std::string_view Name) {
  for (const TSwitchInfo& S : kSwitches)
    if (S.Name == Name) return true;
  return false;
}

// A switch name checked against the table when the program is compiled.
struct TSwitchName {
  consteval TSwitchName(const char* Text) : Name(Text) {
    if (!IsKnownSwitch(Text)) throw "a switch missing from kSwitches in shell/uSwitches.h";
  }
  const char* Name;
  operator const char*() const { return Name; }
};

// The switch named Name (lower case) for Command (a TCommandSet bit), or for any command when
// Command is 0; nullptr when the table has none.
const TSwitchInfo* FindSwitch(std::string_view Name, unsigned Command = 0);
// The switch takes a value that may not be left out.
constexpr bool SwitchNeedsValue(const TSwitchInfo& S) { return !S.Value.empty() && S.Value.front() != '['; }
// The TCommandSet bit of a command word ("" for the main instance); 0 for other words.
unsigned CommandBit(std::string_view CommandName);

}  // namespace ferrodisk
