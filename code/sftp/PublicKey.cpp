// Public-key texts and fingerprints.
#include "sftp/PublicKey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/uUtils.h"

namespace ferrodisk::sftp {

namespace {

// Decoding also uses this table: a character's value is its offset in the string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr std::string_view kEnd = "---- END SSH2 PUBLIC KEY ----";
// No real public key text comes near this; it bounds the work on hostile input.
constexpr std::size_t kMaxTextSize = 256 * 1024;

// Every malformed-text or malformed-blob error goes through here with the same code and message
// prefix.
[[noreturn]] void Invalid(const std::string& why) { throw EPublicKeyError(kInvalidPublicKeyCode, "Invalid public key: " + why); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Lines are views into text and become invalid if text is freed. "a\r\nb\n" gives "a" and "b"; the
// final newline does not add an empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Bounds-checked reader of the SSH wire format.
class BlobReader {
 public:
  // Holds a raw pointer into blob's buffer, so the vector must not be moved or resized while the
  // reader is in use.
  explicit BlobReader(const std::vector<std::uint8_t>& blob) : FData(blob.data()), FLeft(blob.size()) {}
  std::string_view String() {
    if (FLeft < 4) Invalid("truncated key blob");
    const std::uint32_t n = (std::uint32_t{FData[0]} << 24) | (std::uint32_t{FData[1]} << 16) | (std::uint32_t{FData[2]} << 8) | FData[3];
    FData += 4;
    FLeft -= 4;
    // The length is checked only after its four bytes are consumed, so a length that overruns the
    // blob is refused before any pointer arithmetic past the end.
    if (n > FLeft) Invalid("truncated key blob");
    std::string_view s(reinterpret_cast<const char*>(FData), n);
    FData += n;
    FLeft -= n;
    return s;
  }
  bool AtEnd() const { return FLeft == 0; }

 private:
  const std::uint8_t* FData;
  std::size_t FLeft;
};

// Bit length of an SSH mpint (big-endian two's complement, positive here).
int MpintBits(std::string_view m) {
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  if (i == m.size()) return 0;
  // Leading zero bytes (the sign byte of a positive mpint) are skipped. Example: bytes 00 80 00
  // give i = 1, 8 bits for the last byte, plus 8 for 0x80, so 16.
  int bits = static_cast<int>((m.size() - i - 1) * 8);
  for (unsigned v = static_cast<unsigned char>(m[i]); v; v >>= 1) ++bits;
  return bits;
}

template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // len is compared with N so that a digest of a different size cannot leave part of the array
  // unfilled.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    throw std::runtime_error("digest failed");
  return out;
}

// strchr also finds the string's terminator, so '\0' must be refused explicitly.
bool IsBase64Char(char c) { return std::strchr(kAlphabet, c) != nullptr && c != '\0'; }

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Every started group of 3 bytes gives 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters plus "=="; two leftover bytes give three characters
  // plus "=".
  if (i < size) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += (i + 1 < size) ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t acc = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      if (padding > 2) return false;
      continue;
    }
    // Any character after a "=" ends decoding with false, so padding can appear only at the very
    // end.
    if (padding > 0 || !IsBase64Char(c)) return false;  // data after padding, or a foreign character
    acc = (acc << 6) | static_cast<std::uint32_t>(std::strchr(kAlphabet, c) - kAlphabet);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // Padding must complete the last quantum exactly; unpadded tails are accepted too.
  if (count == 1) return false;
  if (padding > 0 && count + padding != 4) return false;
  // Two leftover characters carry 12 bits, of which the top 8 form one byte; three carry 18 bits,
  // giving two bytes with the low 2 bits dropped.
  if (count == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return true;
}

// Each branch reads exactly the fields of its algorithm; the AtEnd check below then refuses any
// extra bytes.
PublicKey PublicKey::FromBlob(std::vector<std::uint8_t> blob, std::string comment) {
  PublicKey key;
  BlobReader r(blob);
  const std::string alg(r.String());
  if (alg == "ssh-rsa") {
    // RSA blobs hold e before n, so the first string is skipped and the size comes from the
    // modulus.
    r.String();  // e
    key.FBits = MpintBits(r.String());
    key.FType = KeyType::Rsa;
    if (key.FBits == 0) Invalid("empty RSA modulus");
  } else if (alg == "ssh-dss") {
    // For DSS the size is that of p, the first of the four values p, q, g, y.
    key.FBits = MpintBits(r.String());
    r.String();
    r.String();
    r.String();
    key.FType = KeyType::Dss;
  } else if (alg.starts_with("ecdsa-sha2-") || alg == "sk-ecdsa-sha2-nistp256@openssh.com") {
    const std::string curve(r.String());
    // "ecdsa-sha2-" is 11 characters, so "ecdsa-sha2-nistp384" expects the curve "nistp384"; the
    // security-key variant always expects nistp256.
    const std::string expected = alg.starts_with("sk-") ? "nistp256" : alg.substr(11);
    if (curve != expected) Invalid("curve does not match the algorithm");
    if (curve == "nistp256") key.FBits = 256;
    else if (curve == "nistp384") key.FBits = 384;
    else if (curve == "nistp521") key.FBits = 521;
    else throw EPublicKeyError(kUnsupportedCurveCode, "Unsupported elliptic curve: " + curve);
    const std::string_view point = r.String();
    // Only points whose first byte is 4 are accepted.
    if (point.empty() || point[0] != 4) Invalid("bad EC point");
    // Security-key blobs carry an extra application string after the key data.
    if (alg.starts_with("sk-")) r.String();  // application
    key.FCurve = curve;
    key.FType = KeyType::Ecdsa;
  } else if (alg == "ssh-ed25519" || alg == "sk-ssh-ed25519@openssh.com") {
    if (r.String().size() != 32) Invalid("bad Ed25519 key length");
    if (alg.starts_with("sk-")) r.String();
    key.FBits = 256;
    key.FType = KeyType::Ed25519;
  } else {
    throw EPublicKeyError(kUnsupportedKeyAlgorithmCode, "Unsupported key algorithm: " + alg.substr(0, 64));
  }
  if (!r.AtEnd()) Invalid("trailing data in key blob");
  key.FAlgorithm = alg;
  // The blob is moved only after all reading, because the reader points into its buffer.
  key.FBlob = std::move(blob);
  key.FComment = std::move(comment);
  return key;
}

PublicKey PublicKey::Parse(std::string_view text) {
  // The size is checked before splitting, so the work on any input is bounded.
  if (text.size() > kMaxTextSize) Invalid("text too long");
  const auto lines = SplitLines(text);
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) Invalid("empty text");

  if (Trim(lines[i]) == kBegin) {
    std::string comment;
    std::string data;
    bool ended = false;
    for (++i; i < lines.size(); ++i) {
      std::string_view line = Trim(lines[i]);
      if (line == kEnd) {
        ended = true;
        break;
      }
      // A line containing ':' counts as a header only before the first data line; once data has
      // begun it is appended to the Base64 text.
      if (line.find(':') != std::string_view::npos && data.empty()) {
        // A header "Tag: value", continued on the next line after a trailing backslash.
        std::string header(line);
        // A trailing backslash joins the next trimmed line; the loop stops at the last line even
        // if it still ends in a backslash.
        while (!header.empty() && header.back() == '\\' && i + 1 < lines.size()) {
          header.pop_back();
          header += Trim(lines[++i]);
        }
        // The joined header still holds the ':' of its first line, so colon is always found.
        const auto colon = header.find(':');
        const std::string tag = LowerAscii(header.substr(0, colon));
        std::string_view value = Trim(std::string_view(header).substr(colon + 1));
        if (tag == "comment") {
          // Only one pair of surrounding double quotes is removed; other tags are ignored.
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
          comment = std::string(value);
        }
        continue;
      }
      data += line;
    }
    if (!ended) Invalid("missing end line");
    std::vector<std::uint8_t> blob;
    // An empty body is refused here, because Base64Decode would accept it as zero bytes.
    if (data.empty() || !Base64Decode(data, blob)) Invalid("bad Base64 data");
    PublicKey key = FromBlob(std::move(blob), std::move(comment));
    key.FFormat = PublicKeyFormat::Rfc4716;
    return key;
  }

  // OpenSSH one-line form: "algorithm base64 [comment]".
  std::string_view line = Trim(lines[i]);
  // Only the first non-blank line is read; any lines after it are ignored.
  const auto sp1 = line.find_first_of(" \t");
  if (sp1 == std::string_view::npos) Invalid("missing key data");
  const std::string_view alg = line.substr(0, sp1);
  std::string_view rest = Trim(line.substr(sp1));
  const auto sp2 = rest.find_first_of(" \t");
  const std::string_view data = rest.substr(0, sp2);
  const std::string_view comment = sp2 == std::string_view::npos ? std::string_view{} : Trim(rest.substr(sp2));
  std::vector<std::uint8_t> blob;
  if (!Base64Decode(data, blob)) Invalid("bad Base64 data");
  PublicKey key = FromBlob(std::move(blob), std::string(comment));
  // The first word must equal the algorithm inside the blob, so a mislabelled key line is refused.
  if (key.FAlgorithm != alg) Invalid("algorithm name does not match the key");
  key.FFormat = PublicKeyFormat::OpenSsh;
  return key;
}

bool PublicKey::TryParse(std::string_view text, PublicKey& key) {
  try {
    // Only EPublicKeyError is turned into false; other exceptions propagate.
    key = Parse(text);
    return true;
  } catch (const EPublicKeyError&) {
    return false;
  }
}

std::string PublicKey::ToOpenSsh(bool withComment) const {
  std::string s = FAlgorithm + " " + Base64Encode(FBlob);
  if (withComment && !FComment.empty()) s += " " + FComment;
  s += "\n";
  return s;
}

std::string PublicKey::ToRfc4716(bool withComment) const {
  std::string s(kBegin);
  s += "\r\n";
  if (withComment && !FComment.empty()) {
    // Header lines stay within 72 bytes; longer ones continue after a backslash.
    std::string header = "Comment: \"" + FComment + "\"";
    // Each cut takes 71 bytes and adds a backslash, so no line exceeds 72. A 100-byte header gives
    // 71 bytes plus "\", then the remaining 29.
    while (header.size() > 72) {
      s += header.substr(0, 71) + "\\\r\n";
      header.erase(0, 71);
    }
    s += header + "\r\n";
  }
  const std::string data = Base64Encode(FBlob);
  // The Base64 text is cut into lines of at most 70 characters, each ended by CR LF.
  for (std::size_t i = 0; i < data.size(); i += 70) s += data.substr(i, 70) + "\r\n";
  s += kEnd;
  s += "\r\n";
  return s;
}

std::string PublicKey::Export() const {
  // The comment is always left out, whichever form is written.
  return FFormat == PublicKeyFormat::Rfc4716 ? ToRfc4716(false) : ToOpenSsh(false);
}

std::array<std::uint8_t, 16> PublicKey::Md5() const { return Digest<16>(EVP_md5(), FBlob); }
std::array<std::uint8_t, 20> PublicKey::Sha1() const { return Digest<20>(EVP_sha1(), FBlob); }
std::array<std::uint8_t, 32> PublicKey::Sha256() const { return Digest<32>(EVP_sha256(), FBlob); }

std::string PublicKey::Md5Text() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "MD5";
  for (std::uint8_t b : Md5()) {
    s += ':';
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::string PublicKey::Sha256Text() const {
  const auto d = Sha256();
  std::string b64 = Base64Encode(d.data(), d.size());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

int PublicKeyStore::IndexOf(const PublicKey& key) const noexcept {
  for (std::size_t i = 0; i < FKeys.size(); ++i)
    if (FKeys[i] == key) return static_cast<int>(i);
  return -1;
}

int PublicKeyStore::Add(PublicKey key) {
  // No duplicate check: callers use Contains or IndexOf first if they need unique keys.
  FKeys.push_back(std::move(key));
  return static_cast<int>(FKeys.size() - 1);
}

void PublicKeyStore::Remove(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= FKeys.size()) throw std::out_of_range("PublicKeyStore::Remove");
  FKeys.erase(FKeys.begin() + index);
}

}  // namespace ferrodisk::sftp
