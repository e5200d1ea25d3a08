// Pipelined reads and writes.
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "sftp/SftpSession.h"

namespace ferrodisk::sftp {

// One read range: blocks still to send, replies still due, and where the file ended.
class TSftpSession::TReadJob {
 public:
  TBytes Handle;
  std::uint64_t Offset = 0;
  std::size_t Length = 0;
  std::unique_ptr<std::uint8_t[]> Own;  // async reads keep their bytes here (left uninitialised)
  std::uint8_t* Dest = nullptr;  // where replies are copied
  std::deque<std::pair<std::uint64_t, std::uint32_t>> Todo;
  std::uint32_t InFlight = 0;
  std::uint64_t EofAt = std::numeric_limits<std::uint64_t>::max();
  std::exception_ptr Error;
  bool Cancelled = false;
  bool Collected = false;
};

namespace {

// The smallest block sent to fill the rest of the server's window.
constexpr std::size_t kMinWindowFill = 32 * 1024;

}  // namespace

bool TSftpSession::ReadJobDone(const TReadJob& job) const {
  if (job.InFlight > 0) return false;
  if (job.Error) return true;
  for (auto& [off, len] : job.Todo)
    if (off < job.EofAt) return false;
  return true;
}

void TSftpSession::IssueReads(const TAsyncRead& job) {
  while (!job->Todo.empty() && !job->Error && !job->Cancelled && FPending.size() < FPipeline) {
    auto [off, len] = job->Todo.front();
    job->Todo.pop_front();
    if (off >= job->EofAt) continue;
    std::uint32_t id = NextId();
    TSftpWriter w(SSH_FXP_READ, id);
    w.String(job->Handle.data(), job->Handle.size()).U64(off).U32(len);
    ++job->InFlight;
    Send(id, SSH_FXP_READ, w.Finish(), [this, job, off, len](TSftpPacket& p) { OnReadReply(job, off, len, p); });
  }
}

void TSftpSession::OnReadReply(const TAsyncRead& job, std::uint64_t off, std::uint32_t len, TSftpPacket& p) {
  --job->InFlight;
  if (job->Cancelled || job->Error) return;
  try {
    if (p.Type == SSH_FXP_DATA) {
      TSftpReader r(p.Payload);
      auto data = r.StringView();
      if (data.size() > len) throw EProtocolError("The server sent more data than was asked for");
      if (data.empty()) {
        job->EofAt = std::min(job->EofAt, off);
      } else {
        std::memcpy(job->Dest + (off - job->Offset), data.data(), data.size());
        // A short block is not the end of the file: ask for the rest.
        if (data.size() < len) job->Todo.emplace_front(off + data.size(), std::uint32_t(len - data.size()));
      }
    } else if (p.Type == SSH_FXP_STATUS) {
      TSftpStatus s = DecodeStatus(p.Payload);
      if (s.Code == SSH_FX_EOF)
        job->EofAt = std::min(job->EofAt, off);
      else
        ThrowStatus(p.Payload);
    } else {
      throw EProtocolError(std::string("The server answered READ with ") + PacketTypeName(p.Type));
    }
  } catch (...) {
    job->Error = std::current_exception();
    return;
  }
  IssueReads(job);
}

TSftpSession::TAsyncRead TSftpSession::StartRead(const TBytes& handle, std::uint64_t offset, std::size_t length) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TReadJob>();
  job->Handle = handle;
  job->Offset = offset;
  job->Length = length;
  job->Own.reset(new std::uint8_t[std::max<std::size_t>(length, 1)]);
  job->Dest = job->Own.get();
  for (std::size_t done = 0; done < length;) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(FDownloadBlock, length - done));
    job->Todo.emplace_back(offset + done, n);
    done += n;
  }
  IssueReads(job);
  return job;
}

void TSftpSession::WaitRead(const TAsyncRead& job) {
  while (!ReadJobDone(*job)) {
    CheckUsable();
    IssueReads(job);
    // Nothing of ours in flight and nothing else either: the loop re-checks at once.
    if (job->InFlight == 0 && FPending.empty()) continue;
    Pump(true);
  }
  if (job->Error) std::rethrow_exception(job->Error);
}

bool TSftpSession::IsReadDone(const TAsyncRead& job) const {
  const auto use = Use();
  return ReadJobDone(*job);
}

std::size_t TSftpSession::FinishRead(const TAsyncRead& job) {
  const auto use = Use();
  if (job->Cancelled) throw std::logic_error("read was cancelled");
  try {
    WaitRead(job);
  } catch (...) {
    job->Cancelled = true;
    throw;
  }
  job->Collected = true;
  std::size_t n = job->Length;
  if (job->EofAt < job->Offset + job->Length) n = job->EofAt > job->Offset ? std::size_t(job->EofAt - job->Offset) : 0;
  return n;
}

std::size_t TSftpSession::FinishRead(const TAsyncRead& job, std::uint8_t* buffer) {
  const std::size_t n = FinishRead(job);
  if (buffer != job->Dest) std::memcpy(buffer, job->Dest, n);
  return n;
}

const std::uint8_t* TSftpSession::ReadData(const TAsyncRead& job) const { return job->Dest; }

void TSftpSession::CancelRead(const TAsyncRead& job) {
  const auto use = Use();
  job->Cancelled = true;
  job->Todo.clear();
}

std::size_t TSftpSession::Read(const TBytes& handle, std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
  const auto use = Use();
  CheckUsable();
  if (length == 0) return 0;
  auto job = std::make_shared<TReadJob>();
  job->Handle = handle;
  job->Offset = offset;
  job->Length = length;
  job->Dest = buffer;  // straight into the caller's buffer; cancelled before we return on error
  for (std::size_t done = 0; done < length;) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(FDownloadBlock, length - done));
    job->Todo.emplace_back(offset + done, n);
    done += n;
  }
  return FinishRead(job, buffer);
}

// A small file fetched whole: its bytes once the READ is answered.
class TSftpSession::TFetchJob {
 public:
  std::size_t Length = 0;
  TBytes Data;
  bool Done = false;
  bool Usable = false;
};

TSftpSession::TAsyncFetch TSftpSession::StartFetch(const std::string& path, std::size_t length) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TFetchJob>();
  job->Length = length;
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_OPEN, id);
  WriteOpen(w, path, OpenMode(TSftpOpenMode::Read), 0, nullptr);
  Send(id, SSH_FXP_OPEN, w.Finish(), [this, job](TSftpPacket& p) {
    TBytes handle;
    try {
      handle = ExpectHandle(p);
    } catch (const std::exception&) {
      job->Done = true;  // the caller's own open meets the error
      return;
    }
    if (job->Length == 0) {
      job->Done = job->Usable = true;
    } else {
      std::uint32_t rid = NextId();
      TSftpWriter r(SSH_FXP_READ, rid);
      r.String(handle.data(), handle.size()).U64(0).U32(static_cast<std::uint32_t>(job->Length));
      Send(rid, SSH_FXP_READ, r.Finish(), [job](TSftpPacket& q) {
        job->Done = true;
        if (q.Type != SSH_FXP_DATA) return;
        TSftpReader d(q.Payload);
        const auto data = d.StringView();
        // Shorter or longer than listed: not the file the caller expects.
        if (data.size() != job->Length) return;
        job->Data.assign(data.begin(), data.end());
        job->Usable = true;
      });
    }
    CloseLater(handle);
  });
  return job;
}

std::optional<TBytes> TSftpSession::FinishFetch(const TAsyncFetch& job) {
  const auto use = Use();
  while (!job->Done) {
    CheckUsable();
    Pump(true);
  }
  if (!job->Usable) return std::nullopt;
  return std::move(job->Data);
}

// One upload range: what is sent so far, replies still due, the first error.
class TSftpSession::TWriteJob {
 public:
  TBytes Handle;
  std::uint64_t Offset = 0;
  const std::uint8_t* Data = nullptr;
  std::size_t Length = 0;
  TBytes Own;  // the bytes, when the job keeps them itself
  std::size_t Sent = 0;
  std::uint32_t InFlight = 0;
  std::exception_ptr Error;
  bool Cancelled = false;
  // Not data but one whole request (its id patched in when sent), in turn with the uploads.
  TBytes Request;
  std::uint8_t RequestType = 0;
};

// Uploads go out in the order they were started, so overlapping ranges land in that order
// and a later upload never takes the window from an earlier one.
void TSftpSession::IssueWrites() {
  while (!FWrites.empty()) {
    const TAsyncWrite job = FWrites.front();
    if (!job->Error && !job->Cancelled && !SendWriteBlocks(job)) return;  // out of room
    FWrites.pop_front();
  }
}

// Sends blocks of one upload while the pipeline and the window have room; true when every
// block is out.
bool TSftpSession::SendWriteBlocks(const TAsyncWrite& keep) {
  TWriteJob& job = *keep;
  if (job.RequestType != 0) {
    if (job.Sent == 1) return true;
    if (FPending.size() >= FWritePipeline) return false;
    const std::uint32_t id = NextId();
    for (int i = 0; i < 4; ++i) job.Request[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    ++job.InFlight;
    job.Sent = 1;
    Send(id, job.RequestType, job.Request, [this, keep](TSftpPacket& p) { OnWriteReply(keep, p); });
    return true;
  }
  // A WRITE packet is the data plus its length, type, id, handle string and offset.
  const std::size_t overhead = 4 + 1 + 4 + 4 + job.Handle.size() + 8 + 4;
  while (job.Sent < job.Length) {
    if (FPending.size() >= FWritePipeline) return false;
    std::size_t n = std::min<std::size_t>(FUploadBlock, job.Length - job.Sent);
    // Past the server's window a channel write would block with replies unread; wait for
    // replies (the window reopens with them) unless nothing is in flight to bring one. A
    // shorter block fills what is left of the window when that is still worth a request.
    if (FOptions.WriteRoom && !FPending.empty()) {
      std::size_t room = FOptions.WriteRoom();
      if (room < n + overhead) {
        if (room < kMinWindowFill + overhead) return false;
        n = room - overhead;
      }
    }
    std::uint32_t id = NextId();
    TSftpWriter w(SSH_FXP_WRITE, id);
    w.String(job.Handle.data(), job.Handle.size()).U64(job.Offset + job.Sent).String(job.Data + job.Sent, n);
    ++job.InFlight;
    job.Sent += n;
    Send(id, SSH_FXP_WRITE, w.Finish(), [this, keep](TSftpPacket& p) { OnWriteReply(keep, p); });
  }
  return true;
}

void TSftpSession::OnWriteReply(const TAsyncWrite& job, TSftpPacket& p) {
  --job->InFlight;
  if (job->Error || job->Cancelled) return;
  try {
    if (p.Type != SSH_FXP_STATUS)
      throw EProtocolError(std::string("The server answered ") + PacketTypeName(job->RequestType ? job->RequestType : SSH_FXP_WRITE) +
                           " with " + PacketTypeName(p.Type));
    TSftpStatus s = DecodeStatus(p.Payload);
    if (s.Code != SSH_FX_OK) ThrowStatus(p.Payload);
  } catch (...) {
    job->Error = std::current_exception();
  }
  IssueWrites();
}

TSftpSession::TAsyncWrite TSftpSession::StartWrite(const TBytes& handle, std::uint64_t offset, const std::uint8_t* data,
                                                   std::size_t length) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TWriteJob>();
  job->Handle = handle;
  job->Offset = offset;
  job->Data = data;
  job->Length = length;
  FWrites.push_back(job);
  IssueWrites();
  return job;
}

TSftpSession::TAsyncWrite TSftpSession::StartWrite(const TBytes& handle, std::uint64_t offset, TBytes&& data) {
  const auto use = Use();
  TAsyncWrite job = StartWrite(handle, offset, data.data(), data.size());
  job->Own = std::move(data);  // a moved vector keeps its storage, so Data stays valid
  return job;
}

TSftpSession::TAsyncWrite TSftpSession::StartSetStat(const TBytes& handle, const TSftpAttributes& attrs) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TWriteJob>();
  TSftpWriter w(SSH_FXP_FSETSTAT, 0);
  w.String(handle.data(), handle.size());
  EncodeAttributes(w, attrs, FVersion);
  job->Request = w.Finish();
  job->RequestType = SSH_FXP_FSETSTAT;
  job->Handle = handle;
  job->Length = 1;
  FWrites.push_back(job);
  IssueWrites();
  return job;
}

bool TSftpSession::IsWriteDone(const TAsyncWrite& job) const {
  const auto use = Use();
  return job->InFlight == 0 && (job->Error || job->Cancelled || job->Sent == job->Length);
}

void TSftpSession::FinishWrite(const TAsyncWrite& job) {
  const auto use = Use();
  if (job->Cancelled) throw std::logic_error("write was cancelled");
  try {
    while (!IsWriteDone(job)) {
      CheckUsable();
      IssueWrites();
      if (job->InFlight > 0 || !FPending.empty()) Pump(true);
    }
  } catch (...) {
    // The caller's data may go away now: nothing more of it is sent.
    job->Cancelled = true;
    throw;
  }
  if (job->Error) std::rethrow_exception(job->Error);
}

void TSftpSession::CancelWrite(const TAsyncWrite& job) {
  const auto use = Use();
  job->Cancelled = true;
}

void TSftpSession::Write(const TBytes& handle, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  const auto use = Use();
  FinishWrite(StartWrite(handle, offset, data, length));
}

}  // namespace ferrodisk::sftp
