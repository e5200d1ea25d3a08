// A private home for profile tests: HOME and the XDG folders point into a temporary folder
// for the life of the object, and are put back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TempDir.h"
#include "platform/uDataProtection.h"

namespace ferrodisk::test {

class ProfileTestEnv {
 public:
  ProfileTestEnv() {
    Set("HOME", Dir.Str());
    Set("XDG_CONFIG_HOME", Dir.Str() + "/config");
    Set("XDG_DATA_HOME", Dir.Str() + "/data");
    Set("XDG_STATE_HOME", Dir.Str() + "/state");
    Set("XDG_CONFIG_DIRS", Dir.Str() + "/etc-xdg:/etc/xdg");
    SetDataProtectionIdentity(std::nullopt);
  }
  ~ProfileTestEnv() {
    for (const auto& [name, value] : FSaved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    SetDataProtectionIdentity(std::nullopt);
  }
  ProfileTestEnv(const ProfileTestEnv&) = delete;
  ProfileTestEnv& operator=(const ProfileTestEnv&) = delete;

  // $XDG_CONFIG_HOME/Ferrodisk/
  std::string ProfileFolder() const { return Dir.Str() + "/config/Ferrodisk/"; }

  TempDir Dir{"profiles"};

 private:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    FSaved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::optional<std::string>> FSaved;
};

}  // namespace ferrodisk::test
