// The commands that only print and start nothing: the usage text, the versions and the names
// of the profiles.
#pragma once

#include <string>
#include <vector>

namespace ferrodisk {

enum class TInfoRequest { None, Help, Version };

// What Args (the arguments after the program path) ask for: "help" or "version" as the command,
// or --help, -h, /?, -? or --version anywhere.
TInfoRequest InfoRequestOf(const std::vector<std::string>& Args);

// Commands, every switch of the switch table with its values, and the exit codes.
std::string UsageText();
// The program's version and those of libssh, libfuse and OpenSSL in use, one per line.
std::string VersionText();
// "list": the names of the profiles on stdout, one per line; creates nothing. Exit code.
int ListProfilesFromCommandLine();

}  // namespace ferrodisk
