// Errors of the SSH/SFTP client library. The drive handler tells them apart to decide
// whether a failed request means a lost connection.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ferrodisk::sftp {

// Base of every error the library throws.
class ESftpClientError : public std::runtime_error {
 public:
  ESftpClientError(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

 private:
  int FCode;
};

// The server answered a request with SSH_FXP_STATUS other than OK. Code() is the SFTP status.
// The library's own code 103 means the connection was closed by the lower-level protocol.
class ESftpStatusError : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};
inline constexpr int kSftpClosedByLowerLayer = 103;

// Socket failures of the transport (connect, read, write, time-out). Code() is errno or 0.
class ESocketError : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};

// SSH protocol failures, coded as the handler's SSH error table (1..11, 101..115, 200, 222).
class ESshError : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};

// Failures of the connection layer (channel, subsystem, proxy, knocking, keys): code in
// [10000, 110000) means the connection is gone.
class EConnectionError : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};

// A malformed or hostile packet from the server.
class EProtocolError : public ESftpClientError {
 public:
  explicit EProtocolError(const std::string& message) : ESftpClientError(kProtocolErrorCode, message) {}
  static constexpr int kProtocolErrorCode = 5;  // "Invalid (unknown) packet type" family
};

}  // namespace ferrodisk::sftp
