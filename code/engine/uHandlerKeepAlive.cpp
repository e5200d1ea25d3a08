// The keep-alive timer: a thread that never touches the SFTP client. It posts control codes into
// the kit's serial dispatcher, where KitFsCtl does the work between the file operations.
//
// Ticks post without waiting for the dispatcher, so a tick holding FKeepAliveAccess always ends
// promptly; StopKeepAliveTimer may therefore wait for it even from inside a callback (a lost
// connection seen by a callback), while the posted code sits queued behind that callback.
#include "engine/uHandlerPaths.h"

#include <condition_variable>
#include <thread>

#include "base/uLog.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"

namespace ferrodisk {

class TKeepAliveTimer {
 public:
  TKeepAliveTimer(std::chrono::milliseconds Interval, std::function<void()> OnTimer)
      : FInterval(Interval), FOnTimer(std::move(OnTimer)) {}
  ~TKeepAliveTimer() { Shutdown(); }

  void Start() { FThread = std::thread([this] { Run(); }); }
  void SetEnabled(bool Value) {
    std::lock_guard<std::mutex> lock(FMutex);
    FEnabled = Value;
    FCond.notify_all();
  }
  // Asks the thread to end without waiting for it.
  void RequestQuit() {
    std::lock_guard<std::mutex> lock(FMutex);
    FQuit = true;
    FCond.notify_all();
  }
  // Ends the thread; never from the timer thread itself.
  void Shutdown() {
    RequestQuit();
    if (FThread.joinable()) FThread.join();
  }
  bool Quitting() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FQuit;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FQuit) {
      // A disabled timer waits without counting; enabling starts a full interval.
      FCond.wait(lock, [this] { return FQuit || FEnabled; });
      if (FQuit) break;
      if (FCond.wait_for(lock, FInterval, [this] { return FQuit || !FEnabled; })) continue;
      lock.unlock();
      FOnTimer();
      lock.lock();
    }
  }

  std::chrono::milliseconds FInterval;
  std::function<void()> FOnTimer;
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FEnabled = false;
  bool FQuit = false;
  std::thread FThread;
};

void TDriveHandler::StartKeepAliveTimer() {
  std::lock_guard<std::mutex> life(FKeepAliveLifeLock);
  if (FKeepAliveAccess) return;
  FKeepAliveAccess = std::make_unique<std::mutex>();
  {
    std::lock_guard<std::mutex> access(*FKeepAliveAccess);
    FKeepAliveTimer = std::make_shared<TKeepAliveTimer>(KeepAliveTickInterval, [this] { KeepAliveTimerTick(); });
    FKeepAliveCounter.exchange(0);
    constexpr int kTicksPerMinute = std::chrono::minutes(1) / kStandardKeepAliveTick;
    FKeepAliveMax = FProfile->KeepAliveEnabled() ? static_cast<int>(FProfile->KeepAliveInterval()) * kTicksPerMinute : 0;
    FKeepAliveTimer->Start();
    FKeepAliveTimer->SetEnabled(true);
  }
  LogInfo("Keep-alive timer started");
}

void TDriveHandler::StopKeepAliveTimer() {
  std::lock_guard<std::mutex> life(FKeepAliveLifeLock);
  if (!FKeepAliveAccess) return;
  std::shared_ptr<TKeepAliveTimer> timer;
  {
    // Waits for a tick in progress; it only queues its control codes, so it ends soon.
    std::lock_guard<std::mutex> access(*FKeepAliveAccess);
    timer = std::move(FKeepAliveTimer);
    timer->RequestQuit();
    LogInfo("Keep-alive timer stopped");
  }
  // Joined outside the lock: a tick waiting for it finds no timer and returns.
  timer->Shutdown();
  timer.reset();
  FKeepAliveAccess.reset();
}

void TDriveHandler::KeepAliveTimerTick() {
  std::mutex* access = FKeepAliveAccess.get();
  if (!access) return;
  std::lock_guard<std::mutex> lock(*access);
  TKeepAliveTimer* timer = FKeepAliveTimer.get();
  // A stop that won the lock has already taken the timer away.
  if (!timer || timer->Quitting()) return;
  timer->SetEnabled(false);
  fskit::TFsKit* kit = FFileSystem.get();
  const auto post = [kit](std::uint32_t Code) {
    try {
      if (kit) kit->StorageDeviceIoControl(Code, false);
    } catch (const std::exception& E) {
      LogWarning(std::string("\t\tfailed: ") + E.what());
    }
  };
  LogInfo("Posting to process server-side requests");
  post(kFsctlProcessServerData);
  if (FKeepAliveMax != 0 && ++FKeepAliveCounter >= FKeepAliveMax) {
    LogInfo("Posting to send keep-alive");
    post(kFsctlSendKeepAlive);
    FKeepAliveCounter.exchange(0);
  }
  timer->SetEnabled(true);
}

}  // namespace ferrodisk
