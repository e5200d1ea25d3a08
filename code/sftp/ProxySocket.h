// Plain TCP sockets for the connection options: an owned descriptor, connects with a time-out
// honouring the IPv6 setting, and bounded reads and writes used by the proxy handshakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrodisk::sftp {

// Error codes of the connection options, all in the "connection is gone" range of
// EConnectionError. Each failure kind has its own code and message.
inline constexpr int kErrProxyUnreachable = 10201;   // the proxy (or server) cannot be reached
inline constexpr int kErrProxyRefused = 10202;       // the proxy refused to open the tunnel
inline constexpr int kErrProxyAuthFailed = 10203;    // the proxy rejected the credentials
inline constexpr int kErrProxyNotAProxy = 10204;     // the peer does not speak the proxy protocol
inline constexpr int kErrProxyTimeout = 10205;       // the proxy did not answer in time
inline constexpr int kErrProxyUnsupported = 10206;   // no authentication method in common
inline constexpr int kErrResolve = 10207;            // a host name could not be resolved
inline constexpr int kErrKnockSequence = 10210;      // an unusable port-knocking sequence

// An owned socket descriptor (closed on destruction).
class TSocketFd {
 public:
  TSocketFd() = default;
  explicit TSocketFd(int fd) : FFd(fd) {}
  ~TSocketFd() { Reset(); }
  TSocketFd(TSocketFd&& o) noexcept : FFd(o.Release()) {}
  TSocketFd& operator=(TSocketFd&& o) noexcept;
  TSocketFd(const TSocketFd&) = delete;
  TSocketFd& operator=(const TSocketFd&) = delete;
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  [[nodiscard]] int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int FFd = -1;
};

// A point in time by which a whole handshake must be done; timeoutMs <= 0 means no limit.
class TDeadline {
 public:
  explicit TDeadline(int timeoutMs);
  // Milliseconds left for poll(): -1 without a limit, 0 when expired.
  int RemainingMs() const;
  bool Expired() const { return RemainingMs() == 0; }

 private:
  bool FLimited;
  std::chrono::steady_clock::time_point FEnd;
};

// The ASCII (IDNA) form of an international host name, unchanged when already ASCII; this is
// what a proxy is asked to reach. Throws EConnectionError(kErrResolve) for an invalid name.
std::string AsciiHostName(const std::string& host);

// Resolves host (a name, IPv4 or IPv6 literal, brackets allowed) for a TCP or UDP peer.
// Without useIPv6 only IPv4 addresses are returned; with it IPv6 addresses come first.
// Throws EConnectionError(kErrResolve).
struct TResolvedAddress {
  int Family = 0;
  std::vector<std::uint8_t> Addr;  // sockaddr bytes
};
std::vector<TResolvedAddress> ResolveHost(const std::string& host, int port, bool useIPv6,
                                          bool datagram = false);

// Connects to host:port (each resolved address in turn) within the deadline. Throws
// EConnectionError: kErrProxyTimeout when time ran out, kErrProxyUnreachable otherwise; what
// names the peer in the message ("proxy", "server").
TSocketFd ConnectTcp(const std::string& host, int port, bool useIPv6, const TDeadline& deadline,
                     const std::string& what);

// Sends all bytes or throws EConnectionError.
void SendAll(int fd, const void* data, std::size_t len, const TDeadline& deadline);
inline void SendAll(int fd, const std::string& s, const TDeadline& deadline) {
  SendAll(fd, s.data(), s.size(), deadline);
}
// Reads exactly len bytes; throws kErrProxyTimeout, or kErrProxyNotAProxy when the peer closes.
void RecvExact(int fd, void* data, std::size_t len, const TDeadline& deadline);

}  // namespace ferrodisk::sftp
