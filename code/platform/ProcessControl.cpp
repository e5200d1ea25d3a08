/*
 * Wraps one spawned child: Start launches it through posix_spawn with descriptors above 2 closed
 * and common termination signals reset, and keeps its pid plus a pidfd where the kernel offers
 * one. Reap is the only caller of waitpid and caches the outcome in FEnded, FStatus and FSignal,
 * so Ended, Wait, GetExitCode and Kill all see one result and nothing acts on the pid after it is
 * reaped. OwnExecutablePath and IsProcessAlive read /proc apart from the class.
 */
#include "platform/ProcessControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace ferrodisk {
namespace {

// -1 with ENOSYS when the headers lack the syscall; Wait then polls instead.
int OpenPidFd(pid_t Pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

TProcess::~TProcess() {
  if (FPidFd >= 0) ::close(FPidFd);
}

// The members start at their defaults, so the assignment sees FPidFd -1 and closes nothing.
TProcess::TProcess(TProcess&& Other) noexcept { *this = std::move(Other); }

TProcess& TProcess::operator=(TProcess&& Other) noexcept {
  if (this != &Other) {
    if (FPidFd >= 0) ::close(FPidFd);
    FPid = Other.FPid;
    FPidFd = Other.FPidFd;
    FEnded = Other.FEnded;
    FStatus = Other.FStatus;
    FSignal = Other.FSignal;
    // Other is left unstarted and without a descriptor, so its destructor closes nothing this
    // object now owns.
    Other.FPid = -1;
    Other.FPidFd = -1;
  }
  return *this;
}

bool TProcess::Start(const std::string& Path, const std::vector<std::string>& Argv, std::string* Error) {
  if (FPid > 0) {
    if (Error) *Error = "process already started";
    return false;
  }
  std::vector<char*> Args;
  // Pointers into Argv's strings, which outlive the spawn call.
  for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // No other descriptor of ours (sockets, locks, log) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  // Ignored signal dispositions survive exec, so these signals are reset to default in the child
  // and its signal mask is cleared.
  sigset_t Default;
  sigemptyset(&Default);
  sigaddset(&Default, SIGPIPE);
  sigaddset(&Default, SIGTERM);
  sigaddset(&Default, SIGINT);
  sigaddset(&Default, SIGHUP);
  sigset_t None;
  sigemptyset(&None);
  posix_spawnattr_setsigdefault(&Attr, &Default);
  posix_spawnattr_setsigmask(&Attr, &None);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t Pid = -1;
  int Rc = ::posix_spawn(&Pid, Path.c_str(), &Actions, &Attr, Args.data(), environ);
  posix_spawnattr_destroy(&Attr);
  posix_spawn_file_actions_destroy(&Actions);
  // posix_spawn returns the error number instead of setting errno.
  if (Rc != 0) {
    if (Error) *Error = std::strerror(Rc);
    return false;
  }
  FPid = Pid;
  FEnded = false;
  FStatus = 0;
  FSignal = 0;
  // May be -1; Wait then falls back to polling.
  FPidFd = OpenPidFd(Pid);
  return true;
}

bool TProcess::Reap(bool Block) {
  if (FEnded) return true;
  if (FPid <= 0) return false;
  int Status = 0;
  pid_t R;
  do {
    // With WNOHANG a running child gives 0, which falls through to false.
    R = ::waitpid(FPid, &Status, Block ? 0 : WNOHANG);
  } while (R < 0 && errno == EINTR);
  if (R == FPid) {
    FEnded = true;
    FStatus = Status;
    FSignal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
    return true;
  }
  if (R < 0 && errno == ECHILD) {
    // Reaped elsewhere: the code is gone, but the process surely is.
    FEnded = true;
    FStatus = -1;
    return true;
  }
  return false;
}

bool TProcess::Ended() { return Reap(false); }

bool TProcess::Wait(int TimeoutMs) {
  if (Reap(false)) return true;
  if (FPid <= 0) return false;
  if (TimeoutMs < 0) return Reap(true);
  if (FPidFd >= 0) {
    pollfd P{FPidFd, POLLIN, 0};
    int N;
    do {
      N = ::poll(&P, 1, TimeoutMs);
    } while (N < 0 && errno == EINTR);
    return Reap(false);
  }
  // Without a pidfd, checks every 5 ms, so a 100 ms limit means about 20 checks.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool TProcess::GetExitCode(std::uint32_t& Code) {
  if (FPid <= 0) return false;
  if (!Reap(false)) {
    // A running process yields STILL_ACTIVE and true.
    Code = STILL_ACTIVE;
    return true;
  }
  if (FStatus == -1 || !WIFEXITED(FStatus)) return false;
  Code = static_cast<std::uint32_t>(WEXITSTATUS(FStatus));
  return true;
}

bool TProcess::Kill(int Signal) {
  // Once reaped, the pid may already belong to another process, so no signal is sent.
  if (FPid <= 0 || Reap(false)) return false;
  return ::kill(FPid, Signal) == 0;
}

std::string OwnExecutablePath() {
  std::string Buf(4096, '\0');
  ssize_t N = ::readlink("/proc/self/exe", Buf.data(), Buf.size());
  // readlink adds no NUL, and a result filling the whole buffer may be cut, so it is refused.
  if (N <= 0 || static_cast<std::size_t>(N) >= Buf.size()) return {};
  Buf.resize(static_cast<std::size_t>(N));
  return Buf;
}

bool IsProcessAlive(pid_t Pid) {
  if (Pid <= 0) return false;
  // EPERM means the process exists but belongs to another user.
  if (::kill(Pid, 0) != 0 && errno != EPERM) return false;
  // kill(pid, 0) also succeeds on a zombie, which has no life left in it.
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return true;
  // The command name in parentheses may contain spaces or ')', so the last ')' is used and the
  // state letter sits two characters after it, e.g. 'S' in "42 (a b) S 1". An unreadable or odd
  // line counts as alive.
  std::size_t Paren = Line.rfind(')');
  if (Paren == std::string::npos || Paren + 2 >= Line.size()) return true;
  char State = Line[Paren + 2];
  return State != 'Z' && State != 'X';
}

}  // namespace ferrodisk
