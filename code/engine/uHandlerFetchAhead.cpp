// Reading a folder's small files ahead: when a program reads them one after another (cp -r, a
// build, grep -r), the next ones are opened, read and closed in one go without waiting, so
// their own opens are answered from memory instead of a round trip each. What is fetched is used
// only while the kernel still trusts the size a listing gave, only when the file has that size,
// and only when nothing changed it through the drive since that listing.
#include <fmt/format.h>

#include "engine/uHandler.h"
#include "base/uLog.h"
#include "base/uUtils.h"
#include "fskit/FsKit.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpSession.h"

namespace ferrodisk {

namespace {

// A file up to this size is fetched whole; a folder's listing remembers only these.
constexpr std::uint64_t kFetchMaxFile = 64 * 1024;
// Files and bytes fetched and not yet taken, across all folders.
constexpr std::size_t kFetchMaxFiles = 16;
constexpr std::size_t kFetchMaxBytes = 1024 * 1024;
// How long a listing is looked at for what to fetch (its sizes are checked again at the open).
constexpr auto kListingLife = std::chrono::seconds(5);
constexpr std::size_t kMaxListings = 64;

}  // namespace

void TDriveHandler::NoteListing(const std::string& Folder, const std::vector<sftp::TSftpName>& Entries) {
  const auto now = std::chrono::steady_clock::now();
  if (FListed.size() >= kMaxListings) {
    for (auto it = FListed.begin(); it != FListed.end();)
      it = now - it->second.At > kListingLife ? FListed.erase(it) : std::next(it);
    if (FListed.size() >= kMaxListings) FListed.clear();
  }
  TListedFolder& folder = FListed[Folder];
  folder = {};
  folder.At = now;
  for (const auto& entry : Entries)
    if (entry.Attributes.FileType == sftp::TSftpFileType::File && entry.Attributes.Has(sftp::TSftpAttributeKind::Size) &&
        entry.Attributes.Size <= kFetchMaxFile)
      folder.Files.push_back({entry.Name, entry.Attributes.Size});
}

void TDriveHandler::DropFetched() {
  FListed.clear();
  FFetched.clear();
  FFetchedBytes = 0;
}

bool TDriveHandler::TakeFetched(TSftpFileContext& Context, const std::string& Path, const fskit::TOpenFileArgs& Args) {
  auto it = FFetched.find(Path);
  if (it == FFetched.end()) return false;
  const TFetched fetched = std::move(it->second);
  FFetched.erase(it);
  FFetchedBytes -= fetched.Size;
  // Asked for after the size the kernel holds was reported, and that size is still trusted.
  if (Args.KnownEndOfFile < 0 || static_cast<std::uint64_t>(Args.KnownEndOfFile) != fetched.Size ||
      fetched.Started < Args.EndOfFileTime || std::chrono::steady_clock::now() >= Args.EndOfFileUntil)
    return false;
  std::optional<sftp::TBytes> bytes =
      FClient->Session().FinishFetch(std::static_pointer_cast<sftp::TSftpSession::TFetchJob>(fetched.Job));
  if (!bytes) return false;
  Context.Fetched = std::make_shared<const sftp::TBytes>(std::move(*bytes));
  LogInfo(fmt::format("\tread ahead with its folder: {} bytes", Context.Fetched->size()));
  return true;
}

void TDriveHandler::FetchAhead(const std::string& Path, const fskit::TOpenFileArgs& Args) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = FFetched.begin(); it != FFetched.end();) {
    if (now < it->second.Until) {
      ++it;
      continue;
    }
    FFetchedBytes -= it->second.Size;
    it = FFetched.erase(it);
  }
  const std::string parent = ExtractServerParent(Path);
  auto listed = FListed.find(parent);
  if (listed == FListed.end() || now - listed->second.At > kListingLife) return;
  TListedFolder& folder = listed->second;
  const std::string name = Path.substr(std::min(Path.size(), IncludeTrailingSlash(parent).size()));
  std::size_t at = 0;
  while (at < folder.Files.size() && folder.Files[at].Name != name) ++at;
  if (at == folder.Files.size()) return;
  // The first file read of a folder gets the next two fetched; only a program that goes on
  // gets as many as the bounds allow.
  const std::size_t most = ++folder.Reads < 2 ? 2 : kFetchMaxFiles;
  std::size_t started = 0;
  for (std::size_t i = at + 1; i < folder.Files.size() && started < most; ++i) {
    if (FFetched.size() >= kFetchMaxFiles || FFetchedBytes + folder.Files[i].Size > kFetchMaxBytes) break;
    const std::string path = IncludeTrailingSlash(parent) + folder.Files[i].Name;
    if (FFetched.count(path)) continue;
    TFetched fetched;
    try {
      fetched.Job = FClient->Session().StartFetch(path, static_cast<std::size_t>(folder.Files[i].Size));
    } catch (const std::exception&) {
      break;  // the open that comes meets the session's trouble itself
    }
    fetched.Size = folder.Files[i].Size;
    fetched.Started = now;
    fetched.Until = Args.EndOfFileUntil;
    FFetchedBytes += fetched.Size;
    FFetched.emplace(path, std::move(fetched));
    ++started;
  }
  if (started) LogInfo(fmt::format("\treading {} more files of the folder ahead", started));
}

bool TDriveHandler::MayFetchAhead(const fskit::TOpenFileArgs& Args) {
  return Args.KnownEndOfFile >= 0 && static_cast<std::uint64_t>(Args.KnownEndOfFile) <= kFetchMaxFile &&
         std::chrono::steady_clock::now() < Args.EndOfFileUntil && !NeedsCaseLookup() &&
         !(FProfile->OpenFilesExclusively() && FClient->Session().SupportsBlockFlags());
}

}  // namespace ferrodisk
