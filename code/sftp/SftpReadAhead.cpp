#include "sftp/SftpReadAhead.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ferrodisk::sftp {

namespace {

std::uint64_t AddClamped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::size_t TSftpReadAhead::PieceFor(std::size_t length, std::size_t channels, std::size_t largest) {
  std::size_t even = (length + channels - 1) / channels;
  return std::max<std::size_t>(1, std::min(largest, std::max(kMinPiece, even)));
}

int TSftpReadAhead::FreeChannel(const std::vector<std::size_t>& busy, std::size_t count) {
  int best = -1;
  for (std::size_t c = 0; c < count; ++c)
    if (busy[c] < kDepth && (best < 0 || busy[c] < busy[static_cast<std::size_t>(best)])) best = static_cast<int>(c);
  return best;
}

TSftpReadAhead::TSftpReadAhead(std::vector<TChannel> channels, TAwait await)
    : FChannels(std::move(channels)), FAwait(std::move(await)) {
  if (FChannels.empty()) throw std::logic_error("read-ahead without a channel");
  SizeWindow();
  FWindow = std::min(kInitialWindow, FMaxWindow);
}

void TSftpReadAhead::SizeWindow() {
  FMaxPiece = std::numeric_limits<std::size_t>::max();
  for (const auto& ch : FChannels) {
    const std::size_t blocks = std::max<std::size_t>(1, ch.Session->PipelineLength() / kDepth);
    FMaxPiece = std::min<std::size_t>(FMaxPiece, blocks * std::max<std::size_t>(1, ch.Session->DownloadBlockSize()));
  }
  FMaxWindow = FChannels.size() * kDepth * FMaxPiece;
}

void TSftpReadAhead::AddChannels(const std::vector<TChannel>& more) {
  FChannels.insert(FChannels.end(), more.begin(), more.end());
  SizeWindow();
  FWindow = std::min(FWindow, FMaxWindow);
}

TSftpReadAhead::~TSftpReadAhead() { Drop(); }

bool TSftpReadAhead::KnownEndValid() const { return FKnownUntil != Clock::time_point{} && Clock::now() < FKnownUntil; }

void TSftpReadAhead::SetKnownEnd(std::uint64_t end, Clock::time_point until) {
  FKnownEnd = end;
  FKnownUntil = until;
}

void TSftpReadAhead::Collect(TPiece& p) {
  if (p.Collected) return;
  try {
    p.Got = SessionOf(p.Channel).FinishRead(p.Job);
    p.Place = SessionOf(p.Channel).ReadData(p.Job);
  } catch (...) {
    // Kept for when the reader gets this far: a failed piece past the caller's range fails
    // nothing.
    p.Error = std::current_exception();
  }
  p.Collected = p.Done = true;
}

bool TSftpReadAhead::MarkDone() {
  bool any = false;
  for (auto& p : FReads)
    if (!p.Done && SessionOf(p.Channel).IsReadDone(p.Job)) p.Done = any = true;
  return any;
}

void TSftpReadAhead::Drop() {
  for (auto& p : FReads) {
    if (p.Collected) continue;
    try {
      SessionOf(p.Channel).CancelRead(p.Job);
    } catch (...) {
    }
  }
  FReads.clear();
  FStream = false;
  FWindow = std::min(kInitialWindow, FMaxWindow);
}

void TSftpReadAhead::Forget() {
  FReads.clear();
  FStream = false;
  FWindow = std::min(kInitialWindow, FMaxWindow);
}

void TSftpReadAhead::IssueReads(std::uint64_t callEnd, std::uint64_t aheadEnd, std::size_t piece) {
  if (KnownEndValid()) {
    callEnd = std::min(callEnd, FKnownEnd);
    aheadEnd = std::min(aheadEnd, FKnownEnd);
  }
  const std::size_t channels = FChannels.size();
  std::vector<std::size_t> busy(channels, 0);
  for (auto& p : FReads)
    if (!p.Done) ++busy[p.Channel];
  // Ahead of the caller, pieces grow with the window: a short window is cut finer so the
  // reader gets its first bytes sooner.
  const std::size_t aheadPiece = std::clamp<std::size_t>(FWindow / (channels * kDepth),
                                                         std::min<std::size_t>(kMinPiece, FMaxPiece), FMaxPiece);
  while (FReadNext < aheadEnd) {
    const int c = FreeChannel(busy, channels);
    if (c < 0) return;
    TPiece p;
    p.Offset = FReadNext;
    p.Length = FReadNext < callEnd ? std::min<std::uint64_t>(piece, callEnd - FReadNext)
                                   : std::min<std::uint64_t>(aheadPiece, aheadEnd - FReadNext);
    p.Channel = static_cast<std::size_t>(c);
    p.Job = SessionOf(p.Channel).StartRead(FChannels[p.Channel].Handle, p.Offset, p.Length);
    ++busy[p.Channel];
    FReadNext += p.Length;
    FReads.push_back(std::move(p));
  }
}

void TSftpReadAhead::Prefetch(std::uint64_t offset, std::size_t length) {
  if (length == 0) return;
  Drop();
  FReadNext = FReadPos = FRunStart = offset;
  const std::uint64_t end = AddClamped(offset, length);
  IssueReads(end, end, PieceFor(length, FChannels.size(), FMaxPiece));
  FStream = true;
}

std::size_t TSftpReadAhead::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
  if (length == 0) return 0;
  if (length > std::numeric_limits<std::uint64_t>::max() - offset)
    throw std::out_of_range("range past the largest file offset");
  const bool sequential = FStream && offset == FReadPos;
  if (!sequential) {
    Drop();
    FReadNext = FRunStart = offset;
  }
  FStream = false;  // again only when this call ends well
  const bool known = KnownEndValid();
  if (known && offset >= FKnownEnd) {
    Drop();
    return 0;
  }
  std::uint64_t end = offset + length;
  if (known) end = std::min(end, FKnownEnd);
  const std::size_t want = static_cast<std::size_t>(end - offset);
  const std::size_t piece = PieceFor(want, FChannels.size(), FMaxPiece);
  // A reader that goes on where it stopped gets a window twice as long each time, until the
  // pipelines are full: the link stays busy whatever its round trip.
  if (sequential) FWindow = std::min(FMaxWindow, std::max(FWindow * 2, want * 2));
  const std::uint64_t aheadEnd = sequential ? AddClamped(end, FWindow) : end;
  // A piece on a channel with nothing in flight cannot progress unless waited for (its
  // requests did not fit the pipeline when it started).
  auto stalled = [&]() -> TPiece* {
    for (auto& q : FReads)
      if (!q.Done && SessionOf(q.Channel).InFlight() == 0) return &q;
    return nullptr;
  };
  std::size_t out = 0;
  bool eof = false;
  try {
    while (out < want) {
      if (FReads.empty()) IssueReads(end, aheadEnd, piece);
      TPiece& p = FReads.front();  // starts at offset + out
      if (!p.Collected) {
        if (!p.Done) MarkDone();
        if (!p.Done) {
          // More pieces while waiting; a finished front is handed out first (its error, too,
          // before a broken session's next request could hide it).
          IssueReads(end, aheadEnd, piece);
          auto block = [&] {
            TPiece* q = stalled();
            Collect(q && q != &p ? *q : p);
          };
          if (FAwait)
            FAwait([&] { return MarkDone(); }, block, [&] { return stalled() != nullptr; });
          else
            block();
          continue;
        }
        Collect(p);
      }
      if (p.Error) std::rethrow_exception(p.Error);
      const std::size_t n = std::min(p.Got - std::min(p.Got, p.Used), want - out);
      std::memcpy(buffer + out, p.Place + p.Used, n);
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
    Drop();
    throw;
  }
  if (eof) {
    // Ask the server again next time: the file may grow.
    Drop();
    return out;
  }
  FReadPos = end;
  FStream = true;
  if (sequential) IssueReads(end, aheadEnd, piece);
  return out;
}

}  // namespace ferrodisk::sftp
