// SSH wire-format reading and writing for the key loaders: uint32, string and mpint fields,
// every read bounds-checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrodisk::sftp::detail {

using TWireBytes = std::vector<std::uint8_t>;

class TWireReader {
 public:
  TWireReader(const std::uint8_t* data, std::size_t len) : FData(data), FLen(len) {}
  explicit TWireReader(const TWireBytes& b) : TWireReader(b.data(), b.size()) {}
  // False (and nothing read) when the input is too short.
  [[nodiscard]] bool U32(std::uint32_t& v) {
    if (FLen - FPos < 4) return false;
    v = (std::uint32_t(FData[FPos]) << 24) | (FData[FPos + 1] << 16) | (FData[FPos + 2] << 8) | FData[FPos + 3];
    FPos += 4;
    return true;
  }
  [[nodiscard]] bool Bytes(TWireBytes& out) {
    std::uint32_t n;
    if (!U32(n)) return false;
    if (FLen - FPos < n) {
      FPos -= 4;
      return false;
    }
    out.assign(FData + FPos, FData + FPos + n);
    FPos += n;
    return true;
  }
  [[nodiscard]] bool Text(std::string& out) {
    TWireBytes b;
    if (!Bytes(b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  }
  std::size_t Left() const { return FLen - FPos; }
  const std::uint8_t* Here() const { return FData + FPos; }

 private:
  const std::uint8_t* FData;
  std::size_t FLen;
  std::size_t FPos = 0;
};

inline void PutU32(TWireBytes& b, std::uint32_t v) {
  b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void PutBytes(TWireBytes& b, const std::uint8_t* p, std::size_t n) {
  PutU32(b, static_cast<std::uint32_t>(n));
  b.insert(b.end(), p, p + n);
}
inline void PutBytes(TWireBytes& b, const TWireBytes& v) { PutBytes(b, v.data(), v.size()); }
inline void PutText(TWireBytes& b, const std::string& s) {
  PutBytes(b, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// An unsigned big-endian number as an SSH mpint (leading zero when the top bit is set).
inline void PutMpint(TWireBytes& b, const std::uint8_t* p, std::size_t n) {
  while (n > 0 && *p == 0) ++p, --n;
  const bool pad = n > 0 && (*p & 0x80);
  PutU32(b, static_cast<std::uint32_t>(n + (pad ? 1 : 0)));
  if (pad) b.push_back(0);
  b.insert(b.end(), p, p + n);
}

}  // namespace ferrodisk::sftp::detail
