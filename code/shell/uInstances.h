// Instance coordination: the processes of one user find each other through hidden instance
// windows with well-known class names and talk by posted messages. A main instance and any
// number of profile instances; "stop" asks a profile instance to finish; the launcher ("start"
// with "fork") spawns a profile instance and waits for its verdict.
//
// Everything here runs on the process's main thread, which must also pump the instance window's
// messages: PumpInstanceMessages from its loop, or whenever InstanceMessageFd turns readable
// (a socket notifier in an event loop).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/InstanceWindow.h"

namespace ferrodisk {

inline constexpr unsigned CM_CLOSE_INSTANCE = WM_USER;       // finish the instance
inline constexpr unsigned CM_POPUP_INSTANCE = WM_USER + 1;   // bring the main window up
inline constexpr unsigned CM_LAUNCHER_RESULT = WM_USER + 2;  // lParam: 0 online, 15 failed

inline constexpr char SLauncherClassName[] = "Ferrodisk Launcher";

// The state of one in-use search.
struct TCheckProfileRec {
  std::string ProfileName;  // empty: any instance
  bool Found = false;
  TWindowHandle Wnd = 0;
};

// "Ferrodisk [<user>]" and "Ferrodisk [<user>] Profile", formed once per process.
const std::string& MainInstanceClassName();
const std::string& ProfileInstanceClassName();

bool IsMainInstanceRunning();
void PopupMainInstance();
// Sets the title of this process's instance window, or creates a main-instance window.
// Failures are silent: the process then runs on unseen by others.
void RegisterMainInstance(const std::string& Title);
void RegisterProfileInstance(const std::string& Name);
// This process's instance window; 0 when there is none.
TWindowHandle InstanceWindowHandle();

// Where the instance window forwards CM_POPUP_INSTANCE and CM_CLOSE_INSTANCE: the main window
// sets it at creation and clears it (empty function) at destruction. Called on the main thread
// from the message pump.
using TInstanceTarget = std::function<void(unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam)>;
void SetInstanceTarget(TInstanceTarget Target);

// Whether a main or profile instance window titled Name (ignoring case) exists; an empty Name
// matches any instance window. Rec receives the first match when given.
bool IsProfileInUse(const std::string& Name, TCheckProfileRec* Rec = nullptr);
void PopupProfileInstance(const std::string& Name);
// Posts CM_CLOSE_INSTANCE to the profile instance of Name; false when there is none.
bool CloseProfileInstance(const std::string& Name);
// True once no profile instance of Name is left; false after TimeoutSeconds.
bool WaitProfileClosed(const std::string& Name, int TimeoutSeconds);

// The "stop" command; returns the exit code.
int StopProfileInstance(const std::string& Name);
// "start" with "fork": runs a profile instance of this program and waits for its report;
// returns the exit code.
int ForkProfileInstance(const std::string& Name);
// In a profile instance started by a launcher: reports Code (0 online, 15 failed) to it.
void NotifyLauncher(int Code);

// The "timeout" switch: an integer 0 to 300, else 300.
int CommandLineTimeoutSeconds();

// Destroys this process's instance window and unregisters the instance classes. Also runs by
// itself when the process ends normally.
void FinalizeInstances();

}  // namespace ferrodisk
