// The SFTP session over SSH against ProFTPD's mod_sftp, at each protocol version 3 to 6.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "ProftpdFixture.h"
#include "sftp/SftpClient.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;
namespace fs = std::filesystem;
using K = TSftpAttributeKind;
using M = TSftpOpenMode;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const fs::path& p, const std::string& data) {
  {
    std::ofstream f(p, std::ios::binary);
    f << data;
  }
  if (chown(p.c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid) != 0) throw std::runtime_error("chown " + p.string());
}

std::unique_ptr<TSftpClient> Connect(const ProftpdFixture& ftp, std::uint8_t versions) {
  TSftpClientOptions o;
  o.Ssh.Address = ftp.Host();
  o.Ssh.Port = ftp.Port();
  o.Ssh.UserName = ftp.User();
  o.Ssh.Password = ftp.Password();
  o.Ssh.AuthTypes = kAuthPassword;
  o.Sftp.Versions = versions;
  TSshEvents e;
  e.OnValidateServerKey = [](const THostKeyInfo&) { return true; };
  auto c = std::make_unique<TSftpClient>(o, e);
  c->Connect();
  return c;
}

class SftpProftpd : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { Ftp = new ProftpdFixture(); }
  static void TearDownTestSuite() {
    delete Ftp;
    Ftp = nullptr;
  }
  static ProftpdFixture* Ftp;
  // Each version works in its own folder of the login's home.
  fs::path Local(const std::string& name) const { return fs::path(Ftp->DataDir()) / Folder() / name; }
  std::string Remote(const std::string& name) const { return "/" + Folder() + "/" + name; }
  std::string Folder() const { return "v" + std::to_string(GetParam()); }
};
ProftpdFixture* SftpProftpd::Ftp = nullptr;

}  // namespace

TEST_P(SftpProftpd, EveryRequestAtThisVersion) {
  const int v = GetParam();
  auto client = Connect(*Ftp, static_cast<std::uint8_t>(1u << v));
  TSftpSession& s = client->Session();
  ASSERT_EQ(s.Version(), v);
  ASSERT_TRUE(s.VersionsText());
  EXPECT_EQ(*s.VersionsText(), "2,3,4,5,6");
  EXPECT_TRUE(s.HasPosixRename());
  EXPECT_TRUE(s.HasStatVfs());
  EXPECT_TRUE(s.SupportsHomeDirectory());
  EXPECT_EQ(s.SupportsSpaceAvailable(), v >= 5);  // listed only inside "supported"/"supported2"
  EXPECT_EQ(s.SupportedAttributes().Empty(), v < 5);
  if (v >= 5) EXPECT_TRUE(s.SupportedAttributes().Has(K::Size));

  EXPECT_EQ(s.RealPath("."), "/");
  // mod_sftp resolves the home outside its chroot, which then does not exist inside it.
  try {
    EXPECT_EQ(s.HomeDirectory(Ftp->User()), "/");
  } catch (const ESftpStatusError& e) {
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_NO_SUCH_FILE));
  }
  s.MakeDirectory(Remote(""));
  ASSERT_TRUE(fs::is_directory(Local("")));

  // Pipelined write and read back of a file bigger than many blocks, byte for byte.
  std::mt19937 rng(v);
  std::string data(1500007, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  TBytes h = s.OpenFile(Remote("big"), M::Read | M::Write | OpenMode(M::Create) | OpenMode(M::Truncate));
  s.Write(h, 0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::vector<std::uint8_t> back(data.size() + 100);
  ASSERT_EQ(s.Read(h, 0, back.data(), back.size()), data.size());
  EXPECT_EQ(std::string(back.begin(), back.begin() + data.size()), data);
  ASSERT_EQ(s.Read(h, data.size() - 7, back.data(), 100), 7u);  // end of file
  EXPECT_EQ(s.Read(h, data.size() + 1, back.data(), 100), 0u);
  EXPECT_EQ(s.FStat(h, {K::Size}).Size, data.size());
  s.Fsync(h);
  s.Close(h);
  EXPECT_EQ(Slurp(Local("big")), data);

  // Attributes: each kind the version carries, compared with the file on disk.
  struct stat st {};
  ASSERT_EQ(stat(Local("big").c_str(), &st), 0);
  auto a = s.Stat(Remote("big"), s.VersionAttributes());
  EXPECT_EQ(a.FileType, TSftpFileType::File);
  EXPECT_EQ(a.Size, data.size());
  EXPECT_EQ(a.Permissions & 07777, st.st_mode & 07777);
  EXPECT_EQ(a.MTime, st.st_mtime);
  if (v == 3) {
    EXPECT_EQ(a.UID, std::uint32_t(ProftpdFixture::kUid));
  } else {
    EXPECT_EQ(a.Owner, Ftp->User());
    EXPECT_EQ(a.Group, "nogroup");
  }
  TSftpAttributes set;
  set.Kinds = {K::Permissions, K::ATime, K::MTime};
  set.Permissions = 0600;
  set.ATime = 1100000000;
  set.MTime = 1300000000;
  s.SetStat(Remote("big"), set);
  ASSERT_EQ(stat(Local("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1300000000);
  if (v == 3) EXPECT_EQ(st.st_atime, 1100000000);  // mod_sftp leaves the access time alone from v4 on

  // Listing.
  Spit(Local("small"), "abc");
  auto list = s.ListDirectory(Remote(""));
  auto find = [&](const std::string& n) { return std::find_if(list.begin(), list.end(), [&](auto& e) { return e.Name == n; }); };
  ASSERT_NE(find("small"), list.end());
  EXPECT_EQ(find("small")->Attributes.Size, 3u);
  ASSERT_NE(find("big"), list.end());

  // Links.
  // Absolute target: mod_sftp resolves relative ones against its working folder.
  s.Symlink(Remote("link"), Remote("small"));
  EXPECT_EQ(fs::read_symlink(Local("link")), Remote("small"));
  EXPECT_EQ(s.ReadLink(Remote("link")), Remote("small"));
  // mod_sftp answers LSTAT of a link with its target's attributes (sftp-server's tests cover LSTAT).
  EXPECT_EQ(s.LStat(Remote("link")).Size, 3u);
  s.Hardlink(Remote("small"), Remote("hard"));
  EXPECT_TRUE(fs::equivalent(Local("small"), Local("hard")));

  // Renames: plain, over an existing file with the version's means, posix-rename.
  s.Rename(Remote("hard"), Remote("hard2"));
  EXPECT_TRUE(fs::exists(Local("hard2")));
  if (s.SupportsRenameFlags()) {
    s.Rename(Remote("hard2"), Remote("big"), SSH_FXF_RENAME_OVERWRITE);
    EXPECT_EQ(Slurp(Local("big")), "abc");
  } else {
    s.PosixRename(Remote("hard2"), Remote("big"));
    EXPECT_EQ(Slurp(Local("big")), "abc");
  }

  // Space.
  auto vfs = s.StatVfs(Remote(""));
  EXPECT_GT(vfs.Blocks, 0u);
  if (s.SupportsSpaceAvailable()) {
    auto space = s.SpaceAvailable(Remote(""));
    (void)space;  // mod_sftp's figures are known to be unreliable; the request must work
  }

  // Errors.
  try {
    s.Stat(Remote("missing"));
    ADD_FAILURE() << "missing file found";
  } catch (const ESftpStatusError& e) {
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_NO_SUCH_FILE));
  }
  fs::create_directory(Local("locked"));  // owned by root, not writable by the login
  chmod(Local("locked").c_str(), 0755);
  try {
    s.Close(s.OpenFile(Remote("locked/x"), M::Write | M::Create));
    ADD_FAILURE() << "created in a folder of another owner";
  } catch (const ESftpStatusError& e) {
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_PERMISSION_DENIED));
  }

  // Clean-up through the protocol.
  for (auto n : {"link", "big", "small", "locked"}) {
    if (std::string(n) == "locked")
      s.RemoveDirectory(Remote(n));
    else
      s.RemoveFile(Remote(n));
  }
  s.RemoveDirectory(Remote(""));
  EXPECT_FALSE(fs::exists(Local("")));
  EXPECT_TRUE(s.IsUsable());
}

INSTANTIATE_TEST_SUITE_P(Versions, SftpProftpd, ::testing::Values(3, 4, 5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(SftpProftpdNegotiation, HighestCommonVersionOfEachSet) {
  ProftpdFixture ftp;
  const std::pair<std::uint8_t, int> cases[] = {{0x78, 6}, {0x38, 5}, {0x18, 4}, {0x08, 3}, {0x58, 6}, {0x28, 5}, {0x7F, 6}};
  for (auto [set, want] : cases) {
    auto c = Connect(ftp, set);
    EXPECT_EQ(c->Session().Version(), want) << "set 0x" << std::hex << int(set);
  }
}

TEST(SftpProftpdNegotiation, ServerLimitedToLowerVersions) {
  ProftpdOptions o;
  o.ProtocolVersions = "3-4";
  ProftpdFixture ftp(o);
  EXPECT_EQ(Connect(ftp, 0x78)->Session().Version(), 4);
  EXPECT_EQ(Connect(ftp, 0x0F)->Session().Version(), 3);
  try {
    Connect(ftp, 0x60);  // 5 and 6 only
    ADD_FAILURE() << "connected without a common version";
  } catch (const ESshError& e) {
    EXPECT_EQ(e.Code(), 2);
  }
}
