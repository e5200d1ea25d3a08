// How a callback fails: SFTP statuses to Windows errors, and telling a lost connection (which
// stops the drive) from an ordinary request error (which only fails the request).
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpSession.h"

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

void TDriveHandler::HandleRequestError(const std::exception& E, bool RaiseError, TPathRequest Request,
                                       const std::string& Path) {
  const auto* status = dynamic_cast<const sftp::ESftpStatusError*>(&E);
  const int code = status ? status->Code() : -1;
  // A server that checks its permissions before the name (ProFTPD refuses to overwrite) denies
  // an O_EXCL create of a name that exists: a local disk says EEXIST there.
  const bool deniedNew = Request == TPathRequest::CreateNewFile && code == static_cast<int>(sftp::SSH_FX_PERMISSION_DENIED);
  if ((code != static_cast<int>(sftp::SSH_FX_FAILURE) && code != static_cast<int>(sftp::SSH_FX_BAD_MESSAGE) &&
       !deniedNew) ||
      !IsConnected()) {
    HandleRequestError(E, RaiseError);
    return;
  }
  // OpenSSH answers ENAMETOOLONG (and EINVAL) with SSH_FX_BAD_MESSAGE; no status says "too long".
  if (code == static_cast<int>(sftp::SSH_FX_BAD_MESSAGE)) {
    if (RaiseError && IsNameTooLong(Path)) {
      LogError(ErrorDescription(E));
      LogWarning("\tname too long for the server");
      throw fskit::EFsKitError(fskit::ERROR_FILENAME_EXCED_RANGE);
    }
    HandleRequestError(E, RaiseError);
    return;
  }
  const std::uint32_t cause = ExplainFailure(Request, Path);
  if (cause == sftp::SSH_FX_FAILURE) {
    HandleRequestError(E, RaiseError);
    return;
  }
  LogWarning(fmt::format("\tfailure explained by the server path as status {}", cause));
  HandleRequestError(sftp::ESftpStatusError(static_cast<int>(cause), E.what()), RaiseError);
}

bool TDriveHandler::IsNameTooLong(const std::string& Path) {
  if (Path.size() >= kMaxServerPathLength) return true;
  std::uint64_t longest = 255;  // NAME_MAX of the usual server file systems
  try {
    if (FClient->Session().HasStatVfs()) {
      const std::uint64_t max = FClient->Session().StatVfs(ExtractServerParent(Path)).NameMax;
      if (max > 0) longest = max;
    }
  } catch (const std::exception&) {
  }
  for (std::size_t start = 0; start < Path.size();) {
    const std::size_t slash = std::min(Path.find('/', start), Path.size());
    if (slash - start > longest) return true;
    start = slash + 1;
  }
  return false;
}

// Servers of version 3 (OpenSSH's among them) have no status for a folder that is not empty,
// a name that exists or a folder where a file was meant: they all come as SSH_FX_FAILURE.
// The path as it is now tells which, so programs see ENOTEMPTY, EEXIST, EISDIR as on a local
// disk. The checks only read; any failure of theirs leaves the first answer standing.
std::uint32_t TDriveHandler::ExplainFailure(TPathRequest Request, const std::string& Path) {
  sftp::TSftpSession& session = FClient->Session();
  const auto kind = [&]() -> std::optional<sftp::TSftpFileType> {
    try {
      return session.LStat(Path, sftp::TSftpAttributeKinds{}).FileType;
    } catch (const sftp::ESftpStatusError&) {
      return std::nullopt;
    }
  };
  try {
    const std::optional<sftp::TSftpFileType> found = kind();
    const bool folder = found && *found == sftp::TSftpFileType::Directory;
    switch (Request) {
      case TPathRequest::MakeDirectory:
      case TPathRequest::CreateNewFile:
        if (found) return sftp::SSH_FX_FILE_ALREADY_EXISTS;
        break;
      case TPathRequest::CreateFile:
      case TPathRequest::RemoveFile:
        if (folder) return sftp::SSH_FX_FILE_IS_A_DIRECTORY;
        break;
      case TPathRequest::RenameTarget:  // here only for a target that was not to be replaced
        if (found) return sftp::SSH_FX_FILE_ALREADY_EXISTS;
        break;
      case TPathRequest::RemoveDirectory:
        if (found && !folder) return sftp::SSH_FX_NOT_A_DIRECTORY;
        if (folder) {
          for (const sftp::TSftpName& entry : session.ListDirectory(Path))
            if (entry.Name != "." && entry.Name != "..") return sftp::SSH_FX_DIR_NOT_EMPTY;
        }
        break;
      case TPathRequest::GetInfo:
      case TPathRequest::WriteData:
        break;
    }
    // What makes something new fails the same way when the server's disk has no room left
    // (OpenSSH sends ENOSPC and EDQUOT as a bare failure too).
    const bool makes = Request == TPathRequest::CreateFile || Request == TPathRequest::CreateNewFile ||
                       Request == TPathRequest::MakeDirectory || Request == TPathRequest::WriteData;
    if (makes && session.HasStatVfs()) {
      const bool data = Request == TPathRequest::WriteData;
      const sftp::TSftpStatVfs space = session.StatVfs(data ? Path : ExtractServerParent(Path));
      const bool noFiles = space.Files > 0 && space.AvailableFiles == 0 && !data;
      if (space.Blocks > 0 && (space.AvailableBlocks == 0 || noFiles)) return sftp::SSH_FX_NO_SPACE_ON_FILESYSTEM;
    }
  } catch (const std::exception&) {
    // a check that fails itself explains nothing; a lost connection is found by the caller
  }
  return sftp::SSH_FX_FAILURE;
}

void TDriveHandler::ConnectionFailure(const std::exception& E, bool RaiseError) {
  LogError("CONNECTION Failure: " + ErrorDescription(E));
  StopKeepAliveTimer();
  if (FClient) FClient->Close(true);
  LogInfo("SFTP client closed");
  RecordError(E);
  KeepMountIfReconnecting();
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
