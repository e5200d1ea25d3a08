// Test helper: whatever is mounted at a folder when the guard goes (a failed test, a killed
// server) is detached lazily, so no test leaves a mount behind.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Process.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {

class MountGuard {
 public:
  explicit MountGuard(std::string folder) : FFolder(std::move(folder)) {}
  ~MountGuard() { Release(); }
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  void Release() {
    for (int i = 0; i < 3 && fskit::TFsKit::IsMountPoint(FFolder); ++i) {
      std::string output;
      if (RunCommand({"fusermount3", "-u", "-z", FFolder}, &output) != 0 && geteuid() == 0)
        RunCommand({"umount", "-l", FFolder}, &output);
    }
  }

 private:
  std::string FFolder;
};

}  // namespace ferrodisk::test
