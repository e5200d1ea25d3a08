/*
 * Lets the user choose where the SSH key for a profile comes from: the authentication agent, a key
 * file with an optional passphrase, or a key on a PKCS#11 token. Execute runs LoadFrom to fill the
 * controls from the profile, then the modal loop, where OK must pass ValidateChoice, and then
 * SaveTo to write the choice back. For tokens, the library in TokenStorage feeds FillTokens and
 * then FillKeys. A slot monitor started in OpenLibrary queues insert and remove events to
 * SlotEvent on the dialog's own thread. The flags FTokenChanged, FKeyChanged and FPinChanged
 * record user actions and decide whether each refill reselects the profile's saved token and key.
 */
#include "ui/fKeyChoose.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "base/uGlobals.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "sftp/PrivateKey.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {

// Placeholder texts shown in an empty or unselected combo; STokenNotFound is filled with the saved
// token model and serial.
constexpr char SClearHint[] = "Press [Delete] or [Backspace] to clear";
constexpr char SSelectToken[] = "(select a security token or a smart card)";
constexpr char SNoToken[] = "(no security token or smart card found)";
constexpr char STokenNotFound[] = "(\"%s, s/n %s\" could not be found)";

// Key types other than the two named ones show their raw type number in hex, padded to at least
// four digits.
std::string TokenAlgorithmText(const sftp::TTokenKey& Key) {
  switch (Key.KeyType) {
    case CKK_RSA: return "RSA";
    case CKK_DSA: return "DSS";
    default: return S(QString::asprintf("Unknown [0x%.4lX]", static_cast<unsigned long>(Key.KeyType)));
  }
}

// Adds Item to a sorted combo box; returns its index.
int AddSorted(QComboBox* Box, const QString& Text, const QVariant& Data) {
  // Linear insertion that walks past every item sorting before or equal to Text under the locale's
  // collation, so equal texts keep their arrival order; for items "A","C", adding "B" stops at 1.
  int At = 0;
  while (At < Box->count() && QString::localeAwareCompare(Box->itemText(At), Text) <= 0) ++At;
  // The index is returned so a caller can select the entry it just added.
  Box->insertItem(At, Text, Data);
  return At;
}

}  // namespace

// The first non-empty of label, certificate names and public label wins; for example, with no
// label, subject CN "X" and issuer CN "Y", the result is "X by Y (<fingerprint>)".
std::string KeyDisplayName(const sftp::TTokenKey& Key, bool LabelOnly) {
  std::string Name = Key.Label;
  if (Name.empty() && !Key.CertSubjectCN.empty())
    Name = Key.CertIssuerCN.empty() ? Key.CertSubjectCN : Key.CertSubjectCN + " by " + Key.CertIssuerCN;
  if (Name.empty()) Name = Key.PublicLabel;
  // With LabelOnly this fallback is skipped, so a key with no name at all yields its fingerprint
  // alone at the return below.
  if (Name.empty() && !LabelOnly) Name = TokenAlgorithmText(Key) + " " + std::to_string(Key.Bits) + " bits";
  const std::string Fingerprint = KeyFingerprintText(Key.Public.Md5());
  if (LabelOnly) return Name.empty() ? Fingerprint : Name;
  return Name + " (" + Fingerprint + ")";
}

TfrmKeyChoose::TfrmKeyChoose(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmKeyChoose");
  setWindowTitle("Select SSH Key");
  rbtAgent = Named(new QRadioButton("use Authencation &Agent (PuTTY Agent and SSH-Agent are supported)", this),
                   "rbtAgent");
  rbtFile = Named(new QRadioButton("from &File", this), "rbtFile");
  edtFileName = Named(new QLineEdit(this), "edtFileName");
  edtFileName->setReadOnly(true);
  edtFileName->setToolTip(SClearHint);
  edtFileName->setPlaceholderText("(select your key file)");
  // The filter lets Delete or Backspace clear this read-only field; on the PIN field it also
  // catches focus loss.
  edtFileName->installEventFilter(this);
  btnFileBrowse = Named(new QPushButton("...", this), "btnFileBrowse");
  lblFileName = BuddyLabel("lblFileName", "File &Name:", edtFileName, this);
  edtFilePassword = PasswordEdit("edtFilePassword", this);
  edtFilePassword->setToolTip("Leave this field empty to ask for password when connecting");
  lblFilePassword = BuddyLabel("lblFilePassword", "&Password:", edtFilePassword, this);
  cbxSavePassword = Named(new QCheckBox("Sa&ve password", this), "cbxSavePassword");
  rbtToken = Named(new QRadioButton("from &Security Token or Smart Card", this), "rbtToken");
  edtLibraryName = Named(new QLineEdit(this), "edtLibraryName");
  edtLibraryName->setReadOnly(true);
  edtLibraryName->setToolTip(SClearHint);
  edtLibraryName->setPlaceholderText("(select a PKCS#11 library)");
  btnLibraryBrowse = Named(new QPushButton("...", this), "btnLibraryBrowse");
  lblLibraryName = BuddyLabel("lblLibraryName", "PKCS#11 &Library:", edtLibraryName, this);
  cmbToken = Named(new QComboBox(this), "cmbToken");
  lblToken = BuddyLabel("lblToken", "&Token or Smart Card:", cmbToken, this);
  edtTokenPIN = PasswordEdit("edtTokenPIN", this);
  edtTokenPIN->setToolTip("Leave this field empty to ask for PIN when connecting");
  edtTokenPIN->installEventFilter(this);
  lblTokenPIN = BuddyLabel("lblTokenPIN", "&PIN:", edtTokenPIN, this);
  cbxSavePIN = Named(new QCheckBox("Sa&ve PIN", this), "cbxSavePIN");
  cmbKey = Named(new QComboBox(this), "cmbKey");
  lblKey = BuddyLabel("lblKey", "&Key:", cmbKey, this);
  // The combos size from their minimum contents length rather than from the longest item, so long
  // token or key descriptions do not widen the dialog.
  for (QComboBox* C : {cmbToken, cmbKey}) C->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Both save boxes go when nothing may be saved.
  cbxSavePassword->setVisible(SavePasswords);
  cbxSavePIN->setVisible(SavePasswords);
  dlgOpenKeyFile = Named(new QFileDialog(this, "Open Private Key", QString(),
                                         "OpenSSH Private Keys (*);;PuTTY Private Keys (*.ppk);;All Files (*)"),
                         "dlgOpenKeyFile");
  dlgOpenKeyFile->setFileMode(QFileDialog::ExistingFile);
  dlgSelectLibrary = Named(new QFileDialog(this, "Select PKCS#11 Library", QString(),
                                           "PKCS#11 Libraries (*.so *.so.*);;All Files (*)"),
                           "dlgSelectLibrary");
  dlgSelectLibrary->setFileMode(QFileDialog::ExistingFile);
  tmrPinEntering = Named(new QTimer(this), "tmrPinEntering");
  // Debounces PIN typing: each edit restarts this 700 ms single-shot timer, and only a pause (or
  // leaving the field) relists the keys with the new PIN.
  tmrPinEntering->setInterval(700);
  tmrPinEntering->setSingleShot(true);

  // The group makes the three sources exclusive; only the button turning on reacts, so
  // UpdateSourceControls runs once per switch.
  auto* Sources = new QButtonGroup(this);
  for (QRadioButton* R : {rbtAgent, rbtFile, rbtToken}) {
    Sources->addButton(R);
    connect(R, &QRadioButton::toggled, this, [this](bool On) {
      if (On) UpdateSourceControls();
    });
  }
  connect(btnFileBrowse, &QPushButton::clicked, this, [this] {
    if (dlgOpenKeyFile->exec() == QDialog::Accepted && !dlgOpenKeyFile->selectedFiles().isEmpty())
      SelectKeyFile(S(dlgOpenKeyFile->selectedFiles().first()));
  });
  connect(btnLibraryBrowse, &QPushButton::clicked, this, [this] {
    if (dlgSelectLibrary->exec() == QDialog::Accepted && !dlgSelectLibrary->selectedFiles().isEmpty())
      SelectLibrary(S(dlgSelectLibrary->selectedFiles().first()));
  });
  // Picking a token by hand marks both the token and the key as user-chosen, so later refills stop
  // reselecting the profile's saved ones, and the new token's keys are listed without a
  // preselection.
  connect(cmbToken, &QComboBox::activated, this, [this] {
    FTokenChanged = true;
    FKeyChanged = true;
    FillKeys(false);
  });
  connect(cmbKey, &QComboBox::activated, this, [this] { FKeyChanged = true; });
  // textEdited fires only for user edits, not for setText, so the PIN that LoadFrom puts in the
  // field does not set FPinChanged.
  connect(edtTokenPIN, &QLineEdit::textEdited, this, [this] {
    FPinChanged = true;
    tmrPinEntering->start();
  });
  connect(tmrPinEntering, &QTimer::timeout, this, [this] { PinEntered(); });

  auto* Grid = new QGridLayout;
  int Row = 0;
  Grid->addWidget(rbtAgent, Row++, 0, 1, 4);
  Grid->addWidget(rbtFile, Row++, 0, 1, 4);
  Grid->addWidget(lblFileName, Row, 0);
  Grid->addWidget(edtFileName, Row, 1, 1, 2);
  Grid->addWidget(btnFileBrowse, Row++, 3);
  Grid->addWidget(lblFilePassword, Row, 0);
  Grid->addWidget(edtFilePassword, Row, 1);
  Grid->addWidget(cbxSavePassword, Row++, 2, 1, 2);
  Grid->addWidget(rbtToken, Row++, 0, 1, 4);
  Grid->addWidget(lblLibraryName, Row, 0);
  Grid->addWidget(edtLibraryName, Row, 1, 1, 2);
  Grid->addWidget(btnLibraryBrowse, Row++, 3);
  Grid->addWidget(lblToken, Row, 0);
  Grid->addWidget(cmbToken, Row++, 1, 1, 3);
  Grid->addWidget(lblTokenPIN, Row, 0);
  // Without the save box the PIN field takes its place.
  Grid->addWidget(edtTokenPIN, Row, 1, 1, SavePasswords ? 1 : 3);
  Grid->addWidget(cbxSavePIN, Row++, 2, 1, 2);
  Grid->addWidget(lblKey, Row, 0);
  Grid->addWidget(cmbKey, Row++, 1, 1, 3);
  Grid->setColumnStretch(1, 1);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Grid);
  // OK accepts only when ValidateChoice passes; otherwise an error has been shown and the dialog
  // stays open.
  Layout->addWidget(OkCancelButtons(this, [this] {
    if (ValidateChoice()) accept();
  }));
  setMinimumWidth(520);
  // The library object starts closed; only OpenLibrary opens it.
  TokenStorage = std::make_shared<sftp::TPkcs11Library>();
  // Agent is the default source until LoadFrom picks another.
  rbtAgent->setChecked(true);
  UpdateSourceControls();
}

// Tears the token side down through CloseLibrary, which stops the slot monitor before the library
// is closed.
TfrmKeyChoose::~TfrmKeyChoose() { CloseLibrary(); }

bool TfrmKeyChoose::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edtFileName && Event->type() == QEvent::KeyPress) {
    const auto* Key = static_cast<QKeyEvent*>(Event);
    // Only an unmodified Delete or Backspace clears the field; returning true consumes the key,
    // while combinations with Shift, Ctrl or Alt pass on to the field.
    const bool Plain = (Key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == 0;
    if (Plain && (Key->key() == Qt::Key_Delete || Key->key() == Qt::Key_Backspace)) {
      edtFileName->clear();
      return true;
    }
  } else if (Watched == edtTokenPIN && Event->type() == QEvent::FocusOut) {
    // Leaving the PIN field acts like the timer running out, so a typed PIN is used at once
    // instead of after the pause.
    PinEntered();
  }
  return QDialog::eventFilter(Watched, Event);
}

void TfrmKeyChoose::PinEntered() {
  tmrPinEntering->stop();
  // Relists only when the PIN changed since the last listing, and reselects the saved key only if
  // the user has not picked a key.
  if (FPinChanged) FillKeys(!FKeyChanged);
}

void TfrmKeyChoose::SetTokenHint(const QString& Hint) {
  // Setting the index to -1 makes the combo show the placeholder hint instead of an item.
  cmbToken->setPlaceholderText(Hint);
  cmbToken->setCurrentIndex(-1);
}

void TfrmKeyChoose::SetKeyHint(const QString& Hint) {
  cmbKey->setPlaceholderText(Hint);
  cmbKey->setCurrentIndex(-1);
}

QString TfrmKeyChoose::KeyNotFoundHint() const { return Q(FormatText("(\"%s\" key could not be found)", {FKeyLabel})); }

bool TfrmKeyChoose::OpenLibrary(bool Quiet) {
  // An already open library is kept, so repeated calls never start a second slot monitor.
  if (TokenStorage->IsOpen()) return true;
  try {
    TokenStorage->Open(S(edtLibraryName->text()));
  } catch (const std::exception& E) {
    // Quiet is used by LoadFrom, so a saved library that fails to load gives no error box;
    // FillTokens then shows the reason in the token combo.
    if (!Quiet) ShowError(this, std::string("Failed to load the PKCS#11 library:\r\n") + E.what());
    return false;
  }
  // The monitor receives a poster that queues each callback onto the dialog with a queued
  // invokeMethod, so SlotEvent runs in the dialog's event loop rather than in the caller of the
  // callback.
  FMonitor = std::make_unique<sftp::TSlotMonitor>(
      TokenStorage,
      [this](std::function<void()> Call) { QMetaObject::invokeMethod(this, std::move(Call), Qt::QueuedConnection); },
      [this](CK_SLOT_ID Slot, bool Inserted) { SlotEvent(Slot, Inserted); });
  return true;
}

void TfrmKeyChoose::CloseLibrary() {
  // The monitor holds the same library and is stopped before the library is closed.
  FMonitor.reset();
  TokenStorage->Close();
}

// Maps the combo's current item back to its FSlots entry by the slot id stored as item data; the
// result is null when nothing is selected or the id is no longer in FSlots.
const sftp::TTokenSlot* TfrmKeyChoose::SelectedSlot() {
  if (cmbToken->currentIndex() < 0) return nullptr;
  const auto Id = cmbToken->currentData().toULongLong();
  for (const sftp::TTokenSlot& S : FSlots)
    if (S.SlotId == Id) return &S;
  return nullptr;
}

// The combo and FSlots are emptied together, and each path below leaves them in step.
void TfrmKeyChoose::FillTokens(bool SelectSaved) {
  cmbToken->clear();
  FSlots.clear();
  if (!TokenStorage->IsOpen()) {
    const std::string Name = S(edtLibraryName->text());
    SetTokenHint(Name.empty()            ? "(no PKCS#11 library specified)"
                 : !FileExists(Name)      ? "(PKCS#11 library file was not found)"
                                          : "(failed to load the PKCS#11 library)");
    return;
  }
  try {
    // A failed enumeration is swallowed: FSlots stays empty and the combo then shows the no-token
    // or saved-token-not-found hint.
    FSlots = TokenStorage->TokenSlots();
  } catch (const std::exception&) {
  }
  for (const sftp::TTokenSlot& S : FSlots)
    AddSorted(cmbToken, Q(S.Description()), QVariant::fromValue<qulonglong>(S.SlotId));
  // For example, model "M" and serial "123" give ("M, s/n 123" could not be found).
  const QString NotFound = Q(FormatText(STokenNotFound, {FTokenModel, FTokenSerial}));
  if (FSlots.empty()) {
    SetTokenHint(SelectSaved ? NotFound : QString(SNoToken));
    return;
  }
  // With SelectSaved only an exact model and serial match is selected; with no match nothing is
  // selected, even when just one token is present.
  if (SelectSaved) {
    for (const sftp::TTokenSlot& S : FSlots)
      if (S.Model == FTokenModel && S.Serial == FTokenSerial) {
        cmbToken->setCurrentIndex(cmbToken->findData(QVariant::fromValue<qulonglong>(S.SlotId)));
        return;
      }
    SetTokenHint(NotFound);
    return;
  }
  // A sole token is selected automatically; with several, the user must choose.
  if (FSlots.size() == 1) cmbToken->setCurrentIndex(0);
  else SetTokenHint(SSelectToken);
}

void TfrmKeyChoose::FillKeys(bool SelectSaved) {
  cmbKey->clear();
  FKeysMap.clear();
  // Reselection also needs a stored fingerprint, so a profile without one gets the ordinary hints.
  const bool Saved = SelectSaved && !FKeyFingerprint.empty();
  const sftp::TTokenSlot* Slot = SelectedSlot();
  if (!Slot) {
    SetKeyHint(Saved ? KeyNotFoundHint() : "(no token or smard card selected)");
    return;
  }
  std::unique_ptr<sftp::TPkcs11Session> Session;
  // Cleared before the attempt, so a login that fails with this PIN is not retried on every focus
  // loss until the PIN is edited again.
  FPinChanged = false;
  try {
    // The session lives only for this listing; Login gets the PIN field as it is, empty included.
    Session = std::make_unique<sftp::TPkcs11Session>(TokenStorage, Slot->SlotId);
    Session->Login(S(edtTokenPIN->text()));
  } catch (const std::exception& E) {
    // While the saved key is being reselected, every failure reads as "key could not be found"
    // rather than showing the raw error.
    SetKeyHint(Saved ? KeyNotFoundHint() : Q("(" + std::string(E.what()) + ")"));
    return;  // the session's end logs out and closes it
  }
  std::vector<sftp::TTokenKey> Keys;
  try {
    Keys = Session->PrivateKeys();
  } catch (const std::exception& E) {
    SetKeyHint(Saved ? KeyNotFoundHint() : Q("(" + std::string(E.what()) + ")"));
    return;
  }
  for (const sftp::TTokenKey& K : Keys) {
    // Item data holds the FKeysMap index, because sorted insertion reorders the combo; keys
    // arriving as "B","A" give combo items "A" (data 1) and "B" (data 0).
    FKeysMap.push_back({K.IdHex(), KeyFingerprintText(K.Public.Md5())});
    AddSorted(cmbKey, Q(KeyDisplayName(K, false)), static_cast<int>(FKeysMap.size() - 1));
  }
  if (Keys.empty()) {
    SetKeyHint(Saved ? KeyNotFoundHint() : "(no SSH keys found)");
    return;
  }
  if (Saved) {
    for (int I = 0; I < cmbKey->count(); ++I) {
      const TKeyInfo& Info = FKeysMap[static_cast<std::size_t>(cmbKey->itemData(I).toInt())];
      // Both the ID and the fingerprint must match, so a different key reusing the same ID is not
      // picked.
      if (Info.ID == FKeyID && Info.Fingerprint == FKeyFingerprint) {
        cmbKey->setCurrentIndex(I);
        return;
      }
    }
    SetKeyHint(KeyNotFoundHint());
    return;
  }
  SetKeyHint("(select a key)");
}

void TfrmKeyChoose::SlotEvent(CK_SLOT_ID Slot, bool Inserted) {
  const int Item = cmbToken->findData(QVariant::fromValue<qulonglong>(Slot));
  if (Inserted) {
    // An insertion event for a slot that is already listed is ignored.
    if (Item >= 0) return;
    std::vector<sftp::TTokenSlot> Now;
    try {
      // The slot's details are read afresh; if reading fails or the slot is absent, the event is
      // dropped.
      Now = TokenStorage->TokenSlots();
    } catch (const std::exception&) {
      return;
    }
    const auto It = std::find_if(Now.begin(), Now.end(), [Slot](const sftp::TTokenSlot& S) { return S.SlotId == Slot; });
    if (It == Now.end()) return;
    FSlots.push_back(*It);
    const int At = AddSorted(cmbToken, Q(It->Description()), QVariant::fromValue<qulonglong>(Slot));
    // Only the profile's saved token is selected automatically, and only while the user has not
    // chosen a token since loading.
    const bool Saved = !FTokenModel.empty() && !FTokenChanged && It->Model == FTokenModel && It->Serial == FTokenSerial;
    if (Saved) {
      cmbToken->setCurrentIndex(At);
      const bool SelectSaved = !FKeyChanged;
      // The key listing needs a session: done after this event.
      QMetaObject::invokeMethod(this, [this, SelectSaved] { FillKeys(SelectSaved); }, Qt::QueuedConnection);
    } else if (cmbToken->count() == 1 || cmbToken->currentIndex() < 0) {
      // Inserting into an empty combo makes Qt select the new item; the hint resets that, so a
      // newly inserted token is selected only when it is the saved one.
      SetTokenHint(SSelectToken);
    }
    return;
  }
  if (Item < 0) return;
  // Taken before removal, because removing an item shifts the indexes after it.
  const bool Selected = cmbToken->currentIndex() == Item;
  // The slot leaves FSlots and the combo together, keeping SelectedSlot's lookup consistent.
  std::erase_if(FSlots, [Slot](const sftp::TTokenSlot& S) { return S.SlotId == Slot; });
  cmbToken->removeItem(Item);
  if (Selected) {
    if (cmbToken->count() > 0) SetTokenHint(SSelectToken);
    else if (FTokenModel.empty() || FTokenChanged) SetTokenHint(SNoToken);
    else SetTokenHint(Q(FormatText(STokenNotFound, {FTokenModel, FTokenSerial})));
    const bool SelectSaved = !FKeyChanged;
    // The key list is rebuilt after this event returns; with no token selected, FillKeys shows
    // either the no-token hint or the saved key's not-found hint.
    QMetaObject::invokeMethod(this, [this, SelectSaved] { FillKeys(SelectSaved); }, Qt::QueuedConnection);
  } else {
    SetTokenHint(cmbToken->count() == 0 ? SNoToken : SSelectToken);
  }
}

void TfrmKeyChoose::UpdateSourceControls() {
  // The agent needs no controls, so choosing it disables both groups.
  const bool File = rbtFile->isChecked(), Token = rbtToken->isChecked();
  for (QWidget* W : std::initializer_list<QWidget*>{lblFileName, edtFileName, btnFileBrowse, lblFilePassword,
                                                    edtFilePassword, cbxSavePassword})
    W->setEnabled(File);
  for (QWidget* W : std::initializer_list<QWidget*>{lblLibraryName, edtLibraryName, btnLibraryBrowse, lblToken,
                                                    cmbToken, lblTokenPIN, edtTokenPIN, cbxSavePIN, lblKey, cmbKey})
    W->setEnabled(Token);
  if (File) btnFileBrowse->setFocus();
  if (Token) {
    // The lists are filled when the token source is first shown with empty combos, restoring saved
    // choices unless the user has changed them.
    if (cmbToken->count() == 0) FillTokens(!FTokenChanged);
    if (cmbKey->count() == 0) FillKeys(!FKeyChanged);
    btnLibraryBrowse->setFocus();
  }
}

void TfrmKeyChoose::SelectKeyFile(const std::string& FileName) {
  // Loading with an empty passphrase only tests the file: an encrypted key fails with the
  // wrong-passphrase code, which still counts as a usable key file.
  const sftp::TPrivateKeyResult Key = sftp::LoadPrivateKeyFile(FileName, "");
  if (Key.Ok() || Key.Code == sftp::kKeyErrWrongPassphrase) edtFileName->setText(Q(FileName));
  else ShowError(this, KeyLoadErrorText(Key.Code));
}

void TfrmKeyChoose::SelectLibrary(const std::string& FileName) {
  // The previous library and its monitor go first; setting both change flags drops any
  // preselection of the profile's saved token and key.
  CloseLibrary();
  edtLibraryName->setText(Q(FileName));
  FTokenChanged = true;
  FKeyChanged = true;
  // Not quiet: the user picked this file, so a load failure is reported.
  OpenLibrary(false);
  FillTokens(false);
  FillKeys(false);
}

void TfrmKeyChoose::LoadFrom(const TDriveProfile& P) {
  const TDriveAuthentications A = P.Authentications();
  // The agent wins when it is listed or when key-based login is off; the file and token sources
  // are read only otherwise.
  if (A.Contains(daAuthAgent) || !P.AuthKeyBasedEnabled()) {
    rbtAgent->setChecked(true);
  } else if (A.Contains(daKeyFile)) {
    edtFileName->setText(Q(P.KeyFile()));
    edtFilePassword->setText(Q(P.KeyPassword()));
    // The save box reflects whether the profile had a password stored.
    cbxSavePassword->setChecked(!P.KeyPassword().empty());
    rbtFile->setChecked(true);
  } else if (A.Contains(daToken)) {
    edtLibraryName->setText(Q(P.TokenLibrary()));
    // Opened quietly before FillTokens so that the tokens can be listed; a failure shows only as
    // the combo hint.
    OpenLibrary(true);
    FTokenModel = P.TokenModel();
    FTokenSerial = P.TokenSerial();
    FTokenChanged = false;
    FillTokens(true);
    // The PIN and the saved key's ID, fingerprint and label must be set before FillKeys(true) logs
    // in and searches for that key.
    edtTokenPIN->setText(Q(P.TokenPIN()));
    cbxSavePIN->setChecked(!P.TokenPIN().empty());
    FKeyFingerprint = P.TokenKeyFingerpring();
    FKeyID = P.TokenKeyID();
    FKeyLabel = P.TokenKeyLabel();
    FKeyChanged = false;
    FillKeys(true);
    // Checking the button last fires toggled and UpdateSourceControls; the lists are already
    // filled, so it only enables the controls.
    rbtToken->setChecked(true);
  }
  // Also needed for the agent case, where rbtAgent may already be checked and toggled would not
  // fire.
  UpdateSourceControls();
}

bool TfrmKeyChoose::ValidateChoice() {
  if (rbtFile->isChecked()) {
    const std::string Name = S(edtFileName->text());
    if (Name.empty() || !FileExists(Name)) {
      ShowError(this, Name.empty() ? std::string("No key file specified for key-based authentication")
                                   : FormatText("The key file \"%s\" could not be found", {Name}));
      btnFileBrowse->setFocus();
      return false;
    }
    const std::string Passphrase = S(edtFilePassword->text());
    const sftp::TPrivateKeyResult Key = sftp::LoadPrivateKeyFile(Name, Passphrase);
    // An encrypted key with an empty passphrase field is accepted, as the field's tooltip promises
    // a prompt at connect time; a non-empty wrong passphrase is rejected.
    if (Key.Ok() || (Key.Code == sftp::kKeyErrWrongPassphrase && Passphrase.empty())) return true;
    if (Key.Code == sftp::kKeyErrWrongPassphrase) {
      ShowError(this, "The specified passphrase is invalid for this key file");
      edtFilePassword->setFocus();
    } else {
      ShowError(this, KeyLoadErrorText(Key.Code));
      btnFileBrowse->setFocus();
    }
    return false;
  }
  if (rbtToken->isChecked()) {
    const std::string Library = S(edtLibraryName->text());
    std::string Error;
    // Checks run in order and only the first failure is reported; the PIN is not checked here.
    if (Library.empty()) Error = "PKCS#11 library file name not specified";
    else if (!FileExists(Library)) Error = FormatText("PKCS#11 library file not found:\r\n%s", {Library});
    else if (!TokenStorage->IsOpen()) Error = "The specified library is invalid PKCS#11 library";
    else if (!SelectedSlot()) Error = "No security token or smart card is selected";
    else if (cmbKey->currentIndex() < 0) Error = "No SSH key is selected";
    if (!Error.empty()) {
      ShowError(this, Error);
      return false;
    }
  }
  return true;
}

void TfrmKeyChoose::SaveTo(TDriveProfile& P) {
  P.SetAuthKeyBasedEnabled(false);
  TDriveAuthentications A = P.Authentications();
  if (rbtAgent->isChecked()) {
    A.Include(daAuthAgent);
  } else if (rbtFile->isChecked()) {
    A.Include(daKeyFile);
    P.SetKeyFile(S(edtFileName->text()));
    // The password is stored only when the save box is visible and checked; otherwise an empty
    // value is written, erasing any earlier saved one.
    P.SetKeyPassword(!cbxSavePassword->isHidden() && cbxSavePassword->isChecked() ? S(edtFilePassword->text()) : "");
  } else {
    A.Include(daToken);
    const sftp::TTokenSlot* Slot = SelectedSlot();
    // at() relies on ValidateChoice having required a selected key; the current item's data is its
    // FKeysMap index from FillKeys.
    const TKeyInfo& Info = FKeysMap.at(static_cast<std::size_t>(cmbKey->currentData().toInt()));
    P.SetTokenLibrary(S(edtLibraryName->text()));
    // Model and serial are stored rather than the slot id, matching how FillTokens reselects the
    // saved token.
    P.SetTokenModel(Slot ? Slot->Model : "");
    P.SetTokenSerial(Slot ? Slot->Serial : "");
    P.SetTokenPIN(!cbxSavePIN->isHidden() && cbxSavePIN->isChecked() ? S(edtTokenPIN->text()) : "");
    P.SetTokenKeyID(Info.ID);
    P.SetTokenKeyFingerpring(Info.Fingerprint);
    // The label is read again from the token, without the fingerprint the list shows.
    std::string Label;
    try {
      if (Slot) {
        // A fresh session logs in again with the current PIN; any failure leaves the label empty
        // instead of blocking the save.
        sftp::TPkcs11Session Session(TokenStorage, Slot->SlotId);
        Session.Login(S(edtTokenPIN->text()));
        for (const sftp::TTokenKey& K : Session.PrivateKeys())
          if (K.IdHex() == Info.ID && KeyFingerprintText(K.Public.Md5()) == Info.Fingerprint)
            Label = KeyDisplayName(K, true);
      }
    } catch (const std::exception&) {
      Label.clear();
    }
    P.SetTokenKeyLabel(Label);
  }
  P.SetAuthentications(A);
}

bool TfrmKeyChoose::Execute(TDriveProfile& Profile) {
  LoadFrom(Profile);
  // Cancel returns before SaveTo, so Profile stays untouched.
  if (exec() != QDialog::Accepted) return false;
  SaveTo(Profile);
  return true;
}

}  // namespace ferrodisk
