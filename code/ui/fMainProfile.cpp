// The main window's profile editing: the profile list, the fields and the drive list.
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "engine/uHandlerMount.h"
#include "ui/fAdvanced.h"
#include "ui/fKeyChoose.h"
#include "ui/fNewServer.h"
#include "ui/fMain.h"
#include "ui/uDialogs.h"

namespace ferrodisk {

namespace {

// The main window's profile editing: the profile list, the connection fields and the drive-letter
// list, kept in step with the loaded FProfile. ProfileToControls fills the fields from the profile
// and ControlsToProfile writes them back. SaveLoadedProfile does the latter and saves, and it runs
// before every profile switch, new profile or advanced dialog, so typed changes reach the file
// first. cmbDiskLetter has a fixed layout: index 0 is first free, 1 is last free, then one entry
// per allowed letter, and the last entry is the folder mount, whose text holds the chosen folder.
// UpdateControls lets the fields be edited only in the main instance, with a profile loaded and no
// drive handler.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

}  // namespace

void TfrmMain::FillProfileList() {
  // FFilling stays raised for the whole refill, marking the list changes it causes as the
  // program's own rather than the user's.
  FFilling = true;
  std::vector<std::string> Names;
  ProfileManager().AssignTo(Names);
  cmbProfile->clear();
  for (const std::string& Name : Names) cmbProfile->addItem(Q(Name));
  FFilling = false;
}

// With no profile loaded this does nothing; an exception from Save reaches the caller, and every
// caller here shows it.
void TfrmMain::SaveLoadedProfile() {
  if (!FProfile) return;
  ControlsToProfile();
  FProfile->Save();
}

// Remembers the selection before the list opens, so that a cancelled new-profile dialog can return
// to it.
void TfrmMain::cmbProfileDropDown() { FProfileSelected = cmbProfile->currentIndex(); }

void TfrmMain::cmbProfileChange() {
  // The old profile is saved and unloaded before the new pick is loaded; if that fails, the new
  // pick is not loaded.
  try {
    if (FProfile) {
      SaveLoadedProfile();
      ProfileManager().UnloadProfile(FProfile);
    }
  } catch (const std::exception& E) {
    ShowError(this, E.what());
    // The switch stops here: the list goes back to the profile that is still loaded.
    if (FProfile) cmbProfile->setCurrentIndex(cmbProfile->findText(Q(FProfile->Name()), Qt::MatchFixedString));
    return;
  }
  const int Index = cmbProfile->currentIndex();
  // The list's last entry is not loaded as a profile: picking it opens the new-profile dialog
  // instead.
  if (Index >= 0 && Index == cmbProfile->count() - 1) {
    btnNewClick();
    return;
  }
  if (Index >= 0) {
    FProfile = ProfileManager().LoadProfile(S(cmbProfile->itemText(Index)));
    // A profile that loaded with an error is shown and unloaded at once in the main instance; a
    // profile instance keeps it and reports it later, on CM_CONNECT_ON_START.
    if (FProfile && !FProfile->LoadError().empty() && IsMainInstance()) {
      // Its defaults in the fields would be saved over the file at the next switch or close.
      // (A profile instance says so when it is to connect, and ends.)
      ShowError(this, FormatText(SProfileUnreadable, {FProfile->Name(), FProfile->LoadError()}));
      ProfileManager().UnloadProfile(FProfile);
    } else if (!FProfile && IsMainInstance()) {
      ShowError(this, "Could not load the profile \"" + S(cmbProfile->itemText(Index)) + "\"");
    }
    FProfileSelected = Index;
  }
  ProfileToControls();
  UpdateControls();
}

// The port starts at 22, the SSH default, and the dialog may change it.
void TfrmMain::btnNewClick() {
  std::string Name, Address;
  std::uint16_t Port = 22;
  if (!TfrmNewServer::Execute(Name, Address, Port, this)) {
    // On cancel the list goes back to the index remembered at drop-down and, if there was one,
    // cmbProfileChange loads it again.
    cmbProfile->setCurrentIndex(FProfileSelected);
    if (FProfileSelected >= 0) cmbProfileChange();
    return;
  }
  try {
    if (FProfile) {
      SaveLoadedProfile();
      ProfileManager().UnloadProfile(FProfile);
    }
    FProfile = ProfileManager().NewProfile(Name, Address);
    FProfile->SetPort(Port);
    FProfile->Save();
  } catch (const std::exception& E) {
    ShowError(this, E.what());
  }
  // The list is refilled even when the save failed, so it matches what the profile manager holds.
  FillProfileList();
  // MatchFixedString compares without case, so a name typed as "Server" also finds an entry
  // "server".
  FProfileSelected = cmbProfile->findText(Q(Name), Qt::MatchFixedString);
  cmbProfile->setCurrentIndex(FProfileSelected);
  ProfileToControls();
  UpdateControls();
  edtUserName->setFocus();
}

void TfrmMain::btnAdvancedClick() {
  // Only an idle window with a profile opens the dialog; the fields are saved first so that the
  // dialog edits what the user sees.
  if (!FProfile || FHandler) return;
  try {
    SaveLoadedProfile();
  } catch (const std::exception& E) {
    ShowError(this, E.what());
    return;
  }
  const int Result = TfrmAdvanced::Execute(*FProfile, this);
  if (Result == mrOk) {
    try {
      // The dialog may rename the profile: the list is refilled and the renamed entry is
      // reselected with FFilling raised.
      if (S(cmbProfile->currentText()) != FProfile->Name()) {
        FillProfileList();
        FFilling = true;
        cmbProfile->setCurrentIndex(cmbProfile->findText(Q(FProfile->Name()), Qt::MatchFixedString));
        FFilling = false;
        FProfileSelected = cmbProfile->currentIndex();
      }
      FProfile->Save();
    } catch (const std::exception& E) {
      ShowError(this, E.what());
    }
    ProfileToControls();
  } else if (Result == mrAbort) {
    DeleteSelectedProfile();
  }
}

void TfrmMain::DeleteSelectedProfile() {
  try {
    const int Index = cmbProfile->currentIndex();
    const std::string Name = S(cmbProfile->itemText(Index));
    ProfileManager().UnloadProfile(FProfile);
    ProfileManager().DeleteProfile(Name);
    FFilling = true;
    cmbProfile->removeItem(Index);
    FFilling = false;
    if (ProfileManager().Count() > 0) {
      // The same index now holds the next profile; if the last one was deleted, the one before is
      // chosen. With 3 profiles and index 2 deleted, Count is 2, so index 1 is selected.
      cmbProfile->setCurrentIndex(Index < ProfileManager().Count() ? Index : Index - 1);
      cmbProfileChange();
      return;
    }
    // With no profiles left, an "(Unnamed)" profile on port 22 is created and loaded, so the
    // window still has a profile to show.
    std::unique_ptr<TDriveProfile> Unnamed = ProfileManager().NewProfile(SUnnamedProfile, "");
    Unnamed->SetPort(22);
    Unnamed->Save(true);
    FProfile = ProfileManager().LoadProfile(SUnnamedProfile);
    FillProfileList();
    cmbProfile->setCurrentIndex(0);
    FProfileSelected = 0;
    ProfileToControls();
    UpdateControls();
  } catch (const std::exception& E) {
    ShowError(this, FormatText("Failed to delete the profile. Error:\r\n%s", {E.what()}));
  }
}

void TfrmMain::btnChooseKeyClick() {
  if (!FProfile || FHandler) return;
  // The chooser edits the profile: what was typed in the window goes there first.
  ControlsToProfile();
  TfrmKeyChoose Chooser(this);
  if (Chooser.Execute(*FProfile)) ProfileToControls();
}

// Returns false and keeps the focus in the field while the text is not a valid host[:port]. The
// balloonText property holds the error, or is cleared when the text is valid.
bool TfrmMain::edtServerExit() {
  const TServerAddress Address = SplitServerAddress(S(edtServer->text()));
  std::string Error;
  if (Address.BadForm)
    Error = SBadServerForm;
  else if (Address.BadPort)
    Error = SBadPort;
  edtServer->setProperty("balloonText", Error.empty() ? QVariant() : QVariant(Q(Error)));
  if (Error.empty()) return true;
  ShowBalloon(edtServer, SInvalidValue, Error, TBoxIcon::Error);
  // The zero-delay timer gives the focus back only after the current focus change has finished.
  QTimer::singleShot(0, edtServer, [this] { edtServer->setFocus(); });
  return false;
}

void TfrmMain::ParseServerAddress() {
  const std::string Text = S(edtServer->text());
  const TServerAddress Address = SplitServerAddress(Text);
  // Half of an address would be saved over the whole one the profile holds.
  if (Address.BadForm) {
    LogWarning("Server address not taken from the window: \"" + Text + "\"");
    return;
  }
  FProfile->SetServer(Address.Host);
  // A missing port becomes 22, so "host" is saved as host and 22.
  FProfile->SetPort(Address.Port ? Address.Port : 22);
}

// cmbAuthentication indices: 0 password, 1 key, 2 password and key, 3 keyboard-interactive.
bool TfrmMain::IsPasswordAuth() const {
  const int I = cmbAuthentication->currentIndex();
  return I == 0 || I == 2;
}
bool TfrmMain::IsKeyAuth() const {
  const int I = cmbAuthentication->currentIndex();
  return I == 1 || I == 2;
}
bool TfrmMain::IsKeyboardAuth() const { return cmbAuthentication->currentIndex() == 3; }

void TfrmMain::cmbAuthenticationChange(bool User) {
  const bool Password = IsPasswordAuth(), Key = IsKeyAuth();
  lblPassword->setEnabled(Password);
  edtPassword->setEnabled(Password);
  lblKey->setEnabled(Key);
  edtKeyInfo->setEnabled(Key);
  btnChooseKey->setEnabled(Key);
  // Only a change made by the user moves the focus: it goes to the first enabled field that is
  // still empty.
  if (!User) return;
  if (Password && !Key) edtPassword->setFocus();
  else if (Key && !Password) btnChooseKey->setFocus();
  else if (Password && Key) {
    if (edtPassword->text().isEmpty()) edtPassword->setFocus();
    else if (edtKeyInfo->text().isEmpty()) btnChooseKey->setFocus();
    else edtPassword->setFocus();
  }
}

void TfrmMain::ProfileToControls() {
  // With no profile, the fields are cleared and disabled, and the drive list falls back to "Last
  // Available" (index 1).
  if (!FProfile) {
    edtServer->clear();
    edtUserName->clear();
    edtPassword->clear();
    edtKeyInfo->clear();
    cmbAuthentication->setCurrentIndex(-1);
    for (QWidget* W : std::initializer_list<QWidget*>{lblAuthentication, lblPassword, edtPassword, lblKey, edtKeyInfo,
                                                      btnChooseKey})
      W->setEnabled(false);
    cmbDiskLetter->setCurrentIndex(1);
    cmbDiskLetterChange(false);
    return;
  }
  const TDriveProfile& P = *FProfile;
  edtServer->setText(Q(JoinServerAddress(P.Server(), P.Port())));
  edtUserName->setText(Q(P.UserName()));
  // Keyboard-interactive takes precedence. Otherwise, no password means key only (1), password
  // plus key means both (2), and password alone stays 0.
  int Auth = 0;
  if (P.AuthKeyboardEnabled()) Auth = 3;
  else if (!P.AuthPasswordEnabled()) Auth = 1;
  else if (P.AuthKeyBasedEnabled()) Auth = 2;
  cmbAuthentication->setCurrentIndex(Auth);
  cmbAuthenticationChange(false);
  edtPassword->setText(Q(P.Password()));
  if (P.Authentications().Contains(daAuthAgent))
    edtKeyInfo->setText("authentication agent (PuTTY or SSH)");
  else if (P.Authentications().Contains(daToken))
    edtKeyInfo->setText(Q(P.TokenKeyLabel() + " on " + P.TokenModel()));
  else
    edtKeyInfo->setText(Q(P.KeyFile()));
  const int Last = cmbDiskLetter->count() - 1;
  const bool Folder = P.DriveType() == dtFolder;
  cmbDiskLetter->setItemText(Last, Folder && !P.DriveFolder().empty() ? Q(P.DriveFolder()) : QString(SMountToFolder));
  if (Folder) {
    cmbDiskLetter->setCurrentIndex(Last);
  } else if (P.DriveLetter() == kDriveLetterFirstFree) {
    cmbDiskLetter->setCurrentIndex(0);
  } else if (P.DriveLetter() == kDriveLetterLastFree) {
    cmbDiskLetter->setCurrentIndex(1);
  } else {
    // Letters map to index L - FirstAllowedDiskLetter + 2; with 'D' allowed first, 'F' lands at 4.
    // A letter outside the allowed range selects nothing (-1).
    const int L = P.DriveLetter();
    cmbDiskLetter->setCurrentIndex(L >= FirstAllowedDiskLetter && L <= LastAllowedDiskLetter
                                       ? L - FirstAllowedDiskLetter + 2
                                       : -1);
  }
  cmbDiskLetterChange(false);
}

void TfrmMain::ControlsToProfile() {
  if (!FProfile) return;
  TDriveProfile& P = *FProfile;
  ParseServerAddress();
  P.SetUserName(S(edtUserName->text()));
  P.SetAuthPasswordEnabled(IsPasswordAuth());
  P.SetPassword(S(edtPassword->text()));
  P.SetAuthKeyboardEnabled(IsKeyboardAuth());
  // Turning key authentication on chooses a kind from what the profile already holds: a key file
  // or key passphrase, else a token library, else the agent.
  if (IsKeyAuth()) {
    if (!P.AuthKeyBasedEnabled()) {
      TDriveAuthentications A = P.Authentications();
      if (!P.KeyFile().empty() || !P.KeyPassword().empty()) A.Include(daKeyFile);
      else if (!P.TokenLibrary().empty()) A.Include(daToken);
      else A.Include(daAuthAgent);
      P.SetAuthentications(A);
    }
  } else {
    P.SetAuthKeyBasedEnabled(false);
  }
  const int Index = cmbDiskLetter->currentIndex(), Last = cmbDiskLetter->count() - 1;
  // The folder entry still showing its placeholder text saves an empty folder path.
  if (Index == Last) {
    P.SetDriveType(dtFolder);
    const QString Text = cmbDiskLetter->itemText(Last);
    P.SetDriveFolder(Text == SMountToFolder ? std::string() : S(Text));
  } else if (Index >= 0) {
    if (P.DriveType() == dtFolder) P.SetDriveType(dtNetwork);
    if (Index == 0) P.SetDriveLetter(kDriveLetterFirstFree);
    else if (Index == 1) P.SetDriveLetter(kDriveLetterLastFree);
    else P.SetDriveLetter(static_cast<unsigned char>(Index - 2 + FirstAllowedDiskLetter));
  }
}

// Builds the layout that ProfileToControls and ControlsToProfile index into: two "available"
// entries, the allowed letters, then the folder entry.
void TfrmMain::FillDiskLetters() {
  FFilling = true;
  cmbDiskLetter->clear();
  cmbDiskLetter->addItem(SFirstAvailable);
  cmbDiskLetter->addItem(SLastAvailable);
  for (char L = FirstAllowedDiskLetter; L <= LastAllowedDiskLetter; ++L) cmbDiskLetter->addItem(QString(QChar(L)) + ":");
  cmbDiskLetter->addItem(SMountToFolder);
  FFilling = false;
}

void TfrmMain::RefreshDiskLetters() {
  // Each drop-down relabels the letters taken at that moment, with the same index mapping as
  // FillDiskLetters.
  for (char L = FirstAllowedDiskLetter; L <= LastAllowedDiskLetter; ++L) {
    const bool Taken = !IsDriveLetterFree(L);
    cmbDiskLetter->setItemText(L - FirstAllowedDiskLetter + 2,
                               QString(QChar(L)) + (Taken ? ": [not available now]" : ":"));
  }
}

void TfrmMain::cmbDiskLetterDropDown() { RefreshDiskLetters(); }

// User is true only for a change the user made; choosing the folder entry while it still shows its
// placeholder opens the folder dialog at once.
void TfrmMain::cmbDiskLetterChange(bool User) {
  const bool Folder = cmbDiskLetter->currentIndex() == cmbDiskLetter->count() - 1;
  btnBrowseFolder->setVisible(Folder);
  // The browse button shows whenever the folder entry is picked, but it works only in an idle main
  // instance with a profile.
  btnBrowseFolder->setEnabled(Folder && IsMainInstance() && FProfile && !FHandler);
  lblDiskLetter->setText(Folder ? "Drive Fo&lder:" : "Drive &Letter:");
  if (Folder && User && cmbDiskLetter->itemText(cmbDiskLetter->count() - 1) == SMountToFolder) btnBrowseFolderClick();
}

void TfrmMain::btnBrowseFolderClick() {
  const int Last = cmbDiskLetter->count() - 1;
  // The dialog starts at the folder chosen before, or at the home folder.
  QString Start = cmbDiskLetter->itemText(Last);
  if (Start == SMountToFolder) Start = QDir::homePath();
  const QString Title = Q("Please select an EMPTY folder to mount the \"" + (FProfile ? FProfile->Name() : std::string()) +
                          "\" to.");
  const QString Path = QFileDialog::getExistingDirectory(this, Title, Start, QFileDialog::ShowDirsOnly);
  if (Path.isEmpty()) return;
  cmbDiskLetter->setItemText(Last, Path);
  cmbDiskLetter->setCurrentIndex(Last);
  // A non-empty folder is kept as the selection; the user only gets a warning.
  if (!IsFolderEmpty(S(Path)))
    ShowWarning(this, "The folder \"" + S(Path) + "\" is not empty and cannot be used to mount a SFTP server");
}

// Turns every edit field on or off at once; the drive state handler calls it with false while a
// drive is active.
void TfrmMain::SetEditControlsEnabled(bool Enabled) {
  for (QWidget* W : std::initializer_list<QWidget*>{lblProfile, cmbProfile, lblServer, edtServer, lblUserName, edtUserName,
                                                    lblAuthentication, cmbAuthentication, lblPassword, edtPassword, lblKey,
                                                    edtKeyInfo, btnChooseKey, lblDiskLetter, cmbDiskLetter,
                                                    btnBrowseFolder, btnAdvanced})
    W->setEnabled(Enabled);
}

void TfrmMain::UpdateControls() {
  // The fields can be edited only in the main instance, with a profile loaded and no handler; a
  // profile instance never edits.
  const bool IdleMain = IsMainInstance() && FProfile && !FHandler;
  lblProfile->setEnabled(IsMainInstance() && cmbProfile->count() > 0 && !FHandler);
  cmbProfile->setEnabled(lblProfile->isEnabled());
  for (QWidget* W : std::initializer_list<QWidget*>{lblServer, edtServer, lblUserName, edtUserName, lblAuthentication,
                                                    cmbAuthentication, lblDiskLetter, cmbDiskLetter})
    W->setEnabled(IdleMain);
  lblPassword->setEnabled(IdleMain && IsPasswordAuth());
  edtPassword->setEnabled(IdleMain && IsPasswordAuth());
  lblKey->setEnabled(IdleMain && IsKeyAuth());
  edtKeyInfo->setEnabled(IdleMain && IsKeyAuth());
  btnChooseKey->setEnabled(IdleMain && IsKeyAuth());
  btnAdvanced->setEnabled(IdleMain);
  btnBrowseFolder->setEnabled(IdleMain && btnBrowseFolder->isVisible());
  // btnDo is enabled whenever a profile is loaded, since the same button both connects and
  // disconnects.
  btnDo->setEnabled(FProfile != nullptr);
  miConnect->setEnabled(FProfile && !FHandler);
  miDisconnect->setEnabled(FHandler != nullptr);
  miExplore->setEnabled(FHandler && FHandler->State() == dsOnline);
}

}  // namespace ferrodisk
