/*
 * Runs one libssh client session. Connect builds the library's options from TSshOptions, gets a
 * socket from the configured connector and hands it to libssh. It then negotiates, lets an event
 * judge the host key and authenticates, and Close or the destructor tear the session down. While
 * connecting, libssh log lines on that thread are routed to the transport, which parses the
 * server's KEXINIT lists and the negotiated algorithms out of them; per-thread log settings are
 * reapplied whenever a global generation counter moves. TSshAlgorithmList keeps one family's
 * algorithms with priorities and turns them into the comma lists libssh takes. Errors leave
 * through Fail as ESshError, mapped from libssh's text by FailFromLibrary, or as ESocketError for
 * time-outs and dropped connections.
 */
#include "sftp/SshTransport.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/uUtils.h"
#include "sftp/ProxySocket.h"
#include "sftp/SftpDump.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

// libssh adds into these blocks once ssh_set_counters has them. Socket counts what crossed the
// socket, which BytesSent and BytesReceived read. They are held by pointer and reset in place, so
// their address stays fixed for the session.
struct TSshTransport::Counters {
  ssh_counter_struct Socket{};
  ssh_counter_struct Raw{};
};

namespace {

// libssh 0.10 keeps its log callback and level per thread: every thread that drives a session
// sets them before use. Lines of a connect go to the transport that runs it on this thread.
thread_local TSshTransport* tlsConnecting = nullptr;
// A value of -1 never matches gGeneration, so each thread applies its settings on its first
// EnsureThreadLogging.
thread_local int tlsGeneration = -1;
// RefreshLibraryLogLevel bumps this counter; a thread whose tlsGeneration differs reapplies its
// callback and level.
std::atomic<int> gGeneration{0};
std::atomic<bool> gDumpOn{false};

// Each line goes to the transport connecting on this thread, if there is one, and also to the dump
// when the dump is on.
void LibraryLogCallback(int priority, const char* function, const char* buffer, void*) {
  if (!buffer) return;
  try {
    std::string text = buffer;
    if (tlsConnecting) tlsConnecting->OnLibraryLog(priority, text);
    if (gDumpOn.load(std::memory_order_relaxed)) SftpDump::LibraryRecord(priority, text);
  } catch (...) {
    // Never let an exception cross the C library.
  }
}

void ApplyThreadLogging() {
  ssh_set_log_callback(LibraryLogCallback);
  // The connect needs the negotiation and KEXINIT lines; the dump wants everything.
  ssh_set_log_level(tlsConnecting || gDumpOn.load() ? SSH_LOG_FUNCTIONS : SSH_LOG_NOLOG);
  tlsGeneration = gGeneration.load();
}

// Raises this thread's level for the connect. On leaving, even by an exception, it clears the
// transport and reapplies, which drops the level back to none unless the dump is on.
class ScopedConnectLog {
 public:
  explicit ScopedConnectLog(TSshTransport* t) {
    tlsConnecting = t;
    ApplyThreadLogging();
  }
  ~ScopedConnectLog() {
    tlsConnecting = nullptr;
    ApplyThreadLogging();
  }
};

// The buffer holds 4 characters per started 3 bytes plus a terminator. A 32-byte SHA-256 hash
// gives 44 characters ending in one '=', and 43 when pad is false.
std::string Base64(const unsigned char* data, size_t len, bool pad) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::vector<std::uint8_t> Base64Decode(const std::string& in) {
  // EVP_DecodeBlock writes 3 bytes per 4 characters, padding included, so 44 characters with one
  // trailing '=' give 33 bytes, trimmed to 32. Input it rejects yields an empty vector.
  std::vector<std::uint8_t> out(in.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

// Bytes 0xab 0x01 give "ab:01" with sep ":" and "ab01" with "".
std::string Hex(const unsigned char* data, size_t len, const char* sep) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (i && *sep) out += sep;
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct DefaultAlgo {
  const char* Name;
  int Priority;
  bool Enabled;
};

// libssh 0.10's default offer (enabled, in its order) and the other names it knows.
std::vector<TSshAlgorithm> Defaults(TSshAlgorithmFamily f) {
  // A higher priority is offered earlier (see Enabled). Disabled names are kept so that they can
  // be switched on by name.
  static const DefaultAlgo kex[] = {
      {"curve25519-sha256", 40, true},           {"curve25519-sha256@libssh.org", 39, true},
      {"ecdh-sha2-nistp256", 38, true},          {"ecdh-sha2-nistp384", 37, true},
      {"ecdh-sha2-nistp521", 36, true},          {"diffie-hellman-group18-sha512", 35, true},
      {"diffie-hellman-group16-sha512", 34, true}, {"diffie-hellman-group-exchange-sha256", 33, true},
      {"diffie-hellman-group14-sha256", 32, true}, {"diffie-hellman-group14-sha1", 20, false},
      {"diffie-hellman-group-exchange-sha1", 19, false}, {"diffie-hellman-group1-sha1", 18, false},
  };
  static const DefaultAlgo hostkey[] = {
      {"ssh-ed25519", 40, true},       {"ecdsa-sha2-nistp521", 39, true}, {"ecdsa-sha2-nistp384", 38, true},
      {"ecdsa-sha2-nistp256", 37, true}, {"sk-ssh-ed25519@openssh.com", 36, true},
      {"sk-ecdsa-sha2-nistp256@openssh.com", 35, true}, {"rsa-sha2-512", 34, true},
      {"rsa-sha2-256", 33, true},      {"ssh-rsa", 20, false},            {"ssh-dss", 19, false},
  };
  static const DefaultAlgo cipher[] = {
      {"chacha20-poly1305@openssh.com", 40, true}, {"aes256-gcm@openssh.com", 39, true},
      {"aes128-gcm@openssh.com", 38, true},        {"aes256-ctr", 37, true},
      {"aes192-ctr", 36, true},                    {"aes128-ctr", 35, true},
      {"aes256-cbc", 20, false},                   {"aes192-cbc", 19, false},
      {"aes128-cbc", 18, false},                   {"3des-cbc", 17, false},
  };
  static const DefaultAlgo mac[] = {
      {"hmac-sha2-256-etm@openssh.com", 32, true}, {"hmac-sha2-512-etm@openssh.com", 31, true},
      {"hmac-sha2-256", 30, true},                 {"hmac-sha2-512", 29, true},
      {"hmac-sha1-etm@openssh.com", 22, false},    {"hmac-sha1", 21, false},
  };
  static const DefaultAlgo comp[] = {
      {"none", 10, true}, {"zlib@openssh.com", 20, false}, {"zlib", 30, false},
  };
  // Copies a table into TSshAlgorithm entries, keeping the table order.
  auto make = [](const auto& table) {
    std::vector<TSshAlgorithm> v;
    for (const auto& d : table) v.push_back({d.Name, d.Priority, d.Enabled});
    return v;
  };
  switch (f) {
    case TSshAlgorithmFamily::Kex: return make(kex);
    case TSshAlgorithmFamily::HostKey: return make(hostkey);
    case TSshAlgorithmFamily::Cipher: return make(cipher);
    case TSshAlgorithmFamily::Mac: return make(mac);
    case TSshAlgorithmFamily::Compression: return make(comp);
  }
  // An empty list results for a family value outside the named cases.
  return {};
}

// libssh reports agent and key-file logins both as public key, so that one bit enables both of our
// methods.
int MethodsFromLibrary(int m) {
  int out = 0;
  if (m & SSH_AUTH_METHOD_PUBLICKEY) out |= kAuthPublicKey | kAuthAgent;
  if (m & SSH_AUTH_METHOD_PASSWORD) out |= kAuthPassword;
  if (m & SSH_AUTH_METHOD_HOSTBASED) out |= kAuthHostBased;
  if (m & SSH_AUTH_METHOD_INTERACTIVE) out |= kAuthKeyboard;
  if (m & SSH_AUTH_METHOD_GSSAPI_MIC) out |= kAuthGssapiMic;
  return out;
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }


}  // namespace

// Reads whether the dump is on, then bumps the generation so that other threads reapply on their
// next EnsureThreadLogging. The calling thread reapplies at once.
void RefreshLibraryLogLevel() {
  gDumpOn = SftpDump::Enabled();
  ++gGeneration;
  ApplyThreadLogging();
}

// A cheap check, called at the top of methods that drive libssh on a thread.
void EnsureThreadLogging() {
  if (tlsGeneration != gGeneration.load(std::memory_order_relaxed)) ApplyThreadLogging();
}

// Each of the low 8 bits names one method, in the order of names: 6 (bits 1 and 2) gives "PUBLIC
// KEY, PASSWORD". Any higher bit prints the raw number, such as "[256]", and 0 prints "NONE".
std::string AuthTypesText(int types) {
  static const char* names[] = {"RHOSTS", "PUBLIC KEY", "PASSWORD", "HOST BASED",
                                "KEYBOARD", "GSSAPI MIC", "GSSAPI KEYEX", "KEY AGENT"};
  if (types == 0) return "NONE";
  if (types & ~0xff) return "[" + std::to_string(types) + "]";
  std::string out;
  for (int bit = 0; bit < 8; ++bit) {
    if (types & (1 << bit)) out += (out.empty() ? "" : ", ") + std::string(names[bit]);
  }
  return out;
}

// Codes 101 to 115 are reached as 100 plus a server's disconnect reason in FailFromLibrary. An
// unlisted code such as 104 gives an empty string, which Fail replaces with "SSH error 104".
std::string SshErrorMessage(int code) {
  switch (code) {
    case 1: return "Invalid identification string of SSH-protocol";
    case 2: return "Invalid or unsupported version";
    case 3: return "Unsupported message code";
    case 4: return "Message CRC is invalid";
    case 5: return "Invalid (unknown) packet type";
    case 6: return "Packet composed incorrectly";
    case 7: return "No cipher supported by both the client and server";
    case 8: return "Authentication type is unsupported";
    case 9: return "Wrong signature during public key-authentication";
    case 10: return "Authentication failed";
    case 11: return "Packet is too large";
    case 101: return "Connection was rejected by the remote host";
    case 102: return "Other protocol error";
    case 103: return "Key exchange failed";
    case 105: return "Received packet has invalid MAC";
    case 106: return "Compression or decompression error";
    case 107: return "Service (sftp, shell, etc.) is not available";
    case 108: return "SSH protocol version not supported";
    case 109: return "Server key can not be verified";
    case 110: return "Connection was lost for unkown reason";
    case 111: return "Remote application is closed and this led to disconnection";
    case 112: return "The server is busy";
    case 113: return "Invalid password entered too many times";
    case 114: return "There are no more methods for user authentication";
    case 115: return "There is no user with specified username on the server";
    case 200: return "Internal error of implementation";
    case 222: return "Attempted to send data, but no connection exists";
    default: return {};
  }
}

// ---- algorithm lists ----

TSshAlgorithmList::TSshAlgorithmList(TSshAlgorithmFamily family) : FFamily(family), FItems(Defaults(family)) {}

// An unknown name is appended, disabled and with priority 0, so the setters below also add names
// that the defaults lack.
TSshAlgorithm& TSshAlgorithmList::Find(const std::string& name) {
  for (auto& a : FItems) {
    if (a.Name == name) return a;
  }
  FItems.push_back({name, 0, false});
  return FItems.back();
}

void TSshAlgorithmList::SetEnabled(const std::string& name, bool enabled) { Find(name).Enabled = enabled; }
void TSshAlgorithmList::SetPriority(const std::string& name, int priority) { Find(name).Priority = priority; }
void TSshAlgorithmList::Set(const std::string& name, bool enabled, int priority) {
  auto& a = Find(name);
  a.Enabled = enabled;
  a.Priority = priority;
}
void TSshAlgorithmList::DisableAll() {
  for (auto& a : FItems) a.Enabled = false;
}
// Unlike Find, an unknown name here adds nothing and reports false.
bool TSshAlgorithmList::IsEnabled(const std::string& name) const {
  for (const auto& a : FItems) {
    if (a.Name == name) return a.Enabled;
  }
  return false;
}

std::vector<TSshAlgorithm> TSshAlgorithmList::Enabled() const {
  std::vector<TSshAlgorithm> v;
  for (const auto& a : FItems) {
    if (a.Enabled) v.push_back(a);
  }
  // stable_sort keeps table order among equal priorities. With CompressionForced, "none" at -1000
  // sorts after an enabled "zlib" at 30.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
  return v;
}

// The list is empty when nothing is enabled, and ApplyOptions turns that into an error.
std::string TSshAlgorithmList::Offer() const {
  std::string out;
  for (const auto& a : Enabled()) out += (out.empty() ? "" : ",") + a.Name;
  return out;
}

// Only enabled names are checked, since only they are offered.
std::vector<std::string> TSshAlgorithmList::Unavailable() const {
  std::vector<std::string> out;
  for (const auto& a : Enabled())
    if (!LibraryKnows(FFamily, a.Name)) out.push_back(a.Name);
  return out;
}

// Answers are cached for the process under a static mutex, so any thread may ask; each new pair
// costs one throwaway session from ssh_new.
bool TSshAlgorithmList::LibraryKnows(TSshAlgorithmFamily family, const std::string& name) {
  // libssh refuses a list that holds none of its names: a one-name list on a spare session is
  // the question.
  static std::mutex lock;
  static std::map<std::pair<TSshAlgorithmFamily, std::string>, bool> known;  // guarded by lock
  std::lock_guard<std::mutex> g(lock);
  const auto key = std::make_pair(family, name);
  if (auto it = known.find(key); it != known.end()) return it->second;
  ssh_options_e option = SSH_OPTIONS_CIPHERS_C_S;
  switch (family) {
    case TSshAlgorithmFamily::Kex: option = SSH_OPTIONS_KEY_EXCHANGE; break;
    case TSshAlgorithmFamily::HostKey: option = SSH_OPTIONS_HOSTKEYS; break;
    case TSshAlgorithmFamily::Cipher: option = SSH_OPTIONS_CIPHERS_C_S; break;
    case TSshAlgorithmFamily::Mac: option = SSH_OPTIONS_HMAC_C_S; break;
    case TSshAlgorithmFamily::Compression: option = SSH_OPTIONS_COMPRESSION_C_S; break;
  }
  ssh_session probe = ssh_new();
  // An empty name, or one holding a comma, is refused without asking, since a comma would turn it
  // into a list of several names.
  const bool ok = probe && !name.empty() && name.find(',') == std::string::npos &&
                  ssh_options_set(probe, option, name.c_str()) == SSH_OK;
  if (probe) ssh_free(probe);
  // A refused name is cached too, so it is never probed again.
  known[key] = ok;
  return ok;
}

// ---- transport ----

TSshTransport::TSshTransport(TSshOptions options, TSshEvents events)
    : FOptions(std::move(options)), FEvents(std::move(events)), FCounters(std::make_unique<Counters>()) {}

// The close is silent, so the destructor sends no goodbye. The password bytes are wiped before the
// string is freed.
TSshTransport::~TSshTransport() {
  try {
    Close(true);
  } catch (...) {
  }
  FreeSession();
  OPENSSL_cleanse(FOptions.Password.data(), FOptions.Password.size());
}

// This runs under FSocketLock, as Interrupt does, so Interrupt never shuts down a descriptor
// number after it was given up.
void TSshTransport::ForgetSocket() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  FSocket = -1;
}

// shutdown makes blocking reads and writes on the socket return, so a call waiting inside libssh
// ends with an error.
void TSshTransport::Interrupt() {
  std::lock_guard<std::mutex> guard(FSocketLock);
  if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
}

// Frees the session without a disconnect; Connect and the destructor call Close before it.
void TSshTransport::FreeSession() {
  ForgetSocket();
  if (FSession) {
    ssh_free(FSession);
    FSession = nullptr;
  }
  FConnected = false;
}

// FConnected is set only after authentication succeeds, so a session in the middle of connecting
// reports not connected.
bool TSshTransport::IsConnected() const { return FSession && FConnected && ssh_is_connected(FSession); }

std::uint64_t TSshTransport::BytesSent() const { return FCounters->Socket.out_bytes; }
std::uint64_t TSshTransport::BytesReceived() const { return FCounters->Socket.in_bytes; }

std::string TSshTransport::ServerIdentification() const {
  const char* b = FSession ? ssh_get_serverbanner(FSession) : nullptr;
  std::string s = b ? b : "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// "SSH-2.0-Srv_1.2 note" gives "Srv_1.2 note". An identification without the "SSH-" start or the
// second '-' gives an empty string.
std::string TSshTransport::ServerSoftware() const {
  // "SSH-protoversion-softwareversion SP comments": everything after the second '-'.
  std::string id = ServerIdentification();
  if (id.rfind("SSH-", 0) != 0) return {};
  auto dash = id.find('-', 4);
  return dash == std::string::npos ? std::string() : id.substr(dash + 1);
}

std::string TSshTransport::ClientIdentification() const {
  const char* b = FSession ? ssh_get_clientbanner(FSession) : nullptr;
  std::string s = b ? b : "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// LibraryLogCallback feeds this while this transport connects on the thread.
void TSshTransport::OnLibraryLog(int priority, const std::string& text) {
  // "ssh_kex_select_methods: Negotiated kex,hostkey,c2s,s2c,mac,mac,comp,comp,lang,lang"
  auto neg = text.find("Negotiated ");
  if (neg != std::string::npos && Contains(text, "ssh_kex_select_methods")) {
    ParseNegotiated(text.substr(neg + 11));
  }
  // A KEXINIT line, including one in a later re-exchange, restarts the collection of the server's
  // lists.
  if (Contains(text, "KEXINIT received")) {
    FServerListLines = 0;
    FServerLists.clear();
    return;
  }
  // After the server's KEXINIT, libssh lists its ten name-lists.
  auto list = text.find("ssh_list_kex: ");
  // FServerListLines is -1 before any KEXINIT and -2 after ten lines, so lines outside that window
  // are ignored. Lines with no text after ": " count toward the ten but are not kept.
  if (FServerListLines >= 0 && list != std::string::npos) {
    std::string line = text.substr(list + 14);
    auto colon = line.find(": ");
    if (colon != std::string::npos && colon + 2 < line.size()) FServerLists.push_back(line);
    if (++FServerListLines >= 10) FServerListLines = -2;  // done
  }
}

// Fewer than eight fields leaves every value as it was. MAC names starting with "aead-" are stored
// as "<implicit>".
void TSshTransport::ParseNegotiated(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 8) return;
  // AEAD ciphers carry their own integrity: no MAC name goes on the wire.
  auto mac = [](const std::string& m) { return m.rfind("aead-", 0) == 0 ? std::string("<implicit>") : m; };
  FKex = parts[0];
  FHostKeyAlgo = parts[1];
  FCipherCS = parts[2];
  FCipherSC = parts[3];
  FMacCS = mac(parts[4]);
  FMacSC = mac(parts[5]);
  FCompCS = parts[6];
  FCompSC = parts[7];
}

// Each failed option goes through Fail, which throws, so Connect stops before any socket is
// opened.
void TSshTransport::ApplyOptions() {
  auto set = [&](ssh_options_e opt, const void* value, const char* what) {
    if (ssh_options_set(FSession, opt, value) != SSH_OK) {
      Fail(kSshErrInternal, std::string("cannot set ") + what + ": " + ssh_get_error(FSession));
    }
  };
  // An empty offer fails with the family's code before libssh sees it. libssh refusing the list,
  // when it knows none of the names (see LibraryKnows), fails the same way.
  auto setList = [&](ssh_options_e opt, const TSshAlgorithmList& list, const char* what, int emptyCode) {
    std::string offer = list.Offer();
    if (offer.empty() || ssh_options_set(FSession, opt, offer.c_str()) != SSH_OK) {
      Fail(emptyCode, std::string("no usable ") + what + " algorithm in \"" + offer + "\"");
    }
  };
  bool no = false;
  set(SSH_OPTIONS_PROCESS_CONFIG, &no, "config");  // the user's ssh_config is not ours to follow
  // The library takes only ASCII host names: an international one goes in its "xn--" form.
  const std::string host = AsciiHostName(FOptions.Address);
  set(SSH_OPTIONS_HOST, host.c_str(), "host");
  unsigned int port = static_cast<unsigned int>(FOptions.Port);
  set(SSH_OPTIONS_PORT, &port, "port");
  // An empty user name leaves libssh's default in place.
  if (!FOptions.UserName.empty()) set(SSH_OPTIONS_USER, FOptions.UserName.c_str(), "user");
  // 2500 ms gives 2 s and 500000 us; 0 or less sets no time-out here.
  long secs = FOptions.SocketTimeoutMs > 0 ? FOptions.SocketTimeoutMs / 1000 : 0;
  long usecs = FOptions.SocketTimeoutMs > 0 ? (FOptions.SocketTimeoutMs % 1000) * 1000 : 0;
  if (FOptions.SocketTimeoutMs > 0) {
    set(SSH_OPTIONS_TIMEOUT, &secs, "timeout");
    set(SSH_OPTIONS_TIMEOUT_USEC, &usecs, "timeout");
  }
  // Host keys are checked by our callback only; known_hosts files play no part.
  set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts");
  set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts");
  setList(SSH_OPTIONS_KEY_EXCHANGE, FOptions.Kex, "key exchange", kSshErrKexFailed);
  setList(SSH_OPTIONS_HOSTKEYS, FOptions.HostKey, "host key", kSshErrKexFailed);
  // Both directions get the same cipher list, and likewise the same MAC and compression lists
  // below.
  setList(SSH_OPTIONS_CIPHERS_C_S, FOptions.Cipher, "encryption", kSshErrNoCommonCipher);
  setList(SSH_OPTIONS_CIPHERS_S_C, FOptions.Cipher, "encryption", kSshErrNoCommonCipher);
  setList(SSH_OPTIONS_HMAC_C_S, FOptions.Mac, "MAC", kSshErrKexFailed);
  setList(SSH_OPTIONS_HMAC_S_C, FOptions.Mac, "MAC", kSshErrKexFailed);
  // The list is copied, so the forced order never changes the caller's options.
  TSshAlgorithmList comp = FOptions.Compression;
  if (FOptions.CompressionForced) {
    // Still offered so a server without compression can connect, but last.
    if (comp.IsEnabled("none")) comp.SetPriority("none", -1000);
  }
  setList(SSH_OPTIONS_COMPRESSION_C_S, comp, "compression", kSshErrCompression);
  setList(SSH_OPTIONS_COMPRESSION_S_C, comp, "compression", kSshErrCompression);
  // The level is kept within 1 to 9: 0 becomes 1 and 12 becomes 9.
  int level = std::clamp(FOptions.CompressionLevel, 1, 9);
  set(SSH_OPTIONS_COMPRESSION_LEVEL, &level, "compression level");
  if (!FOptions.AgentSocket.empty()) set(SSH_OPTIONS_IDENTITY_AGENT, FOptions.AgentSocket.c_str(), "agent");
}

// Fail always throws ESshError after telling OnError, so code after a Fail call runs only when
// Fail was not reached.
void TSshTransport::Fail(int code, const std::string& detail) {
  std::string msg = SshErrorMessage(code);
  if (msg.empty()) msg = "SSH error " + std::to_string(code);
  if (!detail.empty()) msg += " (" + detail + ")";
  if (FEvents.OnError) FEvents.OnError(code, msg);
  throw ESshError(code, msg);
}

// Matches phrases in libssh's last error text in order, and the first match wins because each Fail
// throws. Time-outs and dropped connections become ESocketError instead of ESshError.
void TSshTransport::FailFromLibrary(const std::string& during) {
  const std::string text = FSession ? ssh_get_error(FSession) : "";
  const std::string lower = LowerAscii(text);
  const std::string detail = during + ": " + text;
  // The server said goodbye: 100 + its disconnect reason.
  auto disc = text.find("SSH_MSG_DISCONNECT");
  if (disc != std::string::npos) {
    // A text holding "SSH_MSG_DISCONNECT" followed by reason 2 maps to 102. A reason outside 1 to
    // 15, or no number at all, gives kSshErrProtocol.
    auto p = text.find_first_of("0123456789", disc);
    int reason = p == std::string::npos ? 0 : std::atoi(text.c_str() + p);
    Fail(reason >= 1 && reason <= 15 ? 100 + reason : kSshErrProtocol, detail);
  }
  if (Contains(lower, "timeout") || Contains(lower, "timed out")) {
    throw ESocketError(ETIMEDOUT, "Socket time-out while " + detail);
  }
  // A session that is no longer connected counts as closed by the server, unless the text points
  // at an algorithm mismatch, the banner or the protocol, which the checks below classify.
  if (Contains(lower, "socket error") || Contains(lower, "connection reset") || Contains(lower, "broken pipe") ||
      Contains(lower, "connection refused") || Contains(lower, "disconnected") ||
      (FSession && !ssh_is_connected(FSession) && !Contains(lower, "no match") && !Contains(lower, "banner") &&
       !Contains(lower, "protocol"))) {
    throw ESocketError(ECONNRESET, "Connection closed by the server while " + detail);
  }
  if (Contains(lower, "no match for method")) {
    Fail(Contains(lower, "encryption") ? kSshErrNoCommonCipher : kSshErrKexFailed, detail);
  }
  if (Contains(lower, "banner") || Contains(lower, "protocol mismatch")) Fail(kSshErrInvalidIdent, detail);
  if (Contains(lower, "protocol version") || Contains(lower, "unsupported protocol")) {
    Fail(kSshErrUnsupportedVersion, detail);
  }
  if (Contains(lower, "hmac") || Contains(lower, " mac ")) Fail(kSshErrMac, detail);
  if (Contains(lower, "compress")) Fail(kSshErrCompression, detail);
  if (Contains(lower, "too large") || Contains(lower, "len too high")) Fail(kSshErrPacketTooLarge, detail);
  if (Contains(lower, "signature")) Fail(kSshErrHostKeyNotVerified, detail);
  if (Contains(lower, "kex") || Contains(lower, "key exchange")) Fail(kSshErrKexFailed, detail);
  Fail(kSshErrProtocol, detail);
}

// Every call starts from scratch. A previous session is closed and freed, and the negotiated
// names, auth results, server lists and counters are reset, so no value survives from an earlier
// connect.
void TSshTransport::Connect() {
  Close(true);
  FreeSession();
  FKex.clear(), FHostKeyAlgo.clear(), FCipherCS.clear(), FCipherSC.clear();
  FMacCS.clear(), FMacSC.clear(), FCompCS.clear(), FCompSC.clear();
  FServerAuth = FAuthenticatedWith = 0;
  // A value of -1 keeps OnLibraryLog from collecting lists until the server's KEXINIT line
  // arrives.
  FServerListLines = -1;
  FServerLists.clear();
  *FCounters = Counters{};

  FSession = ssh_new();
  if (!FSession) throw ESshError(kSshErrInternal, SshErrorMessage(kSshErrInternal));
  try {
    // Routes this thread's libssh lines here for the whole connect, key exchange and
    // authentication included.
    ScopedConnectLog logScope(this);
    ApplyOptions();
    ssh_set_counters(FSession, &FCounters->Socket, &FCounters->Raw);
    // When no connector is set, ConnectTcpSocket opens a direct TCP connection.
    TSocketConnector connect = FOptions.Connector ? FOptions.Connector : ConnectTcpSocket;
    int fd = connect(FOptions.Address, FOptions.Port, FOptions.UseIPv6, FOptions.SocketTimeoutMs);
    socket_t sfd = fd;
    // On failure the descriptor still belongs to this code, so it is closed here.
    if (ssh_options_set(FSession, SSH_OPTIONS_FD, &sfd) != SSH_OK) {
      ::close(fd);
      Fail(kSshErrInternal, "cannot hand the socket over");
    }
    {
      // The socket is recorded under the lock before ssh_connect, so Interrupt can cut a connect
      // that hangs.
      std::lock_guard<std::mutex> guard(FSocketLock);
      FSocket = fd;
    }
    int rc = ssh_connect(FSession);
    // The lists are reported even when the connect failed, so the caller sees what the server
    // offered when no algorithm matched.
    if (FEvents.OnKexInitReceived && !FServerLists.empty()) {
      FEvents.OnKexInitReceived(ServerSoftware(), FServerLists);
    }
    if (rc != SSH_OK) FailFromLibrary("connecting to " + FOptions.Address);
    CheckHostKey();
    Authenticate();
    FConnected = true;
  } catch (...) {
    // Any failure ends in a silent close; the session object stays until the next Connect or the
    // destructor frees it.
    Close(true);
    throw;
  }
}

// Fills THostKeyInfo with the key blob and its MD5, SHA-1 and SHA-256 fingerprints, and leaves the
// decision wholly to OnValidateServerKey; without that handler every key is refused.
void TSshTransport::CheckHostKey() {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(FSession, &key) != SSH_OK || !key) {
    Fail(kSshErrHostKeyNotVerified, "the server sent no host key");
  }
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> keyGuard(key, ssh_key_free);
  THostKeyInfo info;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  info.KeyType = type ? type : "";
  // Uses the negotiated signature name when the log gave one, and the key type otherwise.
  info.Algorithm = FHostKeyAlgo.empty() ? info.KeyType : FHostKeyAlgo;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
    info.Blob = Base64Decode(b64);
    ssh_string_free_char(b64);
  }
  struct {
    ssh_publickey_hash_type Type;
    std::string* Out;
    int Form;  // 0 colon hex, 1 plain hex, 2 base64
  } hashes[] = {{SSH_PUBLICKEY_HASH_MD5, &info.Md5Hex, 0},
                {SSH_PUBLICKEY_HASH_SHA1, &info.Sha1Hex, 1},
                {SSH_PUBLICKEY_HASH_SHA256, &info.Sha256Base64, 2}};
  for (auto& h : hashes) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    // MD5 comes out as colon-separated hex such as "ab:01:...", SHA-1 as plain hex and SHA-256 as
    // unpadded base64.
    if (ssh_get_publickey_hash(key, h.Type, &hash, &len) == SSH_OK && hash) {
      *h.Out = h.Form == 2 ? Base64(hash, len, false) : Hex(hash, len, h.Form == 0 ? ":" : "");
      ssh_clean_pubkey_hash(&hash);
    }
  }
  bool trusted = FEvents.OnValidateServerKey ? FEvents.OnValidateServerKey(info) : false;
  if (!trusted) Fail(kSshErrHostKeyNotVerified, "the server key was not accepted");
}

// Tries "none" first: success means the server needs no login, and FAuthenticatedWith stays 0.
// Otherwise it walks public key, agent, keyboard-interactive and password in that fixed order,
// skipping each method that is not enabled in AuthTypes or not offered by the server.
void TSshTransport::Authenticate() {
  int rc = ssh_userauth_none(FSession, nullptr);
  if (rc == SSH_AUTH_SUCCESS) {
    FAuthenticatedWith = 0;
    return;
  }
  if (rc == SSH_AUTH_ERROR) FailFromLibrary("starting authentication");
  FServerAuth = MethodsFromLibrary(ssh_userauth_list(FSession, nullptr));
  if (FEvents.OnAuthenticationStart) FEvents.OnAuthenticationStart(FServerAuth);

  const int order[] = {kAuthPublicKey, kAuthAgent, kAuthKeyboard, kAuthPassword};
  bool attempted = false;
  for (int method : order) {
    // A partial success can change FServerAuth inside the loop, so later methods are checked
    // against the server's new list.
    if (!(FOptions.AuthTypes & method) || !(FServerAuth & method)) continue;
    // Key-file login without keys is skipped and does not count as attempted.
    if (method == kAuthPublicKey && FOptions.UserKeys.empty()) continue;
    attempted = true;
    if (FEvents.OnAuthenticationAttempt) FEvents.OnAuthenticationAttempt(method);
    bool ok = false;
    switch (method) {
      case kAuthPublicKey: ok = TryPublicKey(); break;
      case kAuthAgent: ok = TryAgent(); break;
      case kAuthKeyboard: ok = TryKeyboard(); break;
      case kAuthPassword: ok = TryPassword(); break;
    }
    if (ok) {
      FAuthenticatedWith = method;
      if (FEvents.OnAuthenticationSuccess) FEvents.OnAuthenticationSuccess(method);
      return;
    }
    if (FEvents.OnAuthenticationFailed) FEvents.OnAuthenticationFailed(method);
    // A method that failed by dropping the connection ends the loop with the library's error.
    if (!ssh_is_connected(FSession)) FailFromLibrary("authenticating");
  }
  // When nothing was attempted, no method is allowed on both sides, and the error names both sets.
  if (!attempted) {
    Fail(kSshErrAuthUnsupported, "the server offers " + AuthTypesText(FServerAuth) + ", enabled here: " +
                                     AuthTypesText(FOptions.AuthTypes));
  }
  Fail(kSshErrAuthFailed, "");
}

// Each Try* returns true on full success. A partial success (more methods required) refreshes
// the server's list and counts as not done.
bool TSshTransport::TryPublicKey() {
  // Keys are tried in order; the first success ends the loop, and a partial success returns at
  // once.
  for (const auto& key : FOptions.UserKeys) {
    int rc = ssh_userauth_publickey(FSession, nullptr, key.get());
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc == SSH_AUTH_ERROR) FailFromLibrary("public key authentication");
    if (rc == SSH_AUTH_PARTIAL) {
      FServerAuth = MethodsFromLibrary(ssh_userauth_list(FSession, nullptr));
      return false;
    }
  }
  return false;
}

bool TSshTransport::TryAgent() {
  // Without a connector, libssh finds the agent itself, through the socket set with
  // SSH_OPTIONS_IDENTITY_AGENT when AgentSocket is given.
  if (FOptions.AgentConnector) {
    // A socket pair rather than a path: nothing in the file system another process could reach.
    const int fd = FOptions.AgentConnector();
    // A negative descriptor means no agent, and the method simply fails.
    if (fd < 0) return false;
    if (ssh_set_agent_socket(FSession, fd) != SSH_OK) {
      ::close(fd);
      return false;
    }
  }
  int rc = ssh_userauth_agent(FSession, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return true;
  // No reachable agent is a failed method, not a broken connection.
  if (rc == SSH_AUTH_ERROR && !ssh_is_connected(FSession)) FailFromLibrary("agent authentication");
  if (rc == SSH_AUTH_PARTIAL) FServerAuth = MethodsFromLibrary(ssh_userauth_list(FSession, nullptr));
  return false;
}

bool TSshTransport::TryPassword() {
  int rc = ssh_userauth_password(FSession, nullptr, FOptions.Password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) FailFromLibrary("password authentication");
  if (rc == SSH_AUTH_PARTIAL) FServerAuth = MethodsFromLibrary(ssh_userauth_list(FSession, nullptr));
  return false;
}

bool TSshTransport::TryKeyboard() {
  int rc = ssh_userauth_kbdint(FSession, nullptr, nullptr);
  // Each SSH_AUTH_INFO is one round of prompts from the server. Rounds repeat until the server
  // answers with success, failure or partial success.
  while (rc == SSH_AUTH_INFO) {
    TKbdRequest req;
    const char* name = ssh_userauth_kbdint_getname(FSession);
    const char* instr = ssh_userauth_kbdint_getinstruction(FSession);
    req.Name = name ? name : "";
    req.Instruction = instr ? instr : "";
    int n = ssh_userauth_kbdint_getnprompts(FSession);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* p = ssh_userauth_kbdint_getprompt(FSession, static_cast<unsigned>(i), &echo);
      req.Prompts.push_back({p ? p : "", echo != 0});
    }
    std::vector<std::string> answers;
    bool answered = FEvents.OnKeyboardInteractive ? FEvents.OnKeyboardInteractive(req, answers) : false;
    // A declined round is answered with empty strings so the server fails it cleanly.
    if (!answered) answers.clear();
    // There is exactly one answer per prompt: missing answers become empty strings and extra ones
    // are dropped.
    answers.resize(req.Prompts.size());
    for (int i = 0; i < n; ++i) {
      ssh_userauth_kbdint_setanswer(FSession, static_cast<unsigned>(i), answers[static_cast<size_t>(i)].c_str());
    }
    // The answers are wiped once handed over, as the password is in the destructor.
    for (auto& a : answers) OPENSSL_cleanse(a.data(), a.size());
    rc = ssh_userauth_kbdint(FSession, nullptr, nullptr);
    // A declined round that the server follows with another ends the method, so declining cannot
    // loop.
    if (!answered && rc == SSH_AUTH_INFO) return false;
  }
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) FailFromLibrary("keyboard-interactive authentication");
  if (rc == SSH_AUTH_PARTIAL) FServerAuth = MethodsFromLibrary(ssh_userauth_list(FSession, nullptr));
  return false;
}

// Unless silent, Close flushes, sends the goodbye and then closes the descriptor itself. On both
// paths FSocket is forgotten before the descriptor goes, so Interrupt cannot shut down a reused
// number.
void TSshTransport::Close(bool silent) {
  if (!FSession) return;
  EnsureThreadLogging();
  if (!silent && ssh_is_connected(FSession) && FSocket >= 0) {
    // Queued packets (channel closes) first, so the goodbye is written at once and not lost
    // when we close the descriptor.
    const int flushMs = FOptions.SocketTimeoutMs > 0 ? std::min(FOptions.SocketTimeoutMs, 5000) : 5000;
    // The flush waits no longer than the socket time-out and never more than 5000 ms: a time-out
    // of 2000 gives 2000, and 0 gives 5000.
    ssh_blocking_flush(FSession, flushMs);
    // The socket is writable: let libssh write the goodbye now instead of queueing it.
    ssh_set_fd_towrite(FSession);
    ssh_disconnect(FSession);
    // libssh leaves a descriptor it was given open after a graceful disconnect.
    const int fd = FSocket;
    ForgetSocket();
    ::close(fd);
  } else {
    // The silent form closes the descriptor inside libssh (when it still holds it).
    ForgetSocket();
    ssh_silent_disconnect(FSession);
  }
  // Both paths keep the session object, which the next Connect or the destructor frees.
  FConnected = false;
}

void TSshTransport::SendKeepAlive() {
  EnsureThreadLogging();
  if (!IsConnected()) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  // An ignore message with an empty payload makes traffic without asking the server for any reply.
  if (ssh_send_ignore(FSession, "") != SSH_OK) {
    throw ESocketError(ECONNRESET, std::string("Keep-alive failed: ") + ssh_get_error(FSession));
  }
}

}  // namespace ferrodisk::sftp
