// A private temporary folder, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace ferrodisk::test {

class TempDir {
 public:
  // Prefix shows up in the folder name so leftovers are easy to trace.
  explicit TempDir(const std::string& prefix = "fdtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string Str() const { return FPath.string(); }
  // Path of an entry inside the folder.
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

// Whole-file helpers for fixtures and assertions.
std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text, int mode = 0644);

}  // namespace ferrodisk::test
