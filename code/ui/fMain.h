// The main window and its tray icon: picks and edits profiles, drives one TDriveHandler and
// shows what it does. One per process, in the main instance or in a profile instance.
#pragma once

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/uResources.h"
#include "base/uSettings.h"
#include "engine/uHandler.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace ferrodisk {

// Private messages of the window (posted, never sent).
inline constexpr unsigned CM_SHOW_ERROR = 0xB100;
inline constexpr unsigned CM_TERMINATE_APP = 0xB102;
inline constexpr unsigned CM_CONNECT_ON_START = 0xB103;
inline constexpr unsigned CM_SHOW_CONNECTED = 0xB104;

inline constexpr char SProfileInUse[] = "Profile \"%s\" is already in use by other application instance";
inline constexpr char SCloseConnected[] =
    "The drive is now connected. Are you sure you want to close the program and disconnect the drive?";
inline constexpr char SInvalidValue[] = "Invalid value";
inline constexpr char SBadServerForm[] = "Server address must be specified in form <host or ip>[:port]";
inline constexpr char SFirstAvailable[] = "First Available";
inline constexpr char SLastAvailable[] = "Last Available";
inline constexpr char SMountToFolder[] = "Mount to a NTFS folder";
inline constexpr char SUnnamedProfile[] = "(Unnamed)";

// "Offline" .. "Error".
const char* DriveStateText(TDriveState State) noexcept;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // ProfileInstance: bound to the one profile the manager lists ("start").
  explicit TfrmMain(bool ProfileInstance, QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // Queues a private or instance message for the window.
  void PostMessage(unsigned Msg);
  // The session ends (SIGTERM, logout): save and shut the drive down synchronously.
  void EndSession();
  // Takes the drive down on the main thread and returns once none of its workers runs any
  // more (events are served meanwhile). The last step before the window goes.
  void ShutdownHandler();
  // The process's exit code: 0, or the launcher's failure code once the drive failed for good.
  int ExitCode() const noexcept { return FExitCode; }
  // logind's sleep signal: true before sleeping, false after waking.
  void PrepareForSleep(bool Sleeping);

  // Whether the window shows itself at start (not "startup", "noui" or a tray start).
  bool StartVisible() const;
  TDriveHandler* Handler() const noexcept { return FHandler; }
  TDriveProfile* Profile() const noexcept { return FProfile.get(); }
  QSystemTrayIcon* TrayIcon() const noexcept { return FTrayIcon; }
  QMenu* TrayMenu() const noexcept { return FTrayMenu; }
  bool Closing() const noexcept { return FClosing; }
  bool AutoConnect() const noexcept { return FAutoConnect; }
  const std::string& ConfigFileName() const noexcept { return FConfigFileName; }

  // Tray menu behaviour, public so that the tray icon's signals and tests reach them.
  void TrayIconDblClick();
  void TrayMenuPopup();

 signals:
  // Every state the drive enters (a TDriveState), after the window has shown it.
  void DriveStateChanged(int State);

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void FormCreate();
  void CreateControls();
  void CreateTrayMenu();
  bool FormCloseQuery();
  bool FormClose();  // false: the close is refused
  void HandleMessage(unsigned Msg);
  void HandleDriveMessage(unsigned Msg);
  bool IsMainInstance() const noexcept { return !FProfileInstance; }

  // Settings.
  void LoadSettings();
  void SaveSettings();
  bool TrySaveSettings();  // shows the error; false when the file could not be written
  void FitToWorkArea();

  // Profile editing.
  void FillProfileList();
  void cmbProfileDropDown();
  void cmbProfileChange();
  void btnNewClick();
  void btnAdvancedClick();
  void DeleteSelectedProfile();
  bool edtServerExit();
  void cmbAuthenticationChange(bool User);
  void btnChooseKeyClick();
  void cmbDiskLetterDropDown();
  void cmbDiskLetterChange(bool User);
  void btnBrowseFolderClick();
  void FillDiskLetters();
  void RefreshDiskLetters();
  void ProfileToControls();
  void ControlsToProfile();
  void ParseServerAddress();
  bool IsPasswordAuth() const;
  bool IsKeyAuth() const;
  bool IsKeyboardAuth() const;
  void UpdateControls();
  void SaveLoadedProfile();
  void SetEditControlsEnabled(bool Enabled);

  // The drive.
  void btnDoClick();
  void Connect();
  void StartHandler();
  void CreateHandler();
  // The handler's questions to the user: prompts, server key, notices.
  void BindPrompts();
  void FreeHandler();
  void HandlerChangeState(TDriveState NewState);
  void HandlerChangeStateShown(TDriveState NewState);
  void HandlerStop();
  void ResumeHandler();
  void UpdateStatus(TDriveState State);
  void UpdateTrayHint();
  void ShowTrafficInfo();
  void UpdateLastPathname();
  void tmrLastPathnameTimer();
  void ReportError(const std::string& Text);
  void Explore();
  bool ExploreAllowed() const;
  void ShowTrayBalloon(const std::string& Text, bool Error);
  void CloseInstance();
  // A profile instance whose drive cannot be had: tells the launcher and ends with its code.
  void EndFailedInstance();

  // Window and tray.
  void miMainWindowClick();
  void miExitClick();
  void EventsMinimize();
  void ToggleSetting(bool& Field);

  bool FAutoConnect = false;
  bool FClosing = false;
  std::string FConfigFileName;
  bool FDriveConnected = false;
  TDriveHandler* FHandler = nullptr;  // owned
  bool FHardwareAesAcceleration = false;
  bool FHardwareCrc32Acceleration = false;
  bool FHardwareSha2Acceleration = false;
  std::string FLastProfile;
  bool FMinimizeOnClose = false;
  bool FMinimizeOnConnected = false;
  std::unique_ptr<TDriveProfile> FProfile;
  int FProfileSelected = -1;
  bool FSpawnInstancesForConnections = false;
  TStartupAction FStartupAction = actConnectIfBefore;
  TTrayIconAction FTrayIconAction = actAuto;

  bool FProfileInstance;
  bool FTerminating = false;
  int FExitCode = 0;
  // The error as the drive reported it, for CM_SHOW_ERROR: a reconnect may have started (and
  // cleared it) by the time the message is handled.
  std::string FShownError;
  bool FShownReconnect = false;
  int FShownAttempt = 0;
  bool FStopAsked = false;  // "stop" or the end of the session: the drive ends as asked
  bool FResumePending = false;   // woke up while the suspend was still stopping the drive
  bool FSuspendStopped = false;  // the suspend's stopper has finished
  bool FFilling = false;  // the lists are being refilled by the program
  std::atomic<bool> FTrafficPosted{false};   // a traffic update is queued for the window
  std::atomic<bool> FLastPathPosted{false};  // a last-path update is queued for the window
  TAppSettings FLoaded;   // what LoadSettings read (window place and show)

  QLabel* lblProfile;
  QComboBox* cmbProfile;
  QLabel* lblServer;
  QLineEdit* edtServer;
  QLabel* lblUserName;
  QLineEdit* edtUserName;
  QLabel* lblAuthentication;
  QComboBox* cmbAuthentication;
  QLabel* lblPassword;
  QLineEdit* edtPassword;
  QLabel* lblKey;
  QLineEdit* edtKeyInfo;
  QPushButton* btnChooseKey;
  QLabel* lblDiskLetter;
  QComboBox* cmbDiskLetter;
  QPushButton* btnBrowseFolder;
  QPushButton* btnAdvanced;
  QPushButton* btnDo;
  QPushButton* btnHelp;
  QLabel* imgAbout;
  QLabel* lblStatus;
  QLabel* lblTrafficInfo;
  QLabel* lblMessage;
  QSystemTrayIcon* FTrayIcon;
  QMenu* FTrayMenu;
  QTimer* tmrLastPathname;
  QAction* miMainWindow;
  QAction* miConnect;
  QAction* miExplore;
  QAction* miDisconnect;
  QMenu* miSettings;
  QAction* miMinimizeOnClose;
  QAction* miMinimizeOnConnected;
  QAction* miOpenMainWindow;
  QAction* miOpenExplorer;
  QAction* miOpenAuto;
  QAction* miConnectAlways;
  QAction* miConnectIfBefore;
  QAction* miNeverConnect;
  QAction* miRunOnStartup;
  QAction* miSpawnInstances;
  QAction* miHelp;
  QAction* miAbout;
  QAction* miExit;
};

}  // namespace ferrodisk
