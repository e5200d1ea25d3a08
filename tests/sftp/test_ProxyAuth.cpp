// HTTP proxy authentication schemes against published known answers (RFC 7616, MS-NLMP) and
// the challenge headers real proxies send.
#include <gtest/gtest.h>

#include <cstring>

#include "sftp/ProxyAuth.h"

namespace ferrodisk::sftp {
namespace {

// Writes each byte as two lowercase hex digits, so {0x0c, 0x86} becomes "0c86". The buffer holds
// those two digits plus the terminating NUL.
std::string Hex(const TBytes& b) {
  std::string s;
  char buf[3];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

TEST(ProxyAuthTest, ParsesChallengeHeaders) {
  // The comma inside the quoted realm "x, y" must not split the header. Only the second scheme
  // name starts a new challenge, and the unquoted stale=false still keeps its value.
  auto all = ParseAuthChallenges(
      "Digest realm=\"squid-test\", nonce=\"abc==\", qop=\"auth\", stale=false, Basic realm=\"x, y\"");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Scheme, "Digest");
  EXPECT_EQ(all[0].Params["realm"], "squid-test");
  EXPECT_EQ(all[0].Params["nonce"], "abc==");
  EXPECT_EQ(all[0].Params["qop"], "auth");
  EXPECT_EQ(all[0].Params["stale"], "false");
  EXPECT_EQ(all[1].Scheme, "Basic");
  EXPECT_EQ(all[1].Params["realm"], "x, y");

  all = ParseAuthChallenges("NTLM TlRMTVNTUAACAAAADAAMADgAAAA=");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Scheme, "NTLM");
  EXPECT_EQ(all[0].Token68, "TlRMTVNTUAACAAAADAAMADgAAAA=");

  // A bare NTLM scheme parses as one challenge with an empty Token68. An empty header gives no
  // challenges at all.
  all = ParseAuthChallenges("NTLM");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Token68.empty());
  EXPECT_TRUE(ParseAuthChallenges("").empty());
}

TEST(ProxyAuthTest, BasicEncodesUserColonPassword) {
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// RFC 7616 section 3.9.1 (MD5 and SHA-256 answers to the same challenge).
TEST(ProxyAuthTest, DigestKnownAnswers) {
  struct Case {
    const char* Algorithm;
    const char* Response;
  };
  // The same challenge, credentials and sixth argument are used for both algorithms, so only the
  // algorithm changes the expected response.
  for (const Case c : {Case{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                       Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
    TAuthChallenge ch;
    ch.Scheme = "Digest";
    ch.Params = {{"realm", "http-auth@example.org"},
                 {"qop", "auth, auth-int"},
                 {"algorithm", c.Algorithm},
                 {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                 {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}};
    const std::string h = DigestAuthorization(ch, "Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                              "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    EXPECT_NE(h.find(std::string("response=\"") + c.Response + "\""), std::string::npos) << h;
    // From "auth, auth-int" the header must choose auth, and the first use counts as nc=00000001.
    EXPECT_NE(h.find("qop=auth, nc=00000001"), std::string::npos) << h;
    EXPECT_NE(h.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""), std::string::npos) << h;
    // The password must never appear in the header.
    EXPECT_EQ(h.find("Circle of Life"), std::string::npos);
  }
  // Two challenges must be rejected: one naming SHA-1 as the algorithm, and one offering only
  // auth-int. The sixth argument is omitted here.
  TAuthChallenge bad;
  bad.Params = {{"algorithm", "SHA-1"}, {"nonce", "n"}};
  EXPECT_THROW(DigestAuthorization(bad, "u", "p", "CONNECT", "h:22"), std::invalid_argument);
  bad.Params = {{"qop", "auth-int"}, {"nonce", "n"}};
  EXPECT_THROW(DigestAuthorization(bad, "u", "p", "CONNECT", "h:22"), std::invalid_argument);
}

// MS-NLMP 4.2.4: user "User", domain "Domain", password "Password".
TEST(ProxyAuthTest, NtlmV2KnownAnswers) {
  const TBytes key = NtlmV2ResponseKey("User", "Domain", "Password");
  EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  const std::uint8_t server[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const TBytes client(8, 0xaa);
  // The expected 24 bytes are a 16-byte proof followed by the 8-byte client challenge, which shows
  // as the trailing run of "aa".
  EXPECT_EQ(Hex(NtlmLmV2Response(key, server, client)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  // The temp blob of the example: time 0, the client challenge, the AV pairs Domain/Server.
  TBytes blob = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), client.begin(), client.end());
  blob.insert(blob.end(), {0, 0, 0, 0});
  // Each pair is a 2-byte little-endian id and a 2-byte length, then the text as UTF-16LE. Each
  // ASCII character is followed by a 0 byte, so "Domain" has length 12.
  auto av = [&](std::uint16_t id, const char* text) {
    blob.insert(blob.end(), {static_cast<std::uint8_t>(id), 0, static_cast<std::uint8_t>(2 * std::strlen(text)), 0});
    for (const char* p = text; *p; ++p) blob.insert(blob.end(), {static_cast<std::uint8_t>(*p), 0});
  };
  av(2, "Domain");
  av(1, "Server");
  // Eight zero bytes end the blob.
  blob.insert(blob.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Hex(NtlmNtProof(key, server, blob)), "68cd0ab851e51c96aabc927bebef6a1c");
}

TEST(ProxyAuthTest, NtlmMessagesRoundTrip) {
  const TBytes neg = NtlmNegotiateMessage();
  ASSERT_EQ(neg.size(), 32u);
  // Compares 8 bytes, so the NUL after "NTLMSSP" must be present too. Byte 8 holds the message
  // type.
  EXPECT_EQ(std::memcmp(neg.data(), "NTLMSSP", 8), 0);
  EXPECT_EQ(neg[8], 1);

  // A challenge message as a server builds it: target name "DOM", target info with a time stamp.
  TBytes ch(48, 0);
  std::memcpy(ch.data(), "NTLMSSP", 8);
  ch[8] = 2;
  const TBytes name = {'D', 0, 'O', 0, 'M', 0};
  const TBytes info = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  // The name's length and maximum length are both 6, and its offset is 48, right after the header.
  ch[12] = ch[14] = static_cast<std::uint8_t>(name.size());
  ch[16] = 48;
  ch[20] = 0x01;
  ch[22] = 0x80;  // unicode, target info
  // Server challenge bytes 1 to 8 go at offsets 24 to 31, which is why ServerChallenge[7] must be
  // 8.
  for (int i = 0; i < 8; ++i) ch[24 + i] = static_cast<std::uint8_t>(i + 1);
  ch[40] = ch[42] = static_cast<std::uint8_t>(info.size());
  // The target info starts after the name, at 48 + 6 = 54.
  ch[44] = static_cast<std::uint8_t>(48 + name.size());
  ch.insert(ch.end(), name.begin(), name.end());
  ch.insert(ch.end(), info.begin(), info.end());
  const TNtlmChallenge parsed = ParseNtlmChallenge(ch);
  EXPECT_EQ(parsed.TargetName, "DOM");
  EXPECT_EQ(parsed.TargetInfo, info);
  EXPECT_EQ(parsed.ServerChallenge[7], 8);

  const TBytes auth = NtlmAuthenticateMessage(parsed, "DOM\\alice", "pw", TBytes(8, 0xaa));
  ASSERT_GE(auth.size(), 64u);
  EXPECT_EQ(auth[8], 3);
  // With the server's time stamp the LMv2 response is all zeros (MS-NLMP 3.1.5.1.2).
  const std::uint16_t lmLen = auth[12] | (auth[13] << 8);
  const std::uint32_t lmOff = auth[16] | (auth[17] << 8);
  ASSERT_EQ(lmLen, 24);
  EXPECT_EQ(TBytes(auth.begin() + lmOff, auth.begin() + lmOff + 24), TBytes(24, 0));
  // The user name goes out as UTF-16LE without the domain.
  const std::uint16_t userLen = auth[36] | (auth[37] << 8);
  const std::uint32_t userOff = auth[40] | (auth[41] << 8);
  EXPECT_EQ(TBytes(auth.begin() + userOff, auth.begin() + userOff + userLen),
            (TBytes{'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0}));

  TBytes broken = ch;
  // The message is 70 bytes long, so offset 250 points outside it.
  broken[44] = 250;  // target info beyond the end
  EXPECT_THROW(ParseNtlmChallenge(broken), std::invalid_argument);
  // A type 1 negotiate message is not a challenge and must be rejected too.
  EXPECT_THROW(ParseNtlmChallenge(neg), std::invalid_argument);
}

}  // namespace
}  // namespace ferrodisk::sftp
