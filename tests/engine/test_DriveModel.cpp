// Seeded random operations on a drive mounted by the handler over a real OpenSSH sshd, checked
// against a local folder running the same operations, and against the server's own folder.
// FERRODISK_MODEL_SEED repeats a run; FERRODISK_MODEL_OPS changes how many operations each
// worker runs.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DriveModel.h"
#include "RealDriveFixture.h"
#include "Process.h"
#include "SshdFixture.h"
#include "TempDir.h"
#include "engine/uHandler.h"
#include "fskit/FsKit.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultSeed = 20261214;

int OpsFromEnvironment(int Default) {
  const char* text = std::getenv("FERRODISK_MODEL_OPS");
  return text && *text ? std::atoi(text) : Default;
}

std::uint64_t Seed() { return model::SeedFromEnvironment(kDefaultSeed); }

// Every kind of operation is in the mix, hard links included ("s" or "h" would leave out
// symbolic or hard links).
const char* const kLeftOut = "-";

class DriveModelTest : public RealDriveTest {
 protected:
  void SetUp() override {
    RealDriveTest::SetUp();
    UseSshd();
    FLocalDir = std::make_unique<TempDir>("fdlocal");
    std::cout << "model seed " << Seed() << " (FERRODISK_MODEL_SEED overrides it)" << std::endl;
  }

  void TearDown() override {
    FWorkers.clear();
    RealDriveTest::TearDown();
  }

  // A worker process; its output goes to a file of the test's folder.
  Process& StartWorker(std::vector<std::string> Args) {
    ProcessOptions options;
    options.Argv = {FERRODISK_MODEL_WORKER};
    options.Argv.insert(options.Argv.end(), Args.begin(), Args.end());
    options.StdoutFile = FDir->Str() + "/worker" + std::to_string(FWorkers.size()) + ".out";
    options.DieWithParent = true;
    FWorkers.push_back(std::make_unique<Process>());
    FWorkers.back()->Start(options);
    return *FWorkers.back();
  }

  // The model run of worker Index in its own folder of the drive and of the local folder.
  Process& StartModelWorker(int Index, int Ops) {
    const std::string sub = "/p" + std::to_string(Index);
    return StartWorker({"model", FMount + sub, FLocalDir->Str() + sub, FServerDir->Str() + sub,
                        std::to_string(Seed() + static_cast<std::uint64_t>(Index)), std::to_string(Ops), "25",
                        kLeftOut});
  }

  bool WorkersRunning() {
    for (auto& worker : FWorkers)
      if (worker->Running()) return true;
    return false;
  }

  // Waits for every worker while the main loop runs; each must exit 0.
  void ExpectWorkersMatch(int Seconds) {
    ASSERT_TRUE(PollUntil([&] { return !WorkersRunning(); }, Seconds)) << "workers still running after " << Seconds << " s";
    for (std::size_t i = 0; i < FWorkers.size(); ++i) {
      const int code = FWorkers[i]->Wait(1000);
      EXPECT_EQ(code, 0) << "worker " << i << ":\n" << FWorkers[i]->Output();
      std::cout << "worker " << i << ": " << FWorkers[i]->Output().substr(0, FWorkers[i]->Output().find('\n')) << std::endl;
    }
  }

  std::unique_ptr<TempDir> FLocalDir;
  std::vector<std::unique_ptr<Process>> FWorkers;
};

TEST_F(DriveModelTest, RandomOperationsMatchALocalFolder) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  StartModelWorker(0, OpsFromEnvironment(1200));
  ExpectWorkersMatch(600);
}

// Requests of several programs at once meet in the drive; each keeps to its own folder so that
// its results do not depend on how they interleave.
TEST_F(DriveModelTest, SeveralProcessesAtOnceMatchALocalFolder) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  for (int i = 1; i <= 3; ++i) StartModelWorker(i, OpsFromEnvironment(1200) / 3);
  ExpectWorkersMatch(600);
}

// The server's session is killed at random moments while programs write; the drive reconnects.
// Every file whose close succeeded must be on the server byte for byte.
TEST_F(DriveModelTest, FilesClosedBeforeTheSessionDiesAreOnTheServer) {
  FProfile.SetReconnectEnabled(true);
  FProfile.SetReconnectAttempts(255);
  FProfile.SetReconnectInterval(1);
  FProfile.SetTimeout(10);
  ASSERT_NO_FATAL_FAILURE(Mount());
  const int ops = OpsFromEnvironment(1200) / 12;
  for (int i = 0; i < 3; ++i)
    StartWorker({"crash", FMount, "k" + std::to_string(i), FServerDir->Str() + "/k" + std::to_string(i),
                 std::to_string(Seed() + 100 + static_cast<std::uint64_t>(i)), std::to_string(ops)});
  std::mt19937 random(static_cast<std::uint32_t>(Seed()));
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (WorkersRunning() && std::chrono::steady_clock::now() < deadline) {
    // Once the drive is back, let the programs run for a while, then kill the session.
    PollUntil([&] { return !WorkersRunning() || FDrive->State() == dsOnline; }, 120);
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + random() % 1500);
    PollUntil([&] { return !WorkersRunning() || std::chrono::steady_clock::now() >= at; }, 10);
    if (!WorkersRunning()) break;
    FSshd->SignalSessions(SIGKILL);
    ++kills;
  }
  std::cout << "sessions killed: " << kills << std::endl;
  ExpectWorkersMatch(60);
  EXPECT_GT(kills, 0);
  int failedCalls = 0;
  for (auto& worker : FWorkers) {
    const std::string out = worker->Output();
    const std::size_t at = out.find("failed ");
    if (at != std::string::npos) failedCalls += std::atoi(out.c_str() + at + 7);
  }
  EXPECT_GT(failedCalls, 0) << "no kill ever met a file operation";
  // The drive itself comes back.
  ASSERT_TRUE(PollUntil([&] { return FDrive->State() == dsOnline; }, 120)) << StateName(FDrive->State());
}

// The model against itself: two local folders never differ, so a difference on the drive is the
// drive's (links that escape the run's folder once made one).
TEST(DriveModelSelfCheck, TwoLocalFoldersAlwaysMatch) {
  TempDir dir("fdmodel");
  for (std::uint64_t seed = Seed(); seed < Seed() + 4; ++seed) {
    model::TModelOptions options;
    options.Seed = seed;
    options.Ops = 3000;
    const std::string run = "/run" + std::to_string(seed);
    const model::TModelResult result = model::RunModel(dir.Str() + run + "a", dir.Str() + run + "b", "", options);
    EXPECT_TRUE(result.Ok) << result.Report;
  }
}

}  // namespace
}  // namespace ferrodisk::test
