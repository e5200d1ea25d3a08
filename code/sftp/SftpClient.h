// "The SFTP client" the drive handler holds: one SSH transport, its SFTP channel and session,
// the options of the connect and its events. Extra SFTP sessions on further channels of the
// same transport can be added for parallel read-ahead. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/SftpSession.h"
#include "sftp/SshChannel.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::sftp {

// Channels one large transfer is spread over by default. Measured at 40 ms round trip, 256 MiB
// in 16 MiB calls: reads 142 / 189 / 224 / 227 MB/s and writes 65 / 83 / 103 / 102 MB/s over
// 2 / 3 / 4 / 6 channels; more than four only add server processes.
inline constexpr std::uint32_t kDefaultTransferChannels = 4;
// Below this OPEN round trip (ms) one channel's read-ahead (the pipeline, 4 MiB by default)
// is not what limits a read, and spreading it only costs CPU: reads then stay on one channel.
// Measured on loopback through a delay relay, 256 MiB: one channel read faster up to 5 ms
// (282 against 216 MB/s), both alike at 10 ms (206 / 216), four channels 2.4x at 40 ms.
inline constexpr double kDefaultSpreadReadMinRttMs = 8.0;

struct TSftpClientOptions {
  TSshOptions Ssh;
  TSftpSessionOptions Sftp;
  // Server commands run when the "sftp" subsystem is refused (the custom server path).
  std::vector<std::string> ServerPaths;
  // SFTP sessions (each on its own channel) a TSftpSpreadFile spreads one file over; 1 = the
  // main session alone.
  std::uint32_t TransferChannels = kDefaultTransferChannels;
  // Reads of a TSftpSpreadFile stay on one channel when its shortest OPEN round trip is below
  // this many milliseconds.
  double SpreadReadMinRttMs = kDefaultSpreadReadMinRttMs;
};

class TSftpClient {
 public:
  explicit TSftpClient(TSftpClientOptions options = {}, TSshEvents events = {});
  ~TSftpClient();
  TSftpClient(const TSftpClient&) = delete;
  TSftpClient& operator=(const TSftpClient&) = delete;

  // Settings and events take effect at the next Connect.
  TSftpClientOptions& Options() { return FOptions; }
  TSshEvents& Events() { return FEvents; }

  // TCP (or the connector), key exchange, host key check, authentication, the SFTP channel
  // and the version handshake. On failure everything is closed and the error rethrown.
  void Connect();
  // Graceful: closes the SFTP channels and says goodbye. Silent: just drops the connection.
  void Close(bool silent = false);
  // Any thread, while the client exists: cuts the connection under a request that waits for the
  // server, which then fails as a lost connection. Close still follows on the owning thread.
  void Interrupt();
  // The socket is connected and the SSH session alive.
  bool IsConnected() const;
  // Connected and the SFTP session still usable.
  bool Active() const;

  // The main SFTP session; throws ESftpStatusError(103) when not connected.
  TSftpSession& Session();
  // Opens one more SFTP session on a new channel of this transport and returns it (owned here).
  TSftpSession& AddSession();
  // Opens up to count more sessions together, each step on every channel before any answer is
  // waited for: a few round trips in all instead of a few per session. Returns how many were
  // added (fewer when the server refuses channels); throws when the connection is gone.
  std::size_t AddSessions(std::size_t count);
  // Starts opening up to count more sessions the same way without waiting for any answer;
  // PollSessions moves them on. A server reached through a command gets them at once.
  void StartSessions(std::size_t count);
  // Moves the sessions being opened on without waiting for the server (beyond what follows a
  // VERSION); those that opened join SessionCount. Returns how many are still on their way.
  // Throws when the connection is gone.
  std::size_t PollSessions();
  // Sessions started and not yet opened, refused or given up on.
  std::size_t OpeningSessions() const;
  // Waits until no session started is still on its way.
  void FinishSessions();
  std::size_t SessionCount() const { return FSessions.size(); }
  TSftpSession& SessionAt(std::size_t i);

  // Lets every session handle what the server sent on its own, without waiting.
  void ProcessPending();
  // SSH-level keep-alive.
  void SendKeepAlive();

  // Negotiated parameters and counters (valid after Connect).
  TSshTransport& Transport() { return *FTransport; }
  const TSshTransport& Transport() const { return *FTransport; }
  std::string ServerSoftware() const { return FTransport->ServerSoftware(); }
  int Version() const { return FSessions.empty() ? 0 : FSessions.front().Session->Version(); }
  std::uint64_t BytesSent() const { return FTransport->BytesSent(); }
  std::uint64_t BytesReceived() const { return FTransport->BytesReceived(); }
  // "subsystem sftp" or "command <path>" of the main channel.
  std::string StartedWith() const;

 private:
  struct TChannelSession {
    std::unique_ptr<TSshChannel> Channel;
    std::unique_ptr<TSftpSession> Session;
  };
  // A session on its way (StartSessions): the channel first, then the SFTP handshake.
  struct TOpening {
    std::unique_ptr<TSshSubsystemStart> Start;
    TChannelSession Opened;  // once the channel started
    std::chrono::steady_clock::time_point Since;
  };
  TChannelSession OpenSession();
  // True when o is done with: its session joined FSessions, or it failed.
  bool StepOpening(TOpening& o);
  // How long a session may take to open before it is no longer waited for.
  std::chrono::milliseconds OpeningLimit() const;
  // A session on channel, not opened yet.
  std::unique_ptr<TSftpSession> MakeSession(TSshChannel& channel) const;
  void DropSessions(bool graceful);

  TSftpClientOptions FOptions;
  TSshEvents FEvents;
  std::unique_ptr<TSshTransport> FTransport;
  std::vector<TChannelSession> FSessions;  // [0] is the main session; dropped before the transport
  // Kept until the server answers, even once no longer waited for: a channel freed while its
  // opening is unanswered would meet that answer as an unknown channel.
  std::vector<TOpening> FOpening;
};

}  // namespace ferrodisk::sftp
