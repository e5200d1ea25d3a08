/*
 * Parses the arguments into one process-wide table of lower-case switch names and values that
 * every HasSwitch and SwitchValue call reads, then sets the global command name and flags from it.
 * ParseCommandLine must run first; until it has parsed a non-empty argument list every lookup
 * answers absent or empty. A switch written twice keeps its first position and its last value, and
 * an empty value removes it. Only the first argument can be the command, when it does not start
 * with / or -; other words that are not switches are skipped.
 */
#include "shell/uCmdLine.h"

#include <algorithm>
#include <cctype>

#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "shell/uSwitches.h"

namespace ferrodisk {

namespace {

// Marks a switch given without a value: it stays present while SwitchValue returns empty, and a
// typed value of + reads the same way.
constexpr char kNoValue[] = "+";
// Their values never reach the log.
constexpr const char* kSecretSwitches[] = {"password", "keypassword", "tokenpin", "proxypassword"};

// False until a non-empty argument list has been parsed; HasSwitch and SwitchValue answer nothing
// while it is false.
bool gTableCreated = false;
// Holds only the first --name that no command's switch table knows.
std::string gUnknownLongOption;
std::vector<std::pair<std::string, std::string>> gSwitches;

// Removes blanks and control characters at both ends.
std::string TrimValue(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

bool IsSwitch(const std::string& Arg) { return !Arg.empty() && (Arg[0] == '/' || Arg[0] == '-'); }

auto Find(const std::string& LowerName) {
  return std::find_if(gSwitches.begin(), gSwitches.end(),
                      [&](const auto& P) { return P.first == LowerName; });
}

// Keeps one entry per name: an existing one gets the new value in place, and an empty value erases
// it, so /port: cancels an earlier /port:22.
void Store(const std::string& Name, const std::string& Value) {
  auto It = Find(Name);
  if (Value.empty()) {
    if (It != gSwitches.end()) gSwitches.erase(It);
  } else if (It != gSwitches.end()) {
    It->second = Value;
  } else {
    gSwitches.emplace_back(Name, Value);
  }
}

// "--name", "--name=value" or "--name:value", and "--name value" for a switch of the table
// that needs a value. Returns how many arguments after Args[I] it took.
size_t ParseLongOption(const std::vector<std::string>& Args, size_t I) {
  // Example: for start --profile work, Body is profile with no separator; if profile needs a value
  // for start, work becomes its value and 1 is returned. The next argument is taken even when it
  // starts with - or /.
  const std::string Body = Args[I].substr(2);
  const size_t Separator = Body.find_first_of("=:");
  const std::string Name = LowerAscii(Body.substr(0, Separator));
  const TSwitchInfo* Info = FindSwitch(Name, CommandBit(CommandName));
  // Unknown means absent from the whole switch table, not only from this command's switches.
  if (!FindSwitch(Name) && gUnknownLongOption.empty()) gUnknownLongOption = "--" + Name;
  if (Separator != std::string::npos) {
    Store(Name, TrimValue(Body.substr(Separator + 1)));
    return 0;
  }
  if (Info && SwitchNeedsValue(*Info) && I + 1 < Args.size()) {
    Store(Name, TrimValue(Args[I + 1]));
    return 1;
  }
  Store(Name, kNoValue);
  return 0;
}

}  // namespace

void ParseCommandLine(const std::vector<std::string>& Args) {
  gSwitches.clear();
  gUnknownLongOption.clear();
  gTableCreated = false;
  CommandMode = false;
  CommandName.clear();
  if (!Args.empty()) {
    gTableCreated = true;
    size_t First = 0;
    if (!Args[0].empty() && !IsSwitch(Args[0])) {
      CommandMode = true;
      CommandName = LowerAscii(Args[0]);
      First = 1;
    }
    for (size_t I = First; I < Args.size(); ++I) {
      const std::string& Arg = Args[I];
      if (!IsSwitch(Arg)) continue;
      if (Arg.size() > 2 && Arg[0] == '-' && Arg[1] == '-') {
        I += ParseLongOption(Args, I);
        continue;
      }
      // Short forms split at the first colon only, so /server:host:22 has the name server and the
      // value host:22.
      size_t Colon = Arg.find(':');
      if (Colon == std::string::npos)
        Store(LowerAscii(Arg.substr(1)), kNoValue);
      else
        Store(LowerAscii(Arg.substr(1, Colon - 1)), TrimValue(Arg.substr(Colon + 1)));
    }
  }
  // Runs even with no arguments; the flags then come out false and SavePasswords true, and
  // /loglocks counts only together with /log.
  LogEnabled = HasSwitch("log");
  LogLocks = LogEnabled && HasSwitch("loglocks");
  DumpEnabled = HasSwitch("dump");
  Silent = HasSwitch("silent");
  SavePasswords = !HasSwitch("nosavepwd");
  ProfileManager().Options.SavePasswords = SavePasswords;
  SkipBugCheck = HasSwitch("skipbugcheck");
}

void ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> Args;
  // argv[0], the program path, is skipped and a null entry becomes an empty string.
  for (int I = 1; I < argc; ++I) Args.emplace_back(argv[I] ? argv[I] : "");
  ParseCommandLine(Args);
}

bool HasSwitch(const std::string& Name) {
  return gTableCreated && Find(LowerAscii(Name)) != gSwitches.end();
}

std::string SwitchValue(const std::string& Name) {
  if (!gTableCreated) return {};
  auto It = Find(LowerAscii(Name));
  if (It == gSwitches.end() || It->second == kNoValue) return {};
  return It->second;
}

const std::vector<std::pair<std::string, std::string>>& Switches() { return gSwitches; }

const std::string& UnknownLongOption() { return gUnknownLongOption; }

// Rebuilds the command line for the log, values quoted and the four secret switches masked: set
// /profile:"a" /password:"*****".
std::string CommandLineText() {
  std::string Text = CommandName;
  for (const auto& [Name, Value] : gSwitches) {
    if (Value == kNoValue) {
      Text += " /" + Name;
      continue;
    }
    bool Secret = std::any_of(std::begin(kSecretSwitches), std::end(kSecretSwitches),
                              [&](const char* S) { return Name == S; });
    Text += " /" + Name + ":\"" + (Secret ? std::string("*****") : Value) + "\"";
  }
  return Text;
}

// The UI and the explorer are off only for start with /noui or /noexplore; every other command
// keeps them.
bool UiWanted() { return !(CommandName == "start" && HasSwitch("noui")); }

bool ExplorerWanted() { return !(CommandName == "start" && HasSwitch("noexplore")); }

// A run without UI also starts hidden, as does any run with /startup.
bool StartHidden() { return HasSwitch("startup") || !UiWanted(); }

}  // namespace ferrodisk
