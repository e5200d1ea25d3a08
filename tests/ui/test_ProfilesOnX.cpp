// Profiles edited in the real program's main window under a real X server, driven through the X
// server as a user would: a new profile with an international host name, its advanced settings
// with a SOCKS 5 proxy, a port knocking sequence, renaming and deleting. Each connection goes to
// real servers (sshd, dante, knockd) and the drive is read back byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "../shell/test_CmdEditHome.h"
#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "XSession.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

constexpr char kMainTitle[] = "Ferrodisk 2017";

std::string RandomBytes(std::size_t Size) {
  std::mt19937 Gen(20170419);
  std::string Data(Size, '\0');
  for (char& C : Data) C = static_cast<char>(Gen() & 0xff);
  return Data;
}

// The main window of the program on an X server of the test, with its own profile folder.
class TMainWindow {
 public:
  explicit TMainWindow(const XSession& Display) : X(Display) { fs::create_directories(Drives()); }
  ~TMainWindow() {
    if (FProgram && FProgram->Running()) FProgram->Stop(10000);
  }

  // Starts "ferrodisk" without a command: the main window. Returns its window id, "" when none.
  std::string Start() {
    ProcessOptions O = Home.Options({"/log"});
    O.Env["FERRODISK_DRIVES_DIR"] = Drives().string();
    X.Prepare(O, Home.Dir().Str());
    O.DieWithParent = true;
    FProgram = std::make_unique<Process>();
    FProgram->Start(O);
    FMain = X.Window(kMainTitle, FProgram.get());
    if (!FMain.empty()) X.Focus(FMain);
    return FMain;
  }
  // The dialog with this title, focused; "" when it did not come.
  std::string Dialog(const std::string& Title) {
    const std::string Id = X.Window(Title, FProgram.get());
    if (!Id.empty() && !X.Focus(Id)) return {};
    return Id;
  }
  // Presses keys in the main window, giving it the focus first.
  void MainKeys(const std::string& Keys) {
    EXPECT_TRUE(X.Focus(FMain));
    X.Keys(Keys);
  }
  const std::string& MainId() const { return FMain; }
  // What the main window's server field holds (selected with its mnemonic, copied).
  std::string ServerField(const std::string& Expected) {
    MainKeys("alt+s ctrl+c");
    return X.ClipboardOnce([&](const std::string& Text) { return Text == Expected; });
  }
  // Whether Folder is a mount point in this thread's mount namespace (which /proc/self, the
  // main thread's, need not be): mountpoint(1) runs in it.
  static bool Mounted(const fs::path& Folder) { return RunCommand({"mountpoint", "-q", Folder.string()}) == 0; }
  // A mount point under the drives folder, waiting up to 30 s; empty when none came.
  fs::path WaitForDrive() {
    fs::path Found;
    Poll([&] {
      for (const auto& E : fs::directory_iterator(Drives()))
        if (Mounted(E.path())) Found = E.path();
      return !Found.empty() || !FProgram->Running();
    }, 30000);
    return Found;
  }
  // SIGTERM, by pid: the program unmounts and ends with 0.
  int Stop() {
    FProgram->Signal(SIGTERM);
    return FProgram->Wait(30000);
  }
  // One value of the profile's file, as XmlValue reads it.
  std::string Value(const std::string& Profile, const std::string& Path) const {
    return Home.ProfileValue(Profile + ".cfg", Path);
  }
  std::string Output() const { return FProgram ? FProgram->Output() + Home.LogText() : std::string(); }
  fs::path Drives() const { return Home.Dir() / "drives"; }
  // A folder for the server to serve, holding Data as data.bin.
  fs::path Serve(const std::string& Data) const {
    const fs::path Served = Home.Dir() / "served";
    fs::create_directories(Served);
    WriteFileText(Served / "data.bin", Data);
    return Served;
  }

  const XSession& X;
  TProgramHome Home;

 private:
  std::unique_ptr<Process> FProgram;
  std::string FMain;
};

class ProfilesOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string Missing = MissingPrograms({"Xvfb", "xdotool", "xclip"}); !Missing.empty())
      GTEST_SKIP() << "needs " << Missing << " to drive the window";
  }
};

// "<New Profile...>" with a host name that is not ASCII: the dialog converts it (libidn2) and
// resolves the "xn--" form, which only this test's hosts file knows. "Advanced..." then sets the
// port, the time-out and a SOCKS 5 proxy with a login; Connect mounts through dante, which
// resolves the name as well. The sshd sees the connection come from dante's outgoing port.
TEST_F(ProfilesOnX, NewProfileWithAnInternationalHostConnectsThroughItsSocks5Proxy) {
  if (const std::string Missing = MissingPrograms({"danted", "sshd"}); !Missing.empty())
    GTEST_SKIP() << "needs " << Missing;
  const std::string Host = "b\u00fccher.test", AsciiHost = "xn--bcher-kva.test";
  // The X server stays outside the namespace (see XSession); the program reaches it by its socket file.
  XSession X;
  RunInPrivateNetwork("127.0.0.1 localhost\n127.0.0.1 " + AsciiHost + "\n", [&] {
    TMainWindow W(X);
    const std::string Data = RandomBytes(300 * 1024 + 17);
    const fs::path Served = W.Serve(Data);
    SshdOptions Options;
    Options.PasswordAuth = true;
    Options.PubkeyAuth = false;
    SshdFixture Sshd(Options);
    DantePeer Dante("proxyuser", "Proxy-pw-5");
    ASSERT_FALSE(W.Start().empty()) << W.Output();

    // "<New Profile...>" is the list's last entry.
    W.MainKeys("alt+p End");
    const std::string NewServer = W.Dialog("New Profile");
    ASSERT_FALSE(NewServer.empty()) << W.Output();
    W.X.Type("books");
    W.X.Keys("Tab");
    ASSERT_TRUE(W.X.TypeChecked(Host)) << "the host name could not be typed";
    W.X.Keys("Return");
    // Accepted without a question: the converted name resolved (a failed check keeps the dialog).
    ASSERT_TRUE(W.X.WaitGone(NewServer)) << "the new profile was not accepted\n" << W.Output();
    EXPECT_EQ(W.X.Windows(kMainTitle).size(), 1u);
    ASSERT_TRUE(Poll([&] { return W.Value("books", "Server") == Host; }, 20000)) << W.Value("books", "Server");
    EXPECT_EQ(W.ServerField(Host), Host);

    W.MainKeys("alt+u");
    W.X.Type(Sshd.User());
    W.MainKeys("alt+w");
    W.X.Type(Sshd.Password());
    W.MainKeys("alt+v");
    const std::string Advanced = W.Dialog("Advanced Settings");
    ASSERT_FALSE(Advanced.empty()) << W.Output();
    // From the name: the tabs, the port (its text selected on the way in), the time-out box and
    // field, "Use IPv6", "Use proxy server" and its button.
    W.X.Keys("Tab Tab");
    W.X.Type(std::to_string(Sshd.Port()));
    W.X.Keys("Tab Tab");
    W.X.Type("25");
    W.X.Keys("Tab Tab space Tab space");
    const std::string Proxy = W.Dialog("Proxy Settings");
    ASSERT_FALSE(Proxy.empty()) << W.Output();
    W.X.Keys("alt+v End");  // SOCKS 5
    W.X.Keys("alt+s");
    W.X.Type("127.0.0.1");
    W.X.Keys("alt+u");
    W.X.Type("proxyuser");
    W.X.Keys("alt+w");
    W.X.Type("Proxy-pw-5");
    // The port last, confirmed with Return as a user would.
    W.X.Keys("alt+p");
    W.X.Type(std::to_string(Dante.Port()));
    W.X.Keys("Return");
    ASSERT_TRUE(W.X.WaitGone(Proxy)) << "Return did not confirm the proxy settings";
    ASSERT_TRUE(W.X.Focus(Advanced));
    // On the "Drive" tab (the focus goes to its drive type): past "Allow all local users" to the
    // root folder choices, down to "Specified folder:", its field; then no folder to open.
    W.X.Keys("ctrl+Tab ctrl+Tab Tab Tab Down Down Tab");
    W.X.Type(Served.string());
    W.X.Keys("Tab space Return");
    ASSERT_TRUE(W.X.WaitGone(Advanced)) << W.Output();
    const std::vector<std::pair<std::string, std::string>> Stored = {
        {"Server", Host},
        {"Port", std::to_string(Sshd.Port())},
        {"Timeout", "25"},
        {"UserName", Sshd.User()},
        {"Proxy/Enabled", "Yes"},
        {"Proxy/Type", "socks"},
        {"Proxy/SocksVersion", "v5"},
        {"Proxy/Server", "127.0.0.1"},
        {"Proxy/Port", std::to_string(Dante.Port())},
        {"Proxy/UserName", "proxyuser"},
        {"RootFolder", Served.string()},
        {"StartFolder/@Enabled", "No"}};
    for (const auto& [Path, Expected] : Stored) {
      SCOPED_TRACE(Path);
      EXPECT_TRUE(Poll([&] { return W.Value("books", Path) == Expected; }, 20000)) << W.Value("books", Path);
    }

    W.MainKeys("alt+c");
    const std::string KeyQuestion = W.Dialog("Server Key Validation");
    ASSERT_FALSE(KeyQuestion.empty()) << W.Output();
    W.X.Keys("Tab space");  // from "Decline" round to "Accept"
    const fs::path Drive = W.WaitForDrive();
    ASSERT_FALSE(Drive.empty()) << W.Output() << Dante.Log() << Sshd.Log();
    EXPECT_TRUE(ReadFileText(Drive / "data.bin") == Data) << "the drive gave other bytes";

    // dante logs "[method%user@]client proxy -> proxy-out target" for the tunnel; the sshd saw
    // the login come from proxy-out.
    std::smatch M;
    const std::string DanteLog = Dante.Log();
    ASSERT_TRUE(std::regex_search(DanteLog, M, std::regex("tcp/connect \\[: (?:\\S+@)?127\\.0\\.0\\.1\\.\\d+ 127\\.0\\.0\\.1\\." +
                                                          std::to_string(Dante.Port()) + " -> 127\\.0\\.0\\.1\\.(\\d+) "
                                                          "127\\.0\\.0\\.1\\." + std::to_string(Sshd.Port()))))
        << DanteLog;
    EXPECT_NE(Sshd.Log().find("for " + Sshd.User() + " from 127.0.0.1 port " + M[1].str() + " "), std::string::npos)
        << "the sshd login did not come through dante's port " << M[1] << "\n" << Sshd.Log();
    EXPECT_EQ(W.Stop(), 0) << W.Output();
    EXPECT_FALSE(TMainWindow::Mounted(Drive)) << "mount left behind";
  });
}

// A knocking sequence entered in its dialog opens the sshd port that a packet filter rule in the
// test's network namespace drops until knockd, having seen the sequence, lets this address in.
TEST_F(ProfilesOnX, KnockingSequenceFromTheDialogOpensTheGuardedPort) {
  if (const std::string Missing = MissingPrograms({"knockd", "iptables", "nc", "sshd"}); !Missing.empty())
    GTEST_SKIP() << "needs " << Missing;
  XSession X;
  RunInPrivateNetwork("127.0.0.1 localhost\n", [&] {
    TMainWindow W(X);
    const std::string Data = RandomBytes(64 * 1024 + 3);
    const fs::path Served = W.Serve(Data);
    SshdFixture Sshd;
    const std::string Port = std::to_string(Sshd.Port());
    // The namespace is the test's own: nothing else listens on these ports.
    KnockdPeer Knockd("7000:tcp,8000:udp,9000:tcp",
                      "/usr/sbin/iptables -w -I INPUT 1 -s %IP% -p tcp --dport " + Port + " -j ACCEPT");
    RunOrThrow({"iptables", "-w", "-A", "INPUT", "-p", "tcp", "--dport", Port, "-j", "DROP"});
    std::string Out;
    ASSERT_NE(RunCommand({"nc", "-z", "-w", "2", "127.0.0.1", Port}, &Out), 0) << "the port is not guarded";
    const TRunResult New = W.Home.Run({"new", "/profile:knock", "/server:127.0.0.1", "/port:" + Port,
                                       "/login:" + Sshd.User(), "/key:" + Sshd.UserKey(),
                                       "/serverkey:" + Sshd.HostKeyPub(), "/root:" + Served.string(), "/open:off",
                                       "/silent"});
    ASSERT_EQ(New.Code, 0) << New.Output;
    ASSERT_FALSE(W.Start().empty()) << W.Output();

    W.MainKeys("alt+v");
    ASSERT_FALSE(W.Dialog("Advanced Settings").empty()) << W.Output();
    // From the name past the tabs, the port, the time-out box and field, "Use IPv6" and "Use
    // proxy server" to "Use port knocking", then its button.
    W.X.Keys("Tab Tab Tab Tab Tab Tab Tab space Tab space");
    const std::string Knocking = W.Dialog("Port Knocking Sequence");
    ASSERT_FALSE(Knocking.empty()) << W.Output();
    // The port field has the focus with its text selected. Tab goes on to the protocol that is
    // checked (the arrows choose the other), Tab again to "Add", which space presses at once (its
    // mnemonic would press it a moment later, after the keys that follow). "Add" gives the focus
    // back to the field, which then shows the added port.
    W.X.Type("7000");
    W.X.Keys("Tab Tab space");
    W.X.Keys("BackSpace BackSpace BackSpace BackSpace");
    W.X.Type("8000");
    W.X.Keys("Tab Right Tab space");  // UDP
    W.X.Keys("BackSpace BackSpace BackSpace BackSpace");
    W.X.Type("9000");
    W.X.Keys("Tab Left Tab space");  // TCP again
    W.X.Keys("Return");
    ASSERT_TRUE(W.X.WaitGone(Knocking)) << "Return did not confirm the sequence";
    const std::string Advanced = W.Dialog("Advanced Settings");
    ASSERT_FALSE(Advanced.empty());
    W.X.Keys("Return");
    ASSERT_TRUE(W.X.WaitGone(Advanced)) << W.Output();
    ASSERT_TRUE(Poll([&] { return W.Value("knock", "PortKnocking") == "7000:tcp,8000:udp,9000:tcp"; }, 20000))
        << W.Value("knock", "PortKnocking");
    EXPECT_EQ(W.Value("knock", "PortKnocking/@Enabled"), "Yes");

    W.MainKeys("alt+c");
    const fs::path Drive = W.WaitForDrive();
    ASSERT_FALSE(Drive.empty()) << W.Output() << Knockd.Output() << Sshd.Log();
    EXPECT_TRUE(ReadFileText(Drive / "data.bin") == Data) << "the drive gave other bytes";
    EXPECT_TRUE(Knockd.Opened(1000)) << Knockd.Output();
    std::string Rules;
    RunCommand({"iptables", "-w", "-S", "INPUT"}, &Rules);
    EXPECT_NE(Rules.find("-A INPUT -s 127.0.0.1/32 -p tcp -m tcp --dport " + Port + " -j ACCEPT"), std::string::npos)
        << Rules;
    EXPECT_EQ(W.Stop(), 0) << W.Output();
    EXPECT_FALSE(TMainWindow::Mounted(Drive)) << "mount left behind";
  });
}

// Renaming in "Advanced..." moves the profile's file and re-sorts the window's list; "Delete"
// there removes the file and the entry. The list is walked with the keyboard and each entry's
// server read back from the window.
TEST_F(ProfilesOnX, RenameAndDeleteInTheAdvancedDialog) {
  XSession X;
  TMainWindow W(X);
  for (const std::string Name : {"alpha", "beta"}) {
    const TRunResult New = W.Home.Run({"new", "/profile:" + Name, "/server:" + Name + ".example", "/silent"});
    ASSERT_EQ(New.Code, 0) << New.Output;
  }
  ASSERT_FALSE(W.Start().empty()) << W.Output();
  EXPECT_EQ(W.ServerField("alpha.example"), "alpha.example");
  // The entries in order from the top, each by its server; the last one opens "New Profile".
  const auto ExpectList = [&](const std::vector<std::string>& Servers) {
    W.MainKeys("alt+p Home");
    for (const std::string& Server : Servers) {
      EXPECT_EQ(W.ServerField(Server), Server);
      W.MainKeys("alt+p Down");
    }
    const std::string NewServer = W.Dialog("New Profile");
    ASSERT_FALSE(NewServer.empty()) << "the list has more entries";
    W.X.Keys("Escape");
    ASSERT_TRUE(W.X.WaitGone(NewServer));
  };

  W.MainKeys("alt+v");
  std::string Advanced = W.Dialog("Advanced Settings");
  ASSERT_FALSE(Advanced.empty()) << W.Output();
  W.X.Keys("ctrl+a");
  W.X.Type("zulu");
  W.X.Keys("Return");
  ASSERT_TRUE(W.X.WaitGone(Advanced)) << W.Output();
  EXPECT_TRUE(Poll([&] { return !fs::exists(W.Home.ProfileFile("alpha.cfg")); }, 20000));
  EXPECT_EQ(W.Value("zulu", "Server"), "alpha.example");
  ExpectList({"beta.example", "alpha.example"});

  // "Delete" is three fields back from the name (behind Cancel and OK); the question is answered
  // Yes. Each step of the way to "zulu" is seen in the server field.
  W.MainKeys("alt+p Home");
  EXPECT_EQ(W.ServerField("beta.example"), "beta.example");
  W.MainKeys("alt+p Down");
  EXPECT_EQ(W.ServerField("alpha.example"), "alpha.example");
  W.MainKeys("alt+v");
  Advanced = W.Dialog("Advanced Settings");
  ASSERT_FALSE(Advanced.empty()) << W.Output();
  W.X.Keys("shift+Tab shift+Tab shift+Tab space");
  std::vector<std::string> Boxes;
  ASSERT_TRUE(Poll([&] { return (Boxes = W.X.Windows(kMainTitle)).size() == 2; }, 30000)) << "no question";
  ASSERT_TRUE(W.X.Focus(Boxes[0] == W.MainId() ? Boxes[1] : Boxes[0]));
  W.X.Keys("alt+y");
  ASSERT_TRUE(W.X.WaitGone(Advanced)) << W.Output();
  EXPECT_TRUE(Poll([&] { return !fs::exists(W.Home.ProfileFile("zulu.cfg")); }, 20000));
  EXPECT_TRUE(fs::exists(W.Home.ProfileFile("beta.cfg")));
  ExpectList({"beta.example"});
  EXPECT_EQ(W.Stop(), 0) << W.Output();
}

}  // namespace
}  // namespace ferrodisk::test
