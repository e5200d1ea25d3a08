// Process-wide flags from the command line. Written once by ParseCommandLine before the main
// block runs; read-only afterwards, so any thread may read them without a lock.
#pragma once

#include <string>

namespace ferrodisk {

inline bool CommandMode = false;     // the first argument is a command word
inline std::string CommandName;      // that word, lower-cased
inline bool LogEnabled = false;      // "log"
inline bool LogLocks = false;        // "loglocks", only together with "log"
inline bool DumpEnabled = false;     // "dump"
inline bool Silent = false;          // "silent": no message boxes for command-line results
inline bool SavePasswords = true;    // cleared by "nosavepwd"
inline bool SkipBugCheck = false;    // "skipbugcheck"

}  // namespace ferrodisk
