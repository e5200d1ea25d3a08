/*
 * Lets processes of one user find each other through hidden instance windows whose class names
 * include the user's login name, and talk by posted messages. Each process owns at most one
 * instance window, kept in GInstanceWindow, and forwards popup and close requests from it to
 * GTarget. ForkProfileInstance creates a launcher window and starts this program again with
 * "/launcher:<handle>". The child reports back through NotifyLauncher, and LauncherWindowProc
 * stores that report in GLauncherResult. A static finalizer calls FinalizeInstances while the
 * process's statics are torn down.
 */
#include "shell/uInstances.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/uGlobals.h"
#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "platform/ProcessControl.h"
#include "platform/uTextCase.h"
#include "shell/uCmdEdit.h"
#include "shell/uCmdLine.h"
#include "shell/uCommands.h"
#include "shell/uMain.h"

namespace ferrodisk {
namespace {

// Both the default wait and the largest one "timeout" accepts.
constexpr int kDefaultTimeoutSeconds = 300;
// Granularity of every wait loop here: how often windows are re-checked and how long one poll
// blocks.
constexpr int kPollStepMs = 100;
constexpr int kLauncherFailed = ecLaunchFailed;
constexpr int kTimedOut = ecTimeout;
constexpr int kInUse = ecAlreadyRunning;

// Looks up the effective user with a 16 KiB buffer. It returns an empty string when the lookup
// fails, which leaves the brackets in both class names empty.
std::string CurrentUserName() {
  std::vector<char> Buf(16384);
  passwd Pw{};
  passwd* Found = nullptr;
  if (::getpwuid_r(::geteuid(), &Pw, Buf.data(), Buf.size(), &Found) != 0 || !Found || !Pw.pw_name)
    return {};
  std::string Name = Pw.pw_name;
  if (Name.size() > 259) Name.resize(259);
  return Name;
}

// Per process: this process's instance window and the forwarding target.
TWindowHandle GInstanceWindow = 0;
TInstanceTarget GTarget;
// In a launcher: the result reported by the child, -1 until one arrives.
int GLauncherResult = -1;

// Ignores every message except popup and close. It forwards those to the target only while one is
// set, so they are dropped before the main window exists.
void InstanceWindowProc(TWindowHandle, unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam) {
  if (Msg != CM_POPUP_INSTANCE && Msg != CM_CLOSE_INSTANCE) return;
  LogInfo(Msg == CM_POPUP_INSTANCE ? "CM_POPUP_INSTANCE received" : "CM_CLOSE_INSTANCE received");
  if (GTarget) {
    TInstanceTarget Target = GTarget;  // the target may clear itself while handling
    Target(Msg, WParam, LParam);
  }
}

// The launcher's loop treats any value of 0 or more as the child's verdict, so a negative LParam
// looks like no result yet.
void LauncherWindowProc(TWindowHandle, unsigned Msg, std::uintptr_t, std::intptr_t LParam) {
  if (Msg == CM_LAUNCHER_RESULT) GLauncherResult = static_cast<int>(LParam);
}

// If window creation fails, the class is unregistered again and GInstanceWindow stays 0, so the
// process stays invisible to the others.
void CreateInstance(const std::string& ClassName, const std::string& Title) {
  if (!RegisterInstanceClass(ClassName, InstanceWindowProc)) return;
  TWindowHandle Wnd = CreateInstanceWindow(ClassName, Title);
  if (Wnd == 0) {
    UnregisterInstanceClass(ClassName);
    return;
  }
  GInstanceWindow = Wnd;
}

// Bounds a hexadecimal window handle text the way it is written: up to 8 digits.
bool ParseHandle(const std::string& Text, TWindowHandle& Wnd) {
  // A "0x" prefix is stripped only when digits follow it, so "0x" alone fails on the 'x'. Eight
  // hex digits always fit in 32 bits. Example: "0x1A2B" gives 1*4096 + 10*256 + 2*16 + 11 = 6699.
  std::string T = Text;
  if (T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X')) T.erase(0, 2);
  else if (!T.empty() && T[0] == '$') T.erase(0, 1);
  if (T.empty() || T.size() > 8) return false;
  std::uint32_t V = 0;
  for (char C : T) {
    int D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (C >= 'a' && C <= 'f') D = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else return false;
    V = V * 16 + static_cast<std::uint32_t>(D);
  }
  Wnd = V;
  return true;
}

// Its destructor runs FinalizeInstances during static destruction on normal exit. That is why the
// class names are never destroyed.
struct TFinalizer {
  ~TFinalizer() { FinalizeInstances(); }
} GFinalizer;

}  // namespace

// Never destroyed: the finalizer still needs them while statics are torn down.
const std::string& MainInstanceClassName() {
  static const std::string* Name = new std::string("Ferrodisk [" + CurrentUserName() + "]");
  return *Name;
}

const std::string& ProfileInstanceClassName() {
  static const std::string* Name = new std::string("Ferrodisk [" + CurrentUserName() + "] Profile");
  return *Name;
}

bool IsMainInstanceRunning() { return FindInstanceWindow(MainInstanceClassName()) != 0; }

void PopupMainInstance() {
  TWindowHandle Wnd = FindInstanceWindow(MainInstanceClassName());
  if (Wnd != 0) PostInstanceMessage(Wnd, CM_POPUP_INSTANCE, 0, 0);
}

// When this process already has an instance window, only its title changes, even if it is a
// profile window.
void RegisterMainInstance(const std::string& Title) {
  if (GInstanceWindow != 0) {
    SetInstanceWindowTitle(GInstanceWindow, Title);
    return;
  }
  CreateInstance(MainInstanceClassName(), Title);
}

// A second call is ignored, even with a different Name.
void RegisterProfileInstance(const std::string& Name) {
  if (GInstanceWindow != 0) return;  // one instance window per process
  CreateInstance(ProfileInstanceClassName(), Name);
}

TWindowHandle InstanceWindowHandle() { return GInstanceWindow; }

void SetInstanceTarget(TInstanceTarget Target) { GTarget = std::move(Target); }

// Walks every instance window of both classes and stops at the first match. With an empty Name the
// first such window wins. Because a main window is registered with an empty title, it matches a
// non-empty Name only if it has been retitled.
bool IsProfileInUse(const std::string& Name, TCheckProfileRec* Rec) {
  TCheckProfileRec Check;
  Check.ProfileName = Name;
  for (const TWindowInfo& W : EnumInstanceWindows()) {
    if (W.ClassName != MainInstanceClassName() && W.ClassName != ProfileInstanceClassName()) continue;
    if (!Check.ProfileName.empty() && !SameTextIgnoringCase(W.Title, Check.ProfileName)) continue;
    Check.Found = true;
    Check.Wnd = W.Handle;
    break;
  }
  // Rec is written even on a miss, with Found false and Wnd 0.
  if (Rec) *Rec = Check;
  return Check.Found;
}

void PopupProfileInstance(const std::string& Name) {
  TCheckProfileRec Rec;
  if (IsProfileInUse(Name, &Rec)) PostInstanceMessage(Rec.Wnd, CM_POPUP_INSTANCE, 0, 0);
}

// Searches only the profile class. A main window titled Name counts as in use for IsProfileInUse
// but is not closed here.
bool CloseProfileInstance(const std::string& Name) {
  TWindowHandle Wnd = FindInstanceWindow(ProfileInstanceClassName(), &Name);
  if (Wnd == 0) return false;
  PostInstanceMessage(Wnd, CM_CLOSE_INSTANCE, 0, 0);
  return true;
}

// Checks at least once. It gives up as soon as less than one poll step remains, so TimeoutSeconds
// 0 means a single check.
bool WaitProfileClosed(const std::string& Name, int TimeoutSeconds) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  for (;;) {
    if (FindInstanceWindow(ProfileInstanceClassName(), &Name) == 0) return true;
    if (Deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(kPollStepMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
  }
}

// Out-of-range or non-integer values fall back to 300. For example, "/timeout:500" gives 300 and
// "/timeout:0" gives 0.
int CommandLineTimeoutSeconds() {
  long long Value = 0;
  if (HasSwitch("timeout") && TryStrToInt(SwitchValue("timeout"), Value) && Value >= 0 &&
      Value <= kDefaultTimeoutSeconds)
    return static_cast<int>(Value);
  return kDefaultTimeoutSeconds;
}

// Returns 0 when nothing runs, when only a main window matched, or when "wait" is absent. With
// "wait", it returns 0 or the time-out code.
int StopProfileInstance(const std::string& Name) {
  if (!IsProfileInUse(Name)) return 0;
  if (!CloseProfileInstance(Name) || !HasSwitch("wait")) return 0;
  return WaitProfileClosed(Name, CommandLineTimeoutSeconds()) ? 0 : kTimedOut;
}

int ForkProfileInstance(const std::string& Name) {
  if (SameText(Name, SDefaultBaseName)) FailCommandLine(ecInvalidParameter, FormatText(SParameterInvalid, {"profile"}));
  if (IsProfileInUse(Name)) {
    PopupProfileInstance(Name);
    return kInUse;
  }
  // Cleared so that a result left over from an earlier launch is not mistaken for this child's
  // report.
  GLauncherResult = -1;
  int TimeoutSeconds = CommandLineTimeoutSeconds();

  if (!RegisterInstanceClass(SLauncherClassName, LauncherWindowProc)) return kLauncherFailed;
  TWindowHandle Launcher = CreateInstanceWindow(SLauncherClassName, "");
  if (Launcher == 0) {
    UnregisterInstanceClass(SLauncherClassName);
    return kLauncherFailed;
  }
  auto Cleanup = [&] {
    DestroyInstanceWindow(Launcher);
    UnregisterInstanceClass(SLauncherClassName);
  };

  // An argument vector, not a command line: a name holding quotes cannot add switches.
  std::string Self = OwnExecutablePath();
  // The child learns the launcher window's handle from "/launcher", which NotifyLauncher parses
  // with ParseHandle. The log, noexplore and noui switches are passed on.
  std::vector<std::string> Argv = {Self, "start", "/profile:" + Name, "/launcher:" + WindowHandleText(Launcher)};
  if (LogEnabled) Argv.push_back("/log");
  if (HasSwitch("noexplore")) Argv.push_back("/noexplore");
  if (HasSwitch("noui")) Argv.push_back("/noui");

  TProcess Child;
  std::string Error;
  if (Self.empty() || !Child.Start(Self, Argv, &Error)) {
    Cleanup();
    return kLauncherFailed;
  }

  // The last round starts no later than 100 ms before the time-out, and there is always one.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds) -
                  std::chrono::milliseconds(kPollStepMs);
  int Result;
  for (;;) {
    // Wakes when the child ends (pidfd) or a message arrives. Without a pidfd it waits on the
    // child for one step instead. The poll result itself is ignored because the checks below
    // decide.
    pollfd Fds[2] = {{Child.PidFd(), POLLIN, 0}, {InstanceMessageFd(), POLLIN, 0}};
    if (Fds[0].fd < 0) {
      Child.Wait(kPollStepMs);
    } else {
      int N;
      do {
        N = ::poll(Fds, 2, kPollStepMs);
      } while (N < 0 && errno == EINTR);
    }
    // A quit request ends the wait with success.
    if (PumpInstanceMessages().Quit) {
      Result = 0;
      break;
    }
    if (GLauncherResult >= 0) {
      Result = GLauncherResult;
      break;
    }
    if (Child.Ended()) {
      std::uint32_t Code = 0;
      // The child ended without reporting. Its exit code becomes the result, or the launch-failed
      // code when the code is unavailable or reads as still active.
      Result = Child.GetExitCode(Code) && Code != STILL_ACTIVE ? static_cast<int>(Code) : kLauncherFailed;
      break;
    }
    // Asks the profile instance to close and returns the time-out code without waiting for the
    // child to end.
    if (std::chrono::steady_clock::now() >= Deadline) {
      CloseProfileInstance(Name);
      Result = kTimedOut;
      break;
    }
  }
  // Every exit from the loop reaches this point, so the launcher window and class are always
  // removed.
  Cleanup();
  return Result;
}

// Does nothing without a non-zero, parseable launcher handle. It posts only when that handle names
// a window of the launcher class.
void NotifyLauncher(int Code) {
  TWindowHandle Named = 0;
  if (!HasSwitch("launcher") || !ParseHandle(SwitchValue("launcher"), Named) || Named == 0) return;
  TWindowInfo Info;
  TWindowHandle Wnd = 0;
  if (GetInstanceWindowInfo(Named, Info) && Info.ClassName == SLauncherClassName) {
    Wnd = Named;
  } else if (FindInstanceWindow(SLauncherClassName) == 0) {
    LogError("Launcher window not found");
    return;
  } else {
    // Another profile's launcher: our result would end the wrong wait.
    LogError("Invalid launcher window handle");
    return;
  }
  LogInfo("Notifying launcher process at 0x" + WindowHandleText(Wnd));
  PostInstanceMessage(Wnd, CM_LAUNCHER_RESULT, 0, Code);
}

// Resetting the handle keeps a second call, such as from the finalizer, from destroying the window
// twice. Both classes are unregistered every time.
void FinalizeInstances() {
  if (GInstanceWindow != 0) {
    DestroyInstanceWindow(GInstanceWindow);
    GInstanceWindow = 0;
  }
  UnregisterInstanceClass(MainInstanceClassName());
  UnregisterInstanceClass(ProfileInstanceClassName());
}

// The main block's steps that belong to this unit.
bool CmdIsMainInstanceRunning() { return IsMainInstanceRunning(); }
void CmdPopupMainInstance() { PopupMainInstance(); }
// The empty title lets an empty-name in-use search match this window.
void CmdRegisterMainInstance() { RegisterMainInstance(""); }
bool CmdIsProfileInUse(const std::string& Name) { return IsProfileInUse(Name); }
void CmdPopupProfileInstance(const std::string& Name) { PopupProfileInstance(Name); }
void CmdRegisterProfileInstance(const std::string& Name) { RegisterProfileInstance(Name); }
int CmdStopProfileInstance(const std::string& Name) { return StopProfileInstance(Name); }
int CmdForkProfileInstance(const std::string& Name) { return ForkProfileInstance(Name); }

}  // namespace ferrodisk
