// Data protection with real master-key files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "TempDir.h"
#include "platform/uDataProtection.h"

namespace ferrodisk {
namespace {

// Copies the bytes of the text one for one, so a std::string holding UTF-8 or raw bytes such as
// 0xff becomes the same byte sequence.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class DataProtection : public ::testing::Test {
 protected:
  test::TempDir dir{"dataprot"};
  // The key file lies in folders that do not exist yet inside the temporary directory, so the
  // first ProtectData of each test has to create them.
  TDataProtectionIdentity me{"0123456789abcdef0123456789abcdef", 1000, (dir / "private/Ferrodisk/master.key").string()};
  void SetUp() override { SetDataProtectionIdentity(me); }
  // Clears the identity so a later test never runs with the path of a temporary folder that has
  // already been removed.
  void TearDown() override { SetDataProtectionIdentity(std::nullopt); }
};

TEST_F(DataProtection, RoundTripAndPrivateKeyFile) {
  // Cases are empty text, one byte, non-ASCII text with a control byte and a 0xff byte, and 5000
  // bytes.
  for (const std::string text : {std::string(), std::string("p"), std::string("pässwörd \x01\xff"), std::string(5000, 'x')}) {
    const auto sealed = ProtectData(Bytes(text));
    // Only texts of four bytes or more are searched for in the sealed bytes, because shorter ones
    // could appear there by chance.
    if (text.size() >= 4) EXPECT_EQ(std::search(sealed.begin(), sealed.end(), text.begin(), text.end()), sealed.end());
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(UnprotectData(sealed, back)) << text.size();
    EXPECT_EQ(back, Bytes(text));
  }
  // Two seals of the same text differ (random nonce).
  EXPECT_NE(ProtectData(Bytes("same")), ProtectData(Bytes("same")));

  struct stat st {};
  // The master key file must be 32 bytes with mode 0600, and its folder must have mode 0700.
  ASSERT_EQ(::stat(me.MasterKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir / "private/Ferrodisk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtection, OtherUserMachineOrKeyCannotOpen) {
  const auto sealed = ProtectData(Bytes("secret"));
  std::vector<std::uint8_t> out = Bytes("untouched");

  TDataProtectionIdentity otherUid = me;
  otherUid.Uid = 1001;
  TDataProtectionIdentity otherMachine = me;
  otherMachine.MachineId = "ffffffffffffffffffffffffffffffff";
  TDataProtectionIdentity otherKey = me;
  otherKey.MasterKeyFile = (dir / "other/master.key").string();
  TDataProtectionIdentity noKey = me;
  noKey.MasterKeyFile = (dir / "missing/master.key").string();
  // Sealing once under otherKey creates a real second master key, so the loop below tests a wrong
  // key rather than a missing one.
  SetDataProtectionIdentity(otherKey);
  (void)ProtectData(Bytes("creates the other master key"));
  for (const auto& id : {otherUid, otherMachine, otherKey}) {
    SetDataProtectionIdentity(id);
    EXPECT_FALSE(UnprotectData(sealed, out));
    // A failed unprotect must leave the output vector exactly as it was.
    EXPECT_EQ(out, Bytes("untouched"));
  }
  // Unprotecting never creates a master key.
  SetDataProtectionIdentity(noKey);
  EXPECT_FALSE(UnprotectData(sealed, out));
  EXPECT_FALSE(std::filesystem::exists(noKey.MasterKeyFile));

  SetDataProtectionIdentity(me);
  ASSERT_TRUE(UnprotectData(sealed, out));
  EXPECT_EQ(out, Bytes("secret"));
}

TEST_F(DataProtection, DamagedOrForeignBytesFail) {
  const auto sealed = ProtectData(Bytes("secret"));
  std::vector<std::uint8_t> out;
  // Damaged inputs are empty bytes, a four-byte text, and the sealed bytes with the last byte cut
  // off.
  std::vector<std::vector<std::uint8_t>> bad = {{}, Bytes("FDP1"), std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)};
  // Flips bit 4 of bytes 0, 7, 14 and so on, so every region of the sealed data gets at least one
  // damaged byte.
  for (std::size_t i = 0; i < sealed.size(); i += 7) {  // a flipped bit anywhere is caught
    auto b = sealed;
    b[i] ^= 0x10;
    bad.push_back(b);
  }
  for (const auto& b : bad) EXPECT_FALSE(UnprotectData(b, out)) << b.size();
}

TEST_F(DataProtection, DamagedMasterKeyIsReplaced) {
  std::filesystem::create_directories(dir / "private/Ferrodisk");
  // A 5-byte key file is too short to be a 32-byte key, so ProtectData must replace it rather than
  // use it.
  test::WriteFileText(me.MasterKeyFile, "short", 0600);
  const auto sealed = ProtectData(Bytes("after repair"));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(UnprotectData(sealed, out));
  EXPECT_EQ(out, Bytes("after repair"));
  EXPECT_EQ(std::filesystem::file_size(me.MasterKeyFile), 32u);
}

// Several processes that start at once with no master key all end up sharing one.
TEST_F(DataProtection, ConcurrentFirstUseSharesOneMasterKey) {
  constexpr int kChildren = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    // No process has sealed anything yet, so each child finds no master key and races the others
    // to create one.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 1;
      try {
        const auto sealed = ProtectData(Bytes("child " + std::to_string(i)));
        test::WriteFileText(dir / ("sealed" + std::to_string(i)), std::string(sealed.begin(), sealed.end()));
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    const std::string sealed = test::ReadFileText(dir / ("sealed" + std::to_string(i)));
    std::vector<std::uint8_t> out;
    // The parent opens each child's result with its own identity, which works only if every child
    // sealed with the same master key.
    ASSERT_TRUE(UnprotectData(Bytes(sealed), out)) << i;
    EXPECT_EQ(out, Bytes("child " + std::to_string(i)));
  }
  // Only master.key may remain; any temporary file from the creation race would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir / "private/Ferrodisk"))  // no temporaries left
    EXPECT_EQ(e.path().filename(), "master.key");
}

TEST(DataProtectionIdentity, RealIdentityUsesXdgDataHome) {
  test::TempDir dir("dataprot");
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copies the old value, because the pointer from getenv is not guaranteed to stay valid after
  // setenv changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.Str().c_str(), 1);
  const auto id = CurrentDataProtectionIdentity();
  // The path is XDG_DATA_HOME followed by "/Ferrodisk/master.key".
  EXPECT_EQ(id.MasterKeyFile, dir.Str() + "/Ferrodisk/master.key");
  EXPECT_EQ(id.Uid, ::getuid());
  const auto sealed = ProtectData(Bytes("x"));
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(UnprotectData(sealed, out));
  EXPECT_TRUE(std::filesystem::exists(id.MasterKeyFile));
  // Restores the variable, or removes it if it was unset, so later tests see the environment they
  // started with.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace ferrodisk
