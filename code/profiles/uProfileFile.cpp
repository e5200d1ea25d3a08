// TDriveProfile::Load and Save: the profile's XML file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <limits>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "base/uXmlUtils.h"
#include "platform/uDataProtection.h"
#include "profiles/uProfiles.h"

namespace ferrodisk {

namespace {

// Size limits are whole mebibytes in the file and bytes in memory.
constexpr std::int64_t kMiB = 1048576;

// Checks only lead-byte ranges and continuation bytes: 0xC3 0xA9 passes, a lone 0xE9 fails because
// it needs two continuation bytes.
bool IsValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    // Written as a subtraction so it cannot overflow; i is always below size here.
    if (n > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Each byte becomes the code point of the same value, so 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Secrets: the text's bytes sealed by the per-user data protection, as Base64.
std::string ProtectText(const std::string& text) {
  // An empty secret is stored as empty text, and UnprotectText turns empty text back into an empty
  // secret without unsealing anything.
  if (text.empty()) return {};
  // ProtectData can throw EDataProtectionError; Write is called before the try block in Save, so
  // the error leaves Save uncaught.
  const auto sealed = ProtectData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return sftp::Base64Encode(sealed);
}

// Anything that does not open (bad Base64, another user or machine) gives an empty text.
std::string UnprotectText(const std::string& stored) {
  if (stored.empty()) return {};
  std::vector<std::uint8_t> sealed, plain;
  if (!sftp::Base64Decode(stored, sealed) || !UnprotectData(sealed, plain)) {
    // Damaged, or sealed by another user or machine: it is as if none was saved.
    LogWarning("A saved secret of the profile could not be unsealed; it is treated as not saved");
    return {};
  }
  std::string text(plain.begin(), plain.end());
  // The plaintext in plain is zeroed before the vector is freed; the returned string still holds
  // it.
  std::fill(plain.begin(), plain.end(), 0);
  // Older files hold one byte per character.
  return IsValidUtf8(text) ? text : Latin1ToUtf8(text);
}

// Keywords in the file are matched with the same comparison used for profile names.
bool SameWord(const std::string& a, const char* b) { return SameProfileName(a, b); }

std::string ReadProtected(const pugi::xml_node& parent, const char* name) {
  return UnprotectText(ReadXmlText(parent, name, {}));
}

void AddProtected(pugi::xml_node parent, const char* name, const std::string& value, bool save) {
  // When passwords are not saved, the element is left out entirely, and a later load reads the
  // secret as empty.
  if (save) AddXmlText(parent, name, ProtectText(value));
}

std::int64_t ReadAttrInteger(const pugi::xml_node& node, const char* name, std::int64_t def) {
  std::int64_t v = 0;
  const pugi::xml_attribute a = node.attribute(name);
  // A missing or unparsable attribute gives def.
  return a && TryParseInteger(a.value(), v) ? v : def;
}

bool ReadAttrBoolean(const pugi::xml_node& node, const char* name, bool def) {
  const pugi::xml_attribute a = node.attribute(name);
  return a ? ParseYesNo(a.value(), def) : def;
}

bool ValidPermissions(const std::string& text) {
  // Position i may hold only '-' or the letter at i in "rwxrwxrwx": "rw-r--r--" passes, while
  // "r-xwr-r--" and the 8-character "rwxrwxrw" fail.
  static constexpr char kLetters[] = "rwxrwxrwx";
  if (text.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i)
    if (text[i] != '-' && text[i] != kLetters[i]) return false;
  return true;
}

// A port outside 1..65535, also one too long to read as a number, is kept as 0: connecting
// then names the field instead of reaching some other port. Other text takes Default.
int ReadXmlPort(const pugi::xml_node& Parent, int Default) {
  std::string text = ReadXmlText(Parent, "Port", {});
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  while (!text.empty() && blank(text.front())) text.erase(0, 1);
  std::int64_t value = 0;
  // A parsed number is kept only within 1..65535, so "0" and "70000" both give 0.
  if (TryParseInteger(text, value)) return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
  const std::size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Digits that did not parse, such as a twenty-digit number, still count as a number, so they
  // give 0 rather than Default.
  const bool number = text.size() > first && text.find_first_not_of("0123456789", first) == std::string::npos;
  return number ? 0 : Default;
}

// An unsigned field: a number its type cannot hold is as bad as no number (the default), not
// the wrapped remainder (a time-out of -1 became 65535 s).
template <typename T>
T InRangeOr(std::int64_t Value, T Default) {
  // For uint16_t, -1 and 70000 both give Default, while 65535 is kept.
  return Value >= 0 && Value <= static_cast<std::int64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(Value)
                                                                                          : Default;
}

}  // namespace

// Reads and writes the document; a friend of TDriveProfile.
struct TDriveProfileFile {
  // Read sets private fields of p. A field whose element is missing from the file keeps the value
  // it had before.
  static void Read(TDriveProfile& p, const pugi::xml_node& disk);
  // Write appends the elements under disk in a fixed order.
  static void Write(const TDriveProfile& p, pugi::xml_node disk);
};

void TDriveProfileFile::Read(TDriveProfile& p, const pugi::xml_node& d) {
  // The options supply the allowed drive-letter range checked under DiskLetter.
  const TProfileOptions& options = p.Options();
  p.FServer = ReadXmlText(d, "Server", {});
  // 22 is used when the Port element is missing or holds no number.
  p.FPort = ReadXmlPort(d, 22);
  p.FTimeout = InRangeOr<std::uint16_t>(ReadXmlInteger(d, "Timeout", 30), 30);
  p.FUseIPv6 = ReadXmlBoolean(d, "UseIPv6", false);

  if (const pugi::xml_node x = d.child("Proxy")) {
    p.FProxyEnabled = ReadXmlBoolean(x, "Enabled", false);
    const std::string auth = ReadXmlText(x, "HttpAuth", {});
    // Any other text, or a missing element, means no proxy authentication.
    p.FProxyHttpAuth = SameWord(auth, "basic") ? kProxyAuthBasic : SameWord(auth, "digest") ? kProxyAuthDigest
                       : SameWord(auth, "ntlm")  ? kProxyAuthNtlm : kProxyAuthNone;
    p.FProxyPassword = ReadProtected(x, "Password");
    // ReadXmlPort never returns more than 65535, so the cast keeps the value.
    p.FProxyPort = static_cast<std::uint16_t>(ReadXmlPort(x, 1080));
    p.FProxyServer = ReadXmlText(x, "Server", {});
    p.FProxySocksVersion = SameWord(ReadXmlText(x, "SocksVersion", {}), "v4") ? kSocksVersion4 : kSocksVersion5;
    p.FProxyType = SameWord(ReadXmlText(x, "Type", {}), "http") ? dpHTTPS : dpSOCKS;
    p.FProxyUserName = ReadXmlText(x, "UserName", {});
  }

  if (const pugi::xml_node x = d.child("Reconnect")) {
    // The attempt count is the Reconnect element's own text, read through its parent d; Enabled
    // and Interval are attributes of that same element, the shape Write produces.
    p.FReconnectAttempts = InRangeOr<std::uint8_t>(ReadXmlInteger(d, "Reconnect", 5), 5);
    p.FReconnectEnabled = ReadAttrBoolean(x, "Enabled", false);
    p.FReconnectInterval = InRangeOr<std::uint16_t>(ReadAttrInteger(x, "Interval", 5), 5);
  }
  if (const pugi::xml_node x = d.child("KeepAlive")) {
    // The same pattern as Reconnect: the element's text is the interval, and it must fit in one
    // byte, or 15 is used.
    p.FKeepAliveInterval = InRangeOr<std::uint8_t>(ReadXmlInteger(d, "KeepAlive", 15), 15);
    p.FKeepAliveEnabled = ReadAttrBoolean(x, "Enabled", false);
  }
  if (const pugi::xml_node x = d.child("PortKnocking")) {
    p.FPortKnockingSequence = XmlNodeText(x);
    p.FUsePortKnocking = ReadAttrBoolean(x, "Enabled", false);
  }
  p.FUserName = ReadXmlText(d, "UserName", {});
  p.FServerSoftware = ReadXmlText(d, "ServerSoftware", {});

  if (const pugi::xml_node a = d.child("Authentications")) {
    TDriveAuthentications set;
    const pugi::xml_node pw = a.child("Password");
    // The password is read only when that method is enabled; otherwise FPassword keeps its earlier
    // value.
    if (ReadAttrBoolean(pw, "Enabled", false)) {
      set.Include(daPassword);
      p.FPassword = UnprotectText(XmlNodeText(pw));
    }
    const pugi::xml_node kb = a.child("KeyBased");
    // Without a Type attribute no key-based method is included, even when Enabled is yes.
    if (ReadAttrBoolean(kb, "Enabled", false) && kb.attribute("Type")) {
      const std::string type = kb.attribute("Type").value();
      // Both "key-file" and "key-based" select a key file.
      if (SameWord(type, "key-file") || SameWord(type, "key-based")) {
        set.Include(daKeyFile);
        const pugi::xml_node kf = kb.child("KeyFile");
        p.FKeyFile = ReadXmlText(kf, "PathName", {});
        p.FKeyPassword = ReadProtected(kf, "Password");
      } else if (SameWord(type, "token")) {
        set.Include(daToken);
        const pugi::xml_node t = kb.child("Token");
        p.FTokenLibrary = ReadXmlText(t, "Library", {});
        p.FTokenModel = ReadXmlText(t, "Model", {});
        p.FTokenSerial = ReadXmlText(t, "Serial", {});
        p.FTokenPIN = ReadProtected(t, "PIN");
        // The element name matches the one Write uses, letter for letter.
        p.FTokenKeyFingerprint = ReadXmlText(t, "KeyFingerpring", {});
        p.FTokenKeyID = ReadXmlText(t, "KeyID", {});
        p.FTokenKeyLabel = ReadXmlText(t, "KeyLabel", {});
      } else if (SameWord(type, "agent")) {
        set.Include(daAuthAgent);
      }
    }
    // Keyboard-interactive is taken only when no other method was found, so Password and Keyboard
    // both enabled gives password alone.
    if (set.Empty() && ReadAttrBoolean(a.child("Keyboard"), "Enabled", false)) set.Include(daKeyboard);
    // An Authentications element replaces the whole set; without that element the set is left as
    // it was.
    p.FAuthentications = set;
  }

  p.FCompatibilityMode = ReadXmlBoolean(d, "CompatibilityMode", false);
  if (d.child("UseUTF8")) {
    // The older UseUTF8 flag gives utf-8 only when UseUTF8onV3 is also yes; otherwise the charset
    // is default, and RemoteCharset is then not read.
    const bool utf8 = ReadXmlBoolean(d, "UseUTF8", true) && ReadXmlBoolean(d, "UseUTF8onV3", false);
    p.FRemoteCharset = utf8 ? "utf-8" : "default";
  } else {
    p.FRemoteCharset = ReadXmlText(d, "RemoteCharset", "default");
  }

  if (const pugi::xml_node v = d.child("Versions")) {
    TSftpVersions set;
    for (const pugi::xml_node c : v.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string n = LowerAscii(c.name());
      // Children named v0 to v6, in any case, each add that version; names such as "v7" or "v10"
      // are skipped.
      if (n.size() == 2 && n[0] == 'v' && n[1] >= '0' && n[1] <= '6') set.Include(n[1] - '0');
    }
    // An empty or unrecognised list keeps the previous version set.
    if (!set.Empty()) p.FVersions = set;
  }

  if (const pugi::xml_node c = d.child("Compression")) {
    std::int64_t level = 0;
    if (TryParseInteger(XmlNodeText(c), level)) {
      // Only the low byte is kept, then the level is clamped to 1..9: 300 becomes 44 and then 9,
      // 256 becomes 0 and then 1, and -1 becomes 255 and then 9.
      level &= 0xFF;
      p.FCompressionLevel = static_cast<std::uint8_t>(level == 0 ? 1 : level > 9 ? 9 : level);
    }
    // Enabled defaults to yes, also when the text was not a number and the level was left
    // unchanged.
    p.FCompressionEnabled = ReadAttrBoolean(c, "Enabled", true);
  }

  if (const pugi::xml_node t = d.child("TransferSettings")) {
    p.FTransferSettingsEnabled = ReadAttrBoolean(t, "Enabled", false);
    // An out-of-range value falls back to the default rather than being clamped, so a
    // PipelineLength of 100 gives 32.
    const auto ranged = [&](const char* name, int lo, int hi, int def) {
      const int v = ReadXmlInteger(t, name, def);
      return v >= lo && v <= hi ? v : def;
    };
    p.FDownloadBlockSize = static_cast<std::uint16_t>(ranged("DownloadBlockSize", 1, 4096, 8));
    p.FPipelineLength = static_cast<std::uint8_t>(ranged("PipelineLength", 1, 64, 32));
    p.FSftpBufferSize = ranged("SftpBufferSize", 1, 4096, 128);
    p.FUploadBlockSize = static_cast<std::uint16_t>(ranged("UploadBlockSize", 1, 4096, 32));
  }

  if (const pugi::xml_node q = d.child("QuerySpace")) {
    p.FQuerySpaceEnabled = ReadXmlBoolean(q, "Enabled", true);
    p.FQuerySpaceSupported = ReadXmlBoolean(q, "Supported", true);
    p.FQuerySpaceVFS = ReadXmlBoolean(q, "VFS", true);
  }
  if (const pugi::xml_node x = d.child("ServerPath")) {
    p.FServerPath = XmlNodeText(x);
    p.FUseServerPath = ReadAttrBoolean(x, "Enabled", false);
  }

  if (const pugi::xml_node k = d.child("ServerKey")) {
    const std::string policy = k.attribute("Policy").value();
    // An unknown or missing policy means only trusted keys are accepted.
    p.FServerKeyPolicy = SameWord(policy, "once") ? skpAcceptOnce : SameWord(policy, "any") ? skpAcceptAny : skpTrustedOnly;
    const pugi::xml_node first = k.first_child();
    // Only text as the first child is used. The word "accept" sets accept-once, overriding the
    // Policy attribute; any other text is parsed as a key.
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
      const std::string text = first.value();
      if (SameWord(text, "accept")) {
        p.FServerKeyPolicy = skpAcceptOnce;
      } else {
        sftp::PublicKey key;
        if (sftp::PublicKey::TryParse(text, key)) {  // a key that does not load is dropped
          // The Added attribute becomes the key's comment, and Write puts the comment back as
          // Added.
          key.SetComment(k.attribute("Added").value());
          p.FServerKey.Add(std::move(key));
        }
      }
    }
  }

  if (const pugi::xml_node np = d.child("NewPermissions")) {
    p.FPermissionsEnabled = ReadAttrBoolean(np, "Enabled", true);
    for (const pugi::xml_node c : np.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string n = LowerAscii(c.name());
      if (n != "directories" && n != "files") continue;
      // An entry with a non-empty Mask attribute is skipped and keeps the earlier permissions.
      if (c.attribute("Mask") && *c.attribute("Mask").value()) continue;
      // The text is lowercased before the check, so "RW-R--R--" is stored as "rw-r--r--".
      const std::string text = LowerAscii(XmlNodeText(c));
      if (!ValidPermissions(text)) continue;
      (n == "files" ? p.FPermissionsForFiles : p.FPermissionsForDirectories) = text;
    }
  }

  if (d.child("DiskLetter")) {
    const std::string text = ReadXmlText(d, "DiskLetter", {});
    if (SameWord(text, "first")) {
      p.FDriveLetter = kDriveLetterFirstFree;
    } else if (SameWord(text, "last")) {
      p.FDriveLetter = kDriveLetterLastFree;
    } else {
      const char c = text.empty() ? '\0' : text[0];
      // The letter must be upper-case A..Z and inside the allowed range from the options; anything
      // else, including lower case or empty text, becomes last-free.
      p.FDriveLetter = (c >= 'A' && c <= 'Z' && c >= options.FirstAllowedDiskLetter && c <= options.LastAllowedDiskLetter)
                           ? static_cast<unsigned char>(c) : kDriveLetterLastFree;
    }
  }

  // An unknown or missing type means a network drive.
  const std::string type = ReadXmlText(d, "DiskType", {});
  p.FDriveType = SameWord(type, "fixed") ? dtFixed : SameWord(type, "removable") ? dtRemovable
                 : SameWord(type, "folder") ? dtFolder : dtNetwork;
  p.FDriveFolder = ReadXmlText(d, "DriveFolder", {});
  // "home" is used when RootFolder is missing.
  p.FRootFolder = ReadXmlText(d, "RootFolder", "home");
  if (const pugi::xml_node x = d.child("StartFolder")) {
    p.FStartFolder = XmlNodeText(x);
    p.FOpenExplorer = ReadAttrBoolean(x, "Enabled", true);
  }

  if (const pugi::xml_node sl = d.child("SizeLimits")) {
    // Mebibytes in the file; a value beyond the byte range is clamped rather than wrapped.
    const auto limit = [&](const char* name) -> std::int64_t {
      // -1 marks a limit that is absent from the file.
      if (!sl.child(name)) return -1;
      const std::int64_t mib = ReadXmlInt64(sl, name, 0);
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kMiB;
      // Clamping before the multiplication keeps the product inside int64: a mib of 10^15 is
      // clamped to 8796093022207, which gives 9223372036853727232 bytes.
      return (mib > kMax ? kMax : mib < -kMax ? -kMax : mib) * kMiB;
    };
    p.FLimitSizeTotal = limit("Total");
    p.FLimitSizeFree = limit("Free");
  }

  p.FCacheFileInfo = ReadXmlBoolean(d, "CacheFileInfo", true);
  p.FCacheFileContent = ReadXmlBoolean(d, "CacheFileContent", true);
  p.FShowDotFiles = ReadXmlBoolean(d, "ShowDotFiles", true);
  if (const pugi::xml_node ft = d.child("FileTimes")) {
    p.FFileTimesAdjust = ReadXmlBoolean(ft, "Adjust", false);
    p.FFileTimesClearMilliseconds = ReadXmlBoolean(ft, "ClearMilliseconds", false);
    p.FFileTimesIgnoreErrors = ReadXmlBoolean(ft, "IgnoreErrors", false);
    p.FFileTimesOffset = ReadXmlInteger(ft, "Offset", 0);
  }
  p.FPublicDrive = ReadXmlBoolean(d, "Public", true);
  p.FOpenFilesExclusively = ReadXmlBoolean(d, "ExclusiveAccessOnServer", true);
  p.FUseRenameWorkaround = ReadXmlBoolean(d, "UseRenameWorkaround", false);
  // The older DeleteBeforeMove flag counts only when UseRenameWorkaround is no or missing; Write
  // saves only the newer name.
  if (!p.FUseRenameWorkaround) p.FUseRenameWorkaround = ReadXmlBoolean(d, "DeleteBeforeMove", false);
  p.FReadOnly = ReadXmlBoolean(d, "ReadOnly", false);
  p.FAllowSpecialFiles = ReadXmlBoolean(d, "AllowSpecialFiles", true);

  if (const pugi::xml_node b = d.child("Blocked")) {
    p.FBlockingEnabled = ReadAttrBoolean(b, "Enabled", true);
    // A Blocked element with no children leaves the list as it was and does not call
    // EnsureBlocked.
    if (b.first_child()) {
      TNameList& list = p.EnsureBlocked();
      for (const pugi::xml_node c : b.children()) {
        if (c.type() != pugi::node_element) continue;
        const std::string n = LowerAscii(c.name());
        const int kind = n == "any" ? kNameKindAny : n == "directory" ? kNameKindDirectory : n == "file" ? kNameKindFile : 0;
        if (kind == 0) continue;
        std::string text = XmlNodeText(c);
        const auto first = text.find_first_not_of(" \t\r\n");
        text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        for (char& ch : text)
          if (ch == '/') ch = '\\';
        if (text.empty()) continue;
        list.Add(text, kind | (text.find_first_of("*?") != std::string::npos ? kNameKindMask : 0));
      }
    }
  }

  if (const pugi::xml_node fnames = d.child("FileNames")) {
    p.FCaseSensitive = ReadXmlBoolean(fnames, "CaseSensitive", false);
    p.FCaseSensitivityEnabled = ReadXmlBoolean(fnames, "Enabled", false);
    p.FCaseSensitivityTested = ReadXmlBoolean(fnames, "Tested", false);
  }
}

void TDriveProfileFile::Write(const TDriveProfile& p, pugi::xml_node d) {
  // Whether secrets are written depends on the owner's SavePasswords option at the moment of
  // writing.
  const bool savePasswords = p.Options().SavePasswords;
  AddXmlText(d, "Server", p.FServer);
  AddXmlInteger(d, "Port", p.FPort);
  AddXmlInteger(d, "Timeout", p.FTimeout);
  AddXmlBoolean(d, "UseIPv6", p.FUseIPv6);

  pugi::xml_node x = d.append_child("Proxy");
  AddXmlBoolean(x, "Enabled", p.FProxyEnabled);
  static constexpr const char* kAuth[] = {"none", "basic", "digest", "ntlm"};
  // An unknown auth value is written as none.
  AddXmlText(x, "HttpAuth", p.FProxyHttpAuth < 4 ? kAuth[p.FProxyHttpAuth] : "none");
  AddProtected(x, "Password", p.FProxyPassword, savePasswords);
  AddXmlInteger(x, "Port", p.FProxyPort);
  AddXmlText(x, "Server", p.FProxyServer);
  AddXmlText(x, "SocksVersion", p.FProxySocksVersion == kSocksVersion4 ? "v4" : "v5");
  AddXmlText(x, "Type", p.FProxyType == dpHTTPS ? "http" : "socks");
  AddXmlText(x, "UserName", p.FProxyUserName);

  // Reconnect holds the attempt count as its text, with Enabled and Interval as attributes, the
  // shape Read expects.
  x = AddXmlInteger(d, "Reconnect", p.FReconnectAttempts);
  x.append_attribute("Enabled") = YesNo(p.FReconnectEnabled);
  x.append_attribute("Interval") = std::to_string(p.FReconnectInterval).c_str();
  AddXmlInteger(d, "KeepAlive", p.FKeepAliveInterval).append_attribute("Enabled") = YesNo(p.FKeepAliveEnabled);
  AddXmlText(d, "PortKnocking", p.FPortKnockingSequence).append_attribute("Enabled") = YesNo(p.FUsePortKnocking);
  AddXmlText(d, "UserName", p.FUserName);
  AddXmlText(d, "ServerSoftware", p.FServerSoftware);

  pugi::xml_node a = d.append_child("Authentications");
  pugi::xml_node pw = a.append_child("Password");
  pw.append_attribute("Enabled") = YesNo(p.AuthPasswordEnabled());
  // When passwords are not saved, or the password is empty, the element keeps its Enabled
  // attribute but has no text, and Read then gets an empty password.
  if (p.AuthPasswordEnabled() && savePasswords && !p.FPassword.empty())
    pw.append_child(pugi::node_pcdata).set_value(ProtectText(p.FPassword).c_str());
  a.append_child("Keyboard").append_attribute("Enabled") = YesNo(p.AuthKeyboardEnabled());
  pugi::xml_node kb = a.append_child("KeyBased");
  kb.append_attribute("Enabled") = YesNo(p.AuthKeyBasedEnabled());
  if (p.AuthKeyBasedEnabled()) {
    // Token wins over agent, and a key file is written otherwise, so one key-based kind is stored.
    if (p.FAuthentications.Contains(daToken)) {
      kb.append_attribute("Type") = "token";
      pugi::xml_node t = kb.append_child("Token");
      AddXmlText(t, "Library", p.FTokenLibrary);
      AddXmlText(t, "Model", p.FTokenModel);
      AddXmlText(t, "Serial", p.FTokenSerial);
      AddProtected(t, "PIN", p.FTokenPIN, savePasswords);
      AddXmlText(t, "KeyFingerpring", p.FTokenKeyFingerprint);
      AddXmlText(t, "KeyID", p.FTokenKeyID);
      AddXmlText(t, "KeyLabel", p.FTokenKeyLabel);
    } else if (p.FAuthentications.Contains(daAuthAgent)) {
      kb.append_attribute("Type") = "agent";
    } else {
      kb.append_attribute("Type") = "key-file";
      pugi::xml_node kf = kb.append_child("KeyFile");
      AddXmlText(kf, "PathName", p.FKeyFile);
      AddProtected(kf, "Password", p.FKeyPassword, savePasswords);
    }
  }

  AddXmlBoolean(d, "CompatibilityMode", p.FCompatibilityMode);
  AddXmlText(d, "RemoteCharset", p.FRemoteCharset);
  pugi::xml_node v = d.append_child("Versions");
  for (int i = 0; i <= 6; ++i)
    if (p.FVersions.Contains(i)) v.append_child(("v" + std::to_string(i)).c_str());
  AddXmlInteger(d, "Compression", p.FCompressionLevel).append_attribute("Enabled") = YesNo(p.FCompressionEnabled);

  pugi::xml_node t = d.append_child("TransferSettings");
  t.append_attribute("Enabled") = YesNo(p.FTransferSettingsEnabled);
  AddXmlInteger(t, "DownloadBlockSize", p.FDownloadBlockSize);
  AddXmlInteger(t, "PipelineLength", p.FPipelineLength);
  AddXmlInteger(t, "SftpBufferSize", p.FSftpBufferSize);
  AddXmlInteger(t, "UploadBlockSize", p.FUploadBlockSize);

  pugi::xml_node q = d.append_child("QuerySpace");
  AddXmlBoolean(q, "Enabled", p.FQuerySpaceEnabled);
  AddXmlBoolean(q, "Supported", p.FQuerySpaceSupported);
  AddXmlBoolean(q, "VFS", p.FQuerySpaceVFS);
  AddXmlText(d, "ServerPath", p.FServerPath).append_attribute("Enabled") = YesNo(p.FUseServerPath);

  // The element is left out in the default case, with no key and a trusted-only policy.
  if (!p.FServerKey.IsEmpty() || p.FServerKeyPolicy != skpTrustedOnly) {
    pugi::xml_node k = d.append_child("ServerKey");
    if (p.FServerKeyPolicy == skpAcceptOnce) k.append_attribute("Policy") = "once";
    if (p.FServerKeyPolicy == skpAcceptAny) k.append_attribute("Policy") = "any";
    if (!p.FServerKey.IsEmpty()) {
      // Only the first key of the list is written.
      const sftp::PublicKey& key = p.FServerKey.Key(0);
      if (!key.Comment().empty()) k.append_attribute("Added") = key.Comment().c_str();
      k.append_child(pugi::node_pcdata).set_value(key.Export().c_str());
    }
  }

  // The element is left out only for the default: enabled with both permission texts empty.
  if (!(p.FPermissionsEnabled && p.FPermissionsForDirectories.empty() && p.FPermissionsForFiles.empty())) {
    pugi::xml_node np = d.append_child("NewPermissions");
    np.append_attribute("Enabled") = YesNo(p.FPermissionsEnabled);
    if (!p.FPermissionsForDirectories.empty()) AddXmlText(np, "Directories", p.FPermissionsForDirectories);
    if (!p.FPermissionsForFiles.empty()) AddXmlText(np, "Files", p.FPermissionsForFiles);
  }

  AddXmlText(d, "DiskLetter", p.FDriveLetter == kDriveLetterFirstFree ? std::string("first")
                              : p.FDriveLetter == kDriveLetterLastFree ? std::string("last")
                                                                         : std::string(1, static_cast<char>(p.FDriveLetter)));
  static constexpr const char* kTypes[] = {"fixed", "removable", "network", "folder"};
  // An out-of-range type is written as network, the same type Read picks for unknown text.
  AddXmlText(d, "DiskType", kTypes[p.FDriveType <= dtFolder ? p.FDriveType : dtNetwork]);
  AddXmlText(d, "DriveFolder", p.FDriveFolder);
  AddXmlText(d, "RootFolder", p.FRootFolder);
  AddXmlText(d, "StartFolder", p.FStartFolder).append_attribute("Enabled") = YesNo(p.FOpenExplorer);

  // A Total of 0 or less and a Free below 0 mean no limit and are not written. Integer division
  // drops any part below a mebibyte, so 1.5 MiB is saved as 1.
  if (p.FLimitSizeFree >= 0 || p.FLimitSizeTotal > 0) {
    pugi::xml_node sl = d.append_child("SizeLimits");
    if (p.FLimitSizeTotal > 0) AddXmlInteger(sl, "Total", p.FLimitSizeTotal / kMiB);
    if (p.FLimitSizeFree >= 0) AddXmlInteger(sl, "Free", p.FLimitSizeFree / kMiB);
  }
  AddXmlBoolean(d, "CacheFileInfo", p.FCacheFileInfo);
  AddXmlBoolean(d, "CacheFileContent", p.FCacheFileContent);
  AddXmlBoolean(d, "ShowDotFiles", p.FShowDotFiles);
  pugi::xml_node ft = d.append_child("FileTimes");
  AddXmlBoolean(ft, "Adjust", p.FFileTimesAdjust);
  AddXmlBoolean(ft, "ClearMilliseconds", p.FFileTimesClearMilliseconds);
  AddXmlBoolean(ft, "IgnoreErrors", p.FFileTimesIgnoreErrors);
  AddXmlInteger(ft, "Offset", p.FFileTimesOffset);
  AddXmlBoolean(d, "Public", p.FPublicDrive);
  AddXmlBoolean(d, "ExclusiveAccessOnServer", p.FOpenFilesExclusively);
  AddXmlBoolean(d, "UseRenameWorkaround", p.FUseRenameWorkaround);
  AddXmlBoolean(d, "ReadOnly", p.FReadOnly);
  AddXmlBoolean(d, "AllowSpecialFiles", p.FAllowSpecialFiles);

  const bool hasList = p.FBlocked && p.FBlocked->Count() > 0;
  // Blocked is written when blocking is disabled or when entries exist.
  if (!p.FBlockingEnabled || hasList) {
    pugi::xml_node b = d.append_child("Blocked");
    b.append_attribute("Enabled") = YesNo(p.FBlockingEnabled);
    if (hasList)
      for (const auto& e : p.FBlocked->Items()) {
        const bool dir = (e.Kind & kNameKindDirectory) != 0, file = (e.Kind & kNameKindFile) != 0;
        // An entry with both kind bits is written as Any. The mask bit is not saved, because Read
        // sets it again from '*' or '?'.
        AddXmlText(b, dir && file ? "Any" : dir ? "Directory" : "File", e.Text);
      }
  }

  pugi::xml_node fnames = d.append_child("FileNames");
  AddXmlBoolean(fnames, "CaseSensitive", p.FCaseSensitive);
  AddXmlBoolean(fnames, "Enabled", p.FCaseSensitivityEnabled);
  AddXmlBoolean(fnames, "Tested", p.FCaseSensitivityTested);
}

const TProfileOptions& TDriveProfile::Options() const noexcept {
  // A profile without an owner uses default-constructed options.
  static const TProfileOptions defaults;
  return FOwner ? FOwner->Options : defaults;
}

std::string TDriveProfile::FullPath() const {
  // An owner that has not listed a folder yet adopts the profile folder, so that its later
  // renames and deletes look where this file is.
  if (FOwner && FOwner->Path().empty()) FOwner->SetPath(GetProfileFolder());
  return (FOwner ? FOwner->Path() : GetProfileFolder()) + FFileName;
}

void TDriveProfile::Load(const std::string& FileName) {
  Clear();
  FLoadError.clear();
  // Transfer defaults hold after any load, whatever the file says.
  FSftpBufferSize = 128;
  // A name containing a slash is a full path: it is used as given, and only its last part is kept
  // as the file name. Any other name is looked up in the owner's folder or the profile folder.
  std::string path;
  if (FileName.find('/') != std::string::npos) {
    path = FileName;
    FFileName = std::filesystem::path(FileName).filename().string();
  } else {
    FFileName = FileName;
    path = FullPath();
  }
  const auto dot = FFileName.rfind('.');
  // The profile name is the file name without its last extension, decoded; for example, "abc.cfg"
  // gives DecodeFileName("abc").
  FName = DecodeFileName(dot == std::string::npos ? FFileName : FFileName.substr(0, dot));

  struct stat st {};
  // Only a missing file throws here; other stat failures continue, and LoadXmlFile reports them.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    throw EDriveProfileError(fmt::format("Could not find the file: {}", path));

  pugi::xml_document doc;
  std::string error;
  try {
    if (!LoadXmlFile(path, doc, error)) {
      // A parse failure does not throw; it is kept in FLoadError, and Save then refuses to write
      // this profile.
      FLoadError = error;
    } else if (const pugi::xml_node disk = doc.child("Ferrodisk").child("Disk")) {
      TDriveProfileFile::Read(*this, disk);
    } else {
      FLoadError = "The file holds no profile";
    }
  } catch (const EXmlFileError&) {
    // A file that cannot be opened throws, while other failures only record a message.
    FChanged = false;
    throw EDriveProfileError(fmt::format("Cannot open configuration file: {}", path));
  } catch (const std::exception& e) {
    // Other exceptions, including ones thrown while reading fields, are only recorded; fields
    // already read stay set.
    FLoadError = e.what();
  }
  if (!FLoadError.empty())
    LogWarning(fmt::format("Failed to load profile \"{}\" from file \"{}\". Error: {}", Name(), FFileName, FLoadError));
  // Loading never marks the profile changed, even when the file could not be read.
  FChanged = false;
}

void TDriveProfile::Save(bool Forced) {
  // An unforced save of an existing, unchanged profile does nothing.
  if (!Forced && !New() && !FChanged) return;
  // A nameless profile takes its server text as its name.
  if (FName.empty()) FName = FServer;
  if (FName.empty()) throw EDriveProfileError("Internal error: a profile without a name or a server cannot be saved");
  // A profile whose file failed to load is never written, so the unread file is kept.
  if (!FLoadError.empty()) throw EDriveProfileError(FormatText(SProfileUnreadable, {FName, FLoadError}));
  const bool firstSave = FFileName.empty();
  // The file name is chosen only on the first save; later changes to FName keep the same file.
  if (firstSave) FFileName = EncodeFileName(FName) + ".cfg";
  const std::string path = FullPath();

  pugi::xml_document doc;
  // Errors from sealing a secret during Write are not caught here and leave Save as they are.
  TDriveProfileFile::Write(*this, doc.append_child("Ferrodisk").append_child("Disk"));
  try {
    // Owner-only: the file holds protected secrets and the trusted server key.
    SaveXmlFile(doc, path, 0600);
  } catch (const EXmlFileError&) {
    if (firstSave) FFileName.clear();  // not saved: still a new, unlisted profile
    throw EDriveProfileError(fmt::format("Cannot open configuration file: {}", path));
  }
  // The owner is told about the file only after a successful first save.
  if (firstSave && FOwner) FOwner->AddPair(FName, FFileName);
  FChanged = false;
}

}  // namespace ferrodisk
