// The hand-over of the user interface's routines to the shell.
#include "shell/uCommands.h"

#include <cstdio>
#include <cstdlib>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"

namespace ferrodisk {

namespace {
TUserInterface gUi;
}  // namespace

void SetUserInterface(const TUserInterface& Ui) {
  gUi = Ui;
  if (Ui.ShowErrorBox) SetCommandLineErrorBox(Ui.ShowErrorBox);
}

int RunUserInterface(bool ConnectOnStart) {
  if (gUi.RunApplication) return gUi.RunApplication(ConnectOnStart);
  std::string Text = "The main window is not available in this build";
  LogError(Text);
  std::fprintf(stderr, "%s: %s\n", SAppTitle, Text.c_str());
  std::exit(2);
}

}  // namespace ferrodisk
