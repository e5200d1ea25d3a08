// Program entry.
#include "shell/uCommands.h"
#include "shell/uMain.h"

int main(int argc, char** argv) {
  ferrodisk::SetUserInterface({&ferrodisk::CmdRunApplication, &ferrodisk::CmdShowErrorBox});
  return ferrodisk::RunProgram(argc, argv);
}
