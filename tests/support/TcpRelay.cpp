/*
 * Runs a loopback TCP relay. The constructor binds a listener and a wake pipe, then starts one
 * thread in Run that polls the pipe, the listener and every client/server socket pair. Each
 * accepted client gets its own connection to the target port, and Forward copies whatever is
 * readable until either end closes, when the pair is dropped. Cut and the destructor only write
 * one byte to the pipe: 0 makes the thread rebuild its poll set, 1 ends it.
 */
#include "TcpRelay.h"

#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ferrodisk::test {

namespace {

// Moves what From has to To; false when From is closed or failed.
bool Forward(int From, int To) {
  // One read per readiness event: data beyond 64 KiB stays in the socket and makes the next poll
  // report it again.
  char Buf[65536];
  const ssize_t N = ::read(From, Buf, sizeof Buf);
  // 0 is end of stream and -1 an error; both make the caller close the pair.
  if (N <= 0) return false;
  // write may take fewer bytes than asked, so the rest is resent until all N bytes are out.
  for (ssize_t Done = 0; Done < N;) {
    const ssize_t W = ::write(To, Buf + Done, static_cast<size_t>(N - Done));
    if (W <= 0) return false;
    Done += W;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int TargetPort) : FTarget(TargetPort) {
  // Binding port 0 lets the kernel choose a free port; getsockname reads the chosen one back into
  // Sa.
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Sa = LoopbackAddress(0);
  socklen_t Len = sizeof Sa;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&Sa), sizeof Sa) != 0 ||
      ::listen(FListen, 16) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&Sa), &Len) != 0 ||
      ::pipe2(FWake, O_CLOEXEC) != 0) {
    // errno is saved before close, which could overwrite it.
    const int E = errno;
    if (FListen >= 0) ::close(FListen);
    throw std::system_error(E, std::generic_category(), "relay listener");
  }
  FPort = ntohs(Sa.sin_port);
  // The thread starts last because Run reads FListen, FWake and FTarget, which must already be
  // set.
  FThread = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  const char B = 1;
  // Byte 1 is the value Run treats as stop; it wakes the blocking poll so join can return.
  [[maybe_unused]] ssize_t N = ::write(FWake[1], &B, 1);
  if (FThread.joinable()) FThread.join();
  for (const TPair& P : FPairs) {
    ::close(P.Client);
    ::close(P.Server);
  }
  ::close(FListen);
  ::close(FWake[0]);
  ::close(FWake[1]);
}

void TcpRelay::Cut() {
  // FCut is stored before the wake byte, so the pass that the byte triggers already sees the cut.
  FCut = true;
  const char B = 0;
  [[maybe_unused]] ssize_t N = ::write(FWake[1], &B, 1);
}

void TcpRelay::Run() {
  for (;;) {
    // Read once per pass, so the poll set built here and the handling below agree even if Cut()
    // runs meanwhile.
    const bool Cut = FCut.load();
    std::vector<pollfd> Fds = {{FWake[0], POLLIN, 0}, {FListen, POLLIN, 0}};
    // Once cut, nothing is read any more: both ends see a silent peer, not a closed one.
    if (!Cut) {
      for (const TPair& P : FPairs) {
        Fds.push_back({P.Client, POLLIN, 0});
        Fds.push_back({P.Server, POLLIN, 0});
      }
    }
    // No timeout: only the pipe, the listener or a pair wakes it. EINTR retries; any other error
    // ends the thread.
    if (::poll(Fds.data(), Fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (Fds[0].revents) {
      char B = 0;
      // Any other byte, such as Cut's 0, only restarts the loop with a new poll set.
      if (::read(FWake[0], &B, 1) == 1 && B == 1) return;  // the destructor
      continue;
    }
    if (Fds[1].revents & POLLIN) {
      const int C = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C >= 0) {
        ++FAccepted;
        if (Cut) {
          // Accepted and then never answered, like a server behind a pulled cable.
          FPairs.push_back({C, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)});
        } else {
          // If the target refuses, the client is closed at once and sees a dropped connection
          // rather than silence.
          const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in Sa = LoopbackAddress(FTarget);
          if (S >= 0 && ::connect(S, reinterpret_cast<sockaddr*>(&Sa), sizeof Sa) == 0) {
            FPairs.push_back({C, S});
          } else {
            if (S >= 0) ::close(S);
            ::close(C);
          }
        }
      }
    }
    if (Cut) continue;
    for (std::size_t I = 2; I + 1 < Fds.size(); I += 2) {
      TPair& P = FPairs[(I - 2) / 2];
      bool Ok = true;
      // POLLHUP and POLLERR also go to Forward so that its read sees the close or the error and
      // ends the pair.
      if (Fds[I].revents & (POLLIN | POLLHUP | POLLERR)) Ok = Forward(P.Client, P.Server);
      if (Ok && (Fds[I + 1].revents & (POLLIN | POLLHUP | POLLERR))) Ok = Forward(P.Server, P.Client);
      if (!Ok) {
        ::close(P.Client);
        ::close(P.Server);
        // Only marked here; erasing inside the loop would shift FPairs out of step with the Fds
        // indices.
        P.Client = P.Server = -1;
      }
    }
    std::erase_if(FPairs, [](const TPair& P) { return P.Client < 0; });
  }
}

}  // namespace ferrodisk::test
