// Reading one open file with requests kept in flight ahead of a reader that goes on where it
// stopped: the one read-ahead of the library, used by the drive for every open file and by
// TSftpSpreadFile for a file spread over several sessions. Used by one thread at a time, like
// its sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "sftp/SftpSession.h"

namespace ferrodisk::sftp {

class TSftpReadAhead {
 public:
  // A session holding a handle of the file.
  struct TChannel {
    TSftpSession* Session = nullptr;
    TBytes Handle;
  };
  // Waits over several channels until ready() holds (see TSftpSpreadFile); block() finishes one
  // piece under its session's own time-out, stalled() tells that a piece cannot progress
  // unless waited for. Empty: block() at once, exact for one channel.
  using TAwait = std::function<void(const std::function<bool()>& ready, const std::function<void()>& block,
                                    const std::function<bool()>& stalled)>;
  using Clock = std::chrono::steady_clock;

  // Pieces each channel has in flight: while one finishes the next is already under way.
  static constexpr std::size_t kDepth = 2;
  // The window a reader starts with; it doubles with every read that goes on where the last
  // one stopped, up to what the channels' pipelines hold (kDepth pieces each). On a link with
  // latency the window is what keeps the link busy; a short one is all a short file needs.
  static constexpr std::size_t kInitialWindow = 256 * 1024;

  // Smaller pieces cost more requests per byte than spreading them gains.
  static constexpr std::size_t kMinPiece = 256 * 1024;
  // How long each of `channels` pieces of a range of length bytes is: an even share, at least
  // kMinPiece, at most largest. Uploads spread the same way.
  static std::size_t PieceFor(std::size_t length, std::size_t channels, std::size_t largest);
  // The channel of the first `count` with the fewest busy pieces, below kDepth; -1 when all
  // are full.
  static int FreeChannel(const std::vector<std::size_t>& busy, std::size_t count);

  TSftpReadAhead(std::vector<TChannel> channels, TAwait await = {});
  // Cancels what is still in flight: the sessions must still exist (Forget first when not).
  ~TSftpReadAhead();
  TSftpReadAhead(const TSftpReadAhead&) = delete;
  TSftpReadAhead& operator=(const TSftpReadAhead&) = delete;

  // Reads length bytes at offset; fewer only when the file ends first (or at the known end).
  // A read that continues the previous one keeps the next pieces requested while the caller
  // works; any other read drops them.
  std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length);
  // Asks for [offset, offset + length) now, for a Read of it that is to come (the first read of
  // a file just opened).
  void Prefetch(std::uint64_t offset, std::size_t length);
  // Until `until`, the file is taken to end at `end` (what a listing just told): nothing at or
  // past it is asked for, and a read there ends the file without a request.
  void SetKnownEnd(std::uint64_t end, Clock::time_point until);
  // Cancels the pieces in flight (a write, a seek, a close).
  void Drop();
  // The sessions are gone with their replies: forgets the pieces without touching them.
  void Forget();
  // Further sessions holding a handle of the same file: pieces from now on go over them too
  // (the window grows with them). Those in flight stay where they are.
  void AddChannels(const std::vector<TChannel>& more);

  // Bytes a sequential reader now keeps requested ahead at most.
  std::size_t Window() const { return FWindow; }
  // The largest the window grows to.
  std::size_t MaxWindow() const { return FMaxWindow; }
  std::size_t Channels() const { return FChannels.size(); }
  // Bytes the reader has read one after another, each read going on where the last stopped,
  // up to now (0 after a jump or a Drop).
  std::uint64_t RunLength() const { return FStream ? FReadPos - FRunStart : 0; }

 private:
  struct TPiece {
    std::uint64_t Offset = 0;
    std::size_t Length = 0;
    std::size_t Channel = 0;
    TSftpSession::TAsyncRead Job;  // holds the bytes once collected
    bool Done = false;             // the job needs no more waiting
    bool Collected = false;
    const std::uint8_t* Place = nullptr;  // the bytes, in the job
    std::size_t Got = 0;
    std::size_t Used = 0;  // bytes already handed out
    std::exception_ptr Error;
  };

  TSftpSession& SessionOf(std::size_t channel) { return *FChannels[channel].Session; }
  bool KnownEndValid() const;
  void SizeWindow();
  // Issues pieces up to aheadEnd while channels have room: `piece` sized inside the caller's
  // range (below callEnd), window-sized beyond it.
  void IssueReads(std::uint64_t callEnd, std::uint64_t aheadEnd, std::size_t piece);
  // Waits for the piece; its bytes stay in its job.
  void Collect(TPiece& p);
  // Notes the pieces that finished since the last look; true when there were some.
  bool MarkDone();

  std::vector<TChannel> FChannels;
  TAwait FAwait;
  std::size_t FMaxPiece = 0;  // every piece in flight fits its session's pipeline at once
  std::size_t FMaxWindow = 0;
  std::size_t FWindow = kInitialWindow;
  // Pieces in offset order, contiguous from FReadPos; FReadNext is where the next starts.
  std::deque<TPiece> FReads;
  bool FStream = false;  // FReadPos is where the last read ended
  std::uint64_t FReadPos = 0;
  std::uint64_t FRunStart = 0;  // where the run of reads going on from each other began
  std::uint64_t FReadNext = 0;
  std::uint64_t FKnownEnd = 0;
  Clock::time_point FKnownUntil{};
};

}  // namespace ferrodisk::sftp
