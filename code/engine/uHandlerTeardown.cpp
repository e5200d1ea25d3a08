// The synchronous teardown: unmount, free the component, close and free the client.
#include "base/uLog.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"
#include "sftp/PrivateKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk {

void TDriveHandler::Shutdown() {
  {
    TAccessGuard guard(*this);
    FShutdownActive = true;
  }
  struct TShutdownEnd {
    TDriveHandler& Self;
    ~TShutdownEnd() {
      TAccessGuard guard(Self);
      Self.FShutdownActive = false;
    }
  } shutdownEnd{*this};
  // A reconnect follows a loss: the mount stays and only the lost session goes.
  bool keepMount = false;
  if (KeepingMount()) {
    TAccessGuard guard(*this);
    keepMount = FFileSystem && !FSuspended && WillReconnectLocked();
  }
  // Otherwise requests waiting for a reconnect are let go now: they fail at once from here on.
  if (!keepMount) EndKeepMount();
  StopKeepAliveTimer();
  InterruptStuckRequest();
  // Each step runs even when an earlier one failed, so a broken piece never keeps the rest up.
  const auto isolated = [](TDriveHandler* Self, void (TDriveHandler::*Step)()) {
    try {
      (Self->*Step)();
    } catch (const std::exception& E) {
      LogWarning(E.what());
    } catch (...) {
      LogWarning("Unknown error");
    }
  };
  if (keepMount) {
    LogInfo("The drive stays mounted while it reconnects");
    // The request that met the loss ends first; later ones wait at the gate meanwhile.
    WaitGateIdle();
    isolated(this, &TDriveHandler::CloseClient);
    isolated(this, &TDriveHandler::DestroyClient);
    DropFetched();  // those files went with the session
    {
      std::lock_guard<std::mutex> lock(FGateLock);
      ++FGeneration;
    }
    LogInfo("Drive handler stopped");
    return;
  }
  isolated(this, &TDriveHandler::UnmountDrive);
  isolated(this, &TDriveHandler::DestroyFileSystem);
  isolated(this, &TDriveHandler::CloseClient);
  isolated(this, &TDriveHandler::DestroyClient);
  DropFetched();
  SetState(dsOffline);
  LogInfo("Drive handler stopped");
}

bool TDriveHandler::ShutdownIfIdle() {
  {
    TAccessGuard guard(*this);
    FReconnectAllowed = false;
    if (FThread) {
      if (dynamic_cast<TDriveHandlerStarter*>(FThread)) FThread->Terminate();
      return false;
    }
    if (!FFileSystem && !FClient && FState == dsError) return true;  // already torn down
    // Set before the lock is released: a callback that meets a lost connection now starts no
    // stopper of its own.
    FShutdownActive = true;
  }
  Shutdown();
  return true;
}

void TDriveHandler::InterruptStuckRequest() {
  // With a time-out a request that hangs on the server fails by itself and the unmount waits
  // for it. Without one nothing would ever end that wait.
  if (FProfile->Timeout() != 0) return;
  TAccessGuard guard(*this);
  if (!FClient || !FFileSystem || !FFileSystem->Busy()) return;
  LogWarning("Requests are waiting for the server; the connection is cut");
  FClient->Interrupt();
}

void TDriveHandler::DestroyFileSystem() {
  LogInfo("Destroying file system component");
  {
    TAccessGuard guard(*this);
    FFileSystem.reset();
  }
  LogInfo("File system component destroyed");
}

void TDriveHandler::CloseClient() {
  const TDriveState state = State();
  if (state == dsOffline) return;
  if (state == dsError) {
    // The connection is presumed broken: no goodbye that could wait on a dead peer.
    LogInfo("Closing SFTP client silently");
    if (FClient) FClient->Close(true);
  } else {
    LogInfo("Closing SFTP client gracefully");
    SetState(dsDisconnecting);
    if (FClient) FClient->Close(false);
  }
}

void TDriveHandler::DestroyClient() {
  LogInfo("Destroying SFTP client");
  {
    TAccessGuard guard(*this);
    FVolumeInfo.reset();
    FVfsInfo.reset();
    FClient.reset();
    FUserKey.reset();
  }
  CloseToken();  // a token left open by a failed connect
  LogInfo("SFTP client destroyed");
  SetState(dsOffline);
}

bool TDriveHandler::ReadClientTraffic(std::int64_t& Received, std::int64_t& Sent) {
  if (!FClient) return false;
  Received = static_cast<std::int64_t>(FClient->BytesReceived());
  Sent = static_cast<std::int64_t>(FClient->BytesSent());
  return true;
}

}  // namespace ferrodisk
