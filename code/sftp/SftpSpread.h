// One file's bytes moved over several SFTP sessions of one client. Every SSH channel has its
// own flow-control window, so on a link with latency one channel caps a transfer at about a
// window per round trip; spreading pieces of a range over several channels lifts that cap.
// Used by one thread at a time, like the client. After the client closes or reconnects, calls
// fail with ESftpStatusError(103).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sftp/SftpReadAhead.h"
#include "sftp/SftpSession.h"

namespace ferrodisk::sftp {

class TSftpClient;

// A TSftpReadAhead::TAwait over the client's first `sessions` sessions: every session handles
// what arrived until ready() holds; when nothing arrives it waits on the socket, and when that
// stays quiet (or only one session is in use) it blocks in block(), which finishes one piece
// under its session's own time-out.
void AwaitSessions(TSftpClient& client, std::size_t sessions, const std::function<bool()>& ready,
                   const std::function<void()>& block, const std::function<bool()>& stalled);

// Opens path on up to `count` sessions of client after the main one (adding sessions when it
// has fewer), every OPEN sent before any answer is waited for. Returns the handles that
// opened, in session order; each refusal goes to refused (a server may limit channels, or
// refuse a second open of a file created read-only). Throws when the connection is gone.
std::vector<TSftpReadAhead::TChannel> OpenOnFurtherSessions(TSftpClient& client, const std::string& path,
                                                            TSftpOpenModes modes, std::size_t count,
                                                            const std::function<void(const std::exception&)>& refused);

class TSftpSpreadFile {
 public:
  // Opens path on up to `channels` sessions of client (0 = the client's TransferChannels),
  // adding sessions to the client when it has fewer. The first open uses modes and attrs as
  // given (it may create or truncate); the others open the same file without Create,
  // Truncate, Excl and DeleteOnClose. Append and Text opens stay on one channel (their offsets
  // are not the caller's). A read-only open whose OPEN round trip is below the client's
  // SpreadReadMinRttMs uses one channel. The further sessions and opens go out together
  // (OpenOnFurtherSessions); when one is refused, fewer channels are used. Throws what the
  // first open throws.
  TSftpSpreadFile(TSftpClient& client, const std::string& path, TSftpOpenModes modes,
                  const TSftpAttributes* attrs = nullptr, std::size_t channels = 0);
  ~TSftpSpreadFile();
  TSftpSpreadFile(const TSftpSpreadFile&) = delete;
  TSftpSpreadFile& operator=(const TSftpSpreadFile&) = delete;

  // Reads length bytes at offset; fewer only when the file ends first. A read that continues
  // the previous one keeps the next pieces requested while the caller works (TSftpReadAhead
  // over the read channels, dropped by a write or a read elsewhere).
  std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length);
  // Stores every byte, or throws the first error (the other pieces are cancelled; what was
  // already sent of them may or may not be stored).
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
  // Closes every handle; throws the first error after trying them all.
  void Close();

  // Sessions holding a handle of the file.
  std::size_t Channels() const { return FChannels.size(); }
  // Sessions reads use: one when the round trip is too short for spreading to pay.
  std::size_t ReadChannels() const { return FReadChannels; }
  // The round trip of the first OPEN, in milliseconds.
  double OpenRoundTripMs() const { return FOpenRttMs; }

 private:
  struct TChannel {
    std::size_t Index = 0;  // in the client's sessions
    TSftpSession* Session = nullptr;
    TBytes Handle;
  };
  struct TWritePiece {
    std::size_t Channel = 0;
    TSftpSession::TAsyncWrite Job;
  };

  // Throws when closed, or ESftpStatusError(103) when the client dropped the sessions.
  void CheckOpen() const;
  bool SessionsAlive() const;
  int SocketFd() const;
  // The transport's socket holds much that the server has not taken yet.
  bool SocketBacklogged() const;
  TSftpSession& SessionOf(std::size_t channel) { return *FChannels[channel].Session; }

  TSftpClient& FClient;
  std::vector<TChannel> FChannels;
  std::size_t FReadChannels = 1;
  double FOpenRttMs = 0;
  bool FClosed = false;
  std::unique_ptr<TSftpReadAhead> FReader;  // over the first FReadChannels channels
};

}  // namespace ferrodisk::sftp
