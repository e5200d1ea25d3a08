// Probing the server after authentication: buggy server software and read-only mode (paramiko
// with chosen identification strings), the case test and the space queries (ProFTPD mod_sftp,
// SFTP 6), home and root folders (OpenSSH), and what goes back into the profile.
#include <filesystem>

#include "ConnectFixture.h"
#include "FakeSshdFixture.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"

namespace ferrodisk::test {
namespace {

TEST(BuggyServerSoftware, MatchesTheKnownNamesAndFortressVersionsBelow5092841) {
  struct Case {
    const char* Software;
    bool Buggy;
  };
  // Text after the version is ignored: "5.0.9.2841 [build 7]" passes and "5.0.9.2840[x]" fails.
  // "5.0.9" sorts below 5.0.9.2841, so missing parts compare as lower, while "5.0.10" and "6" are
  // above the limit.
  for (const Case& c : {Case{"WS_FTP-SSH_8.6.0", true}, Case{"ws_ftp", true}, Case{"paramiko_2.12.0", true},
                        Case{"Paramiko_3", true}, Case{"CoreFTP-2.0", true}, Case{"JSCAPE_11", true},
                        Case{"OpenSSH_9.2p1 Debian-2", false}, Case{"mod_sftp/1.0.1", false}, Case{"", false},
                        Case{"xWS_FTP", false}, Case{"FortressSSH 5.0.9.2840", true},
                        Case{"FortressSSH 5.0.9.2841", false}, Case{"FortressSSH_5.0.10", false},
                        Case{"FortressSSH 5.0.9", true}, Case{"FortressSSH 6", false}, Case{"FortressSSH", true},
                        Case{"FortressSSH ", true}, Case{"FortressSSH x5.1", true},
                        Case{"FortressSSH 5.0.9.2841 [build 7]", false}, Case{"FortressSSH 5.0.9.2840[x]", true},
                        Case{"My fortresssshd 5.1.0.0", false}, Case{"fortressSSH 4.9.9.9999", true}}) {
    // Streaming the identification makes each failure name its own case.
    EXPECT_EQ(IsBuggyServerSoftware(c.Software), c.Buggy) << c.Software;
  }
}

// Reuses ConnectTest's profile, handler and Connect/Disconnect helpers. Adds helpers that point
// the profile at a fake server and script the read-only question.
class ProbeTest : public ConnectTest {
 protected:
  // Only password authentication is offered, matching the fake server's "password" mode. The port
  // is narrowed to the profile's 16-bit type.
  void UseFake(const FakeSshdFixture& Fake) {
    FProfile.SetServer(Fake.Host());
    FProfile.SetPort(static_cast<std::uint16_t>(Fake.Port()));
    FProfile.SetUserName(Fake.User());
    FProfile.SetPassword(Fake.Password());
    FProfile.SetAuthentications({daPassword});
  }
  void AnswerReadOnly(bool Allow) {
    // Each call replaces the previous callback. Allow is captured by value, so the answer holds
    // for every later connect until the next call. ReadOnlyQuestions keeps counting across
    // connects within one test.
    FConnect->OnForcedReadOnly = [this, Allow](TDriveHandler*, TDriveProfile* Profile, bool& Value) {
      ++ReadOnlyQuestions;
      EXPECT_EQ(Profile, &FProfile);
      Value = Allow;
    };
  }
  // The profile as saved on disk.
  std::unique_ptr<TDriveProfile> Saved() {
    auto p = std::make_unique<TDriveProfile>(nullptr);
    // Loads a separate profile from the file under FDir's config folder, so tests see what was
    // written to disk rather than what FProfile holds in memory.
    p->Load(FDir->Str() + "/config/Ferrodisk/" + FProfile.FileName());
    return p;
  }
  int ReadOnlyQuestions = 0;
};

// Refusing read-only leaves the handler offline with no error, and ServerSoftware stays empty, so
// the next connect asks again. Accepting stores the identification both in FProfile and on disk.
// After that, even a new handler goes read-only without asking.
TEST_F(ProbeTest, BuggyServerAsksForReadOnlyOnTheFirstConnectionOnly) {
  FakeSshdFixture fake({.Ident = "WS_FTP-SSH_8.6.0", .Auth = "password"});
  UseFake(fake);
  FProfile.SetServerKeyPolicy(skpAcceptOnce);

  AnswerReadOnly(false);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOffline);
  EXPECT_TRUE(FConnect->Error().empty()) << FConnect->Error();
  EXPECT_EQ(ReadOnlyQuestions, 1);
  EXPECT_EQ(FProfile.ServerSoftware(), "");
  EXPECT_TRUE(LogInOrder({"Checking the server software for compatibility", "\tthe server is known as buggy",
                          "\tasking the user to switch to read-only mode"}));
  // The refusal path must not log the confirmation line.
  EXPECT_EQ(CountLog("\tconfirmed to use the server in read-only mode"), 0);

  AnswerReadOnly(true);
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_EQ(ReadOnlyQuestions, 2);
  EXPECT_TRUE(FConnect->ReadOnly());
  EXPECT_EQ(FProfile.ServerSoftware(), "WS_FTP-SSH_8.6.0");
  EXPECT_EQ(Saved()->ServerSoftware(), "WS_FTP-SSH_8.6.0");
  EXPECT_TRUE(LogInOrder({"\tasking the user to switch to read-only mode", "\tconfirmed to use the server in read-only mode",
                          "\tforced to mount the drive in read-only mode"}));
  EXPECT_TRUE(HasLine("WARN", "\tforced to mount the drive in read-only mode"));
  Disconnect();

  // Key and software known: read-only without a question, for a new handler too.
  FConnect = std::make_unique<TConnectHandler>(&FProfile);
  FConnect->OnChangeState = FHandler->OnChangeState;
  FConnect->OnStop = FHandler->OnStop;
  AnswerReadOnly(false);
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  // Still 2: the third connect never called the callback, even though it was set to answer false.
  EXPECT_EQ(ReadOnlyQuestions, 2);
  EXPECT_TRUE(FConnect->ReadOnly());
  // One from the second connect and one from this third one, since the log spans the whole test.
  EXPECT_EQ(CountLog("\tforced to mount the drive in read-only mode"), 2);
}

// Both sides of the version limit connect online, but only 2840 asks and goes read-only. For
// either version, AllowSpecialFiles is cleared in the profile and the warning is logged.
TEST_F(ProbeTest, FortressVersionDecidesAndSpecialFilesAreAlwaysOff) {
  struct Case {
    std::string Ident;
    bool Buggy;
  };
  for (const Case& c : {Case{"FortressSSH 5.0.9.2840", true}, Case{"FortressSSH 5.0.9.2841", false}}) {
    SCOPED_TRACE(c.Ident);
    FakeSshdFixture fake({.Ident = c.Ident, .Auth = "password"});
    UseFake(fake);
    FProfile.SetServerKeyPolicy(skpAcceptAny);
    FProfile.SetAllowSpecialFiles(true);
    // Each case starts its own fake server, so a fresh handler is built. The question counter is
    // reset so the expected count applies per case.
    FConnect = std::make_unique<TConnectHandler>(&FProfile);
    FConnect->OnChangeState = FHandler->OnChangeState;
    FConnect->OnStop = FHandler->OnStop;
    ReadOnlyQuestions = 0;
    AnswerReadOnly(true);
    ASSERT_TRUE(Connect());
    ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
    EXPECT_EQ(FConnect->ReadOnly(), c.Buggy);
    EXPECT_EQ(ReadOnlyQuestions, c.Buggy ? 1 : 0);
    EXPECT_EQ(FProfile.ServerSoftware(), c.Ident);
    EXPECT_FALSE(FProfile.AllowSpecialFiles());
    EXPECT_TRUE(HasLine("WARN", "\tWindows special files are forcibly disabled for this server"));
    Disconnect();
  }
}

// With SkipBugCheck set, the handler asks OnSkipBuggyServersCheck once. Answering true bypasses
// the compatibility check entirely, so a known-buggy identification connects writable with no
// read-only question. The log then moves straight to the home directory.
TEST_F(ProbeTest, SkippingTheCheckIsAskedAndHonoured) {
  FakeSshdFixture fake({.Ident = "paramiko_2.12.0", .Auth = "password"});
  UseFake(fake);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FConnect->SkipBugCheck = true;
  int asked = 0;
  FConnect->OnSkipBuggyServersCheck = [&](TDriveHandler*, TDriveProfile*, bool& Skip) {
    ++asked;
    Skip = true;
  };
  AnswerReadOnly(false);
  const bool done = Connect();
  ASSERT_TRUE(done);
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadOnlyQuestions, 0);
  EXPECT_FALSE(FConnect->ReadOnly());
  EXPECT_TRUE(LogInOrder({"Asking the user if it's really needed to skip the buggy servers check",
                          "\tskipped the check of server software for compatibility", "Getting the home directory path"}));
  EXPECT_EQ(CountLog("Checking the server software for compatibility"), 0);
}

// Home is "/", which the case test cannot use, so the probe creates /FerrodiskTestDir, opens it as
// /FERRODISKTESTDIR and, getting not found, records case sensitivity. It then removes the folder,
// which the data-dir check confirms. Under the mod_sftp workaround, the space query is marked
// unsupported.
TEST_F(ProbeTest, EmptyWritableHomeGetsATemporaryTestDirectory) {
  ProftpdFixture ftp;
  FProfile.SetServer(ftp.Host());
  FProfile.SetPort(static_cast<std::uint16_t>(ftp.Port()));
  FProfile.SetUserName(ftp.User());
  FProfile.SetPassword(ftp.Password());
  FProfile.SetAuthentications({daPassword});
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << ftp.Log();
  EXPECT_EQ(FConnect->Home(), "/");
  EXPECT_TRUE(FProfile.FileNamesTested());
  EXPECT_TRUE(FProfile.FileNamesCaseSensitive());
  EXPECT_TRUE(Saved()->FileNamesTested());
  EXPECT_FALSE(std::filesystem::exists(ftp.DataDir() + "/FerrodiskTestDir"));
  EXPECT_TRUE(LogInOrder({"Protocol: SFTPv6", "Extensions:", "\tother extensions: [", "\t\tspace-available", "\t]",
                          "Filenames charset: [utf-8]", "\tmod_sftp workaround for query available space",
                          "\thome directory is: /", "Testing filenames case sensitivity", "\ttrying with directory: /",
                          "\t\tthe name cannot be used for testing", "\tlisting entries in the home directory",
                          "\tcreating temporary directory: /FerrodiskTestDir",
                          "\ttrying with directory: /FerrodiskTestDir", "\t\topening as: /FERRODISKTESTDIR",
                          "\t\tnot found -> filenames are case sensitive", "\tremoving the temporary directory",
                          "Determining drive root folder", "\tsucceeded: /"}));
  EXPECT_FALSE(FProfile.QuerySpaceSupported());
  EXPECT_FALSE(FConnect->HasSpaceReply());
  EXPECT_TRUE(HasLine("INFO", "\tsupported attributes: [Size, Owner, Group, Permissions, ATime, MTime, Extended]"));
  Disconnect();

  // Tested once: the next connection only reports it.
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  // The log spans both connects: the test ran once and only the second connect reports the saved
  // result.
  EXPECT_EQ(CountLog("Filenames case sensitive: Yes"), 1);
  EXPECT_EQ(CountLog("Testing filenames case sensitivity"), 1);
}

TEST_F(ProbeTest, SpaceAvailableIsKeptFromAServerThatAnswersIt) {
  // Because the identification lacks "mod_sftp", the space-available reply is trusted and kept,
  // and QuerySpaceSupported stays true. The absence of "total bytes: 0" shows the reply was
  // non-zero.
  ProftpdFixture ftp({.ServerIdent = "SFTPServer_1.0"});  // not "mod_sftp": no workaround
  FProfile.SetServer(ftp.Host());
  FProfile.SetPort(static_cast<std::uint16_t>(ftp.Port()));
  FProfile.SetUserName(ftp.User());
  FProfile.SetPassword(ftp.Password());
  FProfile.SetAuthentications({daPassword});
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << ftp.Log();
  EXPECT_TRUE(FConnect->HasSpaceReply());
  EXPECT_TRUE(FProfile.QuerySpaceSupported());
  EXPECT_EQ(CountLog("\tmod_sftp workaround for query available space"), 0);
  EXPECT_EQ(CountLog("Getting available space on the server using OpenSSH extension"), 0);
  EXPECT_EQ(CountLog("\t- total bytes: 0"), 0);
  EXPECT_TRUE(LogInOrder({"Getting available space on the server", "\t- allocation unit: 4096"}));
  Disconnect();

  // Switched off in the profile: no reply objects, the reasons logged.
  FProfile.SetQuerySpaceEnabled(false);
  FProfile.SetQuerySpaceVFS(false);
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_FALSE(FConnect->HasSpaceReply());
  EXPECT_FALSE(FConnect->HasVfsReply());
  EXPECT_TRUE(LogInOrder({"\tsucceeded: /", "Query for available space is disabled",
                          "Query for VFS stat is not supported by the server"}));
}

// Between the channel and OpenSSH's sftp-server: answers "space-available" with zeros, passes
// everything else through.
const char* kZeroSpaceFilter = R"PY(
import struct, sys
sys.path.insert(0, sys.argv.pop(1))
import sftprelay
def request(body):
    if body[0] == 200:
        n = struct.unpack('>I', body[5:9])[0]
        if body[9:9 + n] == b'space-available':
            return bytes([201]) + body[1:5] + struct.pack('>QQQQI', 0, 0, 0, 0, 0)
    return None
sftprelay.run(request=request)
)PY";

// The relay answers space-available with all zeros. The handler logs each zero field, warns that
// the information is invalid and clears QuerySpaceSupported in the profile. It then falls back to
// the OpenSSH extension, whose reply (block size 4096) is kept.
TEST_F(ProbeTest, AllZeroSpaceAnswerSwitchesTheQueryOff) {
  const std::string filter = FDir->Str() + "/zerospace.py";
  WriteFileText(filter, kZeroSpaceFilter);
  const std::string data = FDir->Str() + "/data";
  std::filesystem::create_directories(data);
  FakeSshdFixture fake({.Ident = "OpenSSH_9.9", .Auth = "password",
                        .SftpCommand = FakeSshdFixture::RelayCommand(filter, "/usr/lib/openssh/sftp-server -d " + data)});
  UseFake(fake);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  ASSERT_TRUE(FProfile.QuerySpaceSupported());
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << fake.Log();
  EXPECT_FALSE(FProfile.QuerySpaceSupported());
  EXPECT_FALSE(FConnect->HasSpaceReply());
  EXPECT_TRUE(FConnect->HasVfsReply());
  EXPECT_TRUE(HasLine("WARN", "\tspace information not valid"));
  EXPECT_TRUE(LogInOrder({"Getting available space on the server", "\t- total bytes: 0", "\t- free bytes: 0",
                          "\t- user quota: 0", "\t- free quota: 0", "\t- allocation unit: 0",
                          "\tspace information not valid",
                          "Getting available space on the server using OpenSSH extension", "\t- block size: 4096"}));
}

// "HOME" resolves to the user's home and "Root" to "/", while an absolute path is used as given.
// With FileNamesHandleCase, "/ROOT DIR/sub" is logged as typed and resolved to the on-disk "/Root
// Dir/Sub". "$cl$" in the setting appears as ":". A missing root ends in dsError.
TEST_F(ProbeTest, RootFolderChoicesAndAMissingRootIsFatal) {
  SshdFixture sshd;
  UseKeyLogin(sshd);
  // Reconnecting is enabled with attempts left, so WillReconnect being false shows that the
  // missing-root error is fatal and overrides it.
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(2);
  FProfile.SetFileNamesHandleCase(true);
  std::filesystem::create_directories(FDir->Str() + "/Root Dir/Sub");
  struct Case {
    std::string RootFolder;
    std::string Logged;  // the root before any case lookup
    std::string Root;    // empty: fatal
  };
  const std::string dir = FDir->Str();
  for (const Case& c : {Case{"HOME", UserHome(), UserHome()}, Case{"Root", "/", "/"},
                        Case{dir + "/Root Dir", dir + "/Root Dir", dir + "/Root Dir"},
                        Case{dir + "/ROOT DIR/sub", dir + "/ROOT DIR/sub", dir + "/Root Dir/Sub"},
                        Case{dir + "/no$cl$such", dir + "/no:such", ""}}) {
    SCOPED_TRACE(c.RootFolder);
    FProfile.SetRootFolder(c.RootFolder);
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(LogInOrder({"Determining drive root folder", "\troot: " + c.Logged,
                            "Checking drive root folder: " + c.Logged}));
    if (c.Root.empty()) {
      EXPECT_EQ(FConnect->State(), dsError);
      EXPECT_TRUE(FConnect->Fatal());
      EXPECT_EQ(FConnect->Error(), "Cannot open the folder " + c.Logged + " on the server");
      EXPECT_FALSE(FConnect->WillReconnect());
    } else {
      ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
      EXPECT_EQ(FConnect->Root(), c.Root);
      EXPECT_EQ(CountLog("\tsucceeded: " + c.Root), 1);
      Disconnect();
    }
  }
}

}  // namespace
}  // namespace ferrodisk::test
