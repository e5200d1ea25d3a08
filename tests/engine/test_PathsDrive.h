// A drive handler connected to a private OpenSSH sshd by key and mounted at a test folder through
// the real kit, with the handler's own information, listing and control callbacks. Opening and
// closing only keep a file context (the data callbacks are another unit's).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "EngineFixture.h"
#include "Process.h"
#include "SshdFixture.h"
#include "fskit/FsKit.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk::test {

// Whatever is still mounted at the folder when the test ends is detached lazily.
class TDriveMountGuard {
 public:
  explicit TDriveMountGuard(std::string Folder) : FFolder(std::move(Folder)) {}
  ~TDriveMountGuard() {
    for (int i = 0; i < 3 && fskit::TFsKit::IsMountPoint(FFolder); ++i) RunCommand({"fusermount3", "-u", "-z", FFolder});
  }

 private:
  std::string FFolder;
};

class TPathsDriveHandler : public TDriveHandler {
 public:
  TPathsDriveHandler(TDriveProfile* Profile, std::string KeyFile, std::string HostKeyBlob, std::string Root,
                     std::string MountFolder)
      : TDriveHandler(Profile), FKeyFile(std::move(KeyFile)), FHostKeyBlob(std::move(HostKeyBlob)),
        FServerRoot(std::move(Root)), FMountFolder(std::move(MountFolder)) {}

  std::atomic<int> Connects{0};
  // Exposed for the tests.
  using TDriveHandler::IsConnected;
  int KeepAliveCounter() const { return FKeepAliveCounter.load(); }

 protected:
  // Key authentication to the fixture, set up in CreateClient: nothing to ask.
  bool PrepareProxyCredentials() override { return true; }
  bool PrepareAuthentication() override { return true; }

  void CreateClient() override {
    SetState(dsConnecting);
    sftp::TPrivateKeyResult key = sftp::LoadPrivateKeyFile(FKeyFile, "");
    if (key.Code != sftp::kKeyLoaded) throw EDriveHandlerFatalError("cannot load the test key");
    sftp::TSftpClientOptions options;
    options.Ssh.Address = FProfile->Server();
    options.Ssh.Port = FProfile->Port();
    options.Ssh.UserName = FProfile->UserName();
    options.Ssh.SocketTimeoutMs = static_cast<int>(FProfile->Timeout()) * 1000;
    options.Ssh.AuthTypes = sftp::kAuthPublicKey;
    options.Ssh.UserKeys = {key.Key};
    options.Sftp.TimeoutMs = static_cast<int>(FProfile->Timeout()) * 1000;
    sftp::TSshEvents events;
    const std::string expected = FHostKeyBlob;
    events.OnValidateServerKey = [expected](const sftp::THostKeyInfo& Key) {
      return std::string(Key.Blob.begin(), Key.Blob.end()) == expected;
    };
    auto client = std::make_unique<sftp::TSftpClient>(options, events);
    TAccessGuard guard(*this);
    FClient = std::move(client);
  }

  void ConnectClient() override {
    ++Connects;
    FClient->Connect();
    FRoot = FServerRoot;
    ResetKeepAliveTimer();
    ResetReconnectAttempts();
  }

  void CreateFileSystem() override {
    SetState(dsMounting);
    if (FFileSystem) return;  // kept mounted through a reconnect
    auto kit = std::make_unique<fskit::TFsKit>();
    AttachInfoEvents(*kit);
    kit->OnOpenFile = [](fskit::TFsKit&, fskit::TOpenFileArgs& A) {
      if (!A.FileInfo->UserContext) A.FileInfo->UserContext = new TSftpFileContext;
    };
    kit->OnCloseFile = [](fskit::TFsKit&, fskit::TFileArgs& A) {
      delete static_cast<TSftpFileContext*>(A.FileInfo->UserContext);
      A.FileInfo->UserContext = nullptr;
    };
    GateEvents(*kit);
    TAccessGuard guard(*this);
    FFileSystem = std::move(kit);
  }

  void MountDrive() override {
    if (FFileSystem->Active()) return;
    FFileSystem->CreateStorage();
    FFileSystem->MountMedia(0);
    FFileSystem->AddMountingPoint(FMountFolder, fskit::STGMP_MOUNT_MANAGER);
  }

  void UnmountDrive() override {
    if (!FFileSystem) return;
    while (FFileSystem->GetMountingPointCount() > 0) FFileSystem->DeleteMountingPoint(0);
    FFileSystem->DeleteStorage(true);
  }

 private:
  std::string FKeyFile;
  std::string FHostKeyBlob;
  std::string FServerRoot;
  std::string FMountFolder;
};

// The server folder (a temp dir the sshd's user owns) and the mount folder.
class PathsDriveTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FSshd = std::make_unique<SshdFixture>();
    FServerDir = std::make_unique<TempDir>("fdserver");
    FMountDir = std::make_unique<TempDir>("fdmount");
    FMount = (*FMountDir / "drive").string();
    std::filesystem::create_directory(FMount);
    FGuard = std::make_unique<TDriveMountGuard>(FMount);
    FProfile.SetServer(FSshd->Host());
    FProfile.SetPort(FSshd->Port());
    FProfile.SetUserName(FSshd->User());
  }

  void TearDown() override {
    if (FDrive && TDriveHandlerThread::RunningCount() > 0) {
      FDrive->Stop();
      WaitIdle();
    }
    if (FDrive && FDrive->State() != dsOffline && TDriveHandlerThread::RunningCount() == 0) FDrive->Shutdown();
    FGuard.reset();
    EngineTest::TearDown();
    FDrive.reset();
    FSshd.reset();
  }

  // Starts the drive and waits until it is online and mounted.
  void Mount() {
    FDrive = std::make_unique<TPathsDriveHandler>(&FProfile, FSshd->UserKey(), FSshd->HostKeyBlob(),
                                                  FServerDir->Str(), FMount);
    FDrive->OnChangeState = FHandler->OnChangeState;
    FDrive->OnStop = FHandler->OnStop;
    FDrive->KeepAliveTickInterval = FKeepAliveTick;
    ASSERT_TRUE(FDrive->Start());
    ASSERT_TRUE(RunUntil([&] { return FDrive->State() == dsOnline && TDriveHandlerThread::RunningCount() == 0; }))
        << StateName(FDrive->State()) << " " << FDrive->Error() << "\n" << FSshd->Log();
    ASSERT_TRUE(fskit::TFsKit::IsMountPoint(FMount));
  }

  // Stops the drive and waits until it is offline.
  void Unmount() {
    FDrive->Stop();
    ASSERT_TRUE(RunUntil([&] { return FObserver.Stops > 0 && TDriveHandlerThread::RunningCount() == 0; }));
  }

  // The log so far, for failure messages.
  std::string LogDump() const {
    std::string text;
    for (const std::string& line : LogTexts()) text += line + "\n";
    return text;
  }

  std::string ServerPath(const std::string& Name) const { return (*FServerDir / Name).string(); }
  std::string DrivePath(const std::string& Name) const { return FMount + "/" + Name; }

  std::unique_ptr<SshdFixture> FSshd;
  std::unique_ptr<TempDir> FServerDir;
  std::unique_ptr<TempDir> FMountDir;
  std::string FMount;
  std::unique_ptr<TDriveMountGuard> FGuard;
  std::unique_ptr<TPathsDriveHandler> FDrive;
  std::chrono::milliseconds FKeepAliveTick{15000};
};

}  // namespace ferrodisk::test
