/*
 * Carries out the command line. Help and version requests are answered before parsing, then the
 * command word chooses a main instance, profile instance, launcher, stop, profile edit or list.
 * Errors end the process through FailCommandLine. Instances register ExitProcedure with atexit so
 * the log is closed on exit.
 */
#include "shell/uMain.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "shell/uCmdInfo.h"
#include "shell/uCmdLine.h"
#include "shell/uCommands.h"

namespace ferrodisk {

namespace {

void ExitProcedure() {
  LogInfo("Finalizing the app");
  LogClose();
}

// Registers only once per process. If atexit fails, a later call tries again.
void RegisterExitProcedure() {
  static bool Registered = false;
  if (!Registered) Registered = std::atexit(ExitProcedure) == 0;
}

constexpr char SUnknownOption[] = "Unknown option \"%s\"; see ferrodisk --help";

int PrintText(const std::string& Text) {
  std::fputs(Text.c_str(), stdout);
  std::fflush(stdout);
  return ecSuccess;
}

[[noreturn]] void FailMissingProfile() {
  FailCommandLine(ecMissingParameter, FormatText(SParameterMissing, {"profile"}));
}

// When a main instance already runs, it is brought forward and this process returns 5 without
// opening the log.
int RunMainInstance() {
  if (CmdIsMainInstanceRunning()) {
    CmdPopupMainInstance();
    return ecAlreadyRunning;
  }
  LogOpen();
  ConfigureDump();
  CmdRegisterMainInstance();
  RegisterExitProcedure();
  CmdListProfiles();
  return RunUserInterface(false);
}

// The window is registered before the profile lookup, so a second start of the same name in the
// meantime already sees it in use.
int RunProfileInstance(const std::string& Name) {
  if (SameText(Name, SDefaultBaseName))
    FailCommandLine(ecInvalidParameter, FormatText(SParameterInvalid, {"profile"}));
  if (CmdIsProfileInUse(Name)) {
    CmdPopupProfileInstance(Name);
    return ecAlreadyRunning;
  }
  CmdRegisterProfileInstance(Name);
  RegisterExitProcedure();
  LogOpen(Name);
  LogInfo(CommandLineText());
  ConfigureDump(Name);
  if (!CmdFindProfile(Name)) FailCommandLine(ecProfileNotFound, FormatText(SProfileNotFound, {Name}));
  return RunUserInterface(true);
}

// Profile editing refuses to run while a main instance exists. It registers a main window itself
// so that a main instance started meanwhile defers to it.
int RunProfileCommand(int (*Routine)()) {
  if (CmdIsMainInstanceRunning()) {
    CmdPopupMainInstance();
    return ecAlreadyRunning;
  }
  CmdRegisterMainInstance();
  LogOpen();
  return Routine();
}

}  // namespace

int RunProgram(int argc, char** argv) {
  // Help and version start nothing and touch no file.
  const std::vector<std::string> Args = argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  switch (InfoRequestOf(Args)) {
    case TInfoRequest::Help: return PrintText(UsageText());
    case TInfoRequest::Version: return PrintText(VersionText());
    case TInfoRequest::None: break;
  }
  ParseCommandLine(argc, argv);
  // An unknown long option is rejected before any command runs.
  if (!UnknownLongOption().empty())
    FailCommandLine(ecInvalidCommand, FormatText(SUnknownOption, {UnknownLongOption()}));
  if (!CommandMode) return RunMainInstance();
  if (CommandName == "start") {
    if (!HasSwitch("profile")) FailMissingProfile();
    if (HasSwitch("fork")) return CmdForkProfileInstance(SwitchValue("profile"));
    return RunProfileInstance(SwitchValue("profile"));
  }
  if (CommandName == "stop") {
    if (!HasSwitch("profile")) FailMissingProfile();
    return CmdStopProfileInstance(SwitchValue("profile"));
  }
  if (CommandName == "new") return RunProfileCommand(CmdCreateProfile);
  if (CommandName == "set") return RunProfileCommand(CmdChangeProfile);
  if (CommandName == "delete") return RunProfileCommand(CmdDeleteProfile);
  if (CommandName == "list") return ListProfilesFromCommandLine();
  FailCommandLine(ecInvalidCommand, FormatText(SInvalidCommand, {CommandName}));
}

}  // namespace ferrodisk
