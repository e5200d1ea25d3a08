// The routines of other units that the main block calls, one per step it delegates.
// The shell's own units define the instance and profile-editing routines. The user interface
// (code/ui) defines the last two; the shell does not link it, so the program hands them over at
// start with SetUserInterface (main.cpp).
#pragma once

#include <string>

namespace ferrodisk {

// Instance coordination.
bool CmdIsMainInstanceRunning();
void CmdPopupMainInstance();
// Creates this process's instance window with an empty title.
void CmdRegisterMainInstance();
bool CmdIsProfileInUse(const std::string& Name);
void CmdPopupProfileInstance(const std::string& Name);
// Creates the profile instance window titled Name.
void CmdRegisterProfileInstance(const std::string& Name);
// "stop": the exit code.
int CmdStopProfileInstance(const std::string& Name);
// "start" with "fork": the launcher's exit code.
int CmdForkProfileInstance(const std::string& Name);

// Command-line profile editing: "new", "set", "delete"; each returns the exit code.
int CmdCreateProfile();
int CmdChangeProfile();
int CmdDeleteProfile();

// The profile folder (created when missing): list every profile, or exactly the profile Name
// (false when it is not there).
void CmdListProfiles();
bool CmdFindProfile(const std::string& Name);

// The application object and the main window: sets the title, creates the main window
// (ConnectOnStart: a profile instance that connects as soon as the loop runs), runs the
// message loop and returns the exit code.
int CmdRunApplication(bool ConnectOnStart);

// Shows a command-line error or profile-editing result in a modal error box with the
// application title and no owner.
void CmdShowErrorBox(const std::string& Text);

struct TUserInterface {
  int (*RunApplication)(bool ConnectOnStart) = nullptr;
  void (*ShowErrorBox)(const std::string& Text) = nullptr;
};
void SetUserInterface(const TUserInterface& Ui);

// The registered CmdRunApplication. Without a user interface the process ends with exit code 2
// and "The main window is not available in this build" (stderr and log), so a missing piece
// never passes for success.
int RunUserInterface(bool ConnectOnStart);

}  // namespace ferrodisk
