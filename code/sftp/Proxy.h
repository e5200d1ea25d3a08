// Proxies for the SSH connection: the TCP socket to the server is opened through a SOCKS 4/4a/5
// or HTTP CONNECT proxy before the SSH handshake starts, and handed to the transport as a
// connected descriptor. Credentials are never written to the log.
#pragma once

#include <string>

#include "sftp/ProxySocket.h"

namespace ferrodisk::sftp {

enum class TProxyKind { None, Socks, Http };
enum class THttpProxyAuth { None, Basic, Digest, Ntlm };

struct TProxySettings {
  TProxyKind Kind = TProxyKind::None;
  std::string Server;
  int Port = 1080;
  int SocksVersion = 5;  // 4 (4a for names that do not resolve here) or 5
  THttpProxyAuth HttpAuth = THttpProxyAuth::None;
  std::string UserName;  // SOCKS 5 user/password auth when not empty; NTLM takes "DOMAIN\user"
  std::string Password;
  bool UseIPv6 = false;  // resolve and connect over IPv6 where the names allow it
};

// Connects to host:port directly (Kind None) or through the proxy; the whole connect and
// handshake must finish within timeoutMs (<= 0: no limit). Throws EConnectionError with one of
// the kErrProxy* codes of ProxySocket.h.
[[nodiscard]] TSocketFd ConnectThroughProxy(const TProxySettings& proxy, const std::string& host,
                                            int port, int timeoutMs);

// The protocol steps on an already connected socket to the proxy, one per proxy kind.
void Socks4Connect(int fd, const std::string& host, int port, const std::string& userId,
                   bool useIPv6, const TDeadline& deadline);
void Socks5Connect(int fd, const std::string& host, int port, const std::string& user,
                   const std::string& password, const TDeadline& deadline);

}  // namespace ferrodisk::sftp
