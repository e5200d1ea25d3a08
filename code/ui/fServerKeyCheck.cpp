/*
 * Shows a modal warning that lists an untrusted server key's details and asks whether to accept
 * it. The constructor puts a warning icon beside the question, the key detail labels from
 * CreateKeyDetailLabels in a form below, and Accept and Decline buttons at the bottom right. Init
 * fills the labels from the key. Execute runs a temporary instance and reports Accepted as true.
 */
#include "ui/fServerKeyCheck.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/uFormKit.h"

namespace ferrodisk {

TfrmServerKeyCheck::TfrmServerKeyCheck(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmServerKeyCheck");
  setWindowTitle("Server Key Validation");
  imgIcon = Named(new QLabel(this), "imgIcon");
  imgIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  imgIcon->setFixedSize(32, 32);
  lblQuestion = Named(new QLabel("An untrusted SSH server key has been received. The key details are specified "
                                 "below. Do you want to accept this key and store it as a trusted one?",
                                 this),
                      "lblQuestion");
  lblQuestion->setWordWrap(true);
  auto* Form = new QFormLayout;
  Details = CreateKeyDetailLabels(this, Form, false);
  btnAccept = Named(new QPushButton("Accept", this), "btnAccept");
  btnDecline = Named(new QPushButton("Decline", this), "btnDecline");
  // Accept never becomes the default when it gets focus, and Decline is the fixed default. So
  // Enter keeps pressing Decline even while Accept has the focus, and only a deliberate click or
  // Space accepts.
  btnAccept->setAutoDefault(false);
  btnDecline->setDefault(true);
  connect(btnAccept, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(btnDecline, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  auto* Top = new QHBoxLayout;
  Top->addWidget(imgIcon, 0, Qt::AlignTop);
  Top->addWidget(lblQuestion, 1);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(btnAccept);
  Buttons->addWidget(btnDecline);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Top);
  Layout->addLayout(Form);
  Layout->addLayout(Buttons);
  setMinimumWidth(520);
  btnDecline->setFocus();
}

void TfrmServerKeyCheck::Init(const sftp::PublicKey* Key) {
  // A null key leaves every detail label as the constructor made it.
  if (Key) ShowKeyDetails(Details, Key, true);
}

bool TfrmServerKeyCheck::Execute(const sftp::PublicKey& Key, QWidget* Parent) {
  TfrmServerKeyCheck Form(Parent);
  // Init gets the address of a reference here, so on this path it is never null.
  Form.Init(&Key);
  return Form.exec() == QDialog::Accepted;
}

}  // namespace ferrodisk
