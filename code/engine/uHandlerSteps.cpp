// The connect and teardown steps in their present form. The session setup, server probing,
// mounting and keep-alive units replace these bodies with the real work (and remove them here);
// until then a connect fails cleanly and a teardown has nothing to free.
#include "uHandler.h"
#include "uLog.h"

namespace ferrodisk {

bool TDriveHandler::PrepareProxyCredentials() { return true; }

bool TDriveHandler::PrepareAuthentication() { return true; }

void TDriveHandler::CreateClient() {
  throw EDriveHandlerFatalError("The SFTP client is not available in this build");
}

void TDriveHandler::ConnectClient() {
  throw EDriveHandlerFatalError("The SFTP client is not available in this build");
}

void TDriveHandler::CreateFileSystem() {
  throw EDriveHandlerFatalError("The file-system component is not available in this build");
}

void TDriveHandler::MountDrive() {
  throw EDriveHandlerFatalError("The file-system component is not available in this build");
}

void TDriveHandler::UnmountDrive() {}

void TDriveHandler::DestroyFileSystem() {
  LogInfo("Destroying file system component");
  { TAccessGuard guard(*this); }
  LogInfo("File system component destroyed");
}

void TDriveHandler::CloseClient() {}

void TDriveHandler::DestroyClient() {
  LogInfo("Destroying SFTP client");
  { TAccessGuard guard(*this); }
  LogInfo("SFTP client destroyed");
  SetState(dsOffline);
}

void TDriveHandler::StartKeepAliveTimer() {}

void TDriveHandler::StopKeepAliveTimer() {}

bool TDriveHandler::ReadClientTraffic(std::int64_t&, std::int64_t&) { return false; }

}  // namespace ferrodisk
