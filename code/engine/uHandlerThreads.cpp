// The handler's worker threads: the starter connects and mounts, the stopper tears down.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/uLog.h"
#include "engine/uHandler.h"
#include "engine/uMainThread.h"

namespace ferrodisk {

namespace {
// Live workers. Leaked on purpose: a worker may end while the process exits, and must never
// touch a destroyed mutex.
struct TWorkerCount {
  std::mutex Mutex;
  int Count = 0;
};
TWorkerCount& Workers() {
  static TWorkerCount* workers = new TWorkerCount;
  return *workers;
}
}  // namespace

TDriveHandlerThread::TDriveHandlerThread(TDriveHandler* AHandler) : FHandler(AHandler) {}

TDriveHandlerThread::~TDriveHandlerThread() = default;

int TDriveHandlerThread::RunningCount() {
  std::lock_guard<std::mutex> guard(Workers().Mutex);
  return Workers().Count;
}

void TDriveHandlerThread::Start() {
  if (FStarted) throw std::logic_error("Worker thread started twice");
  FStarted = true;
  {
    std::lock_guard<std::mutex> guard(Workers().Mutex);
    ++Workers().Count;
  }
  try {
    std::thread(&TDriveHandlerThread::ThreadMain, this).detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(Workers().Mutex);
    --Workers().Count;
    throw;
  }
}

void TDriveHandlerThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(FTerminateMutex);
    FTerminated.store(true);
  }
  FTerminateCond.notify_all();
}

bool TDriveHandlerThread::WaitForTermination(std::chrono::milliseconds Timeout) {
  std::unique_lock<std::mutex> lock(FTerminateMutex);
  return FTerminateCond.wait_for(lock, Timeout, [this] { return FTerminated.load(); });
}

void TDriveHandlerThread::CheckTerminated() const {
  if (Terminated()) throw EDriveHandlerTerminator("Interrupted by the user");
}

void TDriveHandlerThread::DoError(const std::exception& E) {
  if (OnError) OnError(this, E);
}

void TDriveHandlerThread::Execute() {
  LogInfo(std::string("----- executing ") + ClassName());
  try {
    Run();
  } catch (const EDriveHandlerTerminator&) {
    // a cancellation is not an error
  } catch (const EAbort&) {
    // ends the worker silently
  } catch (const std::exception& E) {
    try {
      DoError(E);
    } catch (const std::exception& Inner) {
      LogError(std::string("Error while reporting an error: ") + Inner.what());
    }
  } catch (...) {
    try {
      DoError(std::runtime_error("Unknown error"));
    } catch (const std::exception& Inner) {
      LogError(std::string("Error while reporting an error: ") + Inner.what());
    }
  }
  LogInfo(std::string("----- ") + ClassName() + " finished");
}

void TDriveHandlerThread::ThreadMain(TDriveHandlerThread* Self) {
  Self->Execute();
  try {
    // The handler learns of the end on the main thread while this worker still exists, so
    // FThread never points at a freed worker.
    RunOnMainThread([Self] {
      if (Self->OnTerminate) Self->OnTerminate(Self);
    });
  } catch (const std::exception& E) {
    LogError(std::string("Error at the end of a worker thread: ") + E.what());
  }
  // From here on nothing of the handler is touched: its owner may already have freed it.
  delete Self;
  // Wakes a main loop that waits for the workers to be gone. Counted down in the same section,
  // so a main thread that has seen the count reach zero never finds a worker still posting to
  // its dispatcher.
  std::lock_guard<std::mutex> guard(Workers().Mutex);
  --Workers().Count;
  if (TMainThreadDispatcher* d = MainThreadDispatcher()) {
    try {
      d->Post([] {});
    } catch (...) {
    }
  }
}

void TDriveHandlerStarter::Run() {
  {
    TDriveHandler::TAccessGuard guard(*FHandler);
    if (FHandler->FState != dsOffline && FHandler->FState != dsError) return;
  }
  try {
    Connect();
  } catch (const EDriveHandlerTerminator& E) {
    if (!Terminated()) {
      LogWarning(E.what());
      Terminate();
    }
    throw;
  } catch (const EAbort&) {
    // A silent end still has to take down what was built, like a cancellation.
    if (!Terminated()) Terminate();
    throw;
  } catch (const std::exception& E) {
    if (Terminated()) throw EDriveHandlerTerminator(E.what());
    throw;
  }
}

void TDriveHandlerStarter::Connect() {
  TDriveHandler& h = *FHandler;
  if (FDelay.count() > 0) {
    LogInfo(fmt::format("Waiting {} s before connecting", FDelay.count() / 1000.0));
    if (WaitForTermination(FDelay)) CheckTerminated();
  }
  h.CreateClient();
  CheckTerminated();
  h.ConnectClient();
  CheckTerminated();
  h.CreateFileSystem();
  CheckTerminated();
  h.MountDrive();
  CheckTerminated();
  h.SetState(dsOnline);
  // Requests that waited for the reconnect go on with the new session.
  h.EndKeepMount();
  CheckTerminated();
  {
    TDriveHandler::TAccessGuard guard(h);
    h.FReconnectAllowed = true;
  }
  h.StartKeepAliveTimer();
}

void TDriveHandlerStopper::Run() {
  if (FHandler->State() != dsOffline) FHandler->Shutdown();
}

}  // namespace ferrodisk
