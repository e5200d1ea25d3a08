// Session requests other than data transfers.
#include <algorithm>

#include "sftp/SftpSession.h"

namespace ferrodisk::sftp {

namespace {

// READDIRs a listing starts with: OpenSSH's server sends at most 100 names a reply, so a folder
// of up to about 300 entries comes back in one round trip.
constexpr std::uint32_t kReadDirStart = 4;
// Upper bound on READDIRs in flight for one listing, whatever FPipeline says; ReadDirectoryAhead
// clamps FPipeline into the range 1 to 16.
constexpr std::uint32_t kMaxReadDirAhead = 16;

// Builds the message from the received packet's type name and the expected one, then throws
// EProtocolError. Being noreturn, it can serve as a guard with nothing after it.
[[noreturn]] void Unexpected(const TSftpPacket& p, const char* wanted) {
  throw EProtocolError(std::string("The server answered with ") + PacketTypeName(p.Type) + " where " + wanted +
                       " was expected");
}

}  // namespace

// Any reply other than STATUS is a protocol error. A STATUS whose code is not OK goes to
// ThrowStatus with the raw payload, so the server's own error reaches the caller.
void TSftpSession::ExpectOk(const TSftpPacket& p) const {
  if (p.Type != SSH_FXP_STATUS) Unexpected(p, "STATUS");
  TSftpStatus s = DecodeStatus(p.Payload);
  if (s.Code != SSH_FX_OK) ThrowStatus(p.Payload);
}

// STATUS is tested first because a failing OPEN or OPENDIR is answered with STATUS rather than
// HANDLE. The server's error is then thrown instead of a generic unexpected-packet error.
TBytes TSftpSession::ExpectHandle(const TSftpPacket& p) const {
  if (p.Type == SSH_FXP_STATUS) ThrowStatus(p.Payload);
  if (p.Type != SSH_FXP_HANDLE) Unexpected(p, "HANDLE");
  TSftpReader r(p.Payload);
  auto h = r.StringView();
  // Handles are at most 256 bytes.
  if (h.empty() || h.size() > 256) throw EProtocolError("The server sent an invalid handle");
  return TBytes(h.begin(), h.end());
}

// The Name conversion is strict, so its failure propagates. LongName is converted only when
// present; if conversion fails, it falls back to SanitizeUtf8 instead of failing the entry.
// Attributes are moved out of raw.
TSftpName TSftpSession::ConvertName(TSftpRawName&& raw) const {
  TSftpName n;
  n.Name = FCharset.FromServer(raw.Name);
  if (!raw.LongName.empty()) {
    try {
      n.LongName = FCharset.FromServer(raw.LongName);
    } catch (const EProtocolError&) {
      n.LongName = SanitizeUtf8(raw.LongName);  // only ever shown
    }
  }
  n.Attributes = std::move(raw.Attributes);
  return n;
}

// Appends converted entries to out and leaves the entries of raw moved-from. Names that fail
// IsEntryName are logged and collected in FLeftOutNames instead of thrown. A conversion error on a
// Name still throws, leaving the entries added so far in out.
void TSftpSession::AddEntries(std::vector<TSftpRawName>& raw, std::vector<TSftpName>& out) {
  out.reserve(out.size() + raw.size());
  for (auto& entry : raw) {
    TSftpName n = ConvertName(std::move(entry));
    if (IsEntryName(n.Name)) {
      out.push_back(std::move(n));
    } else {
      // One unusable name must not hide the rest of the folder.
      Log(1, "Listing entry left out, its name is no single path component: \"" + SanitizeUtf8(n.Name) + "\"");
      FLeftOutNames.push_back(std::move(n.Name));
    }
  }
}

// Shared by REALPATH, READLINK and home-directory. Exactly one name must come back; a reply with
// zero or two names throws an EProtocolError that quotes the count.
std::string TSftpSession::SingleName(const TSftpPacket& p) const {
  if (p.Type == SSH_FXP_STATUS) ThrowStatus(p.Payload);
  if (p.Type != SSH_FXP_NAME) Unexpected(p, "NAME");
  auto names = DecodeName(p.Payload, FVersion);
  if (names.size() != 1) throw EProtocolError("The server sent " + std::to_string(names.size()) + " names where one was expected");
  return ConvertName(std::move(names[0])).Name;
}

// Synchronous: Request sends the OPEN and returns the reply for this id. A null attrs is sent as
// default attributes.
TBytes TSftpSession::OpenFile(const std::string& path, TSftpOpenModes modes, TSftpOpenLocks locks,
                              const TSftpAttributes* attrs) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_OPEN, id);
  WriteOpen(w, path, modes, locks, attrs);
  return ExpectHandle(Request(id, SSH_FXP_OPEN, w));
}

// Shared between the caller and the OPEN completion. Done is set once the reply came, with either
// Handle or Error filled.
class TSftpSession::TOpenJob {
 public:
  bool Done = false;
  TBytes Handle;
  std::exception_ptr Error;
};

// Sends an OPEN, with no locks and no attributes, without waiting. The caller collects the result
// with FinishOpenFile or polls IsOpenDone. The completion holds the job through a shared_ptr, so
// it can still write its result if the caller lets go.
TSftpSession::TAsyncOpen TSftpSession::StartOpenFile(const std::string& path, TSftpOpenModes modes) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TOpenJob>();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_OPEN, id);
  WriteOpen(w, path, modes, 0, nullptr);
  // Errors are stored rather than thrown inside the completion, so they surface from
  // FinishOpenFile in the caller's own call.
  Send(id, SSH_FXP_OPEN, w.Finish(), [this, job](TSftpPacket& p) {
    try {
      job->Handle = ExpectHandle(p);
    } catch (...) {
      job->Error = std::current_exception();
    }
    job->Done = true;
  });
  return job;
}

// Pumps in blocking mode until the completion has run. CheckUsable on every turn makes a session
// that has become unusable throw instead of waiting forever. A stored error is rethrown.
TBytes TSftpSession::FinishOpenFile(const TAsyncOpen& job) {
  const auto use = Use();
  while (!job->Done) {
    CheckUsable();
    Pump(true);
  }
  if (job->Error) std::rethrow_exception(job->Error);
  return job->Handle;
}

// Also reports done once the session is unusable, so a polling caller stops and then gets the
// exception from FinishOpenFile's CheckUsable.
bool TSftpSession::IsOpenDone(const TAsyncOpen& job) const {
  const auto use = Use();
  return job->Done || !IsUsable();
}

// The second flags word is written only for version 5 and up. Attributes are always written, as
// defaults when attrs is null.
void TSftpSession::WriteOpen(TSftpWriter& w, const std::string& path, TSftpOpenModes modes, TSftpOpenLocks locks,
                             const TSftpAttributes* attrs) const {
  w.String(EncodePath(path));
  auto flags = EncodeOpenFlags(modes, locks, FVersion);
  w.U32(flags.First);
  if (FVersion >= 5) w.U32(flags.Second);
  EncodeAttributes(w, attrs ? *attrs : TSftpAttributes{}, FVersion);
}

TBytes TSftpSession::OpenDirectory(const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_OPENDIR, id);
  w.String(EncodePath(path));
  return ExpectHandle(Request(id, SSH_FXP_OPENDIR, w));
}

// Waits for the CLOSE's STATUS; anything but OK throws.
void TSftpSession::Close(const TBytes& handle) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_CLOSE, id);
  w.String(handle.data(), handle.size());
  ExpectOk(Request(id, SSH_FXP_CLOSE, w));
}

// One READDIR, one reply. Returns false on an EOF status and throws on any other status. Names are
// appended to out, and unusable ones are added to FLeftOutNames, which this method never clears.
bool TSftpSession::ReadDirectory(const TBytes& handle, std::vector<TSftpName>& out) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_READDIR, id);
  w.String(handle.data(), handle.size());
  auto p = Request(id, SSH_FXP_READDIR, w);
  if (p.Type == SSH_FXP_STATUS) {
    if (DecodeStatus(p.Payload).Code == SSH_FX_EOF) return false;
    ThrowStatus(p.Payload);
  }
  if (p.Type != SSH_FXP_NAME) Unexpected(p, "NAME");
  auto names = DecodeName(p.Payload, FVersion);
  AddEntries(names, out);
  return true;
}

// One pipelined listing: the replies by the order their READDIRs were sent.
struct TSftpSession::TDirectoryRead {
  TBytes Handle;
  // One slot per READDIR sent, indexed by its sequence number, so replies that arrive out of order
  // still come out in send order.
  std::vector<std::vector<TSftpName>> Replies;  // [sequence]
  // Raised on each send and lowered at the start of every reply, including ignored ones, so zero
  // means nothing is outstanding.
  std::uint32_t InFlight = 0;
  // Most READDIRs allowed in flight at once; it grows with each reply that carries names.
  std::uint32_t Window = 1;
  bool Ended = false;  // an end of listing came: nothing more is asked
  // First error only; OnReadDirReply ignores every later reply.
  std::exception_ptr Error;
  // A listing in the background (StartListing) asks for more from the replies themselves, and
  // closes its handle when the last one came.
  bool Background = false;
  bool Opening = false;  // its OPENDIR is not answered yet
  // Set only by a background listing, once nothing is in flight and no more will be asked.
  bool Done = false;
  // Names left out of a background listing, handed to FLeftOutNames by FinishListing.
  std::vector<std::string> LeftOut;
  std::function<void()> OnReply;  // a background listing's next step
};

// For example, FPipeline 0 gives 1, 8 gives 8, and 40 gives 16.
std::uint32_t TSftpSession::ReadDirectoryAhead() const { return std::clamp<std::uint32_t>(FPipeline, 1, kMaxReadDirAhead); }

// Tops up the in-flight READDIRs to the window, giving each one a fresh empty slot in Replies and
// its own sequence number. For example, with Window 4, InFlight 1 and three slots taken, it sends
// three more, with sequence numbers 3, 4 and 5. Nothing is sent after the end or an error.
void TSftpSession::IssueReadDirs(const std::shared_ptr<TDirectoryRead>& job) {
  while (!job->Ended && !job->Error && job->InFlight < job->Window) {
    const auto seq = static_cast<std::uint32_t>(job->Replies.size());
    job->Replies.emplace_back();
    std::uint32_t id = NextId();
    TSftpWriter w(SSH_FXP_READDIR, id);
    w.String(job->Handle.data(), job->Handle.size());
    ++job->InFlight;
    // The completion holds the job: after an exception here its replies still land somewhere.
    Send(id, SSH_FXP_READDIR, w.Finish(), [this, job, seq](TSftpPacket& p) {
      OnReadDirReply(*job, seq, p);
      if (job->OnReply) job->OnReply();
    });
  }
}

// InFlight is lowered before any other check, so the count stays right even for replies that are
// dropped. An EOF status sets Ended, which stops new READDIRs; those already sent are still
// awaited. Any other status becomes the job's Error.
void TSftpSession::OnReadDirReply(TDirectoryRead& job, std::uint32_t seq, TSftpPacket& p) {
  --job.InFlight;
  if (job.Error) return;
  try {
    if (p.Type == SSH_FXP_STATUS) {
      if (DecodeStatus(p.Payload).Code != SSH_FX_EOF) ThrowStatus(p.Payload);
      job.Ended = true;
      return;
    }
    if (p.Type != SSH_FXP_NAME) Unexpected(p, "NAME");
    auto names = DecodeName(p.Payload, FVersion);
    if (job.Background) {
      // Left-out names belong to this listing, not to whichever one runs meanwhile.
      std::vector<std::string> before = std::exchange(FLeftOutNames, {});
      AddEntries(names, job.Replies[seq]);
      for (auto& name : FLeftOutNames) job.LeftOut.push_back(std::move(name));
      FLeftOutNames = std::move(before);
    } else {
      AddEntries(names, job.Replies[seq]);
    }
    // Each reply with names widens the window by one: it doubles every round trip.
    job.Window = std::min(job.Window + 1, ReadDirectoryAhead());
  } catch (...) {
    job.Error = std::current_exception();
  }
}

// Clears FLeftOutNames so that afterwards it holds only this listing's left-out names. The window
// starts at the smaller of 4 and ReadDirectoryAhead. Each pump handles replies, then new READDIRs
// top the window up again. After an error or EOF, the loop only drains, so no READDIR is still
// pending on the handle when this returns or throws.
std::vector<TSftpName> TSftpSession::ReadDirectoryAll(const TBytes& handle) {
  const auto use = Use();
  CheckUsable();
  FLeftOutNames.clear();
  auto job = std::make_shared<TDirectoryRead>();
  job->Handle = handle;
  job->Window = std::min(kReadDirStart, ReadDirectoryAhead());
  IssueReadDirs(job);
  // A server may answer requests on one handle out of order; the listing is whole once every
  // READDIR sent has its answer, whichever of them saw the end.
  while (job->InFlight > 0) {
    Pump(true);
    IssueReadDirs(job);
  }
  return CollectListing(*job);
}

// Rethrows a stored error before collecting anything. Otherwise it counts first so one reservation
// is enough, then concatenates the slots in send order. Clearing Replies makes a second call
// return an empty listing.
std::vector<TSftpName> TSftpSession::CollectListing(TDirectoryRead& job) {
  if (job.Error) std::rethrow_exception(job.Error);
  std::size_t count = 0;
  for (auto& reply : job.Replies) count += reply.size();
  std::vector<TSftpName> out;
  out.reserve(count);
  for (auto& reply : job.Replies)
    for (auto& name : reply) out.push_back(std::move(name));
  job.Replies.clear();
  return out;
}

// Sends OPENDIR without waiting. Its completion stores the handle and calls next, which issues
// READDIRs. Each READDIR completion calls OnReply, which calls next again. Once nothing is in
// flight after the end or an error, next sets Done and closes the handle with CloseLater, without
// waiting for the CLOSE.
TSftpSession::TAsyncListing TSftpSession::StartListing(const std::string& path) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TDirectoryRead>();
  job->Background = true;
  job->Opening = true;
  job->Window = std::min(kReadDirStart, ReadDirectoryAhead());
  // Each reply sends what follows from it; the completions hold the job alive.
  const auto next = [this](const std::shared_ptr<TDirectoryRead>& j) {
    if (!j->Ended && !j->Error) {
      IssueReadDirs(j);
      if (j->InFlight > 0) return;
    }
    if (j->InFlight > 0) return;
    j->Done = true;
    // The handle is closed only if one was obtained and the session is still usable; CloseLater
    // calls CheckUsable and would throw otherwise. A failed CLOSE is only logged, since no onError
    // is passed.
    if (!j->Handle.empty() && IsUsable()) {
      try {
        CloseLater(j->Handle);
      } catch (const ESftpClientError&) {
        // the listing is complete; a handle left open ends with the session
      }
    }
  };
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_OPENDIR, id);
  w.String(EncodePath(path));
  Send(id, SSH_FXP_OPENDIR, w.Finish(), [this, job, next](TSftpPacket& p) {
    job->Opening = false;
    try {
      job->Handle = ExpectHandle(p);
    } catch (...) {
      job->Error = std::current_exception();
      // Without a handle there is nothing to read or close, so the job finishes here with the
      // OPENDIR's error.
      job->Done = true;
      return;
    }
    // The READDIRs' completions go through OnReadDirReply; what comes next is asked here.
    const std::weak_ptr<TDirectoryRead> weak = job;
    job->OnReply = [next, weak] {
      if (auto j = weak.lock()) next(j);
    };
    next(job);
  });
  return job;
}

// Looks only at Done; an unusable session shows up as an exception from FinishListing.
bool TSftpSession::IsListingDone(const TAsyncListing& job) const { return job->Done; }

// Pumps until Done. It then moves the listing's left-out names into FLeftOutNames, as
// ReadDirectoryAll leaves them, before CollectListing returns the names or rethrows the error.
std::vector<TSftpName> TSftpSession::FinishListing(const TAsyncListing& job) {
  const auto use = Use();
  while (!job->Done) {
    CheckUsable();
    Pump(true);
  }
  FLeftOutNames = std::move(job->LeftOut);
  // A moved-from vector is valid but unspecified; clearing it makes it certainly empty.
  job->LeftOut.clear();
  return CollectListing(*job);
}

// Sends CLOSE without waiting for it. A failing reply goes to onError, or to the log when none is
// given, and is never thrown to the caller. FLateReplies counts CLOSEs whose replies have not yet
// come.
void TSftpSession::CloseLater(const TBytes& handle, std::function<void(const std::exception&)> onError) {
  const auto use = Use();
  CheckUsable();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_CLOSE, id);
  w.String(handle.data(), handle.size());
  Send(id, SSH_FXP_CLOSE, w.Finish(), [this, onError = std::move(onError)](TSftpPacket& p) {
    --FLateReplies;
    try {
      ExpectOk(p);
    } catch (const std::exception& e) {
      if (onError)
        onError(e);
      else
        Log(1, std::string("Closing a handle failed: ") + e.what());
    }
  });
  // Raised only after Send returns, so a Send that throws leaves the count unchanged.
  ++FLateReplies;
}

// Opens the folder, reads all of it, and closes it. On failure, the handle is closed only if the
// session is still usable, and a close error is swallowed so the listing's error is the one
// rethrown. On success, an error from Close is thrown.
std::vector<TSftpName> TSftpSession::ListDirectory(const std::string& path) {
  const auto use = Use();
  TBytes handle = OpenDirectory(path);
  std::vector<TSftpName> out;
  try {
    out = ReadDirectoryAll(handle);
  } catch (...) {
    if (IsUsable()) {
      try {
        Close(handle);
      } catch (const ESftpClientError&) {
        // The listing's own error is the one to report.
      }
    }
    throw;
  }
  Close(handle);
  return out;
}

TSftpAttributes TSftpSession::ExpectAttributes(const TSftpPacket& p) const {
  if (p.Type == SSH_FXP_STATUS) ThrowStatus(p.Payload);
  if (p.Type != SSH_FXP_ATTRS) Unexpected(p, "ATTRS");
  return DecodeAttributesPacket(p.Payload, FVersion);
}

// For FSTAT, the target is the raw handle bytes carried in a std::string and is written unencoded.
// Paths go through EncodePath. The attribute-kinds mask exists only from version 4 on.
void TSftpSession::WriteStat(TSftpWriter& w, std::uint8_t type, const std::string& pathOrHandle,
                             TSftpAttributeKinds kinds) const {
  if (type == SSH_FXP_FSTAT)
    w.String(pathOrHandle);
  else
    w.String(EncodePath(pathOrHandle));
  if (FVersion >= 4) w.U32(AttributeKindsToWire(kinds, FVersion));
}

TSftpAttributes TSftpSession::StatRequest(std::uint8_t type, const std::string& target, TSftpAttributeKinds kinds) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(type, id);
  WriteStat(w, type, target, kinds);
  return ExpectAttributes(Request(id, type, w));
}

// The reply of an FSTAT or LSTAT sent ahead, kept until it is asked for.
class TSftpSession::TStatJob {
 public:
  bool Done = false;
  TSftpAttributes Attributes;
  std::exception_ptr Error;
};

// The handle is copied into a std::string so it can take the common StartStat path; WriteStat
// writes it back byte for byte.
TSftpSession::TAsyncStat TSftpSession::StartFStat(const TBytes& handle, TSftpAttributeKinds kinds) {
  return StartStat(SSH_FXP_FSTAT, std::string(handle.begin(), handle.end()), kinds);
}

// Works the same way as StartOpenFile: the completion stores the attributes or the error, then
// sets Done for FinishStat.
TSftpSession::TAsyncStat TSftpSession::StartStat(std::uint8_t type, const std::string& target,
                                                 TSftpAttributeKinds kinds) {
  const auto use = Use();
  CheckUsable();
  auto job = std::make_shared<TStatJob>();
  std::uint32_t id = NextId();
  TSftpWriter w(type, id);
  WriteStat(w, type, target, kinds);
  Send(id, type, w.Finish(), [this, job](TSftpPacket& p) {
    try {
      job->Attributes = ExpectAttributes(p);
    } catch (...) {
      job->Error = std::current_exception();
    }
    job->Done = true;
  });
  return job;
}

// Pumps until the reply came, throwing if the session becomes unusable, then rethrows a stored
// error or returns the attributes.
TSftpAttributes TSftpSession::FinishStat(const TAsyncStat& job) {
  const auto use = Use();
  while (!job->Done) {
    CheckUsable();
    Pump(true);
  }
  if (job->Error) std::rethrow_exception(job->Error);
  return job->Attributes;
}

TSftpAttributes TSftpSession::Stat(const std::string& path, TSftpAttributeKinds kinds) {
  return StatRequest(SSH_FXP_STAT, path, kinds);
}

TSftpAttributes TSftpSession::LStat(const std::string& path, TSftpAttributeKinds kinds) {
  return StatRequest(SSH_FXP_LSTAT, path, kinds);
}

// NO_SUCH_FILE becomes nullopt. Any other status, such as permission denied, is thrown by
// ExpectAttributes through ThrowStatus.
std::optional<TSftpAttributes> TSftpSession::LStatIfExists(const std::string& path, TSftpAttributeKinds kinds) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_LSTAT, id);
  WriteStat(w, SSH_FXP_LSTAT, path, kinds);
  const TSftpPacket p = Request(id, SSH_FXP_LSTAT, w);
  if (p.Type == SSH_FXP_STATUS && DecodeStatus(p.Payload).Code == SSH_FX_NO_SUCH_FILE) return std::nullopt;
  return ExpectAttributes(p);
}

TSftpAttributes TSftpSession::FStat(const TBytes& handle, TSftpAttributeKinds kinds) {
  return StatRequest(SSH_FXP_FSTAT, std::string(handle.begin(), handle.end()), kinds);
}

// The reply is awaited through RequestWithStat, which gets the path and lstatBehind, rather than
// through plain Request.
void TSftpSession::SetStat(const std::string& path, const TSftpAttributes& attrs, TStatBehind lstatBehind) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_SETSTAT, id);
  w.String(EncodePath(path));
  EncodeAttributes(w, attrs, FVersion);
  ExpectOk(RequestWithStat(id, SSH_FXP_SETSTAT, w, path, lstatBehind));
}

void TSftpSession::FSetStat(const TBytes& handle, const TSftpAttributes& attrs) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_FSETSTAT, id);
  w.String(handle.data(), handle.size());
  EncodeAttributes(w, attrs, FVersion);
  ExpectOk(Request(id, SSH_FXP_FSETSTAT, w));
}

void TSftpSession::LSetStat(const std::string& path, const TSftpAttributes& attrs) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  w.String("lsetstat@openssh.com").String(EncodePath(path));
  EncodeAttributes(w, attrs, FVersion);
  ExpectOk(Request(id, SSH_FXP_EXTENDED, w));
}

void TSftpSession::MakeDirectory(const std::string& path, const TSftpAttributes* attrs, TStatBehind lstatBehind) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_MKDIR, id);
  w.String(EncodePath(path));
  EncodeAttributes(w, attrs ? *attrs : TSftpAttributes{}, FVersion);
  ExpectOk(RequestWithStat(id, SSH_FXP_MKDIR, w, path, lstatBehind));
}

// For requests whose only argument is a path and whose answer is a STATUS.
void TSftpSession::SimpleRequest(std::uint8_t type, const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(type, id);
  w.String(EncodePath(path));
  ExpectOk(Request(id, type, w));
}

void TSftpSession::RemoveDirectory(const std::string& path) { SimpleRequest(SSH_FXP_RMDIR, path); }
void TSftpSession::RemoveFile(const std::string& path) { SimpleRequest(SSH_FXP_REMOVE, path); }

// flags go on the wire only from version 5 on; below that, they are not sent at all.
void TSftpSession::Rename(const std::string& oldPath, const std::string& newPath, std::uint32_t flags) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_RENAME, id);
  w.String(EncodePath(oldPath)).String(EncodePath(newPath));
  if (FVersion >= 5) w.U32(flags);
  ExpectOk(Request(id, SSH_FXP_RENAME, w));
}

// Sends the extended request name followed by two encoded paths, and expects STATUS OK.
void TSftpSession::TwoPathExtended(const std::string& name, const std::string& a, const std::string& b) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  w.String(name).String(EncodePath(a)).String(EncodePath(b));
  ExpectOk(Request(id, SSH_FXP_EXTENDED, w));
}

void TSftpSession::PosixRename(const std::string& oldPath, const std::string& newPath) {
  TwoPathExtended("posix-rename@openssh.com", oldPath, newPath);
}

void TSftpSession::Hardlink(const std::string& oldPath, const std::string& newPath) {
  TwoPathExtended("hardlink@openssh.com", oldPath, newPath);
}

std::string TSftpSession::RealPath(const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_REALPATH, id);
  w.String(EncodePath(path));
  return SingleName(Request(id, SSH_FXP_REALPATH, w));
}

std::string TSftpSession::ReadLink(const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_READLINK, id);
  w.String(EncodePath(path));
  return SingleName(Request(id, SSH_FXP_READLINK, w));
}

// From version 6 on, it sends LINK with the new link's path first and true to ask for a symbolic
// link.
void TSftpSession::Symlink(const std::string& linkPath, const std::string& targetPath) {
  const auto use = Use();
  std::uint32_t id = NextId();
  if (FVersion >= 6) {
    TSftpWriter w(SSH_FXP_LINK, id);
    w.String(EncodePath(linkPath)).String(EncodePath(targetPath)).Bool(true);
    ExpectOk(Request(id, SSH_FXP_LINK, w));
    return;
  }
  // Servers of versions 3 to 5 take the target first, as OpenSSH's server always did; the
  // drafts' order is the reverse but no server in use follows it.
  TSftpWriter w(SSH_FXP_SYMLINK, id);
  w.String(EncodePath(targetPath)).String(EncodePath(linkPath));
  ExpectOk(Request(id, SSH_FXP_SYMLINK, w));
}

void TSftpSession::Fsync(const TBytes& handle) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  // Sends the handle bytes as they are, after the extension name.
  w.String("fsync@openssh.com").String(handle.data(), handle.size());
  ExpectOk(Request(id, SSH_FXP_EXTENDED, w));
}

std::string TSftpSession::HomeDirectory(const std::string& userName) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  // The user name goes through EncodePath like a path; the single name in the reply is returned.
  w.String("home-directory").String(EncodePath(userName));
  return SingleName(Request(id, SSH_FXP_EXTENDED, w));
}

// The data bytes are appended raw after the request name, with no length prefix. An EXTENDED_REPLY
// returns its whole payload, a STATUS OK returns nullopt, and any other status throws.
std::optional<TBytes> TSftpSession::Extended(const std::string& request, const TBytes& data) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  w.String(request);
  for (auto b : data) w.Byte(b);
  auto p = Request(id, SSH_FXP_EXTENDED, w);
  if (p.Type == SSH_FXP_EXTENDED_REPLY) return std::move(p.Payload);
  ExpectOk(p);
  return std::nullopt;
}

TSftpSpaceAvailable TSftpSession::SpaceAvailable(const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  w.String("space-available").String(EncodePath(path));
  auto p = Request(id, SSH_FXP_EXTENDED, w);
  // A failing STATUS throws the server's error; any other type but EXTENDED_REPLY is a protocol
  // error.
  if (p.Type == SSH_FXP_STATUS) ThrowStatus(p.Payload);
  if (p.Type != SSH_FXP_EXTENDED_REPLY) Unexpected(p, "EXTENDED_REPLY");
  return DecodeSpaceAvailable(p.Payload);
}

TSftpStatVfs TSftpSession::StatVfs(const std::string& path) {
  const auto use = Use();
  std::uint32_t id = NextId();
  TSftpWriter w(SSH_FXP_EXTENDED, id);
  w.String("statvfs@openssh.com").String(EncodePath(path));
  auto p = Request(id, SSH_FXP_EXTENDED, w);
  // Checked the same way as SpaceAvailable before the payload is decoded.
  if (p.Type == SSH_FXP_STATUS) ThrowStatus(p.Payload);
  if (p.Type != SSH_FXP_EXTENDED_REPLY) Unexpected(p, "EXTENDED_REPLY");
  return DecodeStatVfs(p.Payload);
}

}  // namespace ferrodisk::sftp
