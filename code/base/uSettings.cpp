// The settings file: location, reading and writing.
#include "base/uSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/uUtils.h"
#include "base/uXmlUtils.h"

namespace ferrodisk {

namespace {

// The settings file sits in a "Ferrodisk" folder under a shell folder; GetShellFolder's trailing
// "/" lets the paths be built as folder + kFolder + "/" + kFileName.
constexpr char kFolder[] = "Ferrodisk";
constexpr char kFileName[] = "Ferrodisk.cfg";
// LoadSettings cuts a longer list read from the file down to this many entries; SaveSettings
// writes RecentCharsets as it is.
constexpr std::size_t kMaxRecentCharsets = 4;

// The one message for every load failure other than a missing file, and for every failed save.
std::string CannotOpen(const std::string& path) { return FormatText("Cannot open configuration file: %s", {path}); }

// A file that exists and can be rewritten in place by us: the file writable, and its folder
// too, since the file is replaced through a temporary file beside it.
bool IsRewritable(const std::string& path) {
  // stat follows links, so a link to a regular file counts; a missing path, a folder or a device
  // gives false.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opening for writing checks write access as the kernel grants it; without O_TRUNC the content
  // is left untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Creating the temporary file and renaming it needs write and search rights on the folder;
  // AT_EACCESS checks them with the effective ids.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// One letter: first character, lower case made upper; else the default stays.
void ReadLetter(const pugi::xml_node& parent, const char* name, char& letter) {
  const std::string text = ReadXmlText(parent, name, {});
  if (text.empty()) return;
  char c = text[0];
  // ASCII lower case to upper case: "d:" gives 'D'.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // A first character that is no letter, such as "1", leaves letter at its default.
  if (c >= 'A' && c <= 'Z') letter = c;
}

}  // namespace

const char* StartupActionWord(TStartupAction Value) noexcept {
  // The default branch covers actConnectIfBefore and any out-of-range value, so every value yields
  // a word LoadSettings recognises.
  switch (Value) {
    case actAlwaysConnect: return "always";
    case actNeverConnect: return "never";
    default: return "ifbefore";
  }
}

const char* TrayIconActionWord(TTrayIconAction Value) noexcept {
  switch (Value) {
    case actOpenMainWindow: return "program";
    case actOpenExplorer: return "explorer";
    default: return "auto";
  }
}

std::string ToDelimitedText(const std::vector<std::string>& List) {
  std::string out;
  for (const auto& item : List) {
    if (!out.empty()) out += ',';
    // An empty entry is written as "" so the comma keeps its place, though FromDelimitedText drops
    // empty entries; {"utf-8", "a b"} gives utf-8,"a b".
    if (item.empty() || item.find_first_of(",\" \t") != std::string::npos) {
      out += '"';
      for (char c : item) {
        // A quote inside an entry is doubled: x"y becomes "x""y".
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += item;
    }
  }
  return out;
}

std::vector<std::string> FromDelimitedText(const std::string& Text) {
  // Entries are separated by commas or blanks; a quoted entry may hold both ("" is a quote).
  std::vector<std::string> list;
  std::size_t i = 0;
  const auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < Text.size()) {
    while (i < Text.size() && isSep(Text[i])) ++i;
    if (i >= Text.size()) break;
    std::string item;
    if (Text[i] == '"') {
      // A quoted entry ends at a lone quote; with no closing quote it takes the rest of the text.
      // Text right after the closing quote starts a new entry: "a"b gives a and b.
      for (++i; i < Text.size(); ++i) {
        if (Text[i] == '"') {
          if (i + 1 < Text.size() && Text[i + 1] == '"') {
            item += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          item += Text[i];
        }
      }
    } else {
      while (i < Text.size() && !isSep(Text[i])) item += Text[i++];
    }
    // Empty entries, such as a bare "", are not kept.
    if (!item.empty()) list.push_back(item);
  }
  return list;
}

std::string SettingsFilePath() {
  const std::string user = GetShellFolder(CSIDL_APPDATA);
  if (!user.empty()) {
    const std::string path = user + kFolder + "/" + kFileName;
    // The per-user file wins as soon as it exists, writable or not.
    if (std::filesystem::is_regular_file(path)) return path;
  }
  const std::string common = GetShellFolder(CSIDL_COMMON_APPDATA);
  if (!common.empty()) {
    const std::string path = common + kFolder + "/" + kFileName;
    // The all-users file is used only when this process could rewrite it, so saving does not fail
    // later.
    if (IsRewritable(path)) return path;
  }
  // Without a per-user folder there is nowhere to create the file, even when an all-users folder
  // is known.
  if (user.empty()) return {};
  std::error_code ec;
  // Errors are ignored here; the is_directory check decides.
  std::filesystem::create_directories(user + kFolder, ec);
  if (!std::filesystem::is_directory(user + kFolder)) return {};
  return user + kFolder + "/" + kFileName;
}

void LoadSettings(const std::string& FileName, TAppSettings& Settings, bool MainInstance, bool StartupSwitch) {
  pugi::xml_document doc;
  std::string error;
  try {
    if (!LoadXmlFile(FileName, doc, error))
      throw ESettingsError(FormatText("The file \"%s\" is not a valid configuration file.", {FileName}));
  } catch (const EXmlFileError& e) {
    // Returning before any assignment leaves Settings, RecentCharsets and the disk letters exactly
    // as they were.
    if (e.Code() == ENOENT) return;  // no file yet: the defaults stand
    throw ESettingsError(CannotOpen(FileName));
  }
  const pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) != "Ferrodisk")
    throw ESettingsError(FormatText("The file \"%s\" is not a valid configuration file.", {FileName}));
  const pugi::xml_node s = root.child("Settings");
  // A file without Settings also returns before the disk letters are reset.
  if (!s) return;

  if (const pugi::xml_node hw = s.child("HardwareCryptoAcceleration")) {
    // With HardwareCryptoAcceleration present, each missing child reads as false; without it the
    // fields keep their values.
    Settings.HardwareAesAcceleration = ReadXmlBoolean(hw, "AES", false);
    Settings.HardwareCrc32Acceleration = ReadXmlBoolean(hw, "CRC32", false);
    Settings.HardwareSha2Acceleration = ReadXmlBoolean(hw, "SHA2", false);
  }

  if (const pugi::xml_node mw = s.child("MainWindow")) {
    std::int64_t left = 0, top = 0;
    // Both must parse and fit in int, else neither is set: Left "-5000000000" leaves both as they
    // were.
    if (TryParseInteger(ReadXmlText(mw, "Left", {}), left) && TryParseInteger(ReadXmlText(mw, "Top", {}), top) &&
        left >= INT32_MIN && left <= INT32_MAX && top >= INT32_MIN && top <= INT32_MAX) {
      Settings.WindowLeft = static_cast<int>(left);
      Settings.WindowTop = static_cast<int>(top);
    }
    // With "startup" on the command line WindowShow stays as it was.
    if (!StartupSwitch) {
      const pugi::xml_node visible = mw.child("Visible");
      const std::string text = visible ? XmlNodeText(visible) : std::string();
      if (!visible) {
        Settings.WindowShow = TWindowShow::ShowAndFront;
      } else if (!text.empty()) {
        // Visible is read twice with different second arguments: tray when the first call gives
        // false, front when the second gives true, otherwise unchanged. A secondary instance with
        // any non-empty Visible goes to the tray.
        if (ParseYesNo(text, true) == false || !MainInstance)
          Settings.WindowShow = TWindowShow::ToTray;
        else if (ParseYesNo(text, false))
          Settings.WindowShow = TWindowShow::ShowAndFront;
      }
    }
  }

  // The default list ("utf-8") is replaced only by a non-empty RecentCharsets text; six entries
  // keep the first four.
  if (s.child("RecentCharsets")) {
    const std::string text = ReadXmlText(s, "RecentCharsets", {});
    if (!text.empty()) {
      RecentCharsets = FromDelimitedText(text);
      if (RecentCharsets.size() > kMaxRecentCharsets) RecentCharsets.resize(kMaxRecentCharsets);
    }
  }

  // Secondary instances keep their own LastProfile and DriveConnected.
  if (MainInstance) {
    Settings.LastProfile = ReadXmlText(s, "LastProfile", {});
    Settings.DriveConnected = ReadXmlBoolean(s, "DriveConnected", false);
  }
  Settings.MinimizeOnClose = ReadXmlBoolean(s, "MinimizeOnClose", false);
  Settings.MinimizeOnConnected = ReadXmlBoolean(s, "MinimizeOnConnected", false);
  Settings.SpawnInstancesForConnections = ReadXmlBoolean(s, "SpawnInstancesForConnections", false);

  const std::string tray = ReadXmlText(s, "TrayIconAction", {});
  // Reset first so a missing or unknown word gives auto; words match ignoring case.
  Settings.TrayIconAction = actAuto;
  for (TTrayIconAction a : {actOpenMainWindow, actOpenExplorer, actAuto})
    if (SameText(tray, TrayIconActionWord(a))) Settings.TrayIconAction = a;
  const std::string startup = ReadXmlText(s, "StartupAction", {});
  // Likewise an unknown or missing word gives ifbefore.
  Settings.StartupAction = actConnectIfBefore;
  for (TStartupAction a : {actAlwaysConnect, actConnectIfBefore, actNeverConnect})
    if (SameText(startup, StartupActionWord(a))) Settings.StartupAction = a;

  // Each load that gets this far starts from C..Z before DiskLetters overrides it.
  FirstAllowedDiskLetter = 'C';
  LastAllowedDiskLetter = 'Z';
  if (const pugi::xml_node letters = s.child("DiskLetters")) {
    ReadLetter(letters, "FirstAllowed", FirstAllowedDiskLetter);
    ReadLetter(letters, "LastAllowed", LastAllowedDiskLetter);
    // An inverted range collapses to one letter: First "M", Last "D" gives M..M.
    if (LastAllowedDiskLetter < FirstAllowedDiskLetter) LastAllowedDiskLetter = FirstAllowedDiskLetter;
  }
}

void SaveSettings(const std::string& FileName, const TAppSettings& Settings) {
  if (FileName.empty()) throw ESettingsError("No configuration file specified");
  pugi::xml_document doc;
  pugi::xml_node s = doc.append_child("Ferrodisk").append_child("Settings");
  pugi::xml_node hw = s.append_child("HardwareCryptoAcceleration");
  AddXmlBoolean(hw, "AES", Settings.HardwareAesAcceleration);
  AddXmlBoolean(hw, "CRC32", Settings.HardwareCrc32Acceleration);
  AddXmlBoolean(hw, "SHA2", Settings.HardwareSha2Acceleration);
  pugi::xml_node mw = s.append_child("MainWindow");
  // An unknown window place is saved as 0, 0.
  AddXmlInteger(mw, "Left", Settings.WindowLeft.value_or(0));
  AddXmlInteger(mw, "Top", Settings.WindowTop.value_or(0));
  // Visible is written from WindowVisible and read back into WindowShow.
  AddXmlBoolean(mw, "Visible", Settings.WindowVisible);
  AddXmlText(s, "RecentCharsets", ToDelimitedText(RecentCharsets));
  // Left out when empty; a later main-instance load then reads an empty LastProfile.
  if (!Settings.LastProfile.empty()) AddXmlText(s, "LastProfile", Settings.LastProfile);
  AddXmlBoolean(s, "MinimizeOnClose", Settings.MinimizeOnClose);
  AddXmlBoolean(s, "MinimizeOnConnected", Settings.MinimizeOnConnected);
  AddXmlBoolean(s, "SpawnInstancesForConnections", Settings.SpawnInstancesForConnections);
  AddXmlText(s, "TrayIconAction", TrayIconActionWord(Settings.TrayIconAction));
  AddXmlText(s, "StartupAction", StartupActionWord(Settings.StartupAction));
  AddXmlBoolean(s, "DriveConnected", Settings.DriveConnected);
  pugi::xml_node letters = s.append_child("DiskLetters");
  AddXmlText(letters, "FirstAllowed", std::string(1, FirstAllowedDiskLetter));
  AddXmlText(letters, "LastAllowed", std::string(1, LastAllowedDiskLetter));

  // An existing file keeps its permissions (an all-users file stays readable by all).
  struct stat st {};
  // All permission bits of an existing file are kept, setuid and sticky included; a new file gets
  // 0644.
  const unsigned mode = ::stat(FileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  try {
    SaveXmlFile(doc, FileName, mode);
  } catch (const EXmlFileError&) {
    throw ESettingsError(CannotOpen(FileName));
  }
}

}  // namespace ferrodisk
