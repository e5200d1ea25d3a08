/*
 * Builds the forced read-only notice on top of TfrmNotice. The constructor adds Agree and Cancel
 * buttons that end the dialog as accepted or rejected. Init hands both buttons to the base,
 * together with the profile and the chosen default. Execute runs a one-off modal instance and
 * turns its result into a bool.
 */
#include "ui/fReadOnlyNotify.h"

#include <QPushButton>

#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {
constexpr char SQuestion[] =
    "You are connecting to a server which is not fully compatible with Ferrodisk. In order to prevent data loss "
    "on this server, Ferrodisk mounts the drive in read-only mode.\r\n\r\nClick the \"Agree\" button to continue "
    "in read-only mode, click the \"Cancel\" button to drop the connection.";
}

TfrmReadOnlyNotify::TfrmReadOnlyNotify(QWidget* Parent)
    : TfrmNotice("frmReadOnlyNotify", "Forced Read Only", SQuestion, Parent) {
  btnAgree = Named(new QPushButton("Agree", this), "btnAgree");
  btnCancel = Named(new QPushButton("Cancel", this), "btnCancel");
  // Agree maps to Accepted, which Execute reports as true; Cancel maps to Rejected.
  connect(btnAgree, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
}

void TfrmReadOnlyNotify::Init(const TDriveProfile& Profile, bool Default) {
  // Default true makes Agree the button the countdown presses; false makes it Cancel.
  TfrmNotice::Init(Profile, btnAgree, btnCancel, Default ? btnAgree : btnCancel, 100);
}

bool TfrmReadOnlyNotify::Execute(const TDriveProfile& Profile, bool Default, QWidget* Parent) {
  TfrmReadOnlyNotify Form(Parent);
  Form.Init(Profile, Default);
  return Form.exec() == QDialog::Accepted;
}

}  // namespace ferrodisk
