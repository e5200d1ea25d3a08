/*
 * Shows one server question of a keyboard-interactive login together with the profile, the server
 * and the attempt count, and returns the typed answer. Execute builds a new dialog for each
 * prompt, fills it, runs it modally and copies the answer out only on OK.
 */
#include "ui/fKeyboardInteractive.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {
// A printf pattern that Execute fills with Attempt and Attempts, so 2 and 3 give "... Attempt #2
// of 3."; the constructor shows it unfilled until then.
constexpr char SAttempt[] = "Keyboard-Interactive Authentication. Attempt #%d of %d.";
}

TfrmKeyboardInteractive::TfrmKeyboardInteractive(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmKeyboardInteractive");
  setWindowTitle("Ferrodisk");
  txtProfile = Named(new TEllipsisLabel(this), "txtProfile");
  txtServer = Named(new TEllipsisLabel(this), "txtServer");
  lblAttempt = Named(new QLabel(SAttempt, this), "lblAttempt");
  lblPrompt = Named(new QLabel(this), "lblPrompt");
  // Plain text, so any markup in the server's prompt is displayed literally rather than rendered.
  lblPrompt->setTextFormat(Qt::PlainText);
  lblPrompt->setWordWrap(true);
  edtResponse = Named(new QLineEdit(this), "edtResponse");
  auto* Form = new QFormLayout;
  Form->addRow(Named(new QLabel("Profile:", this), "lblProfile"), txtProfile);
  Form->addRow(Named(new QLabel("Server:", this), "lblServer"), txtServer);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addWidget(lblAttempt);
  Layout->addWidget(lblPrompt);
  Layout->addWidget(edtResponse);
  Layout->addWidget(OkCancelButtons(this));
  setMinimumWidth(380);
  edtResponse->setFocus();
}

bool TfrmKeyboardInteractive::Execute(const std::string& Profile, const std::string& Server, int Attempt,
                                      int Attempts, const std::string& Prompt, bool ShowResponse,
                                      std::string& Response, QWidget* Parent) {
  // Cleared first, so Cancel returns an empty Response.
  Response.clear();
  TfrmKeyboardInteractive Form(Parent);
  Form.txtProfile->SetFullText(Q(Profile));
  Form.txtServer->SetFullText(Q(Server));
  Form.lblAttempt->setText(QString::asprintf(SAttempt, Attempt, Attempts));
  Form.lblPrompt->setText(Q(Prompt));
  Form.edtResponse->setEchoMode(ShowResponse ? QLineEdit::Normal : QLineEdit::Password);
  if (Form.exec() != QDialog::Accepted) return false;
  Response = S(Form.edtResponse->text());
  return true;
}

}  // namespace ferrodisk
