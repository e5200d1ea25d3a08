// Per-user data protection over OpenSSL: HKDF-SHA256 key derivation and AES-256-GCM.
#include "platform/uDataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace ferrodisk {

namespace {

// The master key and the derived AES-256 key are both this size, and a key file must be exactly
// this long.
constexpr std::size_t kMasterKeySize = 32;
// Set explicitly as the GCM nonce length before key and nonce are loaded.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Format marker and version; authenticated with the data.
constexpr std::array<std::uint8_t, 4> kMagic = {'F', 'D', 'P', '1'};
// Fed to HKDF without its terminating NUL.
constexpr char kSalt[] = "Ferrodisk data protection";

std::mutex GIdentityLock;  // guards GIdentity
// When set, replaces the default identity for every later protect or unprotect call; nullopt
// restores the default.
std::optional<TDataProtectionIdentity> GIdentity;

// Key bytes that wipe themselves.
struct SecretBytes {
  // Zero-initialised; every copy, including the one made by key = fresh, wipes itself when
  // destroyed.
  std::array<std::uint8_t, kMasterKeySize> Bytes{};
  ~SecretBytes() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The first non-empty line of the first readable file; empty when neither file exists, and the
// empty id then goes into key derivation.
std::string ReadMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return {};
}

// Example: HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share/Ferrodisk/master.key;
// a relative XDG_DATA_HOME is ignored, and one trailing slash is dropped.
std::string DefaultMasterKeyFile() {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/") + "/.local/share";
  }
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Ferrodisk/master.key";
}

// Creates Path and its missing parents; the last folder gets mode 0700.
void MakePrivateFolder(const std::string& path) {
  // Makes each prefix in turn: for "/a/b/c" it creates "/a" and "/a/b" with 0755 and "/a/b/c" with
  // 0700. Folders that already exist keep their current modes.
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST)
      throw EDataProtectionError("Cannot create the folder " + part + ": " + std::strerror(errno));
  }
}

// Reads the master key; false when the file does not exist or is not a key of ours.
bool ReadMasterKey(const std::string& file, SecretBytes& key) {
  // O_NOFOLLOW and fstat admit only a regular file of ours of exactly 32 bytes, read in one call.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(kMasterKeySize);
  if (ok) ok = ::read(fd, key.Bytes.data(), kMasterKeySize) == static_cast<ssize_t>(kMasterKeySize);
  ::close(fd);
  return ok;
}

// Loads the master key, creating it when missing (a damaged one is replaced: nothing sealed
// with it can be opened anyway). Two processes racing here end up with the same key.
void LoadOrCreateMasterKey(const std::string& file, bool create, SecretBytes& key) {
  // With create false, as UnprotectData passes, a missing or invalid key throws instead of being
  // made.
  if (ReadMasterKey(file, key)) return;
  if (!create) throw EDataProtectionError("No master key");
  const auto slash = file.rfind('/');
  // slash > 0 skips a file directly under the root, which needs no folder.
  if (slash != std::string::npos && slash > 0) MakePrivateFolder(file.substr(0, slash));

  SecretBytes fresh;
  if (RAND_bytes(fresh.Bytes.data(), static_cast<int>(kMasterKeySize)) != 1)
    throw EDataProtectionError("No random bytes for the master key");
  // A per-process temporary name; O_EXCL refuses one that already exists.
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw EDataProtectionError("Cannot create the master key file: " + std::string(std::strerror(errno)));
  // fsync puts the key on disk before it becomes visible under its real name.
  const bool written = ::write(fd, fresh.Bytes.data(), kMasterKeySize) == static_cast<ssize_t>(kMasterKeySize) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    throw EDataProtectionError("Cannot write the master key file");
  }
  // link() never replaces: the first creator wins and everybody reads its key.
  if (::link(temp.c_str(), file.c_str()) != 0 && errno == EEXIST && !ReadMasterKey(file, key)) {
    // An existing file that is not a valid key: replace it.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      ::unlink(temp.c_str());
      throw EDataProtectionError("Cannot replace the master key file");
    }
    // Only reached when the existing file failed ReadMasterKey and was replaced by ours.
    key = fresh;
    return;
  }
  ::unlink(temp.c_str());
  // Reached when link succeeded, found a valid key, or failed otherwise; reading the file back
  // gives every racing creator the first key written, and any other link error makes this read
  // fail and throw.
  if (!ReadMasterKey(file, key)) throw EDataProtectionError("Cannot read the master key file");
}

// HKDF-SHA256 over the master key with the constant salt; info is the machine id, a NUL byte, then
// the decimal uid ("1000" for uid 1000), so the same key file under another machine id or uid
// derives a different key.
void DeriveKey(const TDataProtectionIdentity& id, const SecretBytes& master, SecretBytes& out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const std::string info = id.MachineId + '\0' + std::to_string(id.Uid);
  std::size_t outLen = out.Bytes.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kSalt), sizeof(kSalt) - 1) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), master.Bytes.data(), static_cast<int>(master.Bytes.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.Bytes.data(), &outLen) <= 0 || outLen != out.Bytes.size())
    throw EDataProtectionError("Key derivation failed");
}

// Copied under the lock, so a concurrent SetDataProtectionIdentity cannot change the identity
// partway through one operation.
TDataProtectionIdentity ActiveIdentity() {
  std::lock_guard<std::mutex> lock(GIdentityLock);
  return GIdentity ? *GIdentity : CurrentDataProtectionIdentity();
}

}  // namespace

TDataProtectionIdentity CurrentDataProtectionIdentity() {
  return TDataProtectionIdentity{ReadMachineId(), ::getuid(), DefaultMasterKeyFile()};
}

void SetDataProtectionIdentity(std::optional<TDataProtectionIdentity> Identity) {
  std::lock_guard<std::mutex> lock(GIdentityLock);
  GIdentity = std::move(Identity);
}

// Layout: 4-byte magic, 12-byte random nonce, ciphertext as long as Data, 16-byte tag; 10 bytes in
// give 42 out. The magic goes in as associated data (an update with null output), so altering it
// fails the tag. Creates the master key when missing and throws EDataProtectionError on any
// failure.
std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> Data) {
  const TDataProtectionIdentity id = ActiveIdentity();
  SecretBytes master, key;
  LoadOrCreateMasterKey(id.MasterKeyFile, true, master);
  DeriveKey(id, master, key);

  std::vector<std::uint8_t> out(kMagic.size() + kNonceSize + Data.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::uint8_t* nonce = out.data() + kMagic.size();
  std::uint8_t* cipher = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) throw EDataProtectionError("No random bytes");

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), static_cast<int>(kMagic.size())) != 1 ||
      (Data.size() > 0 && EVP_EncryptUpdate(ctx.get(), cipher, &len, Data.data(), static_cast<int>(Data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + Data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + Data.size()) != 1)
    throw EDataProtectionError("Encryption failed");
  return out;
}

// Input shorter than 32 bytes or with the wrong magic fails before any key is read; only
// EDataProtectionError is caught and turned into false, and Data changes only on success.
bool UnprotectData(std::span<const std::uint8_t> Protected, std::vector<std::uint8_t>& Data) {
  if (Protected.size() < kMagic.size() + kNonceSize + kTagSize ||
      !std::equal(kMagic.begin(), kMagic.end(), Protected.begin()))
    return false;
  try {
    const TDataProtectionIdentity id = ActiveIdentity();
    SecretBytes master, key;
    LoadOrCreateMasterKey(id.MasterKeyFile, false, master);
    DeriveKey(id, master, key);

    const std::uint8_t* nonce = Protected.data() + kMagic.size();
    const std::uint8_t* cipher = nonce + kNonceSize;
    // Everything between nonce and tag: a 42-byte input gives 10.
    const std::size_t cipherSize = Protected.size() - kMagic.size() - kNonceSize - kTagSize;
    std::vector<std::uint8_t> plain(cipherSize);
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(cipher + cipherSize, cipher + cipherSize + kTagSize, tag.begin());

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic.data(), static_cast<int>(kMagic.size())) == 1 &&
                    (cipherSize == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipherSize)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipherSize, &len) == 1;
    if (!ok) {
      // The rejected plaintext is wiped before its buffer is freed.
      OPENSSL_cleanse(plain.data(), plain.size());
      return false;
    }
    Data = std::move(plain);
    return true;
  } catch (const EDataProtectionError&) {
    return false;
  }
}

}  // namespace ferrodisk
