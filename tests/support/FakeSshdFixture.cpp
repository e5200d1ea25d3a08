/*
 * Starts a scriptable Python SSH server for one test in its own temporary folder and keeps it
 * running until `Stop` or destruction. The constructor first makes an RSA host key and an ed25519
 * user key with ssh-keygen and copies the user's public key into authorized_keys. It then turns
 * the options into script arguments and starts the script with its stdout and stderr going to
 * srv.out and srv.err. It waits for a "LISTENING " line and reads the port from it. The script is
 * given port 0, so the port is known only from that line.
 */
#include "FakeSshdFixture.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "FreePort.h"

namespace ferrodisk::test {

// The compiled-in source folder is the default, and a `FERRODISK_SOURCE_DIR` environment variable
// replaces it; if the script is missing at the resulting path this throws instead of returning a
// path that cannot run.
std::string FakeSshdFixture::ScriptPath() {
  // __FILE__ may be relative (compiler caches rewrite it), so the source folder comes from the build.
  std::filesystem::path src = FERRODISK_TEST_SOURCE_DIR;
  if (const char* env = std::getenv("FERRODISK_SOURCE_DIR")) src = env;
  auto p = src / "tests" / "support" / "fakesshd.py";
  if (std::filesystem::exists(p)) return p.string();
  throw std::runtime_error("fakesshd.py not found at " + p.string());
}

// Example: Script "/s/relay.py" and Server "srv" give "python3 /s/relay.py <source>/tests/support
// srv". This calls `ScriptPath`, so it throws when fakesshd.py cannot be found.
std::string FakeSshdFixture::RelayCommand(const std::string& Script, const std::string& Server) {
  return "python3 " + Script + " " + std::filesystem::path(ScriptPath()).parent_path().string() + " " + Server;
}

FakeSshdFixture::FakeSshdFixture(FakeSshdOptions options) : FOptions(std::move(options)) {
  const std::string d = FDir.Str();
  std::filesystem::create_directory(FDir / "data");
  // Both keys are made without a passphrase, so the server and clients can load them without a
  // prompt.
  RunOrThrow({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", d + "/hostkey_rsa"});
  RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/userkey"});
  // The authorized_keys file holds exactly the user key made just above, so a client using
  // `UserKey()` passes publickey auth.
  WriteFileText(FDir / "authorized_keys", ReadFileText(FDir / "userkey.pub"), 0600);

  // Debian's paramiko is only visible to the system python.
  std::vector<std::string> argv = {"/usr/bin/python3", ScriptPath(), "--port", "0", "--ident", FOptions.Ident,
                                   "--hostkey", d + "/hostkey_rsa", "--auth", FOptions.Auth, "--user",
                                   FOptions.User, "--authorized-keys", d + "/authorized_keys"};
  // The password goes on the command line of a local test server only; the fixture's log
  // (stdout of the script) never prints its arguments.
  argv.insert(argv.end(), {"--password", FOptions.Password});
  // Each prompt becomes text, a colon and its echo flag, e.g. {"Code", true} gives "--kbd-prompt
  // Code:1".
  for (const auto& [text, echo] : FOptions.KbdPrompts) {
    argv.insert(argv.end(), {"--kbd-prompt", text + ":" + (echo ? "1" : "0")});
  }
  for (const auto& ans : FOptions.KbdAnswers) argv.insert(argv.end(), {"--kbd-answer", ans});
  if (!FOptions.KbdName.empty()) argv.insert(argv.end(), {"--kbd-name", FOptions.KbdName});
  if (!FOptions.KbdInstruction.empty()) argv.insert(argv.end(), {"--kbd-instruction", FOptions.KbdInstruction});
  // The rounds option is passed only when it differs from 1, and empty strings are not passed, so
  // the script's own defaults apply otherwise.
  if (FOptions.KbdRounds != 1) argv.insert(argv.end(), {"--kbd-rounds", std::to_string(FOptions.KbdRounds)});
  if (!FOptions.Banner.empty()) argv.insert(argv.end(), {"--banner", FOptions.Banner});
  // By default the subsystem serves the fixture's data folder, which `DataDir()` returns.
  argv.insert(argv.end(), {"--sftp-cmd", FOptions.SftpCommand.empty()
                                             ? "/usr/lib/openssh/sftp-server -d " + d + "/data"
                                             : FOptions.SftpCommand});
  ProcessOptions po;
  po.Argv = argv;
  po.StdoutFile = d + "/srv.out";
  po.DieWithParent = true;
  po.StderrFile = d + "/srv.err";
  // Python's unbuffered mode makes the LISTENING line reach srv.out at once; the wait below
  // depends on it.
  po.Env = {{"PYTHONUNBUFFERED", "1"}};
  FProc.Start(po);
  // The log is read before the process is stopped, so the thrown message still carries the
  // server's output. The wait lasts up to 20 s.
  if (!WaitForTextInFile(po.StdoutFile, "LISTENING ", 20000, &FProc)) {
    std::string log = Log();
    FProc.Stop(2000);
    throw std::runtime_error("fakesshd.py did not start; its output:\n" + log);
  }
  std::string out = ReadFileText(po.StdoutFile);
  auto pos = out.find("LISTENING ");
  // The 10 skipped characters are "LISTENING "; e.g. "LISTENING 40123\n" gives 40123, and atoi
  // stops at the newline.
  FPort = std::atoi(out.c_str() + pos + 10);
  if (FPort <= 0) throw std::runtime_error("fakesshd.py printed no port: " + out);
}

FakeSshdFixture::~FakeSshdFixture() { Stop(); }

std::string FakeSshdFixture::Log() const { return ReadFileText(FDir / "srv.out") + ReadFileText(FDir / "srv.err"); }

void FakeSshdFixture::Stop() {
  if (FProc.Pid() > 0) FProc.Stop(5000);
}

}  // namespace ferrodisk::test
