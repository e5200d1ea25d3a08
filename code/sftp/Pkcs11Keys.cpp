// The token's keys as SSH keys: public blobs from RSA moduli and EC points, certificate names,
// and SSH signatures made on the token.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>

#include "sftp/Pkcs11.h"
#include "sftp/PrivateKeyWire.h"

namespace ferrodisk::sftp {

using detail::TWireBytes;

namespace {

// One supported curve: its SSH name, the CKA_EC_PARAMS bytes that identify it, its key size and
// the digest ECDSA signs.
struct TCurve {
  const char* Name;  // SSH curve name
  TWireBytes Oid;    // DER of the named curve OID, as CKA_EC_PARAMS holds it
  int Bits;
  const EVP_MD* (*Hash)();
};

// Built once, on first use; CurveByOid and CurveByName return pointers into this table, which stay
// valid for the rest of the process.
const std::vector<TCurve>& Curves() {
  static const std::vector<TCurve> kCurves = {
      {"nistp256", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 256, EVP_sha256},
      {"nistp384", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 384, EVP_sha384},
      {"nistp521", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 521, EVP_sha512},
  };
  return kCurves;
}

const TCurve* CurveByOid(const TWireBytes& oid) {
  for (const auto& c : Curves())
    if (c.Oid == oid) return &c;
  return nullptr;
}

const TCurve* CurveByName(const std::string& name) {
  for (const auto& c : Curves())
    if (name == c.Name) return &c;
  return nullptr;
}

// CKA_EC_POINT is a DER OCTET STRING around the uncompressed point; some modules give it bare.
TWireBytes EcPoint(const TWireBytes& v) {
  // A value of exactly one of these three lengths that begins with 0x04 is taken as the bare
  // point. Anything else must carry a DER header whose length covers the rest exactly.
  if (v.size() > 2 && v[0] == 0x04 && (v.size() == 65 || v.size() == 97 || v.size() == 133)) return v;
  if (v.size() < 2 || v[0] != 0x04) return {};
  std::size_t len = v[1], at = 2;
  // Long-form length with one or two length bytes: 04 81 85 followed by 133 bytes gives n 1, len
  // 133 and at 3.
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || v.size() < 2 + n) return {};
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | v[2 + i];
    at = 2 + n;
  }
  // Trailing or missing bytes reject the value; 04 41 followed by 65 bytes (67 in all) returns
  // those 65 bytes.
  if (v.size() != at + len) return {};
  return TWireBytes(v.begin() + static_cast<long>(at), v.end());
}

int BitLength(const TWireBytes& n) {
  std::size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  int bits = static_cast<int>((n.size() - i) * 8);
  for (std::uint8_t top = n[i]; !(top & 0x80); top <<= 1) --bits;
  return bits;
}

bool RsaBlob(const TWireBytes& modulus, const TWireBytes& exponent, TWireBytes& blob) {
  // Appends to blob in ssh-rsa order: name, exponent, modulus. With either part missing it returns
  // false and leaves blob untouched.
  if (modulus.empty() || exponent.empty()) return false;
  detail::PutText(blob, "ssh-rsa");
  detail::PutMpint(blob, exponent.data(), exponent.size());
  detail::PutMpint(blob, modulus.data(), modulus.size());
  return true;
}

bool EcBlob(const TWireBytes& params, const TWireBytes& pointAttr, TWireBytes& blob, int& bits) {
  // An unknown curve or an unreadable point leaves blob and bits untouched.
  const TCurve* c = CurveByOid(params);
  const TWireBytes point = EcPoint(pointAttr);
  if (!c || point.empty()) return false;
  detail::PutText(blob, std::string("ecdsa-sha2-") + c->Name);
  detail::PutText(blob, c->Name);
  detail::PutBytes(blob, point);
  bits = c->Bits;
  return true;
}

std::string CommonName(X509_NAME* name) {
  if (!name) return {};
  // Only the first common-name entry is used; a name without one, or one that cannot be converted
  // to UTF-8, gives an empty string.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// The SSH public blob of a certificate's key (RSA or a NIST curve), for keys without a
// public-key object on the token.
bool BlobFromCertificate(X509* cert, TWireBytes& blob, CK_KEY_TYPE& type, int& bits) {
  // get0: the key belongs to the certificate and is not freed here.
  EVP_PKEY* pk = X509_get0_pubkey(cert);
  if (!pk) return false;
  if (EVP_PKEY_get_base_id(pk) == EVP_PKEY_RSA) {
    BIGNUM *n = nullptr, *e = nullptr;
    if (!EVP_PKEY_get_bn_param(pk, "n", &n) || !EVP_PKEY_get_bn_param(pk, "e", &e)) return false;
    TWireBytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
    BN_bn2bin(n, nb.data());
    BN_bn2bin(e, eb.data());
    BN_free(n);
    BN_free(e);
    type = CKK_RSA;
    bits = BitLength(nb);
    return RsaBlob(nb, eb, blob);
  }
  if (EVP_PKEY_get_base_id(pk) == EVP_PKEY_EC) {
    char group[64] = {};
    std::size_t gl = 0;
    EVP_PKEY_get_utf8_string_param(pk, "group", group, sizeof group, &gl);
    // Maps the group names OpenSSL reports to the SSH curve names; any other curve returns false.
    const std::map<std::string, std::string> names = {{"prime256v1", "nistp256"}, {"secp384r1", "nistp384"},
                                                      {"secp521r1", "nistp521"}};
    const auto it = names.find(group);
    if (it == names.end()) return false;
    TWireBytes point(256);
    std::size_t pl = 0;
    // The encoded point is read into a 256-byte buffer, then cut to its reported length.
    if (!EVP_PKEY_get_octet_string_param(pk, "encoded-pub-key", point.data(), point.size(), &pl)) return false;
    point.resize(pl);
    const TCurve* c = CurveByName(it->second);
    detail::PutText(blob, std::string("ecdsa-sha2-") + c->Name);
    detail::PutText(blob, c->Name);
    detail::PutBytes(blob, point);
    type = CKK_EC;
    bits = c->Bits;
    return true;
  }
  return false;
}

const TWireBytes kDigestInfoSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const TWireBytes kDigestInfoSha256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const TWireBytes kDigestInfoSha512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
// The bits of flags that choose the RSA signature hash.
constexpr std::uint32_t kAgentRsaSha256 = 2, kAgentRsaSha512 = 4;

TWireBytes Hash(const EVP_MD* md, const TWireBytes& data) {
  // Sized for the largest digest, then cut to the length EVP_Digest writes.
  TWireBytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

}  // namespace

std::vector<TTokenKey> TPkcs11Session::PrivateKeys() {
  struct TPublicInfo {
    std::string Label;
    TWireBytes Blob;
    int Bits = 0;
  };
  // Public-key objects and certificates by CKA_ID.
  std::map<TWireBytes, TPublicInfo> publics;
  // First pass: public-key objects by CKA_ID; emplace keeps the first object when two share an id.
  for (CK_OBJECT_HANDLE h : Find(CKO_PUBLIC_KEY)) {
    TPublicInfo info;
    const TWireBytes label = Attribute(h, CKA_LABEL), type = Attribute(h, CKA_KEY_TYPE);
    info.Label.assign(label.begin(), label.end());
    // All ones matches neither CKK_RSA nor CKK_EC, so a missing or wrongly sized type leaves the
    // blob empty.
    CK_KEY_TYPE kt = ~CK_KEY_TYPE(0);
    if (type.size() == sizeof kt) std::memcpy(&kt, type.data(), sizeof kt);
    if (kt == CKK_RSA) {
      const TWireBytes n = Attribute(h, CKA_MODULUS);
      if (RsaBlob(n, Attribute(h, CKA_PUBLIC_EXPONENT), info.Blob)) info.Bits = BitLength(n);
    } else if (kt == CKK_EC) {
      EcBlob(Attribute(h, CKA_EC_PARAMS), Attribute(h, CKA_EC_POINT), info.Blob, info.Bits);
    }
    publics.emplace(Attribute(h, CKA_ID), std::move(info));
  }
  struct TCertInfo {
    std::string Subject, Issuer;
    TWireBytes Blob;
    CK_KEY_TYPE Type = 0;
    int Bits = 0;
  };
  std::map<TWireBytes, TCertInfo> certs;
  // Second pass: certificates whose CKA_VALUE parses as DER X.509; empty or unparsable values are
  // skipped.
  for (CK_OBJECT_HANDLE h : Find(CKO_CERTIFICATE)) {
    const TWireBytes der = Attribute(h, CKA_VALUE);
    const unsigned char* p = der.data();
    X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) continue;
    TCertInfo info;
    info.Subject = CommonName(X509_get_subject_name(x));
    info.Issuer = CommonName(X509_get_issuer_name(x));
    BlobFromCertificate(x, info.Blob, info.Type, info.Bits);
    X509_free(x);
    certs.emplace(Attribute(h, CKA_ID), std::move(info));
  }

  std::vector<TTokenKey> out;
  // Third pass: the public blob comes from the private key's own RSA attributes, else from the
  // public-key object with the same id, else from a certificate of the same key type.
  for (CK_OBJECT_HANDLE h : Find(CKO_PRIVATE_KEY)) {
    TTokenKey k;
    k.PrivateHandle = h;
    k.Id = Attribute(h, CKA_ID);
    const TWireBytes label = Attribute(h, CKA_LABEL), type = Attribute(h, CKA_KEY_TYPE);
    k.Label.assign(label.begin(), label.end());
    if (type.size() == sizeof k.KeyType) std::memcpy(&k.KeyType, type.data(), sizeof k.KeyType);
    TWireBytes blob;
    if (k.KeyType == CKK_RSA) {
      const TWireBytes n = Attribute(h, CKA_MODULUS);
      if (RsaBlob(n, Attribute(h, CKA_PUBLIC_EXPONENT), blob)) k.Bits = BitLength(n);
    } else if (k.KeyType != CKK_EC) {
      continue;  // no SSH form we can sign for
    }
    if (const auto it = publics.find(k.Id); it != publics.end()) {
      k.PublicLabel = it->second.Label;
      if (blob.empty() && !it->second.Blob.empty()) {
        blob = it->second.Blob;
        k.Bits = it->second.Bits;
      }
    }
    if (const auto it = certs.find(k.Id); it != certs.end()) {
      k.CertSubjectCN = it->second.Subject;
      k.CertIssuerCN = it->second.Issuer;
      if (blob.empty() && it->second.Type == k.KeyType && !it->second.Blob.empty()) {
        blob = it->second.Blob;
        k.Bits = it->second.Bits;
      }
    }
    // Keys with no public blob, or with one PublicKey rejects, are left out of the list.
    if (blob.empty()) continue;
    try {
      k.Public = PublicKey::FromBlob(blob, k.Label);
    } catch (const EPublicKeyError&) {
      continue;
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::uint8_t> SignWithTokenKey(TPkcs11Session& session, const TTokenKey& key,
                                           const std::vector<std::uint8_t>& data, std::uint32_t flags) {
  TWireBytes sig;
  if (key.KeyType == CKK_RSA) {
    const char* name = "ssh-rsa";
    const EVP_MD* md = EVP_sha1();
    const TWireBytes* prefix = &kDigestInfoSha1;
    // SHA-512 wins when both bits are set; with neither, ssh-rsa over SHA-1 is used.
    if (flags & kAgentRsaSha512) {
      name = "rsa-sha2-512";
      md = EVP_sha512();
      prefix = &kDigestInfoSha512;
    } else if (flags & kAgentRsaSha256) {
      name = "rsa-sha2-256";
      md = EVP_sha256();
      prefix = &kDigestInfoSha256;
    }
    // CKM_RSA_PKCS pads and signs the given bytes as they are, so the prefix and the digest are
    // joined here. The result is the algorithm name string followed by the signature string.
    TWireBytes info = *prefix;
    const TWireBytes h = Hash(md, data);
    info.insert(info.end(), h.begin(), h.end());
    const TWireBytes raw = session.Sign(key.PrivateHandle, CKM_RSA_PKCS, info);
    detail::PutText(sig, name);
    detail::PutBytes(sig, raw);
    return sig;
  }
  if (key.KeyType == CKK_EC) {
    const std::string& algo = key.Public.Algorithm();
    // The curve comes from the public key parsed in PrivateKeys, and it also picks the digest.
    const TCurve* c = CurveByName(key.Public.Curve());
    if (!c) throw EPkcs11Error(-1, "Unsupported curve of the token key " + algo);
    const TWireBytes raw = session.Sign(key.PrivateHandle, CKM_ECDSA, Hash(c->Hash(), data));
    // CKM_ECDSA returns r and s as two equal halves: a 64-byte result gives r from bytes 0 to 31
    // and s from bytes 32 to 63, and each is written as an mpint.
    if (raw.empty() || raw.size() % 2) throw EPkcs11Error(-1, "The token returned a malformed ECDSA signature");
    const std::size_t half = raw.size() / 2;
    TWireBytes rs;
    detail::PutMpint(rs, raw.data(), half);
    detail::PutMpint(rs, raw.data() + half, half);
    detail::PutText(sig, algo);
    detail::PutBytes(sig, rs);
    return sig;
  }
  // Keys other than RSA and EC end here.
  throw EPkcs11Error(-1, "The token key type cannot sign for SSH");
}

}  // namespace ferrodisk::sftp
