// Public-key texts: the OpenSSH one-line form and the RFC 4716 form, the key's algorithm and
// size, MD5/SHA-1/SHA-256 fingerprints, and a small in-memory store of public keys (the trusted
// server key of a profile lives in one).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

// Error code of a text that holds no readable public key (matches the key-loading error table).
inline constexpr int kInvalidPublicKeyCode = 0x0D01;
// Error code of a key algorithm or curve we cannot read.
inline constexpr int kUnsupportedKeyAlgorithmCode = 0x0D05;
inline constexpr int kUnsupportedCurveCode = 0x0D0B;

// A public-key text or blob that cannot be read.
class EPublicKeyError : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};

// The text form a key was read from; Export writes it back in the same form.
enum class PublicKeyFormat { OpenSsh, Rfc4716 };

enum class KeyType { Unknown, Rsa, Dss, Ecdsa, Ed25519 };

class PublicKey {
 public:
  PublicKey() = default;

  // Parses either text form (leading/trailing blank lines are ignored). Throws EPublicKeyError.
  [[nodiscard]] static PublicKey Parse(std::string_view text);
  // Same, but returns false instead of throwing.
  [[nodiscard]] static bool TryParse(std::string_view text, PublicKey& key);
  // Wraps an SSH wire-format key blob (as received from a server). Throws EPublicKeyError.
  [[nodiscard]] static PublicKey FromBlob(std::vector<std::uint8_t> blob, std::string comment = {});

  bool IsEmpty() const noexcept { return FBlob.empty(); }
  const std::vector<std::uint8_t>& Blob() const noexcept { return FBlob; }
  // Wire algorithm name: "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  const std::string& Algorithm() const noexcept { return FAlgorithm; }
  KeyType Type() const noexcept { return FType; }
  // Modulus bits for RSA/DSS, curve bits for ECDSA, 256 for Ed25519.
  int Bits() const noexcept { return FBits; }
  // "nistp256", "nistp384", "nistp521" for ECDSA; empty otherwise.
  const std::string& Curve() const noexcept { return FCurve; }
  const std::string& Comment() const noexcept { return FComment; }
  void SetComment(std::string comment) { FComment = std::move(comment); }
  PublicKeyFormat Format() const noexcept { return FFormat; }
  void SetFormat(PublicKeyFormat format) noexcept { FFormat = format; }

  // "algorithm base64[ comment]\n".
  std::string ToOpenSsh(bool withComment = true) const;
  // "---- BEGIN SSH2 PUBLIC KEY ----" block with CR LF line ends and 70-column Base64.
  std::string ToRfc4716(bool withComment = true) const;
  // The key in the form it was read from, without its comment.
  std::string Export() const;

  std::array<std::uint8_t, 16> Md5() const;
  std::array<std::uint8_t, 20> Sha1() const;
  std::array<std::uint8_t, 32> Sha256() const;
  // "MD5:aa:bb:..." and "SHA256:base64-without-padding", as ssh-keygen -l prints them.
  std::string Md5Text() const;
  std::string Sha256Text() const;

  // Two keys are the same when their blobs are equal; comments and forms do not count.
  bool operator==(const PublicKey& other) const noexcept { return FBlob == other.FBlob; }

 private:
  std::vector<std::uint8_t> FBlob;
  std::string FAlgorithm;
  KeyType FType = KeyType::Unknown;
  int FBits = 0;
  std::string FCurve;
  std::string FComment;
  PublicKeyFormat FFormat = PublicKeyFormat::OpenSsh;
};

// An ordered store of public keys; the first key is the one a profile trusts.
class PublicKeyStore {
 public:
  int Count() const noexcept { return static_cast<int>(FKeys.size()); }
  bool IsEmpty() const noexcept { return FKeys.empty(); }
  const PublicKey& Key(int index) const { return FKeys.at(static_cast<std::size_t>(index)); }
  PublicKey& Key(int index) { return FKeys.at(static_cast<std::size_t>(index)); }
  // Index of a key with the same blob, or -1.
  int IndexOf(const PublicKey& key) const noexcept;
  bool Contains(const PublicKey& key) const noexcept { return IndexOf(key) >= 0; }
  // Appends the key; returns its index.
  int Add(PublicKey key);
  void Remove(int index);
  void Clear() noexcept { FKeys.clear(); }
  const std::vector<PublicKey>& Keys() const noexcept { return FKeys; }

 private:
  std::vector<PublicKey> FKeys;
};

// Base64 helpers (standard alphabet, "=" padding, no line breaks on output). Decode accepts
// embedded whitespace and returns false on any other bad character or bad padding.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(const std::vector<std::uint8_t>& data) { return Base64Encode(data.data(), data.size()); }
[[nodiscard]] bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace ferrodisk::sftp
