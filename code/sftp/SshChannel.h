// An SFTP byte stream over one SSH channel of a transport: the "sftp" subsystem, or, when the
// server does not offer it, a server command (the custom server path). Several channels may
// share one transport. Used by the thread that uses the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/SftpChannel.h"

struct ssh_channel_struct;

namespace ferrodisk::sftp {

class TSshTransport;

// What the server may send on one channel before we read it: enough for a deep read pipeline
// over a link with latency (libssh on its own keeps it near 1.28 MB, one such window per round
// trip at most).
inline constexpr std::uint32_t kChannelReceiveWindow = 8 * 1024 * 1024;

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
  // Bytes the server's window lets us send now without waiting for it to open.
  std::size_t WriteRoom() const;
  // Sends EOF and closes the channel; the transport stays up.
  void Close();
  // "subsystem sftp" or "command <path>".
  const std::string& StartedWith() const { return FStartedWith; }

 private:
  friend class TSshSubsystemStart;
  // Takes a channel with "sftp" already started.
  TSshChannel(TSshTransport& transport, ssh_channel_struct* started);
  [[noreturn]] void ThrowLost(const std::string& during) const;
  bool TryStart(const std::string* command);
  int ReadChannel(std::uint8_t* data, std::uint32_t len, int timeoutMs);

  TSshTransport& FTransport;
  ssh_channel_struct* FChannel = nullptr;
  std::string FStartedWith;
  // Bytes handed out since the receive window was last raised to kChannelReceiveWindow; the
  // window the server sees is at least kChannelReceiveWindow minus this.
  std::uint64_t FConsumedSinceGrow = UINT64_MAX;
  // Where a window-raising read lands (it may take up to a whole window at once).
  std::unique_ptr<std::uint8_t[]> FSpill;
  std::size_t FSpillPos = 0;
  std::size_t FSpillEnd = 0;
};

// A channel on its way to a started "sftp" subsystem, moved on without waiting: several go
// out together and cost the round trips of one, and a reader keeps reading meanwhile.
class TSshSubsystemStart {
 public:
  enum class TState { Waiting, Started, Failed };
  // Asks for the channel. Throws EConnectionError(kErrChannelOpen) when none can be made, or
  // ESftpStatusError(103) when the connection is gone.
  explicit TSshSubsystemStart(TSshTransport& transport);
  // A channel never taken is closed (the connection keeps working).
  ~TSshSubsystemStart();
  TSshSubsystemStart(const TSshSubsystemStart&) = delete;
  TSshSubsystemStart& operator=(const TSshSubsystemStart&) = delete;

  // Sends what is due or takes the answer that came, without waiting for the server.
  TState Step();
  // The channel, once Step said Started.
  std::unique_ptr<TSshChannel> Take();

 private:
  enum class TStep { Opening, Starting, Started, Failed };
  TSshTransport& FTransport;
  ssh_channel_struct* FChannel = nullptr;
  TStep FStep = TStep::Opening;
};

}  // namespace ferrodisk::sftp
