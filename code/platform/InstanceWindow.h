// Hidden "instance windows": named endpoints that processes of one user find by class name and
// title and post small messages to, in the manner of top-level windows and posted messages.
//
// Each window is a datagram Unix socket "<HANDLE>.sock" plus a record "<HANDLE>.win" (pid,
// creation time, class, title) in a private per-user runtime folder. A window whose process has
// died (its socket no longer accepts a connection) is never found, and its files are removed
// by whoever notices. Every received message carries the sender's credentials from the kernel;
// messages from another user are dropped.
//
// Threads: a window belongs to the thread that created it. Its messages are delivered to its
// class's window procedure only when that thread calls PumpInstanceMessages (from a plain loop,
// or from any event loop watching InstanceMessageFd).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrodisk {

// 0 is never a window. Values fit in 31 bits, so they print as 8 hexadecimal digits.
using TWindowHandle = std::uint32_t;

inline constexpr unsigned WM_USER = 0x0400;

using TWindowProc =
    std::function<void(TWindowHandle Wnd, unsigned Msg, std::uintptr_t WParam, std::intptr_t LParam)>;

struct TWindowInfo {
  TWindowHandle Handle = 0;
  pid_t Pid = 0;
  std::string ClassName;
  std::string Title;
};

// The folder holding the windows: $XDG_RUNTIME_DIR/ferrodisk, else /tmp/ferrodisk-<uid>.
// Created 0700 when missing; refused (empty result, errno set) when it is not a directory of
// ours with mode 0700, or is a symbolic link.
std::string InstanceRuntimeFolder();

// Class registration is per process. Registering a class name twice fails.
bool RegisterInstanceClass(const std::string& ClassName, TWindowProc Proc);
bool UnregisterInstanceClass(const std::string& ClassName);
bool IsInstanceClassRegistered(const std::string& ClassName);

// Creates a window of a registered class, owned by the calling thread. 0 on failure.
TWindowHandle CreateInstanceWindow(const std::string& ClassName, const std::string& Title);
// Only the process that created a window can destroy it or change its title.
bool DestroyInstanceWindow(TWindowHandle Wnd);
bool SetInstanceWindowTitle(TWindowHandle Wnd, const std::string& Title);

// Every live window of this user, oldest first (creation time, then handle).
std::vector<TWindowInfo> EnumInstanceWindows();
// The first live window whose class equals ClassName exactly; any title when Title is null,
// else one whose title equals *Title ignoring case. 0 when there is none.
TWindowHandle FindInstanceWindow(const std::string& ClassName, const std::string* Title = nullptr);
bool IsInstanceWindow(TWindowHandle Wnd);
bool GetInstanceWindowInfo(TWindowHandle Wnd, TWindowInfo& Info);

// Queues a message for the window without waiting. False when the window does not exist or
// its queue is full.
bool PostInstanceMessage(TWindowHandle Wnd, unsigned Msg, std::uintptr_t WParam = 0,
                         std::intptr_t LParam = 0);

struct TPumpResult {
  int Dispatched = 0;  // messages handed to window procedures
  bool Quit = false;   // PostInstanceQuit was called on this thread since the last pump
};
// Dispatches every pending message of the calling thread's windows. Does not block.
TPumpResult PumpInstanceMessages();
// A pollable descriptor that turns readable when the calling thread has something to pump.
int InstanceMessageFd();
// Blocks up to TimeoutMs (-1 = forever) until the calling thread has something to pump.
bool WaitInstanceMessage(int TimeoutMs);
// Makes the calling thread's next pump report Quit.
void PostInstanceQuit();

// A handle as 8 upper-case hexadecimal digits, the form command lines and logs carry.
std::string WindowHandleText(TWindowHandle Wnd);

// Messages dropped because they came from another user or were malformed (for diagnostics).
std::uint64_t DroppedInstanceMessages();

}  // namespace ferrodisk
