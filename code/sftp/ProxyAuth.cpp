/*
 * Builds the credentials that Proxy.cpp sends to HTTP proxies: Basic and Digest authorization
 * values, a parser for Proxy-Authenticate challenges, and the NTLM negotiate and authenticate
 * messages together with the parser for the challenge between them. Hashing uses OpenSSL, with MD4
 * fetched from the legacy provider in a library context of its own. NTLM runs in order:
 * NtlmNegotiateMessage, then ParseNtlmChallenge on the proxy's answer, then
 * NtlmAuthenticateMessage. That last step derives a key with NtlmV2ResponseKey and proofs with
 * NtlmNtProof and NtlmLmV2Response. Buffers holding passwords, hashes or keys are wiped with
 * OPENSSL_cleanse once used.
 */
#include "sftp/ProxyAuth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/uUtils.h"

namespace ferrodisk::sftp {

namespace {


// Lower-case hex, two characters per byte, e.g. {0x0a, 0xff} gives "0aff".
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Sizes the buffer for the largest digest, then trims it to the length the algorithm wrote: 16
// bytes for MD5, 32 for SHA-256.
TBytes Digest(const EVP_MD* md, const std::string& text) {
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Same sizing pattern as Digest; the HMAC-MD5 result is 16 bytes.
TBytes HmacMd5(const TBytes& key, const TBytes& data) {
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// MD4 lives in OpenSSL 3's legacy provider; load it into a private library context so the
// default context of the process keeps its own provider set.
TBytes Md4(const TBytes& data) {
  // call_once runs the setup once even with concurrent callers; if the provider fails to load, ctx
  // stays null and every later call throws.
  static std::once_flag once;
  static OSSL_LIB_CTX* ctx = nullptr;
  std::call_once(once, [] {
    ctx = OSSL_LIB_CTX_new();
    if (ctx && !OSSL_PROVIDER_load(ctx, "legacy")) ctx = nullptr;
  });
  if (!ctx) throw std::runtime_error("MD4 is not available (OpenSSL legacy provider missing)");
  // The unique_ptr frees the fetched algorithm on every return path, including the throws below.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(ctx, "MD4", nullptr), EVP_MD_free);
  if (!md) throw std::runtime_error("MD4 is not available");
  TBytes out(16);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr);
  return out;
}

// UTF-8 to UTF-16LE; invalid bytes become U+FFFD.
TBytes Utf16Le(const std::string& s, bool upper = false) {
  TBytes out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int extra;
    // The lead byte decides how many continuation bytes follow, from 0 to 3; for example 0xC3 0xA9
    // decodes to U+00E9.
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; extra = 1; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; extra = 2; }
    else if ((c >> 3) == 30) { cp = c & 0x07; extra = 3; }
    else { cp = 0xfffd; extra = 0; }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
      // A missing or non-continuation byte ends the sequence as U+FFFD; the for increment is
      // skipped on break, so that byte is not consumed and starts the next character.
      if (i >= s.size() || (static_cast<unsigned char>(s[i]) >> 6) != 2) { cp = 0xfffd; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    }
    // Upper-casing is applied per code point, following the current C locale through towupper.
    if (upper) cp = static_cast<std::uint32_t>(std::towupper(static_cast<wint_t>(cp)));
    // Code points above U+FFFF become a surrogate pair, e.g. U+1F600 gives D83D DE00, each unit
    // written low byte first.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      const std::uint16_t hi = 0xd800 + (cp >> 10), lo = 0xdc00 + (cp & 0x3ff);
      out.insert(out.end(), {static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(hi >> 8),
                             static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(lo >> 8)});
    } else {
      out.push_back(static_cast<std::uint8_t>(cp));
      out.push_back(static_cast<std::uint8_t>(cp >> 8));
    }
  }
  return out;
}

// Reads 16-bit little-endian units and encodes each as one to three UTF-8 bytes; an odd trailing
// byte is dropped.
std::string Utf16LeToUtf8(const std::uint8_t* p, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    const std::uint32_t cp = p[i] | (p[i + 1] << 8);
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xc0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3f)); }
    else {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// Little-endian writers and readers for the NTLM layout; the caller must keep at and the bytes
// after it inside the buffer.
void Put16(TBytes& b, std::size_t at, std::uint16_t v) { b[at] = v & 0xff; b[at + 1] = v >> 8; }
void Put32(TBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const TBytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Get16(const TBytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Every NTLM message starts with these 8 bytes, followed by its 32-bit message type at offset 8.
const std::uint8_t kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Flag bits of the NTLM flags field; the negotiate and authenticate messages each combine a set of
// them.
constexpr std::uint32_t kNtlmUnicode = 0x00000001, kNtlmOem = 0x00000002, kNtlmRequestTarget = 0x00000004,
                        kNtlmNtlm = 0x00000200, kNtlmAlwaysSign = 0x00008000, kNtlmExtendedSec = 0x00080000,
                        kNtlmTargetInfo = 0x00800000, kNtlm128 = 0x20000000, kNtlm56 = 0x80000000;

}  // namespace

// Base64 of "user:password" after "Basic ", e.g. user "a" and password "b" give "Basic YTpi"; the
// plain joined text is wiped afterwards.
std::string BasicAuthorization(const std::string& user, const std::string& password) {
  std::string text = user + ":" + password;
  std::string out = "Basic " + Base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// Splits a header value into challenges, each a scheme followed by either a token68 or
// comma-separated name=value parameters; "Digest realm="x", nonce="y", NTLM" yields a Digest
// challenge with two parameters and a bare NTLM challenge.
std::vector<TAuthChallenge> ParseAuthChallenges(const std::string& v) {
  std::vector<TAuthChallenge> out;
  std::size_t i = 0;
  auto skipWs = [&] { while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i; };
  auto isTokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~/", c);
  };
  auto token = [&] {
    const std::size_t s = i;
    while (i < v.size() && isTokenChar(v[i])) ++i;
    return v.substr(s, i - s);
  };
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ',' || v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    TAuthChallenge ch;
    ch.Scheme = token();
    // A character that cannot start a token ends parsing and keeps the challenges read so far.
    if (ch.Scheme.empty()) break;  // garbage: stop rather than loop
    skipWs();
    // token68 (NTLM's message): token chars and '=' padding up to the end or a comma.
    {
      std::size_t j = i;
      while (j < v.size() && isTokenChar(v[j])) ++j;
      const std::size_t bodyEnd = j;
      while (j < v.size() && v[j] == '=') ++j;
      std::size_t k = j;
      while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
      // The text counts as a token68 only when the end of the value or a comma follows, e.g. "NTLM
      // abc=="; "realm=x" does not, because a value follows the '='.
      if (bodyEnd > i && (k >= v.size() || v[k] == ',')) {
        ch.Token68 = v.substr(i, j - i);
        i = k;
        out.push_back(std::move(ch));
        continue;
      }
    }
    while (i < v.size()) {
      skipWs();
      const std::size_t save = i;
      const std::string name = token();
      skipWs();
      // A token not followed by '=' is the next scheme, so the position is restored for the outer
      // loop to read it.
      if (name.empty() || i >= v.size() || v[i] != '=') {
        i = save;  // the next challenge starts here
        break;
      }
      ++i;
      skipWs();
      std::string value;
      if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          // Inside a quoted string, a backslash takes the next character literally.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value += v[i];
        }
        ++i;
      } else {
        value = token();
      }
      // Parameter names are stored lower-cased; a repeated name keeps its last value.
      ch.Params[LowerAscii(name)] = value;
      skipWs();
      if (i < v.size() && v[i] == ',') ++i;
      else break;
    }
    out.push_back(std::move(ch));
  }
  return out;
}

std::string DigestAuthorization(const TAuthChallenge& ch, const std::string& user,
                                const std::string& password, const std::string& method,
                                const std::string& uri, const std::string& cnonceIn, unsigned nc) {
  auto param = [&](const char* n) {
    const auto it = ch.Params.find(n);
    return it == ch.Params.end() ? std::string() : it->second;
  };
  std::string algo = param("algorithm");
  if (algo.empty()) algo = "MD5";
  std::string base = LowerAscii(algo);
  // A "-sess" suffix, e.g. MD5-sess, selects the same hash but adds the nonce and cnonce to HA1
  // below.
  const bool sess = base.size() > 5 && base.compare(base.size() - 5, 5, "-sess") == 0;
  if (sess) base.resize(base.size() - 5);
  const EVP_MD* md = base == "md5" ? EVP_md5() : base == "sha-256" ? EVP_sha256()
                                   : base == "sha-512-256" ? EVP_sha512_256() : nullptr;
  // Other algorithm names throw invalid_argument, which the caller turns into a connection error.
  if (!md) throw std::invalid_argument("unsupported digest algorithm " + algo);
  auto H = [&](const std::string& s) { return Hex(Digest(md, s)); };

  const std::string realm = param("realm"), nonce = param("nonce"), qops = LowerAscii(param("qop"));
  bool qopAuth = false;
  // qop is a comma list that must contain "auth" as one entry, so "auth-int" alone is refused
  // while "auth,auth-int" is answered with auth.
  if (!qops.empty()) {
    std::size_t p = 0;
    while (p <= qops.size()) {
      std::size_t e = qops.find(',', p);
      if (e == std::string::npos) e = qops.size();
      std::string q = qops.substr(p, e - p);
      q.erase(0, q.find_first_not_of(" \t"));
      q.erase(q.find_last_not_of(" \t") + 1);
      if (q == "auth") qopAuth = true;
      p = e + 1;
    }
    if (!qopAuth) throw std::invalid_argument("unsupported digest qop " + qops);
  }
  std::string cnonce = cnonceIn;
  if (cnonce.empty()) {
    TBytes r(16);
    RAND_bytes(r.data(), static_cast<int>(r.size()));
    cnonce = Hex(r);
  }
  // nc as eight lower-case hex digits, e.g. 1 gives "00000001".
  char ncText[9];
  std::snprintf(ncText, sizeof ncText, "%08x", nc);

  std::string ha1 = H(user + ":" + realm + ":" + password);
  if (sess) ha1 = H(ha1 + ":" + nonce + ":" + cnonce);
  const std::string ha2 = H(method + ":" + uri);
  // With qop, the response also hashes nc, cnonce and "auth"; without it, only HA1, nonce and HA2.
  const std::string response = qopAuth ? H(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2)
                                        : H(ha1 + ":" + nonce + ":" + ha2);
  OPENSSL_cleanse(ha1.data(), ha1.size());

  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  const bool userhash = LowerAscii(param("userhash")) == "true";
  // With userhash=true, the username field carries H(user:realm) instead of the plain name.
  std::string out = "Digest username=" + quote(userhash ? H(user + ":" + realm) : user) +
                    ", realm=" + quote(realm) + ", nonce=" + quote(nonce) + ", uri=" + quote(uri) +
                    ", algorithm=" + algo + ", response=" + quote(response);
  if (qopAuth) out += std::string(", qop=auth, nc=") + ncText + ", cnonce=" + quote(cnonce);
  // opaque is echoed back only when the challenge contained it, even if it is empty.
  if (ch.Params.count("opaque")) out += ", opaque=" + quote(param("opaque"));
  if (userhash) out += ", userhash=true";
  return out;
}

TBytes NtlmNegotiateMessage() {
  // 32 bytes: signature, type 1 at offset 8, flags at 12, and zeroed domain and workstation
  // descriptors after them.
  TBytes m(32, 0);
  std::memcpy(m.data(), kNtlmSignature, 8);
  Put32(m, 8, 1);
  Put32(m, 12, kNtlmUnicode | kNtlmOem | kNtlmRequestTarget | kNtlmNtlm | kNtlmAlwaysSign |
                   kNtlmExtendedSec | kNtlm128 | kNtlm56);
  return m;  // empty domain and workstation buffers
}

TNtlmChallenge ParseNtlmChallenge(const TBytes& m) {
  // Requires at least 32 bytes, the signature and message type 2.
  if (m.size() < 32 || std::memcmp(m.data(), kNtlmSignature, 8) != 0 || Get32(m, 8) != 2)
    throw std::invalid_argument("not an NTLM challenge message");
  TNtlmChallenge c;
  c.Flags = Get32(m, 20);
  std::memcpy(c.ServerChallenge, m.data() + 24, 8);
  // Each descriptor holds a 16-bit length at at and a 32-bit offset at at+4; comparing len with
  // m.size() - off keeps off + len from overflowing.
  auto field = [&](std::size_t at, TBytes& out) {
    const std::uint16_t len = Get16(m, at);
    const std::uint32_t off = Get32(m, at + 4);
    if (len == 0) return;
    if (off > m.size() || len > m.size() - off) throw std::invalid_argument("NTLM field out of range");
    out.assign(m.begin() + off, m.begin() + off + len);
  };
  TBytes name;
  try {
    field(12, name);
  } catch (const std::invalid_argument&) {
    name.clear();  // only informational; some servers send a bogus offset here
  }
  c.TargetName = (c.Flags & kNtlmUnicode) ? Utf16LeToUtf8(name.data(), name.size())
                                          : std::string(name.begin(), name.end());
  // Target info is read only when the message can hold its descriptor at 40 and the flag is set;
  // unlike the name, a bad range here throws.
  if (m.size() >= 48 && (c.Flags & kNtlmTargetInfo)) field(40, c.TargetInfo);
  return c;
}

// The NT hash is MD4 of the UTF-16LE password; the key is HMAC-MD5 under that hash over the
// upper-cased user followed by the domain as given.
TBytes NtlmV2ResponseKey(const std::string& user, const std::string& domain, const std::string& password) {
  TBytes pw = Utf16Le(password);
  TBytes ntHash = Md4(pw);
  OPENSSL_cleanse(pw.data(), pw.size());
  TBytes id = Utf16Le(user, true);
  const TBytes d = Utf16Le(domain);
  id.insert(id.end(), d.begin(), d.end());
  TBytes key = HmacMd5(ntHash, id);
  OPENSSL_cleanse(ntHash.data(), ntHash.size());
  return key;
}

// HMAC-MD5 of server and client challenge, followed by the 8-byte client challenge: 24 bytes in
// all.
TBytes NtlmLmV2Response(const TBytes& key, const std::uint8_t serverChallenge[8], const TBytes& cc) {
  TBytes data(serverChallenge, serverChallenge + 8);
  data.insert(data.end(), cc.begin(), cc.end());
  TBytes r = HmacMd5(key, data);
  r.insert(r.end(), cc.begin(), cc.end());
  return r;
}

// HMAC-MD5 over the server challenge and the blob; the caller appends the blob to form the full NT
// response.
TBytes NtlmNtProof(const TBytes& key, const std::uint8_t serverChallenge[8], const TBytes& blob) {
  TBytes data(serverChallenge, serverChallenge + 8);
  data.insert(data.end(), blob.begin(), blob.end());
  return HmacMd5(key, data);
}

TBytes NtlmAuthenticateMessage(const TNtlmChallenge& ch, const std::string& userIn,
                               const std::string& password, const TBytes& ccIn, std::uint64_t timestamp) {
  std::string user = userIn, domain;
  if (const auto p = user.find('\\'); p != std::string::npos) {
    domain = user.substr(0, p);
    user = user.substr(p + 1);
  } else if (const auto a = user.find('@'); a != std::string::npos) {
    domain = user.substr(a + 1);
    user = user.substr(0, a);
  }
  TBytes cc = ccIn;
  // Any client challenge that is not exactly 8 bytes is replaced with random bytes.
  if (cc.size() != 8) {
    cc.assign(8, 0);
    RAND_bytes(cc.data(), 8);
  }
  // The server's own time stamp (AV pair 7) takes precedence; it also means no LMv2 response.
  bool serverTime = false;
  // Walks the pairs of 16-bit id, 16-bit length and value; an id of 0 or a pair running past the
  // end stops the walk.
  for (std::size_t i = 0; i + 4 <= ch.TargetInfo.size();) {
    const std::uint16_t id = Get16(ch.TargetInfo, i), len = Get16(ch.TargetInfo, i + 2);
    if (id == 0 || i + 4 + len > ch.TargetInfo.size()) break;
    if (id == 7 && len == 8 && timestamp == 0) {
      // The eight value bytes are read little-endian into timestamp.
      for (int k = 7; k >= 0; --k) timestamp = (timestamp << 8) | ch.TargetInfo[i + 4 + k];
      serverTime = true;
    }
    i += 4u + len;
  }
  if (timestamp == 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // For example, the Unix epoch becomes 116444736000000000.
    timestamp = (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
                 11644473600000000ULL) * 10;  // FILETIME: 100 ns since 1601
  }
  // The blob holds a fixed 8-byte header, the time stamp, the client challenge, four zero bytes,
  // the server's target info and four more zero bytes.
  TBytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) blob.push_back(static_cast<std::uint8_t>(timestamp >> (8 * k)));
  blob.insert(blob.end(), cc.begin(), cc.end());
  blob.insert(blob.end(), {0, 0, 0, 0});
  blob.insert(blob.end(), ch.TargetInfo.begin(), ch.TargetInfo.end());
  blob.insert(blob.end(), {0, 0, 0, 0});

  TBytes key = NtlmV2ResponseKey(user, domain, password);
  TBytes nt = NtlmNtProof(key, ch.ServerChallenge, blob);
  nt.insert(nt.end(), blob.begin(), blob.end());
  // Twenty-four zero bytes keep the LM field at its usual length.
  TBytes lm = serverTime ? TBytes(24, 0) : NtlmLmV2Response(key, ch.ServerChallenge, cc);
  OPENSSL_cleanse(key.data(), key.size());

  // Domain and user are sent as UTF-16LE; the workstation is empty.
  const TBytes d = Utf16Le(domain), u = Utf16Le(user), ws;
  // The target info flag is echoed only when the server set it.
  const std::uint32_t flags = kNtlmUnicode | kNtlmRequestTarget | kNtlmNtlm | kNtlmAlwaysSign |
                              kNtlmExtendedSec | (ch.Flags & kNtlmTargetInfo) | kNtlm128 | kNtlm56;
  // A 64-byte header holds six field descriptors and the flags at 60; payloads follow in the order
  // added.
  TBytes m(64, 0);
  std::memcpy(m.data(), kNtlmSignature, 8);
  Put32(m, 8, 3);
  // Each descriptor gets the length twice and the current message end as offset, so the first
  // payload starts at 64; a 24-byte lm field puts nt at 88.
  auto add = [&](std::size_t at, const TBytes& v) {
    Put16(m, at, static_cast<std::uint16_t>(v.size()));
    Put16(m, at + 2, static_cast<std::uint16_t>(v.size()));
    Put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), v.begin(), v.end());
  };
  add(12, lm);
  add(20, nt);
  add(28, d);
  add(36, u);
  add(44, ws);
  add(52, TBytes{});
  Put32(m, 60, flags);
  return m;
}

}  // namespace ferrodisk::sftp
