// Free TCP ports on the loopback interface for test servers.
#pragma once

#include <netinet/in.h>

namespace ferrodisk::test {

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(int port);

// A port that was free on 127.0.0.1 a moment ago (bind to port 0, read it back, close).
// Small race: a server that fails with "Address already in use" should retry with a new one.
int FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);

// Polls until 127.0.0.1:port accepts connections; false after timeoutMs.
bool WaitForPort(int port, int timeoutMs);

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the handshake and then
// nothing is ever said. Stands in for a hung server.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace ferrodisk::test
