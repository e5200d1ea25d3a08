/*
 * Runs a differential check of a mounted drive: a seeded list of file operations goes step by step
 * to a folder on the drive and to a plain local folder, and the two results of each step are
 * compared. The whole trees are compared every few steps, and the server's copy of the drive
 * folder is compared too when one is given. RunModel generates the operations and hands them to
 * Replay. Replay drives a TTwin, which holds one TSide per folder, and compares trees through Walk
 * and CompareTrees. When a difference turns up, Shrink cuts the list down and a report is built.
 * Each TSide keeps four descriptor slots of its own. Prepare must create the folders, so every
 * replay runs in folders with new names.
 */
#include "DriveModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace ferrodisk::test::model {
namespace {

// GenerateOps draws every Op.Slot below this count, and TSide indexes its FSlots array with
// Op.Slot directly, so the two must stay in step.
constexpr int kSlots = 4;

// glibc's strerrorname_np gives the symbolic name, such as ENOENT, or null for a number it does
// not know. In that case the bare number is shown.
std::string ErrnoName(int Err) {
  const char* name = ::strerrorname_np(Err);
  return name ? name : std::to_string(Err);
}

// The trailing return covers a value outside the listed enumerators.
const char* KindName(TOpKind Kind) {
  switch (Kind) {
    case TOpKind::CreateWrite: return "create";
    case TOpKind::WriteAt: return "write-at";
    case TOpKind::Truncate: return "truncate";
    case TOpKind::Rename: return "rename";
    case TOpKind::Unlink: return "unlink";
    case TOpKind::Mkdir: return "mkdir";
    case TOpKind::Rmdir: return "rmdir";
    case TOpKind::Symlink: return "symlink";
    case TOpKind::Link: return "link";
    case TOpKind::ReadFile: return "read";
    case TOpKind::Stat: return "lstat";
    case TOpKind::List: return "list";
    case TOpKind::SlotOpen: return "fd-open";
    case TOpKind::SlotWrite: return "fd-pwrite";
    case TOpKind::SlotRead: return "fd-pread";
    case TOpKind::SlotTruncate: return "fd-truncate";
    case TOpKind::SlotStat: return "fd-stat";
    case TOpKind::SlotSync: return "fd-fsync";
    case TOpKind::SlotClose: return "fd-close";
    case TOpKind::SlotList: return "fd-list";
  }
  return "?";
}

// Only the access mode and four flags are spelled out. Any access mode that is neither read-only
// nor write-only prints as O_RDWR.
std::string FlagsText(int Flags) {
  std::string out;
  switch (Flags & O_ACCMODE) {
    case O_RDONLY: out = "O_RDONLY"; break;
    case O_WRONLY: out = "O_WRONLY"; break;
    default: out = "O_RDWR"; break;
  }
  if (Flags & O_CREAT) out += "|O_CREAT";
  if (Flags & O_EXCL) out += "|O_EXCL";
  if (Flags & O_TRUNC) out += "|O_TRUNC";
  if (Flags & O_APPEND) out += "|O_APPEND";
  return out;
}

}  // namespace

// Builds one report line per operation, naming only the fields that kind uses. CreateWrite shows
// O_WRONLY|O_CREAT added to Op.Flags because TSide::Run opens with those bits too. Unlink, Mkdir,
// Rmdir, ReadFile, Stat and List fall to the default and print just their path.
std::string Describe(const TOp& Op) {
  std::ostringstream out;
  out << KindName(Op.Kind);
  switch (Op.Kind) {
    case TOpKind::CreateWrite:
      out << " " << Op.Path << " " << FlagsText(O_WRONLY | O_CREAT | Op.Flags) << " size " << Op.Size << " data " << Op.DataSeed;
      break;
    case TOpKind::WriteAt:
      out << " " << Op.Path << " at " << Op.Offset << " size " << Op.Size << " data " << Op.DataSeed;
      break;
    case TOpKind::Truncate:
      out << " " << Op.Path << " to " << Op.Size;
      break;
    case TOpKind::Rename:
      out << " " << Op.Path << " over " << Op.Path2;
      break;
    case TOpKind::Link:
      out << " " << Op.Path << " as " << Op.Path2;
      break;
    case TOpKind::Symlink:
      out << " " << Op.Path << " -> " << Op.Path2;
      break;
    case TOpKind::SlotOpen:
      out << " #" << Op.Slot << " " << Op.Path << " " << FlagsText(Op.Flags);
      break;
    case TOpKind::SlotWrite:
      out << " #" << Op.Slot << " at " << Op.Offset << " size " << Op.Size << " data " << Op.DataSeed;
      break;
    case TOpKind::SlotRead:
      out << " #" << Op.Slot << " at " << Op.Offset << " size " << Op.Size;
      break;
    case TOpKind::SlotTruncate:
      out << " #" << Op.Slot << " to " << Op.Size;
      break;
    case TOpKind::SlotStat:
    case TOpKind::SlotSync:
    case TOpKind::SlotClose:
    case TOpKind::SlotList:
      out << " #" << Op.Slot;
      break;
    default:
      out << " " << Op.Path;
      break;
  }
  return out.str();
}

// Gives deterministic bytes per seed, so both sides of a step and every replay write identical
// data. Whole 8-byte words from Next are copied in host byte order, and the tail comes from one
// more word, low byte first. For Size 11, bytes 0 to 7 are the first word, and bytes 8, 9 and 10
// are bits 0-7, 8-15 and 16-23 of the second word.
std::string DataFor(std::uint32_t Seed, std::size_t Size) {
  TRandom random(0xD1B54A32D192ED03ull ^ Seed);
  std::string out(Size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= Size; i += 8) {
    const std::uint64_t v = random.Next();
    std::memcpy(&out[i], &v, 8);
  }
  for (const std::uint64_t v = random.Next(); i < Size; ++i) out[i] = static_cast<char>(v >> (8 * (i % 8)));
  return out;
}

// Everything comes from one TRandom seeded with Seed, drawn in a fixed order for each operation.
// Adding, removing or reordering a draw changes the list that every recorded seed reproduces.
std::vector<TOp> GenerateOps(std::uint64_t Seed, int Count, const TOpMix& Mix) {
  TRandom random(Seed);
  // Four entries, matching the bound 4 that name passes to Below.
  static const char* const kNames[] = {"a", "b", "c", "d"};
  const auto name = [&] { return std::string(kNames[random.Below(4)]); };
  // Few names, two levels: creations, renames and removals keep meeting existing entries.
  const auto path = [&] { return random.Percent(60) ? name() : name() + "/" + name(); };
  // Mostly small, sometimes across the 128 KiB request size.
  const auto size = [&]() -> std::int64_t {
    // r picks the band: below 70 the bound is 4097, from 70 to 94 it is 40000, and 95 and above it
    // is 300000.
    const int r = static_cast<int>(random.Below(100));
    if (r < 70) return static_cast<std::int64_t>(random.Below(4097));
    if (r < 95) return static_cast<std::int64_t>(random.Below(40000));
    return static_cast<std::int64_t>(random.Below(300000));
  };
  // Bands at 60 and 92 split the offsets the same way. An offset past a file's end makes pwrite
  // leave a hole before the new data.
  const auto offset = [&]() -> std::int64_t {
    const int r = static_cast<int>(random.Below(100));
    if (r < 60) return static_cast<std::int64_t>(random.Below(8192));
    if (r < 92) return static_cast<std::int64_t>(random.Below(150000));
    return static_cast<std::int64_t>(random.Below(300000));
  };
  const auto seed = [&] { return static_cast<std::uint32_t>(random.Next()); };

  struct TWeight {
    TOpKind Kind;
    int Weight;
  };
  // The base weights sum to 108, so pick is drawn against that total unless Mix adds kinds.
  std::vector<TWeight> weights = {
      {TOpKind::CreateWrite, 12}, {TOpKind::WriteAt, 8},   {TOpKind::Truncate, 5},     {TOpKind::Rename, 10},
      {TOpKind::Unlink, 7},       {TOpKind::Mkdir, 8},     {TOpKind::Rmdir, 6},        {TOpKind::ReadFile, 5},
      {TOpKind::Stat, 4},         {TOpKind::List, 3},      {TOpKind::SlotOpen, 9},     {TOpKind::SlotWrite, 8},
      {TOpKind::SlotRead, 6},     {TOpKind::SlotTruncate, 3}, {TOpKind::SlotStat, 3},  {TOpKind::SlotSync, 2},
      {TOpKind::SlotClose, 6},    {TOpKind::SlotList, 3},
  };
  // With both extra kinds enabled the total becomes 116, and with only symlinks it becomes 113.
  if (Mix.Symlinks) weights.push_back({TOpKind::Symlink, 5});
  if (Mix.HardLinks) weights.push_back({TOpKind::Link, 3});
  int total = 0;
  for (const TWeight& w : weights) total += w.Weight;

  // O_TRUNC appears twice, so it is chosen twice as often as each other entry. O_EXCL on an
  // existing name gives both sides an EEXIST to agree on.
  static const int kCreateFlags[] = {O_TRUNC, O_TRUNC, O_EXCL, O_APPEND, 0};
  // O_RDONLY|O_DIRECTORY opens only folders, which SlotList can then read, and fails with ENOTDIR
  // on a file.
  static const int kOpenFlags[] = {O_RDONLY, O_RDONLY | O_DIRECTORY, O_RDWR, O_WRONLY, O_RDWR | O_CREAT, O_RDWR | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC,
                                   O_RDWR | O_CREAT | O_EXCL};
  std::vector<TOp> ops;
  ops.reserve(static_cast<std::size_t>(Count));
  for (int i = 0; i < Count; ++i) {
    // Each weight is subtracted until pick falls inside one. For example, pick 25 passes
    // CreateWrite (25 to 13), WriteAt (13 to 5) and Truncate (5 to 0), then lands on Rename.
    int pick = static_cast<int>(random.Below(static_cast<std::uint64_t>(total)));
    TOp op;
    for (const TWeight& w : weights) {
      if (pick < w.Weight) {
        op.Kind = w.Kind;
        break;
      }
      pick -= w.Weight;
    }
    // A slot is drawn for every kind, but only the Slot kinds read it.
    op.Slot = static_cast<int>(random.Below(kSlots));
    switch (op.Kind) {
      case TOpKind::CreateWrite:
        op.Path = path();
        op.Flags = kCreateFlags[random.Below(std::size(kCreateFlags))];
        op.Size = size();
        op.DataSeed = seed();
        break;
      case TOpKind::WriteAt:
      case TOpKind::SlotWrite:
        op.Path = path();
        op.Offset = offset();
        op.Size = size();
        op.DataSeed = seed();
        break;
      case TOpKind::Truncate:
      case TOpKind::SlotTruncate:
        op.Path = path();
        // When Percent(30) holds the length is zero. Otherwise it is an offset-sized length, which
        // can grow a file as well as shrink it.
        op.Size = random.Percent(30) ? 0 : offset();
        break;
      case TOpKind::Rename:
      case TOpKind::Link:
        op.Path = path();
        op.Path2 = path();
        break;
      case TOpKind::Symlink: {
        op.Path = path();
        // Targets that stay inside the run's folder wherever renames take the link: kept,
        // dangling, a loop, a folder.
        static const char* const kTargets[] = {"a", "b", "c/d", "missing", "."};
        op.Path2 = kTargets[random.Below(std::size(kTargets))];
        break;
      }
      case TOpKind::SlotOpen:
        op.Path = path();
        op.Flags = kOpenFlags[random.Below(std::size(kOpenFlags))];
        break;
      case TOpKind::SlotRead:
        op.Offset = offset();
        // At least one byte is always requested, so a result of zero bytes means end of file and
        // not an empty request.
        op.Size = 1 + size();
        break;
      default:
        op.Path = path();
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// A set, non-empty FERRODISK_MODEL_SEED overrides Default. strtoull with base 0 accepts decimal,
// 0x-prefixed hex or 0-prefixed octal.
std::uint64_t SeedFromEnvironment(std::uint64_t Default) {
  const char* text = std::getenv("FERRODISK_MODEL_SEED");
  if (!text || !*text) return Default;
  return std::strtoull(text, nullptr, 0);
}

namespace {

// What one operation did on one side: the step that failed (0: none), its return value and
// errno, and what it read.
struct TOutcome {
  // Step 1 is the first system call of the operation, 2 the second, 3 the third. operator==
  // compares every field, including Data, so differing read bytes, stat text or listings make the
  // sides differ.
  int Step = 0;
  long long Ret = 0;
  int Err = 0;
  std::string Data;
  // Set when a descriptor operation found its slot empty.
  bool Skipped = false;

  bool operator==(const TOutcome& O) const {
    return Step == O.Step && Ret == O.Ret && Err == O.Err && Data == O.Data && Skipped == O.Skipped;
  }
};

// Returns both sizes and the index of the first unequal byte. For "abc" and "abd" it gives "3
// against 3 bytes, first difference at 2". When one string is a prefix of the other, the index is
// the shorter length.
std::string FirstDifference(const std::string& A, const std::string& B) {
  std::size_t at = 0;
  while (at < A.size() && at < B.size() && A[at] == B[at]) ++at;
  return std::to_string(A.size()) + " against " + std::to_string(B.size()) + " bytes, first difference at " +
         std::to_string(at);
}

// Data is shown inline only if it is at most 80 bytes of newlines and printable ASCII. Newlines
// are turned into spaces so a listing fits on one line, and anything else shows as a byte count.
// The errno name appears only for a failed step.
std::string OutcomeText(const TOutcome& O) {
  if (O.Skipped) return "skipped";
  std::string text = O.Step == 0 ? "ok" : "step " + std::to_string(O.Step) + " failed";
  text += " ret=" + std::to_string(O.Ret);
  if (O.Step != 0) text += " " + ErrnoName(O.Err);
  if (!O.Data.empty()) {
    bool printable = O.Data.size() <= 80;
    for (const char c : O.Data) printable = printable && (c == '\n' || (c >= ' ' && c < 127));
    std::string shown = O.Data;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    text += printable ? " [" + shown + "]" : " [" + std::to_string(O.Data.size()) + " bytes]";
  }
  return text;
}

char TypeChar(mode_t Mode) {
  if (S_ISREG(Mode)) return 'f';
  if (S_ISDIR(Mode)) return 'd';
  if (S_ISLNK(Mode)) return 'l';
  return '?';
}

// Folders give only their type letter, while files and links add st_size. Modes, owners and times
// never take part in a comparison.
std::string StatText(const struct stat& St) {
  std::string text(1, TypeChar(St.st_mode));
  if (S_ISREG(St.st_mode) || S_ISLNK(St.st_mode)) text += " " + std::to_string(St.st_size);
  return text;
}

// One tree (the drive's, the local folder's or the server's) running the operations.
class TSide {
 public:
  // -1 marks an empty slot, the state every slot starts in.
  explicit TSide(std::string Root) : FRoot(std::move(Root)) { std::fill(std::begin(FSlots), std::end(FSlots), -1); }
  ~TSide() { CloseAll(); }
  TSide(const TSide&) = delete;
  TSide& operator=(const TSide&) = delete;

  // Called by the destructor and by TTwin::CloseAll after a difference.
  void CloseAll() {
    for (int& fd : FSlots) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  bool AnyOpen() const {
    return std::any_of(std::begin(FSlots), std::end(FSlots), [](int fd) { return fd >= 0; });
  }
  const std::string& Root() const { return FRoot; }
  std::string P(const std::string& Relative) const { return FRoot + "/" + Relative; }

  // Records the first failing step. fail copies errno only when Ret is negative, so a short write
  // fails at step 2 with Err 0.
  TOutcome Run(const TOp& Op) {
    TOutcome o;
    const auto fail = [&](int Step, long long Ret) {
      o.Step = Step;
      o.Ret = Ret;
      o.Err = Ret < 0 ? errno : 0;
      return o;
    };
    int& slot = FSlots[Op.Slot];
    switch (Op.Kind) {
      case TOpKind::CreateWrite:
      case TOpKind::WriteAt: {
        const bool create = Op.Kind == TOpKind::CreateWrite;
        // CreateWrite adds O_WRONLY|O_CREAT to Op.Flags, so O_TRUNC, O_EXCL or O_APPEND decide
        // what happens to an existing file. WriteAt needs the file to exist already.
        const int fd = create ? ::open(P(Op.Path).c_str(), O_WRONLY | O_CREAT | Op.Flags, 0644) : ::open(P(Op.Path).c_str(), O_WRONLY);
        if (fd < 0) return fail(1, fd);
        const std::string data = DataFor(Op.DataSeed, static_cast<std::size_t>(Op.Size));
        // CreateWrite writes from the start of the file, or at its end under O_APPEND. WriteAt
        // writes with pwrite at Op.Offset.
        const ssize_t n = create ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), Op.Offset);
        if (n != static_cast<ssize_t>(data.size())) {
          // close may change errno, so the write's errno is saved and restored before fail reads
          // it.
          const int err = errno;
          ::close(fd);
          errno = err;
          return fail(2, n);
        }
        const int rc = ::close(fd);
        if (rc != 0) return fail(3, rc);
        o.Ret = n;
        return o;
      }
      case TOpKind::Truncate: {
        const int rc = ::truncate(P(Op.Path).c_str(), Op.Size);
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Rename: {
        const int rc = ::rename(P(Op.Path).c_str(), P(Op.Path2).c_str());
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Unlink: {
        const int rc = ::unlink(P(Op.Path).c_str());
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Mkdir: {
        const int rc = ::mkdir(P(Op.Path).c_str(), 0755);
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Rmdir: {
        const int rc = ::rmdir(P(Op.Path).c_str());
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Symlink: {
        // Path2 goes into the link exactly as written, not through P. Both sides therefore store
        // the same relative text, which resolves from the link's own folder.
        const int rc = ::symlink(Op.Path2.c_str(), P(Op.Path).c_str());
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::Link: {
        // Creates a hard link: Path must exist, and Path2 is the new name.
        const int rc = ::link(P(Op.Path).c_str(), P(Op.Path2).c_str());
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::ReadFile: {
        const int fd = ::open(P(Op.Path).c_str(), O_RDONLY);
        if (fd < 0) return fail(1, fd);
        // Reads in 64 KiB chunks until end of file, so Data holds the whole file and every byte is
        // compared.
        char buffer[65536];
        for (;;) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return fail(2, n);
          }
          if (n == 0) break;
          o.Data.append(buffer, static_cast<std::size_t>(n));
        }
        const int rc = ::close(fd);
        return rc != 0 ? fail(3, rc) : o;
      }
      case TOpKind::Stat: {
        struct stat st {};
        const int rc = ::lstat(P(Op.Path).c_str(), &st);
        if (rc != 0) return fail(1, rc);
        o.Data = StatText(st);
        return o;
      }
      case TOpKind::List: {
        DIR* dir = ::opendir(P(Op.Path).c_str());
        // opendir signals failure with null, so -1 is passed as Ret to make fail record errno.
        if (!dir) return fail(1, -1);
        // readdir's order is unspecified and may differ between file systems, so the names,
        // including "." and "..", are sorted before they are joined.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) o.Data += n + "\n";
        return o;
      }
      case TOpKind::SlotOpen: {
        // Reopening an occupied slot closes its old descriptor first and records that close's
        // result in Data. A close that fails on one side only then shows up as a difference.
        if (slot >= 0) o.Data = "closed #" + std::to_string(Op.Slot) + " rc " + std::to_string(::close(slot));
        // The mode 0644 applies only when Op.Flags includes O_CREAT.
        slot = ::open(P(Op.Path).c_str(), Op.Flags, 0644);
        return slot < 0 ? fail(1, slot) : o;
      }
      default:
        break;
    }
    // Descriptor operations on an empty slot do nothing on either side.
    if (slot < 0) {
      o.Skipped = true;
      return o;
    }
    switch (Op.Kind) {
      case TOpKind::SlotWrite: {
        const std::string data = DataFor(Op.DataSeed, static_cast<std::size_t>(Op.Size));
        const ssize_t n = ::pwrite(slot, data.data(), data.size(), Op.Offset);
        if (n < 0) return fail(1, n);
        o.Ret = n;
        return o;
      }
      case TOpKind::SlotRead: {
        // The buffer is sized to the request and then cut to what pread returned. A short read
        // near end of file must give the same count and bytes on both sides.
        o.Data.resize(static_cast<std::size_t>(Op.Size));
        const ssize_t n = ::pread(slot, o.Data.data(), o.Data.size(), Op.Offset);
        if (n < 0) {
          o.Data.clear();
          return fail(1, n);
        }
        o.Data.resize(static_cast<std::size_t>(n));
        o.Ret = n;
        return o;
      }
      case TOpKind::SlotTruncate: {
        const int rc = ::ftruncate(slot, Op.Size);
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::SlotStat: {
        struct stat st {};
        const int rc = ::fstat(slot, &st);
        if (rc != 0) return fail(1, rc);
        o.Data = StatText(st);
        return o;
      }
      case TOpKind::SlotSync: {
        const int rc = ::fsync(slot);
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::SlotClose: {
        const int rc = ::close(slot);
        slot = -1;
        return rc != 0 ? fail(1, rc) : o;
      }
      case TOpKind::SlotList: {
        // A rewound folder shows what it holds now.
        const off_t at = ::lseek(slot, 0, SEEK_SET);
        // lseek returns the new offset, so any value other than 0 counts as a failure.
        if (at != 0) return fail(1, at);
        std::vector<std::string> names;
        // dirent64 records are read in place from this buffer, so it is aligned for their 8-byte
        // fields.
        alignas(8) char buffer[8192];
        for (;;) {
          const long n = ::syscall(SYS_getdents64, slot, buffer, sizeof buffer);
          if (n < 0) return fail(2, n);
          if (n == 0) break;
          // n is the number of bytes filled by this call, and each record's d_reclen is the step
          // to the next record.
          for (long pos = 0; pos < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + pos);
            names.emplace_back(entry->d_name);
            pos += entry->d_reclen;
          }
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) o.Data += n + "\n";
        return o;
      }
      default:
        break;
    }
    return o;
  }

 private:
  std::string FRoot;
  int FSlots[kSlots];
};

// Everything under Root by relative name: type, and the bytes of a file or a link's text.
using TTree = std::map<std::string, std::string>;

// Fills Out recursively with one entry per name below Root, keyed by the path relative to Root.
// lstat is used, so links are never followed. A failure becomes the entry's text instead of
// stopping the walk, so it is compared like any other content.
void Walk(const std::string& Root, const std::string& Relative, TTree& Out) {
  const std::string dirPath = Relative.empty() ? Root : Root + "/" + Relative;
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) {
    // An unlistable folder is keyed by its path plus "/", and for the root that is just "/". No
    // name found in a listing ends in "/", so this key cannot collide with one.
    Out[Relative + "/"] = "cannot list: " + ErrnoName(errno);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string rel = Relative.empty() ? name : Relative + "/" + name;
    const std::string full = Root + "/" + rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      Out[rel] = "listed but lstat failed: " + ErrnoName(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Out[rel] = "folder";
      Walk(Root, rel, Out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      // readlink does not terminate the text, so exactly n bytes are kept.
      Out[rel] = n < 0 ? "link, readlink failed: " + ErrnoName(errno) : "link to " + std::string(target, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes;
      const int fd = ::open(full.c_str(), O_RDONLY);
      if (fd < 0) {
        Out[rel] = "file, open failed: " + ErrnoName(errno);
        continue;
      }
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
      // errno is saved before close so that a read error ending the loop is still the one
      // reported.
      const int err = errno;
      ::close(fd);
      if (n < 0) {
        Out[rel] = "file, read failed: " + ErrnoName(err);
        continue;
      }
      // Even when the bytes match the other side, a size that disagrees with the readable bytes
      // shows up as its own entry text.
      if (static_cast<std::size_t>(st.st_size) != bytes.size())
        Out[rel] = "file of size " + std::to_string(st.st_size) + " that reads " + std::to_string(bytes.size()) + " bytes";
      else
        Out[rel] = "file:" + bytes;
    } else {
      Out[rel] = "other type";
    }
  }
}

std::string EntryText(const std::string& Entry) {
  // Hides file bytes in reports: "file:" followed by 3 bytes becomes "file of 3 bytes". It relies
  // on the five-character prefix that Walk writes.
  if (Entry.rfind("file:", 0) == 0) return "file of " + std::to_string(Entry.size() - 5) + " bytes";
  return Entry;
}

// Empty when both trees hold the same names, types and bytes; else the first difference.
std::string CompareTrees(const std::string& LocalRoot, const std::string& OtherRoot, const char* OtherName) {
  // The local tree is walked in map order, so the first difference reported is the one with the
  // smallest name.
  TTree local, other;
  Walk(LocalRoot, "", local);
  Walk(OtherRoot, "", other);
  for (const auto& [name, entry] : local) {
    const auto it = other.find(name);
    if (it == other.end()) return "\"" + name + "\" (" + EntryText(entry) + ") is missing on the " + OtherName;
    if (it->second == entry) continue;
    // Two files get a byte position. Any other mismatch, such as a type or an error text, is shown
    // as both entries.
    if (entry.rfind("file:", 0) == 0 && it->second.rfind("file:", 0) == 0)
      return "\"" + name + "\" differs on the " + OtherName + ": local " + FirstDifference(entry.substr(5), it->second.substr(5));
    return "\"" + name + "\" is " + EntryText(entry) + " locally but " + EntryText(it->second) + " on the " + OtherName;
  }
  // A second pass finds names present only on the other side.
  for (const auto& [name, entry] : other)
    if (!local.count(name)) return "\"" + name + "\" (" + EntryText(entry) + ") is on the " + OtherName + " only";
  return {};
}

// Applies when everything except Data agrees and the local Data is over 80 bytes, which
// OutcomeText would reduce to a byte count. The first unequal byte is reported instead.
std::string StepDifference(const TOutcome& Local, const TOutcome& Drive) {
  if (Local == Drive) return {};
  if (Local.Step == Drive.Step && Local.Ret == Drive.Ret && Local.Err == Drive.Err && Local.Data.size() > 80)
    return "read bytes differ: local " + FirstDifference(Local.Data, Drive.Data);
  return "local " + OutcomeText(Local) + ", drive " + OutcomeText(Drive);
}

// The drive, the local folder and optionally the server's view of the drive's folder.
class TTwin {
 public:
  // Members are initialised in their declaration order, FDrive first, which matches this list.
  TTwin(const std::string& Drive, const std::string& Local, std::string Server)
      : FDrive(Drive), FLocal(Local), FServer(std::move(Server)) {}

  // mkdir fails on an existing folder, so each replay needs folder names that have not been used.
  // The server folder is not created here.
  bool Prepare(std::string& Error) {
    for (const std::string& dir : {FDrive.Root(), FLocal.Root()})
      if (::mkdir(dir.c_str(), 0755) != 0) {
        Error = "cannot create " + dir + ": " + ErrnoName(errno);
        return false;
      }
    return true;
  }

  // Runs Op on both; the difference of their results, empty when none.
  std::string Step(const TOp& Op, std::string* Trace = nullptr) {
    // The local side runs first, then the drive, with the same Op. Each side keeps its own slots,
    // so a slot number refers to matching files only while every earlier step agreed.
    const TOutcome local = FLocal.Run(Op);
    const TOutcome drive = FDrive.Run(Op);
    if (Trace) *Trace = local == drive ? OutcomeText(local) : "local " + OutcomeText(local) + " | drive " + OutcomeText(drive);
    return StepDifference(local, drive);
  }

  // The server is compared only when WithServer is set, a server folder was given, the drive tree
  // matched and no drive slot holds an open descriptor.
  std::string Compare(bool WithServer) {
    std::string diff = CompareTrees(FLocal.Root(), FDrive.Root(), "drive");
    if (!diff.empty() || FServer.empty() || !WithServer || FDrive.AnyOpen()) return diff;
    // The kernel releases a closed file after close() returns: allow the server a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      diff = CompareTrees(FLocal.Root(), FServer, "server");
      if (diff.empty() || std::chrono::steady_clock::now() > deadline) return diff;
      // Counts every repeated server comparison over the twin's life. At 50 ms a pause, one call
      // retries at most about 60 times.
      ++ServerRetries;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void CloseAll() {
    FDrive.CloseAll();
    FLocal.CloseAll();
  }

  int ServerRetries = 0;

 private:
  TSide FDrive;
  TSide FLocal;
  std::string FServer;
};

struct TFailure {
  std::size_t At = 0;   // index of the operation after which the difference showed
  // The difference text produced by StepDifference or by a tree comparison.
  std::string What;
};

// Times spent running steps and comparing trees, measured in Replay.
struct TStats {
  std::chrono::steady_clock::duration Operations{};
  std::chrono::steady_clock::duration Comparisons{};
  int ServerRetries = 0;
};

long long Ms(std::chrono::steady_clock::duration D) { return std::chrono::duration_cast<std::chrono::milliseconds>(D).count(); }

// Runs Ops in fresh folders; the first difference, if any. Trees are compared every Batch
// operations and at the end.
bool Replay(const std::string& Drive, const std::string& Local, const std::string& Server,
            const std::vector<TOp>& Ops, int Batch, TFailure& Failure, std::vector<std::string>* Trace = nullptr,
            TStats* Stats = nullptr) {
  // Returns true when a difference was found. Folders that cannot be created also count, reported
  // at operation 0.
  TTwin twin(Drive, Local, Server);
  std::string error;
  if (!twin.Prepare(error)) {
    Failure = {0, error};
    return true;
  }
  TStats stats;
  for (std::size_t i = 0; i < Ops.size(); ++i) {
    std::string trace;
    const auto started = std::chrono::steady_clock::now();
    std::string diff = twin.Step(Ops[i], Trace ? &trace : nullptr);
    const auto stepped = std::chrono::steady_clock::now();
    stats.Operations += stepped - started;
    if (Trace) Trace->push_back(trace);
    // Trees are compared only after a step that matched, at every Batch-th operation and after the
    // last one. With Batch 10 and 25 operations that is after indexes 9, 19 and 24. Stats are
    // copied out only at these points.
    if (diff.empty() && ((i + 1) % static_cast<std::size_t>(Batch) == 0 || i + 1 == Ops.size())) {
      diff = twin.Compare(true);
      stats.Comparisons += std::chrono::steady_clock::now() - stepped;
      stats.ServerRetries = twin.ServerRetries;
      if (Stats) *Stats = stats;
    }
    if (!diff.empty()) {
      // At is the operation just run. A tree difference found at a batch boundary can come from
      // any operation since the previous comparison.
      Failure = {i, diff};
      twin.CloseAll();
      return true;
    }
  }
  return false;
}

// Removes chunks of operations while the rest still shows a difference, within a time budget.
std::vector<TOp> Shrink(const std::string& Drive, const std::string& Local, const std::string& Server,
                        std::vector<TOp> Ops, int Seconds, int& Attempts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  // Replays a candidate in folders suffixed .shrink1, .shrink2 and so on, with the server path
  // given the same suffix. Any difference counts, not only the first one, and a failing candidate
  // is cut after the operation where its difference showed.
  const auto fails = [&](std::vector<TOp>& Candidate) {
    const std::string suffix = ".shrink" + std::to_string(++Attempts);
    TFailure failure;
    // One tree comparison at the end keeps a replay cheap.
    if (!Replay(Drive + suffix, Local + suffix, Server.empty() ? Server : Server + suffix, Candidate,
                static_cast<int>(Candidate.size()) + 1, failure))
      return false;
    Candidate.resize(failure.At + 1);
    return true;
  };
  // The chunk size halves from half the list down to one. At each start the chunk [start,
  // start+chunk) is dropped. If the rest still differs, it replaces Ops and the same start is
  // tried again on the shorter list; otherwise start moves past the chunk.
  for (std::size_t chunk = Ops.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t start = 0; start < Ops.size();) {
      // On reaching the deadline it returns the shortest list found so far.
      if (std::chrono::steady_clock::now() > deadline) return Ops;
      std::vector<TOp> candidate(Ops.begin(), Ops.begin() + static_cast<std::ptrdiff_t>(start));
      candidate.insert(candidate.end(), Ops.begin() + static_cast<std::ptrdiff_t>(std::min(Ops.size(), start + chunk)), Ops.end());
      // An empty candidate is never tried, since it would run nothing.
      if (!candidate.empty() && fails(candidate))
        Ops = std::move(candidate);
      else
        start += chunk;
    }
  }
  return Ops;
}

}  // namespace

// Summary is set on every run, and Report only when a difference appeared.
TModelResult RunModel(const std::string& DriveDir, const std::string& LocalDir, const std::string& ServerDir,
                      const TModelOptions& Options) {
  TModelResult result;
  const std::vector<TOp> ops = GenerateOps(Options.Seed, Options.Ops, Options.Mix);
  TFailure failure;
  TStats stats;
  std::vector<std::string> firstTrace;
  // The first run keeps a per-step trace, because a difference that depends on timing may not
  // appear again in later replays.
  const bool failed = Replay(DriveDir, LocalDir, ServerDir, ops, Options.Batch, failure, &firstTrace, &stats);
  result.Summary = std::to_string(ops.size()) + " operations with seed " + std::to_string(Options.Seed) +
                   (failed ? " differ" : " matched") + ": operations " + std::to_string(Ms(stats.Operations)) +
                   " ms, comparisons " + std::to_string(Ms(stats.Comparisons)) + " ms, server comparisons repeated " +
                   std::to_string(stats.ServerRetries) + " times";
  if (!failed) return result;
  result.Ok = false;
  std::ostringstream report;
  report << "seed " << Options.Seed << " (FERRODISK_MODEL_SEED=" << Options.Seed << " repeats it), " << Options.Ops
         << " operations, batches of " << Options.Batch << "\n"
         << "after operation " << failure.At << " (" << Describe(ops[failure.At]) << "): " << failure.What << "\n";
  // The run's own last operations: a difference that depends on timing may not repeat.
  report << "the run's last operations:\n";
  // Shows up to 41 traced operations, ending with the one after which the difference showed.
  for (std::size_t i = failure.At > 40 ? failure.At - 40 : 0; i <= failure.At && i < firstTrace.size(); ++i)
    report << "  " << i << ": " << Describe(ops[i]) << "  => " << firstTrace[i] << "\n";
  int attempts = 0;
  // Replay stops at the difference, so this prefix holds every operation that actually ran.
  const std::vector<TOp> prefix(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(failure.At) + 1);
  const std::vector<TOp> shrunk = Shrink(DriveDir, LocalDir, ServerDir, prefix, Options.ShrinkSeconds, attempts);
  // The shrunk sequence once more, with what each side answered.
  std::vector<std::string> trace;
  TFailure again;
  // A Batch larger than the list means the trees are compared once, at the end. Step results are
  // still compared after every operation.
  const bool repeats = Replay(DriveDir + ".final", LocalDir + ".final", ServerDir.empty() ? ServerDir : ServerDir + ".final",
                              shrunk, static_cast<int>(shrunk.size()) + 1, again, &trace);
  report << "shrunk to " << shrunk.size() << " of " << prefix.size() << " operations in " << attempts << " replays"
         << (repeats ? "; the shrunk sequence shows: " + again.What : "; the difference did not repeat in a replay")
         << "\n";
  // A sequence that would not shrink shows its last operations only.
  constexpr std::size_t kShown = 150;
  // For 200 shrunk operations, first is 50 and operations 50 to 199 are listed.
  const std::size_t first = shrunk.size() > kShown ? shrunk.size() - kShown : 0;
  if (first > 0) report << "  (operations 0 to " << first - 1 << " left out)\n";
  for (std::size_t i = first; i < shrunk.size(); ++i)
    report << "  " << i << ": " << Describe(shrunk[i]) << (i < trace.size() ? "  => " + trace[i] : "") << "\n";
  result.Report = report.str();
  return result;
}

}  // namespace ferrodisk::test::model
