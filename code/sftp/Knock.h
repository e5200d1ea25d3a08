// Port knocking: before the real connection, a sequence of TCP connection attempts and UDP
// datagrams goes to the server's address in order, so that a knock daemon opens the way.
#pragma once

#include <string>
#include <vector>

#include "sftp/Proxy.h"

namespace ferrodisk::sftp {

struct TKnock {
  int Port = 0;
  bool Udp = false;
  bool operator==(const TKnock&) const = default;
};

// Reads the sequence text "7000:tcp,8000:udp": empty entries are skipped, ports and protocols
// trimmed, an entry without ":" is TCP, the protocol is read without case. A port outside
// 1..65535 or another protocol throws EConnectionError(kErrKnockSequence): knocking a wrong
// port would fail without a trace.
std::vector<TKnock> ParseKnockSequence(const std::string& text);
// "7000:tcp,8000:udp" (lower case, no blanks); empty for no knocks.
std::string FormatKnockSequence(const std::vector<TKnock>& knocks);

struct TKnockOptions {
  std::string Host;
  bool UseIPv6 = false;
  // TCP knocks go through this proxy when one is set (the proxy's connect attempt is the knock);
  // UDP knocks always go straight to the server, as SOCKS and HTTP tunnels carry no datagrams.
  TProxySettings Proxy;
  int KnockTimeoutMs = 500;  // how long one TCP attempt may take
  int PauseMs = 100;         // between knocks, so they arrive in order
};

// Sends the knocks in order. A refused or unanswered TCP attempt is the normal outcome and is
// not an error; an unresolvable host or a failing UDP send throws EConnectionError.
void RunPortKnocking(const std::vector<TKnock>& knocks, const TKnockOptions& options);

// The connection of a profile: the knocks first (when any, through the same proxy and IPv6
// setting), then host:port through the proxy (or directly). Returns the connected descriptor,
// owned by the caller: this is what the SSH transport's connector returns.
[[nodiscard]] int ConnectWithOptions(const TProxySettings& proxy, const std::vector<TKnock>& knocks,
                                     const std::string& host, int port, bool useIPv6, int timeoutMs);

}  // namespace ferrodisk::sftp
