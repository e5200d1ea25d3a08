/*
 * Asks for the PIN of a key on a PKCS#11 token and checks it against the token while the dialog is
 * open. VerifyToken loads the shared library on first use and finds the slot whose model and
 * serial match. It then opens a session, logs in with the typed PIN and looks for a private key
 * whose MD5 fingerprint text equals FKeyID. It sets FTokenFound, FKeyFound and the two status
 * fields. Verification runs from ShowTokenPINDialog before exec, from the timer, on leaving the
 * PIN field, on slot events and on OK. btnOKClick accepts only when both flags are true.
 */
#include "ui/fTokenPassword.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "base/uGlobals.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "sftp/Pkcs11.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

TfrmTokenPassword::TfrmTokenPassword(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmTokenPassword");
  setWindowTitle(QString::fromUtf8(SAppTitle));
  txtProfile = Named(new TEllipsisLabel(this), "txtProfile");
  txtServer = Named(new TEllipsisLabel(this), "txtServer");
  edtUserName = Named(new QLineEdit(this), "edtUserName");
  auto* Group = Named(new QGroupBox("Security Token or Smart Card", this), "grpToken");
  edtLibrary = Named(new QLineEdit(Group), "edtLibrary");
  edtToken = Named(new QLineEdit(Group), "edtToken");
  edtKey = Named(new QLineEdit(Group), "edtKey");
  for (QLineEdit* E : {edtLibrary, edtToken, edtKey}) {
    E->setReadOnly(true);
    E->setFocusPolicy(Qt::NoFocus);  // Tab goes from the PIN to the buttons
  }
  edtPIN = PasswordEdit("edtPIN", Group);
  cbxSavePIN = Named(new QCheckBox("&Save PIN", Group), "cbxSavePIN");
  // The box always exists but is shown only when SavePasswords is set. While it is hidden,
  // ShowTokenPINDialog reports SavePIN as false.
  cbxSavePIN->setVisible(SavePasswords);
  tmrPinEntering = Named(new QTimer(this), "tmrPinEntering");
  // Single-shot and restarted by each edit, so a burst of keystrokes ends in one verification
  // rather than one per key.
  tmrPinEntering->setInterval(700);
  tmrPinEntering->setSingleShot(true);
  connect(tmrPinEntering, &QTimer::timeout, this, [this] { VerifyToken(); });
  // textEdited fires only for typing, not for setText. Filling the PIN from code therefore starts
  // no timer.
  connect(edtPIN, &QLineEdit::textEdited, this, [this] { tmrPinEntering->start(); });
  edtPIN->installEventFilter(this);

  auto* Pin = new QHBoxLayout;
  Pin->addWidget(edtPIN, 1);
  Pin->addWidget(cbxSavePIN);
  auto* Inner = new QFormLayout(Group);
  Inner->addRow("PKCS#11 Library:", edtLibrary);
  Inner->addRow("Token or Card:", edtToken);
  Inner->addRow(BuddyLabel("lblPIN", "&PIN:", edtPIN, Group), Pin);
  Inner->addRow("Key:", edtKey);
  auto* Form = new QFormLayout;
  Form->addRow(Named(new QLabel("Profile:", this), "lblProfile"), txtProfile);
  Form->addRow(Named(new QLabel("Server:", this), "lblServer"), txtServer);
  Form->addRow(BuddyLabel("lblUserName", "User &name:", edtUserName, this), edtUserName);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addWidget(Group);
  Layout->addWidget(OkCancelButtons(this, [this] { btnOKClick(); }));
  setMinimumWidth(480);
  // Shared because the slot monitor made in OpenStorage is given the same library.
  TokenStorage = std::make_shared<sftp::TPkcs11Library>();
}

TfrmTokenPassword::~TfrmTokenPassword() {
  // The monitor is reset first, since it was given the library and calls back into this dialog.
  // Only then is the library closed.
  FMonitor.reset();
  TokenStorage->Close();
}

std::string TfrmTokenPassword::PKCS11Library() const { return S(edtLibrary->text()); }
void TfrmTokenPassword::SetPKCS11Library(const std::string& Value) { edtLibrary->setText(Q(Value)); }

bool TfrmTokenPassword::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edtPIN && Event->type() == QEvent::FocusOut) {
    // Stopping the pending timer keeps the same PIN from being verified a second time when it
    // fires.
    tmrPinEntering->stop();
    VerifyToken();
  }
  return QDialog::eventFilter(Watched, Event);
}

bool TfrmTokenPassword::OpenStorage() {
  // The library is loaded once. A failed load keeps nothing, so the next verification tries again.
  if (TokenStorage->IsOpen()) return true;
  try {
    TokenStorage->Open(PKCS11Library());
  } catch (const std::exception&) {
    // The load error's text is dropped; VerifyToken shows a fixed message instead.
    return false;
  }
  // Insertion and removal of tokens come back here on the main thread.
  FMonitor = std::make_unique<sftp::TSlotMonitor>(
      TokenStorage,
      [this](std::function<void()> Call) { QMetaObject::invokeMethod(this, std::move(Call), Qt::QueuedConnection); },
      [this](CK_SLOT_ID, bool) { QMetaObject::invokeMethod(this, [this] { VerifyToken(); }, Qt::QueuedConnection); });
  return true;
}

void TfrmTokenPassword::KeyNotFound() {
  edtKey->setText(Q(FormatText("(\"%s\" key could not be found)", {FKeyLabel})));
  FKeyFound = false;
}

void TfrmTokenPassword::VerifyToken() {
  if (!OpenStorage()) {
    edtToken->setText("(failed to load the PKCS#11 library)");
    FTokenFound = false;
    KeyNotFound();
    return;
  }
  std::vector<sftp::TTokenSlot> Slots;
  try {
    Slots = TokenStorage->TokenSlots();
  } catch (const std::exception&) {
  }
  const sftp::TTokenSlot* Slot = nullptr;
  for (const sftp::TTokenSlot& S : Slots)
    if (S.Model == FTokenModel && S.Serial == FTokenSerial) {
      Slot = &S;
      break;
    }
  if (!Slot) {
    edtToken->setText(Q(FormatText("(\"%s, s/n %s\" could not be found)", {FTokenModel, FTokenSerial})));
    FTokenFound = false;
    KeyNotFound();
    return;
  }
  std::unique_ptr<sftp::TPkcs11Session> Session;
  try {
    Session = std::make_unique<sftp::TPkcs11Session>(TokenStorage, Slot->SlotId);
  } catch (const std::exception&) {
    edtToken->setText(QString::asprintf("(failed to access the token or smart card in slot #%d)", Slot->SlotIndex));
    FTokenFound = false;
    KeyNotFound();
    return;
  }
  edtToken->setText(Q(Slot->Description()));
  // From here the token counts as found even if login or the key search fails. Only FKeyFound
  // reflects those.
  FTokenFound = true;
  try {
    Session->Login(S(edtPIN->text()));
  } catch (const std::exception& E) {
    // The login exception's text is shown in parentheses in the key field.
    edtKey->setText(Q("(" + std::string(E.what()) + ")"));
    FKeyFound = false;
    return;  // the session's end logs out and closes it: no login outlives a verification
  }
  try {
    // Every private key is compared and any match sets the flag. An error while listing the keys
    // leaves it false.
    FKeyFound = false;
    for (const sftp::TTokenKey& Key : Session->PrivateKeys())
      if (KeyFingerprintText(Key.Public.Md5()) == FKeyID) FKeyFound = true;
  } catch (const std::exception&) {
    FKeyFound = false;
  }
  if (FKeyFound) edtKey->setText(Q(FKeyLabel + " (" + FKeyID + ")"));
  else KeyNotFound();
}

void TfrmTokenPassword::btnOKClick() {
  // A PIN typed and confirmed at once is verified now, not 700 ms later.
  if (tmrPinEntering->isActive()) {
    tmrPinEntering->stop();
    VerifyToken();
  }
  // The token is checked before the key, so with both missing only the token error appears. Each
  // refusal keeps the dialog open for another try.
  if (!FTokenFound) {
    ShowError(this, FormatText("The security token or smart card \"%s, s/n %s\" could not be found",
                               {FTokenModel, FTokenSerial}));
    return;
  }
  if (!FKeyFound) {
    ShowError(this, FormatText("The SSH key \"%s\" could not be found on the token", {FKeyLabel}));
    return;
  }
  accept();
}

bool ShowTokenPINDialog(const std::string& Profile, const std::string& Server, const std::string& TokenLibrary,
                        const std::string& TokenModel, const std::string& TokenSerial, const std::string& KeyID,
                        const std::string& KeyLabel, std::string& UserName, std::string& PIN, bool& SavePIN,
                        QWidget* Parent) {
  // Cleared first so that Cancel returns SavePIN as false.
  SavePIN = false;
  TfrmTokenPassword Form(Parent);
  Form.txtProfile->SetFullText(Q(Profile));
  Form.txtServer->SetFullText(Q(Server));
  Form.edtUserName->setText(Q(UserName));
  Form.edtPIN->setText(Q(PIN));
  // The box starts checked exactly when a PIN was passed in.
  Form.cbxSavePIN->setChecked(!PIN.empty());
  Form.SetPKCS11Library(TokenLibrary);
  Form.SetTokenModel(TokenModel);
  Form.SetTokenSerial(TokenSerial);
  Form.SetKeyID(KeyID);
  Form.SetKeyLabel(KeyLabel);
  (UserName.empty() ? Form.edtUserName : Form.edtPIN)->setFocus();
  // The PIN set above raised no textEdited, so one verification here shows the token and key
  // status as soon as the dialog opens.
  Form.VerifyToken();
  if (Form.exec() != QDialog::Accepted) return false;
  UserName = S(Form.edtUserName->text());
  PIN = S(Form.edtPIN->text());
  // isHidden is used rather than isVisible because the dialog is already closed after exec, which
  // would make isVisible false in every case.
  SavePIN = !Form.cbxSavePIN->isHidden() && Form.cbxSavePIN->isChecked();
  return true;
}

}  // namespace ferrodisk
