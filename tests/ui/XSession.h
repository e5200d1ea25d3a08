// The real program under a real X server (Xvfb, xcb platform), driven through the X server as a
// user would with xdotool: windows found by their titles, text typed, keys pressed, and what a
// field holds read back through the clipboard (xclip). Shared by the end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

// Polls Done every 50 ms until it holds; false after Ms.
bool Poll(const std::function<bool()>& Done, int Ms);

// The programs of names that are not on the PATH, blank-separated; empty when all are there.
std::string MissingPrograms(const std::vector<std::string>& Names);

// Xvfb on a display number it picks itself (-displayfd), so parallel tests never collide, and
// xdotool/xclip on that display. Xvfb is ended by pid with the object. Make it outside any
// network namespace of the test: in a namespace of its own the X server finds every display
// number free (their abstract sockets are elsewhere) and takes over the socket file of a
// display that another test's server holds. Programs in such a namespace reach it by its
// socket file.
class XSession {
 public:
  XSession();
  const std::string& Display() const { return FDisplay; }

  // Environment for a program that is to show its windows here (and find no D-Bus, so nothing
  // of the machine's desktop answers for it).
  void Prepare(ProcessOptions& Options, const std::string& NoBusDir) const;

  // xdotool with these arguments; its output, or "" when it failed.
  std::string Xdo(std::vector<std::string> Args, int TimeoutMs = 20000) const;
  // The id of the visible window with this title, waiting up to 30 s; "" when none came or
  // Watched ended meanwhile. Title is a pattern (xdotool's extended regular expression).
  std::string Window(const std::string& Title, Process* Watched = nullptr) const;
  // The ids of the visible windows with this title.
  std::vector<std::string> Windows(const std::string& Title) const;
  bool AnyWindow(const std::string& Title) const { return !Windows(Title).empty(); }
  // Waits up to 30 s until no visible window has this id.
  bool WaitGone(const std::string& Id) const;
  // Types Text into the focused line edit in place of what it holds and checks through the
  // clipboard that it arrived whole, typing it again if not (at most three times).
  bool TypeChecked(const std::string& Text) const;
  // Gives the window the keyboard focus and waits until the X server says it has it.
  bool Focus(const std::string& Id) const;
  // Types text and presses keys through the X server (XTEST). Keys are xdotool key names,
  // blank-separated ("Tab space", "alt+a").
  void Type(const std::string& Text) const;
  void Keys(const std::string& Keys) const;
  // What the clipboard holds once Wanted says yes to it, or what it last held after TimeoutMs: a
  // field's text copied with Ctrl+C is read back this way.
  std::string ClipboardOnce(const std::function<bool(const std::string&)>& Wanted, int TimeoutMs = 20000) const;

 private:
  TempDir FDir{"fdxvfb"};
  Process FProc;
  std::string FDisplay;
};

}  // namespace ferrodisk::test
