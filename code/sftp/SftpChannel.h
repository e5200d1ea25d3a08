// The byte stream an SFTP session runs over: an SSH channel with the "sftp" subsystem, or a
// pipe to a local sftp-server process in tests. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrodisk::sftp {

class ISftpChannel {
 public:
  virtual ~ISftpChannel() = default;
  // Sends every byte or throws (ESocketError / EConnectionError / ESshError).
  virtual void Write(const std::uint8_t* data, std::size_t len) = 0;
  // Reads what is available, at most len bytes, waiting up to timeoutMs (-1 = no limit).
  // Returns 0 when the time ran out; throws when the stream is closed or broken.
  virtual std::size_t Read(std::uint8_t* data, std::size_t len, int timeoutMs) = 0;
  // True while the stream can still carry data.
  virtual bool IsOpen() const = 0;
};

}  // namespace ferrodisk::sftp
