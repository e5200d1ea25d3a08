// "Skip Buggy Servers Check": the user asked to skip the check of the server's software; this
// asks once more, and performs the check unless told otherwise.
#pragma once

#include "ui/fNotice.h"

namespace ferrodisk {

class TfrmSkipBuggyServersCheck : public TfrmNotice {
 public:
  explicit TfrmSkipBuggyServersCheck(QWidget* Parent = nullptr);
  void Init(const TDriveProfile& Profile, bool Default);
  // True when the check is to be skipped; Default picks the button the countdown presses.
  static bool Execute(const TDriveProfile& Profile, bool Default, QWidget* Parent = nullptr);

  QPushButton* btnPerform;
  QPushButton* btnSkip;
};

}  // namespace ferrodisk
