// A drive handler whose connect and teardown steps follow a script, a main loop on the test's
// thread, and a real log file to read back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "engine/uHandler.h"
#include "engine/uMainThread.h"
#include "profiles/uProfiles.h"

namespace ferrodisk::test {

// What ConnectClient does on one connect.
enum class TStep {
  Succeed,
  Fail,            // EDriveHandlerError
  FailFatal,       // EDriveHandlerFatalError
  FailForeign,     // a transport error of the SFTP library
  Cancel,          // the user cancelled a prompt: EDriveHandlerTerminator
  Abort,           // EAbort
  BlockUntilStop,  // waits until the starter is told to end
  AskSkipCheck,    // a marshalled notice: continues only when FSyncBool comes back true
};

class TScriptedHandler : public TDriveHandler {
 public:
  explicit TScriptedHandler(TDriveProfile* Profile) : TDriveHandler(Profile) {}

  // Set before Start. ConnectClient of the n-th connect (0-based) runs ConnectScript[n];
  // past the end it succeeds.
  std::vector<TStep> ConnectScript;
  bool SkipCheckInitial = false;  // FSyncBool handed to the skip-check notice

  std::atomic<int> Connects{0};
  std::atomic<int> PrepareCalls{0};
  std::atomic<int> KeepAliveStarts{0};
  std::atomic<int> KeepAliveStops{0};
  std::atomic<int> Unmounts{0};
  std::atomic<std::int64_t> ClientReceived{0};
  std::atomic<std::int64_t> ClientSent{0};
  std::atomic<bool> InBlockingStep{false};

  // BytesReceived as each CreateClient found it.
  std::vector<std::int64_t> BytesAtCreate();
  std::string ActualUserName();
  std::string ActualPassword();

  // What a file-system callback does when it finds the connection gone.
  void LoseConnection(const std::exception& E);
  using TDriveHandler::SetState;
  using TDriveHandler::UpdateTrafficInfo;

 protected:
  bool PrepareAuthentication() override;
  void CreateClient() override;
  void ConnectClient() override;
  void CreateFileSystem() override;
  void MountDrive() override;
  void UnmountDrive() override;
  void DestroyFileSystem() override;
  void DestroyClient() override;
  void StartKeepAliveTimer() override;
  void StopKeepAliveTimer() override;
  bool ReadClientTraffic(std::int64_t& Received, std::int64_t& Sent) override;

 private:
  std::atomic<bool> FHasClient{false};
  std::atomic<bool> FHasFileSystem{false};
  std::mutex FRecordMutex;
  std::vector<std::int64_t> FBytesAtCreate;  // guarded by FRecordMutex
};

// One line of the log: level ("" for a line without header) and text.
struct TLogLine {
  std::string Level;
  std::string Text;
};

// What the window would see.
struct TObserver {
  std::vector<std::pair<TDriveState, TDriveState>> Changes;
  bool AllOnMainThread = true;
  int Stops = 0;
  TDriveState StateAtStop = dsOffline;
  std::string ErrorAtStop;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs the process's main loop on first use (always the test's thread).
  static TMainLoop& Loop();
  // Runs the main loop until Done holds; false after the time limit.
  static bool RunUntil(const std::function<bool()>& Done, int Seconds = 20);
  // RunUntil for conditions nothing posts to the main loop about: a ticker wakes it.
  static bool PollUntil(const std::function<bool()>& Done, int Seconds = 60);
  // Runs the main loop until no worker thread is left.
  static bool WaitIdle();
  // Stops a real drive of a test and makes sure nothing stays mounted at Mount.
  static void StopDrive(TDriveHandler* Drive, const std::string& Mount);

  void Attach(TScriptedHandler& Handler, TObserver& Observer);
  // Starts and waits until the drive is online with the starter gone.
  void BringOnline(TScriptedHandler& Handler);

  std::vector<TLogLine> LogLines() const;
  std::vector<std::string> LogTexts() const;
  int CountLog(const std::string& Text) const;
  // Whether Expected appear in the log in this order (other lines may come between).
  ::testing::AssertionResult LogInOrder(const std::vector<std::string>& Expected) const;

  std::unique_ptr<TempDir> FDir;
  std::string FLogName;
  TDriveProfile FProfile{nullptr};
  std::unique_ptr<TScriptedHandler> FHandler;
  TObserver FObserver;
};

std::string StateName(TDriveState State);

}  // namespace ferrodisk::test
