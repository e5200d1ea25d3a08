// The workload of the session-kill run. Every call goes through a descriptor of the mount's
// root that was a FUSE mount when it was opened, so nothing written while the drive is away
// can land in the bare mount folder; after a failure the worker waits for the drive to come
// back and opens the root again.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "DriveModel.h"

namespace ferrodisk::test::model {
namespace {

// The mount's root, held open while it is the drive.
class TPinnedRoot {
 public:
  TPinnedRoot(std::string Root, std::string Sub, int Seconds) : FRoot(std::move(Root)), FSub(std::move(Sub)), FSeconds(Seconds) {}
  ~TPinnedRoot() { Drop(); }

  // The descriptor, after waiting for the drive when it is away; -1 when it never came back.
  int Get() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FSeconds);
    while (FFd < 0) {
      const int fd = ::open(FRoot.c_str(), O_RDONLY | O_DIRECTORY);
      struct statfs fs {};
      struct stat st {};
      if (fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC && ::fstatat(fd, FSub.c_str(), &st, 0) == 0) {
        FFd = fd;
        break;
      }
      if (fd >= 0) ::close(fd);
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FFd;
  }
  void Drop() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  std::string FRoot;
  std::string FSub;
  int FSeconds;
  int FFd = -1;
};

std::string ReadServerFile(const std::string& Path, bool& Exists) {
  std::ifstream in(Path, std::ios::binary);
  Exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TModelResult RunCrashWorkload(const TCrashOptions& Options) {
  TModelResult result;
  TRandom random(Options.Seed);
  TPinnedRoot root(Options.MountRoot, ".", Options.RecoverSeconds);
  std::ostringstream log;
  // What the server must hold: names with known bytes, and names known to be gone.
  std::map<std::string, std::string> known;
  std::set<std::string> gone;
  int succeeded = 0, failed = 0, counter = 0;

  const auto fail = [&](const std::string& Step, const std::string& Name) {
    log << "  " << Step << " " << Name << ": " << ::strerrorname_np(errno) << "\n";
    ++failed;
    root.Drop();
  };
  const auto path = [&](const std::string& Name) { return Options.SubDir + "/" + Name; };
  // The server's folder, straight from its disk: right after each success and at the end.
  std::ostringstream wrong;
  int checked = 0;
  const auto check = [&](const std::string& Name, const std::string* Bytes) {
    bool exists = false;
    const std::string held = ReadServerFile(Options.ServerDir + "/" + Name, exists);
    ++checked;
    if (!Bytes) {
      if (exists) wrong << "  " << Name << ": removed with success, still on the server\n";
    } else if (!exists) {
      wrong << "  " << Name << ": closed with success, missing on the server\n";
    } else if (held != *Bytes) {
      wrong << "  " << Name << ": closed with success as " << Bytes->size() << " bytes, the server holds " << held.size()
            << (held.size() == Bytes->size() ? " different" : "") << " bytes\n";
    }
  };

  {
    const int fd = root.Get();
    if (fd < 0 || (::mkdirat(fd, Options.SubDir.c_str(), 0755) != 0 && errno != EEXIST)) {
      result.Ok = false;
      result.Report = "cannot create " + Options.SubDir + " on the drive: " + ::strerrorname_np(errno);
      return result;
    }
  }
  // Writes Data into Name (the descriptor already open) in chunks, at offsets when Patch.
  const auto writeChunks = [&](int File, const std::string& Data, std::int64_t Offset) {
    std::size_t done = 0;
    while (done < Data.size()) {
      const std::size_t chunk = std::min<std::size_t>(Data.size() - done, 1 + random.Below(200000));
      if (::pwrite(File, Data.data() + done, chunk, Offset + static_cast<std::int64_t>(done)) != static_cast<ssize_t>(chunk)) return false;
      done += chunk;
    }
    return true;
  };
  const auto size = [&]() -> std::size_t { return random.Below(4) == 0 ? random.Below(3000000) : random.Below(20000); };

  for (int i = 0; i < Options.Ops; ++i) {
    const int dir = root.Get();
    if (dir < 0) {
      result.Ok = false;
      result.Report = "the drive did not come back within " + std::to_string(Options.RecoverSeconds) + " s";
      return result;
    }
    const int kind = static_cast<int>(random.Below(10));
    const std::string data = DataFor(static_cast<std::uint32_t>(random.Below(1u << 31)), size());
    if (kind < 4 || known.empty()) {
      // A new file, or a save through a temporary name over an existing one.
      const bool save = kind == 3 && !known.empty();
      const std::string name = (save ? "tmp" : "f") + std::to_string(counter++);
      const int fd = ::openat(dir, path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        fail("create", name);
        continue;
      }
      const bool written = writeChunks(fd, data, 0);
      if (!written) fail("write", name);
      if (::close(fd) != 0) {
        if (written) fail("close", name);
        continue;
      }
      if (!written) continue;
      ++succeeded;
      if (!save) {
        known[name] = data;
        check(name, &data);
        continue;
      }
      auto target = known.begin();
      std::advance(target, static_cast<long>(random.Below(known.size())));
      const std::string over = target->first;
      if (::renameat(dir, path(name).c_str(), dir, path(over).c_str()) != 0) {
        fail("rename over " + over, name);
        known.erase(over);
        continue;
      }
      ++succeeded;
      known[over] = data;
      gone.insert(name);
      check(over, &data);
      check(name, nullptr);
      continue;
    }
    auto target = known.begin();
    std::advance(target, static_cast<long>(random.Below(known.size())));
    const std::string name = target->first;
    std::string bytes = target->second;
    // Unknown until every call of this change succeeded.
    known.erase(target);
    if (kind == 4) {
      if (::unlinkat(dir, path(name).c_str(), 0) != 0) {
        fail("unlink", name);
        continue;
      }
      ++succeeded;
      gone.insert(name);
      check(name, nullptr);
      continue;
    }
    const bool append = kind == 5;
    const int fd = ::openat(dir, path(name).c_str(), append ? O_WRONLY | O_APPEND : O_RDWR);
    if (fd < 0) {
      fail("open", name);
      continue;
    }
    const std::int64_t at = append ? static_cast<std::int64_t>(bytes.size()) : static_cast<std::int64_t>(random.Below(bytes.size() + 1));
    bool ok = append ? ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) : writeChunks(fd, data, at);
    if (ok && kind == 6) {
      const std::size_t cut = random.Below(bytes.size() + data.size() + 1);
      if (bytes.size() < static_cast<std::size_t>(at) + data.size()) bytes.resize(static_cast<std::size_t>(at) + data.size());
      bytes.replace(static_cast<std::size_t>(at), data.size(), data);
      ok = ::ftruncate(fd, static_cast<off_t>(cut)) == 0;
      bytes.resize(cut);
    } else if (ok) {
      if (bytes.size() < static_cast<std::size_t>(at) + data.size()) bytes.resize(static_cast<std::size_t>(at) + data.size());
      bytes.replace(static_cast<std::size_t>(at), data.size(), data);
    }
    if (!ok) fail("change", name);
    if (::close(fd) != 0) {
      if (ok) fail("close", name);
      continue;
    }
    if (!ok) continue;
    ++succeeded;
    known[name] = bytes;
    check(name, &bytes);
  }

  // Nothing that came later (a failed change, a late write) may have touched them.
  for (const auto& [name, bytes] : known) check(name, &bytes);
  for (const std::string& name : gone)
    if (!known.count(name)) check(name, nullptr);
  result.Summary = "succeeded " + std::to_string(succeeded) + " failed " + std::to_string(failed) + " checked " +
                   std::to_string(checked);
  if (!wrong.str().empty()) {
    result.Ok = false;
    result.Report = "seed " + std::to_string(Options.Seed) + " (FERRODISK_MODEL_SEED repeats the operations, not the kills)\n" +
                    wrong.str() + "failed calls:\n" + log.str();
  }
  return result;
}

}  // namespace ferrodisk::test::model
