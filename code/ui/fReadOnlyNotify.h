// "Forced Read Only": the server's software is known to damage data, so the drive may only be
// mounted read-only; Agree continues so, Cancel drops the connection.
#pragma once

#include "ui/fNotice.h"

namespace ferrodisk {

class TfrmReadOnlyNotify : public TfrmNotice {
 public:
  explicit TfrmReadOnlyNotify(QWidget* Parent = nullptr);
  void Init(const TDriveProfile& Profile, bool Default);
  // True when the user (or the countdown) agreed; Default picks the button the countdown presses.
  static bool Execute(const TDriveProfile& Profile, bool Default, QWidget* Parent = nullptr);

  QPushButton* btnAgree;
  QPushButton* btnCancel;
};

}  // namespace ferrodisk
