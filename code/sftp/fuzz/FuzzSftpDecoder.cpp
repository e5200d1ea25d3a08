// libFuzzer target: every decoder of the SFTP codec on arbitrary server bytes. The first input
// byte picks the protocol version; the rest is a stream of packets.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "sftp/SftpCharset.h"
#include "sftp/SftpCodec.h"

using namespace ferrodisk::sftp;

namespace {

void DecodeAll(const TSftpPacket& p, int version) {
  const std::string_view text(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
  auto guard = [](auto&& fn) {
    try {
      fn();
    } catch (const EProtocolError&) {
    }
  };
  guard([&] { DecodeVersion(p); });
  guard([&] { DecodeStatus(p.Payload); });
  guard([&] {
    for (auto& n : DecodeName(p.Payload, version)) {
      guard([&] { CheckEntryName(n.Name); });
      guard([&] { TSftpCharset::Utf8().FromServer(n.Name); });
    }
  });
  guard([&] {
    auto a = DecodeAttributesPacket(p.Payload, version);
    // What decodes must encode again (the drive echoes records it read).
    TSftpWriter w(SSH_FXP_SETSTAT, 1);
    try {
      EncodeAttributes(w, a, version);
    } catch (const std::invalid_argument&) {
    }
  });
  guard([&] { DecodeSupported(text); });
  guard([&] { DecodeSupported2(text); });
  guard([&] { DecodeVendorId(text); });
  guard([&] { DecodeSpaceAvailable(p.Payload); });
  guard([&] { DecodeStatVfs(p.Payload); });
  guard([&] { DecodeLimits(p.Payload); });
  DecodeVersionsList(text);
  SanitizeUtf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int version = 3 + data[0] % 4;
  ++data;
  --size;
  while (size > 0) {
    std::size_t used = 0;
    std::optional<TSftpPacket> p;
    try {
      p = SplitPacket(data, size, used);
    } catch (const EProtocolError&) {
      return 0;
    }
    if (!p) {
      // An incomplete tail: decode it as one payload anyway.
      TSftpPacket whole{SSH_FXP_NAME, 0, TBytes(data, data + size)};
      DecodeAll(whole, version);
      return 0;
    }
    DecodeAll(*p, version);
    data += used;
    size -= used;
  }
  return 0;
}
