// Profile files on disk: reading rules and older forms, round trips, secrets, bad files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "Process.h"
#include "ProfileTestEnv.h"
#include "TempDir.h"
#include "base/uGlobals.h"
#include "base/uLog.h"
#include "profiles/uProfiles.h"

namespace ferrodisk {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;

// Wraps a Disk body in the same header the writer emits: a UTF-8 byte order mark, the XML
// declaration and the Ferrodisk root element.
std::string Doc(const std::string& disk) {
  return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ferrodisk><Disk>" + disk + "</Disk></Ferrodisk>\n";
}

class ProfileFile : public ::testing::Test {
 protected:
  // env is declared before manager, so the temporary HOME and XDG folders are in place before
  // manager is built, and they are restored only after manager is destroyed.
  test::ProfileTestEnv env;
  TDriveProfileManager manager;
  void SetUp() override {
    // The profile folder must exist before FindProfiles scans it, and it starts empty for each
    // test.
    fs::create_directories(env.ProfileFolder());
    manager.FindProfiles(env.ProfileFolder());
  }
  // Writes the text into the profile folder and loads it by bare file name. Load looks that name
  // up in the manager's profile folder, as the full path reported in LoadErrors shows.
  std::unique_ptr<TDriveProfile> LoadText(const std::string& fileName, const std::string& text) {
    WriteFileText(env.ProfileFolder() + fileName, text);
    auto p = std::make_unique<TDriveProfile>(&manager);
    p->Load(fileName);
    return p;
  }
};

using Check = std::function<void(const TDriveProfile&)>;
struct ReadCase {
  const char* what;
  std::string disk;
  Check check;
};

TEST_F(ProfileFile, ReadingRulesAndOlderForms) {
  // Each case is a Disk body plus a check of the fields it sets. All other fields keep the
  // defaults checked in RootOnlyFileGivesDefaults.
  const ReadCase cases[] = {
      {"booleans ignore case; other words give the default",
       "<UseIPv6>yEs</UseIPv6><ShowDotFiles>true</ShowDotFiles><ReadOnly>true</ReadOnly><Public>NO</Public>",
       [](const TDriveProfile& p) {
         // Boolean words compare ignoring case: yEs is true and NO is false. "true" is not a
         // recognised word, so ReadOnly stays at its default of false.
         EXPECT_TRUE(p.UseIPv6());
         EXPECT_TRUE(p.ShowDotFiles());
         EXPECT_FALSE(p.ReadOnly());
         EXPECT_FALSE(p.PublicDrive());
       }},
      {"bad integers give defaults", "<Port>abc</Port><Timeout> 5</Timeout><Compression>0</Compression>",
       [](const TDriveProfile& p) {
         // Port "abc" and Timeout " 5" with its leading space are not read as numbers and keep
         // their defaults. Compression 0 is raised to the lowest level, 1.
         EXPECT_EQ(p.Port(), 22);
         EXPECT_EQ(p.Timeout(), 30);
         EXPECT_EQ(p.CompressionLevel(), 1);
       }},
      {"compression 10", "<Compression Enabled=\"No\">10</Compression>",
       [](const TDriveProfile& p) {
         // The compression cases agree with taking the low byte of the number and then limiting it
         // to 1..9: 10 gives 9, 256 gives 0 and then 1, and 263 gives 7.
         EXPECT_EQ(p.CompressionLevel(), 9);
         EXPECT_FALSE(p.CompressionEnabled());
       }},
      {"compression 256", "<Compression>256</Compression>", [](const TDriveProfile& p) { EXPECT_EQ(p.CompressionLevel(), 1); }},
      {"compression 263", "<Compression>263</Compression>", [](const TDriveProfile& p) { EXPECT_EQ(p.CompressionLevel(), 7); }},
      {"transfer settings out of range",
       "<TransferSettings Enabled=\"Yes\"><DownloadBlockSize>5000</DownloadBlockSize><PipelineLength>0</PipelineLength>"
       "<SftpBufferSize>64</SftpBufferSize><UploadBlockSize>4096</UploadBlockSize></TransferSettings>",
       [](const TDriveProfile& p) {
         // DownloadBlockSize 5000 and PipelineLength 0 fall back to 8 and 32, while SftpBufferSize
         // 64 and UploadBlockSize 4096 are kept.
         EXPECT_TRUE(p.TransferSettingsEnabled());
         EXPECT_EQ(p.DownloadBlockSize(), 8);
         EXPECT_EQ(p.PipelineLength(), 32);
         EXPECT_EQ(p.SftpBufferSize(), 64);
         EXPECT_EQ(p.UploadBlockSize(), 4096);
       }},
      {"lower-case letter", "<DiskLetter>x</DiskLetter>", [](const TDriveProfile& p) { EXPECT_EQ(p.DriveLetter(), 255); }},
      {"letter with colon", "<DiskLetter>G:</DiskLetter>", [](const TDriveProfile& p) { EXPECT_EQ(p.DriveLetter(), 'G'); }},
      {"first", "<DiskLetter>FIRST</DiskLetter>", [](const TDriveProfile& p) { EXPECT_EQ(p.DriveLetter(), 0); }},
      {"letter outside the allowed range", "<DiskLetter>A</DiskLetter>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.DriveLetter(), 255); }},
      {"password and keyboard: password only",
       "<Authentications><Password Enabled=\"Yes\"/><Keyboard Enabled=\"Yes\"/><KeyBased Enabled=\"No\"/></Authentications>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Authentications(), TDriveAuthentications{daPassword}); }},
      {"keyboard alone", "<Authentications><Password Enabled=\"No\"/><Keyboard Enabled=\"yes\"/></Authentications>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Authentications(), TDriveAuthentications{daKeyboard}); }},
      {"nothing enabled gives an empty set", "<Authentications/>",
       [](const TDriveProfile& p) { EXPECT_TRUE(p.Authentications().Empty()); }},
      {"older key-based type",
       "<Authentications><KeyBased Enabled=\"Yes\" Type=\"Key-Based\"><KeyFile><PathName>/k/id_rsa</PathName></KeyFile>"
       "</KeyBased></Authentications>",
       [](const TDriveProfile& p) {
         // Type Key-Based gives daKeyFile. In the cases above, a drive letter must be upper case
         // and may carry a colon, FIRST stands for 0, and A lies outside the manager's default
         // range. When Password and Keyboard are both enabled, only password is kept.
         EXPECT_EQ(p.Authentications(), TDriveAuthentications{daKeyFile});
         EXPECT_EQ(p.KeyFile(), "/k/id_rsa");
       }},
      {"token",
       "<Authentications><KeyBased Enabled=\"Yes\" Type=\"TOKEN\"><Token><Library>/lib/p11.so</Library><Model>M</Model>"
       "<Serial>S</Serial><KeyFingerpring>F</KeyFingerpring><KeyID>01</KeyID><KeyLabel>L</KeyLabel></Token>"
       "<KeyFile><PathName>/ignored</PathName></KeyFile></KeyBased></Authentications>",
       [](const TDriveProfile& p) {
         // Type TOKEN gives daToken and fills the token fields. The KeyFile element is then not
         // read, so KeyFile stays empty.
         EXPECT_EQ(p.Authentications(), TDriveAuthentications{daToken});
         EXPECT_EQ(p.TokenLibrary(), "/lib/p11.so");
         EXPECT_EQ(p.TokenModel(), "M");
         EXPECT_EQ(p.TokenSerial(), "S");
         EXPECT_EQ(p.TokenKeyFingerpring(), "F");
         EXPECT_EQ(p.TokenKeyID(), "01");
         EXPECT_EQ(p.TokenKeyLabel(), "L");
         EXPECT_EQ(p.KeyFile(), "");
       }},
      {"unknown key type adds nothing, keyboard follows",
       "<Authentications><KeyBased Enabled=\"Yes\" Type=\"magic\"/><Keyboard Enabled=\"Yes\"/></Authentications>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Authentications(), TDriveAuthentications{daKeyboard}); }},
      {"older UTF-8 switches win over RemoteCharset",
       "<UseUTF8>Yes</UseUTF8><UseUTF8onV3>yes</UseUTF8onV3><RemoteCharset>koi8-r</RemoteCharset>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.RemoteCharset(), "utf-8"); }},
      {"older UTF-8 without v3", "<UseUTF8>Yes</UseUTF8><RemoteCharset>koi8-r</RemoteCharset>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.RemoteCharset(), "default"); }},
      {"charset", "<RemoteCharset>koi8-r</RemoteCharset>", [](const TDriveProfile& p) { EXPECT_EQ(p.RemoteCharset(), "koi8-r"); }},
      {"older DeleteBeforeMove", "<UseRenameWorkaround>No</UseRenameWorkaround><DeleteBeforeMove>Yes</DeleteBeforeMove>",
       [](const TDriveProfile& p) { EXPECT_TRUE(p.UseRenameWorkaround()); }},
      {"older accept", "<ServerKey>Accept</ServerKey>",
       [](const TDriveProfile& p) {
         // Accept, an older policy word, maps to skpAcceptOnce and carries no key. In the cases
         // just above, UseUTF8 overrides RemoteCharset: it gives utf-8 together with UseUTF8onV3
         // and default without it. DeleteBeforeMove Yes turns the rename workaround on even though
         // UseRenameWorkaround says No.
         EXPECT_EQ(p.ServerKeyPolicy(), skpAcceptOnce);
         EXPECT_TRUE(p.ServerKey().IsEmpty());
       }},
      {"unreadable key dropped, policy kept", "<ServerKey Policy=\"ANY\" Added=\"2020-01-01\">ssh-rsa AAAA</ServerKey>",
       [](const TDriveProfile& p) {
         // A key text that does not parse is dropped, while the Policy attribute ANY still sets
         // skpAcceptAny.
         EXPECT_EQ(p.ServerKeyPolicy(), skpAcceptAny);
         EXPECT_TRUE(p.ServerKey().IsEmpty());
       }},
      {"versions", "<Versions><V2/><v7/><x/><v5>text</v5></Versions>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Versions(), (TSftpVersions{2, 5})); }},
      {"no versions keep the default", "<Versions><v9/></Versions>", [](const TDriveProfile& p) { EXPECT_EQ(p.Versions().Bits(), 120); }},
      {"permissions",
       "<NewPermissions Enabled=\"No\"><directories>RWXR-X---</directories><Files Mask=\"022\">rw-------</Files>"
       "<Files>rw-r--r-x</Files></NewPermissions>",
       [](const TDriveProfile& p) {
         // In the versions cases above, V2 and v5 count while v7, x and v9 are not taken; a list
         // with no valid version keeps 120. Here, element names compare ignoring case and
         // permission texts are stored lower case. Of the two Files elements, the one without the
         // Mask attribute gives the result.
         EXPECT_FALSE(p.PermissionsEnabled());
         EXPECT_EQ(p.PermissionsForDirectories(), "rwxr-x---");
         EXPECT_EQ(p.PermissionsForFiles(), "rw-r--r-x");
       }},
      {"bad permission texts ignored", "<NewPermissions><Files>rwxrwxrwz</Files><Directories>rwx</Directories></NewPermissions>",
       [](const TDriveProfile& p) {
         // rwxrwxrwz ends in z, and rwx has only three characters. Both texts are ignored, so the
         // fields stay empty.
         EXPECT_EQ(p.PermissionsForFiles(), "");
         EXPECT_EQ(p.PermissionsForDirectories(), "");
       }},
      {"size limits", "<SizeLimits><Total>2</Total><Free>abc</Free></SizeLimits>",
       [](const TDriveProfile& p) {
         // Size limits are read in MiB, so Total 2 gives 2 * 1048576 bytes. A Free that is not a
         // number gives 0 rather than the default -1.
         EXPECT_EQ(p.LimitSizeTotal(), 2 * 1048576);
         EXPECT_EQ(p.LimitSizeFree(), 0);
       }},
      {"huge size limit clamps", "<SizeLimits><Total>99999999999999999</Total></SizeLimits>",
       [](const TDriveProfile& p) {
         // A Total too large for the field still loads as a positive number, and the absent Free
         // keeps -1.
         EXPECT_GT(p.LimitSizeTotal(), 0);
         EXPECT_EQ(p.LimitSizeFree(), -1);
       }},
      {"blocked entries",
       "<Blocked Enabled=\"No\"><any> a/b/c </any><Directory>tmp</Directory><FILE>*.bak</FILE><Other>x</Other>"
       "<File>A/B/C</File><File>  </File></Blocked>",
       [](const TDriveProfile& p) {
         // Entry texts are trimmed, slashes become backslashes, element names ignore case, and
         // unknown or blank elements are dropped. A wildcard text gains kNameKindMask. File A/B/C
         // equals a\b\c ignoring case, so it is not added.
         EXPECT_FALSE(p.BlockingEnabled());
         ASSERT_NE(p.Blocked(), nullptr);
         ASSERT_EQ(p.Blocked()->Count(), 3);
         EXPECT_EQ(p.Blocked()->Text(0), "*.bak");
         EXPECT_EQ(p.Blocked()->Kind(0), kNameKindFile | kNameKindMask);
         EXPECT_EQ(p.Blocked()->Text(1), "a\\b\\c");
         EXPECT_EQ(p.Blocked()->Kind(1), kNameKindAny);  // the first of two equal entries is kept
         EXPECT_EQ(p.Blocked()->Text(2), "tmp");
         EXPECT_EQ(p.Blocked()->Kind(2), kNameKindDirectory);
       }},
      {"blocked element without children leaves no list", "<Blocked Enabled=\"Yes\"/>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Blocked(), nullptr); }},
      {"proxy",
       "<Proxy><Enabled>Yes</Enabled><HttpAuth>DIGEST</HttpAuth><Port>3128</Port><Server>proxy.lan</Server>"
       "<SocksVersion>V4</SocksVersion><Type>HTTP</Type><UserName>pu</UserName></Proxy>",
       [](const TDriveProfile& p) {
         // Type HTTP maps to dpHTTPS and SocksVersion V4 to kSocksVersion4. In the case just
         // above, an empty Blocked element leaves Blocked() null.
         EXPECT_TRUE(p.ProxyEnabled());
         EXPECT_EQ(p.ProxyHttpAuth(), kProxyAuthDigest);
         EXPECT_EQ(p.ProxyPort(), 3128);
         EXPECT_EQ(p.ProxyServer(), "proxy.lan");
         EXPECT_EQ(p.ProxySocksVersion(), kSocksVersion4);
         EXPECT_EQ(p.ProxyType(), dpHTTPS);
         EXPECT_EQ(p.ProxyUserName(), "pu");
       }},
      {"proxy words unknown", "<Proxy><HttpAuth>kerberos</HttpAuth><SocksVersion>v6</SocksVersion><Type>ftp</Type></Proxy>",
       [](const TDriveProfile& p) {
         // Unknown words in these three fields keep their defaults.
         EXPECT_EQ(p.ProxyHttpAuth(), kProxyAuthNone);
         EXPECT_EQ(p.ProxySocksVersion(), kSocksVersion5);
         EXPECT_EQ(p.ProxyType(), dpSOCKS);
       }},
      {"attributes with text",
       "<Reconnect Enabled=\"Yes\" Interval=\"7\">3</Reconnect><KeepAlive Enabled=\"Yes\">4</KeepAlive>"
       "<PortKnocking Enabled=\"Yes\">7000:tcp</PortKnocking><ServerPath Enabled=\"Yes\">/usr/lib/sftp-server</ServerPath>"
       "<StartFolder Enabled=\"No\">\\docs</StartFolder>",
       [](const TDriveProfile& p) {
         // The element text holds the attempts, the interval, the sequence or the path, while
         // attributes hold the switch and the reconnect interval. StartFolder's Enabled attribute
         // sets OpenExplorer.
         EXPECT_TRUE(p.ReconnectEnabled());
         EXPECT_EQ(p.ReconnectInterval(), 7);
         EXPECT_EQ(p.ReconnectAttempts(), 3);
         EXPECT_TRUE(p.KeepAliveEnabled());
         EXPECT_EQ(p.KeepAliveInterval(), 4);
         EXPECT_TRUE(p.UsePortKnocking());
         EXPECT_EQ(p.PortKnockingSequence(), "7000:tcp");
         EXPECT_TRUE(p.UseServerPath());
         EXPECT_EQ(p.ServerPath(), "/usr/lib/sftp-server");
         EXPECT_FALSE(p.OpenExplorer());
         EXPECT_EQ(p.StartFolder(), "\\docs");
       }},
      {"texts are not trimmed; empty root folder stays empty", "<Server>  host  </Server><RootFolder></RootFolder>",
       [](const TDriveProfile& p) {
         // Text fields keep their surrounding spaces, and an empty RootFolder does not fall back
         // to home.
         EXPECT_EQ(p.Server(), "  host  ");
         EXPECT_EQ(p.RootFolder(), "");
       }},
      {"groups", "<QuerySpace><Enabled>No</Enabled><VFS>No</VFS></QuerySpace><FileTimes><Offset>-60</Offset><Adjust>Yes</Adjust></FileTimes>"
                 "<FileNames><Tested>Yes</Tested><CaseSensitive>Yes</CaseSensitive></FileNames><DiskType>Folder</DiskType>",
       [](const TDriveProfile& p) {
         // Supported is absent from QuerySpace and keeps its default of true. DiskType Folder
         // gives dtFolder.
         EXPECT_FALSE(p.QuerySpaceEnabled());
         EXPECT_TRUE(p.QuerySpaceSupported());
         EXPECT_FALSE(p.QuerySpaceVFS());
         EXPECT_EQ(p.FileTimesOffset(), -60);
         EXPECT_TRUE(p.FileTimesAdjust());
         EXPECT_TRUE(p.FileNamesTested());
         EXPECT_TRUE(p.FileNamesCaseSensitive());
         EXPECT_FALSE(p.FileNamesHandleCase());
         EXPECT_EQ(p.DriveType(), dtFolder);
       }},
      {"unknown elements and a second element of a name are ignored", "<Port>2200</Port><Port>9</Port><Whatever>1</Whatever>",
       [](const TDriveProfile& p) { EXPECT_EQ(p.Port(), 2200); }},
      // A number that is no port stays visibly wrong (0) instead of quietly reaching port 22.
      {"port beyond any integer", "<Port>99999999999999999999999</Port>", [](const TDriveProfile& p) { EXPECT_EQ(p.Port(), 0); }},
      {"negative port", "<Port>-1</Port>", [](const TDriveProfile& p) { EXPECT_EQ(p.Port(), 0); }},
      {"port above 65535", "<Port> 65536 </Port>", [](const TDriveProfile& p) { EXPECT_EQ(p.Port(), 0); }},
      {"highest port", "<Port>65535</Port>", [](const TDriveProfile& p) { EXPECT_EQ(p.Port(), 65535); }},
      {"proxy port out of range", "<Proxy><Port>70000</Port></Proxy>", [](const TDriveProfile& p) { EXPECT_EQ(p.ProxyPort(), 0); }},
      {"proxy port not a number", "<Proxy><Port>x1</Port></Proxy>", [](const TDriveProfile& p) { EXPECT_EQ(p.ProxyPort(), 1080); }},
      // Numbers the field cannot hold take the default, not a wrapped remainder.
      {"numbers out of their field's range",
       "<Timeout>-1</Timeout><Reconnect Interval=\"70000\">256</Reconnect><KeepAlive>-5</KeepAlive>",
       [](const TDriveProfile& p) {
         // In the port cases above, a number that overflows, is negative or exceeds 65535 gives 0
         // even with surrounding spaces, while a proxy port that is not a number keeps 1080. Here,
         // Timeout -1, Interval 70000, attempts 256 and KeepAlive -5 each keep their defaults.
         EXPECT_EQ(p.Timeout(), 30);
         EXPECT_EQ(p.ReconnectInterval(), 5);
         EXPECT_EQ(p.ReconnectAttempts(), 5);
         EXPECT_EQ(p.KeepAliveInterval(), 15);
       }},
      {"largest numbers the fields hold", "<Timeout>65535</Timeout><Reconnect Interval=\"65535\">255</Reconnect>",
       [](const TDriveProfile& p) {
         // The limits are 65535 for Timeout and the reconnect interval, and 255 for the attempts.
         EXPECT_EQ(p.Timeout(), 65535);
         EXPECT_EQ(p.ReconnectInterval(), 65535);
         EXPECT_EQ(p.ReconnectAttempts(), 255);
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case's description to any failure reported by its check.
    SCOPED_TRACE(c.what);
    // $cl$ in the file name decodes to a colon in the profile name, and loading never marks the
    // profile changed.
    auto p = LoadText("My$cl$Drive.cfg", Doc(c.disk));
    EXPECT_EQ(p->Name(), "My:Drive");
    EXPECT_EQ(p->FileName(), "My$cl$Drive.cfg");
    EXPECT_FALSE(p->Changed());
    c.check(*p);
  }
}

// The rest of a case's profile keeps its defaults: one check over a root-only file.
TEST_F(ProfileFile, RootOnlyFileGivesDefaults) {
  // A file whose root is not Ferrodisk, or that has no Disk element, loads as a new profile named
  // after the file.
  for (const std::string text : {std::string("<Ferrodisk/>"), std::string("<Ferrodisk><Other/></Ferrodisk>"), std::string("<Other><Disk><Port>1</Port></Disk></Other>")}) {
    auto p = LoadText("Work.cfg", text);
    EXPECT_EQ(p->Name(), "Work");
    EXPECT_TRUE(p->New());
    EXPECT_EQ(p->Port(), 22);
    EXPECT_EQ(p->RootFolder(), "home");
    // SftpBufferSize is 128 after a load but 0 in a profile that was never loaded.
    EXPECT_EQ(p->SftpBufferSize(), 128);
    EXPECT_EQ(p->Authentications(), TDriveAuthentications{daPassword});
    EXPECT_FALSE(p->Changed());
  }
}

TEST_F(ProfileFile, DriveLetterFollowsAllowedRange) {
  // The allowed range applies when a file is loaded, so it is set before LoadText. L lies within
  // K..M and N does not.
  manager.Options.FirstAllowedDiskLetter = 'K';
  manager.Options.LastAllowedDiskLetter = 'M';
  auto inside = LoadText("a.cfg", Doc("<DiskLetter>L</DiskLetter>"));
  auto outside = LoadText("b.cfg", Doc("<DiskLetter>N</DiskLetter>"));
  EXPECT_EQ(inside->DriveLetter(), 'L');
  EXPECT_EQ(outside->DriveLetter(), 255);
}

// Every property set away from its default survives save and load.
TEST_F(ProfileFile, SaveLoadRoundTripsEveryProperty) {
  const std::string keyFile = env.Dir.Str() + "/hostkey";
  // A real key from ssh-keygen lets the key and its comment go through the writer and the reader.
  test::RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keyFile});
  sftp::PublicKey key = sftp::PublicKey::Parse(ReadFileText(keyFile + ".pub"));
  key.SetComment("2026-12-13");

  // The slash in the name is encoded as $fs$ in the file name.
  auto p = manager.NewProfile("Round/Trip", "sftp.example.org");
  p->SetAllowSpecialFiles(false);
  p->SetAuthentications(TDriveAuthentications{daPassword, daToken});
  p->EnsureBlocked().Add("logs\\old", kNameKindAny);
  p->EnsureBlocked().Add("\\cache", kNameKindDirectory);
  p->EnsureBlocked().Add("*.tmp", kNameKindFile | kNameKindMask);
  p->SetBlockingEnabled(false);
  p->SetCacheFileContent(false);
  p->SetCacheFileInfo(false);
  p->SetFileNamesCaseSensitive(true);
  p->SetFileNamesHandleCase(true);
  p->SetFileNamesTested(true);
  p->SetCompatibilityMode(true);
  p->SetCompressionEnabled(false);
  p->SetCompressionLevel(4);
  p->SetDriveFolder("/mnt/x");
  p->SetDriveLetter('Q');
  p->SetDriveType(dtRemovable);
  p->SetFileTimesAdjust(true);
  p->SetFileTimesClearMilliseconds(true);
  p->SetFileTimesIgnoreErrors(true);
  p->SetKeepAliveEnabled(true);
  p->SetKeepAliveInterval(3);
  p->SetKeyFile("/home/u/.ssh/id");
  p->SetKeyPassword("kp");
  p->SetLimitSizeFree(0);
  p->SetLimitSizeTotal(3 * 1048576 / 2);  // 1.5 MiB -> written 1, read back 1 MiB
  p->SetOpenExplorer(false);
  p->SetOpenFilesExclusively(false);
  p->SetPassword("pw");
  p->SetPermissionsEnabled(false);
  p->SetPermissionsForDirectories("rwx------");
  p->SetPermissionsForFiles("rw-------");
  p->SetPort(2222);
  p->SetPortKnockingSequence("7000:tcp,8000:udp");
  p->SetProxyEnabled(true);
  p->SetProxyHttpAuth(kProxyAuthNtlm);
  p->SetProxyPassword("proxy pw");
  p->SetProxyPort(8080);
  p->SetProxyServer("proxy");
  p->SetProxySocksVersion(kSocksVersion4);
  p->SetProxyType(dpHTTPS);
  p->SetProxyUserName("pu");
  p->SetPublicDrive(false);
  p->SetQuerySpaceEnabled(false);
  p->SetQuerySpaceSupported(false);
  p->SetQuerySpaceVFS(false);
  p->SetReadOnly(true);
  p->SetReconnectAttempts(9);
  p->SetReconnectEnabled(true);
  p->SetReconnectInterval(60);
  p->SetRemoteCharset("cp1251");
  p->SetRootFolder("/srv/data");
  p->ServerKey().Add(key);
  p->SetServerKeyPolicy(skpAcceptOnce);
  p->SetServerPath("/opt/sftp-server");
  p->SetServerSoftware("OpenSSH_9.2p1");
  p->SetShowDotFiles(false);
  p->SetStartFolder("\\docs");
  p->SetFileTimesOffset(-90);
  // Timeout 0 differs from the default of 30 and must load back as 0 rather than be replaced.
  p->SetTimeout(0);
  p->SetTokenKeyFingerpring("AA BB");
  p->SetTokenKeyID("0102");
  p->SetTokenKeyLabel("label");
  p->SetTokenLibrary("/usr/lib/softhsm/libsofthsm2.so");
  p->SetTokenModel("SoftHSM v2");
  p->SetTokenPIN("1234");
  p->SetTokenSerial("serial");
  p->SetUseIPv6(true);
  p->SetUsePortKnocking(true);
  p->SetUseRenameWorkaround(true);
  p->SetUserName("user");
  p->SetUseServerPath(true);
  p->SetVersions(TSftpVersions{0, 3, 6});

  // A new profile is not listed in the manager until its first save. After that, IsUniqueName
  // finds it ignoring case.
  EXPECT_TRUE(manager.IsUniqueName("Round/Trip"));
  p->Save();
  EXPECT_FALSE(p->Changed());
  EXPECT_EQ(p->FileName(), "Round$fs$Trip.cfg");
  EXPECT_FALSE(manager.IsUniqueName("round/trip"));  // listed on first save
  const std::string text = ReadFileText(env.ProfileFolder() + p->FileName());
  // rfind with position 0 checks only the start of the file.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  // The file gets mode 0600, owner read and write only.
  EXPECT_EQ(fs::status(env.ProfileFolder() + p->FileName()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // LoadProfile finds the profile ignoring case, and Name keeps the case it was saved with.
  auto q = manager.LoadProfile("ROUND/TRIP");
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->Changed());
  EXPECT_EQ(q->Name(), "Round/Trip");
  EXPECT_EQ(q->AllowSpecialFiles(), false);
  EXPECT_EQ(q->Authentications(), (TDriveAuthentications{daPassword, daToken}));
  ASSERT_NE(q->Blocked(), nullptr);
  ASSERT_EQ(q->Blocked()->Count(), 3);
  // Entries load sorted ignoring case: '*' sorts before '\', and both sort before 'l'.
  EXPECT_EQ(q->Blocked()->Items()[0].Text, "*.tmp");
  EXPECT_EQ(q->Blocked()->Items()[0].Kind, kNameKindFile | kNameKindMask);
  EXPECT_EQ(q->Blocked()->Items()[1].Text, "\\cache");
  EXPECT_EQ(q->Blocked()->Items()[1].Kind, kNameKindDirectory);
  EXPECT_EQ(q->Blocked()->Items()[2].Kind, kNameKindAny);
  EXPECT_FALSE(q->BlockingEnabled());
  EXPECT_FALSE(q->CacheFileContent());
  EXPECT_FALSE(q->CacheFileInfo());
  EXPECT_TRUE(q->FileNamesCaseSensitive());
  EXPECT_TRUE(q->FileNamesHandleCase());
  EXPECT_TRUE(q->FileNamesTested());
  EXPECT_TRUE(q->CompatibilityMode());
  EXPECT_FALSE(q->CompressionEnabled());
  EXPECT_EQ(q->CompressionLevel(), 4);
  EXPECT_EQ(q->DriveFolder(), "/mnt/x");
  EXPECT_EQ(q->DriveLetter(), 'Q');
  EXPECT_EQ(q->DriveType(), dtRemovable);
  EXPECT_TRUE(q->FileTimesAdjust());
  EXPECT_TRUE(q->FileTimesClearMilliseconds());
  EXPECT_TRUE(q->FileTimesIgnoreErrors());
  EXPECT_TRUE(q->KeepAliveEnabled());
  EXPECT_EQ(q->KeepAliveInterval(), 3);
  EXPECT_EQ(q->KeyFile(), "");  // the token takes precedence: the key file is not written
  EXPECT_EQ(q->LimitSizeFree(), 0);
  // 1.5 MiB was written as a whole number of MiB, 1.
  EXPECT_EQ(q->LimitSizeTotal(), 1048576);
  EXPECT_FALSE(q->OpenExplorer());
  EXPECT_FALSE(q->OpenFilesExclusively());
  EXPECT_EQ(q->Password(), "pw");
  EXPECT_FALSE(q->PermissionsEnabled());
  EXPECT_EQ(q->PermissionsForDirectories(), "rwx------");
  EXPECT_EQ(q->PermissionsForFiles(), "rw-------");
  EXPECT_EQ(q->Port(), 2222);
  EXPECT_EQ(q->PortKnockingSequence(), "7000:tcp,8000:udp");
  EXPECT_TRUE(q->ProxyEnabled());
  EXPECT_EQ(q->ProxyHttpAuth(), kProxyAuthNtlm);
  EXPECT_EQ(q->ProxyPassword(), "proxy pw");
  EXPECT_EQ(q->ProxyPort(), 8080);
  EXPECT_EQ(q->ProxyServer(), "proxy");
  EXPECT_EQ(q->ProxySocksVersion(), kSocksVersion4);
  EXPECT_EQ(q->ProxyType(), dpHTTPS);
  EXPECT_EQ(q->ProxyUserName(), "pu");
  EXPECT_FALSE(q->PublicDrive());
  EXPECT_FALSE(q->QuerySpaceEnabled());
  EXPECT_FALSE(q->QuerySpaceSupported());
  EXPECT_FALSE(q->QuerySpaceVFS());
  EXPECT_TRUE(q->ReadOnly());
  EXPECT_EQ(q->ReconnectAttempts(), 9);
  EXPECT_TRUE(q->ReconnectEnabled());
  EXPECT_EQ(q->ReconnectInterval(), 60);
  EXPECT_EQ(q->RemoteCharset(), "cp1251");
  EXPECT_EQ(q->RootFolder(), "/srv/data");
  ASSERT_EQ(q->ServerKey().Count(), 1);
  EXPECT_EQ(q->ServerKey().Key(0), key);
  EXPECT_EQ(q->ServerKey().Key(0).Comment(), "2026-12-13");
  EXPECT_EQ(q->ServerKeyPolicy(), skpAcceptOnce);
  EXPECT_EQ(q->ServerPath(), "/opt/sftp-server");
  EXPECT_EQ(q->ServerSoftware(), "OpenSSH_9.2p1");
  EXPECT_FALSE(q->ShowDotFiles());
  EXPECT_EQ(q->StartFolder(), "\\docs");
  EXPECT_EQ(q->FileTimesOffset(), -90);
  EXPECT_EQ(q->Timeout(), 0);
  EXPECT_EQ(q->TokenKeyFingerpring(), "AA BB");
  EXPECT_EQ(q->TokenKeyID(), "0102");
  EXPECT_EQ(q->TokenKeyLabel(), "label");
  EXPECT_EQ(q->TokenLibrary(), "/usr/lib/softhsm/libsofthsm2.so");
  EXPECT_EQ(q->TokenModel(), "SoftHSM v2");
  EXPECT_EQ(q->TokenPIN(), "1234");
  EXPECT_EQ(q->TokenSerial(), "serial");
  EXPECT_TRUE(q->UseIPv6());
  EXPECT_TRUE(q->UsePortKnocking());
  EXPECT_TRUE(q->UseRenameWorkaround());
  EXPECT_EQ(q->UserName(), "user");
  EXPECT_TRUE(q->UseServerPath());
  EXPECT_EQ(q->Versions(), (TSftpVersions{0, 3, 6}));

  // Key-file authentication with its pass phrase, and agent, go through the file too.
  q->SetAuthentications(TDriveAuthentications{daKeyFile});
  // A second round trip covers key-file authentication with its pass phrase, which the token kept
  // out of the first file, and then the agent alone.
  q->SetKeyFile("/home/u/.ssh/id");
  q->SetKeyPassword("kp");
  q->Save();
  auto r = manager.LoadProfile("Round/Trip");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Authentications(), TDriveAuthentications{daKeyFile});
  EXPECT_EQ(r->KeyFile(), "/home/u/.ssh/id");
  EXPECT_EQ(r->KeyPassword(), "kp");
  r->SetAuthentications(TDriveAuthentications{daAuthAgent});
  r->Save();
  EXPECT_EQ(manager.LoadProfile("Round/Trip")->Authentications(), TDriveAuthentications{daAuthAgent});
}

TEST_F(ProfileFile, ServerKeyForms) {
  const std::string keyFile = env.Dir.Str() + "/k";
  // The ecdsa key is converted to RFC 4716 form by ssh-keygen -e, while the rsa key stays in the
  // OpenSSH one-line form.
  test::RunOrThrow({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", keyFile});
  test::RunOrThrow({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", keyFile + "2"});
  const sftp::PublicKey rfcKey = sftp::PublicKey::Parse(test::RunOrThrow({"ssh-keygen", "-e", "-f", keyFile + ".pub"}));
  const sftp::PublicKey second = sftp::PublicKey::Parse(ReadFileText(keyFile + "2.pub"));

  // Two keys: only the first is written; an RFC 4716 key keeps its form; no comment, no Added.
  auto p = manager.NewProfile("Keys", "h");
  sftp::PublicKey first = rfcKey;
  // With an empty comment, no Added attribute is written, and the default policy writes no Policy
  // attribute.
  first.SetComment("");
  p->ServerKey().Add(first);
  p->ServerKey().Add(second);
  p->Save();
  const std::string text = ReadFileText(env.ProfileFolder() + "Keys.cfg");
  EXPECT_NE(text.find("---- BEGIN SSH2 PUBLIC KEY ----"), std::string::npos);
  EXPECT_EQ(text.find("Added="), std::string::npos);
  EXPECT_EQ(text.find("Policy="), std::string::npos);
  auto q = manager.LoadProfile("Keys");
  ASSERT_NE(q, nullptr);
  // One key loads back, equal to rfcKey and still in RFC 4716 form.
  ASSERT_EQ(q->ServerKey().Count(), 1);
  EXPECT_EQ(q->ServerKey().Key(0), rfcKey);
  EXPECT_EQ(q->ServerKey().Key(0).Format(), sftp::PublicKeyFormat::Rfc4716);

  // Neither key nor policy: no element at all.
  auto e = manager.NewProfile("NoKey", "h");
  e->Save();
  EXPECT_EQ(ReadFileText(env.ProfileFolder() + "NoKey.cfg").find("ServerKey"), std::string::npos);
}

TEST_F(ProfileFile, WriterOmissionsAndSizeLimits) {
  auto p = manager.NewProfile("Omit", "h");
  // A total limit of 0 is not written, so reloading gives -1 rather than 0.
  p->SetLimitSizeTotal(0);
  p->Save();
  std::string text = ReadFileText(env.ProfileFolder() + "Omit.cfg");
  // Default permissions and the absence of a Blocked list also leave their elements out.
  EXPECT_EQ(text.find("SizeLimits"), std::string::npos);
  EXPECT_EQ(text.find("NewPermissions"), std::string::npos);
  EXPECT_EQ(text.find("Blocked"), std::string::npos);
  EXPECT_EQ(manager.LoadProfile("Omit")->LimitSizeTotal(), -1);

  // Turning blocking off writes a Blocked element even with no entries, so the switch survives.
  // Only the permission text that was set is written.
  p->SetBlockingEnabled(false);
  p->SetPermissionsForFiles("rw-r-----");
  p->Save();
  text = ReadFileText(env.ProfileFolder() + "Omit.cfg");
  EXPECT_NE(text.find("<Blocked Enabled=\"No\""), std::string::npos);
  EXPECT_NE(text.find("<Files>rw-r-----</Files>"), std::string::npos);
  EXPECT_EQ(text.find("<Directories>"), std::string::npos);

  // Blocked entries written with slashes come back with backslashes.
  auto b = LoadText("Slashes.cfg", Doc("<Blocked><Any>a/b/c</Any></Blocked>"));
  // Save(true) writes even though the loaded profile is unchanged.
  b->Save(true);
  EXPECT_NE(ReadFileText(env.ProfileFolder() + "Slashes.cfg").find("<Any>a\\b\\c</Any>"), std::string::npos);
}

TEST_F(ProfileFile, SecretsAreProtectedOrLeftOut) {
  // A non-ASCII password checks that secrets with multi-byte characters come back unchanged.
  const std::string secrets[] = {"Pa55-wörd", "key phrase", "proxy secret", "987654"};
  // Saves a profile holding all four secrets under the given methods and returns the saved file's
  // text.
  auto make = [&](const std::string& name, TDriveAuthentications auth) {
    auto p = manager.NewProfile(name, "h");
    p->SetAuthentications(auth);
    p->SetPassword(secrets[0]);
    p->SetKeyPassword(secrets[1]);
    p->SetProxyPassword(secrets[2]);
    p->SetTokenPIN(secrets[3]);
    p->Save();
    return ReadFileText(env.ProfileFolder() + name + ".cfg");
  };

  manager.Options.SavePasswords = true;
  // With SavePasswords on, no secret appears as plain text, yet each comes back on load. The last
  // check reads the key pass phrase for key-file authentication and the PIN for a token.
  for (const auto& auth : {TDriveAuthentications{daPassword, daKeyFile}, TDriveAuthentications{daPassword, daToken}}) {
    const std::string text = make("Saved", auth);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    auto q = manager.LoadProfile("Saved");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Password(), secrets[0]);
    EXPECT_EQ(q->ProxyPassword(), secrets[2]);
    EXPECT_EQ(auth.Contains(daKeyFile) ? q->KeyPassword() : q->TokenPIN(), auth.Contains(daKeyFile) ? secrets[1] : secrets[3]);
  }

  // Another user or another machine reads everything but the secrets.
  for (int which = 0; which < 2; ++which) {
    // Changing the uid or the machine id gives another protection identity. The sealed secrets
    // then cannot be opened, while the rest of the file still loads.
    TDataProtectionIdentity other = CurrentDataProtectionIdentity();
    if (which == 0) other.Uid += 1;
    else other.MachineId = "another-machine";
    SetDataProtectionIdentity(other);
    auto q = manager.LoadProfile("Saved");
    // The identity is restored before any ASSERT can end the test early.
    SetDataProtectionIdentity(std::nullopt);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Password(), "");
    EXPECT_EQ(q->ProxyPassword(), "");
    EXPECT_EQ(q->TokenPIN(), "");
    EXPECT_EQ(q->Server(), "h");
    // Saved was last written with password and token authentication.
    EXPECT_EQ(q->Authentications(), (TDriveAuthentications{daPassword, daToken}));
  }

  manager.Options.SavePasswords = false;  // "nosavepwd"
  const std::string text = make("NotSaved", TDriveAuthentications{daPassword, daToken});
  // Without saved passwords, the Password element is written empty but enabled, and no PIN element
  // is written.
  EXPECT_NE(text.find("<Password Enabled=\"Yes\" />"), std::string::npos) << text;
  EXPECT_EQ(text.find("<PIN"), std::string::npos);
  make("NotSavedKey", TDriveAuthentications{daKeyFile});
  const std::string keyText = ReadFileText(env.ProfileFolder() + "NotSavedKey.cfg");
  ASSERT_NE(keyText.find("<KeyFile>"), std::string::npos);
  for (const std::string& t : {text, keyText}) {
    ASSERT_NE(t.find("<Proxy>"), std::string::npos);
    // The substring runs from <Proxy> up to the closing tag.
    const std::string proxy = t.substr(t.find("<Proxy>"), t.find("</Proxy>") - t.find("<Proxy>"));
    EXPECT_EQ(proxy.find("Password"), std::string::npos);
    // The Proxy section has no Password element, and no secret text appears anywhere in the file.
    for (const auto& s : secrets) EXPECT_EQ(t.find(s), std::string::npos);
  }
  // Nothing from KeyFile onward has a Password element, so the key pass phrase is not written.
  EXPECT_EQ(keyText.substr(keyText.find("<KeyFile>")).find("<Password"), std::string::npos);
  auto q = manager.LoadProfile("NotSaved");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Password(), "");
  EXPECT_EQ(q->TokenPIN(), "");
  EXPECT_EQ(q->ProxyPassword(), "");
  // The password method stays enabled even though its secret is empty.
  EXPECT_TRUE(q->AuthPasswordEnabled());
}

TEST_F(ProfileFile, OldOneBytePerCharacterSecretsRead) {
  // A secret sealed from Latin-1 bytes (as older files hold them) reads as UTF-8 text.
  const std::string latin1 = "p\xE4ss";
  // ProtectData seals the raw Latin-1 bytes, in which \xE4 is ä. The result is Base64 encoded as
  // the file stores it, and must load as the UTF-8 bytes \xC3\xA4.
  const auto sealed = ProtectData(std::span(reinterpret_cast<const std::uint8_t*>(latin1.data()), latin1.size()));
  auto p = LoadText("Old.cfg", Doc("<Authentications><Password Enabled=\"Yes\">" + sftp::Base64Encode(sealed) +
                                   "</Password></Authentications>"));
  EXPECT_EQ(p->Password(), "p\xC3\xA4ss");
  auto bad = LoadText("Bad.cfg", Doc("<Authentications><Password Enabled=\"Yes\">%%%notbase64</Password></Authentications>"));
  // Text that is not Base64 yields an empty password and leaves the method enabled.
  EXPECT_EQ(bad->Password(), "");
  EXPECT_TRUE(bad->AuthPasswordEnabled());
}

TEST_F(ProfileFile, BadFilesLoadAsDefaultsWithWarning) {
  // Logging is turned on so the load warnings can be read back from the log file.
  LogEnabled = true;
  LogOpen("profiletest");
  std::string big = Doc("<Port>2</Port>");
  // Padding with spaces keeps the XML valid, so only the 17 MiB size makes this load fail.
  big.resize(17 * 1024 * 1024, ' ');
  // Binary and Utf16 are built with explicit lengths so their zero bytes stay in the strings.
  const std::pair<const char*, std::string> cases[] = {
      {"Empty.cfg", ""},
      {"Truncated.cfg", Doc("<Port>2200</Port><Server>x").substr(0, 80)},
      {"NotXml.cfg", "this is not xml at all"},
      {"Binary.cfg", std::string("\x00\x01\xFE\xFF\x80garbage", 12)},
      {"Utf16.cfg", std::string("\xFF\xFE<\0F\0", 6)},
      {"Huge.cfg", big},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto p = LoadText(name, text);
    // A file that fails to load still leaves an unchanged profile with default values and the
    // given file name.
    EXPECT_FALSE(p->Changed());
    EXPECT_EQ(p->Port(), 22);
    EXPECT_EQ(p->FileName(), name);
  }
  // The log file name is taken before LogClose, and LogEnabled is reset so later tests do not log.
  const std::string logPath = LogFileName("profiletest");
  LogClose();
  LogEnabled = false;
  const std::string log = ReadFileText(logPath);
  // The warning names the profile by the file name without .cfg, and the file by its name.
  EXPECT_NE(log.find("\tWARN\tFailed to load profile \"NotXml\" from file \"NotXml.cfg\". Error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load profile \"Huge\" from file \"Huge.cfg\". Error: "), std::string::npos);
  EXPECT_NE(log.find("Failed to load profile \"Truncated\""), std::string::npos);
}

TEST_F(ProfileFile, LoadErrors) {
  TDriveProfile p(&manager);
  const std::string missing = env.ProfileFolder() + "Missing.cfg";
  try {
    // A bare file name is looked up in the profile folder, and the error reports the full path.
    p.Load("Missing.cfg");
    ADD_FAILURE();
  } catch (const EDriveProfileError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find the file: " + missing);
  }
  fs::create_directories(env.ProfileFolder() + "Dir.cfg");
  try {
    // A directory fails with the open error rather than the not-found one.
    p.Load(env.ProfileFolder() + "Dir.cfg");  // a full path
    ADD_FAILURE();
  } catch (const EDriveProfileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open configuration file: " + env.ProfileFolder() + "Dir.cfg");
  }
  // FileName keeps only the last part of the path, even though a full path was given and the load
  // failed.
  EXPECT_EQ(p.FileName(), "Dir.cfg");
  // A FIFO in the file's place is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((env.ProfileFolder() + "Fifo.cfg").c_str(), 0600), 0);
  EXPECT_THROW(p.Load("Fifo.cfg"), EDriveProfileError);
}

TEST_F(ProfileFile, SaveRules) {
  // Nothing to save: neither changed nor new.
  TDriveProfile blank(&manager);
  // A profile that is neither changed nor new is not written, and no error is raised.
  EXPECT_NO_THROW(blank.Save());
  EXPECT_TRUE(fs::is_empty(env.ProfileFolder()));
  // No name and no server cannot be saved.
  EXPECT_THROW(blank.Save(true), EDriveProfileError);
  // Save(true) forces the write but throws because there is neither a name nor a server, and
  // nothing is written.
  EXPECT_TRUE(fs::is_empty(env.ProfileFolder()));
  // The name falls back to the server.
  TDriveProfile bySrv(&manager);
  bySrv.SetServer("10.0.0.1");
  // A changed profile saves without force. The server becomes its name, its file name and its
  // entry in the manager.
  bySrv.Save();
  EXPECT_EQ(bySrv.Name(), "10.0.0.1");
  EXPECT_TRUE(fs::exists(env.ProfileFolder() + "10.0.0.1.cfg"));
  EXPECT_FALSE(manager.IsUniqueName("10.0.0.1"));
}

TEST_F(ProfileFile, FailedSaveKeepsTheOldFile) {
  auto p = manager.NewProfile("Keep", "old.example");
  p->Save();
  const std::string path = env.ProfileFolder() + "Keep.cfg";
  const std::string before = ReadFileText(path);
  // A 20000-character server makes the file larger than the 4096-byte limit set below.
  p->SetServer(std::string(20000, 'n'));

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail with an error instead of
  // ending the test process. The old handler is put back afterwards.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, which is what lets the old limits be restored afterwards.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    p->Save();
  } catch (const EDriveProfileError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  // A failed write reports the same "Cannot open configuration file" message as a failed open.
  EXPECT_EQ(message, "Cannot open configuration file: " + path);
  // The profile stays changed, the earlier file text is intact, and no other file remains in the
  // folder.
  EXPECT_TRUE(p->Changed());
  EXPECT_EQ(ReadFileText(path), before);
  for (const auto& e : fs::directory_iterator(env.ProfileFolder()))  // no temporary left behind
    EXPECT_EQ(e.path().filename(), "Keep.cfg");

  // A first save that fails leaves the profile new and unlisted.
  auto n = manager.NewProfile("Nowhere", "h");
  // A folder with the target file's name makes the first save fail.
  fs::create_directories(env.ProfileFolder() + "Nowhere.cfg/inner");  // a folder in the way
  EXPECT_THROW(n->Save(), EDriveProfileError);
  // After the failed first save, the file name stays empty and the name is still free in the
  // manager.
  EXPECT_EQ(n->FileName(), "");
  EXPECT_TRUE(manager.IsUniqueName("Nowhere"));
}

TEST_F(ProfileFile, CaseOnlyChangeAfterLoadKeepsChangedFalse) {
  // These values come from the file, so the later case-only setter calls compare against loaded
  // values.
  auto p = LoadText("Case.cfg", Doc("<NewPermissions><Files>rw-r--r--</Files></NewPermissions><ServerSoftware>OpenSSH</ServerSoftware>"
                                    "<DriveFolder>/Mnt</DriveFolder>"));
  p->SetPermissionsForFiles("RW-R--R--");
  p->SetServerSoftware("OPENSSH");
  p->SetDriveFolder("/mnt");
  // Case-only changes leave Changed false and keep the loaded text: permissions stay lower case
  // and DriveFolder stays /Mnt.
  EXPECT_FALSE(p->Changed());
  EXPECT_EQ(p->PermissionsForFiles(), "rw-r--r--");
  EXPECT_EQ(p->DriveFolder(), "/Mnt");
}

}  // namespace
}  // namespace ferrodisk
