#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ferrodisk::test {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The socket is closed before returning, so the caller can bind the port, though another process
// may take it first.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in sa = LoopbackAddress(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved before close, which may overwrite it, so the exception reports the bind
    // error.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:0");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool PortAcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = LoopbackAddress(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool WaitForPort(int port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Tries every 50 ms; a timeoutMs of zero or less returns false without trying once.
  while (std::chrono::steady_clock::now() < end) {
    if (PortAcceptsConnections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

SilentListener::SilentListener() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in sa = LoopbackAddress(0);
  socklen_t len = sizeof sa;
  // With a backlog of 16 the kernel queues completed handshakes itself, so clients connect even
  // though accept is never called.
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(FFd, 16) != 0 ||
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(FFd);
    throw std::system_error(e, std::generic_category(), "silent listener");
  }
  FPort = ntohs(sa.sin_port);
}

SilentListener::~SilentListener() {
  if (FFd >= 0) ::close(FFd);
}

}  // namespace ferrodisk::test
