// Proxies against real dante, OpenSSH dynamic forwarding, tinyproxy and squid in front of a real
// sshd: every proxy kind and authentication method carries a full SSH login, and every failure
// kind has its own error.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "FreePort.h"
#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "sftp/PrivateKey.h"
#include "sftp/Proxy.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "test_ProxyLogin.h"

namespace ferrodisk::test {
namespace {

using sftp::ConnectThroughProxy;
using sftp::EConnectionError;
using sftp::THttpProxyAuth;
using sftp::TProxyKind;
using sftp::TProxySettings;

constexpr const char* kUser = "fduser";
constexpr const char* kPass = "Pr0xy-secret-51";

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Sshd = new SshdFixture(); }
  static void TearDownTestSuite() {
    delete Sshd;
    Sshd = nullptr;
  }

  // Full public-key login to the sshd through the proxy.
  void ExpectLoginThrough(const TProxySettings& proxy, const std::string& host = "127.0.0.1") {
    ssh_key raw = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(Sshd->UserKey().c_str(), nullptr, nullptr, nullptr, &raw), SSH_OK);
    std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
    auto fd = ConnectThroughProxy(proxy, host, Sshd->Port(), 10000);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(SshLoginWithKey(fd.Release(), Sshd->User(), key.get()), "");
  }

  // The connect fails with code; the message never shows the password.
  static void ExpectFailure(const TProxySettings& proxy, int port, int code, int timeoutMs = 10000) {
    try {
      auto fd = ConnectThroughProxy(proxy, "127.0.0.1", port, timeoutMs);
      ADD_FAILURE() << "connected, expected error " << code;
    } catch (const EConnectionError& e) {
      EXPECT_EQ(e.Code(), code) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kPass), std::string::npos);
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }

  // A SOCKS 4 request for name from a thread where no name resolves (and no lookup leaves the
  // machine), so it goes out as 4a.
  static sftp::TSocketFd Socks4aThrough(int proxyPort, const std::string& name, int port, int timeoutMs = 10000) {
    auto fd = ConnectThroughProxy({}, "127.0.0.1", proxyPort, timeoutMs);
    RunWithoutHostNames([&] { sftp::Socks4Connect(fd.Get(), name, port, {}, false, sftp::TDeadline(timeoutMs)); });
    return fd;
  }

  static TProxySettings Socks(int port, int version, const std::string& user = {}, const std::string& pass = {}) {
    TProxySettings p;
    p.Kind = TProxyKind::Socks;
    p.Server = "127.0.0.1";
    p.Port = port;
    p.SocksVersion = version;
    p.UserName = user;
    p.Password = pass;
    return p;
  }

  static TProxySettings Http(int port, THttpProxyAuth auth, const std::string& user = {}, const std::string& pass = {}) {
    TProxySettings p;
    p.Kind = TProxyKind::Http;
    p.Server = "127.0.0.1";
    p.Port = port;
    p.HttpAuth = auth;
    p.UserName = user;
    p.Password = pass;
    return p;
  }

  static SshdFixture* Sshd;
};
SshdFixture* ProxyTest::Sshd = nullptr;

TEST_F(ProxyTest, DirectConnectionLogsIn) {
  TProxySettings none;
  ExpectLoginThrough(none);
  ExpectLoginThrough(none, "localhost");
}

TEST_F(ProxyTest, SocksWithoutAuthentication) {
  DantePeer dante;
  ExpectLoginThrough(Socks(dante.Port(), 4));
  ExpectLoginThrough(Socks(dante.Port(), 4), "localhost");  // resolved here, sent as an address
  ExpectLoginThrough(Socks(dante.Port(), 5));
  ExpectLoginThrough(Socks(dante.Port(), 5), "localhost");  // resolved by the proxy
  // The tunnel really goes through the proxy: dante logged the passes.
  EXPECT_NE(dante.Log().find(std::to_string(Sshd->Port())), std::string::npos) << dante.Log();
}

TEST_F(ProxyTest, Socks5UserPassword) {
  DantePeer dante(kUser, kPass);
  ExpectLoginThrough(Socks(dante.Port(), 5, kUser, kPass));
  ExpectFailure(Socks(dante.Port(), 5, kUser, "wrong-password"), Sshd->Port(), sftp::kErrProxyAuthFailed);
  ExpectFailure(Socks(dante.Port(), 5), Sshd->Port(), sftp::kErrProxyAuthFailed);
}

TEST_F(ProxyTest, SocksRefusedTunnel) {
  DantePeer dante;
  const int closed = ClosedPort();
  ExpectFailure(Socks(dante.Port(), 4), closed, sftp::kErrProxyRefused);
  ExpectFailure(Socks(dante.Port(), 5), closed, sftp::kErrProxyRefused);
  // dante has no SOCKS 4a: a request for a name that does not resolve here is refused.
  try {
    Socks4aThrough(dante.Port(), "no-such-host.invalid", Sshd->Port());
    ADD_FAILURE() << "4a request was not refused";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(e.Code(), sftp::kErrProxyRefused) << e.what();
  }
}

// True when /etc/hosts maps "localhost" to 127.0.0.1 (the proxy side then finds it without DNS).
bool HostsFileMapsLocalhost() {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address;
    words >> address;
    if (address == "127.0.0.1" &&
        std::find(std::istream_iterator<std::string>(words), {}, "localhost") != std::istream_iterator<std::string>())
      return true;
  }
  return false;
}

// SOCKS 4a end to end: "localhost" does not resolve on the client's thread, so the name goes to
// ssh's dynamic forward, whose sshd resolves it and connects; SSH login and SFTP run through it.
TEST_F(ProxyTest, Socks4aNameResolvedByTheProxy) {
  ASSERT_TRUE(HostsFileMapsLocalhost()) << "/etc/hosts has no \"127.0.0.1 localhost\" line";
  SshDynamicForwardPeer forward(*Sshd);

  sftp::TSftpClientOptions o;
  o.Ssh.Address = "localhost";
  o.Ssh.Port = Sshd->Port();
  o.Ssh.UserName = Sshd->User();
  o.Ssh.AuthTypes = sftp::kAuthPublicKey;
  const auto key = sftp::LoadPrivateKeyFile(Sshd->UserKey(), "");
  ASSERT_TRUE(key.Ok());
  o.Ssh.UserKeys = {key.Key};
  std::string connectedTo;
  o.Ssh.Connector = [&](const std::string& host, int port, bool, int timeoutMs) {
    connectedTo = host;
    return Socks4aThrough(forward.Port(), host, port, timeoutMs).Release();
  };
  sftp::TSshEvents e;
  const std::string hostKey = Sshd->HostKeyBlob();
  e.OnValidateServerKey = [&](const sftp::THostKeyInfo& k) {
    return std::string(k.Blob.begin(), k.Blob.end()) == hostKey;
  };
  sftp::TSftpClient client(std::move(o), std::move(e));
  client.Connect();
  EXPECT_EQ(connectedTo, "localhost");
  EXPECT_EQ(client.Transport().AuthenticatedWith(), sftp::kAuthPublicKey);
  bool sawLog = false;
  for (const auto& n : client.Session().ListDirectory(Sshd->Dir().Str())) sawLog |= n.Name == "sshd.log";
  EXPECT_TRUE(sawLog);
  client.Close();
  // The proxy got the name, not an address.
  EXPECT_TRUE(forward.LogHas("socks4 host localhost port " + std::to_string(Sshd->Port()), 5000)) << forward.Log();
}

TEST_F(ProxyTest, HttpConnectEachAuthentication) {
  {
    TinyproxyPeer tiny(Sshd->Port());
    ExpectLoginThrough(Http(tiny.Port(), THttpProxyAuth::None));
  }
  {
    TinyproxyPeer tiny(Sshd->Port(), kUser, kPass);
    ExpectLoginThrough(Http(tiny.Port(), THttpProxyAuth::Basic, kUser, kPass));
    // tinyproxy answers wrong credentials with 401 and none with 407.
    ExpectFailure(Http(tiny.Port(), THttpProxyAuth::Basic, kUser, "bad"), Sshd->Port(), sftp::kErrProxyAuthFailed);
    ExpectFailure(Http(tiny.Port(), THttpProxyAuth::None), Sshd->Port(), sftp::kErrProxyAuthFailed);
  }
  struct Case {
    SquidAuth Server;
    THttpProxyAuth Client;
  };
  for (const Case c : {Case{SquidAuth::Basic, THttpProxyAuth::Basic}, Case{SquidAuth::Digest, THttpProxyAuth::Digest},
                       Case{SquidAuth::Ntlm, THttpProxyAuth::Ntlm}}) {
    SCOPED_TRACE(static_cast<int>(c.Client));
    SquidPeer squid(Sshd->Port(), c.Server, kUser, kPass);
    ExpectLoginThrough(Http(squid.Port(), c.Client, c.Server == SquidAuth::Ntlm ? "DOM\\fduser" : kUser, kPass));
    EXPECT_TRUE(squid.AccessLogHas("TCP_TUNNEL/200", 5000)) << squid.AccessLog();
    // A scheme the proxy does not offer is its own error.
    ExpectFailure(Http(squid.Port(), c.Client == THttpProxyAuth::Digest ? THttpProxyAuth::Ntlm : THttpProxyAuth::Digest,
                       kUser, kPass),
                  Sshd->Port(), sftp::kErrProxyUnsupported);
    ExpectFailure(Http(squid.Port(), THttpProxyAuth::None), Sshd->Port(), sftp::kErrProxyAuthFailed);
    if (c.Server != SquidAuth::Ntlm)  // the fake NTLM helper accepts anything
      ExpectFailure(Http(squid.Port(), c.Client, kUser, "wrong"), Sshd->Port(), sftp::kErrProxyAuthFailed);
  }
}

TEST_F(ProxyTest, HttpRefusedTunnel) {
  TinyproxyPeer tiny(Sshd->Port());
  ExpectFailure(Http(tiny.Port(), THttpProxyAuth::None), ClosedPort(), sftp::kErrProxyRefused);
}

TEST_F(ProxyTest, NotAProxyTimeoutAndUnreachable) {
  SilentListener silent;
  const int closed = ClosedPort();
  struct Case {
    TProxySettings Proxy;
    int Code;
  };
  const std::vector<Case> cases = {
      {Socks(Sshd->Port(), 4), sftp::kErrProxyNotAProxy},
      {Socks(Sshd->Port(), 5), sftp::kErrProxyNotAProxy},
      {Http(Sshd->Port(), THttpProxyAuth::None), sftp::kErrProxyNotAProxy},
      {Socks(silent.Port(), 5), sftp::kErrProxyTimeout},
      {Http(silent.Port(), THttpProxyAuth::Basic, kUser, kPass), sftp::kErrProxyTimeout},
      {Socks(closed, 5), sftp::kErrProxyUnreachable},
      {Http(closed, THttpProxyAuth::None), sftp::kErrProxyUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Proxy.Port);
    ExpectFailure(c.Proxy, 22, c.Code, 1500);
  }
}

}  // namespace
}  // namespace ferrodisk::test

namespace ferrodisk::test {
namespace {

TEST(ProxyAddressTest, InternationalNamesGoOutInAsciiForm) {
  EXPECT_EQ(sftp::AsciiHostName("example.test"), "example.test");
  EXPECT_EQ(sftp::AsciiHostName("b\xc3\xbc""cher.example"), "xn--bcher-kva.example");
  try {
    sftp::AsciiHostName("bad\xff\xfe.example");
    ADD_FAILURE() << "invalid UTF-8 accepted";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(e.Code(), sftp::kErrResolve);
  }
}

TEST(ProxyAddressTest, Ipv6SettingDecidesTheAddressFamilies) {
  using sftp::ResolveHost;
  EXPECT_EQ(ResolveHost("127.0.0.1", 22, false).front().Family, AF_INET);
  EXPECT_EQ(ResolveHost("127.0.0.1", 22, true).front().Family, AF_INET);
  EXPECT_EQ(ResolveHost("::1", 22, true).front().Family, AF_INET6);
  EXPECT_EQ(ResolveHost("[::1]", 22, true).front().Family, AF_INET6);
  try {
    ResolveHost("::1", 22, false);
    ADD_FAILURE() << "IPv6 address used without the IPv6 setting";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(e.Code(), sftp::kErrResolve);
  }
}

// The request bytes a SOCKS client sends for each kind of target, read by a scripted peer on a
// socket pair (no network).
TEST(ProxyAddressTest, SocksRequestsCarryTheTargetAsAsked) {
  struct Case {
    int Version;
    std::string Host;
    std::vector<std::uint8_t> Request;  // after the SOCKS 5 greeting
  };
  const std::vector<Case> cases = {
      {5, "::1", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}},
      {5, "10.1.2.3", {5, 1, 0, 1, 10, 1, 2, 3, 0, 22}},
      {5, "example.test", {5, 1, 0, 3, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't', 0, 22}},
      {4, "10.1.2.3", {4, 1, 0, 22, 10, 1, 2, 3, 'u', 0}},
      {4, "name.invalid", {4, 1, 0, 22, 0, 0, 0, 1, 'u', 0, 'n', 'a', 'm', 'e', '.', 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<std::uint8_t> got;
    std::thread peer([&] {
      std::uint8_t buf[256];
      if (c.Version == 5) {
        ASSERT_EQ(recv(sv[1], buf, 3, MSG_WAITALL), 3);
        send(sv[1], "\x05\x00", 2, 0);
      }
      const ssize_t n = recv(sv[1], buf, c.Request.size(), MSG_WAITALL);
      got.assign(buf, buf + (n > 0 ? n : 0));
      if (c.Version == 5)
        send(sv[1], "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
      else
        send(sv[1], "\x00\x5a\x00\x00\x00\x00\x00\x00", 8, 0);
    });
    const sftp::TDeadline deadline(5000);
    // Names that are not resolved here go out without a lookup leaving the machine.
    RunWithoutNetwork([&] {
      if (c.Version == 5)
        sftp::Socks5Connect(sv[0], c.Host, 22, {}, {}, deadline);
      else
        sftp::Socks4Connect(sv[0], c.Host, 22, "u", false, deadline);
    });
    peer.join();
    EXPECT_EQ(got, c.Request);
    close(sv[0]);
    close(sv[1]);
  }
  // SOCKS 4 has no room for an IPv6 address.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  try {
    sftp::Socks4Connect(sv[0], "::1", 22, {}, true, sftp::TDeadline(1000));
    ADD_FAILURE() << "IPv6 over SOCKS 4";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(e.Code(), sftp::kErrProxyUnsupported);
  }
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace ferrodisk::test
