#include "sftp/PrivateKey.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sftp/PrivateKeyWire.h"

namespace ferrodisk::sftp {

using detail::TWireBytes;
using detail::TWireReader;

namespace {

constexpr std::size_t kMaxKeyFile = 1024 * 1024;
constexpr char kOpenSshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char kOpenSshEnd[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kOpenSshMagic[] = "openssh-key-v1";  // followed by a NUL

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a string holding key material when it goes out of scope.
struct Wipe {
  std::string& S;
  ~Wipe() { OPENSSL_cleanse(S.data(), S.size()); }
};

TSshKeyPtr Wrap(ssh_key k) { return TSshKeyPtr(k, [](ssh_key p) { ssh_key_free(p); }); }

// libssh import of an OpenSSH or PEM text; null on failure.
TSshKeyPtr ImportWithLibssh(const std::string& text, const std::string& passphrase) {
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                    nullptr, &k) != SSH_OK || !k)
    return nullptr;
  return Wrap(k);
}

// Classifies a public key algorithm name: 0 when we load it.
int AlgorithmCode(const std::string& type) {
  if (type == "ssh-rsa" || type == "ssh-ed25519" || type == "ecdsa-sha2-nistp256" ||
      type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521")
    return kKeyLoaded;
  if (type.rfind("ecdsa-sha2-", 0) == 0) return kKeyErrUnsupportedCurve;
  return kKeyErrUnsupportedAlgorithm;
}

void LoadOpenSsh(const std::string& text, const std::string& passphrase, TPrivateKeyResult& r) {
  r.Format = TPrivateKeyFormat::OpenSsh;
  const auto b = text.find(kOpenSshBegin), e = text.find(kOpenSshEnd);
  TWireBytes raw;
  if (e == std::string::npos || e < b ||
      !Base64Decode(std::string_view(text).substr(b + sizeof kOpenSshBegin - 1, e - b - (sizeof kOpenSshBegin - 1)), raw) || raw.size() < sizeof kOpenSshMagic ||
      std::memcmp(raw.data(), kOpenSshMagic, sizeof kOpenSshMagic) != 0) {
    r.Code = kKeyErrInvalidPrivateKey;
    return;
  }
  TWireReader rd(raw.data() + sizeof kOpenSshMagic, raw.size() - sizeof kOpenSshMagic);
  std::string cipher, kdf;
  TWireBytes kdfOptions, pub, secret;
  std::uint32_t count = 0;
  if (!rd.Text(cipher) || !rd.Text(kdf) || !rd.Bytes(kdfOptions) || !rd.U32(count) || count != 1 ||
      !rd.Bytes(pub) || !rd.Bytes(secret)) {
    r.Code = kKeyErrInvalidPrivateKey;
    return;
  }
  std::string type;
  TWireReader pr(pub);
  if (!pr.Text(type)) {
    r.Code = kKeyErrInvalidPublicKey;
    return;
  }
  if (const int code = AlgorithmCode(type)) {
    r.Code = code;
    return;
  }
  ssh_key pubKey = nullptr;
  const std::string pub64 = Base64Encode(pub.data(), pub.size());
  if (ssh_pki_import_pubkey_base64(pub64.c_str(), ssh_key_type_from_name(type.c_str()), &pubKey) != SSH_OK) {
    r.Code = kKeyErrInvalidPublicKey;
    return;
  }
  ssh_key_free(pubKey);

  const bool encrypted = cipher != "none";
  if (encrypted) {
    static const char* const kCiphers[] = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc",
                                           "aes192-cbc", "aes256-cbc", "3des-cbc"};
    bool known = false;
    for (const char* c : kCiphers) known = known || cipher == c;
    if (!known || kdf != "bcrypt") {
      r.Code = kKeyErrUnsupportedCipher;
      return;
    }
    if (passphrase.empty()) {
      r.Code = kKeyErrWrongPassphrase;
      return;
    }
  }
  r.Key = ImportWithLibssh(text, passphrase);
  if (r.Key) {
    r.Code = kKeyLoaded;
    return;
  }
  // A well-formed encrypted part that does not decrypt means the passphrase is wrong.
  r.Code = encrypted && !secret.empty() && secret.size() % 8 == 0 ? kKeyErrWrongPassphrase : kKeyErrInvalidPrivateKey;
}

int PassphraseCallback(char* buf, int size, int, void* user) {
  const auto* p = static_cast<const std::string*>(user);
  if (p->empty() || static_cast<int>(p->size()) > size) return -1;
  std::memcpy(buf, p->data(), p->size());
  return static_cast<int>(p->size());
}

void LoadPem(const std::string& text, const std::string& passphrase, TPrivateKeyResult& r) {
  r.Format = TPrivateKeyFormat::Pem;
  if (text.find("-----BEGIN DSA PRIVATE KEY-----") != std::string::npos) {
    r.Code = kKeyErrUnsupportedAlgorithm;
    return;
  }
  const bool encrypted = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  if (const auto dek = text.find("DEK-Info:"); dek != std::string::npos) {
    std::size_t s = dek + 9;
    while (s < text.size() && text[s] == ' ') ++s;
    const std::string name = text.substr(s, text.find_first_of(",\r\n", s) - s);
    if (!EVP_get_cipherbyname(name.c_str())) {
      r.Code = kKeyErrUnsupportedCipher;
      return;
    }
  }
  if (encrypted && passphrase.empty()) {
    r.Code = kKeyErrWrongPassphrase;
    return;
  }
  ERR_clear_error();
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  PkeyPtr pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, PassphraseCallback, const_cast<std::string*>(&passphrase)));
  if (!pkey) {
    const unsigned long err = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(err);
    ERR_clear_error();
    if (!encrypted) r.Code = kKeyErrInvalidPrivateKey;
    else if (reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM ||
             reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION || reason == EVP_R_UNKNOWN_CIPHER ||
             reason == EVP_R_UNSUPPORTED_PRF)
      r.Code = kKeyErrUnsupportedCipher;
    else
      r.Code = kKeyErrWrongPassphrase;
    return;
  }
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA: break;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
      const std::string g(group);
      if (g != "prime256v1" && g != "P-256" && g != "secp384r1" && g != "P-384" && g != "secp521r1" && g != "P-521") {
        r.Code = kKeyErrUnsupportedCurve;
        return;
      }
      break;
    }
    case EVP_PKEY_ED25519: {
      // Handed to libssh in the OpenSSH form, which every libssh build reads.
      std::uint8_t seed[32], pub[32];
      std::size_t sl = sizeof seed, pl = sizeof pub;
      if (!EVP_PKEY_get_raw_private_key(pkey.get(), seed, &sl) || !EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pl)) {
        r.Code = kKeyErrInvalidPrivateKey;
        return;
      }
      TWireBytes blob, fields;
      detail::PutText(blob, "ssh-ed25519");
      detail::PutBytes(blob, pub, 32);
      detail::PutBytes(fields, pub, 32);
      TWireBytes full(seed, seed + 32);
      full.insert(full.end(), pub, pub + 32);
      detail::PutBytes(fields, full);
      OPENSSL_cleanse(seed, sizeof seed);
      OPENSSL_cleanse(full.data(), full.size());
      std::string openssh = MakeOpenSshPrivateKey(blob, fields, {});
      OPENSSL_cleanse(fields.data(), fields.size());
      Wipe w{openssh};
      r.Key = ImportWithLibssh(openssh, {});
      r.Code = r.Key ? kKeyLoaded : kKeyErrInvalidPrivateKey;
      return;
    }
    default: r.Code = kKeyErrUnsupportedAlgorithm; return;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    r.Code = kKeyErrInvalidPrivateKey;
    return;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  std::string plain(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  Wipe w{plain};
  r.Key = ImportWithLibssh(plain, {});
  r.Code = r.Key ? kKeyLoaded : kKeyErrInvalidPrivateKey;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

std::string MakeOpenSshPrivateKey(const TWireBytes& publicBlob, const TWireBytes& privateFields,
                                  const std::string& comment) {
  std::string type;
  TWireReader pr(publicBlob);
  if (!pr.Text(type)) return {};
  TWireBytes secret;
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  detail::PutU32(secret, check);
  detail::PutU32(secret, check);
  detail::PutText(secret, type);
  secret.insert(secret.end(), privateFields.begin(), privateFields.end());
  detail::PutText(secret, comment);
  for (std::uint8_t pad = 1; secret.size() % 8 != 0; ++pad) secret.push_back(pad);

  TWireBytes raw(kOpenSshMagic, kOpenSshMagic + sizeof kOpenSshMagic);
  detail::PutText(raw, "none");
  detail::PutText(raw, "none");
  detail::PutText(raw, "");
  detail::PutU32(raw, 1);
  detail::PutBytes(raw, publicBlob);
  detail::PutBytes(raw, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  std::string b64 = Base64Encode(raw.data(), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string out = std::string(kOpenSshBegin) + "\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out + kOpenSshEnd + "\n";
}

TPrivateKeyResult LoadPrivateKeyText(const std::string& textIn, const std::string& passphrase) {
  TPrivateKeyResult r;
  if (textIn.size() > kMaxKeyFile) return r;
  std::string text = textIn;
  Wipe w{text};
  const auto first = text.find_first_not_of(" \t\r\n");
  const std::string head = first == std::string::npos ? std::string() : text.substr(first, 40);
  if (text.find(kOpenSshBegin) != std::string::npos) {
    LoadOpenSsh(text, passphrase, r);
  } else if (StartsWith(head, "PuTTY-User-Key-File-")) {
    r.Format = TPrivateKeyFormat::Ppk;
    std::string openssh;
    Wipe w2{openssh};
    r.Code = detail::ReadPuttyKey(text, passphrase, openssh, r.Comment);
    if (r.Code == kKeyLoaded) {
      r.Key = ImportWithLibssh(openssh, {});
      if (!r.Key) r.Code = kKeyErrInvalidPrivateKey;
    }
  } else if (text.find("-----BEGIN ") != std::string::npos && text.find("PRIVATE KEY-----") != std::string::npos) {
    LoadPem(text, passphrase, r);
  } else if (StartsWith(head, "ssh-") || StartsWith(head, "ecdsa-") || StartsWith(head, "---- BEGIN SSH2 PUBLIC KEY") ||
             StartsWith(head, "-----BEGIN PUBLIC KEY") || StartsWith(head, "-----BEGIN RSA PUBLIC KEY")) {
    r.Code = kKeyErrNoPrivateKey;
  } else {
    r.Code = kKeyErrInvalidPrivateKey;
  }
  if (!r.Ok()) r.Key.reset();
  return r;
}

TPrivateKeyResult LoadPrivateKeyFile(const std::string& path, const std::string& passphrase) {
  std::ifstream in(path, std::ios::binary);
  TPrivateKeyResult r;
  if (!in) {
    r.Code = kKeyErrReadFailed;
    return r;
  }
  std::string text;
  Wipe w{text};
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxKeyFile) return r;  // no key file is this large
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (in.bad()) {
    r.Code = kKeyErrReadFailed;
    return r;
  }
  return LoadPrivateKeyText(text, passphrase);
}

PublicKey PublicKeyOf(const TSshKeyPtr& key) {
  char* b64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64)
    throw EPublicKeyError(kKeyErrInvalidPublicKey, "The key has no public part");
  std::vector<std::uint8_t> bytes;
  const bool ok = Base64Decode(b64, bytes);
  ssh_string_free_char(b64);
  if (!ok) throw EPublicKeyError(kKeyErrInvalidPublicKey, "The key has no public part");
  return PublicKey::FromBlob(std::move(bytes));
}

}  // namespace ferrodisk::sftp
