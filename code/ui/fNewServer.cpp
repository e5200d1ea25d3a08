/*
 * Shows the dialog that collects a new profile's name and server address, and checks them before
 * the caller creates the profile. The OK button runs btnOKClick, which checks the name for content
 * and uniqueness and splits the address at colons into a host and an optional port. It then
 * converts the host to its ASCII form, rejects characters other than letters, digits, hyphen and
 * dot, and asks the resolver. Execute runs the dialog modally and parses the accepted fields again
 * into the caller's outputs. The resolver is file-wide state that SetNameResolver swaps; when it
 * is empty, the system lookup is used.
 */
#include "ui/fNewServer.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QStringList>
#include <QVBoxLayout>

#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "sftp/ProxySocket.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"

namespace ferrodisk {

namespace {

// Empty by default, which makes btnOKClick fall back to SystemResolves.
TNameResolver GResolver;

bool SystemResolves(const std::string& Host) {
  // Any exception from the lookup counts as not resolving, so a failed lookup becomes the question
  // to the user rather than an error box.
  try {
    return !sftp::ResolveHost(Host, 22, true, false).empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Only ASCII letters, digits, hyphen and dot pass; a space, an underscore or any non-ASCII unit is
// rejected.
bool AllowedInHost(char16_t C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.';
}

// The first character of Host that may not stand in a server address, as UTF-8; empty when none.
std::string FirstBadCharacter(const std::string& Host) {
  for (const QChar C : Q(Host))
    if (!AllowedInHost(C.unicode())) return S(QString(C));
  return {};
}

}  // namespace

TNameResolver SetNameResolver(TNameResolver Resolver) {
  // Moving the old resolver out first hands it back to the caller, so it can be restored later by
  // another call.
  TNameResolver Old = std::move(GResolver);
  GResolver = std::move(Resolver);
  return Old;
}

TfrmNewServer::TfrmNewServer(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmNewServer");
  setWindowTitle("New Profile");
  setProperty(kHelpFileProperty, "pg_profiles.htm");
  edtProfileName = Named(new QLineEdit(this), "edtProfileName");
  edtServerAddress = Named(new QLineEdit(this), "edtServerAddress");
  auto* Form = new QFormLayout;
  Form->setRowWrapPolicy(QFormLayout::WrapAllRows);
  Form->addRow(BuddyLabel("lblProfileName", "New profile &name:", edtProfileName, this), edtProfileName);
  Form->addRow(BuddyLabel("lblServerAddress", "Host name or IP &address (and port if non-standard):", edtServerAddress,
                          this),
               edtServerAddress);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addWidget(OkCancelButtons(this, [this] {
    if (btnOKClick()) accept();
  }));
  setMinimumWidth(380);
}

bool TfrmNewServer::btnOKClick() {
  // Fail shows the message, moves focus to the offending field and returns false, so each check
  // can return through it.
  const auto Fail = [this](const std::string& Text, QLineEdit* Field) {
    ShowError(this, Text);
    Field->setFocus();
    return false;
  };
  const QString Name = edtProfileName->text().trimmed();
  if (Name.isEmpty()) return Fail("Profile name is required and cannot be only spaces", edtProfileName);
  if (!ProfileManager().IsUniqueName(S(Name))) return Fail("Profile with the specified name already exists", edtProfileName);
  const QString Address = edtServerAddress->text();
  if (Address.isEmpty()) return Fail("Server address is required", edtServerAddress);
  // KeepEmptyParts makes "host:" split into two parts with an empty second, so it fails the port
  // check instead of passing as a bare host.
  const QStringList Parts = Address.split(':', Qt::KeepEmptyParts);
  if (Parts.size() >= 3) return Fail("Server address must be specified in form <host or ip>[:port]", edtServerAddress);
  if (Parts.size() == 2) {
    bool Ok = false;
    const int Port = Parts[1].toInt(&Ok);
    // For "example.com:2222" the parts are example.com and 2222, which pass; a port of 0, 70000 or
    // letters fails here.
    if (!Ok || Port < 1 || Port > 65535) return Fail("Port number must be between 1 and 65535", edtServerAddress);
  }
  std::string Host = S(Parts[0]);
  try {
    // The converted name replaces Host only on success; on failure the text as typed goes on to
    // the character check.
    Host = sftp::AsciiHostName(Host);
  } catch (const std::exception&) {
    // Not convertible: the characters that keep it from being a host name are named below.
  }
  if (const std::string Bad = FirstBadCharacter(Host); !Bad.empty())
    return Fail(FormatText("Character \"%s\" is not allowed in a server addresses", {Bad}), edtServerAddress);
  // An unresolved host is not fatal: if the user answers Yes, the dialog is accepted anyway.
  if (!(GResolver ? GResolver(Host) : SystemResolves(Host))) {
    const std::string Question = FormatText(
        "Cannot resolve the server address: %s.\r\nAre you sure the address is entered correctly?", {Host});
    if (ShowQuestion(this, Question) != mrYes) {
      edtServerAddress->setFocus();
      return false;
    }
  }
  return true;
}

bool TfrmNewServer::Execute(std::string& ProfileName, std::string& ServerAddress, std::uint16_t& Port,
                            QWidget* Parent) {
  // The outputs are reset first, so a Cancel returns empty texts and port 22.
  ProfileName.clear();
  ServerAddress.clear();
  Port = 22;
  TfrmNewServer Form(Parent);
  if (Form.exec() != QDialog::Accepted) return false;
  // The name that was checked for uniqueness, without blanks around it.
  ProfileName = S(Form.edtProfileName->text().trimmed());
  // The address is split again the same way; on the OK path btnOKClick has already limited it to
  // at most two parts and a port from 1 to 65535.
  const QStringList Parts = Form.edtServerAddress->text().split(':', Qt::KeepEmptyParts);
  ServerAddress = S(Parts[0]);
  if (Parts.size() == 2) Port = static_cast<std::uint16_t>(Parts[1].toInt());
  return true;
}

}  // namespace ferrodisk
