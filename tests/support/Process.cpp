/*
 * Starts a child with posix_spawnp, with stdin, stdout and stderr tied to files and an environment
 * built from the test's own plus the options, then tracks it by pid until it is reaped. Running
 * polls with WNOHANG and does the reaping during normal waits; Wait and WaitForTextInFile loop on
 * it, and Stop adds SIGTERM, then SIGKILL and a blocking reap. FExitCode stays -1 until a reap
 * records a status. RunCommand and RunOrThrow wrap one short-lived Process whose output lands in a
 * temporary folder.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

extern char** environ;

namespace ferrodisk::test {

namespace {

// Maps a wait status to one number: a normal exit gives its code, a signal gives 128 plus its
// number (SIGTERM 15 gives 143, SIGKILL 9 gives 137), anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Copies environ into a map keyed by name, so a later duplicate name wins and entries without '='
// are dropped; removals run before additions, so a name in both UnsetEnv and Env ends up set. The
// result comes out sorted by name.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& name : o.UnsetEnv) env.erase(name);
  for (const auto& [k, v] : o.Env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::~Process() {
  if (FPid > 0) Stop(3000);
}

void Process::Start(const ProcessOptions& options) {
  if (FPid > 0) throw std::runtime_error("process already started");
  if (options.Argv.empty()) throw std::runtime_error("empty argv");
  FOptions = options;
  FExitCode = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = options.StdinFile.empty() ? "/dev/null" : options.StdinFile;
  const std::string out = options.StdoutFile.empty() ? "/dev/null" : options.StdoutFile;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  // Stdout is opened for appending, so reusing a file keeps what earlier runs wrote. Fd 1 must be
  // opened before the dup2 below copies it to fd 2.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (options.StderrFile.empty()) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, options.StderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal dispositions, so a test runner's ignored SIGTERM does not leak into servers.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = options.Argv;
  if (options.DieWithParent) {
    // setpriv execs the program in place, so the pid stays the one we wait for.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
  }
  // argv points into the strings of args and envp into envStrings, so both vectors must stay alive
  // and unchanged until posix_spawnp returns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = BuildEnv(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The message names the program that was asked for, not setpriv, even when DieWithParent put
    // setpriv first.
    throw std::runtime_error("cannot start " + options.Argv[0] + ": " + std::strerror(rc));
  }
  FPid = pid;
}

bool Process::Running() {
  if (FPid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  // The child has ended and is now reaped, so FPid is cleared and every later call returns false
  // at once.
  if (r == FPid) {
    FExitCode = DecodeStatus(status);
    FPid = -1;
    return false;
  }
  return r == 0;
}

void Process::Signal(int sig) {
  if (FPid > 0) ::kill(FPid, sig);
}

int Process::Wait(int timeoutMs) {
  // A negative timeoutMs waits without limit. Polling every 20 ms, Wait(100) on a live server
  // gives -1 after about six checks.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (FPid > 0) {
    if (!Running()) break;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FExitCode;
}

int Process::Stop(int graceMs) {
  if (FPid <= 0) return FExitCode;
  Signal(SIGTERM);
  // If the child left within graceMs, Wait has already reaped it and cleared FPid, so SIGKILL is
  // skipped; otherwise the blocking waitpid reaps it and the result is 137.
  if (Wait(graceMs) == -1 && FPid > 0) {
    Signal(SIGKILL);
    int status = 0;
    if (::waitpid(FPid, &status, 0) == FPid) FExitCode = DecodeStatus(status);
    FPid = -1;
  }
  return FExitCode;
}

std::string Process::Output() const {
  std::string s = ReadFileText(FOptions.StdoutFile);
  if (!FOptions.StderrFile.empty()) s += ReadFileText(FOptions.StderrFile);
  return s;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs,
               const std::map<std::string, std::string>& env) {
  // The temporary folder goes away when RunCommand returns, so the output is copied into *output
  // first; stderr shares the file because StderrFile stays empty.
  TempDir tmp("fdcmd");
  Process p;
  ProcessOptions o;
  o.Argv = argv;
  o.Env = env;
  o.StdoutFile = (tmp / "out").string();
  p.Start(o);
  int rc = p.Wait(timeoutMs);
  if (rc == -1) p.Stop(1000);  // time-out: still reported as -1
  if (output) *output = p.Output();
  return rc;
}

std::string RunOrThrow(const std::vector<std::string>& argv, int timeoutMs) {
  std::string out;
  int rc = RunCommand(argv, &out, timeoutMs);
  if (rc != 0) {
    std::string cmd;
    // Joins the arguments with single spaces for the message, so {"ls", "-l"} gives "ls -l".
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
  }
  return out;
}

bool WaitForTextInFile(const std::string& path, const std::string& text, int timeoutMs, Process* proc) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ReadFileText(path).find(text) != std::string::npos) return true;
    // After the process has ended, the file is read once more so text written just before the exit
    // still counts.
    if (proc && !proc->Running()) return ReadFileText(path).find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace ferrodisk::test
