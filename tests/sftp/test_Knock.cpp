// Port knocking: the sequence text, and knocks that a real knockd on lo recognises (or not).
#include <gtest/gtest.h>

#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "sftp/Knock.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::test {
namespace {

using sftp::TKnock;

// Each text is parsed and then formatted back, so the second check shows the normalised form: a
// protocol in lower case, ":tcp" written out for a bare port, no spaces and no empty items.
TEST(KnockSequenceTest, ReadsLeniently) {
  struct Case {
    const char* Text;
    std::vector<TKnock> Knocks;
    const char* Formatted;
  };
  // A port without a protocol reads as TCP (false), UDP is true, the protocol's case is ignored,
  // and blank or empty items are skipped, so "" and " , " both give no knocks.
  const std::vector<Case> cases = {
      {"7000:tcp,8000:udp", {{7000, false}, {8000, true}}, "7000:tcp,8000:udp"},
      {" 1000 , ,2000: UDP ,3000:tcp,", {{1000, false}, {2000, true}, {3000, false}}, "1000:tcp,2000:udp,3000:tcp"},
      {"", {}, ""},
      {" , ", {}, ""},
      {"65535:Tcp", {{65535, false}}, "65535:tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto knocks = sftp::ParseKnockSequence(c.Text);
    EXPECT_EQ(knocks, c.Knocks);
    EXPECT_EQ(sftp::FormatKnockSequence(knocks), c.Formatted);
  }
  // Each bad item comes after a valid "1000,", so the error must come from the later item, and its
  // message must quote that item's text.
  for (const char* bad : {"abc", "70000", "0:tcp", "1000:icmp", "-5", "12a:udp", "100000000000"}) {
    SCOPED_TRACE(bad);
    try {
      sftp::ParseKnockSequence(std::string("1000,") + bad);
      ADD_FAILURE() << "accepted";
    } catch (const sftp::EConnectionError& e) {
      EXPECT_EQ(e.Code(), sftp::kErrKnockSequence);
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

// Each test gets three ports from ClosedPort and a sequence of TCP, UDP, TCP on them, in that
// order.
class KnockdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int& p : FPorts) p = ClosedPort();
    FSequence = std::to_string(FPorts[0]) + ":tcp," + std::to_string(FPorts[1]) + ":udp," +
                std::to_string(FPorts[2]) + ":tcp";
  }
  // Knocks go to loopback, where the knockd peer listens; all other options keep their defaults.
  sftp::TKnockOptions Options() const {
    sftp::TKnockOptions o;
    o.Host = "127.0.0.1";
    return o;
  }
  int FPorts[3] = {};
  std::string FSequence;
};

TEST_F(KnockdTest, RightSequenceOpens) {
  KnockdPeer knockd(FSequence);
  sftp::RunPortKnocking(sftp::ParseKnockSequence(FSequence), Options());
  EXPECT_TRUE(knockd.Opened(3000)) << knockd.Output();
}

TEST_F(KnockdTest, WrongOrderDoesNotOpen) {
  KnockdPeer knockd(FSequence);
  auto knocks = sftp::ParseKnockSequence(FSequence);
  // Swapping the first and third knocks keeps TCP at both ends, so only the order of ports differs
  // from what knockd expects.
  std::swap(knocks[0], knocks[2]);
  sftp::RunPortKnocking(knocks, Options());
  EXPECT_FALSE(knockd.Opened(1500)) << knockd.Output();
}

// SOCKS5 through a local Dante peer.
TEST_F(KnockdTest, TcpKnocksThroughSocksProxy) {
  DantePeer dante;
  KnockdPeer knockd(FSequence);
  auto o = Options();
  o.Proxy.Kind = sftp::TProxyKind::Socks;
  o.Proxy.Server = "127.0.0.1";
  o.Proxy.Port = dante.Port();
  o.Proxy.SocksVersion = 5;
  sftp::RunPortKnocking(sftp::ParseKnockSequence(FSequence), o);
  EXPECT_TRUE(knockd.Opened(3000)) << knockd.Output();
  // The TCP knocks really came from the proxy's connect attempts.
  EXPECT_NE(dante.Log().find(std::to_string(FPorts[0])), std::string::npos) << dante.Log();
}

// A proxy on a closed port must surface as EConnectionError with kErrProxyUnreachable, not as a
// silent knock.
TEST_F(KnockdTest, UnreachableProxyFailsTheKnock) {
  auto o = Options();
  o.Proxy.Kind = sftp::TProxyKind::Socks;
  o.Proxy.Server = "127.0.0.1";
  o.Proxy.Port = ClosedPort();
  try {
    sftp::RunPortKnocking(sftp::ParseKnockSequence(FSequence), o);
    ADD_FAILURE() << "no error";
  } catch (const sftp::EConnectionError& e) {
    EXPECT_EQ(e.Code(), sftp::kErrProxyUnreachable) << e.what();
  }
}

}  // namespace
}  // namespace ferrodisk::test

namespace ferrodisk::test {
namespace {

// The whole connection option chain in the SSH transport: knocks, then an HTTP Digest tunnel,
// then key exchange and public-key login to a real sshd.
TEST_F(KnockdTest, TransportConnectsAfterKnockingThroughAProxy) {
  SshdFixture sshd;
  // The two TCP knock ports of the sequence are handed to the Squid peer as well as the sshd port.
  SquidPeer squid(sshd.Port(), SquidAuth::Digest, "fduser", "Kn0ck-proxy-pw", {FPorts[0], FPorts[2]});
  KnockdPeer knockd(FSequence);
  sftp::TProxySettings proxy;
  proxy.Kind = sftp::TProxyKind::Http;
  proxy.HttpAuth = sftp::THttpProxyAuth::Digest;
  proxy.Server = "127.0.0.1";
  proxy.Port = squid.Port();
  proxy.UserName = "fduser";
  proxy.Password = "Kn0ck-proxy-pw";
  const auto knocks = sftp::ParseKnockSequence(FSequence);

  sftp::TSshOptions o;
  o.Address = "127.0.0.1";
  o.Port = sshd.Port();
  o.UserName = sshd.User();
  o.AuthTypes = sftp::kAuthPublicKey;
  const auto key = sftp::LoadPrivateKeyFile(sshd.UserKey(), "");
  ASSERT_TRUE(key.Ok());
  o.UserKeys = {key.Key};
  // The transport calls this instead of opening its own socket, so each connect runs the knocks
  // and then the Digest tunnel with the host, port, IPv6 flag and time-out it passes in.
  o.Connector = [&](const std::string& host, int port, bool useIPv6, int timeoutMs) {
    return sftp::ConnectWithOptions(proxy, knocks, host, port, useIPv6, timeoutMs);
  };
  sftp::TSshEvents e;
  // Every host key is accepted, so no known-hosts entry is needed.
  e.OnValidateServerKey = [](const sftp::THostKeyInfo&) { return true; };
  sftp::TSshTransport t(std::move(o), std::move(e));
  t.Connect();
  EXPECT_EQ(t.AuthenticatedWith(), sftp::kAuthPublicKey);
  t.Close();
  EXPECT_TRUE(knockd.Opened(3000)) << knockd.Output();
  // TCP_TUNNEL/200 in Squid's access log shows the SSH connection went through the proxy's tunnel.
  EXPECT_TRUE(squid.AccessLogHas("TCP_TUNNEL/200", 5000)) << squid.AccessLog();
}

}  // namespace
}  // namespace ferrodisk::test
