// The main window's drive: connect and disconnect, the handler's events, status and tray.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "base/uGlobals.h"
#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uSettings.h"
#include "base/uUtils.h"
#include "engine/uMainThread.h"
#include "platform/ProcessControl.h"
#include "shell/uCmdLine.h"
#include "shell/uInstances.h"
#include "ui/fMain.h"
#include "ui/uDialogs.h"
#include "ui/uTray.h"

namespace ferrodisk {

namespace {

// How long after a change of the traffic or the last path the window shows it.
constexpr int kHandlerInfoDelayMs = 200;

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

bool Running(TDriveHandler* H) { return H && H->State() != dsOffline && H->State() != dsError; }

// A path shortened in its middle to fit Width pixels of Label.
QString PathEllipsis(QLabel* Label, const std::string& Path) {
  return Label->fontMetrics().elidedText(Q(Path), Qt::ElideMiddle, std::max(Label->width(), 120));
}

}  // namespace

void TfrmMain::btnDoClick() {
  if (!FProfile) return;
  if (FHandler) {
    btnDo->setEnabled(false);
    miDisconnect->setEnabled(false);
    FHandler->StopForGood();
    return;
  }
  Connect();
}

void TfrmMain::Connect() {
  if (IsMainInstance()) {
    if (edtServer->text().trimmed().isEmpty()) {
      ShowError(this, SServerRequired);
      return;
    }
    try {
      SaveLoadedProfile();
    } catch (const std::exception& E) {
      ShowError(this, E.what());
      return;
    }
    if (!TrySaveSettings()) return;
    if (IsProfileInUse(FProfile->Name())) {
      ShowError(this, FormatText(SProfileInUse, {FProfile->Name()}));
      return;
    }
    if (FSpawnInstancesForConnections) {
      LogInfo("Starting another instance for profile: " + FProfile->Name());
      std::vector<std::string> Args{OwnExecutablePath(), "start", "/profile:" + FProfile->Name()};
      if (LogIsOpen()) Args.push_back("/log");
      // Finished ones are reaped on the next spawn; running ones outlive this window.
      static std::vector<std::unique_ptr<TProcess>> Spawned;
      std::erase_if(Spawned, [](const std::unique_ptr<TProcess>& P) { return P->Ended(); });
      auto Child = std::make_unique<TProcess>();
      std::string Error;
      if (!Child->Start(Args[0], Args, &Error)) ShowError(this, Error);
      else Spawned.push_back(std::move(Child));
      return;
    }
    RegisterMainInstance(FProfile->Name());
  }
  StartHandler();
}

void TfrmMain::StartHandler() {
  CreateHandler();
  try {
    if (!FHandler->Start()) {
      FreeHandler();
      if (IsMainInstance()) RegisterMainInstance("");
      UpdateControls();
      // A cancelled prompt: a profile instance has nothing left to do, and its launcher must
      // not wait for a drive that will never come.
      if (FProfileInstance) {
        LogInfo("The connection was cancelled");
        EndFailedInstance();
      }
    }
  } catch (const std::exception& E) {
    FreeHandler();
    if (IsMainInstance()) RegisterMainInstance("");
    UpdateControls();
    ReportError(E.what());
    // A profile instance that cannot even start has nothing left to do.
    if (FProfileInstance) EndFailedInstance();
  }
}

void TfrmMain::CreateHandler() {
  LogInfo("Creating drive handler");
  FHandler = new TDriveHandler(FProfile.get());
  FHandler->SkipBugCheck = SkipBugCheck;
  FHandler->LogLocks = LogLocks;
  FHandler->FirstAllowedDiskLetter = FirstAllowedDiskLetter;
  FHandler->LastAllowedDiskLetter = LastAllowedDiskLetter;
  FHandler->OnChangeState = [this](TDriveHandler*, TDriveState, TDriveState NewState) { HandlerChangeState(NewState); };
  FHandler->OnStop = [this](TDriveHandler*) { HandlerStop(); };
  // These two come from the drive's request threads: they are posted, never waited for, so a
  // request never hangs on the window (and a window that touches its own drive cannot lock up).
  // The handler reports a change with nearly every request: the window shows the state of the
  // moment a little later, so a busy drive wakes its thread a few times a second instead of
  // twice per request (with the eliding of the path, a fifth of the drive's time at 0 ms).
  FHandler->OnUpdateTrafficInfo = [this](TDriveHandler*) {
    if (FTrafficPosted.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] {
      QTimer::singleShot(kHandlerInfoDelayMs, this, [this] {
        FTrafficPosted = false;
        ShowTrafficInfo();
        UpdateTrayHint();
      });
    }, Qt::QueuedConnection);
  };
  FHandler->OnUpdateLastPathname = [this](TDriveHandler*) {
    if (FLastPathPosted.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] {
      QTimer::singleShot(kHandlerInfoDelayMs, this, [this] {
        FLastPathPosted = false;
        UpdateLastPathname();
      });
    }, Qt::QueuedConnection);
  };
  BindPrompts();
  LogInfo("Drive handler created");
}

void TfrmMain::FreeHandler() {
  delete FHandler;
  FHandler = nullptr;
}

void TfrmMain::HandlerStop() {
  if (!FHandler) return;
  if (FHandler->Suspended()) {
    FSuspendStopped = true;
    if (FResumePending) QMetaObject::invokeMethod(this, [this] { ResumeHandler(); }, Qt::QueuedConnection);
    return;
  }
  ShowTrafficInfo();
  UpdateLastPathname();
  // The handler is inside its own event here: it is freed once that has returned.
  TDriveHandler* Stopped = FHandler;
  FHandler = nullptr;
  QMetaObject::invokeMethod(this, [Stopped] { delete Stopped; }, Qt::QueuedConnection);
  UpdateControls();
  cmbDiskLetterChange(false);
}

void TfrmMain::HandlerChangeState(TDriveState NewState) {
  HandlerChangeStateShown(NewState);
  emit DriveStateChanged(NewState);
}

void TfrmMain::HandlerChangeStateShown(TDriveState NewState) {
  UpdateStatus(NewState);
  UpdateTrayHint();
  switch (NewState) {
    case dsOffline:
    case dsError:
      FAutoConnect = false;
      if (IsMainInstance()) {
        RegisterMainInstance("");
        for (QWidget* W : std::initializer_list<QWidget*>{lblProfile, cmbProfile, lblServer, edtServer, lblUserName,
                                                          edtUserName, lblAuthentication, cmbAuthentication})
          W->setEnabled(true);
        cmbAuthenticationChange(false);
        if (FProfile) {
          edtPassword->setEnabled(FProfile->AuthPasswordEnabled());
          edtKeyInfo->setEnabled(FProfile->AuthKeyBasedEnabled());
        }
        lblDiskLetter->setEnabled(true);
        cmbDiskLetter->setEnabled(true);
        btnBrowseFolder->setEnabled(btnBrowseFolder->isVisible());
      } else if (NewState == dsError && FHandler && !FStopAsked && !FHandler->WillReconnect() &&
                 (HasSwitch("launcher") || IsHeadless())) {
        // The drive is gone for good and nobody can see this window: the instance ends (once
        // the handler has stopped) with the launcher's failure code.
        if (HasSwitch("launcher")) NotifyLauncher(15);
        FExitCode = 15;
        FClosing = true;
      }
      btnDo->setText("&Connect");
      btnDo->setEnabled(true);
      miConnect->setEnabled(true);
      miDisconnect->setEnabled(false);
      miExplore->setEnabled(false);
      if (FClosing) PostMessage(CM_TERMINATE_APP);
      return;
    case dsConnecting:
      miConnect->setEnabled(false);
      miDisconnect->setEnabled(true);
      break;
    case dsOnline:
      btnDo->setEnabled(true);
      miExplore->setEnabled(true);
      miDisconnect->setEnabled(true);
      if (FAutoConnect) {
        FAutoConnect = false;
        if (!isVisible()) PostMessage(CM_SHOW_CONNECTED);
        else if (FProfile->OpenExplorer()) Explore();
      } else if (FProfile->OpenExplorer() && !FHandler->Suspended()) {
        Explore();
      }
      if (FMinimizeOnConnected) EventsMinimize();
      try {
        FProfile->Save();
      } catch (const std::exception& E) {
        LogWarning(E.what());
      }
      edtUserName->setText(Q(FProfile->UserName()));
      if (FProfile->AuthPasswordEnabled()) edtPassword->setText(Q(FProfile->Password()));
      if (FProfileInstance && HasSwitch("launcher")) NotifyLauncher(0);
      break;
    case dsUnmounting:
    case dsDisconnecting:
      btnDo->setEnabled(false);
      miDisconnect->setEnabled(false);
      break;
    default: break;
  }
  SetEditControlsEnabled(false);
  btnDo->setText("&Disconnect");
}

void TfrmMain::UpdateStatus(TDriveState State) {
  lblStatus->setText(State == dsOnline && FHandler && FHandler->ReadOnly() ? "Read-Only" : DriveStateText(State));
  if (State == dsError && FHandler) {
    FShownError = FHandler->Error();
    FShownReconnect = FHandler->WillReconnect();
    FShownAttempt = FProfile->ReconnectAttempts() - FHandler->ReconnectAttemptsLeft() + 1;
    lblMessage->setText(Q(FShownError));
    PostMessage(CM_SHOW_ERROR);
  } else {
    lblMessage->setText(FHandler ? PathEllipsis(lblMessage, FHandler->LastPathname()) : QString());
  }
}

void TfrmMain::UpdateTrayHint() {
  if (!FHandler || !FProfile) return;
  std::string Detail;
  switch (FHandler->State()) {
    case dsAuthorizing: Detail = "Authorizing as " + FProfile->UserName(); break;
    case dsMounting: Detail = "Mounting to " + FHandler->CurrentDisk(); break;
    case dsOnline:
      Detail = "Connected\r\nSent: " + FormatByteSize(FHandler->BytesSent()) +
               "\r\nReceived: " + FormatByteSize(FHandler->BytesReceived());
      break;
    case dsError: Detail = "Error: " + FHandler->Error(); break;
    default: Detail = DriveStateText(FHandler->State()); break;
  }
  FTrayIcon->setToolTip(Q(std::string(SAppTitle) + "\r\nProfile: " + FProfile->Name() + "\r\n" + Detail));
}

void TfrmMain::ShowTrafficInfo() {
  if (Running(FHandler) && (FHandler->BytesSent() != 0 || FHandler->BytesReceived() != 0))
    lblTrafficInfo->setText(Q("S: " + FormatByteSize(FHandler->BytesSent()) +
                              "   R: " + FormatByteSize(FHandler->BytesReceived())));
  else
    lblTrafficInfo->clear();
}

void TfrmMain::UpdateLastPathname() {
  tmrLastPathname->stop();
  if (!FHandler) return;
  if (FHandler->State() == dsOnline) {
    lblMessage->setText(PathEllipsis(lblMessage, FHandler->LastPathname()));
    tmrLastPathname->start();
  } else if (FHandler->State() != dsError) {
    lblMessage->clear();
  }
}

void TfrmMain::tmrLastPathnameTimer() {
  tmrLastPathname->stop();
  if (FHandler && FHandler->State() != dsError) lblMessage->clear();
}

void TfrmMain::ShowTrayBalloon(const std::string& Text, bool Error) {
  if (IsHeadless() || !FTrayIcon->isVisible() || !SystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
    (Error ? LogError : LogInfo)(Text, true);
    if (IsHeadless()) std::fprintf(stderr, "%s: %s\n", SAppTitle, Text.c_str());
    FTrayIcon->setProperty("lastBalloon", Q(Text));
    // Without a tray the user still hears of it: a desktop notification, else the status line.
    if (!IsHeadless() && UiWanted() && !ShowDesktopNotification(SAppTitle, Text, Error))
      lblMessage->setText(Q(ReplaceChar(ReplaceChar(Text, '\r', ' '), '\n', ' ')));
    return;
  }
  FTrayIcon->setProperty("lastBalloon", Q(Text));
  FTrayIcon->showMessage(QString::fromUtf8(SAppTitle), Q(Text),
                         Error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
}

void TfrmMain::ReportError(const std::string& Text) {
  if (isVisible()) ShowError(this, Text);
  else ShowTrayBalloon(Text, true);
}

bool TfrmMain::ExploreAllowed() const { return ExplorerWanted(); }

void TfrmMain::Explore() {
  // A profile instance started with "noexplore" opens no file manager at all.
  if (!FHandler || !ExploreAllowed()) return;
  ExploreDrive(FHandler->CurrentDisk(), FHandler->OpenFolder());
}

void TfrmMain::HandleDriveMessage(unsigned Msg) {
  switch (Msg) {
    case CM_SHOW_ERROR: {
      if (!FHandler) return;
      const bool Again = FShownReconnect;
      if (!isVisible()) {
        std::string Text = FShownError;
        if (Again) {
          const int M = FProfile->ReconnectAttempts();
          Text += "\r\nWill attempt to reconnect (" + std::to_string(FShownAttempt) + " of " + std::to_string(M) + ")...";
        }
        ShowTrayBalloon(Text, true);
      } else if (!Again) {
        ShowError(this, FShownError);
      }
      return;
    }
    case CM_SHOW_CONNECTED:
      if (!FHandler) return;
      ShowTrayBalloon("Connected to " + FProfile->Name() + "\r\nAuthorized as " + FProfile->UserName() +
                          "\r\nMounted to " + FHandler->CurrentDisk(),
                      false);
      return;
    case CM_CONNECT_ON_START:
      if (FProfileInstance && !FHandler && (!FProfile || !FProfile->LoadError().empty())) {
        // A damaged profile file: say so where it can be seen, and end instead of idling or
        // connecting with defaults (which a save would then write over the file).
        std::string Text = "Could not load the profile \"" + SwitchValue("profile") + "\"";
        if (FProfile) Text += ": " + FProfile->LoadError();
        ShowError(this, Text);
        EndFailedInstance();
        return;
      }
      if (FHandler || !FProfile) return;
      if (IsMainInstance()) {
        if (IsProfileInUse(FProfile->Name())) return;
        RegisterMainInstance(FProfile->Name());
      }
      StartHandler();
      return;
    default: return;
  }
}

}  // namespace ferrodisk
