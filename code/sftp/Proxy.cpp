/*
 * Opens a TCP connection to a server, either directly or through a SOCKS 4/4a, SOCKS 5 or HTTP
 * CONNECT proxy, and returns the socket once the proxy has agreed to relay. ConnectThroughProxy
 * creates one deadline for the whole attempt and dispatches on the proxy kind. The SOCKS paths
 * connect to the proxy and then run Socks4Connect or Socks5Connect on that socket. The HTTP path
 * hands control to THttpTunnel, which sends CONNECT requests, parses replies with ReadHttpResponse
 * and answers Basic, Digest or NTLM challenges with the ProxyAuth helpers. Every failure throws
 * EConnectionError with a proxy-specific code, and buffers holding credentials are wiped with
 * OPENSSL_cleanse after sending.
 */
#include "sftp/Proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/uUtils.h"
#include "sftp/ProxyAuth.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

namespace {

// Formats the proxy as server:port for error texts, e.g. "gate:3128".
std::string ProxyText(const TProxySettings& p) { return p.Server + ":" + std::to_string(p.Port); }

// Every error in this file goes through here, so callers only ever see EConnectionError with a
// numeric code and a readable text; noreturn lets callers omit a return after it.
[[noreturn]] void Fail(int code, const std::string& text) { throw EConnectionError(code, text); }

// ---- SOCKS ---------------------------------------------------------------------------------

std::string Socks4Reason(std::uint8_t code) {
  // Turns the SOCKS 4 reply byte into text for the refusal message; codes other than the three
  // listed fall back to the numeric form.
  switch (code) {
    case 0x5b: return "request rejected or failed";
    case 0x5c: return "the proxy cannot reach the client's identd";
    case 0x5d: return "identd reported a different user id";
    default: return "unknown reply code " + std::to_string(code);
  }
}

std::string Socks5Reason(std::uint8_t code) {
  static const char* const kTexts[] = {"succeeded", "general SOCKS server failure",
                                       "connection not allowed by ruleset", "network unreachable",
                                       "host unreachable", "connection refused", "TTL expired",
                                       "command not supported", "address type not supported"};
  // The table is indexed by the SOCKS 5 reply code, so codes 0 to 8 have text and anything higher,
  // e.g. 9, becomes "unknown reply code 9".
  return code < 9 ? kTexts[code] : "unknown reply code " + std::to_string(code);
}

// True only for a dotted IPv4 literal; names are left to the caller to resolve.
bool ParseIPv4(const std::string& host, in_addr& out) { return inet_pton(AF_INET, host.c_str(), &out) == 1; }

bool ParseIPv6(std::string host, in6_addr& out) {
  // Accepts both the bare and the bracketed form, so "[::1]" and "::1" both parse; the brackets
  // are stripped because inet_pton rejects them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return inet_pton(AF_INET6, host.c_str(), &out) == 1;
}

// ---- HTTP CONNECT ----------------------------------------------------------------------------

struct THttpResponse {
  // Numeric status from the status line, e.g. 407 from "HTTP/1.1 407 Proxy Authentication
  // Required".
  int Status = 0;
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Headers;  // lower-case names
  // Starts true only for HTTP/1.1; Connection or Proxy-Connection headers can override it either
  // way.
  bool KeepAlive = false;
  // -1 means the header was absent, which DrainBody treats as an unreusable connection.
  long ContentLength = -1;
  bool Chunked = false;
};


// Reads the header block byte by byte: whatever follows a 200 already belongs to the tunnel.
THttpResponse ReadHttpResponse(int fd, const TDeadline& deadline) {
  std::string head;
  // Caps the header block at 64 KiB so a peer that never sends the blank line cannot grow the
  // buffer without bound.
  constexpr std::size_t kMaxHead = 64 * 1024;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    RecvExact(fd, &c, 1, deadline);
    head += c;
    // Checked once, after exactly five bytes, so a peer that does not speak HTTP fails fast
    // instead of being read up to the cap.
    if (head.size() == 5 && head != "HTTP/")
      Fail(kErrProxyNotAProxy, "The proxy did not answer with HTTP; is it an HTTP proxy?");
    if (head.size() > kMaxHead) Fail(kErrProxyNotAProxy, "The proxy's answer is too long");
  }
  THttpResponse r;
  std::size_t eol = head.find("\r\n");
  r.StatusLine = head.substr(0, eol);
  const auto sp = r.StatusLine.find(' ');
  // Requires a space followed by at least three characters, the first a digit, e.g. "HTTP/1.1
  // 200"; anything else would give atoi nothing meaningful to read.
  if (sp == std::string::npos || sp + 4 > r.StatusLine.size() ||
      !std::isdigit(static_cast<unsigned char>(r.StatusLine[sp + 1])))
    Fail(kErrProxyNotAProxy, "The proxy sent a malformed HTTP status line");
  r.Status = std::atoi(r.StatusLine.c_str() + sp + 1);
  // Only HTTP/1.1 defaults to a persistent connection; an HTTP/1.0 answer must say keep-alive to
  // be reused.
  const bool http11 = r.StatusLine.compare(0, 8, "HTTP/1.1") == 0;
  r.KeepAlive = http11;
  for (std::size_t pos = eol + 2; pos < head.size();) {
    const std::size_t e = head.find("\r\n", pos);
    // The empty line of the final CRLFCRLF ends the walk over header lines.
    if (e == pos) break;
    const std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    const auto colon = line.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (colon == std::string::npos) continue;
    std::string name = LowerAscii(line.substr(0, colon)), value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "content-length") r.ContentLength = std::atol(value.c_str());
    if (name == "transfer-encoding" && LowerAscii(value).find("chunked") != std::string::npos) r.Chunked = true;
    if (name == "connection" || name == "proxy-connection") {
      const std::string lv = LowerAscii(value);
      // A value holding both tokens ends up keep-alive, because that check runs second.
      if (lv.find("close") != std::string::npos) r.KeepAlive = false;
      if (lv.find("keep-alive") != std::string::npos) r.KeepAlive = true;
    }
    // Names are stored lower-cased, so lookups such as proxy-authenticate need no case folding.
    r.Headers.emplace_back(std::move(name), std::move(value));
  }
  return r;
}

// Drops the body of a refused request so the connection can carry the next one; false when the
// connection cannot be reused.
bool DrainBody(int fd, const THttpResponse& r, const TDeadline& deadline) {
  // Only a keep-alive reply with a known length of at most 1 MiB is drained; chunked bodies,
  // unknown lengths and larger bodies make the caller reconnect instead. A length of 0 returns
  // true without reading.
  if (!r.KeepAlive || r.Chunked || r.ContentLength < 0 || r.ContentLength > 1024 * 1024) return false;
  std::vector<char> body(static_cast<std::size_t>(r.ContentLength));
  if (!body.empty()) RecvExact(fd, body.data(), body.size(), deadline);
  return true;
}

// A proxy may send several Proxy-Authenticate headers, each with one or more challenges; all are
// gathered in header order.
std::vector<TAuthChallenge> Challenges(const THttpResponse& r) {
  std::vector<TAuthChallenge> all;
  for (const auto& [name, value] : r.Headers)
    if (name == "proxy-authenticate")
      for (auto& c : ParseAuthChallenges(value)) all.push_back(std::move(c));
  return all;
}

// Scheme names compare case-insensitively and the first match wins; the pointer refers into all,
// so it is valid only while that vector lives.
const TAuthChallenge* FindScheme(const std::vector<TAuthChallenge>& all, const char* scheme) {
  for (const auto& c : all)
    if (LowerAscii(c.Scheme) == LowerAscii(scheme)) return &c;
  return nullptr;
}

std::string AuthorityOf(const std::string& host, int port) {
  in6_addr a6;
  // Unbracketed IPv6 literals get brackets so the port separator stays unambiguous, e.g. ::1 and
  // 22 give "[::1]:22"; names, IPv4 and already bracketed hosts pass through unchanged.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[' && ParseIPv6(host, a6);
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Runs one HTTP CONNECT negotiation on a socket it owns until Open hands that socket out. It holds
// references to the settings and the deadline, so both must outlive it; ConnectThroughProxy uses
// it as a temporary inside one call.
class THttpTunnel {
 public:
  THttpTunnel(const TProxySettings& p, const std::string& host, int port, const TDeadline& d)
      : FProxy(p), FAuthority(AuthorityOf(host, port)), FDeadline(d) {}

  // Connect must run first because Request writes to FSocket. None and Basic use a single request;
  // Digest and NTLM go through challenge rounds. On success the socket is moved out to the caller.
  TSocketFd Open() {
    Connect();
    switch (FProxy.HttpAuth) {
      case THttpProxyAuth::None: {
        const auto r = Request({});
        Finish(r, false);
        break;
      }
      case THttpProxyAuth::Basic: {
        std::string auth = BasicAuthorization(FProxy.UserName, FProxy.Password);
        const auto r = Request(auth);
        // The header held the encoded password, so it is wiped once the request has been sent.
        OPENSSL_cleanse(auth.data(), auth.size());
        Finish(r, true);
        break;
      }
      case THttpProxyAuth::Digest: OpenDigest(); break;
      case THttpProxyAuth::Ntlm: OpenNtlm(); break;
    }
    return std::move(FSocket);
  }

 private:
  // Replaces any earlier socket; PrepareRetry relies on this to start over when the proxy closes
  // the connection.
  void Connect() { FSocket = ConnectTcp(FProxy.Server, FProxy.Port, FProxy.UseIPv6, FDeadline, "proxy"); }

  THttpResponse Request(const std::string& authorization) {
    // The authority appears in both the request line and the Host header, e.g. "CONNECT [::1]:22
    // HTTP/1.1".
    std::string req = "CONNECT " + FAuthority + " HTTP/1.1\r\nHost: " + FAuthority +
                      "\r\nProxy-Connection: Keep-Alive\r\n";
    if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
    req += "\r\n";
    SendAll(FSocket.Get(), req, FDeadline);
    // The request may contain credentials, so it is wiped after sending.
    OPENSSL_cleanse(req.data(), req.size());
    return ReadHttpResponse(FSocket.Get(), FDeadline);
  }

  // Keeps the connection for the next round, or opens a new one when the proxy closes it.
  void PrepareRetry(const THttpResponse& r) {
    if (!DrainBody(FSocket.Get(), r, FDeadline)) Connect();
  }

  void Finish(const THttpResponse& r, bool sentCredentials) {
    if (r.Status >= 200 && r.Status < 300) return;
    // A 401 counts as an authentication failure only when credentials were sent; without them it
    // falls through to the generic refusal, which quotes the status line.
    if (r.Status == 407 || (r.Status == 401 && sentCredentials)) {
      if (sentCredentials)
        Fail(kErrProxyAuthFailed, "The HTTP proxy " + ProxyText(FProxy) + " rejected the user name or password");
      Fail(kErrProxyAuthFailed, "The HTTP proxy " + ProxyText(FProxy) + " requires authentication");
    }
    Fail(kErrProxyRefused, "The HTTP proxy " + ProxyText(FProxy) + " refused the tunnel to " + FAuthority +
                               ": " + r.StatusLine);
  }

  const TAuthChallenge& RequireScheme(const THttpResponse& r, const std::vector<TAuthChallenge>& all,
                                      const char* scheme) {
    // Anything but a 407 is not a challenge. The Digest and NTLM callers have already returned on
    // 2xx, so Finish throws here.
    if (r.Status != 407) Finish(r, false);
    const TAuthChallenge* c = FindScheme(all, scheme);
    if (!c) {
      std::string offered;
      // Lists the schemes that were offered, e.g. "Basic, NTLM", so the user can choose a matching
      // setting.
      for (const auto& x : all) offered += (offered.empty() ? "" : ", ") + x.Scheme;
      Fail(kErrProxyUnsupported, "The HTTP proxy " + ProxyText(FProxy) + " does not offer " + scheme +
                                     " authentication (offered: " + (offered.empty() ? "none" : offered) + ")");
    }
    return *c;
  }

  void OpenDigest() {
    // The first request carries no credentials; it only obtains the proxy's Digest challenge.
    auto r = Request({});
    if (r.Status >= 200 && r.Status < 300) return;  // no authentication needed after all
    // At most two challenges are answered; the second only when the proxy marks the first nonce
    // stale.
    for (int round = 0; round < 2; ++round) {
      const auto all = Challenges(r);
      const TAuthChallenge& ch = RequireScheme(r, all, "Digest");
      std::string auth;
      try {
        // An unsupported algorithm or qop arrives as invalid_argument and becomes a user-facing
        // connection error.
        auth = DigestAuthorization(ch, FProxy.UserName, FProxy.Password, "CONNECT", FAuthority);
      } catch (const std::invalid_argument& e) {
        Fail(kErrProxyUnsupported, std::string("The HTTP proxy's Digest challenge cannot be answered: ") + e.what());
      }
      // The 407 body must be drained before the same socket can carry the next request; otherwise
      // a fresh connection is opened.
      PrepareRetry(r);
      r = Request(auth);
      OPENSSL_cleanse(auth.data(), auth.size());
      if (r.Status >= 200 && r.Status < 300) return;
      // A stale nonce is the only reason to answer a second challenge.
      const auto next = Challenges(r);
      const TAuthChallenge* again = FindScheme(next, "Digest");
      if (r.Status != 407 || !again || LowerAscii(again->Params.count("stale") ? again->Params.at("stale") : "") != "true")
        break;
    }
    // Any non-2xx reply that leaves the loop ends here as rejected credentials or a refusal.
    Finish(r, true);
  }

  void OpenNtlm() {
    const TBytes negotiate = NtlmNegotiateMessage();
    // The negotiate message rides on the first request, so the proxy answers with its NTLM
    // challenge in a 407.
    auto r = Request("NTLM " + Base64Encode(negotiate.data(), negotiate.size()));
    if (r.Status >= 200 && r.Status < 300) return;
    const auto all = Challenges(r);
    const TAuthChallenge& ch = RequireScheme(r, all, "NTLM");
    TBytes raw;
    // The challenge must come as a token68 after the scheme; an empty or undecodable value means
    // the proxy sent none.
    if (ch.Token68.empty() || !Base64Decode(ch.Token68, raw))
      Fail(kErrProxyNotAProxy, "The HTTP proxy sent no NTLM challenge");
    TNtlmChallenge challenge;
    try {
      challenge = ParseNtlmChallenge(raw);
    } catch (const std::invalid_argument& e) {
      Fail(kErrProxyNotAProxy, std::string("The HTTP proxy sent a malformed NTLM challenge: ") + e.what());
    }
    // NTLM authenticates the connection itself: the answer must go over the same one.
    if (!DrainBody(FSocket.Get(), r, FDeadline))
      Fail(kErrProxyUnsupported, "The HTTP proxy closed the connection during NTLM authentication");
    TBytes msg = NtlmAuthenticateMessage(challenge, FProxy.UserName, FProxy.Password);
    std::string auth = "NTLM " + Base64Encode(msg.data(), msg.size());
    r = Request(auth);
    OPENSSL_cleanse(auth.data(), auth.size());
    Finish(r, true);
  }

  const TProxySettings& FProxy;
  // Target host and port in request form, computed once by AuthorityOf.
  std::string FAuthority;
  const TDeadline& FDeadline;
  // Connection to the proxy; moved out by Open on success.
  TSocketFd FSocket;
};

}  // namespace

// The request is version, command, the port in network byte order, four IPv4 address bytes, the
// user id and a NUL; port 22 gives the bytes 0x00 0x16.
void Socks4Connect(int fd, const std::string& host, int port, const std::string& userId, bool useIPv6,
                   const TDeadline& deadline) {
  std::string req;
  req += '\x04';
  req += '\x01';
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  in_addr a4{};
  std::string name4a;
  if (!ParseIPv4(host, a4)) {
    // SOCKS 4 carries only IPv4 addresses: resolve here, else let the proxy resolve (4a).
    bool resolved = false;
    try {
      // The first IPv4 result is taken; resolution errors are swallowed so the name can still be
      // sent to the proxy.
      for (const auto& r : ResolveHost(host, port, useIPv6))
        if (r.Family == AF_INET) {
          a4 = reinterpret_cast<const sockaddr_in*>(r.Addr.data())->sin_addr;
          resolved = true;
          break;
        }
    } catch (const EConnectionError&) {
    }
    if (!resolved) {
      in6_addr a6;
      // An IPv6 literal cannot be carried as an address, nor passed on as a name.
      if (ParseIPv6(host, a6)) Fail(kErrProxyUnsupported, "SOCKS 4 cannot carry the IPv6 address " + host);
      a4.s_addr = htonl(1);  // 0.0.0.1 marks a 4a request
      name4a = host;
    }
  }
  // in_addr is already in network byte order, so its four bytes are copied as they are.
  req.append(reinterpret_cast<const char*>(&a4), 4);
  req += userId;
  req += '\0';
  // Only a 4a request appends the host name, after the NUL-terminated user id.
  if (!name4a.empty()) {
    req += name4a;
    req += '\0';
  }
  SendAll(fd, req, deadline);
  std::uint8_t reply[8];
  // The reply is a fixed eight bytes; only the first two are checked, and any code other than 0x5a
  // is reported as a refusal.
  RecvExact(fd, reply, sizeof reply, deadline);
  if (reply[0] != 0) Fail(kErrProxyNotAProxy, "The proxy did not answer as a SOCKS 4 proxy");
  if (reply[1] != 0x5a)
    Fail(kErrProxyRefused, "The SOCKS 4 proxy refused the connection to " + host + ":" + std::to_string(port) +
                               ": " + Socks4Reason(reply[1]));
}

// Runs the greeting, the optional user/password exchange and the CONNECT request, then reads the
// whole reply, so the socket is left at the first byte of tunnel data.
void Socks5Connect(int fd, const std::string& host, int port, const std::string& user,
                   const std::string& password, const TDeadline& deadline) {
  const bool withAuth = !user.empty();
  if (withAuth && (user.size() > 255 || password.size() > 255))
    Fail(kErrProxyUnsupported, "SOCKS 5 user names and passwords are limited to 255 bytes");
  // Offers method 0 alone, or methods 0 and 2 when a user name is set; the method count and the
  // length sent (three or four bytes) both follow withAuth.
  const std::uint8_t hello[4] = {5, static_cast<std::uint8_t>(withAuth ? 2 : 1), 0, 2};
  SendAll(fd, hello, withAuth ? 4 : 3, deadline);
  std::uint8_t choice[2];
  RecvExact(fd, choice, 2, deadline);
  if (choice[0] != 5) Fail(kErrProxyNotAProxy, "The proxy did not answer as a SOCKS 5 proxy");
  // Without credentials, both 0xff and a choice of 2 are reported as the proxy wanting a login;
  // with credentials, 0xff means neither offered method suits it.
  if (choice[1] == 0xff || (choice[1] == 2 && !withAuth))
    Fail(withAuth ? kErrProxyUnsupported : kErrProxyAuthFailed,
         withAuth ? "The SOCKS 5 proxy accepts none of the offered authentication methods"
                  : "The SOCKS 5 proxy requires a user name and password");
  if (choice[1] == 2) {
    std::string auth;
    auth += '\x01';
    // Each field carries a one-byte length, which is why names and passwords are limited to 255
    // bytes above.
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    SendAll(fd, auth, deadline);
    OPENSSL_cleanse(auth.data(), auth.size());
    std::uint8_t status[2];
    RecvExact(fd, status, 2, deadline);
    // Only the status byte is checked; any non-zero value is a rejection.
    if (status[1] != 0) Fail(kErrProxyAuthFailed, "The SOCKS 5 proxy rejected the user name or password");
  } else if (choice[1] != 0) {
    Fail(kErrProxyNotAProxy, "The SOCKS 5 proxy chose an authentication method that was not offered");
  }

  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  if (ParseIPv4(host, a4)) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (ParseIPv6(host, a6)) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    // Domain names carry a one-byte length, so longer names cannot be sent.
    if (host.size() > 255) Fail(kErrResolve, "The host name is too long for SOCKS 5");
    req += '\x03';  // the proxy resolves the name
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  SendAll(fd, req, deadline);
  std::uint8_t reply[4];
  RecvExact(fd, reply, 4, deadline);
  if (reply[0] != 5) Fail(kErrProxyNotAProxy, "The proxy did not answer as a SOCKS 5 proxy");
  if (reply[1] != 0)
    Fail(kErrProxyRefused, "The SOCKS 5 proxy refused the connection to " + host + ":" + std::to_string(port) +
                               ": " + Socks5Reason(reply[1]));
  // The reply's address length depends on its type byte: 4, 16, or a length byte followed by a
  // name. That address and the 2-byte port are read and discarded; an IPv4 reply leaves 6 more
  // bytes.
  std::size_t rest = 2;  // the bound address and port follow; skip them
  if (reply[3] == 1) rest += 4;
  else if (reply[3] == 4) rest += 16;
  else if (reply[3] == 3) {
    std::uint8_t len;
    RecvExact(fd, &len, 1, deadline);
    rest += len;
  } else {
    Fail(kErrProxyNotAProxy, "The SOCKS 5 proxy sent an unknown address type");
  }
  std::vector<std::uint8_t> skip(rest);
  RecvExact(fd, skip.data(), rest, deadline);
}

TSocketFd ConnectThroughProxy(const TProxySettings& proxy, const std::string& hostIn, int port, int timeoutMs) {
  // One deadline is shared by every connect, send and receive below, so timeoutMs bounds the whole
  // sequence rather than each step.
  const TDeadline deadline(timeoutMs);
  // Only the target goes through AsciiHostName; proxy.Server is used as given.
  const std::string host = AsciiHostName(hostIn);
  switch (proxy.Kind) {
    case TProxyKind::None:
      return ConnectTcp(host, port, proxy.UseIPv6, deadline, "server");
    case TProxyKind::Socks: {
      // Checked before connecting, so a bad setting costs no network round trip.
      if (proxy.SocksVersion != 4 && proxy.SocksVersion != 5)
        Fail(kErrProxyUnsupported, "Unknown SOCKS version " + std::to_string(proxy.SocksVersion));
      TSocketFd s = ConnectTcp(proxy.Server, proxy.Port, proxy.UseIPv6, deadline, "proxy");
      if (proxy.SocksVersion == 4)
        Socks4Connect(s.Get(), host, port, proxy.UserName, proxy.UseIPv6, deadline);
      else
        Socks5Connect(s.Get(), host, port, proxy.UserName, proxy.Password, deadline);
      return s;
    }
    case TProxyKind::Http: {
      return THttpTunnel(proxy, host, port, deadline).Open();
    }
  }
  // Reached only for a value outside the listed kinds.
  Fail(kErrProxyUnsupported, "Unknown proxy type");
}

}  // namespace ferrodisk::sftp
