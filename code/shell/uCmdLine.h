// The command line: a command word and switches "/name" or "/name:value" ("-" works as "/"), and
// the long forms "--name", "--name=value" and "--name value" (for a switch that needs a value).
// Parsed once at start-up, before the main block; read-only afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/uGlobals.h"

namespace ferrodisk {

// Parses the arguments after the program path and sets CommandMode, CommandName, the switch
// table and the flags of uGlobals.h, and tells the profile manager whether to save passwords.
// A later call replaces everything.
void ParseCommandLine(const std::vector<std::string>& Args);
void ParseCommandLine(int argc, const char* const* argv);

// The switch table holds Name (ignoring case); False when there were no arguments at all.
bool HasSwitch(const std::string& Name);
// Value of Name; empty when absent or given without a value.
std::string SwitchValue(const std::string& Name);
// The switch table in order, names lower-cased; "+" marks a switch without a value.
const std::vector<std::pair<std::string, std::string>>& Switches();
// The first "--name" whose name no command knows ("--name" with the dashes); empty when none.
const std::string& UnknownLongOption();
// The command line rebuilt for the log; values of secret-bearing switches are masked.
std::string CommandLineText();
// "startup" given, or no user interface wanted.
bool StartHidden();
// False only for "start" with "noui".
bool UiWanted();
// False only for "start" with "noexplore".
bool ExplorerWanted();

}  // namespace ferrodisk
