// Connecting a profile to a real OpenSSH sshd: credentials and prompts, every authentication
// method, the server key policies, compatibility mode, and no secret in the log or the dump.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConnectFixture.h"
#include "Process.h"
#include "SshdFixture.h"
#include "base/uUtils.h"
#include "sftp/SftpDump.h"

namespace ferrodisk::test {
namespace {

void UseKeyFile(TDriveProfile& Profile, const std::string& KeyFile) {
  Profile.SetAuthentications({daKeyFile});
  Profile.SetKeyFile(KeyFile);
}

void PointAt(TDriveProfile& Profile, const SshdFixture& Sshd) {
  Profile.SetServer(Sshd.Host());
  Profile.SetPort(static_cast<std::uint16_t>(Sshd.Port()));
  Profile.SetUserName(Sshd.User());
}

TEST_F(ConnectTest, KeyFileConnectsAcceptsTheFirstKeyOnceAndRefusesAChangedOne) {
  SshdFixture sshd;
  PointAt(FProfile, sshd);
  UseKeyFile(FProfile, sshd.UserKey());
  FProfile.SetServerKeyPolicy(skpAcceptOnce);
  ASSERT_TRUE(Connect()) << FConnect->Error();
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << sshd.Log();

  // The key went into the profile with today's date; the server's facts too.
  ASSERT_EQ(FProfile.ServerKey().Count(), 1);
  const sftp::PublicKey& stored = FProfile.ServerKey().Key(0);
  EXPECT_EQ(std::string(stored.Blob().begin(), stored.Blob().end()), sshd.HostKeyBlob());
  EXPECT_EQ(stored.Comment(), Today());
  EXPECT_EQ(FProfile.ServerSoftware().rfind("OpenSSH_", 0), 0u) << FProfile.ServerSoftware();
  EXPECT_TRUE(FProfile.FileNamesTested());
  EXPECT_TRUE(FProfile.FileNamesCaseSensitive());
  EXPECT_EQ(FConnect->Home(), UserHome());
  EXPECT_EQ(FConnect->Root(), UserHome());
  EXPECT_FALSE(FConnect->ReadOnly());
  EXPECT_EQ(KeyQuestions, 0);
  EXPECT_EQ(PasswordPrompts, 0);
  const std::string sha1 = [&] {
    std::string hex;
    for (std::uint8_t b : stored.Sha1()) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  const sftp::PublicKey userKey = sftp::PublicKey::Parse([&] {
    std::ifstream in(sshd.UserKeyPub());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }());
  EXPECT_TRUE(LogInOrder({"Creating SFTP client", "Enabled protocol versions", "\tSFTPv3, SFTPv4, SFTPv5, SFTPv6",
                          "Enabled algorithms", "\tkey exchange:", "\tmessage authentication:", "\tpublic key:",
                          "\tencryption:", "\tcompression:", "SFTP client created",
                          "Connecting to 127.0.0.1:" + std::to_string(sshd.Port()), "\tauthentication: key based",
                          "\tkey fingerprint: " + KeyFingerprintText(userKey.Md5()),
                          "SFTP Unknown server key received: " + sha1,
                          "Accepting the server key at the first connection",
                          "The server key has been saved to the profile", "Username: " + sshd.User(),
                          "Authentication attempt: PUBLIC KEY", "Authentication succeeded",
                          "Client connected and authenticated", "Protocol: SFTPv3", "KEX Algorithm:",
                          "Public Key Algorithm:", "\tssh-ed25519", "Encryption:", "MAC Algorithm:", "Compression:",
                          "Filenames charset: [none]", "Checking the server software for compatibility",
                          "Getting the home directory path", "\thome directory is: " + UserHome(),
                          "Testing filenames case sensitivity", "\ttrying with directory: " + UserHome(),
                          "\t\tnot found -> filenames are case sensitive", "Determining drive root folder",
                          "\troot: " + UserHome(), "\tsucceeded: " + UserHome(),
                          "Getting available space on the server using OpenSSH extension"}));
  EXPECT_TRUE(HasLine("WARN", "SFTP Unknown server key received: " + sha1));
  EXPECT_TRUE(HasLine("INFO", "\t\tzlib (30)"));
  EXPECT_TRUE(HasLine("INFO", "\t\tnone (10)"));
  EXPECT_FALSE(FConnect->HasSpaceReply());  // OpenSSH has no "space-available"
  EXPECT_FALSE(FProfile.QuerySpaceSupported());
  EXPECT_TRUE(FConnect->HasVfsReply());
  Disconnect();

  // Another server (another key) at the same address: refused without a question.
  sshd.Stop();
  SshdFixture other;
  FProfile.SetPort(static_cast<std::uint16_t>(other.Port()));
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsError);
  EXPECT_FALSE(FConnect->Error().empty());
  EXPECT_EQ(KeyQuestions, 0);
  ASSERT_EQ(FProfile.ServerKey().Count(), 1);
  EXPECT_EQ(std::string(FProfile.ServerKey().Key(0).Blob().begin(), FProfile.ServerKey().Key(0).Blob().end()),
            sshd.HostKeyBlob());
  EXPECT_EQ(CountLog("Accepting the server key at the first connection"), 1);
}

TEST_F(ConnectTest, TrustedOnlyAsksAndStoresOnlyAnAcceptedKey) {
  SshdFixture sshd;
  PointAt(FProfile, sshd);
  UseKeyFile(FProfile, sshd.UserKey());
  struct Case {
    bool Trust;
    TDriveState Outcome;
    int StoredKeys;
  };
  for (const Case& c : {Case{false, dsError, 0}, Case{true, dsOnline, 1}}) {
    SCOPED_TRACE(c.Trust);
    TrustKey = c.Trust;
    const int asked = KeyQuestions;
    ASSERT_TRUE(Connect());
    EXPECT_EQ(FConnect->State(), c.Outcome) << FConnect->Error();
    EXPECT_EQ(KeyQuestions, asked + 1);
    EXPECT_EQ(FProfile.ServerKey().Count(), c.StoredKeys);
    Disconnect();
  }
  EXPECT_EQ(FProfile.ServerKey().Key(0).Comment(), Today());
  // A known key is not asked about again.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline);
  EXPECT_EQ(KeyQuestions, 2);
  EXPECT_EQ(CountLog("Accepting any server key as configured"), 0);
}

TEST_F(ConnectTest, PasswordIsAskedOnlyWhenMissingAndACancelLeavesTheDriveOffline) {
  SshdFixture sshd({.PasswordAuth = true, .PubkeyAuth = false});
  PointAt(FProfile, sshd);
  FProfile.SetAuthentications({daPassword});
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  struct Case {
    std::string Stored;   // the profile's password
    std::string Answer;   // empty: the prompt is cancelled
    bool Save;
    int Prompts;
    TDriveState Outcome;
    std::string ProfilePassword;  // after the connect
  };
  const std::string pw = sshd.Password();
  for (const Case& c : {Case{pw, "", false, 0, dsOnline, pw}, Case{"", pw, false, 1, dsOnline, ""},
                        Case{"", pw, true, 1, dsOnline, pw}, Case{"", "", false, 1, dsOffline, ""}}) {
    SCOPED_TRACE(c.Stored + "/" + c.Answer);
    FProfile.SetPassword(c.Stored);
    AnswerPassword = c.Answer;
    SaveAnswer = c.Save;
    PasswordPrompts = 0;
    const int stops = FObserver.Stops;
    const bool started = FConnect->Start();
    EXPECT_EQ(started, c.Outcome == dsOnline);
    if (started) ASSERT_TRUE(RunUntil([&] { return TDriveHandlerThread::RunningCount() == 0; }));
    EXPECT_EQ(FConnect->State(), c.Outcome) << FConnect->Error();
    EXPECT_EQ(PasswordPrompts, c.Prompts);
    EXPECT_EQ(FProfile.Password(), c.ProfilePassword);
    EXPECT_TRUE(FConnect->Error().empty()) << FConnect->Error();
    if (c.Outcome == dsOffline) EXPECT_EQ(FObserver.Stops, stops);
    Disconnect();
  }
  EXPECT_EQ(PromptServer, "127.0.0.1:" + std::to_string(sshd.Port()));
  EXPECT_TRUE(LogInOrder({"\tauthentication: password", "Authentication attempt: PASSWORD", "Authentication succeeded",
                          "Accepting any server key as configured"}));
}

TEST_F(ConnectTest, KeyPassphrasePromptsAndBrokenKeyFiles) {
  SshdFixture sshd;
  PointAt(FProfile, sshd);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  // An encrypted copy of the user key.
  const std::string encrypted = FDir->Str() + "/enckey";
  std::filesystem::copy_file(sshd.UserKey(), encrypted);
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-p", "-N", "Right-phrase-1", "-P", "", "-f", encrypted}), 0);
  UseKeyFile(FProfile, encrypted);
  FProfile.SetKeyPassword("wrong phrase");

  int prompts = 0;
  bool needPassword = false;
  std::string shownFile;
  FConnect->OnFilePassword = [&](TDriveHandler*, const std::string&, const std::string&, const std::string& KeyFile,
                                 bool NeedKeyPassword, std::string& User, std::string& Passphrase, bool& Save,
                                 bool& Done) {
    ++prompts;
    needPassword = NeedKeyPassword;
    shownFile = KeyFile;
    EXPECT_EQ(User, sshd.User());
    Passphrase = "Right-phrase-1";
    Save = true;
    Done = true;
  };
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_EQ(prompts, 1);
  EXPECT_TRUE(needPassword);
  EXPECT_EQ(shownFile, encrypted);
  EXPECT_EQ(FProfile.KeyPassword(), "Right-phrase-1");
  Disconnect();

  // Broken, missing and unset key files fail at once, without a prompt.
  const std::string broken = FDir->Str() + "/broken";
  std::ofstream(broken) << "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string File;
    std::string Error;
  };
  for (const Case& c : {Case{broken, KeyLoadErrorText(sftp::kKeyErrInvalidPrivateKey)},
                        Case{FDir->Str() + "/none", "The key file \"" + FDir->Str() + "/none\" could not be found"},
                        Case{"", "No key file specified for key-based authentication"}}) {
    FProfile.SetKeyFile(c.File);
    try {
      FConnect->Start();
      ADD_FAILURE() << "no error for " << c.File;
    } catch (const EDriveHandlerError& E) {
      EXPECT_EQ(std::string(E.what()), c.Error);
    }
    EXPECT_EQ(FConnect->State(), dsOffline);
  }
  EXPECT_EQ(prompts, 1);
}

TEST_F(ConnectTest, KeyboardInteractiveIsTheOnlyMethodOfferedWhenEnabled) {
  SshdFixture sshd({.KbdInteractiveAuth = true});
  PointAt(FProfile, sshd);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FProfile.SetAuthentications({daKeyboard, daPassword, daKeyFile});
  FProfile.SetKeyFile(FDir->Str() + "/not-there");  // ignored with keyboard-interactive
  std::vector<TKeyboardInteractiveContext> seen;
  bool answer = true;
  bool onMain = true;
  FConnect->OnKeyboardInteractive = [&](TDriveHandler*, TKeyboardInteractiveContext& Context, bool& Done) {
    onMain = onMain && Loop().IsMainThread();
    seen.push_back(Context);
    Done = answer;
    if (answer) Context.SetResponse(sshd.Password());
  };
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  EXPECT_EQ(PasswordPrompts, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Prompt(), "Password: ");
  EXPECT_EQ(seen[0].Attempt(), 1);
  EXPECT_EQ(seen[0].Attempts(), 1);
  EXPECT_FALSE(seen[0].ShowResponse());
  EXPECT_EQ(seen[0].Server(), "127.0.0.1");
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(LogInOrder({"\tauthetication: keyboard-interactive", "Authentication attempt: KEYBOARD",
                          "Keyboard-interactive authentication", "\ttotal prompts: 1",
                          "\tkeyboard-interactive attempt #0", "\t\treturned from the dialog with result: True",
                          "Authentication succeeded"}));
  EXPECT_EQ(CountLog("Authentication attempt: PASSWORD"), 0);
  EXPECT_EQ(CountLog("Authentication attempt: PUBLIC KEY"), 0);
  Disconnect();

  // A cancelled prompt ends the connect as a cancellation, without an error.
  answer = false;
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOffline);
  EXPECT_TRUE(FConnect->Error().empty()) << FConnect->Error();
  EXPECT_EQ(CountLog("\t\treturned from the dialog with result: False"), 1);
}

TEST_F(ConnectTest, PasswordAgainstAPublicKeyOnlyServerIsFatalWithoutReconnect) {
  SshdFixture sshd;  // publickey only
  PointAt(FProfile, sshd);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FProfile.SetAuthentications({daPassword});
  FProfile.SetPassword("whatever-1");
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(3);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsError);
  EXPECT_TRUE(FConnect->Fatal());
  EXPECT_EQ(FConnect->Error(), "Authentication failed; please check your password or SSH key");
  EXPECT_FALSE(FConnect->WillReconnect());
  EXPECT_TRUE(LogInOrder({"Server supported authentications: PUBLIC KEY, KEY AGENT",
                          "SFTP No more authentication types left which supported by both, the client and the server"}));
  for (const std::string& t : LogTexts()) EXPECT_EQ(t.rfind("Reconnect attempt", 0), std::string::npos) << t;
}

TEST_F(ConnectTest, AWrongPasswordIsTheLastMethodAndEndsFatally) {
  SshdFixture sshd({.PasswordAuth = true, .PubkeyAuth = false});
  PointAt(FProfile, sshd);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FProfile.SetAuthentications({daPassword});
  FProfile.SetPassword("not-the-password");
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsError);
  EXPECT_TRUE(FConnect->Fatal());
  EXPECT_TRUE(LogInOrder({"Authentication attempt: PASSWORD", "SFTP Authentication failed: PASSWORD",
                          "SFTP Authentications left: NONE",
                          "SFTP No more authentication types left which supported by both, the client and the server"}));
  EXPECT_TRUE(HasLine("ERROR", "SFTP Authentication failed: PASSWORD"));
}

// Values no server can be reached with (a hand-edited profile file) end the connect with the
// message of their field, not an error from inside the SSH library, and without reconnecting.
TEST_F(ConnectTest, UnusableConnectionSettingsNameTheirField) {
  SshdFixture sshd;
  const std::string longRoot = "/" + std::string(10 * 1024 * 1024, 'r');
  struct Case {
    const char* What;
    std::function<void(TDriveProfile&)> Spoil;
    std::string Message;
  } cases[] = {
      {"negative port", [](TDriveProfile& p) { p.SetPort(-1); }, "Port number must be between 1 and 65535"},
      {"port 0", [](TDriveProfile& p) { p.SetPort(0); }, "Port number must be between 1 and 65535"},
      {"port above 65535", [](TDriveProfile& p) { p.SetPort(65536); }, "Port number must be between 1 and 65535"},
      {"no server", [](TDriveProfile& p) { p.SetServer(""); }, "Server address is required"},
      {"1 MB server name", [](TDriveProfile& p) { p.SetServer(std::string(1024 * 1024, 'a')); },
       "The server address is longer than 253 characters"},
      {"label of 64", [](TDriveProfile& p) { p.SetServer(std::string(64, 'a') + ".lan"); },
       "A part of the server address between dots is longer than 63 characters"},
      {"underscore", [](TDriveProfile& p) { p.SetServer("my_host"); }, "Character \"_\" is not allowed in a server addresses"},
      {"proxy without port",
       [](TDriveProfile& p) {
         p.SetProxyEnabled(true);
         p.SetProxyType(dpHTTPS);
         p.SetProxyHttpAuth(kProxyAuthNone);
         p.SetProxyServer("127.0.0.1");
         p.SetProxyPort(0);
       },
       "Port number must be between 1 and 65535"},
      {"10 MB root folder", [&](TDriveProfile& p) { p.SetRootFolder(longRoot); },
       "Cannot open the folder " + longRoot.substr(0, 64) + "... on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    UseKeyLogin(sshd);
    FProfile.SetRootFolder("home");
    FProfile.SetProxyEnabled(false);
    FProfile.SetReconnectEnabled(true);
    c.Spoil(FProfile);
    ASSERT_TRUE(Connect());
    EXPECT_EQ(FConnect->State(), dsError);
    EXPECT_TRUE(FConnect->Fatal());
    EXPECT_EQ(FConnect->Error(), c.Message);
    EXPECT_FALSE(FConnect->WillReconnect());
    Disconnect();
    WaitIdle();
  }
  // The same profile with its values put right connects.
  UseKeyLogin(sshd);
  FProfile.SetRootFolder("home");
  FProfile.SetProxyEnabled(false);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  Disconnect();
}

TEST_F(ConnectTest, MissingAuthenticationSettingsFailBeforeConnecting) {
  FProfile.SetAuthentications({});
  try {
    FConnect->Start();
    ADD_FAILURE() << "started without a method";
  } catch (const EDriveHandlerError& E) {
    EXPECT_EQ(std::string(E.what()),
              "No authentication type specified. You have to specify at least one authentication type.");
  }
  EXPECT_TRUE(HasLine("ERROR", "No authentication methods specified"));
  FProfile.SetAuthentications({daAuthAgent});
  ::setenv("SSH_AUTH_SOCK", (FDir->Str() + "/no-agent").c_str(), 1);
  ::unsetenv("SSH_AUTH_PID");
  EXPECT_THROW(FConnect->Start(), EDriveHandlerError);
  EXPECT_TRUE(HasLine("ERROR", "No authentication agent found"));
  EXPECT_EQ(FConnect->State(), dsOffline);
}

TEST_F(ConnectTest, CompatibilityModeOffersOnlyTheOldAlgorithmsAndVersion3) {
  SshdFixture sshd({.HostKeyType = "rsa",
                    .ExtraConfig = {"Ciphers 3des-cbc", "MACs hmac-sha1",
                                    "KexAlgorithms diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1",
                                    "HostKeyAlgorithms ssh-rsa"}});
  PointAt(FProfile, sshd);
  UseKeyFile(FProfile, sshd.UserKey());
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FProfile.SetCompatibilityMode(true);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << sshd.Log();
  // Each family lists exactly what is enabled, highest priority first.
  std::vector<std::string> listed;
  bool inside = false;
  for (const std::string& t : LogTexts()) {
    if (t == "Enabled algorithms") inside = true;
    else if (t == "SFTP client created") break;
    else if (inside) listed.push_back(t.substr(0, t.find(" (")));
  }
  const std::vector<std::string> expected = {
      "\tkey exchange:", "\t\tdiffie-hellman-group-exchange-sha1", "\t\tdiffie-hellman-group1-sha1",
      "\tmessage authentication:", "\t\thmac-sha1", "\t\thmac-md5", "\tpublic key:", "\t\tssh-rsa", "\t\tssh-dss",
      "\tencryption:", "\t\t3des-cbc", "\t\tdes-cbc", "\tcompression:", "\t\tnone"};
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(listed), sorted(expected));
  EXPECT_TRUE(LogInOrder({"Using compatibility mode", "Enabled protocol versions", "\tSFTPv3", "Protocol: SFTPv3",
                          "KEX Algorithm:", "\tdiffie-hellman-group-exchange-sha1", "Public Key Algorithm:",
                          "\tssh-rsa", "Encryption:", "\tC->S = 3des-cbc", "\tS->C = 3des-cbc", "MAC Algorithm:",
                          "\tC->S = hmac-sha1", "\tS->C = hmac-sha1", "Compression:", "\tC->S = none"}));
}

TEST_F(ConnectTest, SecretsReachNeitherTheLogNorTheDump) {
  SshdFixture sshd({.PasswordAuth = true, .KbdInteractiveAuth = true, .PubkeyAuth = false});
  PointAt(FProfile, sshd);
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  const std::string dump = FDir->Str() + "/secrets.dmp";
  sftp::SftpDump::Configure(dump, 1);
  sftp::RefreshLibraryLogLevel();
  FProfile.SetAuthentications({daPassword});
  FProfile.SetPassword(sshd.Password());
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  Disconnect();
  FProfile.SetAuthentications({daKeyboard});
  FConnect->OnKeyboardInteractive = [&](TDriveHandler*, TKeyboardInteractiveContext& Context, bool& Done) {
    Context.SetResponse(sshd.Password());
    Done = true;
  };
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  Disconnect();
  sftp::SftpDump::Close();
  sftp::RefreshLibraryLogLevel();
  std::ifstream in(dump, std::ios::binary);
  std::stringstream dumped;
  dumped << in.rdbuf();
  ASSERT_NE(dumped.str().find("userauth"), std::string::npos) << "the dump recorded nothing of the login";
  EXPECT_EQ(dumped.str().find(sshd.Password()), std::string::npos);
  EXPECT_TRUE(LogInOrder({"Authentication attempt: PASSWORD", "Authentication attempt: KEYBOARD"}));
  EXPECT_EQ(LogFileText().find(sshd.Password()), std::string::npos);
}

}  // namespace
}  // namespace ferrodisk::test
