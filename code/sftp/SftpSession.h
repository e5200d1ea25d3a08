// One SFTP session over a byte channel: the version handshake, the extensions, every request
// the drive uses, and pipelined transfers. Used by one thread at a time (the drive's serial
// dispatcher guarantees it); nothing here takes a lock.
#pragma once


#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sftp/SftpChannel.h"
#include "sftp/SftpCharset.h"
#include "sftp/SftpCodec.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk::sftp {

struct TSftpSessionOptions {
  // Enabled protocol versions: bit v set = version v (0..6) may be used. Default 3 to 6.
  std::uint8_t Versions = 0x78;
  // iconv name of the server's file-name charset; empty = none (UTF-8 rules below).
  std::string RemoteCharset;
  bool Utf8Names = true;   // names are UTF-8 on version 4 and above
  bool Utf8OnV3 = false;   // ... and on version 3 too
  // When on, block sizes and pipeline length are chosen for speed; when off, the values below
  // are used as given (still clamped to what the server accepts).
  bool AutoAdjustTransfer = true;
  std::uint32_t DownloadBlockSize = 0;  // bytes; 0 = default
  std::uint32_t UploadBlockSize = 0;
  std::uint32_t PipelineLength = 0;     // requests in flight; 0 = default
  // A request unanswered for this long fails with EConnectionError(kSftpRequestTimedOut) and
  // ends the session. 0 or less = wait for ever.
  int TimeoutMs = 60000;
  // Request trace for the diagnostic dump: ids, types, sizes, status and round trips only.
  std::function<void(const TSftpTrace&)> OnTrace;
  // Library log lines (level 0 info, 1 warning, 2 error).
  std::function<void(int, const std::string&)> OnLog;
  // Bytes the channel can take now without blocking (an SSH channel's remote window); empty =
  // no limit. Uploads then keep as much in flight as the server's window allows instead of
  // blocking in a channel write while replies wait unread.
  std::function<std::size_t()> WriteRoom;
};

inline constexpr std::uint32_t kDefaultBlockSize = 128 * 1024;
inline constexpr std::uint32_t kDefaultPipelineLength = 32;
inline constexpr std::uint32_t kMaxPipelineLength = 256;
// Default bound of upload bytes in flight when the channel cannot tell its window (OpenSSH
// grants a channel a 2 MiB window, and a write past it blocks until the server opens it again).
inline constexpr std::uint32_t kDefaultWriteBytesInFlight = 1024 * 1024;

class TSftpSession {
 public:
  class TReadJob;
  using TAsyncRead = std::shared_ptr<TReadJob>;
  class TWriteJob;
  using TAsyncWrite = std::shared_ptr<TWriteJob>;
  struct TDirectoryRead;
  using TAsyncListing = std::shared_ptr<TDirectoryRead>;

  TSftpSession(ISftpChannel& channel, TSftpSessionOptions options = {});
  ~TSftpSession();
  TSftpSession(const TSftpSession&) = delete;
  TSftpSession& operator=(const TSftpSession&) = delete;

  // INIT/VERSION over the enabled versions, "version-select" when needed, limits. Throws
  // ESshError(2) when no enabled version is possible with this server. A further session of
  // the same server program (sameServer) takes its limits instead of asking.
  void Open(const TSftpSession* sameServer = nullptr);
  // Sends the INIT that Open then waits for: several sessions opened together wait once.
  void SendInit();
  // Open without waiting for the VERSION: false while it has not come (the INIT is sent when
  // it was not). What follows the VERSION (a version selection, the limits) is waited for.
  bool TryOpen(const TSftpSession* sameServer = nullptr);
  // False after the channel failed, a request timed out or the framing broke.
  bool IsUsable() const { return FOpened && !FBroken; }

  // ---- what was negotiated ----
  int Version() const { return FVersion; }
  // Extension pairs of the server's VERSION packet, as sent.
  const std::vector<std::pair<std::string, std::string>>& ServerExtensions() const { return FExtensions; }
  std::optional<std::string> ExtensionData(const std::string& name) const;
  const std::optional<std::string>& VersionsText() const { return FVersionsText; }
  const std::optional<TSftpSupported>& Supported() const { return FSupported; }
  const std::optional<TSftpVendorId>& VendorId() const { return FVendorId; }
  const std::optional<std::string>& FilenameCharset() const { return FFilenameCharset; }
  const std::optional<TSftpLimits>& Limits() const { return FLimits; }
  // The attribute kinds of "supported"/"supported2"; empty when the server announced none.
  TSftpAttributeKinds SupportedAttributes() const;
  // Every attribute kind the negotiated version can carry.
  TSftpAttributeKinds VersionAttributes() const { return KindsOfVersion(FVersion); }

  // ---- capabilities ----
  bool HasExtension(const std::string& name) const;  // a VERSION pair or a "supported" name
  bool HasPosixRename() const { return HasExtension("posix-rename@openssh.com"); }
  bool HasFsync() const { return HasExtension("fsync@openssh.com"); }
  bool HasHardlink() const { return HasExtension("hardlink@openssh.com"); }
  bool HasLSetStat() const { return HasExtension("lsetstat@openssh.com"); }
  bool HasStatVfs() const { return HasExtension("statvfs@openssh.com"); }
  bool SupportsSpaceAvailable() const { return HasExtension("space-available"); }
  bool SupportsHomeDirectory() const { return HasExtension("home-directory"); }
  bool SupportsRenameFlags() const { return FVersion >= 5; }
  bool SupportsBlockFlags() const { return FVersion >= 5; }
  bool SupportsAttribBits() const { return FVersion >= 5; }
  bool SupportsOwnerNames() const { return FVersion >= 4; }
  bool SupportsNoFollowOpen() const { return FVersion >= 6; }
  bool SupportsRequestedAttributes() const { return FVersion >= 4; }

  // ---- names ----
  const TSftpCharset& Charset() const { return FCharset; }
  // Switches the file-name charset (iconv name; empty = the UTF-8 rules of the options).
  void SetRemoteCharset(const std::string& charset);

  // ---- transfer settings in effect ----
  std::uint32_t DownloadBlockSize() const { return FDownloadBlock; }
  std::uint32_t UploadBlockSize() const { return FUploadBlock; }
  std::uint32_t PipelineLength() const { return FPipeline; }
  // Writes in flight (the pipeline length, lower by default so uploads stay inside the window
  // an SSH server usually grants a channel).
  std::uint32_t WritePipelineLength() const { return FWritePipeline; }

  // ---- requests (paths and names in UTF-8) ----
  [[nodiscard]] TBytes OpenFile(const std::string& path, TSftpOpenModes modes, TSftpOpenLocks locks = 0,
                                const TSftpAttributes* attrs = nullptr);
  // OPEN without waiting: FinishOpenFile gives the handle or throws the refusal, waiting only
  // when the reply has not come. One file opened on several sessions at once costs one round
  // trip.
  class TOpenJob;
  using TAsyncOpen = std::shared_ptr<TOpenJob>;
  TAsyncOpen StartOpenFile(const std::string& path, TSftpOpenModes modes);
  [[nodiscard]] TBytes FinishOpenFile(const TAsyncOpen& job);
  // FinishOpenFile would not wait: the answer came (see ProcessPending) or the session broke.
  bool IsOpenDone(const TAsyncOpen& job) const;
  [[nodiscard]] TBytes OpenDirectory(const std::string& path);
  void Close(const TBytes& handle);
  // One READDIR; returns false at the end of the listing. Entries whose name is no single
  // path component (empty, holding "/" or NUL) are left out; TakeLeftOutNames gives them.
  bool ReadDirectory(const TBytes& handle, std::vector<TSftpName>& out);
  // Every entry of an open directory, in the server's order. Several READDIRs are kept in
  // flight on the handle (more as replies come, up to ReadDirectoryAhead()), so a listing waits
  // for about one round trip per doubling of its replies instead of one per reply. Nothing more
  // is asked after the first end of listing; every request sent is answered before this
  // returns. Throws the first error; the handle stays open either way.
  std::vector<TSftpName> ReadDirectoryAll(const TBytes& handle);
  // READDIRs one listing keeps in flight at most.
  std::uint32_t ReadDirectoryAhead() const;
  // OPENDIR, READDIR to the end (as ReadDirectoryAll), CLOSE.
  std::vector<TSftpName> ListDirectory(const std::string& path);
  // The names left out since the last call, as the server sent them; ReadDirectoryAll starts
  // afresh, so after it they are that listing's.
  std::vector<std::string> TakeLeftOutNames() { return std::exchange(FLeftOutNames, {}); }
  // CLOSE without waiting: the reply is handled whenever the session next reads, and a failure
  // goes to onError (which must not throw) or else to the library log. For handles whose close
  // cannot lose anything, such as a directory's.
  void CloseLater(const TBytes& handle, std::function<void(const std::exception&)> onError = {});
  // A listing in the background: OPENDIR, READDIRs as the replies come (as ReadDirectoryAll),
  // then CLOSE without waiting. Nothing waits for it until FinishListing.
  TAsyncListing StartListing(const std::string& path);
  bool IsListingDone(const TAsyncListing& job) const;
  // Waits for the listing; its entries, or its first error thrown. Names left out go to
  // TakeLeftOutNames as with ReadDirectoryAll.
  std::vector<TSftpName> FinishListing(const TAsyncListing& job);
  // Requests sent by CloseLater whose reply has not come yet.
  std::size_t LateReplies() const { return FLateReplies; }
  TSftpAttributes Stat(const std::string& path, TSftpAttributeKinds kinds = TSftpAttributeKinds::All());
  TSftpAttributes LStat(const std::string& path, TSftpAttributeKinds kinds = TSftpAttributeKinds::All());
  // LSTAT that answers "no such file" with nothing instead of an exception: looking up a name
  // that does not exist yet comes before every create, and an exception costs an unwind.
  std::optional<TSftpAttributes> LStatIfExists(const std::string& path,
                                               TSftpAttributeKinds kinds = TSftpAttributeKinds::All());
  TSftpAttributes FStat(const TBytes& handle, TSftpAttributeKinds kinds = TSftpAttributeKinds::All());
  // FSTAT without waiting: the reply is taken whenever the session next reads, and FinishStat
  // gives it (or throws its error), waiting only when it has not come yet.
  class TStatJob;
  using TAsyncStat = std::shared_ptr<TStatJob>;
  TAsyncStat StartFStat(const TBytes& handle, TSftpAttributeKinds kinds = TSftpAttributeKinds::All());
  TSftpAttributes FinishStat(const TAsyncStat& job);
  // A change by path that also asks for the path's attributes afterwards (lstatBehind): the
  // LSTAT goes out right behind the change, before its reply, so both take one round trip, and
  // the server answers it after the change. The job is set before the change's reply is waited
  // for, also when the change then fails.
  struct TStatBehind {
    TAsyncStat* Job;  // null: none
    TSftpAttributeKinds Kinds;
  };
  void SetStat(const std::string& path, const TSftpAttributes& attrs, TStatBehind lstatBehind = {});
  void FSetStat(const TBytes& handle, const TSftpAttributes& attrs);
  // SETSTAT that changes a symbolic link itself, never what it points to (lsetstat@openssh.com).
  void LSetStat(const std::string& path, const TSftpAttributes& attrs);
  void MakeDirectory(const std::string& path, const TSftpAttributes* attrs = nullptr, TStatBehind lstatBehind = {});
  void RemoveDirectory(const std::string& path);
  void RemoveFile(const std::string& path);
  // SSH_FXP_RENAME; flags (SSH_FXF_RENAME_*) are sent from version 5 on and ignored below.
  void Rename(const std::string& oldPath, const std::string& newPath, std::uint32_t flags = 0);
  void PosixRename(const std::string& oldPath, const std::string& newPath);
  std::string RealPath(const std::string& path);
  std::string ReadLink(const std::string& path);
  // Makes linkPath a symbolic link to targetPath.
  void Symlink(const std::string& linkPath, const std::string& targetPath);
  void Hardlink(const std::string& oldPath, const std::string& newPath);
  void Fsync(const TBytes& handle);
  std::string HomeDirectory(const std::string& userName);
  TSftpSpaceAvailable SpaceAvailable(const std::string& path);
  TSftpStatVfs StatVfs(const std::string& path);
  // Any extended request: the payload of EXTENDED_REPLY, or nothing for a STATUS OK.
  std::optional<TBytes> Extended(const std::string& request, const TBytes& data);

  // ---- pipelined transfers ----
  // Reads length bytes at offset in blocks of DownloadBlockSize, PipelineLength at a time.
  // Returns fewer bytes only when the file ends first.
  std::size_t Read(const TBytes& handle, std::uint64_t offset, std::uint8_t* buffer, std::size_t length);
  // Writes every byte in blocks of UploadBlockSize, or throws.
  void Write(const TBytes& handle, std::uint64_t offset, const std::uint8_t* data, std::size_t length);

  // Read-ahead: issue the requests now, collect later. Requests that do not fit the pipeline
  // yet are sent as replies make room.
  TAsyncRead StartRead(const TBytes& handle, std::uint64_t offset, std::size_t length);
  // Waits for the whole range; copies into buffer (at least length bytes) and returns the count.
  std::size_t FinishRead(const TAsyncRead& job, std::uint8_t* buffer);
  // The same, leaving the bytes in the job (ReadData), so they are not copied twice.
  std::size_t FinishRead(const TAsyncRead& job);
  // The bytes of a job that FinishRead returned, valid while the job lives.
  const std::uint8_t* ReadData(const TAsyncRead& job) const;
  // True when FinishRead would not wait.
  bool IsReadDone(const TAsyncRead& job) const;
  // Drops the range: its outstanding replies are read and discarded when they come.
  void CancelRead(const TAsyncRead& job);

  // A whole small file in one go, without waiting: OPEN for reading, then READ of length bytes
  // and CLOSE sent as soon as the handle comes, each when the reply before it is handled
  // (whenever the session next reads). For reading a folder's small files ahead.
  class TFetchJob;
  using TAsyncFetch = std::shared_ptr<TFetchJob>;
  TAsyncFetch StartFetch(const std::string& path, std::size_t length);
  // Waits for the fetch; the file's bytes when it gave exactly length of them, else nothing
  // (the file is not what the caller thought, or the open or read failed: the caller opens it
  // itself and meets the error then).
  std::optional<TBytes> FinishFetch(const TAsyncFetch& job);

  // Write-behind: the blocks go out now and as replies make room. data must stay valid until
  // FinishWrite or CancelWrite returns. Several sessions can each carry part of one upload
  // (every SSH channel has its own window).
  TAsyncWrite StartWrite(const TBytes& handle, std::uint64_t offset, const std::uint8_t* data, std::size_t length);
  // The same with the bytes kept by the job: nothing of the caller's has to outlive the call.
  TAsyncWrite StartWrite(const TBytes& handle, std::uint64_t offset, TBytes&& data);
  // FSETSTAT as part of the write-behind: sent after every upload started before it (so no
  // earlier write lands after it and changes its times) and collected like one.
  TAsyncWrite StartSetStat(const TBytes& handle, const TSftpAttributes& attrs);
  // Waits until every byte is stored; throws the first error.
  void FinishWrite(const TAsyncWrite& job);
  bool IsWriteDone(const TAsyncWrite& job) const;
  // Sends nothing more of the range; replies still due are discarded. What was sent may or
  // may not be stored.
  void CancelWrite(const TAsyncWrite& job);

  // Handles whatever the server has sent, without waiting for more.
  void ProcessPending();
  // Requests sent and not answered yet.
  std::size_t InFlight() const { return FPending.size(); }
  // Tells this session from any other of the process, also one made later at the same address.
  std::uint64_t Serial() const { return FSerial; }

 private:
  using Clock = std::chrono::steady_clock;
  using Completion = std::function<void(TSftpPacket&)>;
  struct TPending {
    std::uint8_t Type = 0;
    Clock::time_point Sent;
    Completion Done;  // empty = reply is discarded
  };

  // The starter, the drive's callbacks and the keep-alive may share a session, one at a time:
  // every public request holds this for its whole exchange, so no thread reads the reply of
  // another's request off the channel while that one waits for it.
  std::unique_lock<std::recursive_mutex> Use() const { return std::unique_lock<std::recursive_mutex>(FUse); }
  mutable std::recursive_mutex FUse;

  void CheckUsable() const;
  std::uint32_t NextId();
  void Send(std::uint32_t id, std::uint8_t type, const TBytes& packet, Completion done);
  // Sends and waits for the reply; with a stat behind, an LSTAT of path follows the request.
  TSftpPacket Request(std::uint32_t id, std::uint8_t type, TSftpWriter& w);
  TSftpPacket RequestWithStat(std::uint32_t id, std::uint8_t type, TSftpWriter& w, const std::string& path,
                              const TStatBehind& behind);
  // FSTAT of a handle or LSTAT of a path, answered into a job.
  TAsyncStat StartStat(std::uint8_t type, const std::string& target, TSftpAttributeKinds kinds);
  // Dispatches one buffered packet or waits for data; throws on time-out. False when nothing
  // was there.
  bool Pump(bool wait);
  bool DispatchBuffered();
  // Room for n more received bytes at FRx.data() + FRxEnd.
  std::uint8_t* RxSpace(std::size_t n);
  void Dispatch(TSftpPacket& p);
  // Ends the session for good: every later request fails with reason.
  void MarkBroken(const std::string& reason);
  // The server's VERSION once it is here, reading for at most timeoutMs (0: what has come).
  std::optional<TSftpPacket> TakeVersion(int timeoutMs);
  // What Open does once the VERSION is here.
  void FinishOpen(const TSftpPacket& reply, const TSftpSession* sameServer);
  // Ends the session with error as the reason, and throws it.
  template <class TError>
  [[noreturn]] void Broken(const TError& error) {
    MarkBroken(error.what());
    throw error;
  }
  void Log(int level, const std::string& text) const;

  std::string EncodePath(const std::string& path) const { return FCharset.ToServer(path); }
  TSftpName ConvertName(TSftpRawName&& raw) const;
  // Converts the entries of one READDIR reply, leaving out names no folder can hold.
  void AddEntries(std::vector<TSftpRawName>& raw, std::vector<TSftpName>& out);
  void ExpectOk(const TSftpPacket& p) const;
  TBytes ExpectHandle(const TSftpPacket& p) const;
  TSftpAttributes StatRequest(std::uint8_t type, const std::string& pathOrHandle, TSftpAttributeKinds kinds);
  void WriteStat(TSftpWriter& w, std::uint8_t type, const std::string& pathOrHandle, TSftpAttributeKinds kinds) const;
  TSftpAttributes ExpectAttributes(const TSftpPacket& p) const;
  void WriteOpen(TSftpWriter& w, const std::string& path, TSftpOpenModes modes, TSftpOpenLocks locks,
                 const TSftpAttributes* attrs) const;
  std::string SingleName(const TSftpPacket& p) const;
  void SimpleRequest(std::uint8_t type, const std::string& path);
  void IssueReadDirs(const std::shared_ptr<TDirectoryRead>& job);
  std::vector<TSftpName> CollectListing(TDirectoryRead& job);
  void OnReadDirReply(TDirectoryRead& job, std::uint32_t seq, TSftpPacket& p);
  void TwoPathExtended(const std::string& name, const std::string& a, const std::string& b);
  void ApplyTransferSettings();
  void SetupCharset();
  // The highest version enabled in the options (what INIT offers).
  int HighestVersion() const;

  void IssueReads(const TAsyncRead& job);
  void OnReadReply(const TAsyncRead& job, std::uint64_t off, std::uint32_t len, TSftpPacket& p);
  bool ReadJobDone(const TReadJob& job) const;
  void WaitRead(const TAsyncRead& job);
  void IssueWrites();
  bool SendWriteBlocks(const TAsyncWrite& job);
  void OnWriteReply(const TAsyncWrite& job, TSftpPacket& p);

  inline static std::atomic<std::uint64_t> FSerials{0};
  const std::uint64_t FSerial = ++FSerials;
  ISftpChannel& FChannel;
  TSftpSessionOptions FOptions;
  bool FOpened = false;
  bool FInitSent = false;
  bool FBroken = false;
  std::string FBrokenReason;
  int FVersion = 0;
  std::uint32_t FNextId = 1;
  std::unordered_map<std::uint32_t, TPending> FPending;
  std::size_t FLateReplies = 0;  // CLOSEs of CloseLater still unanswered
  // Uploads with blocks still to send, oldest first.
  std::deque<TAsyncWrite> FWrites;
  // Received bytes are FRx[FRxStart, FRxEnd); FRx itself only grows, so it is not cleared
  // again for every read.
  TBytes FRx;
  std::size_t FRxStart = 0;
  std::size_t FRxEnd = 0;

  std::vector<std::string> FLeftOutNames;
  std::vector<std::pair<std::string, std::string>> FExtensions;
  std::set<std::string> FExtensionNames;
  std::optional<std::string> FVersionsText;
  std::optional<TSftpSupported> FSupported;
  std::optional<TSftpVendorId> FVendorId;
  std::optional<std::string> FFilenameCharset;
  std::optional<TSftpLimits> FLimits;
  TSftpCharset FCharset;

  std::uint32_t FDownloadBlock = kDefaultBlockSize;
  std::uint32_t FUploadBlock = kDefaultBlockSize;
  std::uint32_t FPipeline = kDefaultPipelineLength;
  std::uint32_t FWritePipeline = kDefaultPipelineLength;
};

}  // namespace ferrodisk::sftp
