/*
 * An in-process agent where each client socket gets its own thread. The thread reads
 * length-prefixed requests, turns each into a reply with Answer using a snapshot of the keys, and
 * writes the reply back with the same framing. Stop marks the server stopped, shuts down the open
 * sockets so blocked reads return, and joins the threads; each serving thread removes and closes
 * its own descriptor. TTokenAgent builds its chain in order (library, token session, login, key,
 * agent), and Close tears it down in reverse.
 */
#include "sftp/AgentServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sftp/PrivateKeyWire.h"

namespace ferrodisk::sftp {

namespace {

constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
// Upper bound on a request length taken from the client (262144 bytes), so a bogus header cannot
// force a huge allocation.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

// recv may return fewer bytes than asked, so it loops; EINTR retries, while an error or 0 (peer
// closed) ends with false.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

TAgentServer::~TAgentServer() { Stop(); }

void TAgentServer::AddKey(std::shared_ptr<IAgentKey> key) {
  std::lock_guard<std::mutex> g(FKeysLock);
  FKeys.push_back(std::move(key));
}

void TAgentServer::ClearKeys() {
  std::lock_guard<std::mutex> g(FKeysLock);
  FKeys.clear();
}

int TAgentServer::KeyCount() const {
  std::lock_guard<std::mutex> g(FKeysLock);
  return static_cast<int>(FKeys.size());
}

std::vector<std::uint8_t> TAgentServer::Answer(const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> out;
  if (request.empty()) return {kAgentFailure};
  std::vector<std::shared_ptr<IAgentKey>> keys;
  {
    std::lock_guard<std::mutex> g(FKeysLock);
    // Copies the key list under the lock, so signing runs without FKeysLock and AddKey or
    // ClearKeys cannot disturb the loop.
    keys = FKeys;
  }
  if (request[0] == kRequestIdentities) {
    out.push_back(kIdentitiesAnswer);
    detail::PutU32(out, static_cast<std::uint32_t>(keys.size()));
    for (const auto& k : keys) {
      detail::PutBytes(out, k->PublicBlob());
      detail::PutText(out, k->Comment());
    }
    return out;
  }
  if (request[0] == kSignRequest) {
    // The body after the type byte must hold a key blob string, a data string and a 32-bit flags
    // word; if any is missing the reply is failure.
    detail::TWireReader r(request.data() + 1, request.size() - 1);
    detail::TWireBytes blob, data;
    std::uint32_t flags = 0;
    if (!r.Bytes(blob) || !r.Bytes(data) || !r.U32(flags)) return {kAgentFailure};
    for (const auto& k : keys) {
      // Keys are matched by exact public blob; with no match, control falls through to the failure
      // reply.
      if (k->PublicBlob() != blob) continue;
      try {
        std::lock_guard<std::mutex> g(FSignLock);
        const auto sig = k->Sign(data, flags);
        out.push_back(kSignResponse);
        detail::PutBytes(out, sig);
        return out;
      } catch (const std::exception&) {
        return {kAgentFailure};  // the client sees a refused signature, as with any agent
      }
    }
  }
  return {kAgentFailure};
}

void TAgentServer::Serve(int fd) {
  for (;;) {
    std::uint8_t head[4];
    if (!ReadAll(fd, head, 4)) break;
    // Big-endian length: header bytes 00 00 01 00 give 256.
    const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (len == 0 || len > kMaxMessage) break;  // not an agent client: drop it
    std::vector<std::uint8_t> req(len);
    if (!ReadAll(fd, req.data(), len)) break;
    const auto answer = Answer(req);
    std::vector<std::uint8_t> msg;
    // The answer is sent as a length-prefixed string, the same framing the loop reads.
    detail::PutBytes(msg, answer);
    if (!WriteAll(fd, msg.data(), msg.size())) break;
  }
  // The descriptor leaves FOpenFds before it is closed, so Stop never shuts down a number that has
  // been closed and reused.
  std::lock_guard<std::mutex> g(FLock);
  FOpenFds.erase(std::remove(FOpenFds.begin(), FOpenFds.end(), fd), FOpenFds.end());
  ::close(fd);
}

void TAgentServer::ServeClient(int fd) {
  std::lock_guard<std::mutex> g(FLock);
  // After Stop, a new socket is closed at once rather than given a thread that Stop would never
  // join.
  if (FStopped) {
    ::close(fd);
    return;
  }
  FOpenFds.push_back(fd);
  FThreads.emplace_back([this, fd] { Serve(fd); });
}

int TAgentServer::NewClientSocket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw EConnectionError(10220, std::string("Cannot create the agent socket: ") + std::strerror(errno));
  ServeClient(fds[1]);
  return fds[0];
}

int TAgentServer::ClientCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FOpenFds.size());
}

void TAgentServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopped = true;
    // Shutdown makes blocked recv calls return, so every Serve loop ends. The threads are joined
    // outside FLock because each Serve takes FLock before it exits.
    for (int fd : FOpenFds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(FThreads);
  }
  for (auto& t : threads) t.join();
}

void TTokenAgent::OpenLibrary(const std::string& modulePath) {
  // Reopening first tears down any earlier library, session and agent.
  Close();
  auto lib = std::make_shared<TPkcs11Library>();
  lib->Open(modulePath);
  FLibrary = std::move(lib);
}

bool TTokenAgent::OpenToken(const std::string& model, const std::string& serial) {
  if (!FLibrary) throw EPkcs11Error(-1, "The PKCS#11 library is not open");
  for (const auto& slot : FLibrary->TokenSlots()) {
    if (slot.Model != model || slot.Serial != serial) continue;
    FSession = std::make_shared<TPkcs11Session>(FLibrary, slot.SlotId);
    return true;
  }
  return false;
}

void TTokenAgent::Login(const std::string& pin) {
  if (!FSession) throw EPkcs11Error(-1, "No token session is open");
  FSession->Login(pin);
}

bool TTokenAgent::SelectKey(const std::string& idHex, const std::array<std::uint8_t, 16>& md5) {
  if (!FSession) throw EPkcs11Error(-1, "No token session is open");
  for (auto& k : FSession->PrivateKeys()) {
    if (k.IdHex() != idHex || k.Public.Md5() != md5) continue;
    FKey = std::move(k);
    FKeySelected = true;
    return true;
  }
  return false;
}

void TTokenAgent::StartAgent() {
  if (!FKeySelected) throw EPkcs11Error(-1, "No token key is selected");
  // The agent is created once; later calls reuse it with the key it was given the first time.
  if (!FAgent) {
    FAgent = std::make_unique<TAgentServer>();
    FAgent->AddKey(std::make_shared<TTokenAgentKey>(FSession, FKey));
  }
}

int TTokenAgent::ServeOnSocket() {
  StartAgent();
  return FAgent->NewClientSocket();
}

void TTokenAgent::Close() {
  if (FAgent) {
    FAgent->Stop();
    FAgent.reset();
  }
  FKeySelected = false;
  FKey = {};
  if (FSession) {
    FSession->Logout();
    FSession.reset();
  }
  if (FLibrary) {
    FLibrary->Close();
    FLibrary.reset();
  }
}

}  // namespace ferrodisk::sftp
