/*
 * Keeps a per-user store of key/name/value strings in one tab-separated text file. Each public
 * call loads the whole file into a nested ordered map. Writes change that map, and Save rewrites
 * the file under a temporary name unique to the process, then renames it over the store. Nothing
 * is cached between calls, so every read sees the file as it is on disk. When two processes write
 * at once, the last rename decides what the store holds.
 */
#include "platform/uRegistry.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <unistd.h>

namespace ferrodisk {

namespace {

// key -> name -> value
using TStore = std::map<std::string, std::map<std::string, std::string>>;

// Tabs, newlines and backslashes in keys and values are escaped so a line is always one entry.
std::string Escape(const std::string& S) {
  std::string out;
  for (char c : S) {
    // The backslash is escaped too, so Unescape can tell an escape from a literal backslash; a
    // name holding a real tab between a and b is written as a, backslash, t, b.
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& S) {
  std::string out;
  for (std::size_t i = 0; i < S.size(); ++i) {
    // A lone backslash at the very end has nothing after it to escape and is kept as is.
    if (S[i] != '\\' || i + 1 == S.size()) {
      out += S[i];
      continue;
    }
    const char c = S[++i];
    // An unknown escape gives the character itself, so two backslashes give one.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Lines "key<TAB>name<TAB>value"; malformed lines are skipped.
TStore Load(const std::string& FileName) {
  TStore store;
  std::ifstream in(FileName);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    const std::size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    // Only the first two tabs split the line, and escaped tabs never appear raw, so the value is
    // everything after the second tab. When a key/name pair occurs twice, the later line's value
    // wins.
    store[Unescape(line.substr(0, a))][Unescape(line.substr(a + 1, b - a - 1))] = Unescape(line.substr(b + 1));
  }
  return store;
}

int Save(const std::string& FileName, const TStore& Store) {
  std::error_code ec;
  const std::filesystem::path path(FileName);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The pid in the name keeps two processes from writing the same temporary file.
  const std::string temp = FileName + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    // errno can be zero after a failed open, so EIO is returned instead and a failure never
    // reports 0.
    if (!out) return errno ? errno : EIO;
    for (const auto& [key, values] : Store)
      for (const auto& [name, value] : values) out << Escape(key) << '\t' << Escape(name) << '\t' << Escape(value) << '\n';
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return EIO;
    }
  }
  // The rename replaces the old store in one step, so a reader sees either the old file or the new
  // one.
  std::filesystem::rename(temp, FileName, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return ec.value() ? ec.value() : EIO;
  }
  return 0;
}

}  // namespace

bool TRegistry::WriteString(const std::string& Key, const std::string& Name, const std::string& Value) {
  TStore store = Load(FFileName);
  store[Key][Name] = Value;
  const int error = Save(FFileName, store);
  // errno is set on every call, to 0 after a successful save, so callers can read it after a false
  // result.
  errno = error;
  return error == 0;
}

std::optional<std::string> TRegistry::ReadString(const std::string& Key, const std::string& Name) const {
  const TStore store = Load(FFileName);
  const auto key = store.find(Key);
  if (key == store.end()) return std::nullopt;
  const auto value = key->second.find(Name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

bool TRegistry::KeyExists(const std::string& Key) const { return Load(FFileName).count(Key) != 0; }

int TRegistry::DeleteKey(const std::string& Key) {
  TStore store = Load(FFileName);
  // Nothing is written when the key is absent.
  if (store.erase(Key) == 0) return ENOENT;
  return Save(FFileName, store);
}

}  // namespace ferrodisk
