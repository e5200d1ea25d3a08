// A tiny per-user key/value store standing in for the few registry operations the program uses
// (the network drive label). One text file; every change rewrites it whole through a temporary
// file and a rename, so a crash never leaves a half-written store.
#pragma once

#include <optional>
#include <string>

namespace ferrodisk {

class TRegistry {
 public:
  // FileName: the store; its folder is made on the first write.
  explicit TRegistry(std::string FileName) : FFileName(std::move(FileName)) {}

  // Creates the key when needed. False (with errno set) when the store cannot be written.
  bool WriteString(const std::string& Key, const std::string& Name, const std::string& Value);
  std::optional<std::string> ReadString(const std::string& Key, const std::string& Name) const;
  bool KeyExists(const std::string& Key) const;
  // Removes the key and its values. Returns 0, or an errno (ENOENT when there is no such key).
  int DeleteKey(const std::string& Key);

  const std::string& FileName() const noexcept { return FFileName; }

 private:
  std::string FFileName;
};

}  // namespace ferrodisk
