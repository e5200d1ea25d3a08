// An SFTP byte stream over one SSH channel of a transport: the "sftp" subsystem, or, when the
// server does not offer it, a server command (the custom server path). Several channels may
// share one transport (libssh fixes a channel's receive window at about 1.28 MB, so parallel
// channels lift the per-round-trip cap). Used by the thread that uses the transport.
#pragma once

#include <string>
#include <vector>

#include "SftpChannel.h"

struct ssh_channel_struct;

namespace ferrodisk::sftp {

class TSshTransport;

class TSshChannel : public ISftpChannel {
 public:
  // Opens a session channel and starts "sftp"; when the server refuses the subsystem, runs
  // each of serverCommands in turn on a new channel. Throws EConnectionError (kErrChannelOpen,
  // kErrSubsystem) or ESftpStatusError(103) when the connection is gone.
  TSshChannel(TSshTransport& transport, const std::vector<std::string>& serverCommands = {});
  ~TSshChannel() override;
  TSshChannel(const TSshChannel&) = delete;
  TSshChannel& operator=(const TSshChannel&) = delete;

  void Write(const std::uint8_t* data, std::size_t len) override;
  std::size_t Read(std::uint8_t* data, std::size_t len, int timeoutMs) override;
  bool IsOpen() const override;
  // Sends EOF and closes the channel; the transport stays up.
  void Close();
  // "subsystem sftp" or "command <path>".
  const std::string& StartedWith() const { return FStartedWith; }

 private:
  [[noreturn]] void ThrowLost(const std::string& during) const;
  bool TryStart(const std::string* command);

  TSshTransport& FTransport;
  ssh_channel_struct* FChannel = nullptr;
  std::string FStartedWith;
};

}  // namespace ferrodisk::sftp
