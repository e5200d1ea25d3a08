// One process of the model runs: the test starts several at once on the same drive.
//   fd_model_worker model <drive-dir> <local-dir> <server-dir> <seed> <ops> <batch> <mix>
//   fd_model_worker crash <mount-root> <sub-dir> <server-dir> <seed> <ops>
// <mix> names the kinds left out: "s" symbolic links, "h" hard links ("-" for none).
// Prints a summary line, then the report; exits 0 when everything matched, 1 when not.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DriveModel.h"

using namespace ferrodisk::test::model;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  TModelResult result;
  if (mode == "model" && argc == 9) {
    TModelOptions options;
    options.Seed = std::strtoull(argv[5], nullptr, 0);
    options.Ops = std::atoi(argv[6]);
    options.Batch = std::atoi(argv[7]);
    const std::string leftOut = argv[8];
    options.Mix.Symlinks = leftOut.find('s') == std::string::npos;
    options.Mix.HardLinks = leftOut.find('h') == std::string::npos;
    if (const char* seconds = std::getenv("FERRODISK_MODEL_SHRINK_SECONDS")) options.ShrinkSeconds = std::atoi(seconds);
    result = RunModel(argv[2], argv[3], argv[4], options);
  } else if (mode == "crash" && argc == 7) {
    TCrashOptions options;
    options.MountRoot = argv[2];
    options.SubDir = argv[3];
    options.ServerDir = argv[4];
    options.Seed = std::strtoull(argv[5], nullptr, 0);
    options.Ops = std::atoi(argv[6]);
    result = RunCrashWorkload(options);
  } else {
    std::fprintf(stderr, "usage: fd_model_worker model|crash ... (see the source)\n");
    return 2;
  }
  std::printf("%s\n%s", result.Summary.c_str(), result.Report.c_str());
  return result.Ok ? 0 : 1;
}
