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

int SocketFdOf(TSftpClient& client) { return client.IsConnected() ? ssh_get_fd(client.Transport().Session()) : -1; }

}  // namespace

void AwaitSessions(TSftpClient& client, std::size_t sessions, const std::function<bool()>& ready,
                   const std::function<void()>& block, const std::function<bool()>& stalled) {
  // One session: its own wait is exact.
  if (sessions <= 1) return block();
  const int fd = SocketFdOf(client);
  auto quietSince = Clock::now();
  // Something moved: bytes read from or written to the socket, or replies handled (buffered
  // replies are handled without touching the socket; each either ends a request or sends one).
  auto state = [&] {
    std::uint64_t inFlight = 0;
    for (std::size_t c = 0; c < sessions; ++c) inFlight += client.SessionAt(c).InFlight();
    return std::array<std::uint64_t, 3>{client.BytesReceived(), client.BytesSent(), inFlight};
  };
  for (;;) {
    const auto before = state();
    // Waiting on one session only would leave the others' replies piling up unread while
    // their windows run dry: every session handles what it has, then all wait together.
    for (std::size_t c = 0; c < sessions; ++c) client.SessionAt(c).ProcessPending();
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

std::vector<TSftpReadAhead::TChannel> OpenOnFurtherSessions(TSftpClient& client, const std::string& path,
                                                            TSftpOpenModes modes, std::size_t count,
                                                            const std::function<void(const std::exception&)>& refused) {
  auto failed = [&](const std::exception& e) {
    if (!client.IsConnected()) throw;
    if (refused) refused(e);
  };
  const std::size_t have = client.SessionCount() - 1;
  if (have < count) {
    try {
      client.AddSessions(count - have);
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  std::vector<std::pair<TSftpSession*, TSftpSession::TAsyncOpen>> opens;
  for (std::size_t i = 1; i <= count && i < client.SessionCount(); ++i) {
    TSftpSession& session = client.SessionAt(i);
    try {
      opens.emplace_back(&session, session.StartOpenFile(path, modes));
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  // Every answer is taken, so no handle that opened is left behind unknown.
  std::vector<TSftpReadAhead::TChannel> out;
  for (const auto& [session, job] : opens) {
    try {
      out.push_back({session, session->FinishOpenFile(job)});
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  return out;
}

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
  if (want > 1) {
    auto further = OpenOnFurtherSessions(client, path, others, want - 1, [&](const std::exception& e) {
      if (log) log(1, "A transfer channel not opened: " + std::string(e.what()));
    });
    for (auto& ch : further) {
      std::size_t index = 1;
      while (&client.SessionAt(index) != ch.Session) ++index;
      FChannels.push_back({index, ch.Session, std::move(ch.Handle)});
    }
  }
  FReadChannels = FOpenRttMs < minRtt ? 1 : FChannels.size();
  std::vector<TSftpReadAhead::TChannel> readers;
  for (std::size_t c = 0; c < FReadChannels; ++c) readers.push_back({FChannels[c].Session, FChannels[c].Handle});
  FReader = std::make_unique<TSftpReadAhead>(
      std::move(readers), [this](const std::function<bool()>& ready, const std::function<void()>& block,
                                 const std::function<bool()>& stalled) { AwaitSessions(FClient, FReadChannels, ready, block, stalled); });
}

TSftpSpreadFile::~TSftpSpreadFile() {
  try {
    Close();
  } catch (...) {
  }
}

int TSftpSpreadFile::SocketFd() const { return SocketFdOf(FClient); }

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

std::size_t TSftpSpreadFile::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
  CheckOpen();
  if (length == 0) return 0;
  CheckRange(offset, length);
  return FReader->Read(offset, buffer, length);
}

// ---- writes -----------------------------------------------------------------------------

void TSftpSpreadFile::Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  CheckOpen();
  if (length == 0) return;
  CheckRange(offset, length);
  FReader->Drop();  // what was read ahead may be about to change
  const std::size_t n = FChannels.size();
  const std::size_t piece = TSftpReadAhead::PieceFor(length, n, kMaxWritePiece);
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
        int c = TSftpReadAhead::FreeChannel(busy, n);
        if (c < 0 || (!active.empty() && SocketBacklogged())) break;
        std::size_t len = std::min(piece, length - next);
        auto& ch = FChannels[static_cast<std::size_t>(c)];
        active.push_back({static_cast<std::size_t>(c), ch.Session->StartWrite(ch.Handle, offset + next, data + next, len)});
        ++busy[static_cast<std::size_t>(c)];
        next += len;
      }
      if (collectDone()) continue;
      if (active.empty()) break;
      AwaitSessions(
          FClient, n, [&] { return collectDone() || (next < length && TSftpReadAhead::FreeChannel(busy, n) >= 0 && !SocketBacklogged()); },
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
    FReader->Forget();
    return;
  }
  FReader->Drop();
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
