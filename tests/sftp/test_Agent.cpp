// Agent authentication: the keys of a private ssh-agent, and the in-process agent that serves a
// SoftHSM2 token's keys, each against an sshd that accepts only those keys.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "sftp/AgentServer.h"
#include "sftp/PrivateKeyWire.h"
#include "sftp/Proxy.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"
#include "test_ProxyLogin.h"

namespace ferrodisk::test {
namespace {

using sftp::TAgentServer;

// A key for the protocol test: fixed blob, signature "sig:" + data.
class TFixedKey : public sftp::IAgentKey {
 public:
  explicit TFixedKey(std::vector<std::uint8_t> blob) : FBlob(std::move(blob)) {}
  std::vector<std::uint8_t> PublicBlob() const override { return FBlob; }
  std::string Comment() const override { return "fixed"; }
  std::vector<std::uint8_t> Sign(const std::vector<std::uint8_t>& data, std::uint32_t flags) override {
    if (flags == 99) throw std::runtime_error("token gone");
    std::vector<std::uint8_t> s = {'s', 'i', 'g', ':'};
    s.insert(s.end(), data.begin(), data.end());
    return s;
  }

 private:
  std::vector<std::uint8_t> FBlob;
};

std::vector<std::uint8_t> SignRequest(const std::vector<std::uint8_t>& blob, const std::string& data, std::uint32_t flags) {
  std::vector<std::uint8_t> r = {13};
  sftp::detail::PutBytes(r, blob);
  sftp::detail::PutText(r, data);
  sftp::detail::PutU32(r, flags);
  return r;
}

TEST(AgentProtocolTest, AnswersIdentitiesAndSignRequests) {
  TAgentServer agent;
  const std::vector<std::uint8_t> blob = {1, 2, 3};
  agent.AddKey(std::make_shared<TFixedKey>(blob));
  const auto ids = agent.Answer({11});
  std::vector<std::uint8_t> want = {12, 0, 0, 0, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 5, 'f', 'i', 'x', 'e', 'd'};
  EXPECT_EQ(ids, want);
  want = {14, 0, 0, 0, 6, 's', 'i', 'g', ':', 'h', 'i'};
  EXPECT_EQ(agent.Answer(SignRequest(blob, "hi", 0)), want);
  const std::vector<std::uint8_t> failure = {5};
  EXPECT_EQ(agent.Answer(SignRequest({9, 9}, "hi", 0)), failure);  // unknown key
  EXPECT_EQ(agent.Answer(SignRequest(blob, "hi", 99)), failure);   // signing failed
  EXPECT_EQ(agent.Answer({13, 0, 0}), failure);                     // truncated
  EXPECT_EQ(agent.Answer({}), failure);
  EXPECT_EQ(agent.Answer({17}), failure);  // add-identity and the like are refused
}

TEST(AgentProtocolTest, ServesOverSocketPairUntilStopped) {
  TAgentServer agent;
  agent.AddKey(std::make_shared<TFixedKey>(std::vector<std::uint8_t>{7}));
  const int fd = agent.NewClientSocket();
  const std::uint8_t req[] = {0, 0, 0, 1, 11};
  ASSERT_EQ(send(fd, req, sizeof req, 0), static_cast<ssize_t>(sizeof req));
  std::uint8_t answer[64];
  const ssize_t n = recv(fd, answer, sizeof answer, 0);
  ASSERT_GE(n, 5);
  EXPECT_EQ(answer[4], 12);
  agent.Stop();
  EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 0);  // the server end is gone
  close(fd);
}

// Connects with the transport, agent authentication only: the agent at a path, or the sockets
// of a connector.
void ConnectWithAgent(const SshdFixture& sshd, const std::string& agentSocket,
                      std::function<int()> connector = nullptr) {
  sftp::TSshOptions o;
  o.Address = "127.0.0.1";
  o.Port = sshd.Port();
  o.UserName = sshd.User();
  o.AuthTypes = sftp::kAuthAgent;
  o.AgentSocket = agentSocket;
  o.AgentConnector = std::move(connector);
  o.SocketTimeoutMs = 15000;
  sftp::TSshEvents e;
  e.OnValidateServerKey = [](const sftp::THostKeyInfo&) { return true; };
  sftp::TSshTransport t(std::move(o), std::move(e));
  t.Connect();
  EXPECT_EQ(t.AuthenticatedWith(), sftp::kAuthAgent);
  t.Close();
}

TEST(SshAgentTest, KeysOfTheUsersAgentLogIn) {
  TempDir dir("fdagentkeys");
  const std::string key = (dir / "agentkey").string();
  const std::string pub = MakeKeyPair(key, "ed25519", 0, "");
  SshdFixture sshd;
  WriteFileText(sshd.Dir() / "authorized_keys", pub, 0600);  // only the agent's key
  SshAgentPeer agent;
  // An agent without the key cannot log in.
  EXPECT_THROW(ConnectWithAgent(sshd, agent.SocketPath()), sftp::ESftpClientError);
  agent.AddKey(key);
  ConnectWithAgent(sshd, agent.SocketPath());
}

class TokenAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLibrary = std::make_shared<sftp::TPkcs11Library>();
    FLibrary->Open(SoftHsmPeer::ModulePath());
    const auto slots = FLibrary->TokenSlots();
    ASSERT_EQ(slots.size(), 1u);
    FSession = std::make_shared<sftp::TPkcs11Session>(FLibrary, slots[0].SlotId);
    FSession->Login(SoftHsmPeer::kPin);
    FKeys = FSession->PrivateKeys();
    ASSERT_EQ(FKeys.size(), 2u);
  }
  const sftp::TTokenKey& Key(const std::string& label) {
    for (const auto& k : FKeys)
      if (k.Label == label) return k;
    throw std::runtime_error("no key " + label);
  }
  // Logs in with an agent holding only the token key of that label.
  std::string LoginWith(const SshdFixture& sshd, const std::string& label, const std::string& pubkeyTypes = {}) {
    TAgentServer agent;
    agent.AddKey(std::make_shared<sftp::TTokenAgentKey>(FSession, Key(label)));
    auto fd = sftp::ConnectThroughProxy({}, "127.0.0.1", sshd.Port(), 10000);
    return SshLoginWithAgentFd(fd.Release(), sshd.User(), agent.NewClientSocket(), pubkeyTypes);
  }

  SoftHsmPeer FHsm;
  std::shared_ptr<sftp::TPkcs11Library> FLibrary;
  std::shared_ptr<sftp::TPkcs11Session> FSession;
  std::vector<sftp::TTokenKey> FKeys;
};

TEST_F(TokenAgentTest, EachTokenKeyLogsInThroughTheAgentSocketPair) {
  struct Case {
    const char* Label;
    std::string Algorithm;  // the one signature algorithm both sides allow
  };
  // rsa-sha2-256 is proven with OpenSSH's client below: libssh 0.10 asks an agent for the SHA-2
  // variant the server announces first, whatever the client itself allows.
  const std::vector<Case> cases = {{"rsakey", "rsa-sha2-512"}, {"eckey", "ecdsa-sha2-nistp256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Algorithm);
    SshdOptions o;
    o.ExtraConfig = {"PubkeyAcceptedAlgorithms " + c.Algorithm};
    SshdFixture sshd(o);
    WriteFileText(sshd.Dir() / "authorized_keys", FHsm.PublicKey(c.Label), 0600);  // that token key only
    EXPECT_EQ(LoginWith(sshd, c.Label, c.Algorithm), "");
    EXPECT_NE(sshd.Log().find("Accepted publickey for"), std::string::npos) << sshd.Log();
    // The other token key is not accepted by this server.
    EXPECT_NE(LoginWith(sshd, std::string(c.Label) == "rsakey" ? "eckey" : "rsakey"), "");
  }
}

TEST_F(TokenAgentTest, TokenAgentFindsTheProfileKeyAndServesTheTransport) {
  SshdFixture sshd;
  WriteFileText(sshd.Dir() / "authorized_keys", FHsm.PublicKey("eckey"), 0600);
  const auto slot = FLibrary->TokenSlots().at(0);
  const auto md5 = sftp::PublicKey::Parse(FHsm.PublicKey("eckey")).Md5();
  auto otherMd5 = md5;
  otherMd5[0] ^= 1;
  // A PKCS#11 login belongs to the whole process: without this the PIN would not be checked.
  FSession->Logout();

  sftp::TTokenAgent token;
  token.OpenLibrary(SoftHsmPeer::ModulePath());
  EXPECT_FALSE(token.OpenToken(slot.Model, slot.Serial + "x"));
  ASSERT_TRUE(token.OpenToken(slot.Model, slot.Serial));
  EXPECT_THROW(token.Login("0000"), sftp::EPkcs11Error);
  token.Login(SoftHsmPeer::kPin);
  EXPECT_FALSE(token.SelectKey("01", md5));      // right fingerprint, other id
  EXPECT_FALSE(token.SelectKey("02", otherMd5));  // right id, other fingerprint
  ASSERT_TRUE(token.SelectKey("02", md5));
  EXPECT_EQ(token.Key().Label, "eckey");
  // Each connect gets its own socket pair; its serving thread ends with the SSH session.
  int served = 0;
  auto connector = [&] {
    ++served;
    return token.ServeOnSocket();
  };
  ConnectWithAgent(sshd, "", connector);
  ConnectWithAgent(sshd, "", connector);
  EXPECT_EQ(served, 2);
  for (int i = 0; i < 100 && token.ClientCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(token.ClientCount(), 0);
  // A connector without an agent is a failed method, not a broken connect.
  EXPECT_THROW(ConnectWithAgent(sshd, "", [] { return -1; }), sftp::ESshError);
  token.Close();
}

// OpenSSH's client reaches an agent only by a path: the test listens in its own private folder
// and hands each accepted connection to the agent.
TEST_F(TokenAgentTest, OpenSshClientUsesTheAgentWithRsaSha256) {
  SshdFixture sshd;
  WriteFileText(sshd.Dir() / "authorized_keys", FHsm.PublicKey("rsakey"), 0600);
  TempDir runtime("fdagentsock");
  const std::string path = (runtime / "agent.sock").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  TAgentServer agent;
  agent.AddKey(std::make_shared<sftp::TTokenAgentKey>(FSession, Key("rsakey")));
  std::thread acceptor([&] {
    for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) agent.ServeClient(c);
  });
  std::string out;
  const int rc = RunCommand({"ssh", "-F", "/dev/null", "-o", "IdentityAgent=" + path, "-o", "BatchMode=yes", "-o",
                             "PubkeyAcceptedAlgorithms=rsa-sha2-256", "-o", "StrictHostKeyChecking=no", "-o",
                             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p", std::to_string(sshd.Port()),
                             sshd.User() + "@127.0.0.1", "echo via-token-agent"},
                            &out, 30000);
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("via-token-agent"), std::string::npos) << out;
  EXPECT_NE(sshd.Log().find(": RSA SHA256:"), std::string::npos) << sshd.Log();
  agent.Stop();
  EXPECT_EQ(agent.ClientCount(), 0);
}

}  // namespace
}  // namespace ferrodisk::test
