// "Server Key Validation": asks during a connection whether an untrusted server key may be
// accepted and stored as the trusted one. Decline has the focus, so Enter declines.
#pragma once

#include <QDialog>

#include "sftp/PublicKey.h"
#include "ui/uKeyDetails.h"

class QPushButton;

namespace ferrodisk {

class TfrmServerKeyCheck : public QDialog {
 public:
  explicit TfrmServerKeyCheck(QWidget* Parent = nullptr);
  // With no key nothing is filled in.
  void Init(const sftp::PublicKey* Key);
  // True only when the user pressed "Accept"; closing the dialog any other way declines.
  static bool Execute(const sftp::PublicKey& Key, QWidget* Parent = nullptr);

  QLabel* imgIcon;
  QLabel* lblQuestion;
  TKeyDetailLabels Details;
  QPushButton* btnAccept;
  QPushButton* btnDecline;
};

}  // namespace ferrodisk
