// PuTTY .ppk files, versions 2 (SHA-1 key derivation, HMAC-SHA-1) and 3 (Argon2, HMAC-SHA-256),
// unencrypted or AES-256-CBC; the key is rebuilt as an unencrypted OpenSSH text for libssh.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <map>
#include <sstream>

#include "sftp/PrivateKey.h"
#include "sftp/PrivateKeyWire.h"

namespace ferrodisk::sftp::detail {

namespace {

// Argon2 parameters beyond these are refused rather than letting a file exhaust the machine.
constexpr std::uint32_t kMaxArgonMemoryKiB = 1024 * 1024;
constexpr std::uint32_t kMaxArgonPasses = 1000;
constexpr std::uint32_t kMaxArgonLanes = 64;

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool ParseHex(const std::string& hex, TWireBytes& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

bool ParseCount(const std::string& s, std::uint32_t& v) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  v = static_cast<std::uint32_t>(std::stoul(s));
  return true;
}

struct TPpk {
  int Version = 0;
  std::string Algorithm, Encryption, Comment, Kdf;
  TWireBytes Public, Private, Mac, Salt;
  std::uint32_t Memory = 0, Passes = 0, Lanes = 0;
};

// Reads the "Name: value" layout; false when the file is not a readable .ppk.
bool ParsePpk(const std::string& text, TPpk& k) {
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> fields;
  auto readLines = [&](const std::string& count, TWireBytes& out) {
    std::uint32_t n = 0;
    if (!ParseCount(count, n) || n > 4096) return false;
    std::string b64;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!std::getline(in, line)) return false;
      b64 += Trim(line);
    }
    return Base64Decode(b64, out);
  };
  while (std::getline(in, line)) {
    if (Trim(line).empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (name == "Public-Lines") {
      if (!readLines(value, k.Public)) return false;
    } else if (name == "Private-Lines") {
      if (!readLines(value, k.Private)) return false;
    } else {
      fields[name] = value;
    }
  }
  if (fields.count("PuTTY-User-Key-File-2")) {
    k.Version = 2;
    k.Algorithm = fields["PuTTY-User-Key-File-2"];
  } else if (fields.count("PuTTY-User-Key-File-3")) {
    k.Version = 3;
    k.Algorithm = fields["PuTTY-User-Key-File-3"];
  } else {
    return false;
  }
  k.Encryption = fields["Encryption"];
  k.Comment = fields["Comment"];
  if (!ParseHex(fields["Private-MAC"], k.Mac) || k.Public.empty() || k.Private.empty()) return false;
  if (k.Version == 3 && k.Encryption != "none") {
    k.Kdf = fields["Key-Derivation"];
    if (!ParseCount(fields["Argon2-Memory"], k.Memory) || !ParseCount(fields["Argon2-Passes"], k.Passes) ||
        !ParseCount(fields["Argon2-Parallelism"], k.Lanes) || !ParseHex(fields["Argon2-Salt"], k.Salt))
      return false;
  }
  return true;
}

TWireBytes Sha1(const TWireBytes& data) {
  TWireBytes out(20);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

// Decrypts in place with AES-256-CBC, no padding (the file pads to the block size itself).
bool Aes256CbcDecrypt(TWireBytes& data, const std::uint8_t* key, const std::uint8_t* iv) {
  if (data.size() % 16 != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  TWireBytes out(data.size() + 16);
  if (!EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) ||
      !EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin))
    return false;
  OPENSSL_cleanse(data.data(), data.size());
  out.resize(static_cast<std::size_t>(len + fin));
  data.swap(out);
  return true;
}

// The OpenSSH private fields of the key, from the .ppk public and private blobs.
bool OpenSshFields(const std::string& type, const TWireBytes& pub, const TWireBytes& priv, TWireBytes& fields) {
  TWireReader pr(pub), sr(priv);
  std::string t;
  if (!pr.Text(t) || t != type) return false;
  if (type == "ssh-rsa") {
    TWireBytes e, n, d, p, q, iqmp;
    if (!pr.Bytes(e) || !pr.Bytes(n) || !sr.Bytes(d) || !sr.Bytes(p) || !sr.Bytes(q) || !sr.Bytes(iqmp)) return false;
    for (const auto* v : {&n, &e, &d, &iqmp, &p, &q}) PutBytes(fields, *v);
    for (auto* v : {&d, &p, &q, &iqmp}) OPENSSL_cleanse(v->data(), v->size());
    return true;
  }
  if (type.rfind("ecdsa-sha2-", 0) == 0) {
    TWireBytes curve, point, d;
    if (!pr.Bytes(curve) || !pr.Bytes(point) || !sr.Bytes(d)) return false;
    PutBytes(fields, curve);
    PutBytes(fields, point);
    PutBytes(fields, d);
    OPENSSL_cleanse(d.data(), d.size());
    return true;
  }
  if (type == "ssh-ed25519") {
    TWireBytes point, seed;
    if (!pr.Bytes(point) || !sr.Bytes(seed) || point.size() != 32 || seed.size() != 32) return false;
    PutBytes(fields, point);
    seed.insert(seed.end(), point.begin(), point.end());
    PutBytes(fields, seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return true;
  }
  return false;
}

}  // namespace

int ReadPuttyKey(const std::string& text, const std::string& passphrase, std::string& openSshText,
                 std::string& comment) {
  TPpk k;
  if (text.rfind("PuTTY-User-Key-File-1", 0) == 0) return kKeyErrUnsupportedCipher;
  if (!ParsePpk(text, k)) return kKeyErrInvalidPrivateKey;
  if (k.Algorithm == "ssh-dss" || k.Algorithm.find("-cert-") != std::string::npos) return kKeyErrUnsupportedAlgorithm;
  if (k.Algorithm.rfind("ecdsa-sha2-", 0) == 0 && k.Algorithm != "ecdsa-sha2-nistp256" &&
      k.Algorithm != "ecdsa-sha2-nistp384" && k.Algorithm != "ecdsa-sha2-nistp521")
    return kKeyErrUnsupportedCurve;
  if (k.Algorithm != "ssh-rsa" && k.Algorithm != "ssh-ed25519" && k.Algorithm.rfind("ecdsa-sha2-", 0) != 0)
    return kKeyErrUnsupportedAlgorithm;
  const bool encrypted = k.Encryption != "none";
  if (encrypted && k.Encryption != "aes256-cbc") return kKeyErrUnsupportedCipher;
  if (encrypted && passphrase.empty()) return kKeyErrWrongPassphrase;

  TWireBytes cipherKey, iv(16, 0), macKey;
  const EVP_MD* macHash = nullptr;
  if (k.Version == 2) {
    macHash = EVP_sha1();
    if (encrypted) {
      for (std::uint32_t counter = 0; counter < 2; ++counter) {
        TWireBytes in;
        PutU32(in, counter);
        in.insert(in.end(), passphrase.begin(), passphrase.end());
        const TWireBytes h = Sha1(in);
        OPENSSL_cleanse(in.data(), in.size());
        cipherKey.insert(cipherKey.end(), h.begin(), h.end());
      }
      cipherKey.resize(32);
    }
    const std::string label = "putty-private-key-file-mac-key";
    TWireBytes in(label.begin(), label.end());
    if (encrypted) in.insert(in.end(), passphrase.begin(), passphrase.end());
    macKey = Sha1(in);
    OPENSSL_cleanse(in.data(), in.size());
  } else {
    macHash = EVP_sha256();
    if (encrypted) {
      argon2_type type;
      if (k.Kdf == "Argon2id") type = Argon2_id;
      else if (k.Kdf == "Argon2i") type = Argon2_i;
      else if (k.Kdf == "Argon2d") type = Argon2_d;
      else return kKeyErrUnsupportedCipher;
      if (k.Memory > kMaxArgonMemoryKiB || k.Passes > kMaxArgonPasses || k.Lanes == 0 || k.Lanes > kMaxArgonLanes)
        return kKeyErrInvalidPrivateKey;
      TWireBytes out(80);
      if (argon2_hash(k.Passes, k.Memory, k.Lanes, passphrase.data(), passphrase.size(), k.Salt.data(), k.Salt.size(),
                      out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13) != ARGON2_OK)
        return kKeyErrInvalidPrivateKey;
      cipherKey.assign(out.begin(), out.begin() + 32);
      iv.assign(out.begin() + 32, out.begin() + 48);
      macKey.assign(out.begin() + 48, out.end());
      OPENSSL_cleanse(out.data(), out.size());
    }
  }

  TWireBytes priv = k.Private;
  if (encrypted && !Aes256CbcDecrypt(priv, cipherKey.data(), iv.data())) return kKeyErrInvalidPrivateKey;
  OPENSSL_cleanse(cipherKey.data(), cipherKey.size());

  TWireBytes macData;
  PutText(macData, k.Algorithm);
  PutText(macData, k.Encryption);
  PutText(macData, k.Comment);
  PutBytes(macData, k.Public);
  PutBytes(macData, priv);
  TWireBytes mac(EVP_MAX_MD_SIZE);
  unsigned macLen = 0;
  HMAC(macHash, macKey.data(), static_cast<int>(macKey.size()), macData.data(), macData.size(), mac.data(), &macLen);
  mac.resize(macLen);
  OPENSSL_cleanse(macData.data(), macData.size());
  OPENSSL_cleanse(macKey.data(), macKey.size());
  if (mac.size() != k.Mac.size() || CRYPTO_memcmp(mac.data(), k.Mac.data(), mac.size()) != 0) {
    OPENSSL_cleanse(priv.data(), priv.size());
    // Unencrypted files have nothing to guess: a bad MAC means a damaged file.
    return encrypted ? kKeyErrWrongPassphrase : kKeyErrInvalidPrivateKey;
  }

  TWireBytes fields;
  const bool ok = OpenSshFields(k.Algorithm, k.Public, priv, fields);
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!ok) return kKeyErrInvalidPrivateKey;
  openSshText = MakeOpenSshPrivateKey(k.Public, fields, k.Comment);
  OPENSSL_cleanse(fields.data(), fields.size());
  comment = k.Comment;
  return kKeyLoaded;
}

}  // namespace ferrodisk::sftp::detail
