// Protocol constants and value types of the SFTP client, versions 3 to 6.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrodisk::sftp {

using TBytes = std::vector<std::uint8_t>;

// Packet types.
enum : std::uint8_t {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,  // v3..v5
  SSH_FXP_LINK = 21,     // v6
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

// Status codes (v6 numbering; lower versions use a prefix of it).
enum : std::uint32_t {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
  SSH_FX_INVALID_HANDLE = 9,
  SSH_FX_NO_SUCH_PATH = 10,
  SSH_FX_FILE_ALREADY_EXISTS = 11,
  SSH_FX_WRITE_PROTECT = 12,
  SSH_FX_NO_MEDIA = 13,
  SSH_FX_NO_SPACE_ON_FILESYSTEM = 14,
  SSH_FX_QUOTA_EXCEEDED = 15,
  SSH_FX_UNKNOWN_PRINCIPAL = 16,
  SSH_FX_LOCK_CONFLICT = 17,
  SSH_FX_DIR_NOT_EMPTY = 18,
  SSH_FX_NOT_A_DIRECTORY = 19,
  SSH_FX_INVALID_FILENAME = 20,
  SSH_FX_LINK_LOOP = 21,
  SSH_FX_CANNOT_DELETE = 22,
  SSH_FX_INVALID_PARAMETER = 23,
  SSH_FX_FILE_IS_A_DIRECTORY = 24,
  SSH_FX_BYTE_RANGE_LOCK_CONFLICT = 25,
  SSH_FX_BYTE_RANGE_LOCK_REFUSED = 26,
  SSH_FX_DELETE_PENDING = 27,
  SSH_FX_FILE_CORRUPT = 28,
  SSH_FX_OWNER_INVALID = 29,
  SSH_FX_GROUP_INVALID = 30,
  SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK = 31,
};

// Attribute flags on the wire. v3 uses SIZE, UIDGID, PERMISSIONS, ACMODTIME, EXTENDED.
enum : std::uint32_t {
  SSH_FILEXFER_ATTR_SIZE = 0x00000001,
  SSH_FILEXFER_ATTR_UIDGID = 0x00000002,  // v3
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008,  // v3
  SSH_FILEXFER_ATTR_ACCESSTIME = 0x00000008,  // v4+
  SSH_FILEXFER_ATTR_CREATETIME = 0x00000010,
  SSH_FILEXFER_ATTR_MODIFYTIME = 0x00000020,
  SSH_FILEXFER_ATTR_ACL = 0x00000040,
  SSH_FILEXFER_ATTR_OWNERGROUP = 0x00000080,
  SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x00000100,
  SSH_FILEXFER_ATTR_BITS = 0x00000200,  // v5+
  SSH_FILEXFER_ATTR_ALLOCATION_SIZE = 0x00000400,  // v6
  SSH_FILEXFER_ATTR_TEXT_HINT = 0x00000800,
  SSH_FILEXFER_ATTR_MIME_TYPE = 0x00001000,
  SSH_FILEXFER_ATTR_LINK_COUNT = 0x00002000,
  SSH_FILEXFER_ATTR_UNTRANSLATED_NAME = 0x00004000,
  SSH_FILEXFER_ATTR_CTIME = 0x00008000,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

// File types on the wire (v4+).
enum : std::uint8_t {
  SSH_FILEXFER_TYPE_REGULAR = 1,
  SSH_FILEXFER_TYPE_DIRECTORY = 2,
  SSH_FILEXFER_TYPE_SYMLINK = 3,
  SSH_FILEXFER_TYPE_SPECIAL = 4,
  SSH_FILEXFER_TYPE_UNKNOWN = 5,
  SSH_FILEXFER_TYPE_SOCKET = 6,  // v5+
  SSH_FILEXFER_TYPE_CHAR_DEVICE = 7,
  SSH_FILEXFER_TYPE_BLOCK_DEVICE = 8,
  SSH_FILEXFER_TYPE_FIFO = 9,
};

// Attrib-bits (v5+).
enum : std::uint32_t {
  SSH_FILEXFER_ATTR_FLAGS_READONLY = 0x1,
  SSH_FILEXFER_ATTR_FLAGS_SYSTEM = 0x2,
  SSH_FILEXFER_ATTR_FLAGS_HIDDEN = 0x4,
  SSH_FILEXFER_ATTR_FLAGS_CASE_INSENSITIVE = 0x8,
  SSH_FILEXFER_ATTR_FLAGS_ARCHIVE = 0x10,
  SSH_FILEXFER_ATTR_FLAGS_ENCRYPTED = 0x20,
  SSH_FILEXFER_ATTR_FLAGS_COMPRESSED = 0x40,
  SSH_FILEXFER_ATTR_FLAGS_SPARSE = 0x80,
};

// v3/v4 open flags.
enum : std::uint32_t {
  SSH_FXF_READ = 0x1,
  SSH_FXF_WRITE = 0x2,
  SSH_FXF_APPEND = 0x4,
  SSH_FXF_CREAT = 0x8,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
  SSH_FXF_TEXT = 0x40,  // v4
};

// v5/v6 open: disposition and flags.
enum : std::uint32_t {
  SSH_FXF_CREATE_NEW = 0,
  SSH_FXF_CREATE_TRUNCATE = 1,
  SSH_FXF_OPEN_EXISTING = 2,
  SSH_FXF_OPEN_OR_CREATE = 3,
  SSH_FXF_TRUNCATE_EXISTING = 4,
  SSH_FXF_APPEND_DATA = 0x8,
  SSH_FXF_APPEND_DATA_ATOMIC = 0x10,
  SSH_FXF_TEXT_MODE = 0x20,
  SSH_FXF_BLOCK_READ = 0x40,
  SSH_FXF_BLOCK_WRITE = 0x80,
  SSH_FXF_BLOCK_DELETE = 0x100,
  SSH_FXF_BLOCK_ADVISORY = 0x200,  // v6
  SSH_FXF_NOFOLLOW = 0x400,        // v6
  SSH_FXF_DELETE_ON_CLOSE = 0x800,  // v6
};

// ACE access mask bits used by v5/v6 open.
enum : std::uint32_t {
  ACE4_READ_DATA = 0x1,
  ACE4_WRITE_DATA = 0x2,
  ACE4_APPEND_DATA = 0x4,
  ACE4_READ_NAMED_ATTRS = 0x8,
  ACE4_WRITE_NAMED_ATTRS = 0x10,
  ACE4_EXECUTE = 0x20,
  ACE4_READ_ATTRIBUTES = 0x80,
  ACE4_WRITE_ATTRIBUTES = 0x100,
  ACE4_DELETE = 0x10000,
  ACE4_READ_ACL = 0x20000,
  ACE4_SYNCHRONIZE = 0x100000,
};

// v5+ rename flags.
enum : std::uint32_t {
  SSH_FXF_RENAME_OVERWRITE = 0x1,
  SSH_FXF_RENAME_ATOMIC = 0x2,
  SSH_FXF_RENAME_NATIVE = 0x4,
};

// Library error codes in the connection-layer range: the handler treats them as a lost connection.
inline constexpr int kSftpRequestTimedOut = 10060;
inline constexpr int kSftpSessionBroken = 10053;

// Kinds of attribute a record carries, in this order.
enum class TSftpAttributeKind : int {
  Size, Owner, Group, UID, GID, Permissions, ATime, MTime, CTime, SubSeconds, AttribBits, ACL,
  Extended, CATime, ASize, TextHint, MimeType, LinkCount, UName
};

class TSftpAttributeKinds {
 public:
  constexpr TSftpAttributeKinds() = default;
  constexpr TSftpAttributeKinds(std::initializer_list<TSftpAttributeKind> kinds) {
    for (auto k : kinds) Include(k);
  }
  static constexpr TSftpAttributeKinds FromMask(std::uint32_t mask) {
    TSftpAttributeKinds r;
    r.FBits = mask & kAllMask;
    return r;
  }
  static constexpr TSftpAttributeKinds All() { return FromMask(kAllMask); }
  constexpr bool Has(TSftpAttributeKind k) const { return (FBits >> static_cast<int>(k)) & 1u; }
  constexpr void Include(TSftpAttributeKind k) { FBits |= 1u << static_cast<int>(k); }
  constexpr void Exclude(TSftpAttributeKind k) { FBits &= ~(1u << static_cast<int>(k)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr std::uint32_t Mask() const { return FBits; }
  constexpr TSftpAttributeKinds operator&(TSftpAttributeKinds o) const { return FromMask(FBits & o.FBits); }
  constexpr TSftpAttributeKinds operator|(TSftpAttributeKinds o) const { return FromMask(FBits | o.FBits); }
  constexpr bool operator==(const TSftpAttributeKinds&) const = default;

 private:
  static constexpr std::uint32_t kAllMask = (1u << 19) - 1;
  std::uint32_t FBits = 0;
};

// Names of the kinds as logs show them ("Size", "Owner", ...).
const char* AttributeKindName(TSftpAttributeKind kind);

enum class TSftpFileType : int { File, Directory, Symblink, Special, Unknown, Socket, CharDevice, BlockDevice, FIFO };
const char* FileTypeName(TSftpFileType type);

// One attribute record. Times are seconds since 1970 UTC plus nanoseconds (SubSeconds).
struct TSftpAttributes {
  TSftpAttributeKinds Kinds;
  TSftpFileType FileType = TSftpFileType::Unknown;
  std::uint64_t Size = 0;
  std::uint64_t AllocationSize = 0;
  std::uint32_t UID = 0, GID = 0;
  std::string Owner, Group;  // UTF-8
  std::uint32_t Permissions = 0;  // POSIX mode bits including the type bits when known
  std::int64_t ATime = 0, MTime = 0, CTime = 0, CATime = 0;  // CTime = creation, CATime = change
  std::uint32_t ATimeNs = 0, MTimeNs = 0, CTimeNs = 0, CATimeNs = 0;
  std::uint32_t AttribBits = 0, AttribBitsValid = 0;
  std::uint8_t TextHint = 0;
  std::string MimeType;
  std::uint32_t LinkCount = 0;
  std::string UntranslatedName;
  TBytes ACL;  // raw
  std::vector<std::pair<std::string, std::string>> Extended;

  void Set(TSftpAttributeKind k) { Kinds.Include(k); }
  bool Has(TSftpAttributeKind k) const { return Kinds.Has(k); }
  bool operator==(const TSftpAttributes&) const = default;
};

// The set of SFTP open modes, in this bit order.
enum class TSftpOpenMode : int { Read, Write, Append, Create, Truncate, Excl, Text, OpenOrCreate, AppendAtomic, NoFollow, DeleteOnClose };
using TSftpOpenModes = std::uint32_t;  // bit (1 << TSftpOpenMode)
constexpr TSftpOpenModes OpenMode(TSftpOpenMode m) { return 1u << static_cast<int>(m); }
constexpr TSftpOpenModes operator|(TSftpOpenMode a, TSftpOpenMode b) { return OpenMode(a) | OpenMode(b); }

enum class TSftpOpenLock : int { ReadLock, WriteLock, DeleteLock, BlockAdvisory };
using TSftpOpenLocks = std::uint32_t;
constexpr TSftpOpenLocks OpenLock(TSftpOpenLock l) { return 1u << static_cast<int>(l); }

// Reply of the "space-available" extension.
struct TSftpSpaceAvailable {
  std::uint64_t BytesOnDevice = 0, UnusedBytesOnDevice = 0, BytesAvailableToUser = 0, UnusedBytesAvailableToUser = 0;
  std::uint32_t BytesPerAllocationUnit = 0;
};

// Reply of "statvfs@openssh.com".
struct TSftpStatVfs {
  std::uint64_t BlockSize = 0, FragmentSize = 0, Blocks = 0, FreeBlocks = 0, AvailableBlocks = 0;
  std::uint64_t Files = 0, FreeFiles = 0, AvailableFiles = 0, FsId = 0, Flags = 0, NameMax = 0;
};

// Reply of "limits@openssh.com" (0 = no limit announced).
struct TSftpLimits {
  std::uint64_t MaxPacketLength = 0, MaxReadLength = 0, MaxWriteLength = 0, MaxOpenHandles = 0;
};

// Contents of the "supported" (v5) or "supported2" (v6) extension.
struct TSftpSupported {
  std::uint32_t AttributeMask = 0;  // wire flags
  std::uint32_t AttributeBits = 0;
  std::uint32_t OpenFlags = 0;
  std::uint32_t AccessMask = 0;
  std::uint32_t MaxReadSize = 0;
  std::uint16_t OpenBlockVector = 0, BlockVector = 0;  // supported2 only
  std::vector<std::string> AttribExtensions;           // supported2 only
  std::vector<std::string> Extensions;
};

struct TSftpVendorId {
  std::string VendorName, ProductName, ProductVersion;
  std::uint64_t BuildNumber = 0;
};

// One entry of a directory listing or of a NAME reply; names already in UTF-8.
struct TSftpName {
  std::string Name;
  std::string LongName;  // v3 only
  TSftpAttributes Attributes;
};

// One line of the request trace (no paths, no data: safe for a dump file).
struct TSftpTrace {
  bool Outgoing = true;
  std::uint32_t Id = 0;
  std::uint8_t Type = 0;        // packet type
  std::uint32_t Length = 0;     // payload length
  std::uint32_t Status = 0;     // SFTP status of a STATUS reply, else 0
  std::uint64_t RoundTripUs = 0;  // replies only
};

const char* PacketTypeName(std::uint8_t type);
const char* StatusText(std::uint32_t status);

}  // namespace ferrodisk::sftp
