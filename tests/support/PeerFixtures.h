// Real peers for the connection-option tests: dante (SOCKS 4/5), OpenSSH dynamic forwarding
// (SOCKS 4a), tinyproxy and squid (HTTP CONNECT), knockd on lo, a SoftHSM2 token and a private
// ssh-agent. Each runs on 127.0.0.1 with a
// throwaway configuration in its own temporary folder and is stopped (by pid, then reaped) by its
// destructor. A peer that cannot start throws std::runtime_error, so its test fails loudly.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <functional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

// A port on 127.0.0.1 where nothing listens, neither TCP nor UDP (for knocks).
int ClosedPort();

// ssh-keygen: a new key pair at path (type "rsa", "ecdsa", "ed25519"; bits 0 = default), with
// format "" (OpenSSH), "PEM" or "PKCS8". Returns the public key line.
std::string MakeKeyPair(const std::string& path, const std::string& type, int bits,
                        const std::string& passphrase, const std::string& format = {});

// Runs fn on a thread of its own network namespace, empty and down: a host name beyond
// /etc/hosts does not resolve there and no packet leaves. Sockets opened before keep working.
// Rethrows what fn threw; throws std::runtime_error when the namespace cannot be made.
void RunWithoutNetwork(const std::function<void()>& fn);
// Like RunWithoutNetwork, and /etc/hosts reads empty on that thread too: no name resolves there,
// not even "localhost", so a SOCKS 4 client has to leave the name to the proxy.
void RunWithoutHostNames(const std::function<void()>& fn);
// Runs fn on a thread of its own network namespace with only its loopback up, and its own mount
// namespace where /etc/hosts holds hostsText: every server and program that fn starts is in
// both, so names resolve as the test says and packet filter rules touch nothing else. Mounts
// made there stay there and go with the namespace.
void RunInPrivateNetwork(const std::string& hostsText, const std::function<void()>& fn);

class SshdFixture;

// dante: SOCKS 4 (it has no 4a) and 5; with a user name, SOCKS 5 clients that send credentials
// are checked against that user/password (pam_wrapper) and those offering none are refused.
class DantePeer {
 public:
  explicit DantePeer(const std::string& user = {}, const std::string& password = {});
  int Port() const { return FPort; }
  std::string Log() const;

 private:
  TempDir FDir{"fddante"};
  int FPort = 0;
  Process FProcess;
};

// OpenSSH's dynamic forwarding ("ssh -N -D"), logged in to sshd with its user key: a SOCKS 4,
// 4a and 5 proxy on 127.0.0.1 whose targets are reached (and names resolved) by that sshd.
class SshDynamicForwardPeer {
 public:
  explicit SshDynamicForwardPeer(const SshdFixture& sshd);
  int Port() const { return FPort; }
  // ssh's -vv log (it names each SOCKS request's host and port).
  std::string Log() const { return FProcess.Output(); }
  // Waits until the log holds text.
  bool LogHas(const std::string& text, int timeoutMs);

 private:
  TempDir FDir{"fdsshdyn"};
  int FPort = 0;
  Process FProcess;
};

// tinyproxy: CONNECT to connectPort only; Basic auth when a user name is given.
class TinyproxyPeer {
 public:
  TinyproxyPeer(int connectPort, const std::string& user = {}, const std::string& password = {});
  int Port() const { return FPort; }

 private:
  TempDir FDir{"fdtinyproxy"};
  int FPort = 0;
  Process FProcess;
};

// squid: CONNECT to connectPort only, with one authentication scheme (NTLM through squid's
// fake helper, which runs the real message exchange but accepts any response).
enum class SquidAuth { Basic, Digest, Ntlm };
class SquidPeer {
 public:
  // moreConnectPorts: further ports CONNECT may reach (knock ports, for instance).
  SquidPeer(int connectPort, SquidAuth auth, const std::string& user, const std::string& password,
            const std::vector<int>& moreConnectPorts = {});
  int Port() const { return FPort; }
  std::string AccessLog() const;
  // Waits until squid logged text in access.log (it writes a line when a tunnel ends).
  bool AccessLogHas(const std::string& text, int timeoutMs) const;

 private:
  TempDir FDir{"fdsquid"};
  int FPort = 0;
  Process FProcess;
};

// knockd on lo: the sequence (knockd's "7000:tcp,8000:udp" text) runs openCommand when one is
// given (knockd puts the knocking address for %IP%), then touches a marker file.
class KnockdPeer {
 public:
  explicit KnockdPeer(const std::string& sequence, const std::string& openCommand = {});
  // True once the sequence was recognised (the marker file appeared) within timeoutMs.
  bool Opened(int timeoutMs) const;
  std::string Output() const { return FProcess.Output(); }

 private:
  TempDir FDir{"fdknockd"};
  Process FProcess;
};

// A SoftHSM2 token "testtoken" (user PIN 1234) with an RSA 2048 key (id 01, "rsakey") and an
// EC P-256 key (id 02, "eckey"). Sets SOFTHSM2_CONF in this process so the module finds it.
class SoftHsmPeer {
 public:
  SoftHsmPeer();
  ~SoftHsmPeer();
  SoftHsmPeer(const SoftHsmPeer&) = delete;
  SoftHsmPeer& operator=(const SoftHsmPeer&) = delete;
  static std::string ModulePath() { return "/usr/lib/softhsm/libsofthsm2.so"; }
  static constexpr const char* kPin = "1234";
  static constexpr const char* kLabel = "testtoken";
  // One "ssh-rsa AAAA... rsakey" / "ecdsa-sha2-nistp256 AAAA... eckey" line per key.
  std::string PublicKeys() const;
  // The public key line of the key with that label.
  std::string PublicKey(const std::string& label) const;
  const TempDir& Dir() const { return FDir; }
  // Initialises a token with this label in a free slot of a module loaded in this process (SoftHSM
  // does not see tokens another process creates while it runs) and returns the slot. Throws when
  // there is no free slot or the module refuses.
  static CK_SLOT_ID InitTokenInFreeSlot(CK_FUNCTION_LIST* module, const std::string& label);

 private:
  TempDir FDir{"fdhsm"};
  std::string FOldConf;
  bool FHadConf = false;
};

// A private ssh-agent (foreground) at a socket in its own folder.
class SshAgentPeer {
 public:
  SshAgentPeer();
  const std::string& SocketPath() const { return FSocket; }
  void AddKey(const std::string& keyFile);

 private:
  TempDir FDir{"fdagent"};
  std::string FSocket;
  Process FProcess;
};

}  // namespace ferrodisk::test
