/*
 * Turns the knock sequence text into TKnock entries and back, sends the knocks, and opens a
 * profile's connection with knocking first. ConnectWithOptions builds TKnockOptions from its own
 * arguments, so the knocks share the proxy and IPv6 setting of the real connection. It runs
 * RunPortKnocking before connecting, and a throw from the knocks stops the connection from being
 * made. UDP knocks are sent straight to the resolved address, while TCP knocks go through
 * ConnectThroughProxy and most of their failures are ignored.
 */
#include "sftp/Knock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/uUtils.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::sftp {

namespace {

// Returns the text between the first and last character that is not a blank, tab, CR or LF; a
// string made only of such characters gives an empty string.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}


}  // namespace

std::vector<TKnock> ParseKnockSequence(const std::string& text) {
  std::vector<TKnock> out;
  std::size_t pos = 0;
  // Uses <= so the piece after the last comma is read too: "7000, 8000:UDP" gives "7000" (TCP) and
  // "8000" with "udp", and a trailing comma yields an empty piece that is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    const std::string portText = Trim(entry.substr(0, colon));
    // With no colon, substr(0, npos) takes the whole entry as the port, and the protocol defaults
    // to tcp.
    const std::string proto = colon == std::string::npos ? "tcp" : LowerAscii(Trim(entry.substr(colon + 1)));
    // At most five digits keeps stoi from overflowing; "99999" passes this test and is then
    // rejected by the range check below.
    bool digits = !portText.empty() && portText.size() <= 5;
    for (char c : portText) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    const int port = digits ? std::stoi(portText) : 0;
    if (port < 1 || port > 65535)
      throw EConnectionError(kErrKnockSequence, "Invalid port number in the port knocking sequence: \"" + entry + "\"");
    if (proto != "tcp" && proto != "udp")
      throw EConnectionError(kErrKnockSequence, "Invalid protocol in the port knocking sequence: \"" + entry + "\"");
    out.push_back({port, proto == "udp"});
  }
  return out;
}

std::string FormatKnockSequence(const std::vector<TKnock>& knocks) {
  std::string out;
  // Writes every entry with its protocol, even tcp, so {7000 TCP, 8000 UDP} gives
  // "7000:tcp,8000:udp", which ParseKnockSequence reads back unchanged.
  for (const auto& k : knocks) out += (out.empty() ? "" : ",") + std::to_string(k.Port) + (k.Udp ? ":udp" : ":tcp");
  return out;
}

void RunPortKnocking(const std::vector<TKnock>& knocks, const TKnockOptions& o) {
  for (std::size_t i = 0; i < knocks.size(); ++i) {
    const TKnock& k = knocks[i];
    // The pause comes before every knock but the first, never after the last.
    if (i > 0 && o.PauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.PauseMs));
    if (k.Udp) {
      // The datagram goes to the first resolved address only; the send result is checked, but no
      // answer is awaited.
      const auto addrs = ResolveHost(o.Host, k.Port, o.UseIPv6, true);
      const auto& a = addrs.front();
      TSocketFd s(::socket(a.Family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const char payload[] = "knock";
      if (!s.Valid() || ::sendto(s.Get(), payload, sizeof payload - 1, 0, reinterpret_cast<const sockaddr*>(a.Addr.data()),
                                 static_cast<socklen_t>(a.Addr.size())) < 0)
        throw EConnectionError(kErrProxyUnreachable, "Port knocking failed: cannot send to UDP port " +
                                                         std::to_string(k.Port) + ": " + std::strerror(errno));
      continue;
    }
    // The connection result, if any, is discarded when the try block ends.
    try {
      // The SYN is the knock: whatever follows (refusal, time-out, even a tunnel) is dropped.
      auto s = ConnectThroughProxy(o.Proxy, o.Host, k.Port, o.KnockTimeoutMs);
    } catch (const EConnectionError& e) {
      // An unresolvable host is rethrown for both direct and proxied knocks; other
      // EConnectionError codes, such as a refusal or a time-out, are swallowed.
      if (e.Code() == kErrResolve) throw;
      // Through a proxy, "unreachable" is the proxy itself (the target's refusal comes back as
      // a refused tunnel): a proxy that cannot be reached cannot knock either.
      if (o.Proxy.Kind != TProxyKind::None && e.Code() == kErrProxyUnreachable) throw;
    }
  }
}

int ConnectWithOptions(const TProxySettings& proxyIn, const std::vector<TKnock>& knocks, const std::string& host,
                       int port, bool useIPv6, int timeoutMs) {
  // A copy, so the caller's settings keep their own UseIPv6 while the knocks and the connection
  // use the argument.
  TProxySettings proxy = proxyIn;
  proxy.UseIPv6 = useIPv6;
  if (!knocks.empty()) {
    TKnockOptions o;
    o.Host = host;
    o.UseIPv6 = useIPv6;
    o.Proxy = proxy;
    RunPortKnocking(knocks, o);
  }
  // Without a proxy the transport's own connector keeps its socket errors (ESocketError).
  if (proxy.Kind == TProxyKind::None) return ConnectTcpSocket(host, port, useIPv6, timeoutMs);
  // Release hands the descriptor out of its owning wrapper, so the caller is the one that closes
  // it.
  return ConnectThroughProxy(proxy, host, port, timeoutMs).Release();
}

}  // namespace ferrodisk::sftp
