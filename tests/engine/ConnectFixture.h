// A drive handler that really connects and probes (its own session and probing steps) with the
// volume side reduced to state changes, and a fixture that counts the prompts it answers.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "EngineFixture.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "base/uLog.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk::test {

class TConnectHandler : public TDriveHandler {
 public:
  using TDriveHandler::TDriveHandler;
  std::string Root() {
    TAccessGuard guard(*this);
    return FRoot;
  }
  std::string Home() {
    TAccessGuard guard(*this);
    return FHomeFolder;
  }
  bool HasSpaceReply() {
    TAccessGuard guard(*this);
    return FVolumeInfo != nullptr;
  }
  bool HasVfsReply() {
    TAccessGuard guard(*this);
    return FVfsInfo != nullptr;
  }
  // A request on the live session, as a callback would send it.
  std::vector<sftp::TSftpName> List(const std::string& Path) { return FClient->Session().ListDirectory(Path); }

 protected:
  void CreateFileSystem() override { SetState(dsMounting); }
  void MountDrive() override {}
  void UnmountDrive() override {}
  void StartKeepAliveTimer() override {}
};

class ConnectTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (FDir->Str() + "/config").c_str(), 1);
    FConnect = std::make_unique<TConnectHandler>(&FProfile);
    FConnect->OnChangeState = FHandler->OnChangeState;
    FConnect->OnStop = FHandler->OnStop;
    FConnect->OnPasswordRequest = [this](TDriveHandler*, const std::string& Profile, const std::string& Server,
                                         std::string& User, std::string& Password, bool& Save, bool& Done) {
      ++PasswordPrompts;
      PromptServer = Server;
      PromptProfile = Profile;
      Done = !AnswerPassword.empty();
      Save = SaveAnswer;
      if (Done) Password = AnswerPassword;
      if (Done && User.empty()) User = AnswerUser;
    };
    FConnect->OnValidateServerKey = [this](TDriveHandler*, const sftp::PublicKey&, bool& Valid) {
      ++KeyQuestions;
      Valid = TrustKey;
    };
  }
  // The profile logs in to the test sshd with its key and accepts the server's key.
  void UseKeyLogin(const SshdFixture& Sshd) {
    FProfile.SetServer(Sshd.Host());
    FProfile.SetPort(static_cast<std::uint16_t>(Sshd.Port()));
    FProfile.SetUserName(Sshd.User());
    FProfile.SetAuthentications({daKeyFile});
    FProfile.SetKeyFile(Sshd.UserKey());
    FProfile.SetServerKeyPolicy(skpAcceptAny);
  }
  void TearDown() override {
    if (TDriveHandlerThread::RunningCount() > 0) {
      FConnect->Stop();
      WaitIdle();
    }
    EngineTest::TearDown();
    FConnect.reset();
  }

  // Starts and waits until the starter has ended: online, or stopped/cancelled.
  bool Connect() {
    const int stops = FObserver.Stops;
    if (!FConnect->Start()) return false;
    return RunUntil([&] {
      return TDriveHandlerThread::RunningCount() == 0 &&
             (FConnect->State() == dsOnline || FObserver.Stops > stops || FConnect->State() == dsOffline);
    });
  }
  void Disconnect() {
    if (FConnect->State() == dsOnline) {
      FConnect->Stop();
      RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0; });
    }
  }
  bool HasLine(const std::string& Level, const std::string& Text) const {
    for (const TLogLine& line : LogLines())
      if (line.Level == Level && line.Text == Text) return true;
    return false;
  }
  // The whole log and the dump as bytes, for secrets that must not be there.
  std::string LogFileText() const {
    std::ifstream in(LogFileName(FLogName), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static std::string UserHome() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_dir : "/";
  }
  static std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
  }

  std::unique_ptr<TConnectHandler> FConnect;
  std::atomic<int> PasswordPrompts{0};
  std::atomic<int> KeyQuestions{0};
  std::string PromptServer, PromptProfile;
  std::string AnswerPassword, AnswerUser;
  bool SaveAnswer = false;
  bool TrustKey = false;
};

}  // namespace ferrodisk::test
