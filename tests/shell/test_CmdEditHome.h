// Runs the real program against a private home: profile folder, log folder and runtime folder
// all inside one temporary folder, so cases never see each other or the machine's own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Process.h"
#include "TempDir.h"

namespace ferrodisk::test {

struct TRunResult {
  int Code = -1;
  std::string Output;  // stdout and stderr
};

inline constexpr char kAbsent[] = "<absent>";

// Reads one value of a saved profile: "Port", "Reconnect/@Interval"... below /Ferrodisk/Disk;
// kAbsent when the file has no such element or attribute.
inline std::string XmlValue(const pugi::xml_document& Doc, const std::string& Path) {
  pugi::xpath_node N = Doc.select_node(("/Ferrodisk/Disk/" + Path).c_str());
  if (!N) return kAbsent;
  if (N.attribute()) return N.attribute().value();
  return N.node().text().get();
}

class TProgramHome {
 public:
  TProgramHome() {
    for (const char* Sub : {"cfg", "state", "data", "etc", "run"})
      std::filesystem::create_directories(FDir / Sub);
    ::chmod((FDir / "run").c_str(), 0700);
  }
  // FERRODISK_BIN, else the program in the build tree this test binary belongs to.
  static std::string Binary() {
    const char* Bin = std::getenv("FERRODISK_BIN");
    if (Bin && *Bin) return Bin;
    std::error_code Ec;
    std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
    std::filesystem::path Guess = Self.parent_path().parent_path().parent_path() / "code" / "app" / "ferrodisk";
    if (!Ec && std::filesystem::exists(Guess)) return Guess.string();
    throw std::runtime_error("FERRODISK_BIN is not set and the program is not at " + Guess.string());
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", FDir.Str()},
            {"XDG_CONFIG_HOME", (FDir / "cfg").string()},
            {"XDG_STATE_HOME", (FDir / "state").string()},
            {"XDG_DATA_HOME", (FDir / "data").string()},
            {"XDG_CONFIG_DIRS", (FDir / "etc").string()},
            {"XDG_RUNTIME_DIR", RuntimeDir()}};
  }
  // Points this process at the same folders (for the test's own instance windows).
  void Enter() const {
    for (const auto& [K, V] : Env()) ::setenv(K.c_str(), V.c_str(), 1);
  }
  ProcessOptions Options(const std::vector<std::string>& Args) const {
    ProcessOptions O;
    O.Argv = {Binary()};
    O.Argv.insert(O.Argv.end(), Args.begin(), Args.end());
    O.Env = Env();
    O.UnsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    O.StdoutFile = (FDir / ("out" + std::to_string(FRuns++))).string();
    return O;
  }
  TRunResult Run(const std::vector<std::string>& Args, int TimeoutMs = 30000) const {
    Process P;
    P.Start(Options(Args));
    TRunResult R;
    R.Code = P.Wait(TimeoutMs);
    if (R.Code == -1) P.Stop(1000);
    R.Output = P.Output();
    return R;
  }
  std::string RuntimeDir() const { return (FDir / "run").string(); }
  std::filesystem::path ProfileFolder() const { return FDir / "cfg" / "Ferrodisk"; }
  std::filesystem::path ProfileFile(const std::string& FileName) const { return ProfileFolder() / FileName; }
  // One value of the profile file FileName as XmlValue reads it (kAbsent without the file).
  std::string ProfileValue(const std::string& FileName, const std::string& Path) const {
    pugi::xml_document Doc;
    return Doc.load_file(ProfileFile(FileName).c_str()) ? XmlValue(Doc, Path) : std::string(kAbsent);
  }
  std::filesystem::path LogFile(const std::string& Base = "Ferrodisk") const {
    return FDir / "state" / "Ferrodisk" / (Base + ".log");
  }
  std::string LogText(const std::string& Base = "Ferrodisk") const {
    return std::filesystem::exists(LogFile(Base)) ? ReadFileText(LogFile(Base)) : std::string();
  }
  const TempDir& Dir() const { return FDir; }

 private:
  TempDir FDir{"fdhome"};
  mutable int FRuns = 0;
};

// A log line's level and text as they end the line ("\tERROR\tText\r\n").
inline std::string LogLine(const std::string& Level, const std::string& Text) {
  return "\t" + Level + "\t" + Text + "\r\n";
}

}  // namespace ferrodisk::test
