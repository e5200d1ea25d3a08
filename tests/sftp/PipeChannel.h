// An SFTP byte stream over the stdin/stdout of a child process, such as OpenSSH's
// /usr/lib/openssh/sftp-server run locally. For tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sftp/SftpChannel.h"

namespace ferrodisk::sftp {

class TPipeChannel : public ISftpChannel {
 public:
  // Starts argv[0] (an absolute path) with argv. The child's stderr goes to stderrFile
  // (empty = /dev/null). Throws EConnectionError when it cannot be started.
  explicit TPipeChannel(const std::vector<std::string>& argv, const std::string& stderrFile = {});
  ~TPipeChannel() override;  // closes the pipes, ends the child and reaps it
  TPipeChannel(const TPipeChannel&) = delete;
  TPipeChannel& operator=(const TPipeChannel&) = delete;

  void Write(const std::uint8_t* data, std::size_t len) override;
  std::size_t Read(std::uint8_t* data, std::size_t len, int timeoutMs) override;
  bool IsOpen() const override { return FOpen; }

  pid_t Pid() const { return FPid; }
  // Closes the pipes and reaps the child (SIGTERM after a grace period). Idempotent.
  void Close();

 private:
  pid_t FPid = -1;
  int FFd = -1;  // our end of the socket pair that is the child's stdin and stdout
  bool FOpen = false;
};

}  // namespace ferrodisk::sftp
