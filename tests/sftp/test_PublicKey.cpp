// Public-key texts against real keys made by ssh-keygen, and hostile texts.
#include <gtest/gtest.h>

#include <sstream>

#include "Process.h"
#include "TempDir.h"
#include "sftp/PublicKey.h"

namespace ferrodisk::sftp {
namespace {

using test::ReadFileText;
using test::RunOrThrow;
using test::TempDir;
using test::WriteFileText;

// One row of the parameterised test: the -t and -b arguments given to ssh-keygen, then what Parse
// must report for the key it makes. curve stays empty for the RSA and ed25519 rows.
struct KeyCase {
  const char* type;
  const char* bits;
  const char* algorithm;
  int expectedBits;
  const char* curve;
};

// Every row gives ssh-keygen a -b value, including ed25519. Its expected 256 bits is checked both
// against Bits() and against the first field of ssh-keygen -l.
const KeyCase kKeys[] = {
    {"rsa", "2048", "ssh-rsa", 2048, ""},
    {"rsa", "3072", "ssh-rsa", 3072, ""},
    {"ecdsa", "256", "ecdsa-sha2-nistp256", 256, "nistp256"},
    {"ecdsa", "384", "ecdsa-sha2-nistp384", 384, "nistp384"},
    {"ecdsa", "521", "ecdsa-sha2-nistp521", 521, "nistp521"},
    {"ed25519", "256", "ssh-ed25519", 256, ""},
};

// gtest finds PrintTo by argument-dependent lookup, so a failing case is named like "rsa 2048"
// instead of shown as a byte dump.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.type << " " << c.bits; }

// "2048 MD5:aa:.. comment (RSA)" -> the second field.
std::string SecondField(const std::string& line) {
  // Fields are split on whitespace. On a line with fewer than two fields, b stays empty, so the
  // comparison that uses it fails instead of throwing.
  std::istringstream in(line);
  std::string a, b;
  in >> a >> b;
  return b;
}

class PublicKeyReal : public ::testing::TestWithParam<KeyCase> {
 protected:
  // Each parameter instance gets its own temporary folder, so one row's key files never meet
  // another's.
  TempDir dir{"pubkey"};
};

TEST_P(PublicKeyReal, ParsesFormatsAndFingerprints) {
  const KeyCase& c = GetParam();
  const std::string file = (dir / "key").string();
  // "-N" with an empty passphrase keeps ssh-keygen from prompting. The comment has a space in it,
  // so Comment() must keep everything after the blob and not just the next word.
  RunOrThrow({"ssh-keygen", "-q", "-t", c.type, "-b", c.bits, "-N", "", "-C", "user@host test", "-f", file});
  const std::string pubText = ReadFileText(file + ".pub");

  // OpenSSH one-line form: exact round trip, with and without comment.
  const PublicKey key = PublicKey::Parse(pubText);
  EXPECT_EQ(key.Algorithm(), c.algorithm);
  EXPECT_EQ(key.Bits(), c.expectedBits);
  EXPECT_EQ(key.Curve(), c.curve);
  EXPECT_EQ(key.Comment(), "user@host test");
  EXPECT_EQ(key.Format(), PublicKeyFormat::OpenSsh);
  EXPECT_EQ(key.ToOpenSsh(), pubText);
  // Export of an OpenSSH-form key is expected to be the text up to the second space, plus a
  // newline. So "ssh-rsa AAAA... user@host test\n" becomes "ssh-rsa AAAA...\n", with the comment
  // dropped.
  EXPECT_EQ(key.Export(), pubText.substr(0, pubText.find(' ', pubText.find(' ') + 1)) + "\n");

  // Fingerprints as ssh-keygen computes them.
  const std::string md5Line = RunOrThrow({"ssh-keygen", "-l", "-E", "md5", "-f", file + ".pub"});
  EXPECT_EQ(key.Md5Text(), SecondField(md5Line));
  // The first field of ssh-keygen -l is the bit count, so Bits() is checked against the tool as
  // well as against the table.
  EXPECT_EQ(std::to_string(key.Bits()), md5Line.substr(0, md5Line.find(' ')));
  const std::string sha1 = SecondField(RunOrThrow({"ssh-keygen", "-l", "-E", "sha1", "-f", file + ".pub"}));
  // rfind(x, 0) == 0 is a starts-with test. The five characters "SHA1:" are then cut off, and the
  // base64 rest is decoded so it can be compared with the raw bytes Sha1() returns.
  ASSERT_EQ(sha1.rfind("SHA1:", 0), 0u) << sha1;
  std::vector<std::uint8_t> sha1Bytes;
  ASSERT_TRUE(Base64Decode(sha1.substr(5), sha1Bytes));
  const auto mine = key.Sha1();
  EXPECT_EQ(sha1Bytes, std::vector<std::uint8_t>(mine.begin(), mine.end()));
  EXPECT_EQ(key.Sha256Text(), SecondField(RunOrThrow({"ssh-keygen", "-l", "-E", "sha256", "-f", file + ".pub"})));

  // RFC 4716 form made by ssh-keygen reads to the same key, keeping its comment.
  const std::string rfc = RunOrThrow({"ssh-keygen", "-e", "-f", file + ".pub"});
  const PublicKey fromRfc = PublicKey::Parse(rfc);
  // The two keys compare equal even though their comments differ, so equality looks only at the
  // key itself.
  EXPECT_EQ(fromRfc, key);
  EXPECT_EQ(fromRfc.Format(), PublicKeyFormat::Rfc4716);
  EXPECT_NE(fromRfc.Comment().find("converted by"), std::string::npos) << fromRfc.Comment();
  // Its export is RFC 4716 with CR LF and no comment, and ssh-keygen reads ours back.
  const std::string exported = fromRfc.Export();
  EXPECT_EQ(exported.rfind("---- BEGIN SSH2 PUBLIC KEY ----\r\n", 0), 0u);
  EXPECT_EQ(exported.find("Comment"), std::string::npos);
  // The first '\n' must come right after the first "\r\n", so the first line ends in CR LF and not
  // in a bare LF.
  EXPECT_EQ(exported.find('\n'), exported.find("\r\n") + 1);
  PublicKey withComment = fromRfc;
  // 150 characters cannot fit on one header line, so ToRfc4716(true) must split the comment.
  // Parsing it back checks that the pieces join into the same 150 characters.
  withComment.SetComment(std::string(150, 'c'));  // long comment: continued header lines
  const std::string ours = (dir / "ours.rfc").string();
  WriteFileText(ours, withComment.ToRfc4716(true));
  EXPECT_EQ(PublicKey::Parse(ReadFileText(ours)).Comment(), std::string(150, 'c'));
  const std::string imported = RunOrThrow({"ssh-keygen", "-i", "-f", ours});
  EXPECT_EQ(PublicKey::Parse(imported), key);
  // The line ssh-keygen -i gives back is expected to equal our OpenSSH form with no comment.
  EXPECT_EQ(imported, key.ToOpenSsh(false));
}

// The name generator joins type and bits, giving names like "rsa2048" and "ed25519256"; these are
// alphanumeric as gtest requires.
INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyReal, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.type) + info.param.bits; });

TEST(PublicKey, FromBlobAndStore) {
  TempDir dir("pubkey");
  const std::string file = (dir / "k").string();
  RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file});
  const PublicKey key = PublicKey::Parse(ReadFileText(file + ".pub"));
  EXPECT_EQ(key.Comment(), "");
  // FromBlob rebuilds the key from its wire blob alone and takes the comment it is given.
  const PublicKey same = PublicKey::FromBlob(key.Blob(), "other");
  EXPECT_EQ(same, key);  // comments do not count
  EXPECT_EQ(same.Algorithm(), "ssh-ed25519");

  PublicKeyStore store;
  // IndexOf reports a key that is not in the store as -1.
  EXPECT_EQ(store.IndexOf(key), -1);
  store.Add(key);
  RunOrThrow({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", file + "2"});
  const PublicKey second = PublicKey::Parse(ReadFileText(file + "2.pub"));
  store.Add(second);
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.IndexOf(second), 1);
  // Removing index 0 shifts the later entries down, so the second key moves from index 1 to index
  // 0.
  store.Remove(0);
  EXPECT_EQ(store.IndexOf(second), 0);
  EXPECT_FALSE(store.Contains(key));
  EXPECT_THROW(store.Remove(5), std::out_of_range);
}

TEST(PublicKey, Base64) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const std::string p = c.plain;
    EXPECT_EQ(Base64Encode(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), c.coded);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(Base64Decode(c.coded, out)) << c.coded;
    EXPECT_EQ(std::string(out.begin(), out.end()), p);
  }
  std::vector<std::uint8_t> out;
  for (const char* bad : {"Z", "Zg=a", "Zg===", "Z!==", "Zm9v=Zm9v", "Zg="})
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYmFy", out));  // line breaks are skipped
  EXPECT_EQ(std::string(out.begin(), out.end()), "foobar");
}

TEST(PublicKey, HostileTextsFailCleanly) {
  // A valid ed25519 blob to mutate: "ssh-ed25519" + 32 bytes.
  std::vector<std::uint8_t> blob = {0, 0, 0, 11};
  for (char ch : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(ch));
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), 32, 7);
  const std::string good = "ssh-ed25519 " + Base64Encode(blob);
  ASSERT_NO_THROW(PublicKey::Parse(good));

  auto withBlob = [](const std::string& alg, std::vector<std::uint8_t> b) { return alg + " " + Base64Encode(b); };
  std::vector<std::uint8_t> trailing = blob;
  trailing.push_back(0);
  std::vector<std::uint8_t> shortKey(blob.begin(), blob.end() - 1);
  std::vector<std::uint8_t> hugeLength = blob;
  // Bytes 15 and 16 are the two high bytes of the key-length field. This turns 32 into 0xFFFF0020,
  // far more than the 32 bytes that follow.
  hugeLength[15] = 0xFF;  // length of the key field
  hugeLength[16] = 0xFF;

  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"", kInvalidPublicKeyCode},
      {"\r\n \n", kInvalidPublicKeyCode},
      {"not a key", kInvalidPublicKeyCode},
      {"ssh-ed25519", kInvalidPublicKeyCode},
      {"ssh-rsa " + Base64Encode(blob), kInvalidPublicKeyCode},  // name does not match the blob
      {withBlob("ssh-ed25519", trailing), kInvalidPublicKeyCode},
      {withBlob("ssh-ed25519", shortKey), kInvalidPublicKeyCode},
      {withBlob("ssh-ed25519", hugeLength), kInvalidPublicKeyCode},
      {"ssh-ed25519 AAAA$$$$", kInvalidPublicKeyCode},
      {"---- BEGIN SSH2 PUBLIC KEY ----\n" + Base64Encode(blob) + "\n", kInvalidPublicKeyCode},  // no end line
      {"---- BEGIN SSH2 PUBLIC KEY ----\n---- END SSH2 PUBLIC KEY ----\n", kInvalidPublicKeyCode},
      {"x-unknown " + Base64Encode(std::vector<std::uint8_t>{0, 0, 0, 9, 'x', '-', 'u', 'n', 'k', 'n', 'o', 'w', 'n'}),
       kUnsupportedKeyAlgorithmCode},
      {std::string(300 * 1024, 'A'), kInvalidPublicKeyCode},
  };
  for (const auto& c : cases) {
    try {
      (void)PublicKey::Parse(c.text);
      // Reaching this line means Parse returned a key for text that should have been refused.
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 80);
    } catch (const EPublicKeyError& e) {
      EXPECT_EQ(e.Code(), c.code) << c.text.substr(0, 80) << ": " << e.what();
    }
    PublicKey k;
    // TryParse must agree with Parse, reporting the failure through its return value instead of a
    // throw.
    EXPECT_FALSE(PublicKey::TryParse(c.text, k));
  }
}

}  // namespace
}  // namespace ferrodisk::sftp
