// How a callback fails: SFTP statuses to Windows errors, and telling a lost connection (which
// stops the drive) from an ordinary request error (which only fails the request).
#include <fmt/format.h>

#include "base/uLog.h"
#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk {

void TDriveHandler::RaiseSystemError(std::uint32_t Status) {
  const std::uint32_t code = SftpStatusToWindowsError(Status);
  if (code == fskit::ERROR_SUCCESS) return;
  LogError(fmt::format("\tRaised system error: {}", code));
  throw fskit::EFsKitError(code);
}

bool TDriveHandler::IsConnected() {
  return FClient && FClient->IsConnected() && FClient->Active();
}

bool TDriveHandler::IsConnectionLost(const std::exception& E) {
  if (dynamic_cast<const sftp::ESocketError*>(&E)) return true;
  if (dynamic_cast<const EDriveHandlerTerminator*>(&E)) return true;
  if (const auto* status = dynamic_cast<const sftp::ESftpStatusError*>(&E)) {
    const int code = status->Code();
    return code == static_cast<int>(sftp::SSH_FX_NO_CONNECTION) ||
           code == static_cast<int>(sftp::SSH_FX_CONNECTION_LOST) || code == sftp::kSftpClosedByLowerLayer;
  }
  if (const auto* connection = dynamic_cast<const sftp::EConnectionError*>(&E))
    return connection->Code() >= 10000 && connection->Code() < 110000;
  return false;
}

void TDriveHandler::CheckConnection() {
  if (State() == dsError && !(FClient && FClient->Active())) {
    LogWarning("\tConnection failure");
    throw fskit::EFsKitError(fskit::ERROR_CONNECTION_ABORTED);
  }
}

void TDriveHandler::HandleRequestError(const std::exception& E, bool RaiseError) {
  if (IsConnectionLost(E) || !IsConnected())
    ConnectionFailure(E, RaiseError);
  else
    ReportRequestError(E, RaiseError);
}

void TDriveHandler::ConnectionFailure(const std::exception& E, bool RaiseError) {
  LogError("CONNECTION Failure: " + ErrorDescription(E));
  StopKeepAliveTimer();
  if (FClient) FClient->Close(true);
  LogInfo("SFTP client closed");
  RecordError(E);
  Stop();
  if (RaiseError) throw fskit::EFsKitError(fskit::ERROR_UNEXP_NET_ERR);
}

void TDriveHandler::ReportRequestError(const std::exception& E, bool RaiseError) {
  LogError(ErrorDescription(E));
  // The request reached the server: the session is alive.
  if (dynamic_cast<const sftp::ESftpStatusError*>(&E)) ResetKeepAliveTimer();
  if (!RaiseError) return;
  if (const auto* status = dynamic_cast<const sftp::ESftpStatusError*>(&E))
    RaiseSystemError(static_cast<std::uint32_t>(status->Code()));
  throw fskit::EFsKitError(fskit::ERROR_INTERNAL_ERROR);
}

}  // namespace ferrodisk
