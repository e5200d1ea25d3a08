// The SFTP packet codec: pure functions from bytes to values and back, for versions 3 to 6.
// Every read is bounds-checked; malformed input throws EProtocolError and never over-reads or
// allocates more than the packet holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/SftpErrors.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk::sftp {

// Largest packet accepted from a server: a 256 KiB data block plus headers.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024 + 4096;
// Largest block the client asks for or sends in one request.
inline constexpr std::uint32_t kMaxBlockSize = 256 * 1024;

class TSftpReader {
 public:
  TSftpReader(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  explicit TSftpReader(const TBytes& b) : TSftpReader(b.data(), b.size()) {}

  std::uint8_t Byte();
  bool Bool() { return Byte() != 0; }
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  // A length-prefixed string; the view points into the packet.
  std::string_view StringView();
  std::string String() { return std::string(StringView()); }
  // A string that must be valid UTF-8.
  std::string Utf8String();
  std::size_t Remaining() const { return FSize - FPos; }
  bool AtEnd() const { return FPos == FSize; }
  // Throws unless at least n more bytes are present (used to cap counts before allocating).
  void Need(std::size_t n) const;

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

class TSftpWriter {
 public:
  // A packet of the given type; id is written unless the type is INIT/VERSION.
  TSftpWriter(std::uint8_t type, std::uint32_t id);
  TSftpWriter& Byte(std::uint8_t v);
  TSftpWriter& Bool(bool v) { return Byte(v ? 1 : 0); }
  TSftpWriter& U32(std::uint32_t v);
  TSftpWriter& U64(std::uint64_t v);
  TSftpWriter& String(std::string_view s);
  TSftpWriter& String(const std::uint8_t* p, std::size_t n);
  // The packet with its length prefix filled in.
  const TBytes& Finish();

 private:
  TBytes FBuf;
};

// A whole packet: type, request id (the version for VERSION) and the bytes after them.
struct TSftpPacket {
  std::uint8_t Type = 0;
  std::uint32_t Id = 0;
  TBytes Payload;
};

// Takes one packet from the front of a receive buffer. Returns nothing when the buffer does not
// hold a whole packet yet; consumed is then 0. Throws on a length of 0 or above kMaxPacketLength.
std::optional<TSftpPacket> SplitPacket(const std::uint8_t* data, std::size_t size, std::size_t& consumed);

struct TSftpVersionReply {
  std::uint32_t Version = 0;
  std::vector<std::pair<std::string, std::string>> Extensions;  // name, raw data
};
TSftpVersionReply DecodeVersion(const TSftpPacket& packet);

struct TSftpStatus {
  std::uint32_t Code = 0;
  std::string Message;  // UTF-8 (invalid bytes replaced)
  std::string Language;
};
TSftpStatus DecodeStatus(const TBytes& payload);
// Throws the ESftpStatusError of a STATUS payload: its message, or the code's text without one.
[[noreturn]] void ThrowStatus(const TBytes& payload);

// One NAME entry before file-name conversion.
struct TSftpRawName {
  std::string Name;      // server bytes
  std::string LongName;  // v3 only
  TSftpAttributes Attributes;
};
std::vector<TSftpRawName> DecodeName(const TBytes& payload, int version);
TSftpAttributes DecodeAttributesPacket(const TBytes& payload, int version);

// Attribute records.
TSftpAttributes DecodeAttributes(TSftpReader& r, int version);
// Throws std::invalid_argument for a record the version cannot express faithfully (v3 with
// only one of ATime/MTime, a time out of the 32-bit range, one of Owner/Group alone).
// Kinds the version has no field for are left out.
void EncodeAttributes(TSftpWriter& w, const TSftpAttributes& a, int version);

// Attribute kinds <-> wire flags of a version (kinds without a field in it are dropped).
std::uint32_t AttributeKindsToWire(TSftpAttributeKinds kinds, int version);
TSftpAttributeKinds WireToAttributeKinds(std::uint32_t flags, int version);
// Every kind a version can carry.
TSftpAttributeKinds KindsOfVersion(int version);

// Open flags: v3/v4 give {pflags, 0}; v5/v6 give {desired-access, flags}.
struct TSftpOpenWire {
  std::uint32_t First = 0;
  std::uint32_t Second = 0;
};
TSftpOpenWire EncodeOpenFlags(TSftpOpenModes modes, TSftpOpenLocks locks, int version);

// Extension payloads.
TSftpSupported DecodeSupported(std::string_view data);   // "supported" (v5)
TSftpSupported DecodeSupported2(std::string_view data);  // "supported2" (v6)
TSftpVendorId DecodeVendorId(std::string_view data);
TSftpSpaceAvailable DecodeSpaceAvailable(const TBytes& payload);
TSftpStatVfs DecodeStatVfs(const TBytes& payload);
TSftpLimits DecodeLimits(const TBytes& payload);
// "versions": "3,4,5,6" -> the listed numbers in 0..6 (others ignored).
std::vector<int> DecodeVersionsList(std::string_view data);

bool IsValidUtf8(std::string_view s);
// Replaces invalid UTF-8 sequences (server messages that are only shown).
std::string SanitizeUtf8(std::string_view s);
// A directory entry name must be one path component: non-empty, no "/" and no NUL.
bool IsEntryName(std::string_view name);
// Throws EProtocolError unless IsEntryName.
void CheckEntryName(std::string_view name);

}  // namespace ferrodisk::sftp
