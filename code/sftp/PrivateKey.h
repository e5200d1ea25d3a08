// Private keys for public-key authentication: OpenSSH files (plain or bcrypt-encrypted), PEM
// (PKCS#1, SEC1, PKCS#8, encrypted or not) and PuTTY .ppk files of versions 2 and 3; RSA, ECDSA
// (P-256, P-384, P-521) and Ed25519. Every key becomes a libssh key. Failures are the key-loading
// codes the prompts know, so that a wrong passphrase (0x0D09) can be told from a broken file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/PublicKey.h"

struct ssh_key_struct;

namespace ferrodisk::sftp {

// Key-loading result codes (0 = loaded).
inline constexpr int kKeyLoaded = 0;
inline constexpr int kKeyErrInvalidPublicKey = 0x0D01;    // 3329
inline constexpr int kKeyErrInvalidPrivateKey = 0x0D02;   // 3330: damaged or unknown content
inline constexpr int kKeyErrReadFailed = 0x0D03;          // 3331: the file cannot be read
inline constexpr int kKeyErrUnsupportedAlgorithm = 0x0D05;// 3333: DSA, security keys, ...
inline constexpr int kKeyErrNoPrivateKey = 0x0D08;        // 3336: a public key file
inline constexpr int kKeyErrWrongPassphrase = 0x0D09;     // 3337: wrong or missing passphrase
inline constexpr int kKeyErrUnsupportedCipher = 0x0D0A;   // 3338: an encryption we cannot undo
inline constexpr int kKeyErrUnsupportedCurve = 0x0D0B;    // 3339

using TSshKeyPtr = std::shared_ptr<ssh_key_struct>;

enum class TPrivateKeyFormat { Unknown, OpenSsh, Pem, Ppk };

// The loaded key, or the code of why not.
struct TPrivateKeyResult {
  int Code = kKeyErrInvalidPrivateKey;
  TSshKeyPtr Key;
  TPrivateKeyFormat Format = TPrivateKeyFormat::Unknown;
  std::string Comment;  // from OpenSSH and .ppk files when they carry one
  bool Ok() const { return Code == kKeyLoaded && Key; }
};

// Loads a private key file. An empty passphrase loads unencrypted keys; for an encrypted key it
// gives kKeyErrWrongPassphrase, as a wrong one does.
[[nodiscard]] TPrivateKeyResult LoadPrivateKeyFile(const std::string& path, const std::string& passphrase);
[[nodiscard]] TPrivateKeyResult LoadPrivateKeyText(const std::string& text, const std::string& passphrase);

// The public half of a loaded key (blob, algorithm, fingerprints).
PublicKey PublicKeyOf(const TSshKeyPtr& key);

// Builds an unencrypted OpenSSH private-key text from the wire-format public blob and the
// algorithm's private fields (as the OpenSSH format orders them after the key type).
std::string MakeOpenSshPrivateKey(const std::vector<std::uint8_t>& publicBlob,
                                  const std::vector<std::uint8_t>& privateFields, const std::string& comment);

// The in-memory key store of a connection (`FUserKey`): the keys offered for public-key
// authentication, in order.
class TUserKeyStore {
 public:
  int Count() const noexcept { return static_cast<int>(FKeys.size()); }
  bool IsEmpty() const noexcept { return FKeys.empty(); }
  const TSshKeyPtr& Key(int index) const { return FKeys.at(static_cast<std::size_t>(index)); }
  PublicKey PublicKeyAt(int index) const { return PublicKeyOf(Key(index)); }
  void Add(TSshKeyPtr key) { FKeys.push_back(std::move(key)); }
  void Clear() noexcept { FKeys.clear(); }
  // For the transport's list of user keys (shared, the store keeps its references).
  const std::vector<TSshKeyPtr>& Keys() const noexcept { return FKeys; }

 private:
  std::vector<TSshKeyPtr> FKeys;
};

namespace detail {
// .ppk reader, separate for its own tests: returns a code and, on success, an OpenSSH text.
int ReadPuttyKey(const std::string& text, const std::string& passphrase, std::string& openSshText,
                 std::string& comment);
}  // namespace detail

}  // namespace ferrodisk::sftp
