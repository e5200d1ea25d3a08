// The program's own settings file "Ferrodisk.cfg": location, reading and writing, and the
// program-wide values kept in it. The main window holds a TAppSettings and calls
// LoadSettings/SaveSettings with its FConfigFileName.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrodisk {

// What connecting at start does; stored as "always", "ifbefore", "never".
enum TStartupAction : std::uint8_t { actAlwaysConnect, actConnectIfBefore, actNeverConnect };
// What a double click on the tray icon does; stored as "program", "explorer", "auto".
enum TTrayIconAction : std::uint8_t { actOpenMainWindow, actOpenExplorer, actAuto };

// A settings file that cannot be read or written.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* StartupActionWord(TStartupAction Value) noexcept;
const char* TrayIconActionWord(TTrayIconAction Value) noexcept;

// The allowed drive-letter range, "C".."Z" until the settings are read; written only while the
// main window is created (before any drive handler exists), read-only afterwards.
inline char FirstAllowedDiskLetter = 'C';
inline char LastAllowedDiskLetter = 'Z';
// Recently used remote character sets (at most 4 after reading), compared ignoring case.
inline std::vector<std::string> RecentCharsets{"utf-8"};

// How LoadSettings asks the window to appear.
enum class TWindowShow : std::uint8_t {
  Unchanged,     // nothing said
  ShowAndFront,  // shown and brought to the front
  ToTray,        // not shown; minimised to the tray
};

// The main window's settings (its fields); defaults as for a missing file.
struct TAppSettings {
  bool HardwareAesAcceleration = false;
  bool HardwareCrc32Acceleration = false;
  bool HardwareSha2Acceleration = false;
  // Read: set when Left and Top both hold integers. Save: the window's current place.
  std::optional<int> WindowLeft;
  std::optional<int> WindowTop;
  // Read: what the file asks of the window. Save: whether the window is shown now.
  TWindowShow WindowShow = TWindowShow::Unchanged;
  bool WindowVisible = true;
  // Read in the main instance only. Save: written only when not empty (a profile is loaded).
  std::string LastProfile;
  bool MinimizeOnClose = false;
  bool MinimizeOnConnected = false;
  bool SpawnInstancesForConnections = false;
  TTrayIconAction TrayIconAction = actAuto;
  TStartupAction StartupAction = actConnectIfBefore;
  bool DriveConnected = false;
};

// Where the settings file is: the per-user file when it exists; else the all-users file when
// it exists and can be rewritten; else the per-user path (its folder created). Empty when no
// folder can be made.
std::string SettingsFilePath();

// Reads FileName into Settings and the program-wide values. A missing file leaves every
// default. Throws ESettingsError "Cannot open configuration file: %s" when the file cannot
// be opened, and "The file \"%s\" is not a valid configuration file." when it is not XML or
// its root is not "Ferrodisk". StartupSwitch: the command line holds "startup".
void LoadSettings(const std::string& FileName, TAppSettings& Settings, bool MainInstance, bool StartupSwitch);
// Rewrites the whole file (temporary file + rename). Throws ESettingsError "No
// configuration file specified" or "Cannot open configuration file: %s".
void SaveSettings(const std::string& FileName, const TAppSettings& Settings);

// The comma-delimited text of a list (entries with a comma, a quote or a blank are quoted)
// and back.
std::string ToDelimitedText(const std::vector<std::string>& List);
std::vector<std::string> FromDelimitedText(const std::string& Text);

}  // namespace ferrodisk
