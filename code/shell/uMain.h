// The program's main block: parses the command line and becomes the process the command asks
// for (main instance, profile instance, launcher, "stop", profile editing).
#pragma once

namespace ferrodisk {

// Process exit codes.
enum TExitCode : int {
  ecSuccess = 0,
  ecInvalidCommand = 2,
  ecAlreadyRunning = 5,      // a unique instance runs already, or the profile is in use
  ecMissingParameter = 9,
  ecInvalidParameter = 10,
  ecProfileExists = 11,
  ecProfileNotFound = 12,
  ecDeleteFailed = 13,
  ecTimeout = 14,
  ecLaunchFailed = 15,
};

// Runs the whole program and returns its exit code (some failures end the process at once
// through FailCommandLine).
int RunProgram(int argc, char** argv);

}  // namespace ferrodisk
