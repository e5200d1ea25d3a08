// The main window driven as a user would, on Qt's offscreen platform: profile list, fields,
// saved profiles and settings, the tray menu, closing rules, and a drive served by a real sshd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <memory>
#include <set>

#include "../profiles/ProfileTestEnv.h"
#include "MessageBoxes.h"
#include "Process.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "base/uSettings.h"
#include "fskit/FsKit.h"
#include "profiles/uProfiles.h"
#include "ui/fAdvanced.h"
#include "ui/fAbout.h"
#include "ui/fMain.h"
#include "ui/fNewServer.h"
#include "ui/fPassword.h"
#include "ui/uFormKit.h"
#include "base/uUtils.h"
#include <QCheckBox>
#include "ui/fServerKeyCheck.h"
#include "ui/uDialogs.h"
#include "ui/uApplication.h"
#include "ui/uHelp.h"
#include "ui/uSleep.h"
#include "ui/uTray.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FApp = std::make_unique<QApplication>(FArgc, FArgv);
    FApp->setQuitOnLastWindowClosed(false);
    FDispatcher = std::make_unique<TQtMainThreadDispatcher>();
  }
  void TearDown() override {
    FDispatcher.reset();
    FApp.reset();
  }

 private:
  int FArgc = 1;
  char FArg0[8] = "test_ui";
  char* FArgv[2] = {FArg0, nullptr};
  std::unique_ptr<QApplication> FApp;
  std::unique_ptr<TQtMainThreadDispatcher> FDispatcher;
};
[[maybe_unused]] ::testing::Environment* const GQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using BoxAnswerer = TMessageBoxes;

bool WaitFor(const std::function<bool()>& Done, int Ms = 20000) {
  QElapsedTimer T;
  T.start();
  while (!Done()) {
    if (T.elapsed() > Ms) return false;
    QTest::qWait(20);
  }
  return true;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (Env.Dir / "run").c_str(), 1);
    fs::create_directories(Env.Dir / "run");
    fs::permissions(Env.Dir / "run", fs::perms::owner_all);
    ::setenv("FERRODISK_DRIVES_DIR", (Env.Dir / "drives").c_str(), 1);
    ProfileManager().FindProfiles(GetProfileFolder());
  }
  void TearDown() override {
    Form.reset();
    QTest::qWait(50);  // posted deletes and queued calls of the window
  }

  // A saved profile; the manager lists the folder again.
  void AddProfile(const std::string& Name, const std::string& Server, int Port = 22,
                  const std::function<void(TDriveProfile&)>& Edit = {}) {
    auto P = ProfileManager().NewProfile(Name, Server);
    P->SetPort(Port);
    P->SetOpenExplorer(false);
    if (Edit) Edit(*P);
    P->Save(true);
    ProfileManager().UnloadProfile(P);
    ProfileManager().FindProfiles(GetProfileFolder());
  }
  std::unique_ptr<TDriveProfile> Reload(const std::string& Name) {
    ProfileManager().FindProfiles(GetProfileFolder());
    return ProfileManager().LoadProfile(Name);
  }
  TfrmMain& Open(bool ProfileInstance = false, bool Show = true) {
    Form = std::make_unique<TfrmMain>(ProfileInstance);
    if (Show) {
      Form->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }
    return *Form;
  }
  template <typename T>
  T* Get(const char* Name) {
    T* W = Form->findChild<T*>(Name);
    EXPECT_NE(W, nullptr) << Name;
    return W;
  }
  QAction* Menu(const char* Name) { return Get<QAction>(Name); }
  std::vector<std::string> ProfileItems() {
    std::vector<std::string> Items;
    auto* C = Get<QComboBox>("cmbProfile");
    for (int I = 0; I < C->count(); ++I) Items.push_back(C->itemText(I).toStdString());
    return Items;
  }
  // Chooses a profile in the list as the user does.
  void SelectProfile(const char* Name) {
    auto* Profiles = Get<QComboBox>("cmbProfile");
    const int I = Profiles->findText(Name);
    Profiles->setCurrentIndex(I);
    emit Profiles->activated(I);
  }
  void TypeServer(const QString& Text) {
    auto* E = Get<QLineEdit>("edtServer");
    E->setFocus();
    E->selectAll();
    QTest::keyClicks(E, Text);
    QTest::keyClick(E, Qt::Key_Return);
  }
  TAppSettings SavedSettings() {
    TAppSettings S;
    LoadSettings(SettingsFilePath(), S, true, false);
    return S;
  }

  ProfileTestEnv Env;
  std::unique_ptr<TfrmMain> Form;
};

TEST_F(MainWindow, NoProfileFilesCreatesUnnamed) {
  TfrmMain& F = Open();
  EXPECT_EQ(ProfileItems(), (std::vector<std::string>{"(Unnamed)", "<New Profile...>"}));
  EXPECT_EQ(Get<QComboBox>("cmbProfile")->currentText(), "(Unnamed)");
  ASSERT_NE(F.Profile(), nullptr);
  EXPECT_EQ(F.Profile()->Port(), 22);
  EXPECT_TRUE(Get<QLineEdit>("edtServer")->text().isEmpty());
  EXPECT_TRUE(fs::exists(fs::path(GetProfileFolder()) / F.Profile()->FileName()));
  // Fixed texts and the first state of the controls.
  EXPECT_EQ(F.windowTitle(), "Ferrodisk 2017");
  EXPECT_EQ(Get<QPushButton>("btnDo")->text(), "&Connect");
  EXPECT_TRUE(Get<QPushButton>("btnDo")->isEnabled());
  EXPECT_EQ(Get<QLabel>("lblStatus")->text(), "Offline");
  EXPECT_EQ(Get<QLabel>("lblDiskLetter")->text(), "Drive &Letter:");
  EXPECT_EQ(Get<QComboBox>("cmbDiskLetter")->currentText(), "Last Available");
  EXPECT_EQ(Get<QComboBox>("cmbAuthentication")->currentText(), "Password");
  EXPECT_TRUE(Get<QLineEdit>("edtPassword")->isEnabled());
  EXPECT_FALSE(Get<QLineEdit>("edtKeyInfo")->isEnabled());
  EXPECT_TRUE(Get<QPushButton>("btnAdvanced")->isEnabled());
  // Dialogs of later pieces are disabled, not faked.
  EXPECT_FALSE(Get<QPushButton>("btnChooseKey")->isEnabled());
  EXPECT_TRUE(Menu("miAbout")->isEnabled());
  EXPECT_TRUE(Menu("miConnect")->isEnabled());
  EXPECT_FALSE(Menu("miDisconnect")->isEnabled());
}

TEST_F(MainWindow, EmptyServerFieldRefusesToConnect) {
  AddProfile("blank", "");
  Open();
  for (const char* Text : {"", "   "}) {
    TypeServer(Text);
    BoxAnswerer Boxes;
    QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
    EXPECT_EQ(Boxes.Texts, (std::vector<std::string>{"Server address is required"})) << '"' << Text << '"';
    EXPECT_EQ(Form->Handler(), nullptr);
  }
}

TEST_F(MainWindow, ServerFieldIsCheckedAndStored) {
  struct Case {
    const char* Typed;
    const char* Balloon;  // empty: none
    const char* Server;
    int Port;
    const char* ShownAgain;
  };
  const Case Cases[] = {
      {"host.example", "", "host.example", 22, "host.example"},
      {"host.example:22", "", "host.example", 22, "host.example"},
      {"host.example:2222", "", "host.example", 2222, "host.example:2222"},
      {"host.example:abc", "Port number must be between 1 and 65535", "host.example", 22, "host.example"},
      // An address that does not read as one leaves the stored one as it is.
      {"a:b:c", "Server address must be specified in form <host or ip>[:port]", "host.example", 22, "host.example"},
      {"[::1", "Server address must be specified in form <host or ip>[:port]", "host.example", 22, "host.example"},
      {":2222", "Server address must be specified in form <host or ip>[:port]", "host.example", 22, "host.example"},
      // IPv6 literals, alone or in brackets with a port.
      {"::1", "", "::1", 22, "::1"},
      {"[::1]", "", "::1", 22, "::1"},
      {"[::1]:2222", "", "::1", 2222, "[::1]:2222"},
      {"fe80::1%eth0", "", "fe80::1%eth0", 22, "fe80::1%eth0"},
  };
  AddProfile("one", "old");
  AddProfile("two", "other");
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Typed);
    Open();
    auto* Profiles = Get<QComboBox>("cmbProfile");
    Profiles->setCurrentIndex(0);
    emit Profiles->activated(0);
    TypeServer(C.Typed);
    EXPECT_EQ(Get<QLineEdit>("edtServer")->property("balloonText").toString().toStdString(), C.Balloon);
    // Switching to the other profile stores this one.
    Profiles->setCurrentIndex(1);
    emit Profiles->activated(1);
    auto Stored = Reload("one");
    ASSERT_NE(Stored, nullptr);
    EXPECT_EQ(Stored->Server(), C.Server);
    EXPECT_EQ(Stored->Port(), C.Port);
    Profiles->setCurrentIndex(0);
    emit Profiles->activated(0);
    EXPECT_EQ(Get<QLineEdit>("edtServer")->text().toStdString(), C.ShownAgain);
    Form.reset();
  }
}

// A profile whose server is an IPv6 literal survives being shown and saved by the window, also
// at the end of the session.
TEST_F(MainWindow, IPv6ServerKeepsItsAddressThroughTheWindow) {
  AddProfile("v6", "::1");
  AddProfile("v6port", "::1", 2222);
  for (const char* Name : {"v6", "v6port"}) {
    SCOPED_TRACE(Name);
    Open();
    SelectProfile(Name);
    ASSERT_NE(Form->Profile(), nullptr);
    Form->Profile()->MarkChanged();  // the session's end saves it
    Form->EndSession();
    auto Stored = Reload(Name);
    ASSERT_NE(Stored, nullptr);
    EXPECT_EQ(Stored->Server(), "::1");
    EXPECT_EQ(Stored->Port(), std::string(Name) == "v6" ? 22 : 2222);
    Form.reset();
  }
}

// A profile file the window cannot read is not shown with defaults, so nothing saves those
// over it: the file stays byte for byte.
TEST_F(MainWindow, UnreadableProfileFileIsReportedAndLeftAsItIs) {
  AddProfile("good", "good.example");
  AddProfile("broken", "broken.example", 2200);
  const fs::path File = fs::path(GetProfileFolder()) / Reload("broken")->FileName();
  const std::string Text = ReadFileText(File);
  const std::string Broken = Text.substr(0, Text.size() / 2);  // a truncated file
  WriteFileText(File, Broken);
  ProfileManager().FindProfiles(GetProfileFolder());
  BoxAnswerer Boxes;
  Open();
  SelectProfile("good");
  Boxes.Texts.clear();
  SelectProfile("broken");
  ASSERT_EQ(Boxes.Texts.size(), 1u);
  EXPECT_NE(Boxes.Texts[0].find("The file of profile \"broken\" could not be read"), std::string::npos) << Boxes.Texts[0];
  EXPECT_EQ(Form->Profile(), nullptr);
  // Whatever is typed and however the window ends, the file is not written.
  TypeServer("typed.example");
  SelectProfile("good");
  SelectProfile("broken");
  Form->EndSession();
  Form.reset();
  EXPECT_EQ(ReadFileText(File), Broken);
  EXPECT_EQ(Reload("good")->Server(), "good.example");
}

TEST_F(MainWindow, FailedSaveWhileSwitchingKeepsTheLoadedProfile) {
  AddProfile("one", "one.example");
  AddProfile("two", "two.example");
  Open();
  auto* Profiles = Get<QComboBox>("cmbProfile");
  SelectProfile("one");
  TypeServer("changed.example");
  // The profile's file cannot be written: a folder with something in it stands in its way.
  const fs::path File = fs::path(GetProfileFolder()) / Form->Profile()->FileName();
  fs::remove(File);
  fs::create_directories(File / "blocker");
  {
    BoxAnswerer Boxes;
    SelectProfile("two");
    ASSERT_EQ(Boxes.Texts.size(), 1u);
    EXPECT_NE(Boxes.Texts[0].find(File.string()), std::string::npos) << Boxes.Texts[0];
  }
  ASSERT_NE(Form->Profile(), nullptr);
  EXPECT_EQ(Form->Profile()->Name(), "one");
  EXPECT_EQ(Profiles->currentText(), "one");
  EXPECT_EQ(Get<QLineEdit>("edtServer")->text(), "changed.example");
  // Once the file can be written the switch goes through and the edit is kept.
  fs::remove_all(File);
  SelectProfile("two");
  EXPECT_EQ(Form->Profile()->Name(), "two");
  EXPECT_EQ(Reload("one")->Server(), "changed.example");
}

TEST_F(MainWindow, AutoConnectRules) {
  struct Case {
    TStartupAction Action;
    bool DriveConnected;
    const char* LastProfile;
    bool ProfileInstance;
    bool Expected;
  };
  const Case Cases[] = {
      {actAlwaysConnect, false, "srv", false, true},   {actConnectIfBefore, true, "srv", false, true},
      {actConnectIfBefore, false, "srv", false, false}, {actNeverConnect, true, "srv", false, false},
      {actAlwaysConnect, true, "gone", false, false},  {actAlwaysConnect, true, "srv", true, false},
  };
  AddProfile("srv", "127.0.0.1", 1);
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(StartupActionWord(C.Action)) + " " + C.LastProfile);
    TAppSettings S;
    S.StartupAction = C.Action;
    S.DriveConnected = C.DriveConnected;
    S.LastProfile = C.LastProfile;
    SaveSettings(SettingsFilePath(), S);
    Open(C.ProfileInstance, false);
    EXPECT_EQ(Form->AutoConnect(), C.Expected);
    EXPECT_EQ(Get<QComboBox>("cmbProfile")->currentText(), "srv");
    Form.reset();  // the queued connect goes with the window
  }
}

// The letter range of the settings file governs the profiles the window reads.
TEST_F(MainWindow, SettingsLetterRangeReachesTheProfiles) {
  AddProfile("inside", "h", 22, [](TDriveProfile& P) { P.SetDriveLetter('L'); });
  AddProfile("outside", "h", 22, [](TDriveProfile& P) { P.SetDriveLetter('N'); });
  FirstAllowedDiskLetter = 'K';
  LastAllowedDiskLetter = 'M';
  SaveSettings(SettingsFilePath(), TAppSettings{});
  FirstAllowedDiskLetter = 'C';
  LastAllowedDiskLetter = 'Z';
  Open(false, false);
  EXPECT_EQ(ProfileManager().Options.FirstAllowedDiskLetter, 'K');
  EXPECT_EQ(ProfileManager().Options.LastAllowedDiskLetter, 'M');
  EXPECT_EQ(Reload("inside")->DriveLetter(), 'L');
  EXPECT_EQ(Reload("outside")->DriveLetter(), kDriveLetterLastFree);
  Form.reset();
  ProfileManager().Options = TProfileOptions{};
  FirstAllowedDiskLetter = 'C';
  LastAllowedDiskLetter = 'Z';
}

TEST_F(MainWindow, TraySettingsAreSavedAtOnce) {
  Open();
  Form->TrayMenuPopup();
  EXPECT_TRUE(Menu("miOpenAuto")->isChecked());
  EXPECT_TRUE(Menu("miConnectIfBefore")->isChecked());
  EXPECT_EQ(Form->TrayMenu()->defaultAction(), Menu("miMainWindow"));
  Menu("miMinimizeOnClose")->trigger();
  Menu("miMinimizeOnConnected")->trigger();
  Menu("miOpenExplorer")->trigger();
  Menu("miNeverConnect")->trigger();
  Menu("miSpawnInstances")->trigger();
  TAppSettings S = SavedSettings();
  EXPECT_TRUE(S.MinimizeOnClose);
  EXPECT_TRUE(S.MinimizeOnConnected);
  EXPECT_TRUE(S.SpawnInstancesForConnections);
  EXPECT_EQ(S.TrayIconAction, actOpenExplorer);
  EXPECT_EQ(S.StartupAction, actNeverConnect);
  EXPECT_TRUE(Menu("miMinimizeOnClose")->isChecked());
  EXPECT_EQ(Form->TrayMenu()->defaultAction(), Menu("miExplore"));
  // Explorer chosen for the tray while offline: a double click does nothing.
  Form->hide();
  Form->TrayIconDblClick();
  EXPECT_FALSE(Form->isVisible());
  Menu("miOpenAuto")->trigger();
  Form->TrayIconDblClick();
  EXPECT_TRUE(Form->isVisible());
}

TEST_F(MainWindow, MinimizeOnCloseHidesInsteadOfClosing) {
  Open();
  Menu("miMinimizeOnClose")->trigger();
  EXPECT_FALSE(Form->close());
  QTest::qWait(50);
  EXPECT_FALSE(Form->isVisible());
  EXPECT_FALSE(Form->Closing());
  Menu("miMainWindow")->trigger();
  EXPECT_TRUE(Form->isVisible());
  // Exit closes for good.
  Menu("miExit")->trigger();
  EXPECT_FALSE(Form->isVisible());
  EXPECT_TRUE(Form->Closing());
}

TEST_F(MainWindow, ProfileInstanceLocksTheFields) {
  AddProfile("fixed", "127.0.0.1", 2200);
  Open(true);
  EXPECT_EQ(Get<QLineEdit>("edtServer")->text(), "127.0.0.1:2200");
  for (const char* Name : {"cmbProfile", "edtServer", "edtUserName", "cmbAuthentication", "cmbDiskLetter"})
    EXPECT_FALSE(Get<QWidget>(Name)->isEnabled()) << Name;
  EXPECT_TRUE(Get<QPushButton>("btnDo")->isEnabled());
}

TEST_F(MainWindow, F1OpensTheHelpOfTheFormItIsPressedIn) {
  std::vector<std::string> Opened;
  THelpOpener Previous = SetHelpOpener([&](const std::string& Page) { Opened.push_back(Page); });
  Open();
  // Another form of the application with a page of its own, one without (owned by the main
  // window), and one on its own without any page.
  // The two dialogs belong to the window and go with it.
  auto* Own = new QDialog(Form.get());
  Own->setProperty(kHelpFileProperty, "pg_profiles.htm");
  auto* OwnEdit = new QLineEdit(Own);
  int OwnShortcutFired = 0;
  auto* OwnF1 = new QShortcut(QKeySequence(Qt::Key_F1), Own);
  QObject::connect(OwnF1, &QShortcut::activated, [&] { ++OwnShortcutFired; });
  auto* Plain = new QDialog(Form.get());
  auto* PlainEdit = new QLineEdit(Plain);
  QWidget Stray;
  auto* StrayEdit = new QLineEdit(&Stray);
  struct Case {
    const char* Name;
    QWidget* Target;
    Qt::KeyboardModifiers Modifiers;
    std::vector<std::string> Expected;
  };
  const Case Cases[] = {
      {"main window field", Get<QLineEdit>("edtServer"), Qt::NoModifier, {"pg_quickstart.htm"}},
      {"main window itself", Form.get(), Qt::NoModifier, {"pg_quickstart.htm"}},
      {"dialog with a page", OwnEdit, Qt::NoModifier, {"pg_profiles.htm"}},
      {"dialog without a page", PlainEdit, Qt::NoModifier, {"pg_quickstart.htm"}},
      {"window with no page anywhere", StrayEdit, Qt::NoModifier, {}},
      {"shift+F1", Get<QLineEdit>("edtServer"), Qt::ShiftModifier, {}},
      {"ctrl+F1", OwnEdit, Qt::ControlModifier, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    QWidget* Window = C.Target->window();
    Window->show();
    Window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(Window));
    C.Target->setFocus();
    Opened.clear();
    // Through the window system, as a real key arrives: shortcuts first, then the focus widget.
    QTest::keyClick(Window->windowHandle(), Qt::Key_F1, C.Modifiers);
    EXPECT_EQ(Opened, C.Expected);
  }
  // F1 counts as handled: the dialog's own F1 shortcut never fired.
  EXPECT_EQ(OwnShortcutFired, 0);
  Own->hide();
  Plain->hide();
  Stray.hide();
  // The Help button and the tray's Help item open the main window's page.
  Form->activateWindow();
  Opened.clear();
  QTest::mouseClick(Get<QPushButton>("btnHelp"), Qt::LeftButton);
  Menu("miHelp")->trigger();
  EXPECT_EQ(Opened, (std::vector<std::string>{"pg_quickstart.htm", "pg_quickstart.htm"}));
  // The window gone, F1 does nothing more.
  Form.reset();
  Opened.clear();
  Stray.show();
  QTest::keyClick(Stray.windowHandle(), Qt::Key_F1);
  EXPECT_TRUE(Opened.empty());
  SetHelpOpener(std::move(Previous));
}

// A command run to its end in a child process while this thread keeps serving the window's
// event loop: the drive is served by this very process, so it is never read from here.
struct ChildResult {
  int Code = -1;
  std::string Output;
};
ChildResult RunBesideLoop(const std::vector<std::string>& Argv, const fs::path& OutFile, int Ms = 30000) {
  fs::remove(OutFile);  // the child appends
  Process P;
  ProcessOptions O;
  O.Argv = Argv;
  O.StdoutFile = OutFile.string();
  O.StderrFile = OutFile.string() + ".err";
  P.Start(O);
  QElapsedTimer T;
  T.start();
  while (P.Running() && T.elapsed() < Ms) QTest::qWait(20);
  ChildResult R;
  R.Code = P.Running() ? -1 : P.ExitCode();
  if (R.Code == -1) P.Stop(1000);
  R.Output = ReadFileText(OutFile);
  return R;
}

// Aborts the FUSE connection of a mount unless disarmed within Ms: a read that would hang
// fails instead and the test ends.
class FuseWatchdog {
 public:
  FuseWatchdog(const fs::path& MountPoint, int Ms) {
    const std::string Id = ConnectionId(MountPoint);
    if (Id.empty()) throw std::runtime_error("no FUSE mount at " + MountPoint.string());
    if (!fs::exists("/sys/fs/fuse/connections/" + Id))
      RunCommand({"mount", "-t", "fusectl", "none", "/sys/fs/fuse/connections"});
    FThread = std::thread([this, Id, Ms] {
      std::unique_lock<std::mutex> Lock(FMutex);
      if (FCond.wait_for(Lock, std::chrono::milliseconds(Ms), [this] { return FDisarmed; })) return;
      Fired = true;
      std::ofstream("/sys/fs/fuse/connections/" + Id + "/abort") << "1";
    });
  }
  ~FuseWatchdog() {
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      FDisarmed = true;
    }
    FCond.notify_all();
    FThread.join();
  }
  std::atomic<bool> Fired{false};

 private:
  // The minor device number of the mount, which names its FUSE connection.
  static std::string ConnectionId(const fs::path& MountPoint) {
    std::ifstream In("/proc/self/mountinfo");
    std::string Line, Found;
    while (std::getline(In, Line)) {
      std::istringstream Fields(Line);
      std::string Id, Parent, Dev, Root, Point;
      Fields >> Id >> Parent >> Dev >> Root >> Point;
      if (Point == MountPoint.string()) Found = Dev.substr(Dev.find(':') + 1);
    }
    return Found;
  }
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FDisarmed = false;
  std::thread FThread;
};

// A real drive through the window: sshd on 127.0.0.1, a FUSE mount, its files read by other
// processes and compared byte for byte with the served folder.
class MainWindowDrive : public MainWindow {
 protected:
  void SetUp() override {
    MainWindow::SetUp();
    SshdOptions Options;
    Options.PasswordAuth = true;
    Options.PubkeyAuth = false;
    Sshd = std::make_unique<SshdFixture>(Options);
    Served = Env.Dir / "served";
    fs::create_directories(Served / "sub");
    WriteFileText(Served / "hello.txt", "hello from sshd\n");
    std::string Blob(300 * 1024 + 17, '\0');
    std::uint32_t X = 0x9e3779b9;
    for (char& C : Blob) {
      X ^= X << 13, X ^= X >> 17, X ^= X << 5;
      C = static_cast<char>(X);
    }
    WriteFileText(Served / "sub/blob.bin", Blob);
    AddProfile("real", Sshd->Host(), Sshd->Port(), [&](TDriveProfile& P) {
      P.SetUserName(Sshd->User());
      P.SetPassword(Sshd->Password());
      P.SetServerKeyPolicy(skpAcceptAny);
      P.SetRootFolder(Served.string());
      P.SetDriveLetter('Q');
    });
    Drive = Env.Dir / "drives/Q";
  }
  void TearDown() override {
    MainWindow::TearDown();  // the window takes its drive down
    EXPECT_FALSE(fskit::TFsKit::IsMountPoint(Drive.string())) << "mount left behind";
    Sshd.reset();
  }

  bool Mounted() { return fskit::TFsKit::IsMountPoint(Drive.string()); }
  QLabel* Status() { return Get<QLabel>("lblStatus"); }
  // Clicks Connect and waits for Online; no box may come up meanwhile.
  void ConnectByClick() {
    BoxAnswerer Unexpected;
    QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }))
        << Status()->text().toStdString();
    ASSERT_EQ(Status()->text(), "Online") << Get<QLabel>("lblMessage")->text().toStdString();
    EXPECT_TRUE(Unexpected.Texts.empty()) << Unexpected.Texts.front();
  }
  // The drive's files, as other programs see them, equal the served folder.
  void ExpectServedFiles() {
    ChildResult Ls = RunBesideLoop({"ls", "-1A", Drive.string()}, Env.Dir / "ls.out");
    EXPECT_EQ(Ls.Code, 0);
    EXPECT_EQ(Ls.Output, "hello.txt\nsub\n");
    ChildResult Cat = RunBesideLoop({"cat", (Drive / "hello.txt").string()}, Env.Dir / "cat.out");
    EXPECT_EQ(Cat.Code, 0);
    EXPECT_EQ(Cat.Output, "hello from sshd\n");
    ChildResult Blob = RunBesideLoop({"cat", (Drive / "sub/blob.bin").string()}, Env.Dir / "blob.out");
    EXPECT_EQ(Blob.Code, 0);
    EXPECT_TRUE(Blob.Output == ReadFileText(Served / "sub/blob.bin")) << "blob differs, " << Blob.Output.size() << " bytes";
  }

  std::unique_ptr<SshdFixture> Sshd;
  fs::path Served;
  fs::path Drive;
};

TEST_F(MainWindowDrive, ConnectsToRealServerAndDisconnects) {
  Open();
  EXPECT_EQ(Get<QLineEdit>("edtServer")->text().toStdString(), "127.0.0.1:" + std::to_string(Sshd->Port()));
  auto* Do = Get<QPushButton>("btnDo");
  ConnectByClick();
  ASSERT_TRUE(Mounted());
  ExpectServedFiles();
  // The window's own thread may read its drive too: the drive's requests never wait for it.
  {
    FuseWatchdog Guard(Drive, 20000);
    EXPECT_EQ(ReadFileText(Drive / "hello.txt"), "hello from sshd\n");
    EXPECT_FALSE(Guard.Fired) << "a read from the window's thread hung";
  }
  // The window followed the reads: traffic counted, controls locked, tray items switched.
  EXPECT_TRUE(WaitFor([&] { return !Get<QLabel>("lblTrafficInfo")->text().isEmpty(); }, 5000));
  EXPECT_EQ(Do->text(), "&Disconnect");
  EXPECT_TRUE(Do->isEnabled());
  for (const char* Name : {"cmbProfile", "edtServer", "edtUserName", "cmbAuthentication", "cmbDiskLetter"})
    EXPECT_FALSE(Get<QWidget>(Name)->isEnabled()) << Name;
  EXPECT_TRUE(Menu("miDisconnect")->isEnabled());
  EXPECT_TRUE(Menu("miExplore")->isEnabled());
  EXPECT_FALSE(Menu("miConnect")->isEnabled());
  EXPECT_NE(Form->TrayIcon()->toolTip().indexOf("Connected"), -1) << Form->TrayIcon()->toolTip().toStdString();

  // Disconnect: the mount goes away and the fields come back.
  QTest::mouseClick(Do, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(Status()->text(), "Offline");
  EXPECT_EQ(Do->text(), "&Connect");
  EXPECT_TRUE(Get<QLineEdit>("edtServer")->isEnabled());
  EXPECT_TRUE(Menu("miConnect")->isEnabled());
  EXPECT_FALSE(Menu("miDisconnect")->isEnabled());

  // The tray menu connects again, and disconnects.
  Menu("miConnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online"; }));
  ExpectServedFiles();
  Menu("miDisconnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
  EXPECT_FALSE(Mounted());
}

// Auto-connect at start with the window in the tray: the drive comes online by itself and a
// balloon says so.
TEST_F(MainWindowDrive, AutoConnectWhileHiddenShowsTheConnectedBalloon) {
  TAppSettings S;
  S.StartupAction = actAlwaysConnect;
  S.LastProfile = "real";
  SaveSettings(SettingsFilePath(), S);
  Open(false, false);
  EXPECT_TRUE(Form->AutoConnect());
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }));
  ASSERT_EQ(Status()->text(), "Online") << Get<QLabel>("lblMessage")->text().toStdString();
  EXPECT_TRUE(Mounted());
  EXPECT_FALSE(Form->AutoConnect());
  ASSERT_TRUE(WaitFor([&] { return Form->TrayIcon()->property("lastBalloon").isValid(); }, 5000));
  EXPECT_EQ(Form->TrayIcon()->property("lastBalloon").toString().toStdString(),
            "Connected to real\r\nAuthorized as " + Sshd->User() + "\r\nMounted to " + Form->Handler()->CurrentDisk());
  EXPECT_FALSE(Form->isVisible());
}

// A refused login: an error box over the visible window, a balloon from the tray; either way
// the window goes back to idle.
TEST_F(MainWindowDrive, FailedLoginIsReportedByBoxOrBalloon) {
  auto P = Reload("real");
  P->SetPassword("wrong-password");
  P->Save(true);
  P.reset();
  for (const bool Visible : {true, false}) {
    SCOPED_TRACE(Visible ? "visible" : "hidden");
    Open(false, Visible);
    BoxAnswerer Boxes;
    Menu("miConnect")->trigger();
    ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Error"; })) << Status()->text().toStdString();
    const std::string Error = Get<QLabel>("lblMessage")->text().toStdString();
    EXPECT_FALSE(Error.empty());
    if (Visible) {
      ASSERT_TRUE(WaitFor([&] { return !Boxes.Texts.empty(); }, 5000));
      EXPECT_EQ(Boxes.Texts, (std::vector<std::string>{Error}));
    } else {
      ASSERT_TRUE(WaitFor([&] { return Form->TrayIcon()->property("lastBalloon").isValid(); }, 5000));
      EXPECT_EQ(Form->TrayIcon()->property("lastBalloon").toString().toStdString(), Error);
      EXPECT_TRUE(Boxes.Texts.empty());
    }
    ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
    EXPECT_EQ(Get<QPushButton>("btnDo")->text(), "&Connect");
    EXPECT_TRUE(Menu("miConnect")->isEnabled());
    EXPECT_FALSE(Mounted());
    Form.reset();
  }
}

// Answers the first modal dialog of type T with Action (once); counts how many came up.
template <typename T>
class DialogDriver {
 public:
  explicit DialogDriver(std::function<void(T*)> Action) : FAction(std::move(Action)) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* D = dynamic_cast<T*>(QApplication::activeModalWidget());
      if (!D || D == FLast) return;
      FLast = D;
      ++Shown;
      FAction(D);
    });
    FTimer.start(20);
  }
  int Shown = 0;

 private:
  std::function<void(T*)> FAction;
  QTimer FTimer;
  T* FLast = nullptr;
};

// The window's prompts shown on the offscreen platform for these tests.
struct OffscreenPrompts {
  OffscreenPrompts() { AllowOffscreenPrompts(true); }
  ~OffscreenPrompts() { AllowOffscreenPrompts(false); }
};

TEST_F(MainWindowDrive, TypedPasswordMountsAndSavedPasswordNeedsNoPrompt) {
  auto P = Reload("real");
  P->SetPassword("");
  P->Save(true);
  P.reset();
  OffscreenPrompts Prompts;
  Open();
  DialogDriver<TfrmPassword> Typist([&](TfrmPassword* F) {
    EXPECT_EQ(F->txtProfile->FullText(), "real");
    EXPECT_EQ(F->txtServer->FullText().toStdString(), "127.0.0.1:" + std::to_string(Sshd->Port()));
    EXPECT_EQ(F->edtUserName->text().toStdString(), Sshd->User());
    QTest::keyClicks(F->edtPassword, QString::fromStdString(Sshd->Password()));
    F->cbxSavePassword->setChecked(true);
    QTest::keyClick(F->edtPassword, Qt::Key_Return);
  });
  QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }));
  ASSERT_EQ(Status()->text(), "Online") << Get<QLabel>("lblMessage")->text().toStdString();
  EXPECT_EQ(Typist.Shown, 1);
  ASSERT_TRUE(Mounted());
  ExpectServedFiles();
  EXPECT_EQ(Reload("real")->Password(), Sshd->Password());
  Menu("miDisconnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
  // Saved: the next connect asks nothing.
  Menu("miConnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online"; })) << Status()->text().toStdString();
  EXPECT_EQ(Typist.Shown, 1);
}

TEST_F(MainWindowDrive, CancelledPasswordPromptLeavesTheDriveOffline) {
  auto P = Reload("real");
  P->SetPassword("");
  P->Save(true);
  P.reset();
  OffscreenPrompts Prompts;
  Open();
  DialogDriver<TfrmPassword> Cancel([](TfrmPassword* F) { F->reject(); });
  BoxAnswerer Boxes;
  QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Cancel.Shown == 1 && Form->Handler() == nullptr; }));
  EXPECT_EQ(Status()->text(), "Offline");
  EXPECT_FALSE(Mounted());
  EXPECT_TRUE(Boxes.Texts.empty());
  EXPECT_EQ(Reload("real")->Password(), "");
}

// Without a display to ask on, a connection that needs an answer fails at once and says what
// the profile lacks; nothing waits for a dialog nobody sees.
TEST_F(MainWindowDrive, WithoutDisplayAMissingPasswordFailsAtOnce) {
  auto P = Reload("real");
  P->SetPassword("");
  P->Save(true);
  P.reset();
  AllowOffscreenPrompts(false);
  Open();
  BoxAnswerer Boxes;
  QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !Boxes.Texts.empty(); }, 10000));
  EXPECT_NE(Boxes.Texts[0].find("needs a user name and password, but there is no display"), std::string::npos)
      << Boxes.Texts[0];
  EXPECT_EQ(Form->Handler(), nullptr);
  EXPECT_EQ(Status()->text(), "Offline");
  EXPECT_FALSE(Mounted());
}

TEST_F(MainWindowDrive, UntrustedServerKeyIsAskedForAndStoredWhenAccepted) {
  auto P = Reload("real");
  P->SetServerKeyPolicy(skpTrustedOnly);
  P->Save(true);
  P.reset();
  OffscreenPrompts Prompts;
  for (const bool Accept : {false, true}) {
    SCOPED_TRACE(Accept ? "accepted" : "declined");
    Open();
    DialogDriver<TfrmServerKeyCheck> Answer([Accept](TfrmServerKeyCheck* F) {
      EXPECT_EQ(F->Details.FingerprintSHA->text().count(' '), 19);
      (Accept ? F->btnAccept : F->btnDecline)->click();
    });
    BoxAnswerer Boxes;
    QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }));
    EXPECT_EQ(Answer.Shown, 1);
    if (Accept) {
      ASSERT_EQ(Status()->text(), "Online");
      EXPECT_TRUE(Mounted());
      const auto Saved = Reload("real");
      ASSERT_EQ(Saved->ServerKey().Count(), 1);
      EXPECT_EQ(Saved->ServerKey().Key(0).Comment(), TodayText());
    } else {
      EXPECT_TRUE(Get<QLabel>("lblMessage")->text().startsWith("Server key can not be verified"))
          << Get<QLabel>("lblMessage")->text().toStdString();
      ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
      EXPECT_FALSE(Mounted());
      EXPECT_EQ(Reload("real")->ServerKey().Count(), 0);
    }
    Form.reset();
  }
}

// With three reconnect attempts and the window in the tray, a lost connection shows the error
// and the attempt it is on, and the drive comes back by itself.
TEST_F(MainWindowDrive, LostConnectionWhileHiddenShowsTheReconnectBalloon) {
  auto P = Reload("real");
  P->SetReconnectEnabled(true);
  P->SetReconnectAttempts(3);
  P->Save(true);
  P.reset();
  Open(false, false);
  Menu("miConnect")->trigger();
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online"; })) << Status()->text().toStdString();
  Sshd->SignalSessions(SIGKILL);
  // The next request finds the connection gone.
  RunBesideLoop({"cat", (Drive / "hello.txt").string()}, Env.Dir / "lost.out");
  ASSERT_TRUE(WaitFor([&] { return Form->TrayIcon()->property("lastBalloon").isValid(); }));
  const std::string Balloon = Form->TrayIcon()->property("lastBalloon").toString().toStdString();
  const std::string Tail = "\r\nWill attempt to reconnect (1 of 3)...";
  ASSERT_GT(Balloon.size(), Tail.size()) << Balloon;
  EXPECT_EQ(Balloon.substr(Balloon.size() - Tail.size()), Tail) << Balloon;
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" && Mounted(); })) << Status()->text().toStdString();
  ExpectServedFiles();
}

TEST_F(MainWindowDrive, CloseWhileOnlineAsksAndStopsTheDrive) {
  Open();
  ConnectByClick();
  // No keeps the drive and the window.
  {
    BoxAnswerer No(QMessageBox::No);
    EXPECT_FALSE(Form->close());
    EXPECT_EQ(No.Texts, (std::vector<std::string>{SCloseConnected}));
  }
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Status()->text(), "Online");
  ASSERT_TRUE(Mounted());
  ExpectServedFiles();
  // Yes: the close waits for the drive to stop, then the window ends.
  {
    BoxAnswerer Yes(QMessageBox::Yes);
    EXPECT_FALSE(Form->close());
    EXPECT_EQ(Yes.Texts, (std::vector<std::string>{SCloseConnected}));
  }
  EXPECT_TRUE(Form->Closing());
  ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(Status()->text(), "Offline");
  // Connected at close: the next start connects again.
  EXPECT_TRUE(SavedSettings().DriveConnected);
  EXPECT_EQ(SavedSettings().LastProfile, "real");
}

// A private D-Bus daemon, with the stand-in for logind on it unless told otherwise.
class PrivateBus {
 public:
  PrivateBus(const fs::path& Dir, bool WithLogind) {
    static int Serial = 0;
    FName = QString("fdtest-bus-%1").arg(++Serial);
    const fs::path Socket = Dir / "bus.socket";
    FAddress = "unix:path=" + Socket.string();
    FDaemon.Start({{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + FAddress},
                   {}, {}, (Dir / "dbus.log").string()});
    QElapsedTimer T;
    T.start();
    while (!fs::exists(Socket)) {
      if (!FDaemon.Running() || T.elapsed() > 10000)
        throw std::runtime_error("dbus-daemon did not start: " + FDaemon.Output());
      QTest::qWait(20);
    }
    if (WithLogind) {
      const fs::path Ready = Dir / "logind.ready";
      FLogind.Start({{"/usr/bin/python3", (fs::path(FERRODISK_TEST_SOURCE_DIR) / "tests" / "ui" / "fake_logind.py").string(), FAddress,
                      Ready.string()},
                     {}, {}, (Dir / "logind.log").string()});
      if (!WaitForTextInFile(Ready.string(), "ready", 10000, &FLogind))
        throw std::runtime_error("the logind stand-in did not start: " + FLogind.Output());
    }
    Connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(FAddress), FName));
    if (!Connection->isConnected()) throw std::runtime_error("cannot reach the private bus");
  }
  ~PrivateBus() {
    Connection.reset();
    QDBusConnection::disconnectFromBus(FName);
    FLogind.Stop(2000);
    FDaemon.Stop(2000);
  }
  // logind's signal, sent by the stand-in.
  void Sleep(bool Start) { Control("Sleep", {Start}); }
  // The inhibitor locks still held, as "what|who|why|mode".
  std::vector<std::string> Held() {
    std::vector<std::string> Out;
    for (const QString& L : Control("Held").arguments().value(0).toStringList()) Out.push_back(L.toStdString());
    return Out;
  }
  unsigned Taken() { return Control("Taken").arguments().value(0).toUInt(); }
  const std::string& Address() const { return FAddress; }

  std::unique_ptr<QDBusConnection> Connection;

 private:
  QDBusMessage Control(const char* Method, const QVariantList& Args = {}) {
    QDBusMessage Call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "test.FakeLogind", Method);
    Call.setArguments(Args);
    QDBusMessage Reply = Connection->call(Call, QDBus::Block, 10000);
    EXPECT_EQ(Reply.type(), QDBusMessage::ReplyMessage) << Method << ": " << Reply.errorMessage().toStdString();
    return Reply;
  }
  QString FName;
  std::string FAddress;
  Process FDaemon;
  Process FLogind;
};

TEST_F(MainWindow, SleepWithoutBusOrLogindIsHarmless) {
  Open();
  {
    SCOPED_TRACE("no bus");
    QDBusConnection NoBus = QDBusConnection::connectToBus(QString("unix:path=%1").arg((Env.Dir / "none").c_str()), "fdtest-nobus");
    ASSERT_FALSE(NoBus.isConnected());
    auto* W = new TSleepWatcher(*Form, NoBus);
    EXPECT_FALSE(W->Watching());
    W->PrepareForSleep(true);
    W->PrepareForSleep(false);
    EXPECT_FALSE(W->HoldsLock());
    EXPECT_EQ(Form->Handler(), nullptr);
    EXPECT_EQ(Get<QLabel>("lblStatus")->text(), "Offline");
    delete W;
    QDBusConnection::disconnectFromBus("fdtest-nobus");
  }
  {
    SCOPED_TRACE("a bus without logind");
    PrivateBus Bus(Env.Dir.Path(), false);
    auto* W = new TSleepWatcher(*Form, *Bus.Connection);
    EXPECT_FALSE(W->Watching());
    W->PrepareForSleep(true);
    W->PrepareForSleep(false);
    EXPECT_FALSE(W->HoldsLock());
    delete W;
  }
}

TEST_F(MainWindowDrive, SleepSignalSuspendsAndResumesTheDriveUnderADelayLock) {
  PrivateBus Bus(Env.Dir.Path(), true);
  Open();
  auto* W = new TSleepWatcher(*Form, *Bus.Connection);
  ASSERT_TRUE(W->Watching());
  EXPECT_TRUE(Bus.Held().empty());  // no drive, no lock
  ConnectByClick();
  ASSERT_TRUE(WaitFor([&] { return Bus.Held().size() == 1; }, 10000));
  EXPECT_EQ(Bus.Held()[0], "sleep|Ferrodisk 2017|Disconnecting the drive before sleep|delay");
  EXPECT_TRUE(W->HoldsLock());
  // The resume must reconnect with the credentials in effect, not with the profile's.
  Form->Profile()->SetPassword("");

  Bus.Sleep(true);
  ASSERT_TRUE(WaitFor([&] { return !Mounted(); }));
  // The lock goes once the drive is down; the handler stays for the resume.
  EXPECT_TRUE(WaitFor([&] { return Bus.Held().empty(); }, 10000));
  EXPECT_FALSE(W->HoldsLock());
  ASSERT_NE(Form->Handler(), nullptr);
  EXPECT_TRUE(Form->Handler()->Suspended());

  Bus.Sleep(false);
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }));
  ASSERT_EQ(Status()->text(), "Online") << Get<QLabel>("lblMessage")->text().toStdString();
  EXPECT_FALSE(Form->Handler()->Suspended());
  ASSERT_TRUE(Mounted());
  ExpectServedFiles();
  EXPECT_TRUE(WaitFor([&] { return Bus.Held().size() == 1; }, 10000));
  EXPECT_EQ(Bus.Taken(), 2u);

  QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
  EXPECT_TRUE(WaitFor([&] { return Bus.Held().empty(); }, 10000));
}

// Where the system has no logind the same slot still suspends and resumes the drive; the wake
// comes as soon as the mount is gone, before the suspend has finished stopping the drive.
// The sleep may also come while the drive is still connecting, or the moment it is online.
TEST_F(MainWindowDrive, SleepSlotSuspendsAndResumesWithoutABus) {
  QDBusConnection NoBus = QDBusConnection::connectToBus(QString("unix:path=%1").arg((Env.Dir / "none").c_str()), "fdtest-nobus2");
  Open();
  auto* W = new TSleepWatcher(*Form, NoBus);
  for (const bool WhileConnecting : {true, false}) {
    SCOPED_TRACE(WhileConnecting ? "while connecting" : "once online");
    if (WhileConnecting) {
      QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
      ASSERT_NE(Form->Handler(), nullptr);
      ASSERT_TRUE(WaitFor([&] { return Form->Handler()->State() != dsOffline; }));
      EXPECT_NE(Form->Handler()->State(), dsOnline);
    } else {
      ConnectByClick();
    }
    ASSERT_NE(Form->Handler(), nullptr);
    W->PrepareForSleep(true);
    // Down and suspended: no mount, the handler kept for the resume, its stop seen through.
    ASSERT_TRUE(WaitFor([&] { return !Mounted() && Form->Handler() && Form->Handler()->Suspended() &&
                                     Status()->text() == "Offline"; }))
        << Status()->text().toStdString();
    QTest::qWait(300);  // a mount that would still come up
    EXPECT_FALSE(Mounted());
    W->PrepareForSleep(false);
    ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" && Mounted(); }))
        << Status()->text().toStdString() << " " << Get<QLabel>("lblMessage")->text().toStdString();
    ExpectServedFiles();
    if (WhileConnecting) {
      QTest::mouseClick(Get<QPushButton>("btnDo"), Qt::LeftButton);
      ASSERT_TRUE(WaitFor([&] { return Form->Handler() == nullptr; }));
    }
  }
  W->PrepareForSleep(true);
  ASSERT_TRUE(WaitFor([&] { return !Mounted(); }));
  W->PrepareForSleep(false);
  ASSERT_TRUE(WaitFor([&] { return Status()->text() == "Online" && Mounted(); })) << Status()->text().toStdString() << " " << Get<QLabel>("lblMessage")->text().toStdString();
  ExpectServedFiles();
  EXPECT_FALSE(W->HoldsLock());
  QDBusConnection::disconnectFromBus("fdtest-nobus2");
}

// ---- A desktop without a system tray ----------------------------------------------------------

// Decides for the window whether the desktop has a tray, for one test.
class TrayAnswer {
 public:
  explicit TrayAnswer(bool Available) { SetSystemTrayAvailable(Available); }
  ~TrayAnswer() {
    SetSystemTrayAvailable(std::nullopt);
    SetNotificationBus(nullptr);
  }
};

TEST_F(MainWindow, WithoutATrayMinimizingKeepsTheWindowOnTheTaskBar) {
  TrayAnswer NoTray(false);
  Open();
  Menu("miMinimizeOnClose")->trigger();
  EXPECT_FALSE(Form->close());
  QTest::qWait(50);
  EXPECT_TRUE(Form->isVisible());
  EXPECT_TRUE(Form->isMinimized());
  EXPECT_FALSE(Form->Closing());
  // The user's own minimise leaves it there too.
  Form->showNormal();
  Form->setWindowState(Qt::WindowMinimized);
  QTest::qWait(50);
  EXPECT_TRUE(Form->isVisible());
  EXPECT_TRUE(Form->isMinimized());
}

// Without a tray, the balloon of a drive that came online while the window was not shown is a
// desktop notification; with no notification service either, it is the status line's message.
class MainWindowNoTray : public MainWindowDrive {
 protected:
  // Connects at start with the window not shown; the text of the connected balloon.
  std::string ConnectHidden(PrivateBus& Bus) {
    SetNotificationBus(Bus.Connection.get());
    TAppSettings S;
    S.StartupAction = actAlwaysConnect;
    S.LastProfile = "real";
    SaveSettings(SettingsFilePath(), S);
    Open(false, false);
    EXPECT_TRUE(WaitFor([&] { return Status()->text() == "Online" || Status()->text() == "Error"; }));
    EXPECT_EQ(Status()->text(), "Online") << Get<QLabel>("lblMessage")->text().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Form->TrayIcon()->property("lastBalloon").isValid(); }, 5000));
    if (!Form->Handler()) return {};
    return "Connected to real\r\nAuthorized as " + Sshd->User() + "\r\nMounted to " + Form->Handler()->CurrentDisk();
  }
  TrayAnswer NoTray{false};
};

TEST_F(MainWindowNoTray, BalloonBecomesADesktopNotification) {
  PrivateBus Bus(Env.Dir.Path(), false);
  Process Service;
  const fs::path Log = Env.Dir / "notifications.log";
  Service.Start({{"/usr/bin/python3", (fs::path(FERRODISK_TEST_SOURCE_DIR) / "tests" / "ui" / "fake_notifications.py").string(),
                  Bus.Address(), (Env.Dir / "notify.ready").string(), Log.string()},
                 {}, {}, (Env.Dir / "notify.out").string()});
  ASSERT_TRUE(WaitForTextInFile((Env.Dir / "notify.ready").string(), "ready", 10000, &Service)) << Service.Output();
  std::string Text = ConnectHidden(Bus);
  ASSERT_FALSE(Text.empty());
  ASSERT_TRUE(WaitForTextInFile(Log.string(), "Connected to real", 10000));
  for (std::size_t P; (P = Text.find("\r\n")) != std::string::npos;) Text.replace(P, 2, "\\n");
  EXPECT_EQ(ReadFileText(Log), "Ferrodisk 2017|" + Text + "|1\n");
  EXPECT_EQ(Get<QLabel>("lblMessage")->text().indexOf("Connected to"), -1);
  Form.reset();
  QTest::qWait(50);
  Service.Stop(2000);
}

TEST_F(MainWindowNoTray, WithoutNotificationsTheBalloonIsTheStatusLine) {
  PrivateBus Bus(Env.Dir.Path(), false);
  std::string Text = ConnectHidden(Bus);
  ASSERT_FALSE(Text.empty());
  for (std::size_t P; (P = Text.find("\r\n")) != std::string::npos;) Text.replace(P, 2, "  ");
  EXPECT_EQ(Get<QLabel>("lblMessage")->text().toStdString(), Text);
  Form.reset();
  QTest::qWait(50);
}

// "Advanced...": a port set and the profile renamed in the dialog reach the window, the list and
// the file; Delete removes the profile and selects its neighbour.
TEST_F(MainWindow, AdvancedSettingsRenameAndDelete) {
  AddProfile("alpha", "a.example");
  AddProfile("beta", "b.example");
  OffscreenPrompts Prompts;
  Open();
  auto* List = Get<QComboBox>("cmbProfile");
  List->setCurrentIndex(List->findText("alpha"));
  emit List->activated(List->currentIndex());
  ASSERT_NE(Form->Profile(), nullptr);
  ASSERT_TRUE(Get<QPushButton>("btnAdvanced")->isEnabled());
  DialogDriver<TfrmAdvanced> Edit([](TfrmAdvanced* F) {
    F->edtPort->setText("2200");
    F->edtProfileName->setText("gamma");
    F->findChild<QPushButton*>("btnOK")->click();
  });
  Get<QPushButton>("btnAdvanced")->click();
  EXPECT_EQ(Edit.Shown, 1);
  EXPECT_EQ(List->currentText(), "gamma");
  EXPECT_EQ(ProfileItems(), (std::vector<std::string>{"beta", "gamma", SNewProfileItem}));
  EXPECT_EQ(Get<QLineEdit>("edtServer")->text(), "a.example:2200");
  auto Back = Reload("gamma");
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Back->Port(), 2200);
  EXPECT_EQ(Reload("alpha"), nullptr);

  BoxAnswerer Yes(QMessageBox::Yes);
  DialogDriver<TfrmAdvanced> Delete([](TfrmAdvanced* F) { F->btnDelete->click(); });
  Get<QPushButton>("btnAdvanced")->click();
  EXPECT_EQ(Yes.Texts, std::vector<std::string>{"Are you sure you want to delete the profile: \"gamma\"?"});
  EXPECT_EQ(ProfileItems(), (std::vector<std::string>{"beta", SNewProfileItem}));
  EXPECT_EQ(List->currentText(), "beta");
  ASSERT_NE(Form->Profile(), nullptr);
  EXPECT_EQ(Form->Profile()->Name(), "beta");
  EXPECT_EQ(Reload("gamma"), nullptr);

  // Deleting the last profile leaves a fresh "(Unnamed)" one.
  DialogDriver<TfrmAdvanced> DeleteLast([](TfrmAdvanced* F) { F->btnDelete->click(); });
  Get<QPushButton>("btnAdvanced")->click();
  EXPECT_EQ(ProfileItems(), (std::vector<std::string>{SUnnamedProfile, SNewProfileItem}));
  ASSERT_NE(Form->Profile(), nullptr);
  EXPECT_EQ(Form->Profile()->Name(), SUnnamedProfile);
  EXPECT_EQ(Form->Profile()->Port(), 22);
}

// "<New Profile...>": the profile is created with its port, saved, listed and selected; a
// cancelled dialog goes back to the profile that was selected.
TEST_F(MainWindow, NewProfileItemCreatesAndSelectsTheProfile) {
  AddProfile("alpha", "a.example");
  OffscreenPrompts Prompts;
  Open();
  auto* List = Get<QComboBox>("cmbProfile");
  for (bool Ok : {false, true}) {
    DialogDriver<TfrmNewServer> Typist([Ok](TfrmNewServer* F) {
      F->edtProfileName->setText("fresh");
      F->edtServerAddress->setText("127.0.0.1:2200");
      F->findChild<QPushButton*>(Ok ? "btnOK" : "btnCancel")->click();
    });
    List->setCurrentIndex(List->count() - 1);
    emit List->activated(List->currentIndex());
    EXPECT_EQ(Typist.Shown, 1);
    if (!Ok) {
      EXPECT_EQ(List->currentText(), "alpha");
      EXPECT_EQ(ProfileItems(), (std::vector<std::string>{"alpha", SNewProfileItem}));
      continue;
    }
    EXPECT_EQ(List->currentText(), "fresh");
    EXPECT_EQ(ProfileItems(), (std::vector<std::string>{"alpha", "fresh", SNewProfileItem}));
    EXPECT_EQ(Get<QLineEdit>("edtServer")->text(), "127.0.0.1:2200");
    EXPECT_EQ(Form->focusWidget(), Get<QLineEdit>("edtUserName"));
    auto Back = Reload("fresh");
    ASSERT_NE(Back, nullptr);
    EXPECT_EQ(Back->Server(), "127.0.0.1");
    EXPECT_EQ(Back->Port(), 2200);
  }
}

// The About box from the tray menu and from the picture; its links go to the desktop's opener.
TEST_F(MainWindow, AboutBoxFromTrayAndPicture) {
  std::vector<std::string> Opened;
  const TLinkOpener Old = SetLinkOpener([&](const std::string& Address) { Opened.push_back(Address); });
  OffscreenPrompts Prompts;
  Open();
  {
    DialogDriver<TfrmAbout> Reader([&](TfrmAbout* F) {
      EXPECT_EQ(F->windowTitle(), "About Ferrodisk 2017");
      EXPECT_EQ(F->lblProductName->text(), "Ferrodisk 2017");
      EXPECT_TRUE(F->lblProductName->font().bold());
      EXPECT_EQ(F->lblVersion->text().toStdString(), "Version: " + ProgramVersionText());
      EXPECT_TRUE(QRegularExpression("^Driver: (\\d+\\.\\d+\\.\\d+\\.\\d+|\\[not installed\\])$")
                      .match(F->lblDriver->text())
                      .hasMatch())
          << F->lblDriver->text().toStdString();
      for (QLabel* L : {F->lblCredit, F->lblProductInfo, F->lblSupport, F->lblWebSite}) {
        const QString Text = L->text();
        const int A = Text.indexOf("href=\"") + 6;
        emit L->linkActivated(Text.mid(A, Text.indexOf('"', A) - A));
      }
      EXPECT_TRUE(F->lblProductInfo->text().contains(SProductPage));
      EXPECT_TRUE(F->btnClose->isDefault());
      F->btnClose->click();
    });
    Menu("miAbout")->trigger();
    EXPECT_EQ(Reader.Shown, 1);
  }
  EXPECT_EQ(Opened, (std::vector<std::string>{SCreditPage, SProductPage, SSupportPage, SProductPage}));
  DialogDriver<TfrmAbout> Closer([](TfrmAbout* F) { F->btnClose->click(); });
  QLabel* Picture = Get<QLabel>("imgAbout");
  EXPECT_TRUE(Picture->isVisible());
  QTest::mouseClick(Picture, Qt::LeftButton, Qt::NoModifier, Picture->rect().center());
  EXPECT_TRUE(WaitFor([&] { return Closer.Shown == 1 && !QApplication::activeModalWidget(); }));
  SetLinkOpener(Old);
}

}  // namespace
}  // namespace ferrodisk::test
