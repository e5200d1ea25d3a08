// Builds the texts of the print-only commands: UsageText lays out the command table, the switch
// table and the exit codes in columns wrapped at 79 characters, VersionText asks libssh, libfuse
// and OpenSSL for their versions at run time, and InfoRequestOf decides from the raw arguments
// whether either is wanted. AppendEntry and AppendWrapped do all the layout: a head column, then
// help text wrapped under its own indent. ListProfilesFromCommandLine scans the profile folder and
// prints the names. FUSE_USE_VERSION has to be defined before the fuse3 header is included, as
// libfuse requires.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <algorithm>
#include <string_view>

#include "base/uResources.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "shell/uCmdInfo.h"
#include "shell/uMain.h"
#include "shell/uSwitches.h"

namespace ferrodisk {

namespace {

constexpr std::size_t kLineWidth = 79;
// Where the help of a command, a switch and an exit code begins.
constexpr std::size_t kCommandColumn = 12;
constexpr std::size_t kSwitchColumn = 28;
// Exit codes are right-aligned in four characters, so their help begins two blanks after the
// number.
constexpr std::size_t kExitCodeColumn = 6;

struct TExitCodeInfo {
  int Code;
  const char* Meaning;
};

// The order here is the order printed under Exit codes.
constexpr TExitCodeInfo kExitCodes[] = {
    {ecSuccess, "success; also \"stop\" when nothing ran, and /fork when the drive came online"},
    {ecInvalidCommand, "invalid command, or an unknown --option"},
    {ecAlreadyRunning, "a unique instance already runs (it was brought to the front), or the profile to delete is in use"},
    {ecMissingParameter, "a required switch is missing"},
    {ecInvalidParameter, "a switch has an invalid value"},
    {ecProfileExists, "new: a profile of that name already exists"},
    {ecProfileNotFound, "the profile was not found"},
    {ecDeleteFailed, "the profile file could not be read, deleted or written"},
    {ecTimeout, "time-out: stop /wait, or /fork whose instance did not report in time"},
    {ecLaunchFailed, "/fork could not start the instance, or its connection failed; also an instance without a display, or started by /fork, whose drive failed for good"},
};

// Appends Text after a first column of Indent characters, wrapped at kLineWidth.
void AppendWrapped(std::string& Out, std::string_view Text, std::size_t Indent) {
  // Words are split at single blanks; a word that does not fit starts a new line at Indent, but
  // the first word of a line is always placed, even past kLineWidth. Example: at column 75 a
  // five-letter word gives 75 + 1 + 5 = 81 > 79, so it wraps.
  std::size_t Column = Indent;
  bool LineEmpty = true;
  while (!Text.empty()) {
    std::size_t Blank = Text.find(' ');
    std::string_view Word = Text.substr(0, Blank);
    Text = Blank == std::string_view::npos ? std::string_view() : Text.substr(Blank + 1);
    if (!LineEmpty && Column + 1 + Word.size() > kLineWidth) {
      Out += "\n" + std::string(Indent, ' ');
      Column = Indent;
      LineEmpty = true;
    }
    if (!LineEmpty) {
      Out += ' ';
      ++Column;
    }
    Out += Word;
    Column += Word.size();
    LineEmpty = false;
  }
  Out += '\n';
}

// A first column, then Help from Column on (on the next line when the first is too long).
void AppendEntry(std::string& Out, const std::string& Head, std::string_view Help, std::size_t Column) {
  // The help stays on the head's line only when at least two blanks separate them: with column 28
  // a 15-character head gets 13 blanks, while a 27-character one moves the help to the next line.
  Out += Head;
  if (Head.size() + 1 < Column) {
    Out += std::string(Column - Head.size(), ' ');
  } else {
    Out += "\n" + std::string(Column, ' ');
  }
  AppendWrapped(Out, Help, Column);
}

// A value "[N]" gives "  /name[:N]" and "N" gives "  /name:N"; the empty test comes first, so
// front and back are never read on an empty value.
std::string SwitchForm(const TSwitchInfo& S) {
  std::string Form = "  /" + std::string(S.Name);
  if (S.Value.empty()) return Form;
  if (S.Value.front() == '[' && S.Value.back() == ']')
    return Form + "[:" + std::string(S.Value.substr(1, S.Value.size() - 2)) + "]";
  return Form + ":" + std::string(S.Value);
}

// "start", "start and stop", "new, set and delete", "every command", "no command".
std::string CommandsText(unsigned Commands) {
  // Any other mask lists the commands whose bit is set, in kCommands order, joined by commas and a
  // final "and".
  if (Commands == csAny) return "every command";
  if (Commands == csMain) return "no command (the main window)";
  std::vector<std::string> Names;
  for (const TCommandInfo& C : kCommands)
    if (CommandBit(C.Name) & Commands) Names.emplace_back(C.Name);
  std::string Text;
  for (std::size_t I = 0; I < Names.size(); ++I) {
    if (I > 0) Text += I + 1 == Names.size() ? " and " : ", ";
    Text += Names[I];
  }
  return Text;
}

// libssh answers "0.10.6/openssl/zlib": the version is the first part.
std::string LibSshVersion() {
  // A null from ssh_version leaves the text empty; without a slash the whole text is the version.
  std::string Text = ssh_version(0) ? ssh_version(0) : "";
  return Text.substr(0, Text.find('/'));
}

}  // namespace

// help and version count only as the first argument, in any case; the flags must match exactly but
// may stand anywhere, and the first one found decides, so --version --help asks for the version.
TInfoRequest InfoRequestOf(const std::vector<std::string>& Args) {
  if (!Args.empty()) {
    if (SameText(Args[0], "help")) return TInfoRequest::Help;
    if (SameText(Args[0], "version")) return TInfoRequest::Version;
  }
  for (const std::string& A : Args) {
    if (A == "--help" || A == "-h" || A == "/?" || A == "-?") return TInfoRequest::Help;
    if (A == "--version") return TInfoRequest::Version;
  }
  return TInfoRequest::None;
}

std::string UsageText() {
  std::string Out =
      "Usage: ferrodisk [COMMAND] [/SWITCH[:VALUE]]...\n"
      "\n";
  AppendWrapped(Out,
                std::string(SAppTitle) + " maps a folder on an SFTP server as a local drive (a FUSE mount). "
                "Without a command the main window opens on every profile.",
                0);
  Out += "\nCommands:\n";
  for (const TCommandInfo& C : kCommands) AppendEntry(Out, "  " + std::string(C.Name), C.Help, kCommandColumn);
  Out += "\n";
  AppendWrapped(Out,
                "Switches are written /name or /name:VALUE; -name, --name, --name=VALUE and, for a switch "
                "that needs a value, --name VALUE work too. Names ignore case; a value in [brackets] may "
                "be left out. A switch of another command is ignored.",
                0);
  // One section per set of commands, in the table's order.
  std::vector<unsigned> Sections;
  // Each distinct Commands mask becomes one section, in order of first appearance; a switch is
  // printed only in the section of its exact mask.
  for (const TSwitchInfo& S : kSwitches)
    if (std::find(Sections.begin(), Sections.end(), S.Commands) == Sections.end()) Sections.push_back(S.Commands);
  for (unsigned Commands : Sections) {
    Out += "\nSwitches of " + CommandsText(Commands) + ":\n";
    for (const TSwitchInfo& S : kSwitches)
      if (S.Commands == Commands) AppendEntry(Out, SwitchForm(S), S.Help, kSwitchColumn);
  }
  Out += "\nExit codes:\n";
  for (const TExitCodeInfo& E : kExitCodes) {
    std::string Head = std::to_string(E.Code);
    // The code is padded to four characters: 10 prints as two blanks then 10.
    AppendEntry(Out, std::string(4 - Head.size(), ' ') + Head, E.Meaning, kExitCodeColumn);
  }
  Out += "\nSee ferrodisk(1) for files, environment, the service and examples.\n";
  return Out;
}

std::string VersionText() {
  return std::string("ferrodisk ") + ProgramVersionText() + "\n" +
         "libssh " + LibSshVersion() + "\n" +
         "libfuse " + fuse_pkgversion() + "\n" +
         OpenSSL_version(OPENSSL_VERSION) + "\n";
}

int ListProfilesFromCommandLine() {
  TDriveProfileManager& Manager = ProfileManager();
  Manager.FindProfiles(ProfileFolderPath());
  std::vector<std::string> Names;
  Manager.AssignTo(Names);
  Names.pop_back();  // the "<New Profile...>" item of the window's list
  // The names go to stdout one per line and are flushed before the exit code is returned.
  for (const std::string& Name : Names) std::printf("%s\n", Name.c_str());
  std::fflush(stdout);
  return ecSuccess;
}

}  // namespace ferrodisk
