/*
 * Starts real helper daemons and tools for tests: a SOCKS server, two HTTP proxies, a port-knock
 * daemon, a SoftHSM token, an ssh -D forwarder and an ssh-agent. Each constructor writes its
 * configuration into its own temporary folder and starts the program through `Process` with output
 * to a file. It then waits for a log line, a port or a socket file, and throws with the collected
 * output when none shows up. Free functions pick a port with nothing bound, make key pairs, and
 * run a function inside new Linux network namespaces with an optional replaced /etc/hosts.
 */
#include "PeerFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "SshdFixture.h"

namespace ferrodisk::test {

// Takes a TCP port that `FreePort` found and also binds it for UDP, so the result had nothing
// bound for either protocol a moment ago. It gives up after 50 tries.
int ClosedPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = FreePort();
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    if (ok) return port;
  }
  throw std::runtime_error("no closed port found");
}

// A bits value of 0 leaves out -b and an empty format leaves out -m, so ssh-keygen's defaults
// apply. The return value is the text of path.pub.
std::string MakeKeyPair(const std::string& path, const std::string& type, int bits,
                        const std::string& passphrase, const std::string& format) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test key", "-f", path};
  if (bits) argv.insert(argv.end(), {"-b", std::to_string(bits)});
  if (!format.empty()) argv.insert(argv.end(), {"-m", format});
  RunOrThrow(argv);
  return ReadFileText(path + ".pub");
}

namespace {

// fn on a thread of its own network namespace (its loopback down unless loopbackUp); with a
// hosts file also its own mount namespace where /etc/hosts is that file. Both end with the thread.
void RunIsolated(const std::function<void()>& fn, const std::string& hostsFile, bool loopbackUp) {
  // An exception may not leave a thread body without ending the program, so it is caught here and
  // rethrown on the calling thread after the join.
  std::exception_ptr failure;
  // unshare changes only the calling thread's namespaces, so a separate thread keeps the caller's
  // own network untouched; the namespaces end when it finishes.
  std::thread worker([&] {
    try {
      const bool ownHosts = !hostsFile.empty();
      // A mount namespace is made only when a hosts file is given, so `RunWithoutNetwork` leaves
      // mounts shared.
      if (::unshare(CLONE_NEWNET | (ownHosts ? CLONE_NEWNS : 0)) != 0)
        throw std::runtime_error(std::string("cannot make a network namespace: ") + std::strerror(errno));
      // Private first: nothing mounted here may reach the machine's own namespace.
      if (ownHosts && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
        throw std::runtime_error(std::string("cannot replace /etc/hosts: ") + std::strerror(errno));
      // Programs started from this thread are in its namespaces.
      if (loopbackUp) RunOrThrow({"ip", "link", "set", "lo", "up"});
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// No hosts file and loopback down: fn sees no working interface at all.
void RunWithoutNetwork(const std::function<void()>& fn) { RunIsolated(fn, {}, false); }

// /dev/null is bound over /etc/hosts, so host names from that file do not resolve, and loopback
// stays down.
void RunWithoutHostNames(const std::function<void()>& fn) { RunIsolated(fn, "/dev/null", false); }

void RunInPrivateNetwork(const std::string& hostsText, const std::function<void()>& fn) {
  TempDir dir("fdhosts");
  WriteFileText(dir / "hosts", hostsText);
  RunIsolated(fn, (dir / "hosts").string(), true);
}

// An empty user means no SOCKS auth. Otherwise PAM username/password auth is used, through
// pam_wrapper and a pam_matrix password file in the fixture folder.
DantePeer::DantePeer(const std::string& user, const std::string& password) {
  FPort = FreePort();
  const std::string d = FDir.Str();
  const bool auth = !user.empty();
  WriteFileText(FDir / "danted.conf",
                "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(FPort) +
                    "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                    (auth ? "pam.username" : "none") +
                    "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  log: connect error\n}\n");
  ProcessOptions o;
  o.Argv = {"danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"};
  o.StdoutFile = d + "/danted.out";
  if (auth) {
    const std::string m = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
    std::filesystem::create_directories(FDir / "pam.d");
    WriteFileText(FDir / "pam.d/sockd", "auth required " + m + " passdb=" + d + "/matrix.db\naccount required " +
                                            m + " passdb=" + d + "/matrix.db\n");
    // One matrix entry is user, password and the PAM service name "sockd", which matches the pam.d
    // file written above.
    WriteFileText(FDir / "matrix.db", user + ":" + password + ":sockd\n", 0600);
    // Preloading pam_wrapper makes the daemon read PAM service files from the fixture's pam.d
    // folder instead of the system's.
    o.Env = {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"},
             {"PAM_WRAPPER", "1"},
             {"PAM_WRAPPER_SERVICE_DIR", d + "/pam.d"}};
  }
  FProcess.Start(o);
  // Waits up to 10 s for "running" in the log, then up to 5 s for the port itself.
  if (!WaitForTextInFile(d + "/danted.log", "running", 10000, &FProcess) || !WaitForPort(FPort, 5000))
    throw std::runtime_error("danted did not start: " + FProcess.Output() + Log());
}

std::string DantePeer::Log() const { return ReadFileText(FDir / "danted.log"); }

TinyproxyPeer::TinyproxyPeer(int connectPort, const std::string& user, const std::string& password) {
  FPort = FreePort();
  const std::string d = FDir.Str();
  // The configuration runs tinyproxy as nobody, so the folder must be readable and its log folder
  // writable by that user.
  chmod(d.c_str(), 0755);
  std::filesystem::create_directories(FDir / "log");
  RunOrThrow({"chown", "nobody:nogroup", d + "/log"});
  std::string conf = "User nobody\nGroup nogroup\nPort " + std::to_string(FPort) +
                     "\nListen 127.0.0.1\nTimeout 600\nPidFile \"" + d + "/tinyproxy.pid\"\nLogFile \"" + d +
                     "/log/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nConnectPort " +
                     std::to_string(connectPort) + "\n";
  // BasicAuth is written only for a non-empty user; without it the proxy asks for no credentials.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFileText(FDir / "tinyproxy.conf", conf);
  ProcessOptions o;
  o.Argv = {"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
  o.StdoutFile = d + "/tinyproxy.out";
  FProcess.Start(o);
  if (!WaitForPort(FPort, 10000)) throw std::runtime_error("tinyproxy did not start: " + FProcess.Output());
}

// Extra ports widen the CONNECT allow list, e.g. connectPort 22 with {2222} gives "acl ssh_port
// port 22 2222".
SquidPeer::SquidPeer(int connectPort, SquidAuth auth, const std::string& user, const std::string& password,
                     const std::vector<int>& moreConnectPorts) {
  std::string ports = std::to_string(connectPort);
  for (int p : moreConnectPorts) ports += " " + std::to_string(p);
  FPort = FreePort();
  const std::string d = FDir.Str();
  std::string authConf;
  switch (auth) {
    case SquidAuth::Basic:
      // Basic auth stores the password as an apr1 hash made by openssl, while the digest file
      // below keeps it in plain text.
      WriteFileText(FDir / "basic.passwd", user + ":" + RunOrThrow({"openssl", "passwd", "-apr1", password}), 0600);
      authConf = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                 "/basic.passwd\nauth_param basic realm squid-test\n";
      break;
    case SquidAuth::Digest:
      WriteFileText(FDir / "digest.passwd", user + ":" + password + "\n", 0600);
      authConf = "auth_param digest program /usr/lib/squid/digest_file_auth " + d +
                 "/digest.passwd\nauth_param digest realm squid-test\n";
      break;
    case SquidAuth::Ntlm:
      authConf = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
      break;
  }
  // CONNECT to ports outside ssh_port is denied first. The rest is allowed only from localhost
  // with proxy credentials, and everything else is denied.
  WriteFileText(FDir / "squid.conf",
                "http_port 127.0.0.1:" + std::to_string(FPort) + "\npid_filename " + d + "/squid.pid\ncache_log " +
                    d + "/cache.log\naccess_log stdio:" + d + "/access.log\ncache_store_log none\ncache deny all\n"
                    "coredump_dir " + d + "\ncache_effective_user proxy\nnetdb_filename none\nlogfile_rotate 0\n"
                    "shutdown_lifetime 1 second\n" + authConf + "acl ssh_port port " + ports +
                    "\nacl CONNECT method CONNECT\nacl authed proxy_auth REQUIRED\n"
                    "http_access deny CONNECT !ssh_port\nhttp_access allow localhost authed\nhttp_access deny all\n");
  // Squid runs as the proxy user (cache_effective_user), so that user must own the folder to write
  // its logs and pid file.
  RunOrThrow({"chown", "-R", "proxy:proxy", d});
  ProcessOptions o;
  o.Argv = {"squid", "-N", "-d", "1", "-f", d + "/squid.conf"};
  o.StdoutFile = d + "/fg.log";
  FProcess.Start(o);
  // Squid may take a while to start, so the wait for its accept line in cache.log is up to 30 s,
  // then up to 5 s for the port.
  if (!WaitForTextInFile(d + "/cache.log", "Accepting HTTP Socket connections", 30000, &FProcess) ||
      !WaitForPort(FPort, 5000))
    throw std::runtime_error("squid did not start: " + FProcess.Output() + ReadFileText(FDir / "cache.log"));
}

std::string SquidPeer::AccessLog() const { return ReadFileText(FDir / "access.log"); }

// Polls the access log for up to timeoutMs until text appears, since squid writes entries after
// the request completes.
bool SquidPeer::AccessLogHas(const std::string& text, int timeoutMs) const {
  return WaitForTextInFile((FDir / "access.log").string(), text, timeoutMs);
}

KnockdPeer::KnockdPeer(const std::string& sequence, const std::string& openCommand) {
  const std::string d = FDir.Str();
  // knockd hands the command to the shell; the marker comes last, once the way is open.
  const std::string command = (openCommand.empty() ? "" : openCommand + " && ") + "/usr/bin/touch " + d + "/knocked-%IP%";
  WriteFileText(FDir / "knockd.conf", "[options]\n  LogFile = " + d + "/knockd.log\n  PidFile = " + d +
                                          "/knockd.pid\n  Interface = lo\n\n[opentest]\n  sequence = " + sequence +
                                          "\n  seq_timeout = 5\n  tcpflags = syn\n  command = " + command + "\n");
  ProcessOptions o;
  o.Argv = {"knockd", "-c", d + "/knockd.conf", "-i", "lo", "-4", "-D", "-v"};
  o.StdoutFile = d + "/knockd.out";
  FProcess.Start(o);
  // knockd prints its listening line once the capture is set up.
  if (!WaitForTextInFile(d + "/knockd.out", "listening", 10000, &FProcess))
    throw std::runtime_error("knockd did not start: " + FProcess.Output());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Knocks come from loopback, so the marker is knocked-127.0.0.1. The do-while makes at least one
// check even with a timeout of 0.
bool KnockdPeer::Opened(int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (std::filesystem::exists(FDir / "knocked-127.0.0.1")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// The token store and config live in the fixture folder. SOFTHSM2_CONF is set for the whole
// process, so softhsm2-util, pkcs11-tool and later module loads all use this store. One token is
// made with an RSA key (id 01, "rsakey") and an EC key (id 02, "eckey").
SoftHsmPeer::SoftHsmPeer() {
  const std::string d = FDir.Str();
  std::filesystem::create_directories(FDir / "tokens");
  WriteFileText(FDir / "softhsm2.conf", "directories.tokendir = " + d +
                                            "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n"
                                            "slots.removable = false\n");
  // The earlier value is kept so the destructor can restore it, or unset the variable if there was
  // none.
  if (const char* old = std::getenv("SOFTHSM2_CONF")) {
    FHadConf = true;
    FOldConf = old;
  }
  setenv("SOFTHSM2_CONF", (d + "/softhsm2.conf").c_str(), 1);
  const std::string m = ModulePath();
  RunOrThrow({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin", "12345678", "--pin", kPin});
  RunOrThrow({"pkcs11-tool", "--module", m, "--token-label", kLabel, "--login", "--pin", kPin, "--keypairgen",
              "--key-type", "rsa:2048", "--id", "01", "--label", "rsakey"});
  RunOrThrow({"pkcs11-tool", "--module", m, "--token-label", kLabel, "--login", "--pin", kPin, "--keypairgen",
              "--key-type", "EC:prime256v1", "--id", "02", "--label", "eckey"});
}

SoftHsmPeer::~SoftHsmPeer() {
  if (FHadConf)
    setenv("SOFTHSM2_CONF", FOldConf.c_str(), 1);
  else
    unsetenv("SOFTHSM2_CONF");
}

// Initializes the first slot whose token is uninitialized and returns it, throwing when there is
// none. Slots whose token info cannot be read are skipped.
CK_SLOT_ID SoftHsmPeer::InitTokenInFreeSlot(CK_FUNCTION_LIST* module, const std::string& label) {
  CK_ULONG count = 0;
  if (module->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) throw std::runtime_error("C_GetSlotList failed");
  // PKCS#11 two-call pattern: the first call gives the count, the second fills the list, and
  // resize keeps only the entries actually returned.
  std::vector<CK_SLOT_ID> all(count);
  if (module->C_GetSlotList(CK_FALSE, all.data(), &count) != CKR_OK) throw std::runtime_error("C_GetSlotList failed");
  all.resize(count);
  for (CK_SLOT_ID slot : all) {
    CK_TOKEN_INFO info{};
    if (module->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED)) continue;
    std::string so = "12345678";
    // PKCS#11 token labels are 32 bytes, padded with spaces and without a terminator; longer
    // labels are cut at 32 bytes.
    CK_UTF8CHAR padded[32];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, label.data(), std::min(label.size(), sizeof padded));
    const CK_RV rv = module->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR*>(so.data()), so.size(), padded);
    if (rv != CKR_OK) throw std::runtime_error("C_InitToken failed: " + std::to_string(rv));
    return slot;
  }
  throw std::runtime_error("SoftHSM offers no free slot");
}

std::string SoftHsmPeer::PublicKeys() const {
  std::string out;
  if (RunCommand({"ssh-keygen", "-D", ModulePath()}, &out) != 0)
    throw std::runtime_error("ssh-keygen -D failed: " + out);
  std::istringstream in(out);
  std::string line, keys;
  // Only key lines starting with "ssh-" or "ecdsa-" are kept, which drops any other output of
  // ssh-keygen -D.
  while (std::getline(in, line))
    if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) keys += line + "\n";
  return keys;
}

std::string SoftHsmPeer::PublicKey(const std::string& label) const {
  std::istringstream in(PublicKeys());
  std::string line;
  // Matches on a line ending with the label; the line must be longer, so a line that is only the
  // label does not match. The first match wins.
  while (std::getline(in, line))
    if (line.size() > label.size() && line.compare(line.size() - label.size(), label.size(), label) == 0)
      return line + "\n";
  throw std::runtime_error("no public key labelled " + label + " on the token");
}

// Opens a SOCKS forwarder on a free local port through the given sshd. An empty config, no
// known-hosts files, batch mode and an unset agent socket mean only the fixture's user key is
// tried, without prompts. ExitOnForwardFailure makes ssh quit if the port cannot be bound.
SshDynamicForwardPeer::SshDynamicForwardPeer(const SshdFixture& sshd) {
  FPort = FreePort();
  const std::string d = FDir.Str();
  ProcessOptions o;
  o.Argv = {"ssh", "-N", "-vv", "-F", "/dev/null", "-D", "127.0.0.1:" + std::to_string(FPort),
            "-p", std::to_string(sshd.Port()), "-l", sshd.User(), "-i", sshd.UserKey(),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "ExitOnForwardFailure=yes", sshd.Host()};
  o.UnsetEnv = {"SSH_AUTH_SOCK"};
  o.StdoutFile = d + "/ssh.log";
  FProcess.Start(o);
  // ssh opens the forwarding port only after its login.
  if (!WaitForTextInFile(o.StdoutFile, "Local forwarding listening on 127.0.0.1 port " + std::to_string(FPort), 15000,
                         &FProcess))
    throw std::runtime_error("ssh -D did not start:\n" + FProcess.Output() + "\nsshd log:\n" + sshd.Log());
}

// Polls ssh's log file for text for up to timeoutMs.
bool SshDynamicForwardPeer::LogHas(const std::string& text, int timeoutMs) {
  return WaitForTextInFile(FDir.Str() + "/ssh.log", text, timeoutMs);
}

SshAgentPeer::SshAgentPeer() {
  FSocket = (FDir / "agent.sock").string();
  ProcessOptions o;
  o.Argv = {"ssh-agent", "-D", "-a", FSocket};
  o.StdoutFile = FDir.Str() + "/agent.out";
  FProcess.Start(o);
  // The socket file appears once the agent is listening; this polls up to 200 × 50 ms, which is 10
  // s.
  for (int i = 0; i < 200 && !std::filesystem::exists(FSocket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(FSocket)) throw std::runtime_error("ssh-agent did not start: " + FProcess.Output());
}

void SshAgentPeer::AddKey(const std::string& keyFile) {
  std::string out;
  // ssh-add reaches this agent through SSH_AUTH_SOCK, which is set only for that command, with a
  // 60 s limit.
  if (RunCommand({"ssh-add", keyFile}, &out, 60000, {{"SSH_AUTH_SOCK", FSocket}}) != 0)
    throw std::runtime_error("ssh-add failed: " + out);
}

}  // namespace ferrodisk::test
