// Program entry.
#include "uCommands.h"
#include "uMain.h"

int main(int argc, char** argv) {
  // Both handlers are registered before RunProgram runs, and its result becomes the exit code.
  ferrodisk::SetUserInterface({&ferrodisk::CmdRunApplication, &ferrodisk::CmdShowErrorBox});
  return ferrodisk::RunProgram(argc, argv);
}
