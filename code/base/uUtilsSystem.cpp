// The file-system driver's status, versions, key texts and agent detection.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"

namespace ferrodisk {

namespace {

// access checks against the real user and group ids.
bool IsExecutable(const std::string& Path) {
  return !Path.empty() && ::access(Path.c_str(), X_OK) == 0;
}

// Searches each non-empty PATH entry for an executable fusermount3, using a default list when PATH
// is unset or empty. It then tries two fixed locations.
bool FusermountPresent() {
  const char* PathVar = std::getenv("PATH");
  std::string Paths = PathVar && *PathVar ? PathVar : "/usr/local/bin:/usr/bin:/bin";
  size_t Start = 0;
  while (Start <= Paths.size()) {
    size_t End = Paths.find(':', Start);
    if (End == std::string::npos) End = Paths.size();
    std::string Dir = Paths.substr(Start, End - Start);
    if (!Dir.empty() && IsExecutable(Dir + "/fusermount3")) return true;
    Start = End + 1;
  }
  return IsExecutable("/usr/bin/fusermount3") || IsExecutable("/bin/fusermount3");
}

// True while the process exists and is not a zombie.
bool ProcessAlive(pid_t Pid) {
  if (Pid <= 0) return false;
  // EPERM means the process exists but belongs to another user, so it still counts as running.
  if (::kill(Pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (Stat && std::getline(Stat, Line)) {
    // The state letter follows the last ')' because the command name in parentheses may itself
    // hold ')' or spaces. If /proc cannot be read, the process is counted as alive.
    size_t P = Line.rfind(')');
    if (P != std::string::npos && P + 2 < Line.size()) {
      char State = Line[P + 2];
      if (State == 'Z' || State == 'X') return false;
    }
  }
  return true;
}

bool SocketAcceptsConnection(const std::string& Path) {
  sockaddr_un Addr{};
  // The zero-initialized sun_path keeps a NUL after the copied path, which is why the path must be
  // strictly shorter than the field.
  if (Path.empty() || Path.size() >= sizeof Addr.sun_path) return false;
  Addr.sun_family = AF_UNIX;
  std::memcpy(Addr.sun_path, Path.c_str(), Path.size());
  int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  int Rc;
  do {
    Rc = ::connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
  } while (Rc != 0 && errno == EINTR);
  ::close(Fd);
  return Rc == 0;
}

}  // namespace

// Installed requires /dev/fuse to be a character device; otherwise the default status is returned.
// The version is libfuse's package version with the fourth part zeroed. State is 4 ("running")
// only when the device opens for reading and writing and mounting is possible, otherwise 1
// ("stopped").
TDriverStatus GetDriverStatus() {
  TDriverStatus Status;
  struct stat St{};
  if (::stat("/dev/fuse", &St) != 0 || !S_ISCHR(St.st_mode)) return Status;
  Status.Installed = true;
  ParseVersion(fuse_pkgversion(), Status.Version);
  Status.Version[3] = 0;
  int Fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  bool Usable = Fd >= 0;
  if (Fd >= 0) ::close(Fd);
  // Root can mount directly; other users need the fusermount3 helper.
  Status.CanMount = ::geteuid() == 0 || FusermountPresent();
  Status.State = Usable && Status.CanMount ? 4 : 1;
  return Status;
}

std::string DriverStateText(int State) {
  switch (State) {
    case 1: return "stopped";
    case 2: return "start pending";
    case 3: return "stop pending";
    case 4: return "running";
    case 5: return "continue pending";
    case 6: return "pause pending";
    case 7: return "paused";
  }
  char Buf[32];
  // For example, 9 gives "unknown (0x00000009)".
  std::snprintf(Buf, sizeof Buf, "unknown (0x%.8x)", static_cast<unsigned>(State));
  return Buf;
}

std::string DriverStatusText() {
  TDriverStatus Status = GetDriverStatus();
  if (!Status.Installed) return "Driver installed: none";
  char Buf[96];
  std::snprintf(Buf, sizeof Buf, "%d.%d.%d.%d, state: %s", Status.Version[0], Status.Version[1],
                Status.Version[2], Status.Version[3], DriverStateText(Status.State).c_str());
  return std::string("Driver installed: ") + Buf;
}

// Fills Version only when the driver is present; on false, Version is left untouched.
bool GetDriverVersion(TVersion& Version) {
  LogInfo("Check for current driver version");
  TDriverStatus Status = GetDriverStatus();
  if (!Status.Installed) {
    LogInfo("\tdriver not found");
    return false;
  }
  Version = Status.Version;
  LogInfo("\tdriver found: " + FormatVersion(Version, true));
  return true;
}

std::string ProgramVersionText() {
#ifdef FERRODISK_VERSION
  TVersion V{};
  if (ParseVersion(FERRODISK_VERSION, V)) return FormatVersion(V, true);
#endif
  return SNotAvailable;
}

std::string FileVersionText(const std::string& Path, bool ThreeParts) {
  std::error_code Ec;
  // Only the running executable has a known version; any other path, or a failed comparison, gives
  // SNotAvailable.
  if (!std::filesystem::equivalent(Path, "/proc/self/exe", Ec) || Ec) return SNotAvailable;
#ifdef FERRODISK_VERSION
  TVersion V{};
  if (ParseVersion(FERRODISK_VERSION, V)) return FormatVersion(V, !ThreeParts);
#endif
  return SNotAvailable;
}

bool ParseVersion(const std::string& Text, TVersion& Version) {
  Version = TVersion{};
  size_t Pos = 0;
  for (int Part = 0; Part < 4; ++Part) {
    size_t Dot = Text.find('.', Pos);
    std::string Item = Text.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos);
    // Whole-text integer, as the string-to-integer conversion of the original routine.
    char* End = nullptr;
    errno = 0;
    long long Value = Item.empty() ? 0 : std::strtoll(Item.c_str(), &End, 10);
    // strtoll skips leading whitespace and accepts a sign, so this first-byte test rejects " 3"
    // while "+3" still passes.
    bool Ok = !Item.empty() && End && *End == '\0' && errno == 0 &&
              !std::isspace(static_cast<unsigned char>(Item[0])) && Value >= INT32_MIN &&
              Value <= INT32_MAX;
    if (!Ok) return Part > 0;
    Version[Part] = static_cast<std::uint16_t>(Value & 0xFFFF);
    if (Dot == std::string::npos) return true;
    Pos = Dot + 1;
  }
  return true;
}

std::string FormatVersion(const TVersion& Version, bool FourParts) {
  std::string Text = std::to_string(Version[0]) + "." + std::to_string(Version[1]) + "." +
                     std::to_string(Version[2]);
  if (FourParts) Text += "." + std::to_string(Version[3]);
  return Text;
}

// Returns B minus A for the first part that differs, so a positive result means B is newer. A =
// 1.2.3 and B = 1.4.0 give 2.
int CompareVersions(const TVersion& A, const TVersion& B, bool ThreeOnly) {
  int Count = ThreeOnly ? 3 : 4;
  for (int I = 0; I < Count; ++I)
    if (A[I] != B[I]) return static_cast<int>(B[I]) - static_cast<int>(A[I]);
  return 0;
}

std::string KeyErrorText(int Code) {
  switch (Code) {
    case 0x0D01: return SKeyInvalidPublic;
    case 0x0D02: return SKeyInvalidPrivate;
    case 0x0D03: return SKeyReadFailed;
    case 0x0D05: return SKeyAlgorithmUnsupported;
    case 0x0D08: return SKeyNoPrivate;
    case 0x0D09: return SKeyBadPassword;
    case 0x0D0A: return SKeyUnsupportedPem;
    case 0x0D0B: return SKeyUnsupportedCurve;
  }
  char Buf[96];
  // Codes without their own text are shown as a number through the resource's format.
  std::snprintf(Buf, sizeof Buf, SKeyLoadFailedCode, static_cast<unsigned>(Code));
  return Buf;
}

std::string KeyLoadErrorText(int Code) {
  std::string Text = SKeyLoadFailed;
  // Puts the code's text in place of the first "%s" in SKeyLoadFailed.
  return Text.replace(Text.find("%s"), 2, KeyErrorText(Code));
}

std::string TodayText() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  ::localtime_r(&Now, &Local);
  char Text[16];
  std::strftime(Text, sizeof Text, "%Y-%m-%d", &Local);
  return Text;
}

// Writes each byte as two upper-case hex digits, separated by spaces, so {0xAB, 0x01} gives "AB
// 01".
std::string KeyFingerprintText(std::span<const std::uint8_t> Fingerprint) {
  std::string Text;
  char Buf[4];
  for (std::uint8_t B : Fingerprint) {
    if (!Text.empty()) Text += ' ';
    std::snprintf(Buf, sizeof Buf, "%02X", B);
    Text += Buf;
  }
  return Text;
}

// A socket that accepts a connection is enough. Otherwise the agent counts as available only if
// SSH_AUTH_PID holds a valid positive number of a live process and SSH_AUTH_SOCK is set at all.
bool IsAuthAgentAvailable() {
  const char* Sock = std::getenv("SSH_AUTH_SOCK");
  bool HasSock = Sock && *Sock;
  if (HasSock && SocketAcceptsConnection(Sock)) return true;
  const char* PidText = std::getenv("SSH_AUTH_PID");
  if (!PidText) return false;
  char* End = nullptr;
  errno = 0;
  long Pid = std::strtol(PidText, &End, 10);
  if (End == PidText || *End != '\0' || errno != 0 || Pid <= 0 || Pid > INT32_MAX) return false;
  return ProcessAlive(static_cast<pid_t>(Pid)) && HasSock;
}

}  // namespace ferrodisk
