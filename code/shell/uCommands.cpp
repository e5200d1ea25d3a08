// Placeholders for routines that other units provide; see uCommands.h.
#include "uCommands.h"

#include <cstdio>
#include <cstdlib>

#include "uLog.h"
#include "uResources.h"

namespace ferrodisk {

namespace {

[[noreturn]] void NotAvailable(const char* Routine) {
  std::string Text = std::string(Routine) + " is not available in this build";
  LogError(Text);
  std::fprintf(stderr, "%s: %s\n", SAppTitle, Text.c_str());
  std::exit(2);
}

}  // namespace

#define FD_PLACEHOLDER __attribute__((weak))

FD_PLACEHOLDER bool CmdIsMainInstanceRunning() { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER void CmdPopupMainInstance() { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER void CmdRegisterMainInstance() { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER bool CmdIsProfileInUse(const std::string&) { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER void CmdPopupProfileInstance(const std::string&) { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER void CmdRegisterProfileInstance(const std::string&) { NotAvailable("Instance coordination"); }
FD_PLACEHOLDER int CmdStopProfileInstance(const std::string&) { NotAvailable("Command \"stop\""); }
FD_PLACEHOLDER int CmdForkProfileInstance(const std::string&) { NotAvailable("Command \"start\" with \"fork\""); }
FD_PLACEHOLDER int CmdCreateProfile() { NotAvailable("Command \"new\""); }
FD_PLACEHOLDER int CmdChangeProfile() { NotAvailable("Command \"set\""); }
FD_PLACEHOLDER int CmdDeleteProfile() { NotAvailable("Command \"delete\""); }
FD_PLACEHOLDER void CmdListProfiles() { NotAvailable("The profile folder"); }
FD_PLACEHOLDER bool CmdFindProfile(const std::string&) { NotAvailable("The profile folder"); }
FD_PLACEHOLDER int CmdRunApplication(bool) { NotAvailable("The main window"); }

FD_PLACEHOLDER void CmdShowErrorBox(const std::string& Text) {
  std::fprintf(stderr, "%s: %s\n", SAppTitle, Text.c_str());
  std::fflush(stderr);
}

}  // namespace ferrodisk
