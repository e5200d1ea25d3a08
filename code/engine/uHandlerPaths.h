// What the file-system callbacks share without needing a handler: attribute, time and error
// conversions, the listing mask, the log formatters and the enumeration context.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fskit/FsKit.h"
#include "sftp/SftpSession.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk {

// How long the drive shows what it learnt of names, attributes and listings without asking the
// server again. What changes through the drive is dropped at once; this bounds how long a change
// made by another client of the server stays unseen.
inline constexpr std::chrono::milliseconds kFileInfoCacheTime{5000};

// Control codes the keep-alive timer posts to the volume.
inline constexpr std::uint32_t kFsctlProcessServerData = 0x00092584;
inline constexpr std::uint32_t kFsctlSendKeepAlive = 0x00092588;

// Windows attributes of an SFTP attribute record (attrib-bits, link, directory, NORMAL).
std::uint32_t SftpToWindowsAttributes(const sftp::TSftpAttributes& Record);

// The Windows error code an SFTP status maps to; 0 for SSH_FX_OK.
std::uint32_t SftpStatusToWindowsError(std::uint32_t Status);

// "[EClass] (0x0000274C = 10060) message" for library errors with a code, else "[EClass] message".
std::string ErrorDescription(const std::exception& E);

// One server time as the volume shows it: truncated to the second when ClearMs, then moved back
// by OffsetMinutes. 0 when the server did not send it.
fskit::TFileTime ServerFileTime(bool Present, std::int64_t Seconds, std::uint32_t Nanoseconds, bool ClearMs,
                                std::int32_t OffsetMinutes);

// The last name of a volume path, spelt as on the server ("\\d\\a/b" gives "a\\b").
std::string LastServerName(const std::string& VolumePath);

// Windows search pattern: alternatives split at "|", "*" any run, "?" one character, ASCII
// letters without regard to case. An empty mask matches nothing.
bool MaskMatches(const std::string& Name, const std::string& Mask);

// The attribute kinds a file's information is asked with.
sftp::TSftpAttributeKinds FileInfoKinds();

// The POSIX permission bits (0 when the server sent none).
std::uint32_t PermissionBits(const sftp::TSftpAttributes& Record);

// --- log formatters ---
// One warning for each name of a listing that a Linux folder cannot hold.
void LogLeftOutNames(std::vector<std::string> Names);
std::string HexBytes(const sftp::TBytes& Bytes);
std::string FormatAccessRights(const sftp::TSftpAttributes& Record);
std::string AuthTypeName(std::uint32_t Bit);
std::string FormatAuthTypes(std::uint32_t Set);
std::string FormatOpenModes(sftp::TSftpOpenModes Set);
// Bit n stands for SFTPv<n>.
std::string FormatVersions(std::uint32_t Set);
std::string FormatAttribBits(const sftp::TSftpAttributes& Record);
std::string FormatSupportedAttributes(sftp::TSftpAttributeKinds Set);

// One directory search: the server's listing, handed out one entry per call.
class TSftpEnumContext {
 public:
  TSftpEnumContext() = default;
  ~TSftpEnumContext() { ClearList(); }
  TSftpEnumContext(const TSftpEnumContext&) = delete;
  TSftpEnumContext& operator=(const TSftpEnumContext&) = delete;

  void ClearList();
  bool NextItem();
  const sftp::TSftpName* Current() const { return FCurrent; }
  int Index() const { return FIndex; }
  std::vector<sftp::TSftpName>& List() { return FList; }
  // Seconds its entries stay fresh when they came from a listing made earlier; -1 = just listed.
  double FreshFor = -1;

 private:
  const sftp::TSftpName* FCurrent = nullptr;
  int FIndex = -1;
  std::vector<sftp::TSftpName> FList;
};

// The names a folder holds as far as the drive knows: those of a listing made lately, none in a
// folder it made itself, and every name created through the drive in it since, less those
// removed or renamed away through it. Two questions are answered from it, each only a hint:
// - Absent: any other name is known absent for what is left of the cache time of that listing
//   or mkdir, so the lookup that comes before each create (tar, cp -r) needs no request. Names
//   the drive did not create are asked for once that time is over.
// - KnownEmpty: a folder a program just emptied (rm -rf) needs no second listing before its
//   RMDIR. A folder that still holds entries is refused by the server, which the drive then
//   reports as ENOTEMPTY, so this may trust what it knows for longer than the kernel's cache.
// Volume paths. Dispatcher thread only.
class TKnownNames {
 public:
  using TClock = std::chrono::steady_clock;
  // How long what is known answers KnownEmpty (Absent: kFileInfoCacheTime).
  static constexpr std::chrono::seconds kEmptyAge{30};
  // Folders and names per folder remembered at most (the oldest known goes first).
  static constexpr std::size_t kMaxFolders = 64;
  static constexpr std::size_t kMaxNames = 4096;

  void Listed(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries, TClock::time_point At);
  // A folder made through the drive, empty at At.
  void Created(const std::string& Folder, TClock::time_point At);
  // Path may exist from now on (a create, link or rename to it is being sent); what was known
  // of a folder at Path is forgotten.
  void Added(const std::string& Path);
  // Path was removed or renamed away through the drive; what was known of a folder at Path is
  // forgotten.
  void Removed(const std::string& Path);
  // Path's folder is known within kFileInfoCacheTime and Path is not among its names; FreshFor
  // gets the seconds left.
  bool Absent(const std::string& Path, TClock::time_point Now, double& FreshFor) const;
  // Folder is known within kEmptyAge and holds no name.
  bool KnownEmpty(const std::string& Folder, TClock::time_point Now) const;
  void Clear() { FFolders.clear(); }

 private:
  struct TFolder {
    std::set<std::string> Names;
    TClock::time_point At;
  };
  void Forget(const std::string& Path);  // Path's own folder and those below it
  TFolder& Make(const std::string& Folder, TClock::time_point At);
  std::map<std::string, TFolder> FFolders;
};

// Listings the drive made lately, by volume path, and the folders it lists ahead of the program
// (the sub-folders of a folder just listed: a program walking a tree opens them next, and their
// round trips then overlap). A listing serves a folder opened again within kFileInfoCacheTime
// unless a change through the drive touched the folder. Dispatcher thread only.
class TFolderListings {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFolders = 64;
  static constexpr std::size_t kMaxNames = 4096;
  // Listings asked ahead at once at most, and per folder listed.
  static constexpr std::size_t kMaxAhead = 32;

  // Lists Folder (its server path ServerPath) in the background unless it is known or asked.
  void ListAhead(sftp::TSftpSession& Session, const std::string& Folder, const std::string& ServerPath,
                 TClock::time_point Now);
  // Whether a fresh listing of Folder is known; waits for one asked ahead (a listing asked
  // ahead that failed is forgotten: the caller asks again and meets the error itself).
  bool Ready(sftp::TSftpSession& Session, const std::string& Folder, TClock::time_point Now);
  // The entries of a fresh listing of Folder, as Ready, the seconds they stay fresh and the
  // names the listing left out.
  bool Find(sftp::TSftpSession& Session, const std::string& Folder, TClock::time_point Now,
            std::vector<sftp::TSftpName>& Entries, double& FreshFor, std::vector<std::string>& LeftOut);
  void Store(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries, TClock::time_point Now,
             std::vector<std::string> LeftOut = {});
  // The entry of Path (a volume path) in a fresh listing of its folder; null when none is known.
  const sftp::TSftpName* Entry(const std::string& Path, TClock::time_point Now, double& FreshFor);
  // A change through the drive at Path: the listings of its folder and of the folder above (which
  // holds the folder's time), its own and those below go; Path may exist from now on.
  void Changed(const std::string& Path);
  // The data or attributes of the object at Path changed: the listings that show them go (its
  // folder's, and its own when it is a folder).
  void Touched(const std::string& Path);
  // Everything: a file's data or attributes changed, which its other names (hard links) in any
  // folder share. The names known stay: no name came or went.
  void Clear() {
    FFolders.clear();
    FAhead.clear();
  }
  // The names each folder may hold (TKnownNames), kept with the listings.
  TKnownNames& Names() { return FNames; }

 private:
  struct TListing {
    std::vector<sftp::TSftpName> Entries;
    TClock::time_point ListedAt;
    std::vector<std::string> LeftOut;
  };
  struct TAhead {
    std::uint64_t Session = 0;  // the session's serial
    std::shared_ptr<sftp::TSftpSession::TDirectoryRead> Job;
    TClock::time_point AskedAt;
  };
  void Prune(TClock::time_point Now);
  std::map<std::string, TListing> FFolders;
  std::map<std::string, TAhead> FAhead;
  TKnownNames FNames;
};

}  // namespace ferrodisk
