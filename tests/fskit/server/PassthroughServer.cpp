// Serves a local folder through the kit until SIGTERM or SIGINT, so tests can mount it as any
// user, kill it, or leave files open across an unmount.
// Usage: fskit_passthrough_server MOUNTPOINT BACKING [--ro] [--private] [--meta-cache] [--file-cache]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PassthroughHandler.h"
#include "fskit/FsKit.h"

using namespace ferrodisk::fskit;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT BACKING [--ro] [--private] [--meta-cache] [--file-cache]\n", argv[0]);
    return 2;
  }
  bool readOnly = false, isPrivate = false, metaCache = false, fileCache = false;
  // Switches are read only from the fourth argument on, because the first two are always the mount
  // point and the backing folder; any word other than the four switches ends the run with code 2,
  // the same as too few arguments.
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ro") readOnly = true;
    else if (a == "--private") isPrivate = true;
    else if (a == "--meta-cache") metaCache = true;
    else if (a == "--file-cache") fileCache = true;
    else {
      std::fprintf(stderr, "unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the signal mask of the thread that creates them, so blocking SIGTERM and
  // SIGINT before the kit starts any thread means neither signal can kill the process or land on a
  // kit thread; both stay pending until sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  ferrodisk::test::PassthroughHandler handler(argv[2]);
  TFsKit kit;
  try {
    TFsKit::Initialize("Ferrodisk");
    handler.Attach(kit);
    kit.MetaDataCacheEnabled = metaCache;
    kit.FileCacheEnabled = fileCache;
    if (readOnly) kit.StorageCharacteristics |= scReadOnlyDevice;
    kit.CreateStorage();
    kit.MountMedia(0);
    // A mount point that starts with '/' is an absolute path and is handed to the mount manager;
    // any other form is added as a simple mounting point.
    uint32_t flags = argv[1][0] == '/' ? STGMP_MOUNT_MANAGER : STGMP_SIMPLE;
    if (isPrivate) flags |= STGMP_LOCAL;
    kit.AddMountingPoint(argv[1], flags);
  } catch (const EFsKitError& e) {
    std::fprintf(stderr, "mount failed: %s (error %u)\n", e.what(), e.ErrorCode);
    return 1;
  }
  if (!kit.MountNotice.empty()) std::printf("NOTICE %s\n", kit.MountNotice.c_str());
  std::printf("MOUNTED %s\n", kit.GetMountingPointFolder(0).c_str());
  // When stdout is a pipe it is fully buffered, so without this flush a test reading the MOUNTED
  // line could wait for it indefinitely.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGTERM or SIGINT arrives; the signal number is stored but not used, since both
  // signals lead to the same unmount.
  sigwait(&set, &sig);
  try {
    while (kit.GetMountingPointCount() > 0) kit.DeleteMountingPoint(0);
    kit.UnmountMedia(true);
    kit.DeleteStorage(true);
  } catch (const EFsKitError& e) {
    std::fprintf(stderr, "unmount failed: %s\n", e.what());
    return 1;
  }
  std::printf("UNMOUNTED\n");
  return 0;
}
