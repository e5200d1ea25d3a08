// Session core: handshake, request table, receiving and dispatching.
#include "sftp/SftpSession.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ferrodisk::sftp {

namespace {

// Each Pump asks the channel for up to this many bytes at once, and RxSpace makes room for that
// much at the end of FRx first.
constexpr std::size_t kReadChunk = 256 * 1024;
// In-flight data is bounded whatever the settings say.
constexpr std::uint64_t kMaxBytesInFlight = 16ull * 1024 * 1024;

}  // namespace

// FChannel is a reference, so the channel must outlive the session.
TSftpSession::TSftpSession(ISftpChannel& channel, TSftpSessionOptions options)
    : FChannel(channel), FOptions(std::move(options)) {}

TSftpSession::~TSftpSession() = default;

// Without an OnLog callback the line is dropped.
void TSftpSession::Log(int level, const std::string& text) const {
  if (FOptions.OnLog) FOptions.OnLog(level, text);
}

// The broken state is checked first, so a session that broke reports why it broke rather than only
// that it is not open.
void TSftpSession::CheckUsable() const {
  if (FBroken) throw EConnectionError(kSftpSessionBroken, "SFTP session is no longer usable: " + FBrokenReason);
  if (!FOpened) throw EConnectionError(kSftpSessionBroken, "SFTP session is not open");
}

// Clearing FPending drops every waiting completion, so no reply that comes later is matched to a
// request and InFlight() becomes 0.
void TSftpSession::MarkBroken(const std::string& reason) {
  FBroken = true;
  FBrokenReason = reason;
  FPending.clear();
  Log(2, "SFTP session ended: " + reason);
}

// Ids wrap past the largest value to 1, never 0: with FNextId at 0xFFFFFFFF that id is returned
// and the next one is 1.
std::uint32_t TSftpSession::NextId() {
  std::uint32_t id = FNextId++;
  if (FNextId == 0) FNextId = 1;
  return id;
}

// The request is recorded only after the whole packet was written, so a failed write leaves no
// pending entry behind.
void TSftpSession::Send(std::uint32_t id, std::uint8_t type, const TBytes& packet, Completion done) {
  try {
    FChannel.Write(packet.data(), packet.size());
  } catch (const std::exception& e) {
    MarkBroken(e.what());
    throw;
  }
  FPending[id] = TPending{type, Clock::now(), std::move(done)};
  // The traced size leaves out the four-byte length prefix; replies trace type, id and payload, so
  // both count the same bytes.
  if (FOptions.OnTrace) FOptions.OnTrace(TSftpTrace{true, id, type, std::uint32_t(packet.size() - 4), 0, 0});
}

TSftpPacket TSftpSession::Request(std::uint32_t id, std::uint8_t type, TSftpWriter& w) {
  return RequestWithStat(id, type, w, {}, {});
}

// The reply lands in a shared slot through the completion, and Pump(true) runs until that slot is
// filled.
TSftpPacket TSftpSession::RequestWithStat(std::uint32_t id, std::uint8_t type, TSftpWriter& w,
                                          const std::string& path, const TStatBehind& behind) {
  CheckUsable();
  // The slot outlives this call so a reply that comes after an exception lands harmlessly.
  auto slot = std::make_shared<std::optional<TSftpPacket>>();
  Send(id, type, w.Finish(), [slot](TSftpPacket& p) { *slot = std::move(p); });
  // The LSTAT is sent only after the change, so the server answers it after applying the change;
  // the job is set even when the change then fails.
  if (behind.Job) *behind.Job = StartStat(SSH_FXP_LSTAT, path, behind.Kinds);
  while (!slot->has_value()) Pump(true);
  return std::move(**slot);
}

// SplitPacket gives nothing while the buffer lacks a whole packet; a framing error breaks the
// session because later bytes cannot be split.
bool TSftpSession::DispatchBuffered() {
  std::size_t consumed = 0;
  std::optional<TSftpPacket> p;
  try {
    p = SplitPacket(FRx.data() + FRxStart, FRxEnd - FRxStart, consumed);
  } catch (const EProtocolError& e) {
    MarkBroken(e.what());
    throw;  // framing is lost: nothing after this can be trusted
  }
  if (!p) return false;
  FRxStart += consumed;
  // Once everything is consumed, both indexes return to 0 so the next read starts at the front
  // without a memmove.
  if (FRxStart == FRxEnd) FRxStart = FRxEnd = 0;
  Dispatch(*p);
  return true;
}

// A packet already buffered is dispatched without touching the channel; only when none is whole
// does this read.
bool TSftpSession::Pump(bool wait) {
  if (DispatchBuffered()) return true;
  int timeoutMs = wait ? -1 : 0;
  // The time-out runs from the oldest unanswered request, not from this call: with TimeoutMs 60000
  // and the oldest sent 45 s ago, the read waits at most 15000 ms.
  if (wait && FOptions.TimeoutMs > 0 && !FPending.empty()) {
    auto oldest = Clock::now();
    for (auto& [id, p] : FPending) oldest = std::min(oldest, p.Sent);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    oldest + std::chrono::milliseconds(FOptions.TimeoutMs) - Clock::now())
                    .count();
    // Replies may have waited unread while nobody asked (an idle drive with writes or
    // closes behind it): only a silence past the time-out counts.
    if (left <= 0 && Pump(false)) return true;
    // Reached only when the time is up and a non-waiting Pump found nothing; Broken ends the
    // session and throws.
    if (left <= 0) {
      Broken(EConnectionError(kSftpRequestTimedOut, "The server did not answer an SFTP request within " +
                                                        std::to_string(FOptions.TimeoutMs / 1000.0) + " s"));
    }
    // Capping at 2^30 ms keeps the remaining time within an int.
    timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  std::uint8_t* space = RxSpace(kReadChunk);
  std::size_t got = 0;
  try {
    got = FChannel.Read(space, kReadChunk, timeoutMs);
  } catch (const std::exception& e) {
    MarkBroken(e.what());
    throw;
  }
  FRxEnd += got;
  // One read may bring several packets, and each whole one is dispatched here.
  while (DispatchBuffered()) {
  }
  // True when bytes arrived, even if they did not yet complete a packet.
  return got > 0;
}

// Compacts only when the consumed prefix is at least half of the data: with FRxStart 600 and
// FRxEnd 1000, the 400 unread bytes move to the front.
std::uint8_t* TSftpSession::RxSpace(std::size_t n) {
  if (FRxStart > 0 && FRxStart >= FRxEnd / 2) {
    std::memmove(FRx.data(), FRx.data() + FRxStart, FRxEnd - FRxStart);
    FRxEnd -= FRxStart;
    FRxStart = 0;
  }
  // FRx only grows, so a buffer that once held a large reply keeps its size.
  if (FRx.size() < FRxEnd + n) FRx.resize(FRxEnd + n);
  return FRx.data() + FRxEnd;
}

void TSftpSession::Dispatch(TSftpPacket& p) {
  auto it = FPending.find(p.Id);
  // A VERSION after the handshake, or an id nobody waits for, means replies can no longer be
  // matched; Broken throws, so the lookup below always has an entry.
  if (p.Type == SSH_FXP_VERSION || it == FPending.end()) {
    // Replies can no longer be matched to requests: the session ends here, once, and every
    // request after it fails with this reason.
    Broken(EProtocolError("The server sent SFTP reply " + std::string(PacketTypeName(p.Type)) +
                          " with unknown request id " + std::to_string(p.Id)));
  }
  // The entry is taken out before its completion runs, so the completion may send new requests
  // that change FPending.
  TPending pending = std::move(it->second);
  FPending.erase(it);
  if (FOptions.OnTrace) {
    std::uint32_t status = 0;
    // The status code is the first four payload bytes, read big-endian.
    if (p.Type == SSH_FXP_STATUS && p.Payload.size() >= 4)
      status = (std::uint32_t(p.Payload[0]) << 24) | (std::uint32_t(p.Payload[1]) << 16) |
               (std::uint32_t(p.Payload[2]) << 8) | p.Payload[3];
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - pending.Sent).count();
    FOptions.OnTrace(TSftpTrace{false, p.Id, p.Type, std::uint32_t(p.Payload.size() + 5), status, std::uint64_t(rtt)});
  }
  // An empty completion means the reply is discarded.
  if (pending.Done) pending.Done(p);
}

void TSftpSession::ProcessPending() {
  const auto use = Use();
  CheckUsable();
  // Everything already here, but never more than a bounded amount per call.
  for (int i = 0; i < 64 && Pump(false); ++i) {
  }
}

// ---- handshake ----------------------------------------------------------------------------

int TSftpSession::HighestVersion() const {
  // Scans from version 6 down: the default mask 0x78 enables 3 to 6, so INIT offers 6.
  for (int v = 6; v >= 0; --v)
    if (FOptions.Versions & (1u << v)) return v;
  throw ESshError(2, "Invalid or unsupported version: no SFTP version enabled");
}

void TSftpSession::SendInit() {
  const auto use = Use();
  if (FOpened || FInitSent) throw std::logic_error("SFTP session already opening");
  // In INIT the offered version goes where other packets carry a request id.
  TSftpWriter init(SSH_FXP_INIT, static_cast<std::uint32_t>(HighestVersion()));
  try {
    FChannel.Write(init.Finish().data(), init.Finish().size());
  } catch (const std::exception& e) {
    MarkBroken(e.what());
    throw;
  }
  // Set only after the write succeeded, so a failed INIT can be retried by Open.
  FInitSent = true;
}

std::optional<TSftpPacket> TSftpSession::TakeVersion(int timeoutMs) {
  // Looks at what is buffered, reads once for up to timeoutMs, then looks again; a VERSION still
  // incomplete after that gives nothing.
  for (int round = 0; round < 2; ++round) {
    std::size_t consumed = 0;
    std::optional<TSftpPacket> reply;
    try {
      reply = SplitPacket(FRx.data() + FRxStart, FRxEnd - FRxStart, consumed);
    } catch (const EProtocolError& e) {
      MarkBroken(e.what());
      throw;
    }
    if (reply) {
      FRxStart += consumed;
      return reply;
    }
    if (round == 1) break;
    std::uint8_t* space = RxSpace(4096);
    try {
      FRxEnd += FChannel.Read(space, 4096, timeoutMs);
    } catch (const std::exception& e) {
      MarkBroken(e.what());
      throw;
    }
  }
  return std::nullopt;
}

bool TSftpSession::TryOpen(const TSftpSession* sameServer) {
  const auto use = Use();
  if (FOpened) throw std::logic_error("SFTP session already open");
  if (!FInitSent) SendInit();
  // A time of 0 reads only what has already come, so this never waits for the VERSION.
  const auto reply = TakeVersion(0);
  if (!reply) return false;
  FinishOpen(*reply, sameServer);
  return true;
}

void TSftpSession::Open(const TSftpSession* sameServer) {
  const auto use = Use();
  if (FOpened) throw std::logic_error("SFTP session already open");
  if (!FInitSent) SendInit();
  // VERSION has no request id: wait for it by hand, under the same time limit.
  const auto start = Clock::now();
  std::optional<TSftpPacket> reply;
  while (!reply) {
    int timeoutMs = -1;
    if (FOptions.TimeoutMs > 0) {
      // Each round waits only for what is left of TimeoutMs since Open began: with 60000 and 20 s
      // gone, the next read waits up to 40000 ms.
      auto left = FOptions.TimeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (left <= 0) {
        Broken(EConnectionError(kSftpRequestTimedOut, "The server did not answer SSH_FXP_INIT"));
      }
      timeoutMs = static_cast<int>(left);
    }
    reply = TakeVersion(timeoutMs);
  }
  FinishOpen(*reply, sameServer);
}

void TSftpSession::FinishOpen(const TSftpPacket& packet, const TSftpSession* sameServer) {
  const int highest = HighestVersion();
  const TSftpPacket* reply = &packet;
  if (reply->Type != SSH_FXP_VERSION) {
    Broken(EProtocolError("The server answered SSH_FXP_INIT with " + std::string(PacketTypeName(reply->Type))));
  }
  TSftpVersionReply ver;
  try {
    ver = DecodeVersion(*reply);
  } catch (const EProtocolError& e) {
    MarkBroken(e.what());
    throw;
  }
  if (ver.Version > static_cast<std::uint32_t>(highest)) {
    Broken(EProtocolError("The server chose SFTP version " + std::to_string(ver.Version) + " above the one offered"));
  }
  FVersion = static_cast<int>(ver.Version);
  FExtensions = std::move(ver.Extensions);
  for (auto& [name, data] : FExtensions) {
    FExtensionNames.insert(name);
    try {
      if (name == "versions") {
        FVersionsText = data;
      } else if (name == "supported" && !FSupported) {
        FSupported = DecodeSupported(data);
      } else if (name == "supported2") {
        FSupported = DecodeSupported2(data);
      } else if (name == "vendor-id") {
        FVendorId = DecodeVendorId(data);
      } else if (name == "filename-charset") {
        FFilenameCharset = SanitizeUtf8(data);
      }
    } catch (const EProtocolError& e) {
      // A broken optional extension costs only that extension.
      Log(1, "SFTP extension \"" + SanitizeUtf8(name) + "\" ignored: " + e.what());
    }
  }
  if (FSupported)
    for (auto& n : FSupported->Extensions) FExtensionNames.insert(n);
  // Set before the version selection because Request calls CheckUsable, which needs FOpened; it is
  // reset if no enabled version results.
  FOpened = true;

  // A server that answered 3 may offer higher versions through "versions" + "version-select".
  int best = -1;
  // best is the highest version the server lists that the options also enable.
  if (FVersionsText)
    for (int v : DecodeVersionsList(*FVersionsText))
      if ((FOptions.Versions & (1u << v)) && v > best) best = v;
  const bool enabled = FOptions.Versions & (1u << FVersion);
  // With only version 6 enabled and a server that answers 3 but lists 3 to 6, version 6 is
  // selected; if that is refused, opening fails because 3 is not enabled.
  if (FVersion == 3 && best > 3) {
    std::uint32_t id = NextId();
    TSftpWriter w(SSH_FXP_EXTENDED, id);
    w.String("version-select").String(std::to_string(best));
    auto p = Request(id, SSH_FXP_EXTENDED, w);
    try {
      ExpectOk(p);
      Log(0, "SFTP version " + std::to_string(best) + " selected with \"version-select\"");
      FVersion = best;
    } catch (const ESftpStatusError& e) {
      if (!enabled) {
        FOpened = false;
        throw ESshError(2, std::string("Invalid or unsupported version: ") + e.what());
      }
    }
  } else if (!enabled) {
    FOpened = false;
    throw ESshError(2, "Invalid or unsupported version: the server speaks SFTP version " + std::to_string(FVersion));
  }

  // Runs after the selection because the UTF-8 rules depend on the final version.
  SetupCharset();
  // Limits are copied only from a session of the same version that also offers the extension;
  // otherwise they are asked for, and a refused or malformed answer is only logged.
  if (sameServer && sameServer->FVersion == FVersion && HasExtension("limits@openssh.com")) {
    FLimits = sameServer->FLimits;
  } else if (HasExtension("limits@openssh.com")) {
    try {
      auto reply = Extended("limits@openssh.com", {});
      if (reply) FLimits = DecodeLimits(*reply);
    } catch (const EProtocolError& e) {
      Log(1, std::string("SFTP limits ignored: ") + e.what());
    } catch (const ESftpStatusError& e) {
      Log(1, std::string("SFTP limits ignored: ") + e.what());
    }
  }
  // Runs last so the limits and "supported" just learnt can clamp the sizes.
  ApplyTransferSettings();
}

void TSftpSession::SetupCharset() {
  if (!FOptions.RemoteCharset.empty())
    FCharset = TSftpCharset(FOptions.RemoteCharset);
  else if (FOptions.Utf8Names && (FVersion > 3 || FOptions.Utf8OnV3))
    FCharset = TSftpCharset::Utf8();
  else
    FCharset = TSftpCharset();
}

void TSftpSession::SetRemoteCharset(const std::string& charset) {
  const auto use = Use();
  FOptions.RemoteCharset = charset;
  SetupCharset();
}

void TSftpSession::ApplyTransferSettings() {
  std::uint32_t down = kDefaultBlockSize, up = kDefaultBlockSize, depth = kDefaultPipelineLength;
  // The configured values count only with auto-adjust off, and a 0 keeps the default.
  if (!FOptions.AutoAdjustTransfer) {
    if (FOptions.DownloadBlockSize) down = FOptions.DownloadBlockSize;
    if (FOptions.UploadBlockSize) up = FOptions.UploadBlockSize;
    if (FOptions.PipelineLength) depth = FOptions.PipelineLength;
  }
  auto clamp = [](std::uint32_t& v, std::uint64_t limit) {
    if (limit > 0 && v > limit) v = static_cast<std::uint32_t>(limit);
  };
  clamp(down, kMaxBlockSize);
  clamp(up, kMaxBlockSize);
  if (FLimits) {
    clamp(down, FLimits->MaxReadLength);
    clamp(up, FLimits->MaxWriteLength);
    // A WRITE carries the handle and offsets besides the data.
    if (FLimits->MaxPacketLength > 1024) {
      clamp(up, FLimits->MaxPacketLength - 1024);
      clamp(down, FLimits->MaxPacketLength - 1024);
    }
  }
  if (FSupported) clamp(down, FSupported->MaxReadSize);
  down = std::max<std::uint32_t>(down, 512);
  up = std::max<std::uint32_t>(up, 512);
  depth = std::clamp<std::uint32_t>(depth, 1, kMaxPipelineLength);
  const std::uint64_t biggest = std::max(down, up);
  // In-flight bytes are capped: 256 KiB blocks at depth 256 would be 64 MiB, so depth drops to 16
  // MiB / 256 KiB = 64.
  if (std::uint64_t(depth) * biggest > kMaxBytesInFlight) depth = std::max<std::uint32_t>(1, std::uint32_t(kMaxBytesInFlight / biggest));
  FDownloadBlock = down;
  FUploadBlock = up;
  FPipeline = depth;
  FWritePipeline = depth;
  // With a channel that reports its window, uploads are paced by the window itself.
  if (FOptions.AutoAdjustTransfer && !FOptions.WriteRoom)
    FWritePipeline = std::clamp<std::uint32_t>(kDefaultWriteBytesInFlight / up, 1, depth);
}

// ---- capabilities -------------------------------------------------------------------------

std::optional<std::string> TSftpSession::ExtensionData(const std::string& name) const {
  // The first pair with that name is returned.
  for (auto& [n, d] : FExtensions)
    if (n == name) return d;
  return std::nullopt;
}

// Also true for names that appear only in "supported".
bool TSftpSession::HasExtension(const std::string& name) const { return FExtensionNames.count(name) != 0; }

TSftpAttributeKinds TSftpSession::SupportedAttributes() const {
  // Without "supported"/"supported2" this returns no attribute kinds, not every kind.
  if (!FSupported) return {};
  return WireToAttributeKinds(FSupported->AttributeMask, FVersion);
}

}  // namespace ferrodisk::sftp
