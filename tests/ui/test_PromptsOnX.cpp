// The real program under a real X server (Xvfb, xcb platform), driven through the X server as a
// user would with xdotool: windows found by their titles, answers typed, keys pressed. Each
// case starts "ferrodisk start /profile:X /noui" against a real server and looks at the drive.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "../shell/test_CmdEditHome.h"
#include "FakeSshdFixture.h"
#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "XSession.h"
#include "base/uUtils.h"
#include "fskit/FsKit.h"
#include "sftp/Pkcs11.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

class PromptsOnX : public ::testing::Test {
 protected:
  // The window with this title, given up on when the instance ends first.
  std::string Window(const std::string& Title) { return X.Window(Title, Instance.get()); }
  void Focus(const std::string& Id) { EXPECT_TRUE(X.Focus(Id)) << "focus did not reach " << Id; }

  void NewProfile(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"new", "/profile:x", "/letter:Q", "/open:off", "/silent"});
    const TRunResult R = Home.Run(Args);
    ASSERT_EQ(R.Code, 0) << R.Output;
  }
  void Start() {
    ProcessOptions O = Home.Options({"start", "/profile:x", "/noui", "/noexplore", "/log"});
    O.Env["FERRODISK_DRIVES_DIR"] = (Home.Dir() / "drives").string();
    X.Prepare(O, Home.Dir().Str());
    Instance = std::make_unique<Process>();
    Instance->Start(O);
  }
  bool Mounted() { return fskit::TFsKit::IsMountPoint(Drive().string()); }
  bool WaitMounted() {
    return Poll([&] { return Mounted() || !Instance->Running(); }, 30000) && Mounted();
  }
  // Ends the instance (SIGTERM, by its pid) and checks that the drive went with it.
  void Stop() {
    if (!Instance) return;
    Instance->Signal(SIGTERM);
    EXPECT_EQ(Instance->Wait(30000), 0) << Instance->Output();
    EXPECT_FALSE(Mounted()) << "mount left behind";
    Instance.reset();
  }
  void TearDown() override {
    if (Instance && Instance->Running()) Instance->Stop();
  }
  fs::path Drive() { return Home.Dir() / "drives" / "Q"; }
  // Sets elements of the profile file that no switch sets (Name is unique in the file).
  void EditProfile(const std::map<std::string, std::string>& Values) {
    for (const auto& E : fs::directory_iterator(Home.Dir() / "cfg" / "Ferrodisk")) {
      if (E.path().filename().string().rfind("x.", 0) != 0) continue;
      std::string Text = ReadFileText(E.path());
      for (const auto& [Name, Value] : Values)
        Text = std::regex_replace(Text, std::regex("<" + Name + "( */>|>[^<]*</" + Name + ">)"),
                                  "<" + Name + ">" + Value + "</" + Name + ">");
      WriteFileText(E.path(), Text, 0600);
    }
  }
  // A declined server key: the connection fails with the library's reason and nothing mounts.
  void ExpectDeclined() {
    EXPECT_TRUE(Poll([&] { return Log().find("Server key can not be verified") != std::string::npos; }, 30000))
        << Instance->Output();
    EXPECT_FALSE(Mounted());
    EXPECT_FALSE(X.AnyWindow("Server Key Validation"));
    Stop();
  }
  // The profile file as the program last wrote it.
  std::string ProfileText() {
    for (const auto& E : fs::directory_iterator(Home.Dir() / "cfg" / "Ferrodisk"))
      if (E.path().filename().string().rfind("x.", 0) == 0) return ReadFileText(E.path());
    return "";
  }
  std::string Log() { return Home.LogText("x"); }

  XSession X;
  TProgramHome Home;
  std::unique_ptr<Process> Instance;
};

TEST_F(PromptsOnX, TypedPasswordMountsAndSavePasswordSkipsThePromptNextTime) {
  SshdOptions Options;
  Options.PasswordAuth = true;
  Options.PubkeyAuth = false;
  SshdFixture Sshd(Options);
  const fs::path Served = Home.Dir() / "served";
  fs::create_directories(Served);
  WriteFileText(Served / "hello.txt", "typed into a real window\n");
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
              "/serverkey:" + Sshd.HostKeyPub(), "/root:" + Served.string()});
  Start();
  const std::string Prompt = Window("Ferrodisk 2017");
  ASSERT_FALSE(Prompt.empty()) << Instance->Output();
  Focus(Prompt);
  // The user name is known, so the password field has the focus.
  X.Type(Sshd.Password());
  // Tab to "Save password" and tick it (plain keys: a modifier's state can be read late on a
  // busy machine).
  X.Keys("Tab");
  X.Keys("space");
  X.Keys("Return");
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  EXPECT_EQ(ReadFileText(Drive() / "hello.txt"), "typed into a real window\n");
  // The profile is written once the drive is online.
  const auto PasswordSaved = [&] {
    const std::string Text = ProfileText();
    const std::size_t At = Text.find("<Password Enabled=\"Yes\">");
    return At != std::string::npos && Text.compare(At + 24, 2, "</") != 0;
  };
  ASSERT_TRUE(Poll(PasswordSaved, 20000)) << ProfileText();
  Stop();
  // Saved: the next start mounts with no window at all.
  Start();
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  EXPECT_FALSE(X.AnyWindow("Ferrodisk 2017"));
  Stop();
}

TEST_F(PromptsOnX, EncryptedKeyPassphraseTypedIntoThePrompt) {
  SshdFixture Sshd;
  const std::string Key = (Home.Dir() / "enckey").string();
  ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "key phrase 1", "-f", Key}), 0);
  WriteFileText(Sshd.Dir() / "authorized_keys", ReadFileText(Key + ".pub"), 0600);
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(), "/key:" + Key,
              "/serverkey:" + Sshd.HostKeyPub(), "/root:" + Sshd.Dir().Str()});
  Start();
  const std::string Prompt = Window("Ferrodisk 2017");
  ASSERT_FALSE(Prompt.empty()) << Instance->Output();
  Focus(Prompt);
  X.Type("wrong");
  X.Keys("Return");
  // The wrong passphrase: an error box beside the prompt, which stays open.
  std::vector<std::string> Both;
  ASSERT_TRUE(Poll([&] { return (Both = X.Windows("Ferrodisk 2017")).size() == 2; }, 10000));
  const std::string Box = Both[0] == Prompt ? Both[1] : Both[0];
  Focus(Box);
  X.Keys("Return");
  ASSERT_TRUE(Poll([&] { return X.Windows("Ferrodisk 2017") == std::vector<std::string>{Prompt}; }, 10000));
  EXPECT_FALSE(Mounted());
  // Back in the prompt the failed passphrase is selected: typing replaces it.
  Focus(Prompt);
  X.Type("key phrase 1");
  X.Keys("Return");
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  EXPECT_TRUE(fs::exists(Drive() / "authorized_keys"));
  Stop();
}

TEST_F(PromptsOnX, UntrustedServerKeyAcceptedIsStoredDeclinedMountsNothing) {
  SshdFixture Sshd;
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
              "/key:" + Sshd.UserKey(), "/root:" + Sshd.Dir().Str()});
  // Declined: Enter presses the focused "Decline".
  Start();
  std::string Dialog = Window("Server Key Validation");
  ASSERT_FALSE(Dialog.empty()) << Instance->Output();
  Focus(Dialog);
  X.Keys("Return");
  ExpectDeclined();
  // Accepted: the drive mounts and the key is kept, so the next start asks nothing.
  Start();
  Dialog = Window("Server Key Validation");
  ASSERT_FALSE(Dialog.empty()) << Instance->Output();
  Focus(Dialog);
  X.Keys("Tab");  // from "Decline" round to "Accept"
  X.Keys("space");
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  Stop();
  Start();
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  EXPECT_FALSE(X.AnyWindow("Server Key Validation"));
  Stop();
}

// The session ends (SIGTERM) while a prompt waits for the user: the prompt counts as cancelled
// and the instance ends.
TEST_F(PromptsOnX, SigtermWhileAPromptIsOpenEndsTheInstance) {
  SshdFixture Sshd;
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
              "/key:" + Sshd.UserKey(), "/root:" + Sshd.Dir().Str()});
  Start();
  ASSERT_FALSE(Window("Server Key Validation").empty()) << Instance->Output();
  Instance->Signal(SIGTERM);
  EXPECT_EQ(Instance->Wait(30000), 0) << Instance->Output() << Log();
  EXPECT_FALSE(Mounted());
}

TEST_F(PromptsOnX, ChangedServerKeyIsShownAndDeclined) {
  SshdFixture Sshd;
  // The profile trusts another key than the one the server has.
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
              "/key:" + Sshd.UserKey(), "/serverkey:" + Sshd.UserKey() + ".pub", "/root:" + Sshd.Dir().Str()});
  Start();
  const std::string Dialog = Window("Server Key Validation");
  ASSERT_FALSE(Dialog.empty()) << Instance->Output();
  Focus(Dialog);
  X.Keys("Return");
  ExpectDeclined();
}

TEST_F(PromptsOnX, TwoRoundsOfKeyboardInteractive) {
  FakeSshdOptions Options;
  Options.Ident = "OpenSSH_9.2p1";  // not a known-buggy name: no read-only notice here
  Options.Auth = "keyboard-interactive";
  Options.KbdPrompts = {{"Code: ", true}, {"Password: ", false}};
  Options.KbdAnswers = {"4711", "kbd pw"};
  Options.KbdRounds = 2;
  FakeSshdFixture Server(Options);
  WriteFileText(fs::path(Server.DataDir()) / "kbd.txt", "two rounds\n");
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Server.Port()), "/login:" + Server.User(),
              "/keyboard", "/serverkey:" + Server.HostKeyPub()});
  Start();
  // Two rounds of two prompts: four dialogs, one after the other.
  for (int I = 0; I < 4; ++I) {
    SCOPED_TRACE(I);
    const std::string Dialog = Window("Ferrodisk");
    ASSERT_FALSE(Dialog.empty()) << Instance->Output() << Server.Log();
    Focus(Dialog);
    X.Type(I % 2 == 0 ? "4711" : "kbd pw");
    X.Keys("Return");
    ASSERT_TRUE(Poll([&] { return X.Xdo({"search", "--onlyvisible", "--name", "^Ferrodisk$"}).find(Dialog) ==
                                  std::string::npos; }, 10000));
  }
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log() << Server.Log();
  EXPECT_EQ(ReadFileText(Drive() / "kbd.txt"), "two rounds\n");
  Stop();
}

TEST_F(PromptsOnX, ReadOnlyNoticeAnswersByItselfOnAKnownBuggyServer) {
  FakeSshdOptions Options;  // identifies as paramiko, known to damage data
  Options.Auth = "password";
  FakeSshdFixture Server(Options);
  WriteFileText(fs::path(Server.DataDir()) / "ro.txt", "read only\n");
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Server.Port()), "/login:" + Server.User(),
              "/password:" + Server.Password(), "/serverkey:" + Server.HostKeyPub()});
  Start();
  const std::string Notice = Window("Forced Read Only");
  ASSERT_FALSE(Notice.empty()) << Instance->Output() << Log();
  // Nobody answers: after its countdown it agrees by itself and the drive mounts read-only.
  ASSERT_TRUE(Poll([&] { return Mounted() || !Instance->Running(); }, 60000)) << Instance->Output();
  ASSERT_TRUE(Mounted()) << Instance->Output() << Log();
  EXPECT_FALSE(X.AnyWindow("Forced Read Only"));
  EXPECT_EQ(ReadFileText(Drive() / "ro.txt"), "read only\n");
  std::string Out;
  EXPECT_NE(RunCommand({"touch", (Drive() / "new.txt").string()}, &Out, 20000), 0);
  EXPECT_FALSE(fs::exists(fs::path(Server.DataDir()) / "new.txt"));
  Stop();
}

TEST_F(PromptsOnX, TokenPinTypedIntoThePrompt) {
  SoftHsmPeer Hsm;
  sftp::TTokenSlot Slot;
  std::string Fingerprint, IdHex;
  {
    auto Library = std::make_shared<sftp::TPkcs11Library>();
    Library->Open(SoftHsmPeer::ModulePath());
    Slot = Library->TokenSlots().at(0);
    sftp::TPkcs11Session Session(Library, Slot.SlotId);
    Session.Login(SoftHsmPeer::kPin);
    for (const auto& K : Session.PrivateKeys())
      if (K.Label == "eckey") {
        Fingerprint = KeyFingerprintText(K.Public.Md5());
        IdHex = K.IdHex();
      }
  }
  ASSERT_FALSE(Fingerprint.empty());
  SshdFixture Sshd;
  WriteFileText(Sshd.Dir() / "authorized_keys", Hsm.PublicKey("eckey"), 0600);
  NewProfile({"/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()), "/login:" + Sshd.User(),
              "/token:" + SoftHsmPeer::ModulePath(), "/serverkey:" + Sshd.HostKeyPub(), "/root:" + Sshd.Dir().Str()});
  EditProfile({{"Model", Slot.Model}, {"Serial", Slot.Serial}, {"KeyFingerpring", Fingerprint}, {"KeyID", IdHex},
               {"KeyLabel", "eckey"}});
  Start();
  const std::string Prompt = Window("Ferrodisk 2017");
  ASSERT_FALSE(Prompt.empty()) << Instance->Output() << Log();
  Focus(Prompt);
  X.Type(SoftHsmPeer::kPin);
  X.Keys("Return");
  ASSERT_TRUE(WaitMounted()) << Instance->Output() << Log();
  EXPECT_TRUE(fs::exists(Drive() / "authorized_keys"));
  Stop();
}

// Without a display nothing can be asked: a launcher-started instance that needs a password
// fails at once, says what is missing, and the launcher returns at once too.
TEST(PromptsWithoutDisplay, MissingPasswordFailsAtOnceAndReachesTheLauncher) {
  SshdOptions Options;
  Options.PasswordAuth = true;
  Options.PubkeyAuth = false;
  SshdFixture Sshd(Options);
  TProgramHome Home;
  const TRunResult New = Home.Run({"new", "/profile:x", "/server:127.0.0.1", "/port:" + std::to_string(Sshd.Port()),
                                   "/login:" + Sshd.User(), "/serverkey:" + Sshd.HostKeyPub(), "/letter:Q",
                                   "/silent"});
  ASSERT_EQ(New.Code, 0) << New.Output;
  ProcessOptions O = Home.Options({"start", "/profile:x", "/fork", "/noui", "/noexplore", "/log"});
  O.Env["FERRODISK_DRIVES_DIR"] = (Home.Dir() / "drives").string();
  O.UnsetEnv.push_back("QT_QPA_PLATFORM");
  O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (Home.Dir() / "no-bus").string();
  Process Launcher;
  Launcher.Start(O);
  // Far less than the launcher's 300 s wait: nobody waits for a dialog.
  const int Code = Launcher.Wait(60000);
  EXPECT_NE(Code, -1) << "the launcher is still waiting";
  EXPECT_EQ(Code, 15) << Launcher.Output();  // the launcher's code for a start that failed
  const std::string Why = "needs a user name and password, but there is no display to ask for it";
  EXPECT_TRUE(Poll([&] { return Home.LogText("x").find(Why) != std::string::npos; }, 10000)) << Home.LogText("x");
  EXPECT_FALSE(fskit::TFsKit::IsMountPoint((Home.Dir() / "drives" / "Q").string()));
}

}  // namespace
}  // namespace ferrodisk::test
