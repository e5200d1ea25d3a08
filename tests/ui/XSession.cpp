/*
 * Starts Xvfb on a display number that Xvfb reports itself and drives it through xdotool and xclip
 * child processes, each given DISPLAY=FDisplay. The constructor must finish before any other
 * method, because FDisplay is set only once the number has arrived. Window lookup, focus and
 * clipboard reads all go through Poll, which repeats a command until its output matches or a
 * deadline passes. TypeChecked combines Keys, Type and ClipboardOnce to replace a field's text and
 * check it.
 */
#include "XSession.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ferrodisk::test {

namespace fs = std::filesystem;

bool Poll(const std::function<bool()>& Done, int Ms) {
  // steady_clock, so a change of the wall clock cannot shorten or stretch the wait.
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  // Done runs before the deadline test, so it is evaluated at least once even when Ms is 0.
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string MissingPrograms(const std::vector<std::string>& Names) {
  const char* Path = std::getenv("PATH");
  // /usr/sbin and /sbin are added because a user's PATH often lacks them; empty entries are
  // skipped below.
  std::string Dirs = std::string(Path ? Path : "") + ":/usr/sbin:/sbin";
  std::string Missing;
  for (const std::string& Name : Names) {
    bool Found = false;
    std::istringstream In(Dirs);
    for (std::string Dir; !Found && std::getline(In, Dir, ':');)
      Found = !Dir.empty() && ::access((fs::path(Dir) / Name).c_str(), X_OK) == 0;
    // With Xvfb and xclip both absent the result is "Xvfb xclip".
    if (!Found) Missing += (Missing.empty() ? "" : " ") + Name;
  }
  return Missing;
}

XSession::XSession() {
  const std::string NumberFile = (FDir / "display").string();
  ProcessOptions O;
  // The shell opens NumberFile (passed as $0) as descriptor 3 and execs Xvfb, which writes its
  // display number and a newline there.
  O.Argv = {"/bin/sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>\"$0\"", NumberFile};
  O.StdoutFile = (FDir / "xvfb.log").string();
  O.DieWithParent = true;
  FProc.Start(O);
  // Done when a whole line is in the file or Xvfb has exited; the second test after Poll tells the
  // two apart.
  if (!Poll([&] {
        const std::string Text = fs::exists(NumberFile) ? ReadFileText(NumberFile) : "";
        return Text.find('\n') != std::string::npos || !FProc.Running();
      }, 20000) || ReadFileText(NumberFile).find('\n') == std::string::npos)
    throw std::runtime_error("Xvfb did not start: " + FProc.Output());
  const std::string Text = ReadFileText(NumberFile);
  // File text "99\n" gives ":99".
  FDisplay = ":" + Text.substr(0, Text.find('\n'));
}

void XSession::Prepare(ProcessOptions& O, const std::string& NoBusDir) const {
  O.Env["DISPLAY"] = FDisplay;
  O.Env["QT_QPA_PLATFORM"] = "xcb";
  // DISPLAY is taken off the unset list because it is set just above.
  std::erase(O.UnsetEnv, std::string("DISPLAY"));
  O.UnsetEnv.push_back("WAYLAND_DISPLAY");
  // Both buses point at a socket path that no code here creates.
  const std::string NoBus = "unix:path=" + (fs::path(NoBusDir) / "no-bus").string();
  O.Env["DBUS_SYSTEM_BUS_ADDRESS"] = NoBus;
  O.Env["DBUS_SESSION_BUS_ADDRESS"] = NoBus;
}

std::string XSession::Xdo(std::vector<std::string> Args, int TimeoutMs) const {
  Args.insert(Args.begin(), "xdotool");
  std::string Out;
  const int Code = RunCommand(Args, &Out, TimeoutMs, {{"DISPLAY", FDisplay}});
  // A non-zero exit gives "", so callers treat a failed search like no match.
  return Code == 0 ? Out : std::string();
}

std::vector<std::string> XSession::Windows(const std::string& Title) const {
  // Qt may add " — " and the application's name to a dialog's title.
  std::istringstream In(Xdo({"search", "--onlyvisible", "--name", "^" + Title + "( — .*)?$"}, 5000));
  std::vector<std::string> Ids;
  for (std::string Id; std::getline(In, Id);)
    if (!Id.empty()) Ids.push_back(Id);
  return Ids;
}

std::string XSession::Window(const std::string& Title, Process* Watched) const {
  std::string Id;
  Poll([&] {
    const std::vector<std::string> Ids = Windows(Title);
    Id = Ids.empty() ? std::string() : Ids.front();
    // Ends early when the watched program has exited, so a crash does not cost the full 30 s.
    return !Id.empty() || (Watched && !Watched->Running());
  }, 30000);
  return Id;
}

bool XSession::WaitGone(const std::string& Id) const {
  return Poll([&] {
    // Lists every visible window; a failed xdotool run returns "", which also counts as gone.
    return Xdo({"search", "--onlyvisible", "--name", "."}, 5000).find(Id + "\n") == std::string::npos;
  }, 30000);
}

bool XSession::Focus(const std::string& Id) const {
  Xdo({"windowfocus", "--sync", Id});
  // getwindowfocus prints the id with a trailing newline, hence the comparison with Id + "\n".
  return Poll([&] { return Xdo({"getwindowfocus"}) == Id + "\n"; }, 10000);
}

void XSession::Type(const std::string& Text) const { Xdo({"type", "--delay", "30", Text}); }

// For a character outside the keyboard layout xdotool maps a spare key code for a moment; on a
// busy machine the program can read that mapping late and get another character.
bool XSession::TypeChecked(const std::string& Text) const {
  // Each attempt selects and erases the field first, so text from a bad earlier attempt is
  // replaced.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Keys("ctrl+a BackSpace");
    Type(Text);
    Keys("ctrl+a ctrl+c");
    if (ClipboardOnce([&](const std::string& Copied) { return Copied == Text; }, 3000) == Text) return true;
  }
  return false;
}

void XSession::Keys(const std::string& Keys) const {
  std::vector<std::string> Args{"key", "--delay", "50"};
  std::istringstream In(Keys);
  // Splits on whitespace: "ctrl+a BackSpace" becomes two key arguments.
  for (std::string Key; In >> Key;) Args.push_back(Key);
  Xdo(Args);
}

std::string XSession::ClipboardOnce(const std::function<bool(const std::string&)>& Wanted, int TimeoutMs) const {
  std::string Text;
  Poll([&] {
    Text.clear();
    // xclip's exit code is ignored; only Wanted judges the text, and after the timeout the last
    // text read is returned even if Wanted rejected it.
    RunCommand({"xclip", "-selection", "clipboard", "-o"}, &Text, 5000, {{"DISPLAY", FDisplay}});
    return Wanted(Text);
  }, TimeoutMs);
  return Text;
}

}  // namespace ferrodisk::test
