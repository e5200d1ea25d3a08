/*
 * Edits a profile's proxy settings: SOCKS or HTTPS, the SOCKS version, HTTP authentication,
 * server, port and credentials. Execute loads the profile into the form, runs it modally and, on
 * OK, stores every field back. The port is checked both when its field is left and on OK.
 * Switching the kind swaps the customary port only while the field still holds the other kind's
 * one.
 */
#include "ui/fProxy.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "profiles/uProfiles.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"

namespace ferrodisk {

TfrmProxy::TfrmProxy(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmProxy");
  setWindowTitle("Proxy Settings");
  setProperty(kHelpFileProperty, "pg_advancedsettings.htm#connection-properties");
  setWindowFlag(Qt::WindowContextHelpButtonHint, true);
  rbtSocks = Named(new QRadioButton("SOC&KS", this), "rbtSocks");
  rbtHttp = Named(new QRadioButton("&HTTPS", this), "rbtHttp");
  cmbSocksVersion = Named(new QComboBox(this), "cmbSocksVersion");
  cmbSocksVersion->addItems({"SOCKS 4", "SOCKS 5"});
  cmbHttpAuth = Named(new QComboBox(this), "cmbHttpAuth");
  cmbHttpAuth->addItems({"None", "Basic", "Digest", "NTLM"});
  edtServer = Named(new QLineEdit(this), "edtServer");
  edtPort = NumericEdit("edtPort", this);
  edtPort->setMaximumWidth(70);
  btnPort = new TUpDown("btnPort", edtPort, 1, 65535, 1080, this);
  edtUserName = Named(new QLineEdit(this), "edtUserName");
  edtPassword = PasswordEdit("edtPassword", this);
  // SOCKS starts checked, which matches the 1080 given to the port control above.
  rbtSocks->setChecked(true);
  auto* G = new QGridLayout;
  G->addWidget(new QLabel("Proxy type:", this), 0, 0);
  G->addWidget(rbtSocks, 1, 0);
  G->addWidget(BuddyLabel("lblSocksVersion", "&version:", cmbSocksVersion, this), 1, 1);
  G->addWidget(cmbSocksVersion, 1, 2);
  G->addWidget(rbtHttp, 2, 0);
  G->addWidget(BuddyLabel("lblHttpAuth", "&authentication:", cmbHttpAuth, this), 2, 1);
  G->addWidget(cmbHttpAuth, 2, 2);
  G->addWidget(BuddyLabel("lblServer", "&Server:", edtServer, this), 3, 0);
  G->addWidget(edtServer, 3, 1, 1, 2);
  auto* PortRow = new QHBoxLayout;
  PortRow->addWidget(edtPort);
  PortRow->addWidget(btnPort);
  PortRow->addStretch();
  G->addWidget(BuddyLabel("lblPort", "&Port:", edtPort, this), 4, 0);
  G->addLayout(PortRow, 4, 1, 1, 2);
  G->addWidget(BuddyLabel("lblUserName", "&User name:", edtUserName, this), 5, 0);
  G->addWidget(edtUserName, 5, 1, 1, 2);
  G->addWidget(BuddyLabel("lblPassword", "Pass&word:", edtPassword, this), 6, 0);
  G->addWidget(edtPassword, 6, 1, 1, 2);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(G);
  // OK closes the dialog only when the port passes the check; otherwise the dialog stays open.
  Layout->addWidget(OkCancelButtons(this, [this] {
    if (CheckPort()) accept();
  }));
  // Only rbtSocks is watched: with two radio buttons, its toggled signal fires on every switch in
  // either direction.
  connect(rbtSocks, &QRadioButton::toggled, this, [this] { TypeChanged(); });
  CheckOnExit(edtPort, [this] { CheckPort(); });
}

bool TfrmProxy::Execute(TDriveProfile& Profile, QWidget* Parent) {
  TfrmProxy Form(Parent);
  Form.LoadProfile(Profile);
  if (Form.exec() != QDialog::Accepted) return false;
  Form.StoreProfile(Profile);
  return true;
}

// With 3128 in the field, choosing SOCKS changes it to 1080; a port such as 8080 is left alone.
void TfrmProxy::TypeChanged() {
  // The usual port of one kind follows the kind; a port chosen on purpose stays.
  if (rbtSocks->isChecked() && edtPort->text() == "3128") edtPort->setText("1080");
  else if (rbtHttp->isChecked() && edtPort->text() == "1080") edtPort->setText("3128");
}

bool TfrmProxy::CheckPort() { return CheckPortField(edtPort); }

void TfrmProxy::LoadProfile(const TDriveProfile& Profile) {
  // The port first: choosing the kind must not move a stored port.
  edtPort->setText(QString::number(Profile.ProxyPort()));
  // Checking HTTPS unchecks SOCKS and fires TypeChanged. For an HTTPS profile stored with port
  // 1080, that would turn the port into 3128, so the value read here is written back afterwards.
  const QString Port = edtPort->text();
  (Profile.ProxyType() == dpHTTPS ? rbtHttp : rbtSocks)->setChecked(true);
  edtPort->setText(Port);
  // A stored version above kSocksVersion5 selects the second entry; otherwise the value is used
  // directly as the index.
  cmbSocksVersion->setCurrentIndex(Profile.ProxySocksVersion() <= kSocksVersion5 ? Profile.ProxySocksVersion() : 1);
  // An authentication value beyond kProxyAuthNtlm falls back to the first entry, None.
  cmbHttpAuth->setCurrentIndex(Profile.ProxyHttpAuth() <= kProxyAuthNtlm ? Profile.ProxyHttpAuth() : 0);
  edtServer->setText(Q(Profile.ProxyServer()));
  edtUserName->setText(Q(Profile.ProxyUserName()));
  edtPassword->setText(Q(Profile.ProxyPassword()));
}

void TfrmProxy::StoreProfile(TDriveProfile& Profile) const {
  // The combo indexes are stored as the version and authentication values, the reverse of
  // LoadProfile.
  Profile.SetProxyType(rbtHttp->isChecked() ? dpHTTPS : dpSOCKS);
  Profile.SetProxySocksVersion(static_cast<std::uint8_t>(cmbSocksVersion->currentIndex()));
  Profile.SetProxyHttpAuth(static_cast<std::uint8_t>(cmbHttpAuth->currentIndex()));
  Profile.SetProxyServer(S(edtServer->text()));
  // The port comes from the up-down control's position rather than from the edit's text.
  Profile.SetProxyPort(static_cast<std::uint16_t>(btnPort->Position()));
  Profile.SetProxyUserName(S(edtUserName->text()));
  Profile.SetProxyPassword(S(edtPassword->text()));
}

}  // namespace ferrodisk
