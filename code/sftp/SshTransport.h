// The SSH side of the client: one libssh session per transport over a socket we connect
// ourselves (so a proxy or port knocking can come first), algorithm lists with priorities,
// the host-key check and the user authentication as events, negotiated names and counters.
// One thread uses a transport at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssh_session_struct;
struct ssh_key_struct;

namespace ferrodisk::sftp {

// SSH user authentication types as a bit set, with the names the handler logs.
enum : int {
  kAuthRhosts = 1,
  kAuthPublicKey = 2,
  kAuthPassword = 4,
  kAuthHostBased = 8,
  kAuthKeyboard = 16,
  kAuthGssapiMic = 32,
  kAuthGssapiKeyex = 64,
  kAuthAgent = 128,
};
// "PUBLIC KEY, PASSWORD", "NONE" for an empty set, "[n]" for an unknown single value.
std::string AuthTypesText(int types);

// The SSH error codes the handler maps (1..11, 100 + disconnect reason, 200, 222) and their texts.
std::string SshErrorMessage(int code);
inline constexpr int kSshErrInvalidIdent = 1;
inline constexpr int kSshErrUnsupportedVersion = 2;
inline constexpr int kSshErrNoCommonCipher = 7;
inline constexpr int kSshErrAuthUnsupported = 8;
inline constexpr int kSshErrAuthFailed = 10;
inline constexpr int kSshErrPacketTooLarge = 11;
inline constexpr int kSshErrProtocol = 102;
inline constexpr int kSshErrKexFailed = 103;
inline constexpr int kSshErrMac = 105;
inline constexpr int kSshErrCompression = 106;
inline constexpr int kSshErrServiceNotAvailable = 107;
inline constexpr int kSshErrHostKeyNotVerified = 109;
inline constexpr int kSshErrConnectionLost = 110;
inline constexpr int kSshErrNoMoreAuthMethods = 114;
inline constexpr int kSshErrInternal = 200;
inline constexpr int kSshErrNotConnected = 222;

// Connection-layer codes of the transport (EConnectionError, "connection gone" range).
inline constexpr int kErrChannelOpen = 10301;      // the server refused a session channel
inline constexpr int kErrSubsystem = 10302;        // neither the subsystem nor a server command started
inline constexpr int kErrChannelClosed = 10303;    // the channel ended while in use

// libssh's log settings are per thread: RefreshLibraryLogLevel tells every thread that the
// dump was switched; EnsureThreadLogging applies the current settings to the calling thread
// (cheap; called before each use of a session).
void RefreshLibraryLogLevel();
void EnsureThreadLogging();

enum class TSshAlgorithmFamily { Kex, HostKey, Cipher, Mac, Compression };

struct TSshAlgorithm {
  std::string Name;
  int Priority = 0;  // higher is offered first
  bool Enabled = false;
};

// The algorithms of one family known to the library, with priorities and enabled flags.
// Starts with the library's defaults; names it does not know can still be listed (they are
// dropped when offered).
class TSshAlgorithmList {
 public:
  explicit TSshAlgorithmList(TSshAlgorithmFamily family);
  TSshAlgorithmFamily Family() const { return FFamily; }
  // Adds the algorithm when new; changes only what is given.
  void SetEnabled(const std::string& name, bool enabled);
  void SetPriority(const std::string& name, int priority);
  void Set(const std::string& name, bool enabled, int priority);
  void DisableAll();
  bool IsEnabled(const std::string& name) const;
  const std::vector<TSshAlgorithm>& All() const { return FItems; }
  // Enabled entries, highest priority first (ties keep their order).
  std::vector<TSshAlgorithm> Enabled() const;
  // Comma list for the wire.
  std::string Offer() const;
  // Enabled names this build of libssh cannot offer (it drops them from the offer), in the
  // order of Enabled().
  std::vector<std::string> Unavailable() const;
  // Whether libssh can offer name in this family.
  static bool LibraryKnows(TSshAlgorithmFamily family, const std::string& name);

 private:
  TSshAlgorithm& Find(const std::string& name);
  TSshAlgorithmFamily FFamily;
  std::vector<TSshAlgorithm> FItems;
};

// The server's host key as the check sees it.
struct THostKeyInfo {
  std::string KeyType;        // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"...
  std::string Algorithm;      // negotiated signature algorithm ("rsa-sha2-512"...)
  std::vector<std::uint8_t> Blob;  // the public key in SSH wire format
  std::string Md5Hex;         // "xx:xx:..." lower case
  std::string Sha1Hex;        // 40 lower-case hex digits
  std::string Sha256Base64;   // as OpenSSH shows it, without "SHA256:"
};

struct TKbdPrompt {
  std::string Text;
  bool Echo = false;
};
struct TKbdRequest {
  std::string Name;
  std::string Instruction;
  std::vector<TKbdPrompt> Prompts;
};

// Events of the connect, all on the thread that calls Connect. An exception thrown by an
// event ends the connect (the session is closed) and reaches the caller of Connect.
struct TSshEvents {
  // The server listed its methods (a set of kAuth* bits; publickey also sets kAuthAgent).
  std::function<void(int serverMethods)> OnAuthenticationStart;
  std::function<void(int method)> OnAuthenticationAttempt;
  std::function<void(int method)> OnAuthenticationFailed;
  std::function<void(int method)> OnAuthenticationSuccess;
  // Fill responses (one per prompt); return false to give up this method.
  std::function<bool(const TKbdRequest& request, std::vector<std::string>& responses)> OnKeyboardInteractive;
  // Return true to trust the key; without a handler every key is refused.
  std::function<bool(const THostKeyInfo& key)> OnValidateServerKey;
  // The server's software name and its algorithm lists (one "name: list" line per family).
  std::function<void(const std::string& serverSoftware, const std::vector<std::string>& lines)> OnKexInitReceived;
  // An SSH error about to be thrown (code of SshErrorMessage's table, library text).
  std::function<void(int code, const std::string& message)> OnError;
};

// Opens a connected TCP socket to host:port within timeoutMs; throws on failure. The transport
// owns the returned descriptor.
using TSocketConnector = std::function<int(const std::string& host, int port, bool useIPv6, int timeoutMs)>;

// Plain TCP connect: international names through IDNA, IPv6 first when useIPv6 (else IPv4 only),
// each address in turn. Throws ESocketError (errno; EHOSTUNREACH when the name does not resolve)
// or EConnectionError(kErrResolve) for a name that is not a valid international name.
int ConnectTcpSocket(const std::string& host, int port, bool useIPv6, int timeoutMs);

struct TSshOptions {
  std::string Address;
  int Port = 22;
  int SocketTimeoutMs = 30000;
  bool UseIPv6 = false;
  // Our software name for "SSH-2.0-<name>". libssh 0.10 always sends its own banner; the real
  // one is in TSshTransport::ClientIdentification().
  std::string SoftwareName = "Ferrodisk 2017";
  TSshAlgorithmList Kex{TSshAlgorithmFamily::Kex};
  TSshAlgorithmList HostKey{TSshAlgorithmFamily::HostKey};
  TSshAlgorithmList Cipher{TSshAlgorithmFamily::Cipher};
  TSshAlgorithmList Mac{TSshAlgorithmFamily::Mac};
  TSshAlgorithmList Compression{TSshAlgorithmFamily::Compression};
  int CompressionLevel = 6;  // 1..9
  // Compression wanted whenever the server allows it ("none" is then offered last).
  bool CompressionForced = false;
  std::string UserName;
  int AuthTypes = kAuthPublicKey | kAuthPassword;  // kAuth* bits tried, when the server offers them
  std::string Password;
  // Private keys for kAuthPublicKey (shared with the key loader, which keeps ownership too).
  std::vector<std::shared_ptr<ssh_key_struct>> UserKeys;
  std::string AgentSocket;  // empty: $SSH_AUTH_SOCK
  // An in-process agent: a fresh connected socket for each connect, handed to libssh, which
  // closes it with the session. Takes the place of AgentSocket; -1 means no agent.
  std::function<int()> AgentConnector;
  TSocketConnector Connector;  // empty: ConnectTcpSocket
};

class TSshTransport {
 public:
  explicit TSshTransport(TSshOptions options, TSshEvents events = {});
  ~TSshTransport();
  TSshTransport(const TSshTransport&) = delete;
  TSshTransport& operator=(const TSshTransport&) = delete;

  TSshOptions& Options() { return FOptions; }
  TSshEvents& Events() { return FEvents; }

  // Socket, key exchange, host key check and user authentication. Throws ESocketError,
  // ESshError (with OnError fired first) or what an event threw.
  void Connect();
  // Graceful: sends SSH_MSG_DISCONNECT. Silent: drops the socket without a word.
  void Close(bool silent = false);
  bool IsConnected() const;
  // Any thread: shuts the socket down, so that whatever waits on the server (a reply, window
  // room) returns at once with a lost connection. The owning thread still closes the transport.
  void Interrupt();

  // After Connect.
  std::string ServerIdentification() const;  // "SSH-2.0-OpenSSH_9.2p1 Debian-2"
  std::string ServerSoftware() const;        // "OpenSSH_9.2p1 Debian-2"
  std::string ClientIdentification() const;  // what was really sent
  std::string KexAlgorithm() const { return FKex; }
  std::string HostKeyAlgorithm() const { return FHostKeyAlgo; }
  std::string CipherClientToServer() const { return FCipherCS; }
  std::string CipherServerToClient() const { return FCipherSC; }
  std::string MacClientToServer() const { return FMacCS; }
  std::string MacServerToClient() const { return FMacSC; }
  std::string CompressionClientToServer() const { return FCompCS; }
  std::string CompressionServerToClient() const { return FCompSC; }
  int ServerAuthTypes() const { return FServerAuth; }
  int AuthenticatedWith() const { return FAuthenticatedWith; }
  // Raw bytes on the socket, both ways, since Connect began.
  std::uint64_t BytesSent() const;
  std::uint64_t BytesReceived() const;

  // SSH-level keep-alive (a global request the server answers or ignores).
  void SendKeepAlive();
  ssh_session_struct* Session() const { return FSession; }

  // Library log lines of the connect, fed by the log callback (internal).
  void OnLibraryLog(int priority, const std::string& text);

 private:
  void ApplyOptions();
  void ParseNegotiated(const std::string& list);
  void CheckHostKey();
  void Authenticate();
  bool TryPublicKey();
  bool TryAgent();
  bool TryPassword();
  bool TryKeyboard();
  [[noreturn]] void FailFromLibrary(const std::string& during);
  [[noreturn]] void Fail(int code, const std::string& detail);
  void FreeSession();

  TSshOptions FOptions;
  TSshEvents FEvents;
  ssh_session_struct* FSession = nullptr;
  // The connector's descriptor while libssh may still use it. Guarded by FSocketLock, which
  // Interrupt takes from other threads: the descriptor is forgotten before it is closed.
  int FSocket = -1;
  std::mutex FSocketLock;
  void ForgetSocket();
  struct Counters;
  std::unique_ptr<Counters> FCounters;
  bool FConnected = false;
  std::string FKex, FHostKeyAlgo, FCipherCS, FCipherSC, FMacCS, FMacSC, FCompCS, FCompSC;
  int FServerAuth = 0;
  int FAuthenticatedWith = 0;
  // Server KEXINIT lists while the connect runs.
  int FServerListLines = -1;
  std::vector<std::string> FServerLists;
  std::string FLastDisconnect;
};

}  // namespace ferrodisk::sftp
