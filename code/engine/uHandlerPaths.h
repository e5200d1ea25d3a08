// What the file-system callbacks share without needing a handler: attribute, time and error
// conversions, the listing mask, the log formatters and the enumeration context.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fskit/FsKit.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk {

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

// The POSIX permission bits (0 when the server sent none).
std::uint32_t PermissionBits(const sftp::TSftpAttributes& Record);

// --- log formatters ---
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

 private:
  const sftp::TSftpName* FCurrent = nullptr;
  int FIndex = -1;
  std::vector<sftp::TSftpName> FList;
};

}  // namespace ferrodisk
