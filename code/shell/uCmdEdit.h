// Profile editing from the command line: "new", "set" and "delete" work on the profile folder
// without a window and answer with an exit code; messages go to the log and, unless "silent",
// to an error box.
#pragma once

#include <string>

#include "sftp/PublicKey.h"

namespace ferrodisk {

class TDriveProfile;

// The commands; each returns the process exit code.
int CreateProfileFromCommandLine();
int ChangeProfileFromCommandLine();
int DeleteProfileFromCommandLine();

// Applies the options of the command line to Profile in their fixed order. Returns 0, 9 or 10
// and stops at the first error; options applied before it stay applied in memory.
int ApplyCommandLineOptions(TDriveProfile& Profile);

// Reads one public key (OpenSSH or RFC 4716 text) from FileName into Store. Logs why and
// returns false when the file is missing or holds no readable key.
bool LoadServerKeyFile(const std::string& FileName, sftp::PublicKeyStore& Store);

// Whole numbers as command lines write them: optional sign, decimal digits, or hexadecimal
// after "$", "0x" or "x". False for anything else or beyond 64 bits.
bool TryStrToInt(const std::string& Text, long long& Value);

}  // namespace ferrodisk
