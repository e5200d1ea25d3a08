#include "SshdFixture.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "FreePort.h"

namespace ferrodisk::test {

namespace {

const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
const char* kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";

// The login user is the effective user of the test, so the generated user key logs in as whoever
// runs the tests.
std::string CurrentUser() {
  passwd* pw = ::getpwuid(::geteuid());
  if (!pw) throw std::runtime_error("current uid has no passwd entry");
  return pw->pw_name;
}

// Builds bytes from 6-bit groups; bits counts the buffered bits beyond a full byte, starting at
// -8. Tracing "TWE=": T (19) leaves bits at -2, W (22) brings it to 4 and emits 1238>>4 = 77 'M',
// E (4) brings it to 2 and emits 97 'a', and '=' ends the loop, giving "Ma".
std::string Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto pos = chars.find(c);
    if (pos == std::string::npos) throw std::runtime_error("bad base64 in key file");
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// Reads the parent pid of every numeric /proc entry, then walks outward from root breadth-first,
// so children come before grandchildren; root itself is removed from the result.
std::vector<pid_t> DescendantsOf(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFileText(e.path() / "stat");
    // The command name in stat sits in parentheses and may hold spaces or ')', so fields are read
    // after the last ')': the state first, then the parent pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    all.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : all) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

// Takes the second whitespace-separated field of a .pub line and decodes it into the binary key
// blob.
std::string PublicKeyBlobFromFile(const std::string& pubFile) {
  std::istringstream line(ReadFileText(pubFile));
  std::string type, b64;
  line >> type >> b64;
  if (b64.empty()) throw std::runtime_error("no key in " + pubFile);
  return Base64Decode(b64);
}

SshdFixture::SshdFixture(SshdOptions options) : FOptions(std::move(options)) {
  FUser = CurrentUser();
  const std::string d = FDir.Str();
  ::chmod(d.c_str(), 0755);  // sessions of the login reach the keys even after privilege drop
  RunOrThrow({"ssh-keygen", "-q", "-t", FOptions.HostKeyType, "-N", "", "-f",
              d + "/host_" + FOptions.HostKeyType});
  RunOrThrow({"ssh-keygen", "-q", "-t", FOptions.UserKeyType, "-N", "", "-f", d + "/userkey"});
  WriteFileText(FDir / "authorized_keys", ReadFileText(FDir / "userkey.pub"), 0600);
  ::mkdir("/run/sshd", 0755);  // privilege-separation folder; normally there already

  // PAM is set up only when a password method is on; each stage of the sshd service runs
  // pam_matrix against matrix.db, whose one line accepts FUser with FOptions.Password.
  const bool pam = FOptions.PasswordAuth || FOptions.KbdInteractiveAuth;
  if (pam) {
    std::filesystem::create_directory(FDir / "pam.d");
    std::string svc;
    for (const char* t : {"auth", "account", "password", "session"}) {
      svc += std::string(t) + " required " + kPamMatrix + " passdb=" + d + "/matrix.db\n";
    }
    WriteFileText(FDir / "pam.d" / "sshd", svc);
    WriteFileText(FDir / "matrix.db", FUser + ":" + FOptions.Password + ":sshd\n", 0600);
  }

  std::string lastLog;
  // The port from FreePort can be taken before sshd binds it, so a start failing with "Address
  // already in use" is retried on a new port, up to three attempts; any other failure ends the
  // loop and throws with the logs.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPort = FreePort();
    WriteConfig();
    std::string check;
    if (RunCommand({"/usr/sbin/sshd", "-t", "-f", d + "/sshd_config"}, &check) != 0) {
      throw std::runtime_error("sshd rejects its test configuration:\n" + check);
    }
    // Removing the log first keeps a listening line from an earlier attempt from passing the wait
    // below.
    std::filesystem::remove(LogPath());
    ProcessOptions po;
    po.Argv = {"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config", "-E", LogPath()};
    po.StdoutFile = d + "/sshd.out";
    po.DieWithParent = true;
    // The preloaded pam_wrapper makes sshd read its PAM service from FDir/pam.d instead of the
    // system's.
    if (pam) {
      po.Env = {{"LD_PRELOAD", kPamWrapper}, {"PAM_WRAPPER", "1"}, {"PAM_WRAPPER_SERVICE_DIR", d + "/pam.d"}};
    }
    FProc.Start(po);
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(FPort);
    if (WaitForTextInFile(LogPath(), ready, 15000, &FProc)) return;
    lastLog = Log() + ReadFileText(po.StdoutFile);
    FProc.Stop(2000);
    if (lastLog.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("sshd did not start; its log:\n" + lastLog);
}

SshdFixture::~SshdFixture() { Stop(); }

// Reads FPort, so it must run after FreePort in each attempt. Root may log in with a password only
// when PAM is on; otherwise only by key.
void SshdFixture::WriteConfig() {
  const std::string d = FDir.Str();
  const bool pam = FOptions.PasswordAuth || FOptions.KbdInteractiveAuth;
  std::ostringstream c;
  c << "Port " << FPort << "\n"
    << "ListenAddress 127.0.0.1\n"
    << "HostKey " << d << "/host_" << FOptions.HostKeyType << "\n"
    << "PidFile " << d << "/sshd.pid\n"
    << "AuthorizedKeysFile " << d << "/authorized_keys\n"
    << "StrictModes no\n"
    << "PubkeyAuthentication " << (FOptions.PubkeyAuth ? "yes" : "no") << "\n"
    << "PermitRootLogin " << (pam ? "yes" : "prohibit-password") << "\n"
    << "UsePAM " << (pam ? "yes" : "no") << "\n"
    << "PasswordAuthentication " << (FOptions.PasswordAuth ? "yes" : "no") << "\n"
    << "KbdInteractiveAuthentication " << (FOptions.KbdInteractiveAuth ? "yes" : "no") << "\n"
    << "LogLevel VERBOSE\n";
  if (!FOptions.SftpSubsystem.empty()) c << "Subsystem sftp " << FOptions.SftpSubsystem << "\n";
  for (const auto& line : FOptions.ExtraConfig) c << line << "\n";
  WriteFileText(FDir / "sshd_config", c.str());
}

std::string SshdFixture::HostKeyBlob() const { return PublicKeyBlobFromFile(HostKeyPub()); }

std::string SshdFixture::Log() const { return ReadFileText(LogPath()); }

// Appends the whole file; sshd reads authorized_keys at each login, so a key added after the start
// works for later logins.
void SshdFixture::AuthorizeKey(const std::string& pubKeyFile) {
  std::ofstream out(FDir / "authorized_keys", std::ios::app);
  out << ReadFileText(pubKeyFile);
  if (!out.flush()) throw std::runtime_error("cannot append to authorized_keys");
}

void SshdFixture::Stop() {
  if (FProc.Pid() > 0) {
    // A stopped sshd would not act on SIGTERM until continued, so SIGCONT comes first to let it
    // end within the grace time instead of being killed.
    FProc.Signal(SIGCONT);
    FProc.Stop(5000);
  }
}

void SshdFixture::SignalSessions(int sig) {
  if (FProc.Pid() <= 0) return;
  // Only descendants get the signal, not the listener; errors from kill, such as for a pid that
  // has already ended, are ignored.
  for (pid_t pid : DescendantsOf(FProc.Pid())) ::kill(pid, sig);
}

// Signal reaches the listener pid alone, so sessions already running are not stopped.
void SshdFixture::Pause() { FProc.Signal(SIGSTOP); }
void SshdFixture::Resume() { FProc.Signal(SIGCONT); }

}  // namespace ferrodisk::test
