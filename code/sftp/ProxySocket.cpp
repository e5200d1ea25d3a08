/*
 * Opens and drives the plain TCP connections used for proxy handshakes. A host name is turned into
 * ASCII with libidn2 and resolved by getaddrinfo into an IPv6-first list of addresses. ConnectTcp
 * tries those addresses in turn with a non-blocking connect bounded by a TDeadline. SendAll and
 * RecvExact then move bytes on the connected descriptor, polling against the same deadline before
 * each send or recv, so one TDeadline can bound a whole handshake. TSocketFd owns each descriptor
 * and closes it when it is replaced or destroyed.
 */
#include "sftp/ProxySocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

TSocketFd& TSocketFd::operator=(TSocketFd&& o) noexcept {
  // The self-check matters because Reset closes the current descriptor first; without it,
  // self-assignment would take -1 from Release and leave the object empty.
  if (this != &o) Reset(o.Release());
  return *this;
}

void TSocketFd::Reset(int fd) {
  if (FFd >= 0) ::close(FFd);
  FFd = fd;
}

TDeadline::TDeadline(int timeoutMs)
    : FLimited(timeoutMs > 0),
      FEnd(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0)) {}

int TDeadline::RemainingMs() const {
  if (!FLimited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        FEnd - std::chrono::steady_clock::now()).count();
  // An overdue deadline yields 0 rather than a negative value, so poll returns at once instead of
  // treating it as "wait forever".
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string AsciiHostName(const std::string& host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return host;
  char* out = nullptr;
  // libidn2 allocates out; it is copied into a std::string before idn2_free releases it.
  const int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) throw EConnectionError(kErrResolve, "Invalid international host name \"" + host + "\": " + idn2_strerror(rc));
  std::string s = out;
  idn2_free(out);
  return s;
}

std::vector<TResolvedAddress> ResolveHost(const std::string& hostIn, int port, bool useIPv6,
                                          bool datagram) {
  std::string host = AsciiHostName(hostIn);
  // Brackets are stripped only when something lies between them, so "[::1]" becomes "::1" while
  // "[]" is passed on unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = useIPv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
    // AI_ADDRCONFIG hides loopback-only families; try again without it.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0 || !res)
    throw EConnectionError(kErrResolve, "Cannot resolve host name \"" + host + "\": " + gai_strerror(rc));
  std::vector<TResolvedAddress> v4, v6;
  for (addrinfo* p = res; p; p = p->ai_next) {
    TResolvedAddress a;
    a.Family = p->ai_family;
    const auto* b = reinterpret_cast<const std::uint8_t*>(p->ai_addr);
    a.Addr.assign(b, b + p->ai_addrlen);
    (p->ai_family == AF_INET6 ? v6 : v4).push_back(std::move(a));
  }
  freeaddrinfo(res);
  // IPv6 addresses come before IPv4 ones, each group keeping the resolver's order; without useIPv6
  // the hints allow only AF_INET, so v6 stays empty.
  v6.insert(v6.end(), v4.begin(), v4.end());
  return v6;
}

namespace {

// One non-blocking connect attempt; returns 0 or the errno, ETIMEDOUT when time ran out.
int TryConnect(const TResolvedAddress& a, const TDeadline& deadline, TSocketFd& out) {
  TSocketFd s(::socket(a.Family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The socket is switched to non-blocking only for the connect, so the time it takes can be
  // limited by poll.
  if (!s.Valid()) return errno;
  const int flags = fcntl(s.Get(), F_GETFL);
  fcntl(s.Get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(a.Addr.data()),
                static_cast<socklen_t>(a.Addr.size())) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{s.Get(), POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, deadline.RemainingMs());
    while (rc < 0 && errno == EINTR);
    // A RemainingMs of 0 makes poll return 0 immediately, so an attempt that starts after the
    // deadline reports ETIMEDOUT without waiting.
    if (rc == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return err;
  }
  // The saved flags restore blocking mode; later I/O still polls before each send or recv.
  fcntl(s.Get(), F_SETFL, flags);
  int one = 1;
  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(s);
  return 0;
}

int WaitFor(int fd, short events, const TDeadline& deadline) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, deadline.RemainingMs());
  while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

TSocketFd ConnectTcp(const std::string& host, int port, bool useIPv6, const TDeadline& deadline,
                     const std::string& what) {
  const auto addrs = ResolveHost(host, port, useIPv6);
  // ECONNREFUSED survives only when the loop runs no attempt.
  int lastErr = ECONNREFUSED;
  for (const auto& a : addrs) {
    TSocketFd s;
    lastErr = TryConnect(a, deadline, s);
    if (lastErr == 0) return s;
    // A timeout moves on to the next address unless the shared deadline has run out, in which case
    // later addresses would also fail at once.
    if (lastErr == ETIMEDOUT && deadline.Expired()) break;
  }
  const std::string target = host + ":" + std::to_string(port);
  if (lastErr == ETIMEDOUT)
    throw EConnectionError(kErrProxyTimeout, "Timed out connecting to the " + what + " " + target);
  throw EConnectionError(kErrProxyUnreachable, "Cannot connect to the " + what + " " + target + ": " +
                                                   std::strerror(lastErr));
}

void SendAll(int fd, const void* data, std::size_t len, const TDeadline& deadline) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    if (WaitFor(fd, POLLOUT, deadline) == 0)
      throw EConnectionError(kErrProxyTimeout, "Timed out sending to the proxy");
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw EConnectionError(kErrProxyUnreachable,
                             std::string("Connection to the proxy failed: ") + std::strerror(errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

void RecvExact(int fd, void* data, std::size_t len, const TDeadline& deadline) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    if (WaitFor(fd, POLLIN, deadline) == 0)
      throw EConnectionError(kErrProxyTimeout, "Timed out waiting for the proxy's answer");
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // n == 0 means an orderly close by the peer before len bytes arrived; any other recv error is
    // reported the same way.
    if (n <= 0)
      throw EConnectionError(kErrProxyNotAProxy,
                             "The proxy closed the connection during the handshake; is it a proxy of this kind?");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace ferrodisk::sftp
