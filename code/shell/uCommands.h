// The routines of other units that the main block calls, one per step it delegates.
// Each has a placeholder in uCommands.cpp that ends the process with exit code 2 and the line
// "<routine> is not available in this build" (stderr and log), so a missing piece never passes
// for success. The owning unit defines the same function; that definition replaces the
// placeholder when the program is linked (the executable takes every object of fd_shell and
// fd_ui, so the real one is always seen).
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
// application title and no owner. The default (no display, or no user interface linked) writes
// "Ferrodisk 2017: <text>" to stderr; the user interface replaces it like the routines above.
void CmdShowErrorBox(const std::string& Text);

}  // namespace ferrodisk
