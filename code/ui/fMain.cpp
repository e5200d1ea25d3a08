// The main window: controls, start-up, settings, closing and the tray menu.
#include "ui/fMain.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "platform/ProcessControl.h"
#include "profiles/uProfiles.h"
#include "shell/uCmdLine.h"
#include "shell/uInstances.h"
#include "ui/fAbout.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"
#include "ui/uTray.h"

namespace ferrodisk {

namespace {

// Gives the "True"/"False" words used by the settings lines that FormCreate writes to the log.
const char* BoolText(bool Value) { return Value ? "True" : "False"; }

// A drop-down list that tells its owner before the list opens.
class TDropDownCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Runs just before the list opens, so the owner can refill the items first. When it is empty,
  // the list simply opens.
  std::function<void()> OnDropDown;
  // The callback runs before the base popup, so items it adds are already in the list when it
  // appears.
  void showPopup() override {
    if (OnDropDown) OnDropDown();
    QComboBox::showPopup();
  }
};

// Adds an action with the given text and object name to Menu, and returns it so the caller can
// keep it in a field.
QAction* Item(QMenu* Menu, const char* Name, const char* Text) {
  QAction* A = Menu->addAction(Text);
  A->setObjectName(Name);
  return A;
}

}  // namespace

// Gives one label for each drive state. The last return yields an empty text for any value that is
// not among the cases.
const char* DriveStateText(TDriveState State) noexcept {
  switch (State) {
    case dsOffline: return "Offline";
    case dsConnecting: return "Connecting...";
    case dsAuthorizing: return "Authorizing...";
    case dsMounting: return "Mounting...";
    case dsOnline: return "Online";
    case dsUnmounting: return "Unmounting...";
    case dsDisconnecting: return "Disconnecting...";
    case dsError: return "Error";
  }
  return "";
}

// The order matters. FormCreate uses btnDo, cmbProfile, FTrayIcon and miExplore, so the controls
// and the tray menu must exist before it runs.
TfrmMain::TfrmMain(bool ProfileInstance, QWidget* Parent)
    : QWidget(Parent, Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FProfileInstance(ProfileInstance) {
  setObjectName("frmMain");
  setProperty(kHelpFileProperty, "pg_quickstart.htm");
  new TEventsShortCut(this);
  CreateControls();
  CreateTrayMenu();
  FormCreate();
}

// The instance target is cleared first, so no message from another instance is posted to this
// window while it is being torn down. The handler is then freed, and finally the loaded profile is
// unloaded.
TfrmMain::~TfrmMain() {
  // FormDestroy
  SetInstanceTarget({});
  if (FHandler) FreeHandler();
  if (FProfile) ProfileManager().UnloadProfile(FProfile);
}

void TfrmMain::CreateControls() {
  // The profile and drive letter combos use TDropDownCombo so their lists can be refreshed each
  // time they open.
  auto* Profile = new TDropDownCombo(this);
  Profile->OnDropDown = [this] { cmbProfileDropDown(); };
  cmbProfile = Named<QComboBox>(Profile, "cmbProfile");
  cmbProfile->setPlaceholderText("(select a profile from the list)");
  lblProfile = BuddyLabel("lblProfile", "&Profile:", cmbProfile, this);

  edtServer = Named(new QLineEdit(this), "edtServer");
  edtServer->setToolTip("Use <server>:<port> if a non-standard port should be used");
  edtServer->setPlaceholderText("(host name or ip address:port)");
  lblServer = BuddyLabel("lblServer", "&Server:", edtServer, this);

  edtUserName = Named(new QLineEdit(this), "edtUserName");
  edtUserName->setPlaceholderText("(your login here)");
  lblUserName = BuddyLabel("lblUserName", "&Username:", edtUserName, this);

  cmbAuthentication = Named(new QComboBox(this), "cmbAuthentication");
  cmbAuthentication->addItems({"Password", "Key", "Password + Key", "Keyboard-interactive"});
  cmbAuthentication->setPlaceholderText("(select an authentication method from the list)");
  lblAuthentication = BuddyLabel("lblAuthentication", "&Authentication:", cmbAuthentication, this);

  edtPassword = Named(new QLineEdit(this), "edtPassword");
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setToolTip("Leave this field empty to ask for password when connecting");
  edtPassword->setPlaceholderText("(your password here)");
  lblPassword = BuddyLabel("lblPassword", "Pass&word:", edtPassword, this);

  edtKeyInfo = Named(new QLineEdit(this), "edtKeyInfo");
  edtKeyInfo->setReadOnly(true);
  edtKeyInfo->setPlaceholderText("(select your key file)");
  btnChooseKey = Named(new QPushButton("...", this), "btnChooseKey");
  lblKey = BuddyLabel("lblKey", "&Key:", edtKeyInfo, this);

  auto* Disk = new TDropDownCombo(this);
  Disk->OnDropDown = [this] { cmbDiskLetterDropDown(); };
  cmbDiskLetter = Named<QComboBox>(Disk, "cmbDiskLetter");
  btnBrowseFolder = Named(new QPushButton("...", this), "btnBrowseFolder");
  lblDiskLetter = BuddyLabel("lblDiskLetter", "Drive &Letter:", cmbDiskLetter, this);

  btnAdvanced = Named(new QPushButton("Ad&vanced...", this), "btnAdvanced");
  btnDo = Named(new QPushButton("&Connect", this), "btnDo");
  btnDo->setDefault(true);
  btnHelp = Named(new QPushButton("Help", this), "btnHelp");
  btnHelp->setFlat(true);
  imgAbout = Named(new QLabel(this), "imgAbout");
  imgAbout->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(48, 48));
  imgAbout->setCursor(Qt::PointingHandCursor);
  OnClick(imgAbout, [this] { TfrmAbout::Execute(this); });
  lblStatus = Named(new QLabel(this), "lblStatus");
  lblTrafficInfo = Named(new QLabel(this), "lblTrafficInfo");
  lblTrafficInfo->setAlignment(Qt::AlignCenter);
  lblMessage = Named(new QLabel(this), "lblMessage");
  lblMessage->setTextFormat(Qt::PlainText);
  // A single-shot 2.5 s timer. Each start fires tmrLastPathnameTimer once, unless it is restarted
  // first.
  tmrLastPathname = Named(new QTimer(this), "tmrLastPathname");
  tmrLastPathname->setInterval(2500);
  tmrLastPathname->setSingleShot(true);

  // Labels go in column 0 and editors span columns 1–2. The key and drive letter rows instead keep
  // column 2 for their "..." buttons.
  auto* Grid = new QGridLayout;
  Grid->addWidget(lblProfile, 0, 0);
  Grid->addWidget(cmbProfile, 0, 1, 1, 2);
  Grid->addWidget(lblServer, 1, 0);
  Grid->addWidget(edtServer, 1, 1, 1, 2);
  Grid->addWidget(lblUserName, 2, 0);
  Grid->addWidget(edtUserName, 2, 1, 1, 2);
  Grid->addWidget(lblAuthentication, 3, 0);
  Grid->addWidget(cmbAuthentication, 3, 1, 1, 2);
  Grid->addWidget(lblPassword, 4, 0);
  Grid->addWidget(edtPassword, 4, 1, 1, 2);
  Grid->addWidget(lblKey, 5, 0);
  Grid->addWidget(edtKeyInfo, 5, 1);
  Grid->addWidget(btnChooseKey, 5, 2);
  Grid->addWidget(lblDiskLetter, 6, 0);
  Grid->addWidget(cmbDiskLetter, 6, 1);
  Grid->addWidget(btnBrowseFolder, 6, 2);
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(imgAbout);
  Buttons->addWidget(btnHelp);
  Buttons->addStretch();
  Buttons->addWidget(btnAdvanced);
  Buttons->addWidget(btnDo);
  auto* Status = new QHBoxLayout;
  Status->addWidget(lblStatus, 1);
  Status->addWidget(lblTrafficInfo, 1);
  Status->addWidget(lblMessage, 2);
  auto* Main = new QVBoxLayout(this);
  Main->addLayout(Grid);
  Main->addLayout(Buttons);
  Main->addLayout(Status);
  // The layout fixes the window to its size hint, so the user cannot resize it.
  Main->setSizeConstraint(QLayout::SetFixedSize);
  setMinimumWidth(420);

  // activated is emitted only on a user choice, not on setCurrentIndex. For that reason FormCreate
  // calls cmbProfileChange itself after selecting a profile.
  connect(cmbProfile, &QComboBox::activated, this, [this] { cmbProfileChange(); });
  // editingFinished fires on Enter or when the field loses focus, so edtServerExit runs either
  // way.
  connect(edtServer, &QLineEdit::editingFinished, this, [this] { edtServerExit(); });
  connect(cmbAuthentication, &QComboBox::activated, this, [this] { cmbAuthenticationChange(true); });
  connect(cmbDiskLetter, &QComboBox::activated, this, [this] { cmbDiskLetterChange(true); });
  connect(btnBrowseFolder, &QPushButton::clicked, this, [this] { btnBrowseFolderClick(); });
  connect(btnChooseKey, &QPushButton::clicked, this, [this] { btnChooseKeyClick(); });
  connect(btnAdvanced, &QPushButton::clicked, this, [this] { btnAdvancedClick(); });
  connect(btnDo, &QPushButton::clicked, this, [this] { btnDoClick(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { OpenFormHelp(this); });
  connect(tmrLastPathname, &QTimer::timeout, this, [this] { tmrLastPathnameTimer(); });
}

void TfrmMain::CreateTrayMenu() {
  FTrayMenu = Named(new QMenu(this), "TrayMenu");
  miMainWindow = Item(FTrayMenu, "miMainWindow", "Main window...");
  FTrayMenu->addSeparator();
  miConnect = Item(FTrayMenu, "miConnect", "&Connect");
  miExplore = Item(FTrayMenu, "miExplore", "&Explore");
  miDisconnect = Item(FTrayMenu, "miDisconnect", "&Disconnect");
  FTrayMenu->addSeparator();
  miSettings = Named(FTrayMenu->addMenu("Settings"), "miSettings");
  miMinimizeOnClose = Item(miSettings, "miMinimizeOnClose", "Minimize on close");
  miMinimizeOnConnected = Item(miSettings, "miMinimizeOnConnected", "Minimize on connected");
  QMenu* Tray = Named(miSettings->addMenu("On tray icon double click "), "miTrayIconAction");
  miOpenMainWindow = Item(Tray, "miOpenMainWindow", "Open the main window");
  miOpenExplorer = Item(Tray, "miOpenExplorer", "Open the drive in Explorer");
  miOpenAuto = Item(Tray, "miOpenAuto", "Auto");
  QMenu* Startup = Named(miSettings->addMenu("Connect on start"), "miConnectOnStartup");
  miConnectAlways = Item(Startup, "miConnectAlways", "Connect always");
  miConnectIfBefore = Item(Startup, "miConnectIfBefore", "If connected before close");
  miNeverConnect = Item(Startup, "miNeverConnect", "Never connect");
  miRunOnStartup = Item(miSettings, "miRunOnStartup", "Run on Windows startup");
  miSpawnInstances = Item(miSettings, "miSpawnInstances", "Spawn instances for connections");
  FTrayMenu->addSeparator();
  miHelp = Item(FTrayMenu, "miHelp", "&Help");
  // Shown for the user; the key itself is taken application-wide (TEventsShortCut).
  miHelp->setShortcut(QKeySequence(Qt::Key_F1));
  miAbout = Item(FTrayMenu, "miAbout", "&About...");
  FTrayMenu->addSeparator();
  miExit = Item(FTrayMenu, "miExit", "E&xit");
  for (QAction* A : {miMinimizeOnClose, miMinimizeOnConnected, miOpenMainWindow, miOpenExplorer, miOpenAuto,
                     miConnectAlways, miConnectIfBefore, miNeverConnect, miRunOnStartup, miSpawnInstances})
    A->setCheckable(true);
  // A QActionGroup is exclusive by default. Checking one double-click choice therefore unchecks
  // the other two, and the start-up group works the same way.
  auto* TrayGroup = new QActionGroup(this);
  for (QAction* A : {miOpenMainWindow, miOpenExplorer, miOpenAuto}) TrayGroup->addAction(A);
  auto* StartGroup = new QActionGroup(this);
  for (QAction* A : {miConnectAlways, miConnectIfBefore, miNeverConnect}) StartGroup->addAction(A);

  connect(miMainWindow, &QAction::triggered, this, [this] { miMainWindowClick(); });
  connect(miAbout, &QAction::triggered, this, [this] { TfrmAbout::Execute(this); });
  // Connect and Disconnect both go through the main button's handler.
  connect(miConnect, &QAction::triggered, this, [this] { btnDoClick(); });
  connect(miDisconnect, &QAction::triggered, this, [this] { btnDoClick(); });
  connect(miExplore, &QAction::triggered, this, [this] { Explore(); });
  connect(miExit, &QAction::triggered, this, [this] { miExitClick(); });
  // The help of the form in front, or of this window when none of the program's forms is.
  connect(miHelp, &QAction::triggered, this, [this] {
    // An open modal dialog is preferred over the active window. If there is no active form, if the
    // tray menu itself is active, or if OpenFormHelp reports no page for that form, this window's
    // help opens instead.
    QWidget* Active = QApplication::activeModalWidget();
    if (!Active) Active = QApplication::activeWindow();
    if (!Active || qobject_cast<QMenu*>(Active) || !OpenFormHelp(Active)) OpenFormHelp(this);
  });
  connect(miMinimizeOnClose, &QAction::triggered, this, [this] { ToggleSetting(FMinimizeOnClose); });
  connect(miMinimizeOnConnected, &QAction::triggered, this, [this] { ToggleSetting(FMinimizeOnConnected); });
  connect(miSpawnInstances, &QAction::triggered, this, [this] { ToggleSetting(FSpawnInstancesForConnections); });
  // Wires one radio choice: it stores the value, saves the settings, and re-syncs the menu's
  // checks and default action from the fields.
  auto Radio = [this](QAction* A, auto Apply) {
    connect(A, &QAction::triggered, this, [this, Apply] {
      Apply();
      TrySaveSettings();
      TrayMenuPopup();
    });
  };
  Radio(miOpenMainWindow, [this] { FTrayIconAction = actOpenMainWindow; });
  Radio(miOpenExplorer, [this] { FTrayIconAction = actOpenExplorer; });
  Radio(miOpenAuto, [this] { FTrayIconAction = actAuto; });
  Radio(miConnectAlways, [this] { FStartupAction = actAlwaysConnect; });
  Radio(miConnectIfBefore, [this] { FStartupAction = actConnectIfBefore; });
  Radio(miNeverConnect, [this] { FStartupAction = actNeverConnect; });
  // The setting lives in the startup shortcut itself, not in the settings file. It flips by
  // whether the shortcut exists, and the check mark is read back from it.
  connect(miRunOnStartup, &QAction::triggered, this, [this] {
    if (StartupShortcutExists())
      DeleteStartupShortcut();
    else
      CreateStartupShortcut(OwnExecutablePath(), true);
    TrayMenuPopup();
  });
  // Refreshing on each open keeps the check marks and the default action in step with the fields
  // and the current drive state.
  connect(FTrayMenu, &QMenu::aboutToShow, this, [this] { TrayMenuPopup(); });

  FTrayIcon = Named(new QSystemTrayIcon(this), "TrayIcon");
  FTrayIcon->setIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  FTrayIcon->setContextMenu(FTrayMenu);
  // Only a double click acts here. A right click shows the context menu set above.
  connect(FTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
    if (Reason == QSystemTrayIcon::DoubleClick) TrayIconDblClick();
  });
}

void TfrmMain::FormCreate() {
  LogInfo("Creating the main window");
  // Messages from other instances arrive through this target. Only the message number is kept, and
  // it is queued so it is handled later on this window's event loop.
  SetInstanceTarget([this](unsigned Msg, std::uintptr_t, std::intptr_t) { PostMessage(Msg); });
  LogInfo("Initializing controls");
  setWindowTitle(QString::fromUtf8(SAppTitle));
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  btnDo->setText("&Connect");
  // The tray icon is shown only when UiWanted allows it, and the Explore item only when
  // ExplorerWanted does.
  FTrayIcon->setVisible(UiWanted());
  miExplore->setVisible(ExplorerWanted());
  // Any exception while loading settings or profiles ends in an error box. The status is still set
  // to offline afterwards.
  try {
    LogInfo("Initializing the application settings");
    LogInfo("Loading the application settings");
    FConfigFileName = SettingsFilePath();
    LoadSettings();
    // This runs after LoadSettings, which may move the window to a saved position that no longer
    // fits the current screen.
    FitToWorkArea();
    LogInfo(std::string("  - hardware crypto: AES = ") + BoolText(FHardwareAesAcceleration) +
            "; CRC32 = " + BoolText(FHardwareCrc32Acceleration) + "; SHA2 = " + BoolText(FHardwareSha2Acceleration));
    LogInfo(std::string("  - startup action = ") + StartupActionWord(FStartupAction));
    LogInfo(std::string("  - minimize on close = ") + BoolText(FMinimizeOnClose));
    LogInfo(std::string("  - minimize on connected = ") + BoolText(FMinimizeOnConnected));
    LogInfo(std::string("  - spawn instances for connections = ") + BoolText(FSpawnInstancesForConnections));
    LogInfo("  - last profile = [" + FLastProfile + "]");
    LogInfo(std::string("  - drive connected = ") + BoolText(FDriveConnected));
    // The SSH library here has no switches for hardware crypto; the flags are kept and logged.
    LogInfo("Configuring hardware crypto acceleration");
    LogInfo(std::string("    AES acceleration allowed: ") + BoolText(FHardwareAesAcceleration));
    LogInfo(std::string("    CRC32 acceleration allowed: ") + BoolText(FHardwareCrc32Acceleration));
    LogInfo(std::string("    SHA2 acceleration allowed: ") + BoolText(FHardwareSha2Acceleration));
    // CPU details are logged only when at least one kind of acceleration is allowed.
    if (FHardwareAesAcceleration || FHardwareCrc32Acceleration || FHardwareSha2Acceleration) LogCpuInfo();
    LogInfo("Filling in the list of Windows drives");
    FillDiskLetters();
    FClosing = false;
    FTrayIcon->setToolTip(QString::fromUtf8(SAppTitle) + "\r\n" + SAppDescription);
    // -1 means no profile is selected yet.
    FProfileSelected = -1;
    TDriveProfileManager& Manager = ProfileManager();
    if (Manager.Count() > 0) {
      LogInfo("Loading profiles to the list");
      FillProfileList();
      LogInfo("    loaded profiles: " + std::to_string(cmbProfile->count()));
      int Found = -1;
      if (!FLastProfile.empty()) {
        LogInfo("Looking for the last profile used: [" + FLastProfile + "]");
        // The manager's index of the last profile is then used directly as the combo index.
        Found = Manager.IndexOfName(FLastProfile);
      } else {
        LogInfo("No last profile used");
      }
      if (Found < 0) {
        LogInfo("    last used profile not found; selecting the first one");
        // The first entry is selected only when more than one profile is listed.
        if (cmbProfile->count() > 1) cmbProfile->setCurrentIndex(0);
      } else {
        LogInfo("    last used profile found");
        cmbProfile->setCurrentIndex(Found);
        // Auto connect applies only to the main instance, and only after the last profile was
        // found. Example: with "If connected before close" and DriveConnected false, nothing
        // connects.
        FAutoConnect = IsMainInstance() && (FStartupAction == actAlwaysConnect ||
                                            (FStartupAction == actConnectIfBefore && FDriveConnected));
        LogInfo(std::string("Auto connect: ") + BoolText(FAutoConnect));
      }
    } else {
      LogInfo("No profiles found; creating the default one");
      // The default profile uses port 22 and is saved, then unloaded at once. It only needs to
      // exist on disk, so FillProfileList can list it.
      std::unique_ptr<TDriveProfile> Unnamed = Manager.NewProfile(SUnnamedProfile, "");
      Unnamed->SetPort(22);
      Unnamed->Save(true);
      Manager.UnloadProfile(Unnamed);
      FillProfileList();
      cmbProfile->setCurrentIndex(0);
    }
    // This call is needed because setCurrentIndex does not emit activated, so the controls would
    // otherwise stay unfilled.
    cmbProfileChange();
    if (FAutoConnect) {
      LogInfo("Sending a message to connect on start");
      // The connect message is queued, so connecting starts from the event loop after construction
      // has finished.
      PostMessage(CM_CONNECT_ON_START);
      LogInfo("");
    }
  } catch (const std::exception& E) {
    ShowError(this, E.what());
  }
  UpdateStatus(dsOffline);
}

// The window starts hidden when the command line asks for it or when the saved show mode is
// ToTray.
bool TfrmMain::StartVisible() const { return !StartHidden() && FLoaded.WindowShow != TWindowShow::ToTray; }

void TfrmMain::LoadSettings() {
  // FLoaded is reset to defaults first, so nothing from an earlier load remains. The loader is
  // told whether this is the main instance and whether "startup" was given.
  FLoaded = TAppSettings{};
  ferrodisk::LoadSettings(FConfigFileName, FLoaded, IsMainInstance(), HasSwitch("startup"));
  TProfileOptions& Options = ProfileManager().Options;
  // The allowed drive letter range is passed on to the profile manager's options.
  Options.FirstAllowedDiskLetter = FirstAllowedDiskLetter;
  Options.LastAllowedDiskLetter = LastAllowedDiskLetter;
  FHardwareAesAcceleration = FLoaded.HardwareAesAcceleration;
  FHardwareCrc32Acceleration = FLoaded.HardwareCrc32Acceleration;
  FHardwareSha2Acceleration = FLoaded.HardwareSha2Acceleration;
  FLastProfile = FLoaded.LastProfile;
  FMinimizeOnClose = FLoaded.MinimizeOnClose;
  FMinimizeOnConnected = FLoaded.MinimizeOnConnected;
  FSpawnInstancesForConnections = FLoaded.SpawnInstancesForConnections;
  FTrayIconAction = FLoaded.TrayIconAction;
  FStartupAction = FLoaded.StartupAction;
  FDriveConnected = FLoaded.DriveConnected;
  // The saved position is applied only when both coordinates were stored.
  if (FLoaded.WindowLeft && FLoaded.WindowTop) move(*FLoaded.WindowLeft, *FLoaded.WindowTop);
}

// This can throw from the settings writer. Callers that must not fail go through TrySaveSettings.
void TfrmMain::SaveSettings() {
  TAppSettings S;
  S.HardwareAesAcceleration = FHardwareAesAcceleration;
  S.HardwareCrc32Acceleration = FHardwareCrc32Acceleration;
  S.HardwareSha2Acceleration = FHardwareSha2Acceleration;
  S.WindowLeft = x();
  S.WindowTop = y();
  S.WindowVisible = isVisible();
  if (FProfile) FLastProfile = FProfile->Name();
  // The last profile is stored only while a profile is loaded. Example: with no profile loaded, an
  // empty name is written even if FLastProfile still holds one.
  S.LastProfile = FProfile ? FLastProfile : std::string();
  S.MinimizeOnClose = FMinimizeOnClose;
  S.MinimizeOnConnected = FMinimizeOnConnected;
  S.SpawnInstancesForConnections = FSpawnInstancesForConnections;
  S.TrayIconAction = FTrayIconAction;
  S.StartupAction = FStartupAction;
  S.DriveConnected = FDriveConnected;
  ferrodisk::SaveSettings(FConfigFileName, S);
}

// Shows the error and returns false. CloseInstance and FormClose stop closing when this returns
// false.
bool TfrmMain::TrySaveSettings() {
  try {
    SaveSettings();
    return true;
  } catch (const std::exception& E) {
    ShowError(this, E.what());
    return false;
  }
}

// Flips one boolean setting, saves it, and refreshes the tray menu.
void TfrmMain::ToggleSetting(bool& Field) {
  Field = !Field;
  TrySaveSettings();
  TrayMenuPopup();
}

// Moves the window so it fits the work area. Example: area right edge 1919, window 400 wide at
// left 1700, so its right is 2099; the new left is 1519. A window wider than the area is pinned to
// the area's left edge, so its top-left stays visible.
void TfrmMain::FitToWorkArea() {
  // The screen under the window's centre is used, falling back to the primary screen. With no
  // screen at all, the window stays where it is.
  QScreen* Screen = QGuiApplication::screenAt(frameGeometry().center());
  if (!Screen) Screen = QGuiApplication::primaryScreen();
  if (!Screen) return;
  const QRect Area = Screen->availableGeometry();
  QRect R = frameGeometry();
  int Left = R.left(), Top = R.top();
  if (R.right() >= Area.right()) Left = Area.right() - R.width();
  if (Left < Area.left()) Left = Area.left();
  if (R.bottom() >= Area.bottom()) Top = Area.bottom() - R.height();
  if (Top < Area.top()) Top = Area.top();
  move(Left, Top);
}

// Queues the message for this window's event loop, so a caller never handles it re-entrantly
// inside its own call.
void TfrmMain::PostMessage(unsigned Msg) {
  QMetaObject::invokeMethod(this, [this, Msg] { HandleMessage(Msg); }, Qt::QueuedConnection);
}

// Dispatches posted messages. Drive-related ones go to HandleDriveMessage, and unknown numbers are
// ignored.
void TfrmMain::HandleMessage(unsigned Msg) {
  switch (Msg) {
    case CM_CLOSE_INSTANCE: CloseInstance(); break;
    case CM_POPUP_INSTANCE: miMainWindowClick(); break;
    case CM_SHOW_ERROR:
    case CM_SHOW_CONNECTED:
    case CM_CONNECT_ON_START: HandleDriveMessage(Msg); break;
    case CM_TERMINATE_APP:
      // With FTerminating set, closeEvent accepts any later close without asking. The process
      // exits with FExitCode, which is 15 after EndFailedInstance.
      FTerminating = true;
      QCoreApplication::exit(FExitCode);
      break;
    default: break;
  }
}

void TfrmMain::CloseInstance() {
  LogInfo("The program instance is requested to finish");
  // The main instance saves its profile and settings first. Either failure shows an error and
  // abandons the request, so the instance keeps running.
  if (IsMainInstance()) {
    if (FProfile) {
      ControlsToProfile();
      try {
        FProfile->Save();
      } catch (const std::exception& E) {
        ShowError(this, E.what());
        return;
      }
    }
    if (!TrySaveSettings()) return;
  }
  if (FHandler) {
    LogInfo("\tclosing the connection");
    FStopAsked = true;
    ShutdownHandler();
    // The handler's OnStop may already have freed it during ShutdownHandler, so only what remains
    // is freed here.
    if (FHandler) FreeHandler();
    LogInfo("Connection closed");
  } else {
    LogInfo("\tconnection is not active");
  }
  // FClosing makes FormCloseQuery allow the close instead of minimizing.
  FClosing = true;
  close();
  // A hidden window gets no close event of its own: the instance ends all the same.
  if (!FHandler) PostMessage(CM_TERMINATE_APP);
}

void TfrmMain::EndSession() {
  // A prompt holds the connecting thread, which the shutdown waits for: answer it "cancelled"
  // first and shut down once its loop has returned.
  if (QWidget* Prompt = QApplication::activeModalWidget()) {
    if (auto* Dialog = qobject_cast<QDialog*>(Prompt)) Dialog->reject();
    else Prompt->close();
    // Retried on a later pass of the event loop. Each pass dismisses one prompt until no modal
    // widget is left.
    QMetaObject::invokeMethod(this, [this] { EndSession(); }, Qt::QueuedConnection);
    return;
  }
  LogInfo("Windows is shutting down");
  FStopAsked = true;
  // Save failures are only logged here, because no dialog should hold up the ending session.
  if (IsMainInstance()) {
    if (FProfile) {
      ControlsToProfile();
      try {
        FProfile->Save();
      } catch (const std::exception& E) {
        LogWarning(E.what());
      }
    }
    try {
      SaveSettings();
    } catch (const std::exception& E) {
      LogWarning(E.what());
    }
  }
  if (FHandler && FHandler->State() != dsOffline && FHandler->State() != dsError) {
    // The shutdown block reason is set, with the window's address as its key, only while the drive
    // is active. It is cleared once the handler has shut down.
    SetShutdownBlockReason(reinterpret_cast<std::uintptr_t>(this), "Closing the connection...");
    ShutdownHandler();
    ClearShutdownBlockReason(reinterpret_cast<std::uintptr_t>(this));
  } else {
    // A drive already failing may still have its stopper running: the process waits for it.
    ShutdownHandler();
  }
}

void TfrmMain::ShutdownHandler() {
  // With no handler, there is nothing to wait for.
  if (!FHandler) return;
  FHandler->ShutdownIfIdle();
  // A worker needs the main thread to finish (its end is reported here): serve events until
  // it is gone. The handler's OnStop may free it meanwhile.
  while (FHandler && FHandler->Busy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Ends this instance with exit code 15. A launcher is told the same code when the "launcher"
// switch was given.
void TfrmMain::EndFailedInstance() {
  if (HasSwitch("launcher")) NotifyLauncher(15);
  FExitCode = 15;
  FClosing = true;
  PostMessage(CM_TERMINATE_APP);
}

void TfrmMain::PrepareForSleep(bool Sleeping) {
  if (!FHandler) return;
  if (Sleeping) {
    LogInfo("Suspend signal received");
    // This flag is cleared before each suspend. While it stays false, a resume is held back as
    // pending.
    FSuspendStopped = false;
    FHandler->Suspend();
  } else {
    LogInfo("Resume signal received");
    // A wake-up that comes while the suspend is still taking the drive down would find the
    // stopper busy and be lost: it waits for the stop instead.
    if (FHandler->Suspended() && !FSuspendStopped) {
      LogInfo("The drive is still stopping; resuming once it has stopped");
      // ResumeHandler clears this flag when the deferred resume finally runs.
      FResumePending = true;
      return;
    }
    ResumeHandler();
  }
}

void TfrmMain::ResumeHandler() {
  // The pending flag is cleared first, so a deferred resume never runs twice. Nothing happens when
  // there is no handler or it is not suspended.
  FResumePending = false;
  if (!FHandler || !FHandler->Suspended()) return;
  try {
    FHandler->Resume();
  } catch (const std::exception& E) {
    // Nothing was started: the window goes back to idle.
    FreeHandler();
    if (IsMainInstance()) RegisterMainInstance("");
    UpdateStatus(dsOffline);
    UpdateControls();
    ReportError(E.what());
  }
}

// Example: a main instance with minimize-on-close hides itself and refuses the close. A main
// instance with the drive active asks first, and only Yes closes. A non-main instance not yet
// closing and without minimize-on-close closes at once.
bool TfrmMain::FormCloseQuery() {
  if (FTerminating) return true;
  if (FClosing || (IsMainInstance() && !FMinimizeOnClose)) {
    if (IsMainInstance() && FHandler && FHandler->State() != dsOffline && FHandler->State() != dsError)
      return ShowQuestion(this, SCloseConnected) == mrYes;
    return true;
  }
  if (FMinimizeOnClose) EventsMinimize();
  return !FMinimizeOnClose;
}

bool TfrmMain::FormClose() {
  LogInfo("Form is requested to close");
  if (IsMainInstance()) {
    if (FProfile) {
      try {
        ControlsToProfile();
        FProfile->Save();
      } catch (const std::exception& E) {
        LogWarning(std::string("Failed to save the profile: ") + E.what());
      }
    }
    // Records whether the drive is online now, which is what "If connected before close" reads on
    // the next start.
    FDriveConnected = FHandler && FHandler->State() == dsOnline;
    if (!TrySaveSettings()) return false;
  }
  // While the drive is active, this close is refused. StopForGood takes the drive down, and
  // FClosing remains set for a later close.
  if (FHandler && FHandler->State() != dsOffline && FHandler->State() != dsError) {
    LogInfo("Form is being closed; closing the connection");
    FClosing = true;
    FHandler->StopForGood();
    return false;
  }
  return true;
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  // FormClose is skipped while terminating. An accepted close posts CM_TERMINATE_APP, so the
  // instance exits with FExitCode.
  if (!FormCloseQuery() || (!FTerminating && !FormClose())) {
    Event->ignore();
    return;
  }
  Event->accept();
  if (!FTerminating) PostMessage(CM_TERMINATE_APP);
}

void TfrmMain::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  // Minimizing is deferred by a zero timer so hiding happens after the state change has been fully
  // handled.
  if (Event->type() == QEvent::WindowStateChange && isMinimized()) QTimer::singleShot(0, this, [this] { EventsMinimize(); });
}

// Into the tray, or, on a desktop without one, onto the task bar (a hidden window could not be
// brought back from a tray that is not there).
void TfrmMain::EventsMinimize() {
  // On a desktop without a tray, the window is only minimized, and only when it is not already
  // minimized.
  if (SystemTrayAvailable())
    hide();
  else if (!isMinimized())
    showMinimized();
}

void TfrmMain::miMainWindowClick() {
  // A hidden window is first fitted to the work area and has its minimized flag cleared before
  // being shown. Raising and activating happen in every case.
  if (!isVisible()) {
    FitToWorkArea();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
  }
  raise();
  activateWindow();
}

void TfrmMain::miExitClick() {
  // FClosing keeps FormCloseQuery from turning the exit into a minimize.
  FClosing = true;
  close();
}

void TfrmMain::TrayIconDblClick() {
  const bool Allowed = ExploreAllowed();
  // Explorer opens only when exploring is allowed, the drive is online, and the action is Explorer
  // or Auto. Example: Explorer mode while offline does nothing, while Auto while offline opens the
  // main window.
  if (Allowed && (FTrayIconAction == actOpenExplorer || FTrayIconAction == actAuto) && FHandler &&
      FHandler->State() == dsOnline) {
    Explore();
    return;
  }
  if (FTrayIconAction == actOpenExplorer && Allowed) return;
  miMainWindowClick();
}

void TfrmMain::TrayMenuPopup() {
  const bool Online = FHandler && FHandler->State() == dsOnline;
  QAction* Default = miMainWindow;
  // The default (bold) item follows the double-click rule: Explore in Explorer mode, or in Auto
  // mode while online, and the main window otherwise.
  if (FTrayIconAction == actOpenExplorer || (FTrayIconAction == actAuto && Online)) Default = miExplore;
  FTrayMenu->setDefaultAction(Default);
  miOpenMainWindow->setChecked(FTrayIconAction == actOpenMainWindow);
  miOpenExplorer->setChecked(FTrayIconAction == actOpenExplorer);
  miOpenAuto->setChecked(FTrayIconAction == actAuto);
  miMinimizeOnClose->setChecked(FMinimizeOnClose);
  miMinimizeOnConnected->setChecked(FMinimizeOnConnected);
  miSpawnInstances->setChecked(FSpawnInstancesForConnections);
  // The check mark comes from the shortcut on disk, not from a stored field.
  miRunOnStartup->setChecked(StartupShortcutExists());
  miConnectAlways->setChecked(FStartupAction == actAlwaysConnect);
  miConnectIfBefore->setChecked(FStartupAction == actConnectIfBefore);
  miNeverConnect->setChecked(FStartupAction == actNeverConnect);
}

}  // namespace ferrodisk
