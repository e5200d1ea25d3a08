// A child process for test servers and tools: started with posix_spawn, its output in files,
// ended by pid and always reaped (pid 1 in the test VM does not reap orphans).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ferrodisk::test {

struct ProcessOptions {
  std::vector<std::string> Argv;                // Argv[0] is the program (absolute path or PATH name)
  std::map<std::string, std::string> Env;       // added to / overriding the test's environment
  std::vector<std::string> UnsetEnv;            // removed from the environment
  std::string StdoutFile;                       // empty = /dev/null
  std::string StderrFile;                       // empty = same file as stdout
  std::string StdinFile;                        // empty = /dev/null
  // The child gets SIGTERM if the thread that started it dies (a crashed or killed test run
  // leaves no server behind). Start long-lived servers from the test's own thread.
  bool DieWithParent = false;
};

class Process {
 public:
  Process() = default;
  ~Process();  // ends the process (TERM, then KILL) and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Throws std::runtime_error when the program cannot be started.
  void Start(const ProcessOptions& options);
  pid_t Pid() const { return FPid; }
  bool Running();
  // Sends a signal to the process (not to a group: children are the server's business).
  void Signal(int sig);
  // Waits for the exit up to timeoutMs; returns the exit code (128+signal), or -1 on time-out.
  int Wait(int timeoutMs);
  // SIGTERM, wait up to graceMs, then SIGKILL and reap. Returns the exit code.
  int Stop(int graceMs = 5000);
  // Output so far (stdout file, then stderr file when separate).
  std::string Output() const;
  int ExitCode() const { return FExitCode; }

 private:
  pid_t FPid = -1;
  int FExitCode = -1;
  ProcessOptions FOptions;
};

// Runs a command to the end (time limit timeoutMs, then killed). Returns the exit code and
// puts stdout+stderr in *output when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               int timeoutMs = 60000, const std::map<std::string, std::string>& env = {});
// Like RunCommand but throws with the output when the exit code is not 0.
std::string RunOrThrow(const std::vector<std::string>& argv, int timeoutMs = 60000);

// Polls a file until it contains text; false after timeoutMs. When proc is given and it
// exits meanwhile, gives up at once.
bool WaitForTextInFile(const std::string& path, const std::string& text, int timeoutMs,
                       Process* proc = nullptr);

}  // namespace ferrodisk::test
