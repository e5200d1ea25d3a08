// The default connector of the transport: a plain TCP connection with a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "sftp/ProxySocket.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::sftp {

namespace {

// Connects fd to sa within timeoutMs (<= 0: no limit); returns 0 or an errno.
int ConnectWithin(int fd, const sockaddr* sa, socklen_t len, int timeoutMs) {
  // The socket is non-blocking only for the connect, so poll can bound the wait; the old flags are
  // kept to be put back.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, sa, len);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      // An EINTR restarts the poll with the full time-out again.
      rc = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ETIMEDOUT;
    socklen_t elen = sizeof err;
    // Writability only says that the attempt ended; SO_ERROR holds its result, which is 0 for a
    // made connection.
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

int ConnectTcpSocket(const std::string& host, int port, bool useIPv6, int timeoutMs) {
  const std::string name = AsciiHostName(host);
  std::string bare = name;
  // A bracketed IPv6 literal such as "[::1]" reaches getaddrinfo as "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  addrinfo hints{};
  hints.ai_family = useIPv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int grc = ::getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (grc != 0) {
    throw ESocketError(EHOSTUNREACH, "Cannot resolve \"" + host + "\": " + gai_strerror(grc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::vector<const addrinfo*> order;
  // Two passes put the preferred family first: with useIPv6, the IPv6 addresses and then the rest.
  // Without useIPv6, the hints already limit the results to IPv4.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto* a = res; a; a = a->ai_next) {
      bool v6 = a->ai_family == AF_INET6;
      if ((pass == 0) == (useIPv6 ? v6 : !v6)) order.push_back(a);
    }
  }
  // One deadline covers all addresses. With 10000 ms and a first attempt that failed after 7000
  // ms, the next gets about 3000 ms. With timeoutMs of 0 or less, no attempt has a limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // This error is reported when the resolved list held no address.
  int lastErr = EHOSTUNREACH;
  for (const auto* a : order) {
    int left = timeoutMs;
    if (timeoutMs > 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) {
        lastErr = ETIMEDOUT;
        break;
      }
    }
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, left);
    if (err == 0) {
      // Nagle's algorithm is turned off so that small SSH packets go out at once.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    lastErr = err;
  }
  throw ESocketError(lastErr, "Cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(lastErr));
}

}  // namespace ferrodisk::sftp
