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
// Copies a program of the build into folder (which every user must be able to enter) as one
// any user may run, and returns the copy's path: a test that runs it as another user must not
// depend on that user reaching the checkout, which may lie in a folder only its owner enters.
std::string CopyProgramForAnyUser(const std::string& program, const std::filesystem::path& folder);

}  // namespace ferrodisk::test
