// Child processes the way the program uses them: start one with an argument vector (never
// through a shell), wait for it with a time limit, read its exit code, check liveness by pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ferrodisk {

// What an exit code reads as while the process still runs.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

class TProcess {
 public:
  TProcess() = default;
  // Closes our handle only: a running child keeps running (a launcher's child outlives it).
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  TProcess(TProcess&& Other) noexcept;
  TProcess& operator=(TProcess&& Other) noexcept;

  // Starts Path with Argv (Argv[0] included) and the current environment. Only stdin, stdout
  // and stderr are inherited. False with *Error set when the program cannot be started.
  bool Start(const std::string& Path, const std::vector<std::string>& Argv, std::string* Error = nullptr);

  pid_t Pid() const { return FPid; }
  // A descriptor that turns readable when the process ends (-1 when the kernel has none), for
  // waiting on it together with other descriptors.
  int PidFd() const { return FPidFd; }
  bool Started() const { return FPid > 0; }
  // Waits up to TimeoutMs (-1 = forever) for the end; true when the process has ended.
  bool Wait(int TimeoutMs);
  bool Ended();
  // STILL_ACTIVE while running; the exit status once ended normally. False when the process
  // was never started or was ended by a signal (there is no exit code to read then).
  bool GetExitCode(std::uint32_t& Code);
  int TermSignal() const { return FSignal; }
  bool Kill(int Signal);

 private:
  bool Reap(bool Block);
  pid_t FPid = -1;
  int FPidFd = -1;
  bool FEnded = false;
  int FStatus = 0;
  int FSignal = 0;
};

// The running program's own executable (/proc/self/exe resolved); empty when unreadable.
std::string OwnExecutablePath();
// The process exists and is not a zombie.
bool IsProcessAlive(pid_t Pid);

}  // namespace ferrodisk
