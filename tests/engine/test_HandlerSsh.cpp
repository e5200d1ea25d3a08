// The lifecycle over a real SSH connection to a private OpenSSH sshd: the real client is
// closed and freed by the handler's own teardown, and a dropped connection is reconnected.
#include <csignal>
#include <thread>

#include "EngineFixture.h"
#include "FreePort.h"
#include "SshdFixture.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk::test {
namespace {

// Connects for real; the volume side (not part of this unit) only moves the state.
class TSshHandler : public TDriveHandler {
 public:
  // Takes the path of the private key file and the server's expected host key blob. Address, port
  // and user name come from the profile when the client is built.
  TSshHandler(TDriveProfile* Profile, std::string KeyFile, std::string HostKeyBlob)
      : TDriveHandler(Profile), FKeyFile(std::move(KeyFile)), FHostKeyBlob(std::move(HostKeyBlob)) {}

  // Counts calls of ConnectClient, including those whose Connect throws. A refused first
  // connection leaves it at 1, and one reconnect after a first success brings it to 2.
  std::atomic<int> Connects{0};

  // What a file-system callback does: one request to the server.
  std::string ProbeServer() { return FClient->Session().RealPath("."); }
  // What the callback does when that request finds the connection gone.
  void LoseConnection(const std::exception& E) {
    // The error is recorded before Stop, so the log shows the exception ahead of the silent close.
    // The handler then passes through ERROR into a reconnect instead of ending offline.
    RecordError(E);
    Stop();
  }

 protected:
  // Credentials are the session unit's business; the key is given directly below.
  bool PrepareProxyCredentials() override { return true; }
  bool PrepareAuthentication() override { return true; }

  void CreateClient() override {
    // An existing client is kept. A new one is built only while FClient is empty.
    if (FClient) return;
    SetState(dsConnecting);
    // The key file is read with an empty passphrase. Any result other than kKeyLoaded ends the
    // start with EDriveHandlerFatalError.
    sftp::TPrivateKeyResult key = sftp::LoadPrivateKeyFile(FKeyFile, "");
    if (key.Code != sftp::kKeyLoaded) throw EDriveHandlerFatalError("cannot load the test key");
    sftp::TSftpClientOptions options;
    options.Ssh.Address = FProfile->Server();
    options.Ssh.Port = FProfile->Port();
    options.Ssh.UserName = FProfile->UserName();
    options.Ssh.SocketTimeoutMs = 15000;
    // Only public-key authentication is offered, with the loaded key as the single user key.
    // Socket and SFTP requests each time out after 15000 ms.
    options.Ssh.AuthTypes = sftp::kAuthPublicKey;
    options.Ssh.UserKeys = {key.Key};
    options.Sftp.TimeoutMs = 15000;
    sftp::TSshEvents events;
    events.OnAuthenticationStart = [this](int) { SetState(dsAuthorizing); };
    // The blob is copied into the callback so it holds its own value. A server key is accepted
    // only when its bytes equal that copy exactly.
    const std::string expected = FHostKeyBlob;
    events.OnValidateServerKey = [expected](const sftp::THostKeyInfo& Key) {
      return std::string(Key.Blob.begin(), Key.Blob.end()) == expected;
    };
    // The client is constructed outside the guard. Only the move into FClient happens while
    // TAccessGuard holds the handler.
    auto client = std::make_unique<sftp::TSftpClient>(options, events);
    TAccessGuard guard(*this);
    FClient = std::move(client);
  }

  void ConnectClient() override {
    // Incremented before Connect, so attempts that throw are counted too.
    ++Connects;
    FClient->Connect();
    // Both resets follow a successful Connect only. Resetting the reconnect attempts is why
    // ReconnectAttemptsLeft reads 3 again after a reconnect.
    ResetKeepAliveTimer();
    ResetReconnectAttempts();
  }

  // No volume is mounted here: building the file system only moves the state to dsMounting, and
  // MountDrive does nothing.
  void CreateFileSystem() override { SetState(dsMounting); }
  void MountDrive() override {}

 private:
  std::string FKeyFile;
  std::string FHostKeyBlob;
};

class SshLifecycleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FSshd = std::make_unique<SshdFixture>();
    FProfile.SetServer(FSshd->Host());
    FProfile.SetPort(FSshd->Port());
    FProfile.SetUserName(FSshd->User());
    FProfile.SetReconnectEnabled(true);
    FProfile.SetReconnectAttempts(3);
    // The handler shares the fixture handler's OnChangeState and OnStop, so FObserver records its
    // state changes and stops.
    FSsh = std::make_unique<TSshHandler>(&FProfile, FSshd->UserKey(), FSshd->HostKeyBlob());
    FSsh->OnChangeState = FHandler->OnChangeState;
    FSsh->OnStop = FHandler->OnStop;
  }
  void TearDown() override {
    // A handler thread still running is stopped and waited for before the base teardown.
    // Afterwards the handler is destroyed before the sshd fixture.
    if (TDriveHandlerThread::RunningCount() > 0) {
      FSsh->Stop();
      WaitIdle();
    }
    EngineTest::TearDown();
    FSsh.reset();
    FSshd.reset();
  }
  std::unique_ptr<SshdFixture> FSshd;
  std::unique_ptr<TSshHandler> FSsh;
};

TEST_F(SshLifecycleTest, DroppedConnectionIsReconnectedAndStoppedGracefully) {
  ASSERT_TRUE(FSsh->Start());
  // Online with no handler thread running means the connect, authorize and mount steps have all
  // finished.
  ASSERT_TRUE(RunUntil([&] { return FSsh->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }))
      << StateName(FSsh->State()) << " " << FSsh->Error() << "\n" << FSshd->Log();
  EXPECT_GT(FSsh->BytesReceived(), 0);
  EXPECT_GT(FSsh->BytesSent(), 0);
  EXPECT_FALSE(FSsh->ProbeServer().empty());

  // The server drops the session; the next request of a callback meets it.
  FSshd->SignalSessions(SIGKILL);
  // The probe runs on its own thread, as a file-system callback would, while this thread pumps the
  // loop inside RunUntil.
  std::string lossClass;
  std::thread callback([&] {
    try {
      FSsh->ProbeServer();
    } catch (const std::exception& E) {
      lossClass = ExceptionClassName(E);
      FSsh->LoseConnection(E);
    }
  });
  // Connects reaching 2 means exactly one reconnect. The callback's caught exception class is what
  // the first log entry below is matched against.
  const bool back = RunUntil([&] {
    return FSsh->Connects == 2 && FSsh->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0;
  });
  callback.join();
  ASSERT_FALSE(lossClass.empty()) << "the request on a dropped connection succeeded";
  ASSERT_TRUE(back) << StateName(FSsh->State()) << " " << FSsh->Error();
  EXPECT_FALSE(FSsh->ProbeServer().empty());  // the new client works
  EXPECT_EQ(FSsh->ReconnectAttemptsLeft(), 3);
  // Losing the connection and reconnecting fires no OnStop.
  EXPECT_EQ(FObserver.Stops, 0);
  EXPECT_TRUE(LogInOrder({"Exception: " + lossClass, "Closing SFTP client silently", "Destroying SFTP client",
                          "SFTP client destroyed", "Drive handler stopped", "Reconnect attempt 1 of 3",
                          "State changed from ERROR to CONNECTING", "State changed from MOUNTING to ONLINE"}));

  // A stop asked for directly closes the client gracefully and ends in dsOffline by way of
  // dsDisconnecting.
  FSsh->Stop();
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(FSsh->State(), dsOffline);
  EXPECT_EQ(FObserver.Changes.back(), std::make_pair(dsDisconnecting, dsOffline));
  EXPECT_TRUE(LogInOrder({"Reconnect attempt 1 of 3", "Closing SFTP client gracefully",
                          "State changed from ONLINE to DISCONNECTING", "SFTP client destroyed"}));
}

TEST_F(SshLifecycleTest, RefusedFirstConnectionIsNotRetried) {
  FProfile.SetPort(FreePort());  // nothing listens there
  // The handler is rebuilt so that it starts against the changed port.
  FSsh = std::make_unique<TSshHandler>(&FProfile, FSshd->UserKey(), FSshd->HostKeyBlob());
  FSsh->OnChangeState = FHandler->OnChangeState;
  FSsh->OnStop = FHandler->OnStop;
  ASSERT_TRUE(FSsh->Start());
  // The test waits for OnStop, because a refused first connection ends the handler instead of
  // reaching dsOnline.
  ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  EXPECT_EQ(FSsh->State(), dsError);
  EXPECT_FALSE(FSsh->Error().empty());
  EXPECT_FALSE(FSsh->WillReconnect());
  EXPECT_EQ(FSsh->Connects, 1);
  EXPECT_EQ(CountLog("Closing SFTP client silently"), 1);
  // rfind from position 0 tests whether a log text starts with "Reconnect attempt"; no entry may
  // do so.
  for (const std::string& t : LogTexts()) EXPECT_EQ(t.rfind("Reconnect attempt", 0), std::string::npos) << t;
}

}  // namespace
}  // namespace ferrodisk::test
