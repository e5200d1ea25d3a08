// Proxy credentials: asked only where the proxy needs them (SOCKS 5, HTTP Basic/Digest), saved
// at once when the user says so; connects through dante and tinyproxy to sshd. The profile's
// knocking sequence reaches knockd before the connect.
#include "ConnectFixture.h"
#include "PeerFixtures.h"
#include "SshdFixture.h"

namespace ferrodisk::test {
namespace {

TEST_F(ConnectTest, ProxyCredentialsAreAskedOnlyWhenTheProxyNeedsThem) {
  SshdFixture sshd;
  UseKeyLogin(sshd);
  FProfile.SetProxyEnabled(true);

  int prompts = 0;
  std::string promptServer;
  bool answer = true;
  FConnect->OnProxyPasswordRequest = [&](TDriveHandler*, const std::string&, const std::string& Server, TDriveProxy,
                                         std::string& User, std::string& Password, bool& Save, bool& Done) {
    ++prompts;
    promptServer = Server;
    User = "proxyuser";
    Password = "Proxy-pw-6612";
    Save = true;
    Done = answer;
  };
  const auto through = [&](TDriveProxy Type, std::uint8_t Version, std::uint8_t HttpAuth, int Port) {
    FProfile.SetProxyType(Type);
    FProfile.SetProxySocksVersion(Version);
    FProfile.SetProxyHttpAuth(HttpAuth);
    FProfile.SetProxyServer("127.0.0.1");
    FProfile.SetProxyPort(static_cast<std::uint16_t>(Port));
  };

  {  // SOCKS 4 and an HTTP proxy without authentication ask nothing.
    DantePeer dante;
    through(dpSOCKS, kSocksVersion4, kProxyAuthNone, dante.Port());
    ASSERT_TRUE(Connect());
    EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << dante.Log();
    Disconnect();
    TinyproxyPeer tiny(sshd.Port());
    through(dpHTTPS, kSocksVersion5, kProxyAuthNone, tiny.Port());
    ASSERT_TRUE(Connect());
    EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
    Disconnect();
    EXPECT_EQ(prompts, 0);
  }

  // SOCKS 5 with a login: a cancelled prompt starts nothing; an answer is saved to the file at once.
  DantePeer dante("proxyuser", "Proxy-pw-6612");
  through(dpSOCKS, kSocksVersion5, kProxyAuthNone, dante.Port());
  answer = false;
  EXPECT_FALSE(FConnect->Start());
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(FConnect->State(), dsOffline);
  answer = true;
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << dante.Log();
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(promptServer, "127.0.0.1:" + std::to_string(dante.Port()));
  EXPECT_EQ(FProfile.ProxyUserName(), "proxyuser");
  TDriveProfile saved(nullptr);
  saved.Load(FDir->Str() + "/config/Ferrodisk/" + FProfile.FileName());
  EXPECT_EQ(saved.ProxyUserName(), "proxyuser");
  EXPECT_EQ(saved.ProxyPassword(), "Proxy-pw-6612");
  EXPECT_EQ(LogFileText().find("Proxy-pw-6612"), std::string::npos);
  Disconnect();

  // Stored: asked no more.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_EQ(prompts, 2);
}

TEST_F(ConnectTest, TheProfilesKnockingSequenceRunsBeforeTheConnect) {
  SshdFixture sshd;
  UseKeyLogin(sshd);
  const std::string sequence = std::to_string(ClosedPort()) + ":udp," + std::to_string(ClosedPort()) + ":tcp";
  KnockdPeer knockd(sequence);
  FProfile.SetUsePortKnocking(true);
  // Stored as the dialog writes it, read leniently.
  std::string spaced = sequence;
  spaced.replace(spaced.find(','), 1, " , ");
  FProfile.SetPortKnockingSequence(spaced);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_TRUE(knockd.Opened(3000)) << knockd.Output();
  EXPECT_TRUE(LogInOrder({"Using port knocking", "SFTP client created", "Client connected and authenticated"}));
}

}  // namespace
}  // namespace ferrodisk::test
