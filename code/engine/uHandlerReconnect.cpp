// Reconnecting under a mounted drive. A lost connection that a reconnect follows keeps the
// mount: programs never see the drive's folder as a plain local folder in between. Every event
// passes a gate: while the drive reconnects a request waits for the new session (up to the
// profile's Timeout, then ENOTCONN), so nothing touches the client being replaced; and an
// object opened in a lost session is never used with its old handle in the new one (a handle
// is only a number, which the new session may have given to another file).
#include <algorithm>
#include <chrono>

#include "base/uLog.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"

namespace ferrodisk {

namespace {

template <typename TArgs>
TSftpFileContext* EventContext(TArgs& Args) {
  if constexpr (requires { Args.FileInfo; }) {
    return Args.FileInfo ? static_cast<TSftpFileContext*>(Args.FileInfo->UserContext) : nullptr;
  } else if constexpr (requires { Args.DirectoryInfo; }) {
    return Args.DirectoryInfo ? static_cast<TSftpFileContext*>(Args.DirectoryInfo->UserContext) : nullptr;
  } else {
    return nullptr;
  }
}

}  // namespace

void TDriveHandler::GateEvents(fskit::TFsKit& Kit) {
  // Closing events still run for an object of a lost session: they free it, without its handle.
  const auto gate = [this](auto& Event, bool Closing) {
    if (!Event) return;
    Event = [this, Closing, inner = std::move(Event)](fskit::TFsKit& Sender, auto&... Args) {
      TSftpFileContext* context = nullptr;
      if constexpr (sizeof...(Args) == 1) context = (EventContext(Args), ...);
      EnterGate(Closing ? nullptr : context);
      struct TLeave {
        TDriveHandler* Self;
        ~TLeave() { Self->LeaveGate(); }
      } leave{this};
      std::uint32_t generation;
      {
        std::lock_guard<std::mutex> lock(FGateLock);
        generation = FGeneration;
      }
      if (Closing && context && context->Generation != 0 && context->Generation != generation) {
        // Its writes and reads in flight went with the old session.
        context->ForgetReader();
        context->Fetched.reset();
        context->TimesJob.reset();
        context->PendingWrites.clear();
        context->PendingWriteBytes = 0;
        context->Handle.clear();
        context->AppendHandle.clear();
        context->AdjustMTime = false;
        context->Known = false;  // what was in flight may not have been stored
        context->ForgetSpread();
        FWritingContexts.erase(std::remove(FWritingContexts.begin(), FWritingContexts.end(), context),
                               FWritingContexts.end());
      }
      inner(Sender, Args...);
      if constexpr (sizeof...(Args) == 1) {
        if (TSftpFileContext* made = (EventContext(Args), ...); made && made->Generation == 0)
          made->Generation = generation;
      }
    };
  };
  gate(Kit.OnGetFileInfo, false);
  gate(Kit.OnEnumerateDirectory, false);
  gate(Kit.OnIsDirectoryEmpty, false);
  gate(Kit.OnFsctl, false);
  gate(Kit.OnCanFileBeDeleted, false);
  gate(Kit.OnCreateFile, false);
  gate(Kit.OnDeleteFile, false);
  gate(Kit.OnGetVolumeSize, false);
  gate(Kit.OnOpenFile, false);
  gate(Kit.OnReadFile, false);
  gate(Kit.OnWriteFile, false);
  gate(Kit.OnFlushFileBuffers, false);
  gate(Kit.OnRenameOrMoveFile, false);
  gate(Kit.OnSetAllocationSize, false);
  gate(Kit.OnSetEndOfFile, false);
  gate(Kit.OnSetFileAttributes, false);
  gate(Kit.OnReadLink, false);
  gate(Kit.OnCreateSymlink, false);
  gate(Kit.OnCreateHardLink, false);
  gate(Kit.OnCleanupFile, true);
  gate(Kit.OnCloseFile, true);
  gate(Kit.OnCloseDirectoryEnumeration, true);
}

void TDriveHandler::EnterGate(TSftpFileContext* Context) {
  const int timeout = FProfile->Timeout();
  std::unique_lock<std::mutex> lock(FGateLock);
  if (FReconnecting) {
    LogInfo("\twaiting for the drive to reconnect");
    const auto back = [this] { return !FReconnecting; };
    if (timeout > 0)
      FGateCond.wait_for(lock, std::chrono::seconds(timeout), back);
    else
      FGateCond.wait(lock, back);
    if (FReconnecting) {
      LogWarning("\tthe drive has not reconnected in time");
      throw fskit::EFsKitError(fskit::ERROR_CONNECTION_ABORTED);
    }
  }
  if (Context && Context->Generation != 0 && Context->Generation != FGeneration) {
    LogWarning("\topened before the connection was lost");
    throw fskit::EFsKitError(fskit::ERROR_CONNECTION_ABORTED);
  }
  ++FGateUsers;
  lock.unlock();
  bool client;
  {
    TAccessGuard guard(*this);
    client = FClient != nullptr;
  }
  if (!client) {
    // The session went with a reconnect that was then given up.
    LeaveGate();
    throw fskit::EFsKitError(fskit::ERROR_CONNECTION_ABORTED);
  }
}

void TDriveHandler::LeaveGate() {
  {
    std::lock_guard<std::mutex> lock(FGateLock);
    --FGateUsers;
  }
  FGateCond.notify_all();
}

void TDriveHandler::KeepMountIfReconnecting() {
  bool keep;
  {
    TAccessGuard guard(*this);
    keep = FFileSystem && !FSuspended && WillReconnectLocked();
  }
  if (!keep) return;
  std::lock_guard<std::mutex> lock(FGateLock);
  FReconnecting = true;
}

void TDriveHandler::EndKeepMount() {
  {
    std::lock_guard<std::mutex> lock(FGateLock);
    if (!FReconnecting) return;
    FReconnecting = false;
  }
  FGateCond.notify_all();
}

bool TDriveHandler::KeepingMount() {
  std::lock_guard<std::mutex> lock(FGateLock);
  return FReconnecting;
}

void TDriveHandler::WaitGateIdle() {
  std::unique_lock<std::mutex> lock(FGateLock);
  FGateCond.wait(lock, [this] { return FGateUsers == 0; });
}

}  // namespace ferrodisk
