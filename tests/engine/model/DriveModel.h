// Model-based checks of a mounted drive: seeded random file operations run side by side on the
// drive and on a local folder, every result compared by return value, errno and bytes, and both
// trees compared after every batch; and a workload that keeps writing while the server's
// session is killed, then checks that every file whose close succeeded is on the server.
// Plain POSIX calls only, so a worker process (fd_model_worker) can run them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrodisk::test::model {

enum class TOpKind {
  CreateWrite,   // open(O_CREAT | Flags), write, close
  WriteAt,       // open existing, pwrite at Offset, close
  Truncate,
  Rename,        // Path over Path2
  Unlink,
  Mkdir,
  Rmdir,
  Symlink,       // Path2 (the link's text) at Path
  Link,          // a hard link to Path named Path2
  ReadFile,
  Stat,          // lstat
  List,
  SlotOpen,      // open Path with Flags into descriptor Slot (closing what it held)
  SlotWrite,
  SlotRead,
  SlotTruncate,
  SlotStat,
  SlotSync,
  SlotClose,
  SlotList,      // rewind and list the folder open in Slot
};

struct TOp {
  TOpKind Kind = TOpKind::Stat;
  std::string Path;   // relative to the root of a run
  std::string Path2;
  int Flags = 0;
  int Slot = 0;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  std::uint32_t DataSeed = 0;
};

std::string Describe(const TOp& Op);

// Operation kinds that can be left out, for a drive or server that does not offer them.
struct TOpMix {
  bool Symlinks = true;
  bool HardLinks = true;
};

std::vector<TOp> GenerateOps(std::uint64_t Seed, int Count, const TOpMix& Mix);

// splitmix64: small, fast and the same on every machine, unlike the standard distributions.
class TRandom {
 public:
  explicit TRandom(std::uint64_t Seed) : FState(Seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t Below(std::uint64_t N) { return Next() % N; }
  bool Percent(int P) { return static_cast<int>(Below(100)) < P; }

 private:
  std::uint64_t FState;
};

// Deterministic bytes for a write.
std::string DataFor(std::uint32_t Seed, std::size_t Size);

struct TModelOptions {
  std::uint64_t Seed = 0;
  int Ops = 1000;
  int Batch = 25;
  TOpMix Mix;
  int ShrinkSeconds = 40;   // time the search for a shorter failing sequence may take
};

struct TModelResult {
  bool Ok = true;
  std::string Report;  // on failure: seed, the difference and the (shrunk) operation sequence
  std::string Summary; // one line of counts
};

// Runs Options.Ops operations in DriveDir and LocalDir (created empty), compares every result and,
// after every batch, both trees. When ServerDir is given (the server's own path of DriveDir),
// the server's tree is compared too whenever no descriptor is open.
TModelResult RunModel(const std::string& DriveDir, const std::string& LocalDir, const std::string& ServerDir,
                      const TModelOptions& Options);

struct TCrashOptions {
  std::string MountRoot;   // the drive's mount folder
  std::string SubDir;      // this worker's folder under it (created)
  std::string ServerDir;   // the same folder as the server has it
  std::uint64_t Seed = 0;
  int Ops = 200;
  int RecoverSeconds = 90; // how long the drive may stay away after a loss
};

// Creates, overwrites, appends, saves through a temporary name and deletes files while the
// session may die at any moment. Every operation whose calls all succeeded defines what the
// server must hold; at the end the server's folder is checked byte for byte.
TModelResult RunCrashWorkload(const TCrashOptions& Options);

// The seed of a run: FERRODISK_MODEL_SEED when set, else Default.
std::uint64_t SeedFromEnvironment(std::uint64_t Default);

}  // namespace ferrodisk::test::model
