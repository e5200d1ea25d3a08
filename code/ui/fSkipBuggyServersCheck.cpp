/*
 * Confirms a request to skip the buggy servers check, built like the read-only notice on
 * TfrmNotice. "Perform the check" rejects the dialog and "Skip the check" accepts it, so Execute
 * returns true only when the check is to be skipped.
 */
#include "ui/fSkipBuggyServersCheck.h"

#include <QPushButton>

#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {
constexpr char SQuestion[] =
    "You ask to skip the buggy servers check. It's highly NOT recommended to skip the check as this can result in "
    "damage to your data located on the server.\r\n\r\nAre you sure you really want to skip the buggy servers "
    "check and continue?";
}

TfrmSkipBuggyServersCheck::TfrmSkipBuggyServersCheck(QWidget* Parent)
    : TfrmNotice("frmSkipBuggyServersCheck", "Skip Buggy Servers Check", SQuestion, Parent) {
  btnPerform = Named(new QPushButton("Perform the check", this), "btnPerform");
  btnSkip = Named(new QPushButton("Skip the check", this), "btnSkip");
  connect(btnPerform, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(btnSkip, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
}

void TfrmSkipBuggyServersCheck::Init(const TDriveProfile& Profile, bool Default) {
  // Perform takes the place Agree has in the read-only notice, and Skip takes Cancel's. Default
  // false makes Perform the button the countdown presses.
  TfrmNotice::Init(Profile, btnPerform, btnSkip, Default ? btnSkip : btnPerform, 150);
}

bool TfrmSkipBuggyServersCheck::Execute(const TDriveProfile& Profile, bool Default, QWidget* Parent) {
  TfrmSkipBuggyServersCheck Form(Parent);
  Form.Init(Profile, Default);
  return Form.exec() == QDialog::Accepted;
}

}  // namespace ferrodisk
