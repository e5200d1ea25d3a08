#include "base/uLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/uGlobals.h"
#include "base/uResources.h"
#include "base/uUtils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ferrodisk {

namespace {

constexpr off_t kRestartSize = 102400;
const char* const kLevelNames[] = {"INFO", "WARN", "ERROR"};

// Re-entrant: LogClose writes its last line while holding it.
std::recursive_mutex gLogLock;
// Guarded by gLogLock; gLogOpen is also read without it to drop writes cheaply.
int gLogFd = -1;
std::string gLogFileName;
std::atomic<bool> gLogOpen{false};

std::mutex gDumpLock;
bool gDumpConfigured = false;  // guarded by gDumpLock
TDumpConfigurer gDumpConfigurer;  // guarded by gDumpLock

std::string BaseName(const std::string& Name) {
  return Name.empty() ? std::string(SDefaultBaseName) : EncodeFileName(Name);
}

// "<local app data>/Ferrodisk/", created with its parents; empty when impossible. Logs and
// dumps name the server, the login and the user's files: the folder is the user's alone, also
// when an earlier version left it open to others.
std::string LogFolder() {
  std::string Root = GetShellFolder(CSIDL_LOCAL_APPDATA);
  if (Root.empty()) return {};
  std::string Folder = Root + SDefaultBaseName;
  std::error_code Ec;
  std::filesystem::create_directories(Root, Ec);
  ::mkdir(Folder.c_str(), 0700);
  struct stat St{};
  if (::lstat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return {};
  if (St.st_uid == ::geteuid() && (St.st_mode & 077) != 0) ::chmod(Folder.c_str(), St.st_mode & 0700);
  return Folder + "/";
}

bool WriteAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t N = ::write(Fd, Data, Size);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

// The calling thread's id, asked of the kernel once per thread (and again in a forked child,
// whose copy of the parent's thread's cache would be wrong).
std::atomic<unsigned> gForks{0};
[[maybe_unused]] const int gForkHook = pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
pid_t ThreadId() {
  thread_local pid_t Tid = 0;
  thread_local unsigned Forks = 0;
  const unsigned Now = gForks.load(std::memory_order_relaxed);
  if (Tid == 0 || Forks != Now) {
    Tid = ::gettid();
    Forks = Now;
  }
  return Tid;
}

std::string FormatLine(int Level, const std::string& Text, bool WithHeader) {
  if (!WithHeader) return Text + "\r\n";
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  // The local time of the second, worked out once per second and thread.
  thread_local time_t LocalSecond = -1;
  thread_local tm Local{};
  if (Now.tv_sec != LocalSecond) {
    localtime_r(&Now.tv_sec, &Local);
    LocalSecond = Now.tv_sec;
  }
  if (Level < llInfo || Level > llError) Level = llInfo;
  char Head[64];
  std::snprintf(Head, sizeof Head, "%02d:%02d:%02d.%03ld\t%04lX\t%s\t", Local.tm_hour,
                Local.tm_min, Local.tm_sec, Now.tv_nsec / 1000000L,
                static_cast<unsigned long>(ThreadId()), kLevelNames[Level]);
  return Head + Text + "\r\n";
}

// Every line is written at once (a batch's when it ends or its thread waits), so a process that
// dies keeps all it logged outside a batch. Pushing each to the disk cost a sync per line (a
// listing with the log on took 40 times as long); the disk is now asked at most once a second,
// and at once for warnings, errors and the last line, so a machine that fails loses at most the
// last second of information lines.
constexpr auto kSyncInterval = std::chrono::seconds(1);
std::chrono::steady_clock::time_point gLastSync;  // guarded by gLogLock

// Lines of a batch not written yet, in the order they were logged; guarded by gLogLock. One
// write(2) for a request's lines instead of one each: the writes were half the log's cost.
std::string gPending;
// Pending lines beyond this go out even inside a batch.
constexpr size_t kMaxPending = 64 * 1024;
thread_local int tBatchDepth = 0;

// Writes the pending lines; the caller holds gLogLock.
void FlushLocked(bool SyncNow = false) {
  if (gLogFd < 0 || gPending.empty()) return;
  WriteAll(gLogFd, gPending.data(), gPending.size());
  gPending.clear();
  auto Now = std::chrono::steady_clock::now();
  if (SyncNow || Now - gLastSync >= kSyncInterval) {
    ::fdatasync(gLogFd);
    gLastSync = Now;
  }
}

// Appends one line; the caller holds gLogLock. Held back while this thread's batch lasts.
void WriteLineLocked(const std::string& Line, bool SyncNow = false) {
  if (gLogFd < 0) return;
  gPending += Line;
  if (!SyncNow && tBatchDepth > 0 && gPending.size() < kMaxPending) return;
  FlushLocked(SyncNow);
}

void WriteBanner() {
  WriteLineLocked(FormatLine(llInfo, std::string(SAppTitle) + " " + ProgramVersionText(), false));
  WriteLineLocked(FormatLine(llInfo, OsVersionText(), false));
  if (!CommandMode) WriteLineLocked(FormatLine(llInfo, DriverStatusText(), false));
  WriteLineLocked(FormatLine(llInfo, "", false));
}

std::string Trim(const std::string& S) {
  size_t B = S.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return {};
  size_t E = S.find_last_not_of(" \t\r\n");
  return S.substr(B, E - B + 1);
}

// The characters of Size bytes up to the first zero byte.
std::string CharsUntilZero(const char* P, size_t Size) {
  size_t N = 0;
  while (N < Size && P[N] != '\0') ++N;
  return std::string(P, N);
}

std::string Hex8(unsigned int Value) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%08X", Value);
  return Buf;
}

}  // namespace

std::string LogFileName(const std::string& Name) {
  std::string Folder = LogFolder();
  return Folder.empty() ? std::string() : Folder + BaseName(Name) + ".log";
}

std::string DumpFileName(const std::string& Name) {
  std::string Folder = LogFolder();
  return Folder.empty() ? std::string() : Folder + BaseName(Name) + ".dmp";
}

void LogOpen(const std::string& Name) {
  if (!LogEnabled || gLogOpen) return;
  std::string Path = LogFileName(Name);
  if (Path.empty()) return;

  std::lock_guard Guard(gLogLock);
  if (gLogOpen) return;
  bool Existed = true;
  int Fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0 && errno == ENOENT) {
    Existed = false;
    Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (Fd < 0) return;
  if (Existed) ::fchmod(Fd, 0600);  // a log of an earlier version may be open to others
  // Another process writing this log keeps it; we then run without one.
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(Fd);
    return;
  }
  bool Ok = true;
  if (Existed) {
    struct stat St{};
    Ok = ::fstat(Fd, &St) == 0;
    if (Ok && St.st_size <= kRestartSize) {
      static const std::string Separator = std::string(100, '=') + "\r\n";
      Ok = ::lseek(Fd, 0, SEEK_END) >= 0 && WriteAll(Fd, Separator.data(), Separator.size());
    } else if (Ok) {
      Ok = ::ftruncate(Fd, 0) == 0 && ::lseek(Fd, 0, SEEK_SET) == 0;
    }
  }
  if (!Ok) {
    ::close(Fd);
    return;
  }
  gLogFd = Fd;
  gLogFileName = Path;
  gLogOpen = true;
  WriteBanner();
}

void LogClose() {
  if (!gLogOpen) return;
  std::lock_guard Guard(gLogLock);
  if (!gLogOpen) return;
  WriteLineLocked(FormatLine(llInfo, "Session finished", true), true);
  gPending.clear();
  ::close(gLogFd);
  gLogFd = -1;
  gLogFileName.clear();
  gLogOpen = false;
}

void LogWrite(int Level, const std::string& Text, bool WithHeader) {
  if (!gLogOpen) return;
  std::string Line = FormatLine(Level, Text, WithHeader);
  std::lock_guard Guard(gLogLock);
  if (gLogOpen) WriteLineLocked(Line, Level != llInfo);
}

void LogInfo(const std::string& Text, bool WithHeader) { LogWrite(llInfo, Text, WithHeader); }
void LogWarning(const std::string& Text, bool WithHeader) { LogWrite(llWarning, Text, WithHeader); }
void LogError(const std::string& Text, bool WithHeader) { LogWrite(llError, Text, WithHeader); }

bool LogIsOpen() { return gLogOpen; }

void LogFlush() {
  if (!gLogOpen) return;
  std::lock_guard Guard(gLogLock);
  FlushLocked();
}

TLogBatch::TLogBatch() { ++tBatchDepth; }

TLogBatch::~TLogBatch() {
  if (--tBatchDepth == 0) LogFlush();
}

std::string CurrentLogFileName() {
  std::lock_guard Guard(gLogLock);
  return gLogFileName;
}

void SetDumpConfigurer(TDumpConfigurer Configurer) {
  std::lock_guard Guard(gDumpLock);
  gDumpConfigurer = std::move(Configurer);
  gDumpConfigured = false;
}

void ConfigureDump(const std::string& Name) {
  std::unique_lock Guard(gDumpLock);
  if (!DumpEnabled || gDumpConfigured) return;
  std::string Path = DumpFileName(Name);
  if (Path.empty()) return;
  if (!gDumpConfigurer || !gDumpConfigurer(Path)) {
    Guard.unlock();
    LogWarning("Failed to configure the diagnostic dump: " + Path);
    return;
  }
  gDumpConfigured = true;
  Guard.unlock();
  LogInfo("Dumper configured");
  LogInfo("\tdump file: " + Path);
}

void LogCpuInfo() {
  LogInfo("CPU ID");
#if defined(__x86_64__) || defined(__i386__)
  unsigned int A = 0, B = 0, C = 0, D = 0;
  std::string Vendor;
  if (__get_cpuid(0, &A, &B, &C, &D)) {
    const unsigned int Regs[3] = {B, D, C};
    char Bytes[12];
    for (int I = 0; I < 3; ++I)
      for (int K = 0; K < 4; ++K) Bytes[I * 4 + K] = static_cast<char>((Regs[I] >> (8 * K)) & 0xFF);
    Vendor = Trim(CharsUntilZero(Bytes, sizeof Bytes));
  }
  LogInfo("  - vendor: " + Vendor);

  unsigned int MaxExt = __get_cpuid_max(0x80000000, nullptr);
  if (MaxExt < 0x80000004) {
    LogInfo("  - brand: unknown");
  } else {
    char Brand[48];
    for (unsigned int Leaf = 0; Leaf < 3; ++Leaf) {
      unsigned int R[4] = {};
      __cpuid(0x80000002 + Leaf, R[0], R[1], R[2], R[3]);
      for (int I = 0; I < 4; ++I)
        for (int K = 0; K < 4; ++K)
          Brand[Leaf * 16 + I * 4 + K] = static_cast<char>((R[I] >> (8 * K)) & 0xFF);
    }
    // Each leaf's 16 bytes are read up to their own first zero byte.
    std::string Text;
    for (int Leaf = 0; Leaf < 3; ++Leaf) Text += CharsUntilZero(Brand + Leaf * 16, 16);
    LogInfo("  - brand: " + Trim(Text));
  }

  A = B = C = D = 0;
  __get_cpuid(1, &A, &B, &C, &D);
  static const std::pair<unsigned int, const char*> EdxBits[] = {
      {23, "MMX "}, {25, "SSE "}, {26, "SSE2 "}};
  static const std::pair<unsigned int, const char*> EcxBits[] = {
      {0, "SSE3 "},    {1, "pclmulqdq "}, {9, "SSSE3 "}, {19, "SSE4.1 "},
      {20, "SSE4.2 "}, {25, "AES "},      {28, "AVX "}};
  std::string Features;
  for (auto& [Bit, Name] : EdxBits)
    if (D & (1u << Bit)) Features += Name;
  for (auto& [Bit, Name] : EcxBits)
    if (C & (1u << Bit)) Features += Name;
  LogInfo("  - features: " + Features + "(EDX = 0x" + Hex8(D) + "; ECX = 0x" + Hex8(C) + ")");

  unsigned int B7 = 0;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    unsigned int A7 = 0, C7 = 0, D7 = 0;
    __cpuid_count(7, 0, A7, B7, C7, D7);
  }
  std::string Ext;
  if (B7 & (1u << 5)) Ext += "AVX2 ";
  if (B7 & (1u << 29)) Ext += "SHA ";
  LogInfo("  - ext. features: " + Ext + "(EBX = 0x" + Hex8(B7) + ")");
#else
  LogInfo("  - vendor: ");
  LogInfo("  - brand: unknown");
#endif
}

std::string OsVersionText() {
  utsname Uts{};
  if (::uname(&Uts) != 0) return {};
  std::string Text = std::string("Linux ") + Uts.release;
  for (const char* Path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream In(Path);
    if (!In) continue;
    std::string Line;
    while (std::getline(In, Line)) {
      if (Line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string Value = Trim(Line.substr(12));
      if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
          Value.back() == Value.front())
        Value = Value.substr(1, Value.size() - 2);
      if (!Value.empty()) Text += " (" + Value + ")";
      break;
    }
    break;
  }
  return Text;
}

}  // namespace ferrodisk
