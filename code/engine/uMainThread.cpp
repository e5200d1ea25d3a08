/*
 * Keeps one process-wide dispatcher pointer and routes calls to the thread that dispatcher names
 * as main, either waiting for the result (RunOnMainThread) or not (PostToMainThread).
 * SetMainThreadDispatcher must run first, or both routing calls throw std::logic_error. TMainLoop
 * is the plain dispatcher: any thread pushes calls into a mutex-guarded queue, and only the thread
 * that created it drains that queue through RunUntil or ProcessPending.
 */
#include "engine/uMainThread.h"

#include <atomic>
#include <exception>
#include <future>
#include <stdexcept>

namespace ferrodisk {

namespace {
// Atomic because workers read it from any thread while the application installs or clears it.
std::atomic<TMainThreadDispatcher*> gDispatcher{nullptr};

TMainThreadDispatcher& RequireDispatcher() {
  TMainThreadDispatcher* d = gDispatcher.load();
  if (!d) throw std::logic_error("No main-thread dispatcher is installed");
  return *d;
}
}  // namespace

void SetMainThreadDispatcher(TMainThreadDispatcher* Dispatcher) {
  if (!Dispatcher) {
    gDispatcher.store(nullptr);
    return;
  }
  TMainThreadDispatcher* expected = nullptr;
  // A failed exchange leaves the installed pointer in expected, so installing the same dispatcher
  // twice passes and only a different one throws.
  if (!gDispatcher.compare_exchange_strong(expected, Dispatcher) && expected != Dispatcher)
    throw std::logic_error("A main-thread dispatcher is already installed");
}

TMainThreadDispatcher* MainThreadDispatcher() noexcept { return gDispatcher.load(); }

void RunOnMainThread(const std::function<void()>& Call) {
  TMainThreadDispatcher& d = RequireDispatcher();
  if (d.IsMainThread()) {
    Call();
    return;
  }
  // The caller blocks until the call has run, so Call and its captures stay alive meanwhile.
  std::promise<void> done;
  std::future<void> result = done.get_future();
  // Capturing Call and done by reference holds because result.get() below does not return until
  // the posted lambda has set the promise.
  d.Post([&Call, &done] {
    try {
      Call();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Rethrows here whatever Call threw on the main thread.
  result.get();
}

void PostToMainThread(std::function<void()> Call) { RequireDispatcher().Post(std::move(Call)); }

TMainLoop::TMainLoop() : FOwner(std::this_thread::get_id()) {}

bool TMainLoop::IsMainThread() const { return std::this_thread::get_id() == FOwner; }

void TMainLoop::Post(std::function<void()> Call) {
  {
    std::lock_guard<std::mutex> guard(FMutex);
    FQueue.push_back(std::move(Call));
  }
  FCond.notify_one();
}

bool TMainLoop::RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    if (Done()) return true;
    std::function<void()> call;
    {
      std::unique_lock<std::mutex> lock(FMutex);
      // On timeout the queue may still hold calls; the result is then Done() alone, checked once
      // more.
      if (!FCond.wait_until(lock, deadline, [this] { return !FQueue.empty(); })) return Done();
      call = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // Runs outside the lock, so a call may Post further calls without deadlocking.
    call();
  }
}

int TMainLoop::ProcessPending() {
  int count = 0;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> guard(FMutex);
      // The queue is checked again after every call, so calls posted by a running call also run in
      // this pass and are counted.
      if (FQueue.empty()) return count;
      call = std::move(FQueue.front());
      FQueue.pop_front();
    }
    call();
    ++count;
  }
}

}  // namespace ferrodisk
