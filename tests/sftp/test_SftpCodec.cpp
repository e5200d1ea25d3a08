// Packet codec against hand-made byte vectors, for each protocol version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sftp/SftpCodec.h"

using namespace ferrodisk::sftp;
using K = TSftpAttributeKind;

namespace {

// B builds big-endian SSH wire data by chaining. str writes a 32-bit length and then the raw
// bytes, with no terminator.
struct B {
  TBytes v;
  B& u8(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  // The high byte goes first, so u16(0x0c01) appends 0c then 01. u64 is likewise two u32s, high
  // half first.
  B& u16(std::uint16_t x) { return u8(x >> 8).u8(x & 0xFF); }
  B& u32(std::uint32_t x) { return u8(x >> 24).u8((x >> 16) & 0xFF).u8((x >> 8) & 0xFF).u8(x & 0xFF); }
  B& u64(std::uint64_t x) { return u32(std::uint32_t(x >> 32)).u32(std::uint32_t(x)); }
  B& str(const std::string& s) {
    u32(std::uint32_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  std::string text() const { return std::string(v.begin(), v.end()); }
};

// Decode also fails when the decoder stops before the end of the buffer, so a field that is read
// but never written, or the reverse, shows up.
TSftpAttributes Decode(const TBytes& b, int version) {
  TSftpReader r(b);
  auto a = DecodeAttributes(r, version);
  EXPECT_TRUE(r.AtEnd()) << "version " << version;
  return a;
}

// The record is written inside a SETSTAT packet with id 7. The 9-byte head (4-byte length, 1-byte
// type, 4-byte id) is then cut off, leaving only the attribute bytes to compare with hand-made
// ones.
TBytes Encode(const TSftpAttributes& a, int version) {
  TSftpWriter w(SSH_FXP_SETSTAT, 7);
  EncodeAttributes(w, a, version);
  const TBytes& all = w.Finish();
  return TBytes(all.begin() + 9, all.end());  // drop length, type and id
}

// v6 record with every field.
TBytes FullV6() {
  return B()
      .u32(0x8000FFFD)  // all v6 flags but UIDGID(undefined) and ACL kept
      .u8(SSH_FILEXFER_TYPE_FIFO)
      .u64(1234567)             // size
      .u64(1236992)             // allocation size
      .str("ann").str("staff")  // owner, group
      .u32(010640)              // permissions
      .u64(1700000000).u32(5)   // atime
      .u64(1600000000).u32(6)   // createtime
      .u64(1700000001).u32(7)   // mtime
      .u64(1700000002).u32(8)   // ctime
      .str("acl!")              // acl
      .u32(0x15).u32(0xF7)      // attrib bits, valid
      .u8(2)                    // text hint
      .str("text/plain")        // mime
      .u32(3)                   // link count
      .str("raw\xff")           // untranslated name
      .u32(1).str("x@y").str("z")
      .v;
}

}  // namespace

TEST(SftpCodec, AttributesV3RoundTrip) {
  // At v3 there is no type byte after the flags. 0x8000000F is four flag bits plus the extended
  // bit, and the file type comes from the mode, so 0100644 gives File.
  TBytes wire = B().u32(0x8000000F).u64(0x0102030405060708ull).u32(1000).u32(100).u32(0100644).u32(0x5F000000).u32(0x5F000001)
                    .u32(1).str("a@b").str("xy").v;
  auto a = Decode(wire, 3);
  // One v3 time flag yields both ATime and MTime, since v3 carries the two times as a pair.
  EXPECT_EQ(a.Kinds, (TSftpAttributeKinds{K::Size, K::UID, K::GID, K::Permissions, K::ATime, K::MTime, K::Extended}));
  EXPECT_EQ(a.Size, 0x0102030405060708ull);
  EXPECT_EQ(a.UID, 1000u);
  EXPECT_EQ(a.GID, 100u);
  EXPECT_EQ(a.FileType, TSftpFileType::File);
  EXPECT_EQ(a.ATime, 0x5F000000);
  EXPECT_EQ(a.MTime, 0x5F000001);
  ASSERT_EQ(a.Extended.size(), 1u);
  EXPECT_EQ(a.Extended[0].first, "a@b");
  EXPECT_EQ(Encode(a, 3), wire);
}

TEST(SftpCodec, FileTypeFromV3Mode) {
  const std::pair<std::uint32_t, TSftpFileType> cases[] = {
      {0100600, TSftpFileType::File},       {0040755, TSftpFileType::Directory}, {0120777, TSftpFileType::Symblink},
      {0140755, TSftpFileType::Socket},     {0020666, TSftpFileType::CharDevice}, {0060660, TSftpFileType::BlockDevice},
      {0010644, TSftpFileType::FIFO},       {0000644, TSftpFileType::Unknown}};
  // Only flag 4 is set, so the record is just flags and mode. The high mode bits pick the type,
  // and 0000644, with none of them set, gives Unknown.
  for (auto [mode, type] : cases) EXPECT_EQ(Decode(B().u32(4).u32(mode).v, 3).FileType, type) << std::oct << mode;
}

TEST(SftpCodec, AttributesV4RoundTrip) {
  TBytes wire = B().u32(0x1BD).u8(SSH_FILEXFER_TYPE_DIRECTORY).u64(4096).str("ann").str("staff").u32(040755)
                    .u64(1700000000).u32(999999999).u64(1600000000).u32(0).u64(1700000005).u32(500).v;
  auto a = Decode(wire, 4);
  EXPECT_EQ(a.FileType, TSftpFileType::Directory);
  EXPECT_EQ(a.Kinds, (TSftpAttributeKinds{K::Size, K::Owner, K::Group, K::Permissions, K::ATime, K::CTime, K::MTime, K::SubSeconds}));
  EXPECT_EQ(a.Owner, "ann");
  EXPECT_EQ(a.Group, "staff");
  // 999999999 is the largest nanosecond value that decodes; 1000000000 is refused further down.
  EXPECT_EQ(a.ATimeNs, 999999999u);
  EXPECT_EQ(a.CTime, 1600000000);
  EXPECT_EQ(a.MTime, 1700000005);
  EXPECT_EQ(a.MTimeNs, 500u);
  EXPECT_EQ(Encode(a, 4), wire);
}

TEST(SftpCodec, AttribBitsV5HaveNoValidMask) {
  // At v5 the attrib-bits field has no valid mask on the wire. Decoding therefore sets
  // AttribBitsValid to all ones, and encoding at v5 writes the bits alone.
  TBytes wire = B().u32(SSH_FILEXFER_ATTR_BITS).u8(SSH_FILEXFER_TYPE_REGULAR).u32(0x5).v;
  auto a = Decode(wire, 5);
  EXPECT_TRUE(a.Has(K::AttribBits));
  EXPECT_EQ(a.AttribBits, 0x5u);
  EXPECT_EQ(a.AttribBitsValid, 0xFFFFFFFFu);
  EXPECT_EQ(Encode(a, 5), wire);
  // The same record at v4 loses its attrib-bits: v4 has no field for them.
  EXPECT_EQ(Encode(a, 4), B().u32(0).u8(SSH_FILEXFER_TYPE_REGULAR).v);
}

TEST(SftpCodec, AttributesV6EveryField) {
  TBytes wire = FullV6();
  auto a = Decode(wire, 6);
  EXPECT_EQ(a.FileType, TSftpFileType::FIFO);
  EXPECT_EQ(a.AllocationSize, 1236992u);
  EXPECT_EQ(a.CATime, 1700000002);
  EXPECT_EQ(a.CATimeNs, 8u);
  EXPECT_EQ(a.ACL, (TBytes{'a', 'c', 'l', '!'}));
  EXPECT_EQ(a.AttribBits, 0x15u);
  EXPECT_EQ(a.AttribBitsValid, 0xF7u);
  EXPECT_EQ(a.TextHint, 2);
  EXPECT_EQ(a.MimeType, "text/plain");
  EXPECT_EQ(a.LinkCount, 3u);
  EXPECT_EQ(a.UntranslatedName, "raw\xff");
  for (K k : {K::Size, K::ASize, K::Owner, K::Group, K::Permissions, K::ATime, K::CTime, K::MTime, K::CATime, K::SubSeconds,
              K::ACL, K::AttribBits, K::TextHint, K::MimeType, K::LinkCount, K::UName, K::Extended})
    EXPECT_TRUE(a.Has(k)) << AttributeKindName(k);
  // 0x8000FFFD has bit 0x2 clear, so no UID/GID kind is set even though almost every other kind
  // is.
  EXPECT_FALSE(a.Has(K::UID));
  EXPECT_EQ(Encode(a, 6), wire);
}

// Every strict prefix, from empty up to one byte short, must throw EProtocolError. None may read
// past the end or return a partial record.
TEST(SftpCodec, EveryTruncationIsRejected) {
  const std::pair<TBytes, int> records[] = {
      {FullV6(), 6},
      {B().u32(0x8000000F).u64(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(1).str("a").str("b").v, 3},
  };
  for (auto& [wire, version] : records)
    for (std::size_t n = 0; n < wire.size(); ++n) {
      // The reader is given a pointer and the length n, so it sees only the first n bytes of the
      // record.
      TSftpReader r(wire.data(), n);
      EXPECT_THROW(DecodeAttributes(r, version), EProtocolError) << "prefix " << n;
    }
}

TEST(SftpCodec, HostileFieldsAreRejected) {
  const std::pair<const char*, TBytes> cases[] = {
      {"owner not UTF-8", B().u32(SSH_FILEXFER_ATTR_OWNERGROUP).u8(1).str("\xc3\x28").str("g").v},
      {"overlong UTF-8", B().u32(SSH_FILEXFER_ATTR_OWNERGROUP).u8(1).str("\xc0\xaf").str("g").v},
      {"nanoseconds >= 1e9", B().u32(SSH_FILEXFER_ATTR_ACCESSTIME | SSH_FILEXFER_ATTR_SUBSECOND_TIMES).u8(1).u64(1).u32(1000000000).v},
      {"string longer than packet", B().u32(SSH_FILEXFER_ATTR_MIME_TYPE).u8(1).u32(0xFFFFFFF0).v},
      {"huge extended count", B().u32(SSH_FILEXFER_ATTR_EXTENDED).u8(1).u32(0x7FFFFFFF).str("a").str("b").v},
  };
  for (auto& [what, wire] : cases) {
    TSftpReader r(wire);
    EXPECT_THROW(DecodeAttributes(r, 6), EProtocolError) << what;
  }
}

TEST(SftpCodec, EncodeRefusesWhatTheVersionCannotSay) {
  TSftpAttributes onlyMTime;
  onlyMTime.Set(K::MTime);
  onlyMTime.MTime = 5;
  // MTime alone has no v3 form, since v3 sends the two times together, so encoding throws. At v4
  // it has its own flag and encodes.
  EXPECT_THROW(Encode(onlyMTime, 3), std::invalid_argument);
  // A FileType that was never set is written as the UNKNOWN type byte.
  EXPECT_EQ(Encode(onlyMTime, 4), B().u32(SSH_FILEXFER_ATTR_MODIFYTIME).u8(SSH_FILEXFER_TYPE_UNKNOWN).u64(5).v);
  TSftpAttributes late;
  late.Kinds = {K::ATime, K::MTime};
  // 0x100000000 is 2^32, one past what v3's 32-bit time fields hold. Encoding throws instead of
  // cutting the value short.
  late.ATime = late.MTime = 0x100000000ll;  // after 2106
  EXPECT_THROW(Encode(late, 3), std::invalid_argument);
  TSftpAttributes owner;
  owner.Set(K::Owner);
  owner.Owner = "ann";
  EXPECT_THROW(Encode(owner, 4), std::invalid_argument);
  // UID/GID have no field after v3; owner names none in v3.
  TSftpAttributes ids;
  ids.Kinds = {K::UID, K::GID};
  // At v6, UID and GID are left out quietly with flags 0, unlike the throws above for MTime and
  // Owner.
  EXPECT_EQ(Encode(ids, 6), B().u32(0).u8(SSH_FILEXFER_TYPE_UNKNOWN).v);
}

TEST(SftpCodec, KindsToWirePerVersion) {
  auto all = TSftpAttributeKinds::All();
  // All() gives a wider mask at each version: four bits plus extended at v3, up to 0xFFFD plus
  // extended at v6.
  EXPECT_EQ(AttributeKindsToWire(all, 3), 0x8000000Fu);
  EXPECT_EQ(AttributeKindsToWire(all, 4), 0x800001FDu);
  EXPECT_EQ(AttributeKindsToWire(all, 5), 0x800003FDu);
  EXPECT_EQ(AttributeKindsToWire(all, 6), 0x8000FFFDu);
  // ProFTPD's supported2 mask.
  EXPECT_EQ(WireToAttributeKinds(0x800000AD, 6),
            (TSftpAttributeKinds{K::Size, K::Permissions, K::ATime, K::MTime, K::Owner, K::Group, K::Extended}));
}

TEST(SftpCodec, OpenFlagsPerVersion) {
  using M = TSftpOpenMode;
  // OpenMode lifts one enum value into a set, so values can be or-ed together.
  const TSftpOpenModes rwc = M::Read | M::Write | OpenMode(M::Create);
  struct Case {
    TSftpOpenModes Modes;
    TSftpOpenLocks Locks;
    int Version;
    std::uint32_t First, Second;
  } cases[] = {
      {rwc | OpenMode(M::Truncate), 0, 3, 0x1B, 0},
      {OpenMode(M::Read) | OpenMode(M::Text), 0, 3, 0x1, 0},
      {OpenMode(M::Read) | OpenMode(M::Text), 0, 4, 0x41, 0},
      {rwc | OpenMode(M::Excl), 0, 3, 0x2B, 0},
      {rwc | OpenMode(M::Truncate), 0, 5, 0x183, SSH_FXF_CREATE_TRUNCATE},
      {rwc | OpenMode(M::Excl), 0, 6, 0x183, SSH_FXF_CREATE_NEW},
      {rwc, 0, 5, 0x183, SSH_FXF_OPEN_OR_CREATE},
      {OpenMode(M::Write) | OpenMode(M::Truncate), 0, 5, 0x102, SSH_FXF_TRUNCATE_EXISTING},
      {OpenMode(M::Read) | OpenMode(M::NoFollow), 0, 5, 0x81, SSH_FXF_OPEN_EXISTING},
      {OpenMode(M::Read) | OpenMode(M::NoFollow), 0, 6, 0x81, SSH_FXF_OPEN_EXISTING | SSH_FXF_NOFOLLOW},
      {OpenMode(M::Write) | OpenMode(M::Append), 0, 6, 0x106, SSH_FXF_OPEN_EXISTING | SSH_FXF_APPEND_DATA},
      {OpenMode(M::Read), OpenLock(TSftpOpenLock::ReadLock) | OpenLock(TSftpOpenLock::WriteLock) | OpenLock(TSftpOpenLock::DeleteLock),
       5, 0x81, SSH_FXF_OPEN_EXISTING | 0x1C0},
      {OpenMode(M::Read), OpenLock(TSftpOpenLock::ReadLock), 3, 0x1, 0},
      {OpenMode(M::Read), OpenLock(TSftpOpenLock::BlockAdvisory), 5, 0x81, SSH_FXF_OPEN_EXISTING},
      {OpenMode(M::Read), OpenLock(TSftpOpenLock::BlockAdvisory), 6, 0x81, SSH_FXF_OPEN_EXISTING | SSH_FXF_BLOCK_ADVISORY},
  };
  for (auto& c : cases) {
    auto w = EncodeOpenFlags(c.Modes, c.Locks, c.Version);
    EXPECT_EQ(w.First, c.First) << "modes " << c.Modes << " v" << c.Version;
    EXPECT_EQ(w.Second, c.Second) << "modes " << c.Modes << " v" << c.Version;
  }
}

TEST(SftpCodec, Framing) {
  // The id 0x01020304 makes a byte-order slip visible in the framed bytes.
  TSftpWriter w(SSH_FXP_STAT, 0x01020304);
  w.String("/a");
  TBytes pkt = w.Finish();
  // The length 11 counts the type (1), the id (4), the string's length field (4) and "/a" (2), but
  // not itself.
  EXPECT_EQ(pkt, (B().u32(11).u8(SSH_FXP_STAT).u32(0x01020304).str("/a").v));
  TBytes two = pkt;
  two.insert(two.end(), pkt.begin(), pkt.end() - 1);  // second packet one byte short
  std::size_t used = 0;
  // SplitPacket returns the first whole packet and sets used to its full size, including the
  // 4-byte length field.
  auto p = SplitPacket(two.data(), two.size(), used);
  ASSERT_TRUE(p);
  EXPECT_EQ(used, pkt.size());
  EXPECT_EQ(p->Type, SSH_FXP_STAT);
  EXPECT_EQ(p->Id, 0x01020304u);
  EXPECT_EQ(p->Payload, (B().str("/a").v));
  // For the second, one-byte-short packet, nothing is returned and used is reset to 0, so the
  // caller keeps the bytes and waits for more.
  EXPECT_FALSE(SplitPacket(two.data() + used, two.size() - used, used));
  EXPECT_EQ(used, 0u);
  // Lengths that cannot be a packet: no allocation, no waiting for 4 GiB.
  for (std::uint32_t bad : {0u, 4u, kMaxPacketLength + 1, 0xFFFFFFFFu}) {
    // A length of 0 or 4 cannot hold a type and an id, and the other two values pass the limit.
    // The head alone must throw.
    TBytes h = B().u32(bad).u8(1).u32(0).v;
    EXPECT_THROW(SplitPacket(h.data(), h.size(), used), EProtocolError) << bad;
  }
}

TEST(SftpCodec, VersionAndExtensions) {
  // In a VERSION packet the id slot carries the version, here 6. The payload is pairs of name and
  // value strings.
  TSftpPacket p{SSH_FXP_VERSION, 6, B().str("versions").str("2,3,4,5,6").str("newline").str("\n").v};
  auto v = DecodeVersion(p);
  EXPECT_EQ(v.Version, 6u);
  ASSERT_EQ(v.Extensions.size(), 2u);
  EXPECT_EQ(v.Extensions[0].second, "2,3,4,5,6");
  // Dropping the last byte cuts the final value short, so the packet must be refused.
  p.Payload.pop_back();
  EXPECT_THROW(DecodeVersion(p), EProtocolError);
  EXPECT_EQ(DecodeVersionsList("2,3,4,5,6"), (std::vector<int>{2, 3, 4, 5, 6}));
  // Spaces are trimmed, and "x", the empty entry and 7 are all dropped, leaving {3, 6}.
  EXPECT_EQ(DecodeVersionsList(" 3 ,7,x,,6"), (std::vector<int>{3, 6}));

  // The supported record is five 32-bit words followed by extension names up to the end of the
  // data, with no count.
  auto sup = DecodeSupported(B().u32(0xad).u32(0).u32(0x187).u32(0x1f).u32(0).str("check-file").str("space-available").text());
  EXPECT_EQ(sup.OpenFlags, 0x187u);
  EXPECT_EQ(sup.Extensions, (std::vector<std::string>{"check-file", "space-available"}));
  // supported2 adds the max read size and two 16-bit block vectors, then counted
  // attribute-extension names and counted extension names.
  auto sup2 = DecodeSupported2(B().u32(0x800000ad).u32(0).u32(0x187).u32(0x1f).u32(65536).u16(1).u16(0xc01)
                                   .u32(1).str("a@x").u32(2).str("vendor-id").str("space-available").text());
  EXPECT_EQ(sup2.MaxReadSize, 65536u);
  EXPECT_EQ(sup2.BlockVector, 0xc01);
  EXPECT_EQ(sup2.AttribExtensions, (std::vector<std::string>{"a@x"}));
  EXPECT_EQ(sup2.Extensions, (std::vector<std::string>{"vendor-id", "space-available"}));
  // An attribute-extension count of 0xFFFFFFFF with nothing after it must throw.
  EXPECT_THROW(DecodeSupported2(B().u32(1).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0xFFFFFFFF).text()), EProtocolError);

  auto vid = DecodeVendorId(B().str("Acme").str("Box").str("1.2").u64(42).text());
  EXPECT_EQ(vid.ProductVersion, "1.2");
  EXPECT_EQ(vid.BuildNumber, 42u);
}

TEST(SftpCodec, ReplyRecords) {
  auto space = DecodeSpaceAvailable(B().u64(1).u64(2).u64(1048576).u64(0).u32(4096).v);
  EXPECT_EQ(space.BytesAvailableToUser, 1048576u);
  EXPECT_EQ(space.BytesPerAllocationUnit, 4096u);
  B vfs;
  // Eleven 64-bit values, 10 to 110. BlockSize is the first (10), AvailableBlocks the fifth (50)
  // and NameMax the last (110).
  for (std::uint64_t i = 1; i <= 11; ++i) vfs.u64(i * 10);
  auto sv = DecodeStatVfs(vfs.v);
  EXPECT_EQ(sv.BlockSize, 10u);
  EXPECT_EQ(sv.AvailableBlocks, 50u);
  EXPECT_EQ(sv.NameMax, 110u);
  vfs.v.pop_back();
  EXPECT_THROW(DecodeStatVfs(vfs.v), EProtocolError);
  auto lim = DecodeLimits(B().u64(262144).u64(261120).u64(261120).u64(0).v);
  EXPECT_EQ(lim.MaxReadLength, 261120u);

  auto st = DecodeStatus(B().u32(2).str("No such file").str("en").v);
  EXPECT_EQ(st.Code, 2u);
  EXPECT_EQ(st.Message, "No such file");
  // The message and language strings are optional, and a missing message decodes as empty.
  EXPECT_EQ(DecodeStatus(B().u32(4).v).Message, "");  // old servers send the code alone
  // An invalid byte in the message becomes U+FFFD, written in UTF-8 as EF BF BD, instead of
  // failing the whole status.
  EXPECT_EQ(DecodeStatus(B().u32(4).str("bad \xff").v).Message, "bad \xEF\xBF\xBD");
}

TEST(SftpCodec, NamePackets) {
  // A v3 name entry is the name, the long name, then the attributes. The first entry has flag 1
  // and a size of 5; the second has no flags.
  TBytes v3 = B().u32(2).str("a.txt").str("-rw-r--r-- 1 u g 5 Jan 1 a.txt").u32(1).u64(5).str("b").str("").u32(0).v;
  auto n3 = DecodeName(v3, 3);
  ASSERT_EQ(n3.size(), 2u);
  EXPECT_EQ(n3[0].Name, "a.txt");
  EXPECT_EQ(n3[0].Attributes.Size, 5u);
  EXPECT_EQ(n3[1].LongName, "");
  // v6 entries have no long name. The trailing byte 1 after the entries is the end-of-list flag.
  TBytes v6 = B().u32(1).str("c").u32(0).u8(SSH_FILEXFER_TYPE_REGULAR).u8(1).v;  // end-of-list flag
  EXPECT_EQ(DecodeName(v6, 6).at(0).Attributes.FileType, TSftpFileType::File);
  // A count far beyond the bytes present fails before anything is reserved.
  EXPECT_THROW(DecodeName(B().u32(0xFFFFFFFF).str("a").v, 4), EProtocolError);
  // CheckEntryName refuses a slash, an empty name and an embedded NUL, but lets ".." through.
  for (const char* bad : {"a/b", "/", ""})
    EXPECT_THROW(CheckEntryName(bad), EProtocolError) << bad;
  EXPECT_THROW(CheckEntryName(std::string("a\0b", 3)), EProtocolError);
  EXPECT_NO_THROW(CheckEntryName(".."));
}

TEST(SftpCodec, Utf8Validation) {
  // The cases include truncated sequences, overlong and out-of-range forms, and single bytes that
  // are not UTF-8. A NUL byte is valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true}, {"caf\xe9", false},
      {"\xc3", false},          {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
      {"\xff", false},          {std::string("\0", 1), true}};
  for (auto& [s, ok] : cases) EXPECT_EQ(IsValidUtf8(s), ok) << s;
}
