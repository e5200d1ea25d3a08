/*
 * Builds the credential dialog and the two entry points that run it for a server or for a proxy.
 * Both go through RunPasswordDialog, where the only difference is the label of the server row. It
 * fills the form from the caller's values and writes them back only on OK.
 */
#include "ui/fPassword.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "base/uGlobals.h"
#include "base/uResources.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

TfrmPassword::TfrmPassword(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmPassword");
  setWindowTitle(QString::fromUtf8(SAppTitle));
  txtProfile = Named(new TEllipsisLabel(this), "txtProfile");
  txtServer = Named(new TEllipsisLabel(this), "txtServer");
  lblServer = Named(new QLabel("Server:", this), "lblServer");
  edtUserName = Named(new QLineEdit(this), "edtUserName");
  lblUserName = BuddyLabel("lblUserName", "User &name:", edtUserName, this);
  edtPassword = PasswordEdit("edtPassword", this);
  cbxSavePassword = Named(new QCheckBox("&Save password", this), "cbxSavePassword");
  // The save option is shown only when the global SavePasswords setting allows it.
  cbxSavePassword->setVisible(SavePasswords);
  auto* Form = new QFormLayout;
  Form->addRow(Named(new QLabel("Profile:", this), "lblProfile"), txtProfile);
  Form->addRow(lblServer, txtServer);
  Form->addRow(lblUserName, edtUserName);
  Form->addRow(BuddyLabel("lblPassword", "&Password:", edtPassword, this), edtPassword);
  // An empty label keeps the check box in the field column, under the edits.
  Form->addRow(QString(), cbxSavePassword);
  // The labels' right edges line up, so "Proxy:" sits where "Server:" did.
  Form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addWidget(OkCancelButtons(this));
  setMinimumWidth(360);
}

namespace {

bool RunPasswordDialog(bool Proxy, const std::string& Profile, const std::string& Server, std::string& UserName,
                       std::string& Password, bool& SavePassword, QWidget* Parent) {
  // Cleared before the dialog runs, so a Cancel always reports that nothing is to be saved.
  SavePassword = false;
  TfrmPassword Form(Parent);
  if (Proxy) Form.lblServer->setText("Proxy:");
  Form.txtProfile->SetFullText(Q(Profile));
  Form.txtServer->SetFullText(Q(Server));
  Form.edtUserName->setText(Q(UserName));
  Form.edtPassword->setText(Q(Password));
  (UserName.empty() ? Form.edtUserName : Form.edtPassword)->setFocus();
  if (Form.exec() != QDialog::Accepted) return false;
  UserName = S(Form.edtUserName->text());
  Password = S(Form.edtPassword->text());
  // A hidden check box counts as unchecked, so saving needs both the setting and the user's
  // choice.
  SavePassword = !Form.cbxSavePassword->isHidden() && Form.cbxSavePassword->isChecked();
  return true;
}

}  // namespace

bool ShowPasswordDialog(const std::string& Profile, const std::string& Server, std::string& UserName,
                        std::string& Password, bool& SavePassword, QWidget* Parent) {
  return RunPasswordDialog(false, Profile, Server, UserName, Password, SavePassword, Parent);
}

bool ShowProxyPasswordDialog(const std::string& Profile, const std::string& Server, std::string& UserName,
                             std::string& Password, bool& SavePassword, QWidget* Parent) {
  return RunPasswordDialog(true, Profile, Server, UserName, Password, SavePassword, Parent);
}

}  // namespace ferrodisk
