// Program entry: hands the user interface and the SSH/SFTP library's dump to the layers below.
#include <cstdlib>
#include <exception>
#include <string>

#include "base/uLog.h"
#include "sftp/SftpDump.h"
#include "shell/uCommands.h"
#include "shell/uMain.h"

namespace {

// What is still collected is written when the process ends.
bool LibraryDump(const std::string& FileName) {
  try {
    ferrodisk::sftp::SftpDump::Configure(FileName, 100);
  } catch (const std::exception&) {
    return false;
  }
  static bool AtExit = false;
  if (!AtExit) AtExit = std::atexit(ferrodisk::sftp::SftpDump::Close) == 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ferrodisk::SetUserInterface({&ferrodisk::CmdRunApplication, &ferrodisk::CmdShowErrorBox});
  ferrodisk::SetDumpConfigurer(LibraryDump);
  return ferrodisk::RunProgram(argc, argv);
}
