#include "sftp/SftpSpread.h"

#include <libssh/libssh.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces each channel has in flight: while one finishes the next is already under way.
constexpr std::size_t kDepth = 2;
// Smaller pieces cost more requests per byte than spreading them gains.
constexpr std::size_t kMinPiece = 256 * 1024;
// An upload piece: a channel's window (2 MiB at OpenSSH) is what one piece has in flight.
constexpr std::size_t kMaxWritePiece = 2 * 1024 * 1024;
constexpr std::size_t kMaxChannels = 16;
// How long one wait on the socket lasts before the sessions look again.
constexpr int kPollSliceMs = 10;
// When nothing arrives for this long, one piece is waited for under its session's own
// time-out (a frozen server then fails the call as it would on one session).
constexpr auto kQuiet = std::chrono::milliseconds(1000);

// Upload pieces are started on further channels only while the socket has less than this
// still unsent: a server that stops reading would otherwise leave the window credit of every
// channel stuck in a blocking flush, far beyond the request time-out.
constexpr int kMaxUnsent = 256 * 1024;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void CheckRange(std::uint64_t offset, std::size_t length) {
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) throw std::out_of_range("range past the largest file offset");
}

std::size_t PieceFor(std::size_t length, std::size_t channels, std::size_t largest) {
  std::size_t even = (length + channels - 1) / channels;
  return std::max<std::size_t>(1, std::min(largest, std::max(kMinPiece, even)));
}

}  // namespace

TSftpSpreadFile::TSftpSpreadFile(TSftpClient& client, const std::string& path, TSftpOpenModes modes,
                                 const TSftpAttributes* attrs, std::size_t channels)
    : FClient(client) {
  std::size_t want = channels ? channels : client.Options().TransferChannels;
  want = std::clamp<std::size_t>(want, 1, kMaxChannels);
  // Appends land where the server puts them and text mode changes lengths: pieces sent on
  // several channels would not keep their order.
  if (modes & (OpenMode(TSftpOpenMode::Append) | OpenMode(TSftpOpenMode::AppendAtomic) | OpenMode(TSftpOpenMode::Text)))
    want = 1;
  const bool writes = modes & (OpenMode(TSftpOpenMode::Write) | OpenMode(TSftpOpenMode::Append) |
                               OpenMode(TSftpOpenMode::AppendAtomic));
  const double minRtt = client.Options().SpreadReadMinRttMs;
  const auto& log = client.Options().Sftp.OnLog;

  TSftpSession& first = client.Session();
  auto t0 = Clock::now();
  TBytes h = first.OpenFile(path, modes, 0, attrs);
  FOpenRttMs = MsSince(t0);
  FChannels.push_back({0, &first, std::move(h)});
  // A reader on a short round trip gains nothing from more channels; a writer still does (the
  // server's window per channel).
  if (!writes && FOpenRttMs < minRtt) want = 1;

  const TSftpOpenModes others =
      modes & ~(OpenMode(TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate) | OpenMode(TSftpOpenMode::Excl) |
                OpenMode(TSftpOpenMode::OpenOrCreate) | OpenMode(TSftpOpenMode::DeleteOnClose));
  for (std::size_t i = 1; i < want; ++i) {
    try {
      TSftpSession& s = i < client.SessionCount() ? client.SessionAt(i) : client.AddSession();
      t0 = Clock::now();
      TBytes hi = s.OpenFile(path, others);
      FOpenRttMs = std::min(FOpenRttMs, MsSince(t0));
      FChannels.push_back({i, &s, std::move(hi)});
    } catch (const ESftpClientError& e) {
      if (!client.IsConnected()) throw;
      // The server may limit channels, or refuse a second open (a file created read-only):
      // the channels that opened carry the transfer.
      if (log) log(1, "Transfer spread over " + std::to_string(FChannels.size()) + " channels only: " + e.what());
      break;
    }
  }
  FReadChannels = FOpenRttMs < minRtt ? 1 : FChannels.size();
  // Every piece a channel has in flight fits its read pipeline at once, so none waits for a
  // FinishRead to be sent.
  FMaxReadPiece = std::numeric_limits<std::size_t>::max();
  for (std::size_t c = 0; c < FReadChannels; ++c) {
    const TSftpSession& s = SessionOf(c);
    std::size_t blocks = std::max<std::size_t>(1, s.PipelineLength() / kDepth);
    FMaxReadPiece = std::min<std::size_t>(FMaxReadPiece, blocks * s.DownloadBlockSize());
  }
}

TSftpSpreadFile::~TSftpSpreadFile() {
  try {
    Close();
  } catch (...) {
  }
}

int TSftpSpreadFile::SocketFd() const {
  return FClient.IsConnected() ? ssh_get_fd(FClient.Transport().Session()) : -1;
}

bool TSftpSpreadFile::SocketBacklogged() const {
  int fd = SocketFd();
  int unsent = 0;
  // Not a TCP socket (a connector's pipe): no gate.
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return false;
  return unsent >= kMaxUnsent;
}

bool TSftpSpreadFile::SessionsAlive() const {
  for (const auto& ch : FChannels)
    if (ch.Index >= FClient.SessionCount() || &FClient.SessionAt(ch.Index) != ch.Session) return false;
  return true;
}

void TSftpSpreadFile::CheckOpen() const {
  if (FClosed) throw std::logic_error("the spread file is closed");
  if (!SessionsAlive()) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
}

int TSftpSpreadFile::FreeChannel(const std::vector<std::size_t>& busy, std::size_t count) const {
  int best = -1;
  for (std::size_t c = 0; c < count; ++c)
    if (busy[c] < kDepth && (best < 0 || busy[c] < busy[best])) best = static_cast<int>(c);
  return best;
}

void TSftpSpreadFile::Await(std::size_t channels, const std::function<bool()>& ready, const std::function<void()>& block,
                            const std::function<bool()>& stalled) {
  // One channel: its own wait is exact.
  if (channels <= 1) return block();
  const int fd = SocketFd();
  auto quietSince = Clock::now();
  // Something moved: bytes read from or written to the socket, or replies handled (buffered
  // replies are handled without touching the socket; each either ends a request or sends one).
  auto state = [&] {
    std::uint64_t inFlight = 0;
    for (std::size_t c = 0; c < channels; ++c) inFlight += SessionOf(c).InFlight();
    return std::array<std::uint64_t, 3>{FClient.BytesReceived(), FClient.BytesSent(), inFlight};
  };
  for (;;) {
    const auto before = state();
    // Waiting on one channel only would leave the others' replies piling up unread while
    // their windows run dry: every session handles what it has, then all wait together.
    for (std::size_t c = 0; c < channels; ++c) SessionOf(c).ProcessPending();
    if (ready()) return;
    if (state() != before) {
      quietSince = Clock::now();
      continue;
    }
    if (fd < 0 || stalled() || Clock::now() - quietSince >= kQuiet) return block();
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, kPollSliceMs);
  }
}

// ---- reads ------------------------------------------------------------------------------

void TSftpSpreadFile::Collect(TReadPiece& p, std::uint8_t* dest) {
  if (!p.Job) return;
  try {
    if (!dest) {
      p.Data.reset(new std::uint8_t[std::max<std::size_t>(p.Length, 1)]);
      dest = p.Data.get();
    }
    p.Got = SessionOf(p.Channel).FinishRead(p.Job, dest);
    p.Place = dest;
  } catch (...) {
    // Kept for when the reader gets this far: a failed read-ahead past the caller's range
    // fails nothing.
    p.Error = std::current_exception();
  }
  p.Job.reset();
  p.Done = true;
}

bool TSftpSpreadFile::MarkDone() {
  bool any = false;
  for (auto& p : FReads) {
    if (p.Job && !p.Done && SessionOf(p.Channel).IsReadDone(p.Job)) p.Done = any = true;
  }
  return any;
}

void TSftpSpreadFile::DropReads() {
  for (auto& p : FReads) {
    if (!p.Job) continue;
    try {
      SessionOf(p.Channel).CancelRead(p.Job);
    } catch (...) {
    }
  }
  FReads.clear();
  FReadStream = false;
}

void TSftpSpreadFile::IssueReads(std::uint64_t callEnd, std::uint64_t aheadEnd, std::size_t piece) {
  std::vector<std::size_t> busy(FReadChannels, 0);
  for (auto& p : FReads)
    if (!p.Done) ++busy[p.Channel];
  while (FReadNext < aheadEnd) {
    int c = FreeChannel(busy, FReadChannels);
    if (c < 0) return;
    TReadPiece p;
    p.Offset = FReadNext;
    p.Length = FReadNext < callEnd ? std::min<std::uint64_t>(piece, callEnd - FReadNext)
                                   : std::min<std::uint64_t>(FMaxReadPiece, aheadEnd - FReadNext);
    p.Channel = static_cast<std::size_t>(c);
    p.Job = SessionOf(p.Channel).StartRead(FChannels[p.Channel].Handle, p.Offset, p.Length);
    ++busy[p.Channel];
    FReadNext += p.Length;
    FReads.push_back(std::move(p));
  }
}

std::size_t TSftpSpreadFile::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
  CheckOpen();
  if (length == 0) return 0;
  CheckRange(offset, length);
  const bool sequential = FReadStream && offset == FReadPos;
  if (!sequential) {
    DropReads();
    FReadNext = offset;
  }
  FReadStream = false;  // again only when this call ends well
  const std::uint64_t end = offset + length;
  const std::size_t piece = PieceFor(length, FReadChannels, FMaxReadPiece);
  // A reader that continues where it stopped gets the next pieces requested ahead.
  const std::uint64_t window = std::uint64_t(FReadChannels) * kDepth * FMaxReadPiece;
  const std::uint64_t aheadEnd = sequential ? end + std::min(window, std::numeric_limits<std::uint64_t>::max() - end) : end;
  // A piece on a channel with nothing in flight cannot progress unless waited for (its
  // requests did not fit the pipeline when it started).
  auto stalled = [&]() -> TReadPiece* {
    for (auto& q : FReads)
      if (q.Job && !q.Done && SessionOf(q.Channel).InFlight() == 0) return &q;
    return nullptr;
  };
  std::size_t out = 0;
  bool eof = false;
  try {
    while (out < length) {
      if (FReads.empty()) IssueReads(end, aheadEnd, piece);
      TReadPiece& p = FReads.front();  // starts at offset + out
      if (p.Job) {
        if (!p.Done) MarkDone();
        if (!p.Done) {
          // More pieces while waiting; a finished front is handed out first (its error, too,
          // before a broken session's next request could hide it).
          IssueReads(end, aheadEnd, piece);
          Await(
              FReadChannels, [&] { return MarkDone(); },
              [&] {
                TReadPiece* q = stalled();
                if (q && q != &p) return Collect(*q, nullptr);
                // Bytes of a piece inside the caller's range go straight to their place.
                Collect(p, p.Length <= length - out ? buffer + out : nullptr);
              },
              [&] { return stalled() != nullptr; });
          continue;
        }
        Collect(p, p.Length <= length - out ? buffer + out : nullptr);
      }
      if (p.Error) std::rethrow_exception(p.Error);
      std::size_t n = std::min(p.Got - p.Used, length - out);
      if (p.Place + p.Used != buffer + out) std::memcpy(buffer + out, p.Place + p.Used, n);
      p.Used += n;
      out += n;
      if (p.Used < p.Got) break;  // the rest is for the next read
      const bool last = p.Got < p.Length;
      FReads.pop_front();
      if (last) {
        eof = true;
        break;
      }
    }
  } catch (...) {
    DropReads();
    throw;
  }
  if (eof) {
    // Ask the server again next time: the file may grow.
    DropReads();
    return out;
  }
  FReadPos = end;
  FReadStream = true;
  if (sequential) IssueReads(end, aheadEnd, piece);
  return out;
}

// ---- writes -----------------------------------------------------------------------------

void TSftpSpreadFile::Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  CheckOpen();
  if (length == 0) return;
  CheckRange(offset, length);
  DropReads();  // what was read ahead may be about to change
  const std::size_t n = FChannels.size();
  const std::size_t piece = PieceFor(length, n, kMaxWritePiece);
  std::vector<TWritePiece> active;
  std::vector<std::size_t> busy(n, 0);
  std::size_t next = 0;
  auto finish = [&](std::size_t i) {
    TWritePiece w = active[i];
    SessionOf(w.Channel).FinishWrite(w.Job);  // throws the piece's error
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    --busy[w.Channel];
  };
  auto collectDone = [&] {
    bool any = false;
    for (std::size_t i = 0; i < active.size();) {
      if (SessionOf(active[i].Channel).IsWriteDone(active[i].Job)) {
        finish(i);
        any = true;
      } else {
        ++i;
      }
    }
    return any;
  };
  try {
    for (;;) {
      while (next < length) {
        int c = FreeChannel(busy, n);
        if (c < 0 || (!active.empty() && SocketBacklogged())) break;
        std::size_t len = std::min(piece, length - next);
        auto& ch = FChannels[static_cast<std::size_t>(c)];
        active.push_back({static_cast<std::size_t>(c), ch.Session->StartWrite(ch.Handle, offset + next, data + next, len)});
        ++busy[static_cast<std::size_t>(c)];
        next += len;
      }
      if (collectDone()) continue;
      if (active.empty()) break;
      Await(
          n, [&] { return collectDone() || (next < length && FreeChannel(busy, n) >= 0 && !SocketBacklogged()); },
          [&] { finish(0); }, [] { return false; });
    }
  } catch (...) {
    // The caller's data may go away once we throw: nothing more of it is sent.
    for (auto& w : active) {
      try {
        SessionOf(w.Channel).CancelWrite(w.Job);
      } catch (...) {
      }
    }
    throw;
  }
}

void TSftpSpreadFile::Close() {
  if (FClosed) return;
  FClosed = true;
  // After a reconnect or close of the client the handles died with their sessions.
  if (!SessionsAlive()) {
    FReads.clear();
    return;
  }
  DropReads();
  std::exception_ptr first;
  for (auto& ch : FChannels) {
    try {
      ch.Session->Close(ch.Handle);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace ferrodisk::sftp
