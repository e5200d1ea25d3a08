// Connect steps not built yet. The session setup, server probing, mounting and keep-alive units
// replace these bodies with the real work (and remove them here); until then a connect fails
// cleanly with a recorded error.
#include "uHandler.h"

namespace ferrodisk {

void TDriveHandler::CreateFileSystem() {
  throw EDriveHandlerFatalError("The file-system component is not available in this build");
}

void TDriveHandler::MountDrive() {
  throw EDriveHandlerFatalError("The file-system component is not available in this build");
}

// Freeing the component (DestroyFileSystem) takes down whatever is still mounted.
void TDriveHandler::UnmountDrive() {}

}  // namespace ferrodisk
