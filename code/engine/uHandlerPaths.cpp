// Volume paths to server paths, case lookup, and the conversions of server attributes, times
// and errors that every file-system callback shares.
#include "engine/uHandlerPaths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpSession.h"

namespace ferrodisk {

using sftp::TSftpAttributeKind;
using sftp::TSftpFileType;

// --- free conversions ---

std::uint32_t SftpToWindowsAttributes(const sftp::TSftpAttributes& Record) {
  // Each pair maps an SFTP attribute-flag bit to the kit's file attribute.
  static constexpr std::pair<std::uint32_t, std::uint32_t> kBits[] = {
      {sftp::SSH_FILEXFER_ATTR_FLAGS_READONLY, fskit::FILE_ATTRIBUTE_READONLY},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_SYSTEM, fskit::FILE_ATTRIBUTE_SYSTEM},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_HIDDEN, fskit::FILE_ATTRIBUTE_HIDDEN},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_ARCHIVE, fskit::FILE_ATTRIBUTE_ARCHIVE},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_ENCRYPTED, fskit::FILE_ATTRIBUTE_ENCRYPTED},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_COMPRESSED, fskit::FILE_ATTRIBUTE_COMPRESSED},
      {sftp::SSH_FILEXFER_ATTR_FLAGS_SPARSE, fskit::FILE_ATTRIBUTE_SPARSE_FILE},
  };
  std::uint32_t result = 0;
  if (Record.Has(TSftpAttributeKind::AttribBits)) {
    // A bit counts only when the server also marks it valid.
    const std::uint32_t bits = Record.AttribBits & Record.AttribBitsValid;
    for (const auto& [sftpBit, windowsBit] : kBits)
      if (bits & sftpBit) result |= windowsBit;
  }
  // A link gets the reparse-point attribute and a folder the directory attribute. NORMAL is used
  // only when nothing else was set: a plain file without flag bits gets NORMAL, while a hidden
  // file gets HIDDEN alone.
  if (Record.FileType == TSftpFileType::Symblink) result |= fskit::FILE_ATTRIBUTE_REPARSE_POINT;
  if (Record.FileType == TSftpFileType::Directory)
    result |= fskit::FILE_ATTRIBUTE_DIRECTORY;
  else if (result == 0)
    result = fskit::FILE_ATTRIBUTE_NORMAL;
  return result;
}

// Unknown status codes become ERROR_INTERNAL_ERROR. Both connection statuses map to
// ERROR_CONNECTION_UNAVAIL, and SSH_FX_CANNOT_DELETE shares ERROR_ACCESS_DENIED with
// SSH_FX_PERMISSION_DENIED.
std::uint32_t SftpStatusToWindowsError(std::uint32_t Status) {
  using namespace fskit;
  switch (Status) {
    case sftp::SSH_FX_OK: return ERROR_SUCCESS;
    case sftp::SSH_FX_EOF: return ERROR_HANDLE_EOF;
    case sftp::SSH_FX_NO_SUCH_FILE: return ERROR_FILE_NOT_FOUND;
    case sftp::SSH_FX_PERMISSION_DENIED: return ERROR_ACCESS_DENIED;
    case sftp::SSH_FX_FAILURE: return ERROR_GEN_FAILURE;
    case sftp::SSH_FX_NO_CONNECTION:
    case sftp::SSH_FX_CONNECTION_LOST: return ERROR_CONNECTION_UNAVAIL;
    case sftp::SSH_FX_OP_UNSUPPORTED: return ERROR_CALL_NOT_IMPLEMENTED;
    case sftp::SSH_FX_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case sftp::SSH_FX_NO_SUCH_PATH: return ERROR_PATH_NOT_FOUND;
    case sftp::SSH_FX_FILE_ALREADY_EXISTS: return ERROR_ALREADY_EXISTS;
    case sftp::SSH_FX_WRITE_PROTECT: return ERROR_WRITE_PROTECT;
    case sftp::SSH_FX_NO_MEDIA: return ERROR_NO_MEDIA_IN_DRIVE;
    case sftp::SSH_FX_NO_SPACE_ON_FILESYSTEM: return ERROR_DISK_FULL;
    // Programs tell a full disk from a spent quota (EDQUOT), a folder from a file (EISDIR,
    // ENOTDIR) and an unknown owner from a missing file, as a local disk tells them.
    case sftp::SSH_FX_QUOTA_EXCEEDED: return ERROR_DISK_QUOTA_EXCEEDED;
    case sftp::SSH_FX_UNKNOWN_PRINCIPAL: return ERROR_NONE_MAPPED;
    case sftp::SSH_FX_LOCK_CONFLICT: return ERROR_SHARING_VIOLATION;
    case sftp::SSH_FX_DIR_NOT_EMPTY: return ERROR_DIR_NOT_EMPTY;
    case sftp::SSH_FX_NOT_A_DIRECTORY: return ERROR_DIRECTORY;
    case sftp::SSH_FX_INVALID_FILENAME: return ERROR_INVALID_NAME;
    case sftp::SSH_FX_LINK_LOOP: return ERROR_TOO_MANY_LINKS;
    case sftp::SSH_FX_CANNOT_DELETE: return ERROR_ACCESS_DENIED;
    case sftp::SSH_FX_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case sftp::SSH_FX_FILE_IS_A_DIRECTORY: return ERROR_DIRECTORY_NOT_SUPPORTED;
    case sftp::SSH_FX_BYTE_RANGE_LOCK_CONFLICT: return ERROR_LOCK_VIOLATION;
    case sftp::SSH_FX_BYTE_RANGE_LOCK_REFUSED: return ERROR_LOCK_FAILED;
    case sftp::SSH_FX_DELETE_PENDING: return ERROR_DELETE_PENDING;
    case sftp::SSH_FX_FILE_CORRUPT: return ERROR_FILE_CORRUPT;
    case sftp::SSH_FX_OWNER_INVALID: return ERROR_INVALID_OWNER;
    case sftp::SSH_FX_GROUP_INVALID: return ERROR_INVALID_PRIMARY_GROUP;
    case sftp::SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK: return ERROR_NOT_LOCKED;
    default: return ERROR_INTERNAL_ERROR;
  }
}

// Library errors show their code in hex and decimal, e.g. "[Name] (0x00000002 = 2) text". A
// negative code prints its 32-bit two's-complement hex, so -1 appears as 0xFFFFFFFF = -1.
std::string ErrorDescription(const std::exception& E) {
  if (const auto* library = dynamic_cast<const sftp::ESftpClientError*>(&E)) {
    const auto code = static_cast<std::uint32_t>(library->Code());
    return fmt::format("[{}] (0x{:08X} = {}) {}", ExceptionClassName(E), code, library->Code(), E.what());
  }
  return fmt::format("[{}] {}", ExceptionClassName(E), E.what());
}

// An absent time gives 0. The offset is subtracted in seconds, so OffsetMinutes 60 moves a server
// time back by 3600 s. ClearMs drops the sub-second part.
fskit::TFileTime ServerFileTime(bool Present, std::int64_t Seconds, std::uint32_t Nanoseconds, bool ClearMs,
                                std::int32_t OffsetMinutes) {
  if (!Present) return 0;
  if (ClearMs) Nanoseconds = 0;
  Seconds -= static_cast<std::int64_t>(OffsetMinutes) * 60;
  return fskit::FileTimeFromUnix(Seconds, Nanoseconds);
}

// Takes the name after the last backslash, e.g. "a.txt" from "\docs\a.txt", and passes it through
// SwapSlashes. A path without any backslash is taken whole.
std::string LastServerName(const std::string& VolumePath) {
  const std::size_t slash = VolumePath.find_last_of('\\');
  return SwapSlashes(slash == std::string::npos ? VolumePath : VolumePath.substr(slash + 1));
}

namespace {

// Iterative wildcard match with one backtrack point: linear enough for long names.
bool WildcardMatches(const std::string& Name, const std::string& Pattern) {
  // '?' takes any one character, and other characters compare through LowerAscii. After a
  // mismatch, the last '*' is made to swallow one more character. For "ab.txt" and "*.TXT", the
  // star takes nothing, then "a", then "ab", after which the rest matches.
  std::size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && (Pattern[p] == '?' || LowerAscii(Pattern[p]) == LowerAscii(Name[n]))) {
      ++n;
      ++p;
    } else if (p < Pattern.size() && Pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == '*') ++p;
  // Stars left over once the name is used up are skipped above. Any other pattern character still
  // left means no match.
  return p == Pattern.size();
}

}  // namespace

// The mask holds alternatives separated by '|', e.g. "*.txt|*.doc". The first one that matches
// ends the search, and an empty mask matches nothing.
bool MaskMatches(const std::string& Name, const std::string& Mask) {
  if (Mask.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = Mask.find('|', start);
    if (WildcardMatches(Name, Mask.substr(start, bar == std::string::npos ? std::string::npos : bar - start)))
      return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

sftp::TSftpAttributeKinds FileInfoKinds() {
  // Permissions too: programs on the volume see the server's mode bits.
  return {TSftpAttributeKind::Size,        TSftpAttributeKind::Owner, TSftpAttributeKind::Group,
          TSftpAttributeKind::Permissions, TSftpAttributeKind::ATime, TSftpAttributeKind::MTime,
          TSftpAttributeKind::CTime,       TSftpAttributeKind::AttribBits, TSftpAttributeKind::CATime,
          TSftpAttributeKind::ASize};
}

// 07777 keeps the rwx bits plus setuid, setgid and sticky, and drops the file-type bits. A record
// without permissions gives 0.
std::uint32_t PermissionBits(const sftp::TSftpAttributes& Record) {
  return Record.Has(TSftpAttributeKind::Permissions) ? (Record.Permissions & 07777u) : 0;
}

// --- log formatters ---

std::string HexBytes(const sftp::TBytes& Bytes) {
  // Bytes become two-digit upper-case hex separated by spaces, e.g. "0A 1F"; an empty array gives
  // an empty string.
  std::string text;
  for (std::size_t i = 0; i < Bytes.size(); ++i) {
    if (i) text += ' ';
    text += fmt::format("{:02X}", Bytes[i]);
  }
  return text;
}

// Each group takes three letters, from the owner's bits down: mode 0755 on a folder gives
// "drwxr-xr-x". The setuid, setgid and sticky bits are not shown.
std::string FormatAccessRights(const sftp::TSftpAttributes& Record) {
  std::string text = Record.FileType == TSftpFileType::Directory ? "d"
                     : Record.FileType == TSftpFileType::Symblink ? "l"
                                                                    : "-";
  const std::uint32_t mode = Record.Permissions;
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  for (int shift = 6; shift >= 0; shift -= 3)
    for (int bit = 0; bit < 3; ++bit) text += (mode >> (shift + 2 - bit)) & 1u ? kLetters[bit] : '-';
  return text;
}

// Each case is one bit of the method set; any other value appears as its number in brackets.
std::string AuthTypeName(std::uint32_t Bit) {
  switch (Bit) {
    case 1: return "RHOSTS";
    case 2: return "PUBLIC KEY";
    case 4: return "PASSWORD";
    case 8: return "HOST BASED";
    case 16: return "KEYBOARD";
    case 32: return "GSSAPI MIC";
    case 64: return "GSSAPI KEYEX";
    case 128: return "KEY AGENT";
    default: return fmt::format("[{}]", Bit);
  }
}

// Only the eight bits up to 128 are named, and higher bits are left out. For example, 6 gives
// "PUBLIC KEY, PASSWORD" and 0 gives "NONE".
std::string FormatAuthTypes(std::uint32_t Set) {
  std::string text;
  for (std::uint32_t bit = 1; bit <= 128; bit <<= 1)
    if (Set & bit) text += (text.empty() ? "" : ", ") + AuthTypeName(bit);
  return text.empty() ? "NONE" : text;
}

// Bit i is named kNames[i], so 9 gives "[Read, Create]"; bits from 11 up are not shown.
std::string FormatOpenModes(sftp::TSftpOpenModes Set) {
  static constexpr const char* kNames[] = {"Read", "Write", "Append", "Create", "Truncate", "Excl",
                                           "Text", "OpenOrCreate", "AppendAtomic", "NoFollow", "DeleteOnClose"};
  std::string text;
  for (int i = 0; i < 11; ++i)
    if (Set & (1u << i)) text += (text.empty() ? "" : ", ") + std::string(kNames[i]);
  return "[" + text + "]";
}

// Bit v stands for version v, so 0x18 gives "SFTPv3, SFTPv4"; an empty set gives an empty string.
std::string FormatVersions(std::uint32_t Set) {
  std::string text;
  for (int v = 0; v <= 6; ++v)
    if (Set & (1u << v)) text += (text.empty() ? "" : ", ") + fmt::format("SFTPv{}", v);
  return text;
}

// Bit i is named kNames[i], and it counts only when marked valid, as in SftpToWindowsAttributes;
// no bits gives "[]".
std::string FormatAttribBits(const sftp::TSftpAttributes& Record) {
  static constexpr const char* kNames[] = {"ReadOnly",  "System",    "Hidden", "CaseInsensitive",
                                           "Archive",   "Encrypted", "Compressed", "Sparse",
                                           "AppendOnly", "Immutable", "Sync",   "TranslationErr"};
  std::string text;
  if (Record.Has(TSftpAttributeKind::AttribBits)) {
    const std::uint32_t bits = Record.AttribBits & Record.AttribBitsValid;
    for (int i = 0; i < 12; ++i)
      if (bits & (1u << i)) text += (text.empty() ? "" : ", ") + std::string(kNames[i]);
  }
  return "[" + text + "]";
}

// Walks every kind by numeric value from 0 up to UName, naming those present in the set.
std::string FormatSupportedAttributes(sftp::TSftpAttributeKinds Set) {
  std::string text;
  for (int i = 0; i <= static_cast<int>(TSftpAttributeKind::UName); ++i) {
    const auto kind = static_cast<TSftpAttributeKind>(i);
    if (Set.Has(kind)) text += (text.empty() ? "" : ", ") + std::string(sftp::AttributeKindName(kind));
  }
  return text;
}

// --- the enumeration context ---

void LogLeftOutNames(std::vector<std::string> Names) {
  for (std::string& name : Names) {
    // NUL characters are shown as '?' so the skipped name stays readable in the log line.
    std::replace(name.begin(), name.end(), '\0', '?');
    LogWarning("\tskipped: \"" + name + "\", a name a Linux folder cannot hold");
  }
}

// Drops listings stored longer than kFileInfoCacheTime ago, and background listings asked for that
// long ago, whether or not they finished.
void TFolderListings::Prune(TClock::time_point Now) {
  std::erase_if(FFolders, [&](const auto& Entry) { return Now - Entry.second.ListedAt > kFileInfoCacheTime; });
  std::erase_if(FAhead, [&](const auto& Entry) { return Now - Entry.second.AskedAt > kFileInfoCacheTime; });
}

// A background listing starts only for a folder neither stored nor pending, and only while fewer
// than kMaxAhead are pending. The session's serial is kept so that a reply from an earlier session
// is never used.
void TFolderListings::ListAhead(sftp::TSftpSession& Session, const std::string& Folder, const std::string& ServerPath,
                                TClock::time_point Now) {
  Prune(Now);
  if (FFolders.contains(Folder) || FAhead.contains(Folder) || FAhead.size() >= kMaxAhead) return;
  FAhead[Folder] = TAhead{Session.Serial(), Session.StartListing(ServerPath), Now};
}

// A pending listing is collected here and stored with the time it was asked for, so its freshness
// counts from the request. A job from another session, or one the server refuses, answers false.
// Otherwise the answer is whether a stored listing exists.
bool TFolderListings::Ready(sftp::TSftpSession& Session, const std::string& Folder, TClock::time_point Now) {
  Prune(Now);
  if (auto ahead = FAhead.find(Folder); ahead != FAhead.end()) {
    TAhead job = std::move(ahead->second);
    FAhead.erase(ahead);
    if (job.Session != Session.Serial()) return false;
    try {
      std::vector<sftp::TSftpName> entries = Session.FinishListing(job.Job);
      Store(Folder, entries, job.AskedAt, Session.TakeLeftOutNames());
    } catch (const sftp::ESftpStatusError&) {
      return false;
    }
  }
  return FFolders.contains(Folder);
}

namespace {

// Gives the time left before a listing expires, never negative: with a cache time of 10 s and a
// listing 4 s old, the result is 6.0.
double SecondsLeft(TFolderListings::TClock::time_point ListedAt, TFolderListings::TClock::time_point Now) {
  return std::max(0.0, std::chrono::duration<double>(kFileInfoCacheTime - (Now - ListedAt)).count());
}

}  // namespace

// The entries and left-out names are copied out, so later pruning or storing leaves the caller's
// vectors as they are.
bool TFolderListings::Find(sftp::TSftpSession& Session, const std::string& Folder, TClock::time_point Now,
                           std::vector<sftp::TSftpName>& Entries, double& FreshFor,
                           std::vector<std::string>& LeftOut) {
  if (!Ready(Session, Folder, Now)) return false;
  const TListing& listing = FFolders[Folder];
  Entries = listing.Entries;
  LeftOut = listing.LeftOut;
  FreshFor = SecondsLeft(listing.ListedAt, Now);
  return true;
}

// The folder's old listing is dropped first. A listing over kMaxNames is not kept here, and
// TKnownNames drops that folder too. Otherwise the oldest listings are evicted until fewer than
// kMaxFolders remain.
void TFolderListings::Store(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries,
                            TClock::time_point Now, std::vector<std::string> LeftOut) {
  FFolders.erase(Folder);
  if (Entries.size() > kMaxNames) {
    FNames.Listed(Folder, Entries, Now);  // too many to keep: forgotten there too
    return;
  }
  while (FFolders.size() >= kMaxFolders) {
    auto oldest = std::min_element(FFolders.begin(), FFolders.end(), [](const auto& A, const auto& B) {
      return A.second.ListedAt < B.second.ListedAt;
    });
    FFolders.erase(oldest);
  }
  FNames.Listed(Folder, Entries, Now);
  FFolders[Folder] = TListing{Entries, Now, std::move(LeftOut)};
}

namespace {

// A volume path ("\" separates names, the root is "\") without a trailing "\", and its folder.
void SplitVolumePath(const std::string& Path, std::string& Key, std::string& Folder) {
  // "\docs\a\" gives key "\docs\a" and folder "\docs"; "\docs" gives folder "\". The root "\" is
  // its own key and its own folder.
  Key = Path;
  while (Key.size() > 1 && Key.back() == '\\') Key.pop_back();
  const std::size_t cut = Key.find_last_of('\\');
  Folder = cut == std::string::npos || cut == 0 ? std::string("\\") : Key.substr(0, cut);
}

}  // namespace

// Starts the folder's record afresh with no names. Before that, records older than kEmptyAge are
// dropped, then the oldest ones until fewer than kMaxFolders remain.
TKnownNames::TFolder& TKnownNames::Make(const std::string& Folder, TClock::time_point At) {
  FFolders.erase(Folder);
  std::erase_if(FFolders, [&](const auto& Entry) { return At - Entry.second.At > kEmptyAge; });
  while (FFolders.size() >= kMaxFolders) {
    auto oldest = std::min_element(FFolders.begin(), FFolders.end(),
                                   [](const auto& A, const auto& B) { return A.second.At < B.second.At; });
    FFolders.erase(oldest);
  }
  TFolder& folder = FFolders[Folder];
  folder.At = At;
  return folder;
}

void TKnownNames::Listed(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries,
                         TClock::time_point At) {
  // A listing asked for before what is known now tells less.
  if (const auto found = FFolders.find(Folder); found != FFolders.end() && found->second.At > At) return;
  // A listing too long to keep leaves the folder unknown rather than partly known.
  if (Entries.size() > kMaxNames) {
    FFolders.erase(Folder);
    return;
  }
  TFolder& folder = Make(Folder, At);
  // "." and ".." are never recorded as names.
  for (const sftp::TSftpName& entry : Entries)
    if (entry.Name != "." && entry.Name != "..") folder.Names.insert(entry.Name);
}

// A folder just created is recorded as known, with no names in it.
void TKnownNames::Created(const std::string& Folder, TClock::time_point At) { Make(Folder, At); }

// Forgets the path and everything below it: "\a" removes "\a" and "\a\b" but not "\ab", because
// the prefix test includes the trailing backslash.
void TKnownNames::Forget(const std::string& Path) {
  std::string key, parent;
  SplitVolumePath(Path, key, parent);
  const std::string below = key + "\\";
  std::erase_if(FFolders, [&](const auto& Entry) { return Entry.first == key || Entry.first.starts_with(below); });
}

// Anything recorded at or below the added path is forgotten first. For "\docs\new.txt", the name
// is then added to "\docs" if that folder is known. A folder already holding kMaxNames names is
// forgotten instead, since its record could no longer be complete.
void TKnownNames::Added(const std::string& Path) {
  if (FFolders.empty() || Path.empty()) return;
  Forget(Path);
  std::string key, parent;
  SplitVolumePath(Path, key, parent);
  if (key == "\\") return;
  const auto found = FFolders.find(parent);
  if (found == FFolders.end()) return;
  if (found->second.Names.size() >= kMaxNames)
    FFolders.erase(found);
  else
    found->second.Names.insert(LastServerName(key));
}

// Anything known at or below the path is forgotten, and the name leaves its parent's record.
void TKnownNames::Removed(const std::string& Path) {
  if (FFolders.empty() || Path.empty()) return;
  Forget(Path);
  std::string key, parent;
  SplitVolumePath(Path, key, parent);
  if (const auto found = FFolders.find(parent); found != FFolders.end()) found->second.Names.erase(LastServerName(key));
}

// True only when the parent's record is at most kFileInfoCacheTime old and lacks the name;
// FreshFor is how long that record stays usable. The root is never absent.
bool TKnownNames::Absent(const std::string& Path, TClock::time_point Now, double& FreshFor) const {
  if (FFolders.empty()) return false;
  std::string key, parent;
  SplitVolumePath(Path, key, parent);
  if (key == "\\") return false;
  const auto found = FFolders.find(parent);
  if (found == FFolders.end() || Now - found->second.At > kFileInfoCacheTime) return false;
  if (found->second.Names.contains(LastServerName(key))) return false;
  FreshFor = std::max(0.0, std::chrono::duration<double>(kFileInfoCacheTime - (Now - found->second.At)).count());
  return true;
}

// Looked up by the folder itself, not its parent, and trusted for kEmptyAge instead of
// kFileInfoCacheTime.
bool TKnownNames::KnownEmpty(const std::string& Folder, TClock::time_point Now) const {
  std::string key, parent;
  SplitVolumePath(Folder, key, parent);
  const auto found = FFolders.find(key);
  return found != FFolders.end() && Now - found->second.At <= kEmptyAge && found->second.Names.empty();
}

// After pruning, the name is looked up in its parent's stored listing. For the root, or a name not
// found there, the lookup falls back to the path's own listing and its "." entry. The pointer
// refers into a stored listing, so it is valid until that listing is pruned or replaced.
const sftp::TSftpName* TFolderListings::Entry(const std::string& Path, TClock::time_point Now, double& FreshFor) {
  if (FFolders.empty()) return nullptr;
  std::string key, folder;
  SplitVolumePath(Path, key, folder);
  Prune(Now);
  const auto find = [&](const std::string& Folder, const std::string& Name) -> const sftp::TSftpName* {
    const auto found = FFolders.find(Folder);
    if (found == FFolders.end()) return nullptr;
    for (const sftp::TSftpName& entry : found->second.Entries) {
      if (entry.Name != Name) continue;
      FreshFor = SecondsLeft(found->second.ListedAt, Now);
      return &entry;
    }
    return nullptr;
  };
  const sftp::TSftpName* entry = key == "\\" ? nullptr : find(folder, LastServerName(key));
  // A folder's own listing names it "." (OpenSSH's and ProFTPD's do).
  return entry ? entry : find(key, ".");
}

// Known names learn of the change first. For "\a\b\c", the stored and pending listings of "\a\b",
// "\a", "\a\b\c" and everything below it are dropped.
void TFolderListings::Changed(const std::string& Path) {
  FNames.Added(Path);
  if (Path.empty() || (FFolders.empty() && FAhead.empty())) return;
  std::string key, parent, unused, grandparent;
  SplitVolumePath(Path, key, parent);
  // The folder's own attributes (its time) changed too: they are in the listing above it.
  SplitVolumePath(parent, unused, grandparent);
  const std::string below = key + "\\";
  const auto touched = [&](const std::string& Folder) {
    return Folder == parent || Folder == grandparent || Folder == key || Folder.starts_with(below);
  };
  std::erase_if(FFolders, [&](const auto& Entry) { return touched(Entry.first); });
  std::erase_if(FAhead, [&](const auto& Entry) { return touched(Entry.first); });
}

// Narrower than Changed: only the path's own listing and its parent's, stored or pending, are
// dropped.
void TFolderListings::Touched(const std::string& Path) {
  if (Path.empty() || (FFolders.empty() && FAhead.empty())) return;
  std::string key, parent;
  SplitVolumePath(Path, key, parent);
  for (const std::string& folder : {key, parent}) {
    FFolders.erase(folder);
    FAhead.erase(folder);
  }
}

// An empty list returns at once and leaves FCurrent and FIndex as they are.
void TSftpEnumContext::ClearList() {
  if (FList.empty()) return;
  FList.clear();
  FCurrent = nullptr;
  FIndex = -1;
}

bool TSftpEnumContext::NextItem() {
  // After ClearList FIndex is -1, so the first call yields item 0.
  ++FIndex;
  if (FIndex >= 0 && static_cast<std::size_t>(FIndex) < FList.size()) {
    FCurrent = &FList[static_cast<std::size_t>(FIndex)];
    return true;
  }
  // Stay past the end so every further call keeps answering "no more".
  FIndex = static_cast<int>(FList.size());
  FCurrent = nullptr;
  return false;
}

// --- the handler's paths ---

std::string TDriveHandler::ToServerPath(const std::string& VolumePath) {
  // An empty path gives an empty server path, and one starting with '/' is taken as a server path
  // already. Otherwise the path goes through SwapSlashes and is joined to FRoot. With FRoot
  // "/home/u/" or "/home/u", "\docs" becomes "/home/u/docs".
  if (VolumePath.empty()) {
    LogWarning("\tempty path name");
    return {};
  }
  if (VolumePath.front() == '/') return VolumePath;
  // Names go to the server as they are; the dots would step out of the root folder.
  std::size_t start = 0;
  while (start <= VolumePath.size()) {
    std::size_t end = VolumePath.find('\\', start);
    if (end == std::string::npos) end = VolumePath.size();
    const std::string_view name(VolumePath.data() + start, end - start);
    if (name == "." || name == "..") {
      LogWarning("\tinvalid name in path");
      throw fskit::EFsKitError(fskit::ERROR_INVALID_NAME);
    }
    start = end + 1;
  }
  std::string path = SwapSlashes(VolumePath);
  if (path.front() == '/' && !FRoot.empty() && FRoot.back() == '/') path.erase(0, 1);
  return FRoot + path;
}

// Case lookup applies only when the profile marks names case-sensitive and also asks for case to
// be handled.
bool TDriveHandler::NeedsCaseLookup() {
  return FProfile->FileNamesCaseSensitive() && FProfile->FileNamesHandleCase();
}

// Only SSH_FX_NO_SUCH_FILE means absent; any other status error goes to the caller. LStat asks for
// no attributes and does not follow a final link.
bool TDriveHandler::PathExists(const std::string& Path) {
  CheckInterrupted();
  LogInfo("\tchecking: " + Path);
  bool found = true;
  try {
    FClient->Session().LStat(Path, sftp::TSftpAttributeKinds{});
    LogInfo("\t\tsucceeded");
  } catch (const sftp::ESftpStatusError& E) {
    if (E.Code() != static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE)) throw;
    LogWarning("\t\tnot found");
    found = false;
  }
  ResetKeepAliveTimer();
  return found;
}

// On a match, Name takes the server's spelling of the first entry equal to it ignoring case. With
// DirectoriesOnly set, entries that are not directories are passed over. A folder that cannot be
// listed gives false.
bool TDriveHandler::FindEntryIgnoringCase(const std::string& Folder, std::string& Name, bool DirectoriesOnly) {
  LogInfo("\tlisting: " + Folder);
  CheckInterrupted();
  std::vector<sftp::TSftpName> entries;
  try {
    entries = ListOpenDirectory(FClient->Session().OpenDirectory(Folder));
  } catch (const sftp::ESftpStatusError& E) {
    ResetKeepAliveTimer();
    LogWarning(fmt::format("\t\tfailed: 0x{:08X} - {}", static_cast<std::uint32_t>(E.Code()), E.what()));
    return false;
  }
  LogInfo(fmt::format("\t\tsucceeded; entries listed: {}", entries.size()));
  ResetKeepAliveTimer();
  LogInfo("\t\tlooking for: " + Name);
  for (const auto& entry : entries) {
    if (DirectoriesOnly && entry.Attributes.FileType != TSftpFileType::Directory) continue;
    if (SameText(entry.Name, Name)) {
      Name = entry.Name;
      LogInfo("\t\tfound: " + Name);
      return true;
    }
  }
  LogInfo("\t\tnot found");
  return false;
}

// Walks from "/", keeping each name that exists as spelled and otherwise asking its folder for a
// case-insensitive match, so "/Home/U/Docs" can become "/home/u/docs". Path changes only on
// success; any name without a match gives false.
bool TDriveHandler::ResolveCaseInsensitivePath(std::string& Path) {
  LogInfo("\ttrying to get case insensitive name");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= Path.size()) {
    const std::size_t slash = Path.find('/', start);
    const std::size_t end = slash == std::string::npos ? Path.size() : slash;
    if (end > start) parts.push_back(Path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string current = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string candidate = IncludeTrailingSlash(current) + parts[i];
    if (PathExists(candidate)) {
      current = candidate;
      continue;
    }
    std::string name = parts[i];
    // Every name but the last must be a directory; the last may be any entry.
    if (!FindEntryIgnoringCase(current, name, i + 1 < parts.size())) return false;
    current = IncludeTrailingSlash(current) + name;
  }
  Path = current;
  return true;
}

// Uses the real name stored in the file's context. Without one, Path is emptied and false is
// returned.
bool TDriveHandler::GetRealName(const fskit::TFileInfo* Info, std::string& Path) {
  const auto* context = Info ? static_cast<const TSftpFileContext*>(Info->UserContext) : nullptr;
  if (context && !context->RealName.empty()) {
    Path = context->RealName;
    return true;
  }
  Path.clear();
  return false;
}

// With case lookup, a real name already resolved for this file is used; otherwise the volume path
// is converted.
std::string TDriveHandler::ContextServerPath(const fskit::TFileInfo* Info, const std::string& FileName) {
  std::string path;
  if (NeedsCaseLookup() && GetRealName(Info, path)) return path;
  return ToServerPath(FileName);
}

void TDriveHandler::SetRealName(fskit::TFileInfo* Info, const std::string& Path) {
  if (auto* context = Info ? static_cast<TSftpFileContext*>(Info->UserContext) : nullptr) context->RealName = Path;
}

void TDriveHandler::LogRealName(const std::string& Prefix, const fskit::TFileInfo* Info) {
  std::string real;
  if (NeedsCaseLookup() && GetRealName(Info, real)) LogInfo(Prefix + real);
}

// Stat follows the link, so the answer describes its target. Any status error, a missing target
// included, gives Unknown with zero sizes. Targets of unknown type count as files.
TDriveHandler::TSymlinkTarget TDriveHandler::ProbeSymlinkTarget(const std::string& Path, std::int64_t& Size,
                                                                 std::int64_t& AllocationSize, std::uint32_t* Mode) {
  Size = 0;
  AllocationSize = 0;
  if (Mode) *Mode = 0;
  const std::string serverPath = ToServerPath(Path);
  sftp::TSftpAttributes target;
  try {
    target = FClient->Session().Stat(serverPath, {TSftpAttributeKind::Size, TSftpAttributeKind::ASize,
                                                  TSftpAttributeKind::Permissions});
  } catch (const sftp::ESftpStatusError&) {
    ResetKeepAliveTimer();
    return TSymlinkTarget::Unknown;
  }
  ResetKeepAliveTimer();
  if (Mode) *Mode = PermissionBits(target);
  switch (target.FileType) {
    case TSftpFileType::File:
    case TSftpFileType::Unknown:
      Size = static_cast<std::int64_t>(target.Size);
      AllocationSize = static_cast<std::int64_t>(target.AllocationSize);
      return TSymlinkTarget::File;
    case TSftpFileType::Directory: return TSymlinkTarget::Directory;
    default: return TSymlinkTarget::Unknown;
  }
}

// When the exact path is missing and case lookup is on, the resolved spelling replaces Path and is
// checked once more. Any other error, a failed resolve or a second failure goes to the caller.
bool TDriveHandler::IsSymlinkPath(std::string& Path) {
  sftp::TSftpAttributes record;
  try {
    record = FClient->Session().LStat(Path, sftp::TSftpAttributeKinds{});
  } catch (const sftp::ESftpStatusError& E) {
    std::string resolved = Path;
    if (!(NeedsCaseLookup() && E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE) &&
          ResolveCaseInsensitivePath(resolved)))
      throw;
    Path = resolved;
    record = FClient->Session().LStat(Path, sftp::TSftpAttributeKinds{});
  }
  ResetKeepAliveTimer();
  return record.FileType == TSftpFileType::Symblink;
}

// Request runs at most twice: first with Path as given, then with the resolved spelling after a
// not-found error. Path keeps the spelling used last.
void TDriveHandler::WithCaseRetry(std::string& Path, const std::function<void(const std::string&)>& Request) {
  try {
    Request(Path);
  } catch (const sftp::ESftpStatusError& E) {
    if (!(NeedsCaseLookup() && E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE))) throw;
    std::string resolved = Path;
    if (!ResolveCaseInsensitivePath(resolved)) throw;
    Path = resolved;
    Request(Path);
  }
}

// The handle is always closed in the background. After a failed read it is closed only while the
// session is still usable, and left-out names are logged either way.
std::vector<sftp::TSftpName> TDriveHandler::ListOpenDirectory(const sftp::TBytes& Handle) {
  sftp::TSftpSession& session = FClient->Session();
  // Nothing of a directory is lost when its close fails, so the listing does not wait for it.
  const auto closeLater = [&session, &Handle] {
    session.CloseLater(Handle, [hex = HexBytes(Handle)](const std::exception& E) {
      LogWarning("\tclosing directory handle " + hex + " failed: " + ErrorDescription(E));
    });
  };
  std::vector<sftp::TSftpName> entries;
  // Names holding "/" or NUL never reach the volume: the session leaves them out.
  const auto logLeftOut = [&session] { LogLeftOutNames(session.TakeLeftOutNames()); };
  try {
    entries = session.ReadDirectoryAll(Handle);
    logLeftOut();
  } catch (...) {
    logLeftOut();
    if (session.IsUsable()) {
      try {
        closeLater();
      } catch (const std::exception&) {
        // The listing's own error is the one to report.
      }
    }
    throw;
  }
  closeLater();
  return entries;
}

// A directory opened with a handle gives that handle up to its first listing, so later listings
// open the folder by name.
std::vector<sftp::TSftpName> TDriveHandler::ListWithCaseRetry(std::string& Path, fskit::TFileInfo* Info) {
  auto* context = Info ? static_cast<TSftpFileContext*>(Info->UserContext) : nullptr;
  if (context && context->IsDirectory() && !context->Handle.empty()) {
    // The handle the directory was opened with serves its first listing and is closed after
    // it: a listing by name would open the same directory a second time.
    const sftp::TBytes handle = std::move(context->Handle);
    context->Handle.clear();
    // The handle is used only if the path is still the one it was opened with; otherwise it is
    // closed in the background.
    if (context->HandlePath == Path) {
      LogInfo("\tlisting through the directory's handle");
      return ListOpenDirectory(handle);
    }
    // The server names a handle's entries by the path it was opened with: once the folder or
    // one above it moved, it finds none of them.
    LogInfo("\tthe directory moved since it was opened; listing by name");
    FClient->Session().CloseLater(handle, [hex = HexBytes(handle)](const std::exception& E) {
      LogWarning("\tclosing directory handle " + hex + " failed: " + ErrorDescription(E));
    });
  }
  sftp::TBytes handle;
  try {
    handle = FClient->Session().OpenDirectory(Path);
  } catch (const sftp::ESftpStatusError& E) {
    std::string resolved = Path;
    if (!(NeedsCaseLookup() && E.Code() == static_cast<int>(sftp::SSH_FX_NO_SUCH_FILE) &&
          ResolveCaseInsensitivePath(resolved)))
      throw;
    Path = resolved;
    // The resolved spelling is stored in the file's context, so ContextServerPath uses it for
    // later calls on this file.
    SetRealName(Info, Path);
    handle = FClient->Session().OpenDirectory(Path);
  }
  return ListOpenDirectory(handle);
}

}  // namespace ferrodisk
