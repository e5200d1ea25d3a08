/*
 * Carries SFTP bytes over one libssh channel of a shared TSshTransport session. A TSshChannel
 * either opens its own channel, trying the sftp subsystem and then each server command in turn, or
 * takes one that TSshSubsystemStart brought up step by step without blocking. Take hands that raw
 * channel over and clears its own pointer, so the channel has a single owner to free it. Reads are
 * served first from FSpill, which a periodic whole-window read fills, so the server's window keeps
 * being raised while callers read in small pieces. Each failure is checked against the session: a
 * dropped connection becomes ESftpStatusError with kSftpClosedByLowerLayer, and a failing or
 * closed channel becomes EConnectionError.
 */
#include "sftp/SshChannel.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/uLog.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::sftp {

TSshChannel::TSshChannel(TSshTransport& transport, const std::vector<std::string>& serverCommands)
    : FTransport(transport) {
  // Checked before any channel is made, so a dead transport reports a lost connection rather than
  // a channel error.
  if (!FTransport.IsConnected()) ThrowLost("opening an SFTP channel");
  // TryStart returns false only when the server refused the request on a live connection and
  // throws in every other failing case, so the loop moves on to the next command only after a
  // refusal.
  if (TryStart(nullptr)) return;
  for (const auto& cmd : serverCommands) {
    if (TryStart(&cmd)) return;
  }
  // The message tells whether a server path was tried: with an empty list only the subsystem was
  // refused.
  throw EConnectionError(kErrSubsystem, serverCommands.empty()
                                            ? "The server does not offer the SFTP subsystem"
                                            : "The server offers neither the SFTP subsystem nor the given server path");
}

// Used by TSshSubsystemStart::Take: the channel is already open with the subsystem running, so
// nothing is requested here.
TSshChannel::TSshChannel(TSshTransport& transport, ssh_channel_struct* started)
    : FTransport(transport), FChannel(started), FStartedWith("subsystem sftp") {}

TSshSubsystemStart::TSshSubsystemStart(TSshTransport& transport) : FTransport(transport) {
  ssh_session s = transport.Session();
  if (!s || !ssh_is_connected(s))
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol while opening channels");
  // The channel object is created at once, but nothing goes to the server until the first Step.
  FChannel = ssh_channel_new(s);
  if (!FChannel) throw EConnectionError(kErrChannelOpen, "Cannot create an SSH channel");
}

TSshSubsystemStart::~TSshSubsystemStart() {
  if (!FChannel) return;
  ssh_session s = FTransport.Session();
  // Closing sends a message, so it happens only on a connected session and an open channel; the
  // free always runs.
  if (s && ssh_is_connected(s) && ssh_channel_is_open(FChannel)) ssh_channel_close(FChannel);
  ssh_channel_free(FChannel);
}

// Each call advances as far as the answers already received allow: if the open completes in this
// call, the subsystem request goes out in the same call. The session is shared, so it is
// non-blocking only around these two calls and blocking again for every other user of the
// transport.
TSshSubsystemStart::TState TSshSubsystemStart::Step() {
  ssh_session s = FTransport.Session();
  if (!s || !ssh_is_connected(s))
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol while opening channels");
  // Without blocking, each call sends its request or takes the answer that came, and says
  // SSH_AGAIN while it waits.
  ssh_set_blocking(s, 0);
  if (FStep == TStep::Opening) {
    const int rc = ssh_channel_open_session(FChannel);
    // SSH_AGAIN keeps the step so the next call retries; any result other than SSH_OK or SSH_AGAIN
    // ends in Failed, which no later call leaves.
    FStep = rc == SSH_OK ? TStep::Starting : rc == SSH_AGAIN ? TStep::Opening : TStep::Failed;
  }
  if (FStep == TStep::Starting) {
    const int rc = ssh_channel_request_subsystem(FChannel, "sftp");
    FStep = rc == SSH_OK ? TStep::Started : rc == SSH_AGAIN ? TStep::Starting : TStep::Failed;
  }
  ssh_set_blocking(s, 1);
  // A non-blocking call may find that the connection dropped; that is reported as a lost
  // connection rather than as a failed step.
  if (!ssh_is_connected(s))
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol while opening channels");
  // Opening and Starting both show as Waiting to the caller.
  return FStep == TStep::Started ? TState::Started : FStep == TStep::Failed ? TState::Failed : TState::Waiting;
}

std::unique_ptr<TSshChannel> TSshSubsystemStart::Take() {
  // Take is valid once, after Step has returned Started; a second call finds FChannel null and
  // throws.
  if (FStep != TStep::Started || !FChannel) throw std::logic_error("the channel has not started");
  // std::exchange leaves FChannel null, so this object's destructor no longer closes or frees the
  // channel that the new TSshChannel now owns.
  return std::unique_ptr<TSshChannel>(new TSshChannel(FTransport, std::exchange(FChannel, nullptr)));
}

TSshChannel::~TSshChannel() {
  if (FChannel) {
    // A channel of a session already gone must not touch it.
    if (FTransport.Session() && ssh_is_connected(FTransport.Session())) ssh_channel_close(FChannel);
    ssh_channel_free(FChannel);
  }
}

// Each attempt uses a fresh channel. A refused open throws, while a refused subsystem or exec
// request closes that channel and returns false, so the caller can try the next command.
bool TSshChannel::TryStart(const std::string* command) {
  ssh_session s = FTransport.Session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) throw EConnectionError(kErrChannelOpen, "Cannot create an SSH channel");
  if (ssh_channel_open_session(ch) != SSH_OK) {
    std::string err = ssh_get_error(s);
    ssh_channel_free(ch);
    if (!ssh_is_connected(s)) ThrowLost("opening a channel");
    throw EConnectionError(kErrChannelOpen, "The server refused an SSH channel: " + err);
  }
  int rc = command ? ssh_channel_request_exec(ch, command->c_str()) : ssh_channel_request_subsystem(ch, "sftp");
  if (rc != SSH_OK) {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    if (!ssh_is_connected(s)) ThrowLost("starting SFTP");
    return false;
  }
  FChannel = ch;
  FStartedWith = command ? "command " + *command : "subsystem sftp";
  return true;
}

void TSshChannel::ThrowLost(const std::string& during) const {
  ssh_session s = FTransport.Session();
  // The library's reason is appended only when there is a session and its error text is not empty,
  // giving for example "...while sending: <reason>".
  std::string why = s ? ssh_get_error(s) : "";
  throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol while " + during +
                                                      (why.empty() ? "" : ": " + why));
}

bool TSshChannel::IsOpen() const {
  // A channel that has seen EOF from the server counts as not open, even before it is closed.
  return FChannel && FTransport.Session() && ssh_is_connected(FTransport.Session()) && ssh_channel_is_open(FChannel) &&
         !ssh_channel_is_eof(FChannel);
}

void TSshChannel::Write(const std::uint8_t* data, std::size_t len) {
  EnsureThreadLogging();
  if (!FChannel || !ssh_is_connected(FTransport.Session())) ThrowLost("sending");
  std::size_t done = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (done < len) {
    // Each write is capped at 1 GiB (1 << 30), so the length fits the uint32_t the library takes
    // and the int it returns.
    uint32_t chunk = static_cast<uint32_t>(std::min<std::size_t>(len - done, 1u << 30));
    int rc = ssh_channel_write(FChannel, data + done, chunk);
    if (rc == SSH_ERROR) {
      if (!ssh_is_connected(FTransport.Session())) ThrowLost("sending");
      throw EConnectionError(kErrChannelClosed, std::string("The SFTP channel failed while sending: ") +
                                                    ssh_get_error(FTransport.Session()));
    }
    // Progress restarts the clock, so the limit bounds a stall rather than the whole transfer.
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    // Nothing went out: the window stayed shut for the session's time-out.
    int limit = FTransport.Options().SocketTimeoutMs > 0 ? FTransport.Options().SocketTimeoutMs : 60000;
    // SocketTimeoutMs of 0 or less falls back to 60000 ms. For example, with 10000 the loop gives
    // up once 10 s pass with no byte accepted.
    if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(limit)) {
      throw ESocketError(ETIMEDOUT, "The server accepted no data within the time-out");
    }
    // A zero-byte write on a closed or EOF channel ends at once instead of waiting out the
    // time-out.
    if (ssh_channel_is_closed(FChannel) || ssh_channel_is_eof(FChannel)) {
      throw EConnectionError(kErrChannelClosed, "The server closed the SFTP channel");
    }
  }
}

// Reads the normal stream, not stderr, and passes any negative time-out as -1. It returns the
// bytes read, or 0 when the time runs out with the channel and connection still up; an error, a
// lost session, EOF and close all throw.
int TSshChannel::ReadChannel(std::uint8_t* data, std::uint32_t len, int timeoutMs) {
  int rc = ssh_channel_read_timeout(FChannel, data, len, 0, timeoutMs < 0 ? -1 : timeoutMs);
  if (rc == SSH_ERROR) {
    if (!ssh_is_connected(FTransport.Session())) ThrowLost("receiving");
    throw EConnectionError(kErrChannelClosed, std::string("The SFTP channel failed while receiving: ") +
                                                  ssh_get_error(FTransport.Session()));
  }
  if (rc > 0) return rc;
  if (!ssh_is_connected(FTransport.Session())) ThrowLost("receiving");
  if (ssh_channel_is_eof(FChannel) || ssh_channel_is_closed(FChannel)) {
    throw EConnectionError(kErrChannelClosed, "The server closed the SFTP channel");
  }
  return 0;
}

std::size_t TSshChannel::Read(std::uint8_t* data, std::size_t len, int timeoutMs) {
  EnsureThreadLogging();
  // Leftover bytes from an earlier window-raising read are handed out before the channel is even
  // checked, so bytes already received still reach the caller after the channel closes.
  if (FSpillPos < FSpillEnd) {
    std::size_t n = std::min(len, FSpillEnd - FSpillPos);
    std::memcpy(data, FSpill.get() + FSpillPos, n);
    FSpillPos += n;
    return n;
  }
  if (!FChannel || !ssh_is_connected(FTransport.Session())) ThrowLost("receiving");
  // What the waiting request logged so far is in the file while it waits for the server.
  if (timeoutMs != 0) LogFlush();
  // A zero time-out never waits, so the flush above is skipped for it. FConsumedSinceGrow starts
  // at UINT64_MAX, so the very first read takes this path. With the 8 MiB window the threshold is
  // 1 MiB: once direct reads have handed out 1 MiB, the next read asks for 8 MiB into FSpill.
  if (FConsumedSinceGrow >= kChannelReceiveWindow / 8) {
    // libssh raises the window to what a read asks for beyond what it holds, so one read that
    // asks for a whole window tops it up; whatever it returns is served from FSpill.
    if (!FSpill) FSpill.reset(new std::uint8_t[kChannelReceiveWindow]);
    int rc = ReadChannel(FSpill.get(), kChannelReceiveWindow, timeoutMs);
    // The counter restarts from what this read took off the channel, not from what the caller
    // received now.
    FConsumedSinceGrow = static_cast<std::size_t>(rc);
    FSpillPos = 0;
    FSpillEnd = static_cast<std::size_t>(rc);
    std::size_t n = std::min(len, FSpillEnd);
    std::memcpy(data, FSpill.get(), n);
    FSpillPos = n;
    return n;
  }
  // Below the top-up point a read never asks for more than the window still open.
  uint32_t want = static_cast<uint32_t>(std::min<std::size_t>(len, kChannelReceiveWindow / 8));
  // The request is capped at kChannelReceiveWindow / 8, so a 4 MiB request gets at most 1 MiB
  // here.
  int rc = ReadChannel(data, want, timeoutMs);
  FConsumedSinceGrow += static_cast<std::size_t>(rc);
  return static_cast<std::size_t>(rc);
}

std::size_t TSshChannel::WriteRoom() const {
  // Returns zero after Close, since FChannel is then null.
  if (!FChannel) return 0;
  return ssh_channel_window_size(FChannel);
}

void TSshChannel::Close() {
  if (!FChannel) return;
  // On a dropped session only the local object is freed and nothing is sent.
  if (ssh_is_connected(FTransport.Session())) {
    ssh_channel_send_eof(FChannel);
    ssh_channel_close(FChannel);
  }
  ssh_channel_free(FChannel);
  // FChannel is null afterwards, so a second Close, IsOpen and the destructor all see the channel
  // as gone.
  FChannel = nullptr;
}

}  // namespace ferrodisk::sftp
