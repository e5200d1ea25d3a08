/*
 * Encodes and decodes SFTP wire data. It covers big-endian integers and length-prefixed strings
 * through TSftpReader and TSftpWriter, packet framing, VERSION, STATUS and NAME replies, attribute
 * blocks in the v3 and v4+ layouts, open flags, extension replies and UTF-8 checks. Every read
 * goes through Need, so reading past the end, or a count larger than the bytes left, throws
 * EProtocolError before anything is allocated. The writer keeps four bytes for the length, and
 * Finish fills them in.
 */
#include "sftp/SftpCodec.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ferrodisk::sftp {

namespace {

// Every decoding failure in this file ends here as an EProtocolError with this prefix.
[[noreturn]] void Malformed(const char* what) { throw EProtocolError(std::string("Malformed SFTP packet: ") + what); }

}  // namespace

// ---- reader -------------------------------------------------------------------------------

void TSftpReader::Need(std::size_t n) const {
  // Written as a subtraction so a huge n cannot overflow; it relies on FPos never passing FSize.
  // For example, FSize 10 and FPos 8 with n 4 gives 4 > 2, which throws.
  if (n > FSize - FPos) Malformed("truncated");
}

std::uint8_t TSftpReader::Byte() {
  Need(1);
  return FData[FPos++];
}

std::uint16_t TSftpReader::U16() {
  Need(2);
  // Big-endian: the first byte is the high one.
  std::uint16_t v = static_cast<std::uint16_t>((FData[FPos] << 8) | FData[FPos + 1]);
  FPos += 2;
  return v;
}

std::uint32_t TSftpReader::U32() {
  Need(4);
  std::uint32_t v = (std::uint32_t(FData[FPos]) << 24) | (std::uint32_t(FData[FPos + 1]) << 16) |
                    (std::uint32_t(FData[FPos + 2]) << 8) | std::uint32_t(FData[FPos + 3]);
  FPos += 4;
  return v;
}

std::uint64_t TSftpReader::U64() {
  std::uint64_t hi = U32();
  // The high word is read before the right-hand U32 runs, so the two halves keep wire order.
  return (hi << 32) | U32();
}

std::string_view TSftpReader::StringView() {
  std::uint32_t n = U32();
  Need(n);
  // The view borrows the reader's buffer and is valid only while that buffer lives.
  std::string_view v(reinterpret_cast<const char*>(FData + FPos), n);
  FPos += n;
  return v;
}

std::string TSftpReader::Utf8String() {
  auto v = StringView();
  // Invalid text is rejected here, where status messages are sanitised instead.
  if (!IsValidUtf8(v)) Malformed("invalid UTF-8 text");
  return std::string(v);
}

// ---- writer -------------------------------------------------------------------------------

TSftpWriter::TSftpWriter(std::uint8_t type, std::uint32_t id) {
  FBuf.reserve(64);
  // Four placeholder bytes for the packet length, written by Finish.
  FBuf.resize(4);
  FBuf.push_back(type);
  // INIT carries the version where other packets carry the id.
  U32(id);
}

TSftpWriter& TSftpWriter::Byte(std::uint8_t v) {
  FBuf.push_back(v);
  return *this;
}

TSftpWriter& TSftpWriter::U32(std::uint32_t v) {
  std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  FBuf.insert(FBuf.end(), b, b + 4);
  return *this;
}

TSftpWriter& TSftpWriter::U64(std::uint64_t v) {
  U32(std::uint32_t(v >> 32));
  return U32(std::uint32_t(v));
}

TSftpWriter& TSftpWriter::String(std::string_view s) {
  return String(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TSftpWriter& TSftpWriter::String(const std::uint8_t* p, std::size_t n) {
  // SFTP string lengths are 32-bit on the wire.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SFTP string too long");
  U32(static_cast<std::uint32_t>(n));
  FBuf.insert(FBuf.end(), p, p + n);
  return *this;
}

const TBytes& TSftpWriter::Finish() {
  // The length excludes its own four bytes. For example, a packet with only a type and an id has
  // FBuf size 9, so n is 5.
  std::uint32_t n = static_cast<std::uint32_t>(FBuf.size() - 4);
  FBuf[0] = std::uint8_t(n >> 24);
  FBuf[1] = std::uint8_t(n >> 16);
  FBuf[2] = std::uint8_t(n >> 8);
  FBuf[3] = std::uint8_t(n);
  return FBuf;
}

// ---- framing ------------------------------------------------------------------------------

std::optional<TSftpPacket> SplitPacket(const std::uint8_t* data, std::size_t size, std::size_t& consumed) {
  // consumed stays 0 unless a whole packet is returned.
  consumed = 0;
  if (size < 4) return std::nullopt;
  std::uint32_t len = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                      (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
  // A length under 5 cannot hold the type byte and the four-byte id.
  if (len < 5) Malformed("packet shorter than its header");
  if (len > kMaxPacketLength) Malformed("packet length over the limit");
  // size is at least 4 here, so the subtraction cannot wrap; nullopt means the caller needs more
  // bytes.
  if (size - 4 < len) return std::nullopt;
  TSftpPacket p;
  TSftpReader r(data + 4, len);
  p.Type = r.Byte();
  p.Id = r.U32();
  // The payload starts at offset 9: four length bytes, one type byte and four id bytes.
  p.Payload.assign(data + 9, data + 4 + len);
  consumed = 4 + std::size_t(len);
  return p;
}

TSftpVersionReply DecodeVersion(const TSftpPacket& packet) {
  if (packet.Type != SSH_FXP_VERSION) Malformed("expected VERSION");
  TSftpVersionReply v;
  // In VERSION the id field carries the protocol version.
  v.Version = packet.Id;
  TSftpReader r(packet.Payload);
  while (!r.AtEnd()) {
    // Extension pairs are read until the payload ends; a truncated pair throws.
    std::string name = r.String();
    std::string data = r.String();
    v.Extensions.emplace_back(std::move(name), std::move(data));
  }
  return v;
}

TSftpStatus DecodeStatus(const TBytes& payload) {
  TSftpReader r(payload);
  TSftpStatus s;
  s.Code = r.U32();
  // Some old v3 servers end the packet after the code.
  if (!r.AtEnd()) s.Message = SanitizeUtf8(r.StringView());
  if (!r.AtEnd()) s.Language = SanitizeUtf8(r.StringView());
  return s;
}

void ThrowStatus(const TBytes& payload) {
  TSftpStatus s = DecodeStatus(payload);
  // An empty server message falls back to the standard text for the code.
  throw ESftpStatusError(static_cast<int>(s.Code), s.Message.empty() ? StatusText(s.Code) : s.Message);
}

// ---- attributes ---------------------------------------------------------------------------

namespace {

// A kind is sent only from MinVersion on, and several kinds may share one wire flag.
struct KindFlag {
  TSftpAttributeKind Kind;
  std::uint32_t Flag;
  int MinVersion;
};

// v4+ mapping of kinds to wire flags.
constexpr KindFlag kKindFlags[] = {
    {TSftpAttributeKind::Size, SSH_FILEXFER_ATTR_SIZE, 4},
    {TSftpAttributeKind::Owner, SSH_FILEXFER_ATTR_OWNERGROUP, 4},
    {TSftpAttributeKind::Group, SSH_FILEXFER_ATTR_OWNERGROUP, 4},
    {TSftpAttributeKind::Permissions, SSH_FILEXFER_ATTR_PERMISSIONS, 4},
    {TSftpAttributeKind::ATime, SSH_FILEXFER_ATTR_ACCESSTIME, 4},
    {TSftpAttributeKind::MTime, SSH_FILEXFER_ATTR_MODIFYTIME, 4},
    {TSftpAttributeKind::CTime, SSH_FILEXFER_ATTR_CREATETIME, 4},
    {TSftpAttributeKind::SubSeconds, SSH_FILEXFER_ATTR_SUBSECOND_TIMES, 4},
    {TSftpAttributeKind::ACL, SSH_FILEXFER_ATTR_ACL, 4},
    {TSftpAttributeKind::Extended, SSH_FILEXFER_ATTR_EXTENDED, 4},
    {TSftpAttributeKind::AttribBits, SSH_FILEXFER_ATTR_BITS, 5},
    {TSftpAttributeKind::CATime, SSH_FILEXFER_ATTR_CTIME, 6},
    {TSftpAttributeKind::ASize, SSH_FILEXFER_ATTR_ALLOCATION_SIZE, 6},
    {TSftpAttributeKind::TextHint, SSH_FILEXFER_ATTR_TEXT_HINT, 6},
    {TSftpAttributeKind::MimeType, SSH_FILEXFER_ATTR_MIME_TYPE, 6},
    {TSftpAttributeKind::LinkCount, SSH_FILEXFER_ATTR_LINK_COUNT, 6},
    {TSftpAttributeKind::UName, SSH_FILEXFER_ATTR_UNTRANSLATED_NAME, 6},
};

// UID and GID share one flag, as do ATime and MTime, so setting either one brings in both.
constexpr KindFlag kKindFlagsV3[] = {
    {TSftpAttributeKind::Size, SSH_FILEXFER_ATTR_SIZE, 3},
    {TSftpAttributeKind::UID, SSH_FILEXFER_ATTR_UIDGID, 3},
    {TSftpAttributeKind::GID, SSH_FILEXFER_ATTR_UIDGID, 3},
    {TSftpAttributeKind::Permissions, SSH_FILEXFER_ATTR_PERMISSIONS, 3},
    {TSftpAttributeKind::ATime, SSH_FILEXFER_ATTR_ACMODTIME, 3},
    {TSftpAttributeKind::MTime, SSH_FILEXFER_ATTR_ACMODTIME, 3},
    {TSftpAttributeKind::Extended, SSH_FILEXFER_ATTR_EXTENDED, 3},
};

// Masks the file-type bits of a POSIX mode.
TSftpFileType TypeFromMode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0100000: return TSftpFileType::File;
    case 0040000: return TSftpFileType::Directory;
    case 0120000: return TSftpFileType::Symblink;
    case 0140000: return TSftpFileType::Socket;
    case 0020000: return TSftpFileType::CharDevice;
    case 0060000: return TSftpFileType::BlockDevice;
    case 0010000: return TSftpFileType::FIFO;
    default: return TSftpFileType::Unknown;
  }
}

TSftpFileType TypeFromWire(std::uint8_t t) {
  switch (t) {
    case SSH_FILEXFER_TYPE_REGULAR: return TSftpFileType::File;
    case SSH_FILEXFER_TYPE_DIRECTORY: return TSftpFileType::Directory;
    case SSH_FILEXFER_TYPE_SYMLINK: return TSftpFileType::Symblink;
    case SSH_FILEXFER_TYPE_SPECIAL: return TSftpFileType::Special;
    case SSH_FILEXFER_TYPE_SOCKET: return TSftpFileType::Socket;
    case SSH_FILEXFER_TYPE_CHAR_DEVICE: return TSftpFileType::CharDevice;
    case SSH_FILEXFER_TYPE_BLOCK_DEVICE: return TSftpFileType::BlockDevice;
    case SSH_FILEXFER_TYPE_FIFO: return TSftpFileType::FIFO;
    default: return TSftpFileType::Unknown;
  }
}

// Before v5, sockets, devices and FIFOs have no wire type of their own and go out as SPECIAL.
std::uint8_t TypeToWire(TSftpFileType t, int version) {
  switch (t) {
    case TSftpFileType::File: return SSH_FILEXFER_TYPE_REGULAR;
    case TSftpFileType::Directory: return SSH_FILEXFER_TYPE_DIRECTORY;
    case TSftpFileType::Symblink: return SSH_FILEXFER_TYPE_SYMLINK;
    case TSftpFileType::Special: return SSH_FILEXFER_TYPE_SPECIAL;
    case TSftpFileType::Unknown: return SSH_FILEXFER_TYPE_UNKNOWN;
    case TSftpFileType::Socket: return version >= 5 ? SSH_FILEXFER_TYPE_SOCKET : SSH_FILEXFER_TYPE_SPECIAL;
    case TSftpFileType::CharDevice: return version >= 5 ? SSH_FILEXFER_TYPE_CHAR_DEVICE : SSH_FILEXFER_TYPE_SPECIAL;
    case TSftpFileType::BlockDevice: return version >= 5 ? SSH_FILEXFER_TYPE_BLOCK_DEVICE : SSH_FILEXFER_TYPE_SPECIAL;
    case TSftpFileType::FIFO: return version >= 5 ? SSH_FILEXFER_TYPE_FIFO : SSH_FILEXFER_TYPE_SPECIAL;
  }
  // Reached only for values outside the enum.
  return SSH_FILEXFER_TYPE_UNKNOWN;
}

void ReadExtended(TSftpReader& r, TSftpAttributes& a) {
  std::uint32_t count = r.U32();
  // A huge count fails here rather than at reserve. For example, a count of 1000000 needs 8000000
  // bytes left.
  r.Need(std::size_t(count) * 8);  // each pair holds two length words at least
  a.Extended.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string type = r.String();
    std::string data = r.String();
    a.Extended.emplace_back(std::move(type), std::move(data));
  }
  a.Set(TSftpAttributeKind::Extended);
}

void ReadTime(TSftpReader& r, bool subSeconds, std::int64_t& sec, std::uint32_t& ns) {
  sec = r.I64();
  if (subSeconds) {
    ns = r.U32();
    if (ns >= 1000000000u) Malformed("nanoseconds out of range");
  }
}

}  // namespace

// v3 and below use only the v3 table; later versions take each v4+ entry whose MinVersion they
// reach.
TSftpAttributeKinds KindsOfVersion(int version) {
  TSftpAttributeKinds k;
  if (version <= 3) {
    for (auto& kf : kKindFlagsV3) k.Include(kf.Kind);
  } else {
    for (auto& kf : kKindFlags)
      if (version >= kf.MinVersion) k.Include(kf.Kind);
  }
  return k;
}

// Kinds that share a flag OR into one bit, so Owner alone still sets OWNERGROUP.
std::uint32_t AttributeKindsToWire(TSftpAttributeKinds kinds, int version) {
  std::uint32_t flags = 0;
  if (version <= 3) {
    for (auto& kf : kKindFlagsV3)
      if (kinds.Has(kf.Kind)) flags |= kf.Flag;
  } else {
    for (auto& kf : kKindFlags)
      if (version >= kf.MinVersion && kinds.Has(kf.Kind)) flags |= kf.Flag;
  }
  return flags;
}

// The inverse direction: one shared flag turns on every kind mapped to it.
TSftpAttributeKinds WireToAttributeKinds(std::uint32_t flags, int version) {
  TSftpAttributeKinds kinds;
  if (version <= 3) {
    for (auto& kf : kKindFlagsV3)
      if (flags & kf.Flag) kinds.Include(kf.Kind);
  } else {
    for (auto& kf : kKindFlags)
      if (version >= kf.MinVersion && (flags & kf.Flag)) kinds.Include(kf.Kind);
  }
  return kinds;
}

TSftpAttributes DecodeAttributes(TSftpReader& r, int version) {
  TSftpAttributes a;
  std::uint32_t flags = r.U32();
  if (version <= 3) {
    if (flags & SSH_FILEXFER_ATTR_SIZE) {
      a.Size = r.U64();
      a.Set(TSftpAttributeKind::Size);
    }
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
      a.UID = r.U32();
      a.GID = r.U32();
      a.Set(TSftpAttributeKind::UID);
      a.Set(TSftpAttributeKind::GID);
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
      a.Permissions = r.U32();
      a.Set(TSftpAttributeKind::Permissions);
      // v3 carries no type byte, so the type is derived from the mode bits.
      a.FileType = TypeFromMode(a.Permissions);
    }
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      a.ATime = r.U32();
      a.MTime = r.U32();
      a.Set(TSftpAttributeKind::ATime);
      a.Set(TSftpAttributeKind::MTime);
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) ReadExtended(r, a);
    return a;
  }
  // v4+: fields in the order of the v6 layout. Flags a version does not define are still read
  // in that order: some servers echo them with their fields.
  a.FileType = TypeFromWire(r.Byte());
  // One subsecond flag governs all four timestamps, so it is read before any of them.
  bool sub = flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES;
  if (sub) a.Set(TSftpAttributeKind::SubSeconds);
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    a.Size = r.U64();
    a.Set(TSftpAttributeKind::Size);
  }
  if (flags & SSH_FILEXFER_ATTR_ALLOCATION_SIZE) {
    a.AllocationSize = r.U64();
    a.Set(TSftpAttributeKind::ASize);
  }
  if (flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
    a.Owner = r.Utf8String();
    a.Group = r.Utf8String();
    a.Set(TSftpAttributeKind::Owner);
    a.Set(TSftpAttributeKind::Group);
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    a.Permissions = r.U32();
    a.Set(TSftpAttributeKind::Permissions);
  }
  if (flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
    ReadTime(r, sub, a.ATime, a.ATimeNs);
    a.Set(TSftpAttributeKind::ATime);
  }
  if (flags & SSH_FILEXFER_ATTR_CREATETIME) {
    ReadTime(r, sub, a.CTime, a.CTimeNs);
    a.Set(TSftpAttributeKind::CTime);
  }
  if (flags & SSH_FILEXFER_ATTR_MODIFYTIME) {
    ReadTime(r, sub, a.MTime, a.MTimeNs);
    a.Set(TSftpAttributeKind::MTime);
  }
  if (flags & SSH_FILEXFER_ATTR_CTIME) {
    ReadTime(r, sub, a.CATime, a.CATimeNs);
    a.Set(TSftpAttributeKind::CATime);
  }
  if (flags & SSH_FILEXFER_ATTR_ACL) {
    auto acl = r.StringView();
    a.ACL.assign(acl.begin(), acl.end());
    a.Set(TSftpAttributeKind::ACL);
  }
  if (flags & SSH_FILEXFER_ATTR_BITS) {
    // The bits are read for every version that sets this flag, but only v6 sends a valid mask.
    a.AttribBits = r.U32();
    // v5 has no valid mask: every bit it sends is meaningful.
    a.AttribBitsValid = version >= 6 ? r.U32() : 0xFFFFFFFFu;
    a.Set(TSftpAttributeKind::AttribBits);
  }
  if (flags & SSH_FILEXFER_ATTR_TEXT_HINT) {
    a.TextHint = r.Byte();
    a.Set(TSftpAttributeKind::TextHint);
  }
  if (flags & SSH_FILEXFER_ATTR_MIME_TYPE) {
    a.MimeType = r.String();
    a.Set(TSftpAttributeKind::MimeType);
  }
  if (flags & SSH_FILEXFER_ATTR_LINK_COUNT) {
    a.LinkCount = r.U32();
    a.Set(TSftpAttributeKind::LinkCount);
  }
  if (flags & SSH_FILEXFER_ATTR_UNTRANSLATED_NAME) {
    a.UntranslatedName = r.String();
    a.Set(TSftpAttributeKind::UName);
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) ReadExtended(r, a);
  return a;
}

void EncodeAttributes(TSftpWriter& w, const TSftpAttributes& in, int version) {
  // Kinds the version does not define are dropped silently rather than rejected.
  const TSftpAttributeKinds k = in.Kinds & KindsOfVersion(version);
  using K = TSftpAttributeKind;
  if (version <= 3) {
    // v3 has a single flag for both times, so one without the other cannot be sent.
    if (k.Has(K::ATime) != k.Has(K::MTime))
      throw std::invalid_argument("SFTP version 3 sets the access and modification times together");
    // v3 times are unsigned 32-bit values; for example, -1 or 4294967296 is rejected.
    auto fits = [](std::int64_t t) { return t >= 0 && t <= std::int64_t(0xFFFFFFFFu); };
    if (k.Has(K::ATime) && (!fits(in.ATime) || !fits(in.MTime)))
      throw std::invalid_argument("time out of the range of SFTP version 3");
    w.U32(AttributeKindsToWire(k, 3));
    if (k.Has(K::Size)) w.U64(in.Size);
    // Either kind writes both IDs, matching the shared UIDGID flag.
    if (k.Has(K::UID) || k.Has(K::GID)) w.U32(in.UID).U32(in.GID);
    if (k.Has(K::Permissions)) w.U32(in.Permissions);
    if (k.Has(K::ATime)) w.U32(std::uint32_t(in.ATime)).U32(std::uint32_t(in.MTime));
  } else {
    if (k.Has(K::Owner) != k.Has(K::Group))
      throw std::invalid_argument("SFTP sets the owner and group names together");
    const bool sub = k.Has(K::SubSeconds);
    w.U32(AttributeKindsToWire(k, version));
    // v4+ always sends the type byte, even when no flag is set.
    w.Byte(TypeToWire(in.FileType, version));
    if (k.Has(K::Size)) w.U64(in.Size);
    if (k.Has(K::ASize)) w.U64(in.AllocationSize);
    if (k.Has(K::Owner)) w.String(in.Owner).String(in.Group);
    if (k.Has(K::Permissions)) w.U32(in.Permissions);
    auto time = [&](std::int64_t s, std::uint32_t ns) {
      // Negative seconds go out as their two's-complement bit pattern.
      w.U64(static_cast<std::uint64_t>(s));
      if (sub) w.U32(ns);
    };
    if (k.Has(K::ATime)) time(in.ATime, in.ATimeNs);
    if (k.Has(K::CTime)) time(in.CTime, in.CTimeNs);
    if (k.Has(K::MTime)) time(in.MTime, in.MTimeNs);
    if (k.Has(K::CATime)) time(in.CATime, in.CATimeNs);
    if (k.Has(K::ACL)) w.String(in.ACL.data(), in.ACL.size());
    if (k.Has(K::AttribBits)) {
      w.U32(in.AttribBits);
      // Matches the decoder: only v6 carries the valid mask.
      if (version >= 6) w.U32(in.AttribBitsValid);
    }
    if (k.Has(K::TextHint)) w.Byte(in.TextHint);
    if (k.Has(K::MimeType)) w.String(in.MimeType);
    if (k.Has(K::LinkCount)) w.U32(in.LinkCount);
    if (k.Has(K::UName)) w.String(in.UntranslatedName);
  }
  if (k.Has(K::Extended)) {
    w.U32(static_cast<std::uint32_t>(in.Extended.size()));
    for (auto& [t, d] : in.Extended) w.String(t).String(d);
  }
}

TSftpAttributes DecodeAttributesPacket(const TBytes& payload, int version) {
  TSftpReader r(payload);
  return DecodeAttributes(r, version);
}

std::vector<TSftpRawName> DecodeName(const TBytes& payload, int version) {
  TSftpReader r(payload);
  std::uint32_t count = r.U32();
  // Smallest entry: name length + (v3: longname length) + attribute flags (+ v4 type).
  const std::size_t minEntry = version <= 3 ? 12 : 9;
  // Checked before reserve, so a forged count cannot force a large allocation.
  r.Need(std::size_t(count) * minEntry);
  std::vector<TSftpRawName> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSftpRawName n;
    n.Name = r.String();
    if (version <= 3) n.LongName = r.String();
    n.Attributes = DecodeAttributes(r, version);
    out.push_back(std::move(n));
  }
  // v6 may end with an end-of-list flag; nothing else may follow.
  if (version >= 6 && r.Remaining() == 1) r.Byte();
  return out;
}

// ---- open flags ---------------------------------------------------------------------------

TSftpOpenWire EncodeOpenFlags(TSftpOpenModes modes, TSftpOpenLocks locks, int version) {
  auto has = [&](TSftpOpenMode m) { return (modes & OpenMode(m)) != 0; };
  using M = TSftpOpenMode;
  TSftpOpenWire w;
  // Up to v4, open uses one pflags bitmask; the text flag exists only in v4.
  if (version <= 4) {
    if (has(M::Read)) w.First |= SSH_FXF_READ;
    if (has(M::Write)) w.First |= SSH_FXF_WRITE;
    if (has(M::Append) || has(M::AppendAtomic)) w.First |= SSH_FXF_APPEND;
    if (has(M::Create) || has(M::OpenOrCreate)) w.First |= SSH_FXF_CREAT;
    if (has(M::Truncate)) w.First |= SSH_FXF_TRUNC;
    if (has(M::Excl)) w.First |= SSH_FXF_EXCL;
    if (has(M::Text) && version == 4) w.First |= SSH_FXF_TEXT;
    return w;
  }
  // From v5, First is an access mask and Second holds a disposition plus flags.
  if (has(M::Read)) w.First |= ACE4_READ_DATA | ACE4_READ_ATTRIBUTES;
  if (has(M::Write)) w.First |= ACE4_WRITE_DATA | ACE4_WRITE_ATTRIBUTES;
  if (has(M::Append) || has(M::AppendAtomic)) w.First |= ACE4_APPEND_DATA;
  if (has(M::DeleteOnClose) && version >= 6) w.First |= ACE4_DELETE;
  const bool create = has(M::Create) || has(M::OpenOrCreate);
  // Exclusive wins over truncate: Create|Excl|Truncate gives CREATE_NEW, and Create|Truncate gives
  // CREATE_TRUNCATE.
  if (create && has(M::Excl))
    w.Second = SSH_FXF_CREATE_NEW;
  else if (create && has(M::Truncate))
    w.Second = SSH_FXF_CREATE_TRUNCATE;
  else if (create)
    w.Second = SSH_FXF_OPEN_OR_CREATE;
  else if (has(M::Truncate))
    w.Second = SSH_FXF_TRUNCATE_EXISTING;
  else
    w.Second = SSH_FXF_OPEN_EXISTING;
  if (has(M::Append)) w.Second |= SSH_FXF_APPEND_DATA;
  // Atomic append also sets plain append.
  if (has(M::AppendAtomic)) w.Second |= SSH_FXF_APPEND_DATA | SSH_FXF_APPEND_DATA_ATOMIC;
  if (has(M::Text)) w.Second |= SSH_FXF_TEXT_MODE;
  if (version >= 6) {
    if (has(M::NoFollow)) w.Second |= SSH_FXF_NOFOLLOW;
    if (has(M::DeleteOnClose)) w.Second |= SSH_FXF_DELETE_ON_CLOSE;
  }
  // Locks are encoded only on this v5+ path; older versions returned above without them.
  if (locks & OpenLock(TSftpOpenLock::ReadLock)) w.Second |= SSH_FXF_BLOCK_READ;
  if (locks & OpenLock(TSftpOpenLock::WriteLock)) w.Second |= SSH_FXF_BLOCK_WRITE;
  if (locks & OpenLock(TSftpOpenLock::DeleteLock)) w.Second |= SSH_FXF_BLOCK_DELETE;
  if ((locks & OpenLock(TSftpOpenLock::BlockAdvisory)) && version >= 6) w.Second |= SSH_FXF_BLOCK_ADVISORY;
  return w;
}

// ---- extensions ---------------------------------------------------------------------------

namespace {

TSftpReader ViewReader(std::string_view data) {
  return TSftpReader(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

void ReadNameList(TSftpReader& r, std::vector<std::string>& out, std::uint32_t count) {
  // Each name needs at least its four-byte length.
  r.Need(std::size_t(count) * 4);
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(r.String());
}

}  // namespace

TSftpSupported DecodeSupported(std::string_view data) {
  auto r = ViewReader(data);
  TSftpSupported s;
  s.AttributeMask = r.U32();
  s.AttributeBits = r.U32();
  s.OpenFlags = r.U32();
  s.AccessMask = r.U32();
  s.MaxReadSize = r.U32();
  while (!r.AtEnd()) s.Extensions.push_back(r.String());
  return s;
}

TSftpSupported DecodeSupported2(std::string_view data) {
  auto r = ViewReader(data);
  TSftpSupported s;
  s.AttributeMask = r.U32();
  s.AttributeBits = r.U32();
  s.OpenFlags = r.U32();
  s.AccessMask = r.U32();
  s.MaxReadSize = r.U32();
  // The second form adds two 16-bit vectors and two counted name lists.
  s.OpenBlockVector = r.U16();
  s.BlockVector = r.U16();
  ReadNameList(r, s.AttribExtensions, r.U32());
  ReadNameList(r, s.Extensions, r.U32());
  return s;
}

TSftpVendorId DecodeVendorId(std::string_view data) {
  auto r = ViewReader(data);
  TSftpVendorId v;
  v.VendorName = SanitizeUtf8(r.StringView());
  v.ProductName = SanitizeUtf8(r.StringView());
  v.ProductVersion = SanitizeUtf8(r.StringView());
  v.BuildNumber = r.U64();
  return v;
}

TSftpSpaceAvailable DecodeSpaceAvailable(const TBytes& payload) {
  TSftpReader r(payload);
  TSftpSpaceAvailable s;
  s.BytesOnDevice = r.U64();
  s.UnusedBytesOnDevice = r.U64();
  s.BytesAvailableToUser = r.U64();
  s.UnusedBytesAvailableToUser = r.U64();
  s.BytesPerAllocationUnit = r.U32();
  return s;
}

TSftpStatVfs DecodeStatVfs(const TBytes& payload) {
  TSftpReader r(payload);
  TSftpStatVfs s;
  s.BlockSize = r.U64();
  s.FragmentSize = r.U64();
  s.Blocks = r.U64();
  s.FreeBlocks = r.U64();
  s.AvailableBlocks = r.U64();
  s.Files = r.U64();
  s.FreeFiles = r.U64();
  s.AvailableFiles = r.U64();
  s.FsId = r.U64();
  s.Flags = r.U64();
  s.NameMax = r.U64();
  return s;
}

TSftpLimits DecodeLimits(const TBytes& payload) {
  TSftpReader r(payload);
  TSftpLimits l;
  l.MaxPacketLength = r.U64();
  l.MaxReadLength = r.U64();
  l.MaxWriteLength = r.U64();
  l.MaxOpenHandles = r.U64();
  return l;
}

std::vector<int> DecodeVersionsList(std::string_view data) {
  std::vector<int> out;
  std::size_t pos = 0;
  // Using <= also processes the empty item after a trailing comma. For example, "3, 4,x,7" gives
  // {3, 4, 7}.
  while (pos <= data.size()) {
    std::size_t end = data.find(',', pos);
    if (end == std::string_view::npos) end = data.size();
    auto item = data.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    int v = -1;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // An item counts only if, once trimmed, it is a whole number from 0 to 6.
    if (ec == std::errc() && p == item.data() + item.size() && v >= 0 && v <= 6) out.push_back(v);
    pos = end + 1;
  }
  return out;
}

// ---- text ---------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // ASCII is one byte with no checks.
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by sequence length. For example, bytes C0 80 decode to 0, which is below 0x80
  // and so overlong.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // A byte that starts no valid sequence becomes one replacement sequence, and the scan moves
      // on one byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Same three rules as CheckEntryName, but it returns false instead of throwing.
bool IsEntryName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void CheckEntryName(std::string_view name) {
  if (name.empty()) Malformed("empty file name in a listing");
  if (name.find('/') != std::string_view::npos) Malformed("file name in a listing contains \"/\"");
  if (name.find('\0') != std::string_view::npos) Malformed("file name contains a NUL character");
}

// ---- names for logs -----------------------------------------------------------------------

const char* AttributeKindName(TSftpAttributeKind kind) {
  // Indexed by the enum's numeric value, so this order must follow the declaration order of
  // TSftpAttributeKind.
  static constexpr const char* kNames[] = {"Size", "Owner", "Group", "UID", "GID", "Permissions", "ATime",
                                           "MTime", "CTime", "SubSeconds", "AttribBits", "ACL", "Extended",
                                           "CATime", "ASize", "TextHint", "MimeType", "LinkCount", "UName"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "?";
}

const char* FileTypeName(TSftpFileType type) {
  // Indexed the same way, following the declaration order of TSftpFileType.
  static constexpr const char* kNames[] = {"File", "Directory", "Symblink", "Special", "Unknown",
                                           "Socket", "CharDevice", "BlockDevice", "FIFO"};
  auto i = static_cast<std::size_t>(type);
  return i < std::size(kNames) ? kNames[i] : "?";
}

const char* PacketTypeName(std::uint8_t type) {
  switch (type) {
    case SSH_FXP_INIT: return "INIT";
    case SSH_FXP_VERSION: return "VERSION";
    case SSH_FXP_OPEN: return "OPEN";
    case SSH_FXP_CLOSE: return "CLOSE";
    case SSH_FXP_READ: return "READ";
    case SSH_FXP_WRITE: return "WRITE";
    case SSH_FXP_LSTAT: return "LSTAT";
    case SSH_FXP_FSTAT: return "FSTAT";
    case SSH_FXP_SETSTAT: return "SETSTAT";
    case SSH_FXP_FSETSTAT: return "FSETSTAT";
    case SSH_FXP_OPENDIR: return "OPENDIR";
    case SSH_FXP_READDIR: return "READDIR";
    case SSH_FXP_REMOVE: return "REMOVE";
    case SSH_FXP_MKDIR: return "MKDIR";
    case SSH_FXP_RMDIR: return "RMDIR";
    case SSH_FXP_REALPATH: return "REALPATH";
    case SSH_FXP_STAT: return "STAT";
    case SSH_FXP_RENAME: return "RENAME";
    case SSH_FXP_READLINK: return "READLINK";
    case SSH_FXP_SYMLINK: return "SYMLINK";
    case SSH_FXP_LINK: return "LINK";
    case SSH_FXP_STATUS: return "STATUS";
    case SSH_FXP_HANDLE: return "HANDLE";
    case SSH_FXP_DATA: return "DATA";
    case SSH_FXP_NAME: return "NAME";
    case SSH_FXP_ATTRS: return "ATTRS";
    case SSH_FXP_EXTENDED: return "EXTENDED";
    case SSH_FXP_EXTENDED_REPLY: return "EXTENDED_REPLY";
    default: return "UNKNOWN";
  }
}

const char* StatusText(std::uint32_t status) {
  static constexpr const char* kText[] = {
      "OK", "End of file", "No such file", "Permission denied", "Failure", "Bad message", "No connection",
      "Connection lost", "Operation unsupported", "Invalid handle", "No such path", "File already exists",
      "Write protected", "No media", "No space on file system", "Quota exceeded", "Unknown principal",
      "Lock conflict", "Directory not empty", "Not a directory", "Invalid file name", "Link loop",
      "Cannot delete", "Invalid parameter", "File is a directory", "Byte range lock conflict",
      "Byte range lock refused", "Delete pending", "File corrupt"};
  // The status code indexes the table directly; codes past its end get a generic text.
  return status < std::size(kText) ? kText[status] : "Unknown status";
}

}  // namespace ferrodisk::sftp
