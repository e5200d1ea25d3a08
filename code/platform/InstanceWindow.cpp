/*
 * Implements the instance windows on Linux: each window is a datagram Unix socket bound at a
 * random handle name, plus a NUL-separated record file, both in the per-user runtime folder, and a
 * folder-wide flock keeps creation and stale-entry removal apart. A process keeps its own windows
 * in a mutex-guarded map from handle to socket descriptor, class and owning thread, next to a map
 * from registered class names to window procedures. Any process finds windows by scanning the
 * folder, reading records and probing each socket with connect; a Dead probe removes the files.
 * Posting sends one fixed 32-byte datagram, which wakes the owning thread's epoll set;
 * PumpInstanceMessages receives it, checks the sender credentials the kernel supplies, and calls
 * the class procedure outside the lock.
 */
#include "platform/InstanceWindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/uTextCase.h"

namespace ferrodisk {
namespace {

// Every datagram starts with this value; PumpInstanceMessages drops any that does not.
constexpr std::uint32_t kWireMagic = 0x46445731;  // "FDW1"
// The first field of every record; DecodeRecord rejects a record whose first field differs.
constexpr char kRecordMagic[] = "FDWIN1";
// Upper bound on a record file's size; ReadRecord refuses larger files before allocating a buffer
// for them.
constexpr std::size_t kMaxRecord = 64 * 1024;

// One posted message exactly as it travels: both ends run this code, so the struct is sent raw in
// host byte order. Target repeats the handle so that a datagram reaching another window's socket
// is dropped.
struct TWire {
  std::uint32_t Magic;
  std::uint32_t Target;
  std::uint32_t Msg;
  std::uint32_t Reserved;
  std::uint64_t WParam;
  std::int64_t LParam;
};
static_assert(sizeof(TWire) == 32, "wire layout is fixed");

// Owns one descriptor and closes it on destruction or Reset; Release hands it over, so every early
// return before a hand-over closes it automatically.
class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  int Release() { int Fd = FFd; FFd = -1; return Fd; }
  void Reset(int Fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }
 private:
  int FFd;
};

// Fd is the bound socket, owned by the map entry and closed only by DestroyInstanceWindow; Owner
// is the thread whose pump receives its messages; Created lets a title change rewrite the record
// with the same creation time.
struct TWindow {
  int Fd = -1;
  std::string ClassName;
  std::string Title;
  std::thread::id Owner;
  std::int64_t Created = 0;
};

// Guards the class table and this process's windows; never held while a window procedure runs.
std::mutex GLock;
// Never destroyed: windows may still be destroyed from other objects' destructors at exit.
std::map<std::string, TWindowProc>& Classes() {
  static auto* M = new std::map<std::string, TWindowProc>;
  return *M;
}
std::map<TWindowHandle, TWindow>& Windows() {
  static auto* M = new std::map<TWindowHandle, TWindow>;
  return *M;
}
// Datagrams discarded by any thread's pump, read by DroppedInstanceMessages; atomic because
// several threads may pump at once.
std::atomic<std::uint64_t> GDropped{0};

// Per thread: an epoll set over the thread's window sockets plus an eventfd for quit requests.
struct TThreadQueue {
  int Epoll = -1;
  int Quit = -1;
  ~TThreadQueue() {
    if (Quit >= 0) ::close(Quit);
    if (Epoll >= 0) ::close(Epoll);
    Quit = Epoll = -1;
  }
  // Creates both descriptors on first use only; if either creation or the registration fails, the
  // TFd holders close what was made and the queue stays empty, so a later call tries again.
  bool Ensure() {
    if (Epoll >= 0) return true;
    TFd E(::epoll_create1(EPOLL_CLOEXEC));
    TFd Q(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (E.Get() < 0 || Q.Get() < 0) return false;
    epoll_event Ev{};
    Ev.events = EPOLLIN;
    Ev.data.fd = Q.Get();
    if (::epoll_ctl(E.Get(), EPOLL_CTL_ADD, Q.Get(), &Ev) != 0) return false;
    Epoll = E.Release();
    Quit = Q.Release();
    return true;
  }
};
// Thread-local, so PostInstanceQuit and the wait functions act only on the calling thread, and the
// descriptors close when that thread ends.
thread_local TThreadQueue GQueue;

// Accepts exactly 8 upper-case hex digits, the form WindowHandleText writes; lower case, other
// lengths and the value 0 fail. For "0001A2F0" the loop gives 0x1A2F0.
bool ParseHandleText(const std::string& Text, TWindowHandle& Wnd) {
  if (Text.size() != 8) return false;
  std::uint32_t V = 0;
  for (char C : Text) {
    int D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else return false;
    V = V * 16 + static_cast<std::uint32_t>(D);
  }
  if (V == 0) return false;
  Wnd = V;
  return true;
}

// lstat sees a symbolic link as a link, so it is refused instead of followed; the mode must be
// exactly 0700, so setuid, setgid or sticky bits also refuse. errno is EPERM on refusal, else the
// lstat error.
bool CheckPrivateFolder(const std::string& Path) {
  struct stat St{};
  if (::lstat(Path.c_str(), &St) != 0) return false;
  if (S_ISLNK(St.st_mode) || !S_ISDIR(St.st_mode) || St.st_uid != ::geteuid() ||
      (St.st_mode & 07777) != 0700) {
    errno = EPERM;
    return false;
  }
  return true;
}

// A parent others could rename entries in would let them swap our folder.
bool ParentIsSafe(const std::string& Path) {
  struct stat St{};
  if (::stat(Path.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return false;
  // A sticky parent such as /tmp only lets an entry's owner rename or delete it, so it is accepted
  // even though everyone may write there.
  if ((St.st_mode & S_ISVTX) != 0) return true;
  // Without the sticky bit, group or other write permission refuses, and the owner must be us or
  // root.
  if ((St.st_mode & 022) != 0) return false;
  return St.st_uid == ::geteuid() || St.st_uid == 0;
}

// Wall-clock nanoseconds; a window's creation time for ordering, and the fallback value in
// RandomHandle.
std::int64_t NowNs() {
  timespec Ts{};
  ::clock_gettime(CLOCK_REALTIME, &Ts);
  return static_cast<std::int64_t>(Ts.tv_sec) * 1000000000 + Ts.tv_nsec;
}

// The memset leaves sun_path NUL-terminated; a path of sizeof sun_path bytes or more fails with
// ENAMETOOLONG instead of being cut. Len counts the terminating NUL.
bool FillAddress(const std::string& Path, sockaddr_un& Addr, socklen_t& Len) {
  std::memset(&Addr, 0, sizeof Addr);
  Addr.sun_family = AF_UNIX;
  if (Path.size() >= sizeof Addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(Addr.sun_path, Path.data(), Path.size());
  Len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Path.size() + 1);
  return true;
}

// Both names embed the 8-digit handle text, which LiveEntries parses back out of directory
// entries.
std::string SocketPath(const std::string& Folder, TWindowHandle Wnd) {
  return Folder + "/" + WindowHandleText(Wnd) + ".sock";
}
std::string RecordPath(const std::string& Folder, TWindowHandle Wnd) {
  return Folder + "/" + WindowHandleText(Wnd) + ".win";
}

// Serialises window creation against stale-entry removal across processes.
class TFolderLock {
 public:
  // Opens or creates "lock" without following a link and blocks for an exclusive flock, retrying
  // after a signal; the lock lasts until FFd closes. Ok is false only when the open failed.
  explicit TFolderLock(const std::string& Folder)
      : FFd(::open((Folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (FFd.Get() >= 0) {
      while (::flock(FFd.Get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool Ok() const { return FFd.Get() >= 0; }
 private:
  TFd FFd;
};

enum class TLiveness { Alive, Dead, Unknown };

// connect on a datagram socket succeeds only while some process still has the path bound.
// ECONNREFUSED (a file left by a closed socket), ENOENT and ENOTSOCK mean Dead; any other error,
// or an over-long path, is Unknown, which every caller treats as alive.
TLiveness SocketLiveness(const std::string& Path) {
  sockaddr_un Addr;
  socklen_t Len;
  if (!FillAddress(Path, Addr, Len)) return TLiveness::Unknown;
  TFd S(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (S.Get() < 0) return TLiveness::Unknown;
  if (::connect(S.Get(), reinterpret_cast<sockaddr*>(&Addr), Len) == 0) return TLiveness::Alive;
  if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTSOCK) return TLiveness::Dead;
  return TLiveness::Unknown;
}

// Probes again under the folder lock, because CreateInstanceWindow binds and writes the record
// under the same lock: a handle reused by a new window after the caller's probe is then seen Alive
// and left alone.
void RemoveIfDead(const std::string& Folder, TWindowHandle Wnd) {
  TFolderLock Lock(Folder);
  if (!Lock.Ok()) return;
  if (SocketLiveness(SocketPath(Folder, Wnd)) != TLiveness::Dead) return;
  ::unlink(RecordPath(Folder, Wnd).c_str());
  ::unlink(SocketPath(Folder, Wnd).c_str());
}

// Five fields, each followed by a NUL so DecodeRecord can split on NUL; this is why callers refuse
// class names and titles that contain a NUL.
std::string EncodeRecord(pid_t Pid, std::int64_t Created, const std::string& ClassName,
                         const std::string& Title) {
  std::string R = kRecordMagic;
  R += '\0';
  R += std::to_string(Pid);
  R += '\0';
  R += std::to_string(Created);
  R += '\0';
  R += ClassName;
  R += '\0';
  R += Title;
  R += '\0';
  return R;
}

// Every field must end in a NUL: data whose last byte is not NUL fails at npos, and empty data
// yields no fields and fails the count of 5. Pid must be a positive decimal and Created a decimal,
// each with nothing trailing.
bool DecodeRecord(const std::string& Data, TWindowInfo& Info, std::int64_t& Created) {
  std::vector<std::string> Fields;
  std::size_t Start = 0;
  while (Start < Data.size()) {
    std::size_t End = Data.find('\0', Start);
    if (End == std::string::npos) return false;
    Fields.emplace_back(Data, Start, End - Start);
    Start = End + 1;
  }
  if (Fields.size() != 5 || Fields[0] != kRecordMagic) return false;
  char* EndP = nullptr;
  errno = 0;
  long long PidV = std::strtoll(Fields[1].c_str(), &EndP, 10);
  if (errno != 0 || *EndP != '\0' || Fields[1].empty() || PidV <= 0) return false;
  long long CreatedV = std::strtoll(Fields[2].c_str(), &EndP, 10);
  if (errno != 0 || *EndP != '\0' || Fields[2].empty()) return false;
  Info.Pid = static_cast<pid_t>(PidV);
  Created = CreatedV;
  Info.ClassName = Fields[3];
  Info.Title = Fields[4];
  return true;
}

// O_NONBLOCK keeps open from waiting if the name is a FIFO; fstat then admits only a regular file
// of ours no larger than kMaxRecord.
bool ReadRecord(const std::string& Path, TWindowInfo& Info, std::int64_t& Created) {
  TFd F(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (F.Get() < 0) return false;
  struct stat St{};
  if (::fstat(F.Get(), &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != ::geteuid() ||
      St.st_size > static_cast<off_t>(kMaxRecord))
    return false;
  std::string Data(static_cast<std::size_t>(St.st_size), '\0');
  std::size_t Got = 0;
  // Stops early at end of file or an error; the shorter data is decoded as it is and usually
  // fails.
  while (Got < Data.size()) {
    ssize_t N = ::read(F.Get(), Data.data() + Got, Data.size() - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<std::size_t>(N);
  }
  Data.resize(Got);
  return DecodeRecord(Data, Info, Created);
}

// Written beside the target and renamed over it, so readers see the old or the new record.
bool WriteRecord(const std::string& Folder, TWindowHandle Wnd, const std::string& Data) {
  // The pid keeps temporary names of different processes apart; a leftover from an earlier run
  // with this pid is unlinked first so O_EXCL can succeed.
  std::string Tmp = Folder + "/." + WindowHandleText(Wnd) + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(Tmp.c_str());
  TFd F(::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (F.Get() < 0) return false;
  std::size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = ::write(F.Get(), Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      ::unlink(Tmp.c_str());
      return false;
    }
    Done += static_cast<std::size_t>(N);
  }
  F.Reset();
  // rename replaces the record in one step; on failure the temporary file is removed and the old
  // record stays.
  if (::rename(Tmp.c_str(), RecordPath(Folder, Wnd).c_str()) != 0) {
    ::unlink(Tmp.c_str());
    return false;
  }
  return true;
}

// Draws 31-bit values and redraws any below 0x10000, so a handle is never 0 and always fits 8 hex
// digits. Example: 0xFFFFFFFF masks to 0x7FFFFFFF; 0x8000ABCD masks to 0xABCD and is drawn again.
// If getrandom fails, the clock's low bits are used.
TWindowHandle RandomHandle() {
  std::uint32_t V = 0;
  while (V < 0x00010000) {
    if (::getrandom(&V, sizeof V, 0) != sizeof V) V = static_cast<std::uint32_t>(NowNs());
    V &= 0x7FFFFFFF;
  }
  return V;
}

struct TEntry {
  TWindowInfo Info;
  std::int64_t Created = 0;
};

// Records that cannot be read or decoded are skipped but not removed; Dead ones are removed;
// Unknown ones are listed as live.
std::vector<TEntry> LiveEntries(const std::string& Folder) {
  std::vector<TEntry> Result;
  DIR* D = ::opendir(Folder.c_str());
  if (!D) return Result;
  std::vector<TWindowHandle> Records, Sockets;
  while (dirent* E = ::readdir(D)) {
    std::string Name = E->d_name;
    TWindowHandle Wnd;
    if (Name.size() == 12 && Name.compare(8, 4, ".win") == 0 && ParseHandleText(Name.substr(0, 8), Wnd))
      Records.push_back(Wnd);
    else if (Name.size() == 13 && Name.compare(8, 5, ".sock") == 0 &&
             ParseHandleText(Name.substr(0, 8), Wnd))
      Sockets.push_back(Wnd);
  }
  ::closedir(D);
  // Sorted so the orphan-socket pass below can use binary_search.
  std::sort(Records.begin(), Records.end());
  for (TWindowHandle Wnd : Records) {
    TEntry E;
    if (!ReadRecord(RecordPath(Folder, Wnd), E.Info, E.Created)) continue;
    E.Info.Handle = Wnd;
    TLiveness L = SocketLiveness(SocketPath(Folder, Wnd));
    if (L == TLiveness::Dead) {
      RemoveIfDead(Folder, Wnd);
      continue;
    }
    Result.push_back(std::move(E));
  }
  // A socket left without a record by a process that died half-way.
  for (TWindowHandle Wnd : Sockets)
    if (!std::binary_search(Records.begin(), Records.end(), Wnd) &&
        SocketLiveness(SocketPath(Folder, Wnd)) == TLiveness::Dead)
      RemoveIfDead(Folder, Wnd);
  // Oldest first; the handle breaks ties between equal creation times.
  std::sort(Result.begin(), Result.end(), [](const TEntry& A, const TEntry& B) {
    return A.Created != B.Created ? A.Created < B.Created : A.Info.Handle < B.Info.Handle;
  });
  return Result;
}

}  // namespace

// Zero-padded upper case: 0x1A2F0 prints "0001A2F0", the form ParseHandleText and the file names
// expect.
std::string WindowHandleText(TWindowHandle Wnd) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%08X", static_cast<unsigned>(Wnd));
  return Buf;
}

// Computed afresh by each operation, so a changed XDG_RUNTIME_DIR takes effect at once. The parent
// is checked before mkdir, and an existing folder is accepted only after CheckPrivateFolder
// approves it.
std::string InstanceRuntimeFolder() {
  std::string Parent;
  std::string Folder;
  const char* Xdg = std::getenv("XDG_RUNTIME_DIR");
  if (Xdg && Xdg[0] == '/') {
    Parent = Xdg;
    Folder = Parent + "/ferrodisk";
  } else {
    Parent = "/tmp";
    Folder = "/tmp/ferrodisk-" + std::to_string(::geteuid());
  }
  if (!ParentIsSafe(Parent)) {
    errno = EPERM;
    return {};
  }
  if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!CheckPrivateFolder(Folder)) return {};
  return Folder;
}

// emplace leaves an existing entry untouched and reports false for a duplicate name.
bool RegisterInstanceClass(const std::string& ClassName, TWindowProc Proc) {
  if (ClassName.empty() || ClassName.find('\0') != std::string::npos) return false;
  std::lock_guard<std::mutex> G(GLock);
  return Classes().emplace(ClassName, std::move(Proc)).second;
}

// Only this process's windows are checked; false also when the name was not registered.
bool UnregisterInstanceClass(const std::string& ClassName) {
  std::lock_guard<std::mutex> G(GLock);
  for (const auto& [Wnd, W] : Windows())
    if (W.ClassName == ClassName) return false;  // still in use, as a class with windows is
  return Classes().erase(ClassName) != 0;
}

bool IsInstanceClassRegistered(const std::string& ClassName) {
  std::lock_guard<std::mutex> G(GLock);
  return Classes().count(ClassName) != 0;
}

// The folder lock is held from bind through the record write to map insertion, so RemoveIfDead
// never removes a half-made window. SO_PASSCRED makes the kernel attach the sender's credentials
// to each received datagram, which the pump checks.
TWindowHandle CreateInstanceWindow(const std::string& ClassName, const std::string& Title) {
  if (Title.find('\0') != std::string::npos) return 0;
  {
    std::lock_guard<std::mutex> G(GLock);
    if (!Classes().count(ClassName)) return 0;
  }
  if (!GQueue.Ensure()) return 0;
  std::string Folder = InstanceRuntimeFolder();
  if (Folder.empty()) return 0;
  TFolderLock Lock(Folder);
  if (!Lock.Ok()) return 0;

  TFd S(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (S.Get() < 0) return 0;
  int One = 1;
  if (::setsockopt(S.Get(), SOL_SOCKET, SO_PASSCRED, &One, sizeof One) != 0) return 0;
  TWindowHandle Wnd = 0;
  // bind fails with EADDRINUSE whenever the path exists, even as a stale file, so a colliding
  // handle is skipped; at most 64 handles are tried, and any other error ends creation.
  for (int Try = 0; Try < 64 && Wnd == 0; ++Try) {
    TWindowHandle Candidate = RandomHandle();
    sockaddr_un Addr;
    socklen_t Len;
    if (!FillAddress(SocketPath(Folder, Candidate), Addr, Len)) return 0;
    if (::bind(S.Get(), reinterpret_cast<sockaddr*>(&Addr), Len) == 0) {
      Wnd = Candidate;
    } else if (errno != EADDRINUSE) {
      return 0;
    }
  }
  // Fails when all 64 tries collided; otherwise the socket file is then restricted to the owner,
  // so only this user can send to it.
  if (Wnd == 0) return 0;
  ::chmod(SocketPath(Folder, Wnd).c_str(), 0600);
  std::int64_t Created = NowNs();
  // The record appears only after the socket is bound, so a reader that finds the record can probe
  // a live socket. On failure the socket file is unlinked and S closes the descriptor.
  if (!WriteRecord(Folder, Wnd, EncodeRecord(::getpid(), Created, ClassName, Title))) {
    ::unlink(SocketPath(Folder, Wnd).c_str());
    return 0;
  }
  epoll_event Ev{};
  Ev.events = EPOLLIN;
  // The handle travels in the epoll data, while the quit eventfd uses data.fd.
  Ev.data.u32 = Wnd;
  if (::epoll_ctl(GQueue.Epoll, EPOLL_CTL_ADD, S.Get(), &Ev) != 0) {
    ::unlink(RecordPath(Folder, Wnd).c_str());
    ::unlink(SocketPath(Folder, Wnd).c_str());
    return 0;
  }
  // Inserted last, after every step that can fail; from here the map entry owns the descriptor.
  std::lock_guard<std::mutex> G(GLock);
  TWindow& W = Windows()[Wnd];
  W.Fd = S.Release();
  W.ClassName = ClassName;
  W.Title = Title;
  W.Owner = std::this_thread::get_id();
  W.Created = Created;
  return Wnd;
}

// Any thread of the process may destroy a window; erasing the entry under the lock first means the
// owner's pump finds it missing and stops receiving before the descriptor is closed.
bool DestroyInstanceWindow(TWindowHandle Wnd) {
  TWindow W;
  {
    std::lock_guard<std::mutex> G(GLock);
    auto It = Windows().find(Wnd);
    if (It == Windows().end()) return false;
    W = std::move(It->second);
    Windows().erase(It);
  }
  std::string Folder = InstanceRuntimeFolder();
  if (!Folder.empty()) {
    // Record first: from then on nobody finds the window.
    ::unlink(RecordPath(Folder, Wnd).c_str());
    ::unlink(SocketPath(Folder, Wnd).c_str());
  }
  // Closing the only descriptor of the socket also takes it out of its thread's epoll set.
  ::close(W.Fd);
  return true;
}

// GLock stays held across the file write, so a concurrent destroy waits until the rewrite is done.
// The stored title changes only after the record write succeeds.
bool SetInstanceWindowTitle(TWindowHandle Wnd, const std::string& Title) {
  if (Title.find('\0') != std::string::npos) return false;
  std::lock_guard<std::mutex> G(GLock);
  auto It = Windows().find(Wnd);
  if (It == Windows().end()) return false;
  std::string Folder = InstanceRuntimeFolder();
  if (Folder.empty() ||
      !WriteRecord(Folder, Wnd, EncodeRecord(::getpid(), It->second.Created, It->second.ClassName, Title)))
    return false;
  It->second.Title = Title;
  return true;
}

std::vector<TWindowInfo> EnumInstanceWindows() {
  std::vector<TWindowInfo> Result;
  std::string Folder = InstanceRuntimeFolder();
  if (Folder.empty()) return Result;
  for (TEntry& E : LiveEntries(Folder)) Result.push_back(std::move(E.Info));
  return Result;
}

// The list is oldest first, so the oldest matching window wins.
TWindowHandle FindInstanceWindow(const std::string& ClassName, const std::string* Title) {
  for (const TWindowInfo& W : EnumInstanceWindows())
    if (W.ClassName == ClassName && (!Title || SameTextIgnoringCase(W.Title, *Title))) return W.Handle;
  return 0;
}

// Unknown liveness counts as alive; after a Dead probe the files are removed and false returned,
// with Info already filled from the record.
bool GetInstanceWindowInfo(TWindowHandle Wnd, TWindowInfo& Info) {
  if (Wnd == 0) return false;
  std::string Folder = InstanceRuntimeFolder();
  if (Folder.empty()) return false;
  std::int64_t Created;
  if (!ReadRecord(RecordPath(Folder, Wnd), Info, Created)) return false;
  Info.Handle = Wnd;
  TLiveness L = SocketLiveness(SocketPath(Folder, Wnd));
  if (L == TLiveness::Dead) {
    RemoveIfDead(Folder, Wnd);
    return false;
  }
  return true;
}

bool IsInstanceWindow(TWindowHandle Wnd) {
  TWindowInfo Info;
  return GetInstanceWindowInfo(Wnd, Info);
}

bool PostInstanceMessage(TWindowHandle Wnd, unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam) {
  if (Wnd == 0) return false;
  std::string Folder = InstanceRuntimeFolder();
  if (Folder.empty()) return false;
  sockaddr_un Addr;
  socklen_t Len;
  if (!FillAddress(SocketPath(Folder, Wnd), Addr, Len)) return false;
  TFd S(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (S.Get() < 0) return false;
  // WParam and LParam keep their bits when widened to 64 bits; Reserved is sent as 0.
  TWire W{kWireMagic, Wnd, Msg, 0, static_cast<std::uint64_t>(WParam), static_cast<std::int64_t>(LParam)};
  ssize_t N;
  do {
    // MSG_DONTWAIT makes a full receive queue fail with EAGAIN instead of blocking; MSG_NOSIGNAL
    // suppresses SIGPIPE.
    N = ::sendto(S.Get(), &W, sizeof W, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Addr), Len);
  } while (N < 0 && errno == EINTR);
  // ECONNREFUSED means nothing is bound at the path any more, so the stale files are cleaned up.
  if (N < 0 && errno == ECONNREFUSED) RemoveIfDead(Folder, Wnd);
  return N == static_cast<ssize_t>(sizeof W);
}

// The non-blocking read returns the eventfd counter and resets it, so several PostInstanceQuit
// calls since the last pump report one Quit, and EAGAIN leaves Quit false.
TPumpResult PumpInstanceMessages() {
  TPumpResult R;
  if (GQueue.Quit >= 0) {
    std::uint64_t V;
    if (::read(GQueue.Quit, &V, sizeof V) == sizeof V) R.Quit = true;
  }
  // A snapshot: windows that a procedure creates during this pump wait for the next one.
  std::vector<TWindowHandle> Mine;
  {
    std::lock_guard<std::mutex> G(GLock);
    for (const auto& [Wnd, W] : Windows())
      if (W.Owner == std::this_thread::get_id()) Mine.push_back(Wnd);
  }
  for (TWindowHandle Wnd : Mine) {
    // Drains one window until recvmsg fails, normally with EAGAIN once its queue is empty; EINTR
    // retries.
    for (;;) {
      TWire W{};
      TWindowProc Proc;
      bool Valid = false;
      {
        // Receive under the lock so a window destroyed meanwhile never has its fd reused here.
        std::lock_guard<std::mutex> G(GLock);
        auto It = Windows().find(Wnd);
        if (It == Windows().end()) break;
        // Room for exactly one ucred control message; anything larger sets MSG_CTRUNC and the
        // datagram is dropped.
        alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(ucred))];
        iovec Io{&W, sizeof W};
        msghdr M{};
        M.msg_iov = &Io;
        M.msg_iovlen = 1;
        M.msg_control = Control;
        M.msg_controllen = sizeof Control;
        ssize_t N = ::recvmsg(It->second.Fd, &M, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (N < 0) {
          if (errno == EINTR) continue;
          break;
        }
        const ucred* Cred = nullptr;
        for (cmsghdr* C = CMSG_FIRSTHDR(&M); C; C = CMSG_NXTHDR(&M, C))
          if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_CREDENTIALS &&
              C->cmsg_len == CMSG_LEN(sizeof(ucred)))
            Cred = reinterpret_cast<const ucred*>(CMSG_DATA(C));
        // A message counts only when the kernel's credentials show our effective uid, the datagram
        // is exactly 32 bytes and untruncated, and it carries the magic and this window's own
        // handle. A 16-byte datagram, for example, only raises the dropped count.
        Valid = Cred && Cred->uid == ::geteuid() && N == static_cast<ssize_t>(sizeof W) &&
                (M.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && W.Magic == kWireMagic &&
                W.Target == Wnd;
        if (Valid) {
          // The procedure is copied under the lock and called after it is released, so the
          // procedure may itself create, destroy or post to windows, all of which take GLock.
          auto C = Classes().find(It->second.ClassName);
          if (C != Classes().end()) Proc = C->second;
        }
      }
      if (!Valid) {
        GDropped.fetch_add(1);
        continue;
      }
      // Counted even when the class has no procedure to call.
      ++R.Dispatched;
      if (Proc) Proc(Wnd, W.Msg, static_cast<std::uintptr_t>(W.WParam), static_cast<std::intptr_t>(W.LParam));
    }
  }
  return R;
}

// Readable when any window socket of this thread or its quit eventfd is; nothing is consumed until
// the pump runs.
int InstanceMessageFd() { return GQueue.Ensure() ? GQueue.Epoll : -1; }

// True when something is ready, false on timeout or failure; nothing is consumed, so the caller
// pumps next.
bool WaitInstanceMessage(int TimeoutMs) {
  if (!GQueue.Ensure()) return false;
  epoll_event Ev;
  int N;
  do {
    N = ::epoll_wait(GQueue.Epoll, &Ev, 1, TimeoutMs);
  } while (N < 0 && errno == EINTR);
  return N > 0;
}

// Adds 1 to this thread's eventfd counter; a failed write is ignored.
void PostInstanceQuit() {
  if (!GQueue.Ensure()) return;
  std::uint64_t One = 1;
  [[maybe_unused]] ssize_t N = ::write(GQueue.Quit, &One, sizeof One);
}

std::uint64_t DroppedInstanceMessages() { return GDropped.load(); }

}  // namespace ferrodisk
