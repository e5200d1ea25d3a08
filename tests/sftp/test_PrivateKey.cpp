// Private keys made by ssh-keygen, openssl and puttygen: each format and algorithm loads to the
// same public key the tool wrote and logs in to a real sshd; wrong passphrases and damaged or
// foreign files give their own codes.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <filesystem>

#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "sftp/PrivateKey.h"
#include "sftp/Proxy.h"
#include "test_ProxyLogin.h"

namespace ferrodisk::test {
namespace {

using sftp::LoadPrivateKeyFile;
using sftp::PublicKey;

// The one passphrase for every encrypted key: ssh-keygen and openssl get it directly, puttygen
// reads it from the "pass" file, and the tests pass it back to LoadPrivateKeyFile.
constexpr const char* kPass = "Key-pass-2917";

// An empty Passphrase marks an unencrypted key; the wrong-passphrase test skips those cases on
// that basis.
struct KeyCase {
  std::string Name;  // file name in the suite folder
  std::string Passphrase;
  std::string PubFile;  // the public key as the generating tool wrote it
};

class PrivateKeyTest : public ::testing::Test {
 protected:
  // Builds 48 key cases once for the whole suite. Each of rsa and the three ecdsa sizes gives 10
  // files, ed25519 gives 6, and openssl adds 2 more. The sshd starts only after all of their
  // public keys are known.
  static void SetUpTestSuite() {
    Dir = new TempDir("fdkeys");
    Cases = new std::vector<KeyCase>();
    // These files must exist before the puttygen calls below, which read the new passphrase from
    // "pass" or "empty".
    WriteFileText(*Dir / "pass", kPass);
    WriteFileText(*Dir / "empty", "");
    struct Alg {
      const char* Type;
      int Bits;
    };
    // A Bits value of 0 leaves the number out of the base name, so {"rsa", 2048} gives "rsa2048"
    // and ed25519 gives "ed25519".
    for (const Alg a : {Alg{"rsa", 2048}, Alg{"ecdsa", 256}, Alg{"ecdsa", 384}, Alg{"ecdsa", 521}, Alg{"ed25519", 0}}) {
      const std::string base = std::string(a.Type) + (a.Bits ? std::to_string(a.Bits) : "");
      // The plain OpenSSH key must be written first, because the .ppk files below are converted
      // from it.
      Add(base + "_openssh", "", a);
      Add(base + "_openssh_enc", kPass, a);
      if (std::string(a.Type) != "ed25519") {
        Add(base + "_pem", "", a, "PEM");
        Add(base + "_pem_enc", kPass, a, "PEM");
        Add(base + "_pkcs8", "", a, "PKCS8");
        Add(base + "_pkcs8_enc", kPass, a, "PKCS8");
      }
      // .ppk files converted from the plain OpenSSH key.
      for (const char* version : {"2", "3"}) {
        for (const bool enc : {false, true}) {
          const std::string name = base + "_ppk" + version + (enc ? "_enc" : "");
          // A converted .ppk has no .pub of its own, so its case points at the OpenSSH key's .pub.
          RunOrThrow({"puttygen", Path(base + "_openssh"), "-O", "private", "-o", Path(name), "--ppk-param",
                      std::string("version=") + version, "--new-passphrase", Path(enc ? "pass" : "empty")});
          Cases->push_back({name, enc ? kPass : "", Path(base + "_openssh.pub")});
        }
      }
    }
    // Ed25519 in PKCS#8, which ssh-keygen does not write: openssl, public half from its DER.
    for (const bool enc : {false, true}) {
      const std::string name = std::string("ed25519_pkcs8") + (enc ? "_enc" : "");
      std::vector<std::string> argv = {"openssl", "genpkey", "-algorithm", "ed25519", "-out", Path(name)};
      if (enc) argv.insert(argv.end(), {"-aes-256-cbc", "-pass", std::string("pass:") + kPass});
      RunOrThrow(argv);
      std::string der;
      argv = {"openssl", "pkey", "-in", Path(name), "-pubout", "-outform", "DER", "-out", Path(name + ".der")};
      if (enc) argv.insert(argv.end(), {"-passin", std::string("pass:") + kPass});
      RunOrThrow(argv);
      // Only the last 32 bytes of the DER public key are used. They are wrapped as an SSH blob: a
      // 4-byte big-endian length 11, "ssh-ed25519", a 4-byte length 32, then those bytes.
      der = ReadFileText(*Dir / (name + ".der"));
      std::vector<std::uint8_t> blob = {0, 0, 0, 11};
      for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
      blob.insert(blob.end(), {0, 0, 0, 32});
      blob.insert(blob.end(), der.end() - 32, der.end());
      WriteFileText(*Dir / (name + ".pub"), PublicKey::FromBlob(blob).ToOpenSsh());
      Cases->push_back({name, enc ? kPass : "", Path(name + ".pub")});
    }
    std::string authorized;
    // authorized_keys gets every case's public key, concatenated in case order.
    for (const auto& c : *Cases) authorized += ReadFileText(c.PubFile);
    Sshd = new SshdFixture();
    // Mode 0600 is set on authorized_keys.
    WriteFileText(Sshd->Dir() / "authorized_keys", authorized, 0600);  // only the keys above
  }
  // Frees everything in reverse order of creation.
  static void TearDownTestSuite() {
    delete Sshd;
    delete Cases;
    delete Dir;
  }
  // Valid only after SetUpTestSuite has set Dir.
  static std::string Path(const std::string& name) { return (*Dir / name).string(); }
  // The alg parameter is auto because Alg is a local struct of SetUpTestSuite. An empty format is
  // passed through to MakeKeyPair for the OpenSSH-format files.
  static void Add(const std::string& name, const std::string& pass, const auto& alg, const std::string& format = {}) {
    MakeKeyPair(Path(name), alg.Type, alg.Bits, pass, format);
    Cases->push_back({name, pass, Path(name) + ".pub"});
  }

  // Raw static pointers are shared by every test in the suite. They are created in SetUpTestSuite
  // and freed in TearDownTestSuite.
  static TempDir* Dir;
  static std::vector<KeyCase>* Cases;
  static SshdFixture* Sshd;
};
TempDir* PrivateKeyTest::Dir = nullptr;
std::vector<KeyCase>* PrivateKeyTest::Cases = nullptr;
SshdFixture* PrivateKeyTest::Sshd = nullptr;

TEST_F(PrivateKeyTest, EachFormatAndAlgorithmLoadsAndLogsIn) {
  for (const auto& c : *Cases) {
    SCOPED_TRACE(c.Name);
    // Each case must load with its own passphrase, empty or not.
    const auto r = LoadPrivateKeyFile(Path(c.Name), c.Passphrase);
    ASSERT_EQ(r.Code, sftp::kKeyLoaded);
    ASSERT_TRUE(r.Key);
    // The loaded key's public half must equal the blob of the .pub file the generating tool wrote.
    EXPECT_EQ(sftp::PublicKeyOf(r.Key).Blob(), PublicKey::Parse(ReadFileText(c.PubFile)).Blob());
    // Empty proxy settings connect directly. Release passes ownership of the socket to the login
    // helper.
    auto fd = sftp::ConnectThroughProxy({}, "127.0.0.1", Sshd->Port(), 10000);
    EXPECT_EQ(SshLoginWithKey(fd.Release(), Sshd->User(), r.Key.get()), "");
  }
}

TEST_F(PrivateKeyTest, WrongOrMissingPassphraseIs3337) {
  for (const auto& c : *Cases) {
    // Skips the 24 unencrypted cases, so the checks run only on the 24 encrypted ones.
    if (c.Passphrase.empty()) continue;
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LoadPrivateKeyFile(Path(c.Name), "not-the-passphrase").Code, 3337);
    EXPECT_EQ(LoadPrivateKeyFile(Path(c.Name), "").Code, 3337);
  }
}

TEST_F(PrivateKeyTest, BrokenAndForeignFilesHaveTheirCodes) {
  auto write = [&](const std::string& name, const std::string& text) {
    WriteFileText(*Dir / name, text);
    return Path(name);
  };
  // Relies on files that SetUpTestSuite created under these exact names.
  const std::string plain = ReadFileText(*Dir / "ed25519_openssh");
  const std::string ppk = ReadFileText(*Dir / "rsa2048_ppk3");
  const std::string ppkEnc = ReadFileText(*Dir / "rsa2048_ppk3_enc");
  const std::string pemEnc = ReadFileText(*Dir / "rsa2048_pem_enc");
  RunOrThrow({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
              Path("dsa.param")});
  RunOrThrow({"openssl", "genpkey", "-paramfile", Path("dsa.param"), "-out", Path("dsa.pem")});
  RunOrThrow({"openssl", "ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", Path("k1.pem")});
  RunOrThrow({"ssh-keygen", "-q", "-t", "dsa", "-N", "", "-f", Path("dsa_openssh")});

  std::string badMac = ppk;
  // Replaces the 9-character "Comment: " with "Comment: x". Only the comment text changes, so the
  // file stays well formed but no longer matches what puttygen wrote.
  badMac.replace(badMac.find("Comment: "), 9, "Comment: x");
  std::string hugeArgon = ppkEnc;
  const auto mem = hugeArgon.find("Argon2-Memory: ");
  // Replaces the whole Argon2-Memory line with a large value. The correct passphrase is given at
  // load time, so only this value stands in the way.
  hugeArgon.replace(mem, hugeArgon.find('\n', mem) - mem, "Argon2-Memory: 99999999");
  std::string badDek = pemEnc;
  const auto dek = badDek.find("DEK-Info: ");
  // Replaces the text from "DEK-Info: " up to the comma, so the cipher name becomes NOPE-CBC while
  // the IV after the comma stays.
  badDek.replace(dek, badDek.find(',', dek) - dek, "DEK-Info: NOPE-CBC");

  struct Case {
    std::string Path;
    int Code;
  };
  // The truncated file keeps its first half and gets a fresh end marker, so it still looks like an
  // OpenSSH key.
  const std::vector<Case> cases = {
      {write("truncated", plain.substr(0, plain.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n"), 3330},
      {write("garbage", "this is not a key\n"), 3330},
      {write("empty.key", ""), 3330},
      {write("badmac.ppk", badMac), 3330},
      {write("hugeargon.ppk", hugeArgon), 3330},
      {write("baddek.pem", badDek), 3338},
      {Path("ed25519_openssh.pub"), 3336},
      {Path("no-such-file"), 3331},
      {Path("dsa.pem"), 3333},
      {Path("dsa_openssh"), 3333},
      {Path("k1.pem"), 3339},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // Only the hugeargon file gets the passphrase; every other file loads with an empty one.
    const auto r = LoadPrivateKeyFile(c.Path, c.Path.find("hugeargon") != std::string::npos ? kPass : "");
    EXPECT_EQ(r.Code, c.Code);
    // Every failure must come back without a key.
    EXPECT_FALSE(r.Key);
  }
}

TEST_F(PrivateKeyTest, UserKeyStoreKeepsKeysInOrder) {
  sftp::TUserKeyStore store;
  EXPECT_TRUE(store.IsEmpty());
  // Loads two keys of different algorithms. PublicKeyAt follows the order of Add.
  for (const char* name : {"rsa2048_openssh", "ed25519_ppk2"}) {
    auto r = LoadPrivateKeyFile(Path(name), "");
    ASSERT_TRUE(r.Ok()) << name;
    store.Add(r.Key);
  }
  ASSERT_EQ(store.Count(), 2);
  EXPECT_EQ(store.PublicKeyAt(0).Algorithm(), "ssh-rsa");
  EXPECT_EQ(store.PublicKeyAt(1).Algorithm(), "ssh-ed25519");
  // The ppk2 key was converted from ed25519_openssh, so its MD5 must match that .pub.
  EXPECT_EQ(store.PublicKeyAt(1).Md5(), PublicKey::Parse(ReadFileText(*Dir / "ed25519_openssh.pub")).Md5());
  EXPECT_EQ(store.Keys().size(), 2u);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
}

}  // namespace
}  // namespace ferrodisk::test
