/*
 * Asks for the user name and the passphrase of a key file before a key-based login, and keeps the
 * dialog open until the key actually loads with what was typed. ShowFilePasswordDialog builds the
 * dialog, passes the prompt's data to Init, runs it modally and, on OK, copies the fields back to
 * the caller. Init sets FNeedKeyPassword, which btnOKClick later reads to decide whether the field
 * holds a passphrase, so Init must run before the dialog is shown.
 */
#include "ui/fFilePassword.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "base/uGlobals.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "sftp/PrivateKey.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

TfrmFilePassword::TfrmFilePassword(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmFilePassword");
  setWindowTitle(QString::fromUtf8(SAppTitle));
  txtProfile = Named(new TEllipsisLabel(this), "txtProfile");
  txtServer = Named(new TEllipsisLabel(this), "txtServer");
  edtUserName = Named(new QLineEdit(this), "edtUserName");
  edtKeyFile = Named(new QLineEdit(this), "edtKeyFile");
  edtKeyFile->setReadOnly(true);
  edtPassword = PasswordEdit("edtPassword", this);
  cbxSavePassword = Named(new QCheckBox("&Save password", this), "cbxSavePassword");
  // The save box is visible only when the global SavePasswords allows saving;
  // ShowFilePasswordDialog checks isHidden, so a hidden box never reports a save.
  cbxSavePassword->setVisible(SavePasswords);
  auto* Form = new QFormLayout;
  Form->addRow(Named(new QLabel("Profile:", this), "lblProfile"), txtProfile);
  Form->addRow(Named(new QLabel("Server:", this), "lblServer"), txtServer);
  Form->addRow(BuddyLabel("lblUserName", "User &name:", edtUserName, this), edtUserName);
  Form->addRow(BuddyLabel("lblKeyFile", "&Key file:", edtKeyFile, this), edtKeyFile);
  Form->addRow(BuddyLabel("lblPassword", "&Password:", edtPassword, this), edtPassword);
  Form->addRow(QString(), cbxSavePassword);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addWidget(OkCancelButtons(this, [this] { btnOKClick(); }));
  setMinimumWidth(400);
}

void TfrmFilePassword::Init(const std::string& Profile, const std::string& Server, const std::string& KeyFile,
                            bool NeedKeyPassword, const std::string& UserName, const std::string& Password) {
  // Kept for btnOKClick, because once the field shows the caption its text cannot tell a
  // passphrase from the caption.
  FNeedKeyPassword = NeedKeyPassword;
  setWindowTitle(QString::fromUtf8(SAppTitle));
  txtProfile->SetFullText(Q(Profile));
  txtServer->SetFullText(Q(Server));
  edtUserName->setText(Q(UserName));
  edtKeyFile->setText(Q(KeyFile));
  if (NeedKeyPassword) {
    edtPassword->setText(Q(Password));
  } else {
    // For an unencrypted key the password field turns into a disabled caption; normal echo makes
    // the caption readable instead of masked.
    edtPassword->setEchoMode(QLineEdit::Normal);
    edtPassword->setText("(not needed)");
    edtPassword->setEnabled(false);
    cbxSavePassword->setEnabled(false);
  }
  (UserName.empty() || !NeedKeyPassword ? edtUserName : edtPassword)->setFocus();
}

void TfrmFilePassword::RetypePassword() {
  // What is typed next replaces the passphrase that failed.
  if (!edtPassword->isEnabled()) return;
  edtPassword->setFocus();
  edtPassword->selectAll();
}

void TfrmFilePassword::btnOKClick() {
  // "(not needed)" is a caption, never a passphrase.
  const std::string Passphrase = FNeedKeyPassword ? S(edtPassword->text()) : std::string();
  try {
    // The key is loaded only to prove that the passphrase opens it; the loaded key is dropped at
    // the end of the block, and the caller receives the typed text instead.
    const sftp::TPrivateKeyResult Key = sftp::LoadPrivateKeyFile(S(edtKeyFile->text()), Passphrase);
    if (!Key.Ok()) {
      // Both failure paths show the reason, return without accept and put focus back on the
      // passphrase, so a wrong passphrase can be retyped at once.
      ShowError(this, KeyLoadErrorText(Key.Code));
      RetypePassword();
      return;
    }
  } catch (const std::exception& E) {
    ShowError(this, std::string("Failed to load the key file. Reason:\r\n") + E.what());
    RetypePassword();
    return;
  }
  accept();
}

bool ShowFilePasswordDialog(const std::string& Profile, const std::string& Server, const std::string& KeyFile,
                            bool NeedKeyPassword, std::string& UserName, std::string& Password, bool& SavePassword,
                            QWidget* Parent) {
  // Reset first, so Cancel and the unencrypted-key case both report "don't save".
  SavePassword = false;
  TfrmFilePassword Form(Parent);
  Form.Init(Profile, Server, KeyFile, NeedKeyPassword, UserName, Password);
  // Cancel leaves UserName and Password exactly as the caller passed them.
  if (Form.exec() != QDialog::Accepted) return false;
  UserName = S(Form.edtUserName->text());
  if (NeedKeyPassword) {
    Password = S(Form.edtPassword->text());
    SavePassword = !Form.cbxSavePassword->isHidden() && Form.cbxSavePassword->isChecked();
  }
  return true;
}

}  // namespace ferrodisk
