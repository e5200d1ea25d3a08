// A TCP relay on 127.0.0.1 in front of a test server: what a network between client and server
// would do, including failing. Cut() stands for a cable pulled: every connection, old and new,
// stays open on both ends and nothing is forwarded any more.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrodisk::test {

class TcpRelay {
 public:
  // Listens on a port of its own (bound to port 0, so no race for it) and forwards to TargetPort.
  explicit TcpRelay(int TargetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return FPort; }
  void Cut();
  // Connections accepted so far.
  int Accepted() const { return FAccepted.load(); }

 private:
  struct TPair {
    int Client = -1;
    int Server = -1;
  };
  void Run();
  int FListen = -1;
  int FWake[2] = {-1, -1};
  int FPort = 0;
  int FTarget = 0;
  std::atomic<bool> FCut{false};
  std::atomic<int> FAccepted{0};
  std::vector<TPair> FPairs;  // relay thread only
  std::thread FThread;
};

}  // namespace ferrodisk::test
