// Marshalling to the main thread. The engine has no event loop of its own: the application
// installs one dispatcher per process (the Qt window posts queued calls; tests and headless runs
// use TMainLoop below), and the handler's workers run their user-facing calls through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrodisk {

class TMainThreadDispatcher {
 public:
  virtual ~TMainThreadDispatcher() = default;
  // True on the thread that runs the posted calls.
  virtual bool IsMainThread() const = 0;
  // Queues Call to run on the main thread and returns at once. Must accept calls from any thread.
  virtual void Post(std::function<void()> Call) = 0;
};

// Installs the process's dispatcher. Installing a second, different one throws std::logic_error;
// nullptr uninstalls (at process end).
void SetMainThreadDispatcher(TMainThreadDispatcher* Dispatcher);
TMainThreadDispatcher* MainThreadDispatcher() noexcept;

// Runs Call on the main thread and waits for it; on the main thread itself it runs directly.
// An exception thrown by Call is rethrown in the caller. Throws std::logic_error when no
// dispatcher is installed.
void RunOnMainThread(const std::function<void()>& Call);
// Queues Call for the main thread without waiting. Throws std::logic_error without a dispatcher.
void PostToMainThread(std::function<void()> Call);

// A plain queue of calls run by whichever thread created it, for processes without a window
// loop and for tests.
class TMainLoop : public TMainThreadDispatcher {
 public:
  TMainLoop();  // the creating thread becomes the main thread
  bool IsMainThread() const override;
  void Post(std::function<void()> Call) override;

  // Runs queued calls until Done() holds (checked before waiting and after every call) or
  // Timeout passes. Returns Done()'s final value. Main thread only.
  bool RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout);
  // Runs the calls already queued, without waiting. Returns how many ran.
  int ProcessPending();

 private:
  std::thread::id FOwner;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FQueue;  // guarded by FMutex
};

}  // namespace ferrodisk
