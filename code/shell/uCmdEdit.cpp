/*
 * Turns the parsed command line into profile edits: the new, set and delete commands scan the
 * profile folder through the profile manager, check the name, apply the options with
 * ApplyCommandLineOptions and save the profile, answering with an exit code. TOptionReader reads
 * the process-wide switch table that ParseCommandLine filled, so parsing must run before any of
 * these. Options are applied in a fixed order. A value rejected through TOptionReader::Invalid
 * returns at once, before the save, so the profile file is not written. Errors go to the log and,
 * unless /silent was given, to an error box.
 */
#include "shell/uCmdEdit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "base/uGlobals.h"
#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "shell/uCmdLine.h"
#include "shell/uCommands.h"
#include "shell/uInstances.h"
#include "shell/uMain.h"
#include "shell/uSwitches.h"

namespace ferrodisk {
namespace {

constexpr char SInvalidValueLog[] = "Invalid \"%s\" parameter value specified: \"%s\"";
constexpr char SDeleteFailed[] = "Failed to delete the profile. Error:\r\n%s";
constexpr char SProfileInUse[] = "Profile \"%s\" is already in use by other application instance";
constexpr char SProfileExists[] = "Profile with the specified name already exists";
// Logged for a key file that is not a regular file or cannot be read; printed with %08X after the
// 0x prefix it reads 0x00000D03.
constexpr int kKeyReadFailedCode = 0x0D03;
// ReadSmallFile gives up and reports failure once more than this many bytes (1048576) have been
// read.
constexpr std::size_t kMaxKeyFileSize = 1024 * 1024;

// Every error box of these commands passes through here, so with /silent only the log entry
// remains.
void Box(const std::string& Text) {
  if (!Silent) ShowCommandLineError(Text);
}

// Logs the missing profile name and tells the user; the exit code of the caller.
int ProfileNameMissing() {
  LogError("No profile name specified");
  Box(FormatText(SParameterMissing, {"profile"}));
  return ecMissingParameter;
}

// Splits at every comma and keeps empty items: "a,,b" gives "a", "", "b", and "" gives a single
// empty item, so the result always has at least one entry.
std::vector<std::string> SplitKeepingEmpty(const std::string& Text) {
  std::vector<std::string> Items;
  std::size_t Start = 0;
  for (;;) {
    std::size_t Comma = Text.find(',', Start);
    Items.push_back(Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (Comma == std::string::npos) return Items;
    Start = Comma + 1;
  }
}

// The options in one place: lookups, keyword tests and the invalid-value report. A name must be
// in the switch table (uSwitches.h), which the usage text and the completion come from.
class TOptionReader {
 public:
  // Given and Value read the global table filled by ParseCommandLine; a switch written without a
  // value is given but reads as empty here.
  bool Given(TSwitchName Name) const { return HasSwitch(Name.Name); }
  std::string Value(TSwitchName Name) const { return SwitchValue(Name.Name); }
  static bool Is(const std::string& Value, const char* Keyword) { return SameText(Value, Keyword); }
  // Empty or "on" / "off": the switch's Boolean; false when the value is neither.
  static bool OnOff(const std::string& Value, bool EmptyMeans, bool& Result) {
    if (Value.empty()) Result = EmptyMeans;
    else if (Is(Value, "on")) Result = true;
    else if (Is(Value, "off")) Result = false;
    else return false;
    return true;
  }
  // Fails both on text TryStrToInt rejects and on numbers outside Low..High; when only the range
  // test fails, Result still holds the parsed number.
  static bool InRange(const std::string& Value, long long Low, long long High, long long& Result) {
    return TryStrToInt(Value, Result) && Result >= Low && Result <= High;
  }
  // The log gets the offending value, the box only the option's name; the returned code is the
  // caller's exit code.
  static int Invalid(const std::string& Option, const std::string& Offending) {
    LogError(FormatText(SInvalidValueLog, {Option, Offending}));
    Box(FormatText(SParameterInvalid, {Option}));
    return ecInvalidParameter;
  }
};

// An option that switches one Boolean property: empty or "on" / "off".
struct TOnOffOption {
  TSwitchName Name;
  // Used when the switch is written without a value: /readonly alone means true, /ignorefterrors
  // alone means false.
  bool EmptyMeans;
  // Setter called through this member pointer with the parsed Boolean.
  void (TDriveProfile::*Set)(bool);
};

// Applies each given switch of Options in table order and stops at the first bad value with its
// exit code; switches before it stay set on Profile. Example: /readonly:maybe returns
// ecInvalidParameter and the later entries are not read.
template <std::size_t N>
int ApplyOnOffOptions(TDriveProfile& Profile, const TOnOffOption (&Options)[N]) {
  TOptionReader O;
  for (const TOnOffOption& S : Options) {
    if (!O.Given(S.Name)) continue;
    bool B = false;
    if (!O.OnOff(O.Value(S.Name), S.EmptyMeans, B)) return O.Invalid(S.Name.Name, O.Value(S.Name));
    (Profile.*S.Set)(B);
  }
  return 0;
}

// Reads the whole file in 8 KiB chunks; Ok stays false when the file cannot be opened, grows past
// kMaxKeyFileSize or hits a stream error, and the returned text is then empty.
std::string ReadSmallFile(const std::string& FileName, bool& Ok) {
  Ok = false;
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return {};
  std::string Data;
  char Buf[8192];
  // The read that reaches end of file fails yet may still deliver a partial chunk, hence the
  // gcount test: a 10000-byte file arrives as 8192 and then 1808 bytes.
  while (In.read(Buf, sizeof Buf) || In.gcount() > 0) {
    Data.append(Buf, static_cast<std::size_t>(In.gcount()));
    if (Data.size() > kMaxKeyFileSize) return {};
  }
  // End of file sets failbit on the last read, so only badbit marks a real read error.
  Ok = !In.bad();
  return Data;
}

}  // namespace

// Parses an optional sign, then an optional base prefix, then one or more digits of that base,
// with no blanks anywhere. Examples: "$FF" gives 255, "0x10" gives 16, "-x10" gives -16; "", "+"
// and "0x" give false because no digit follows. Value is written only on success.
bool TryStrToInt(const std::string& Text, long long& Value) {
  std::size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';
  int Base = 10;
  if (I < Text.size() && Text[I] == '$') {
    Base = 16;
    ++I;
  } else if (I + 1 < Text.size() && Text[I] == '0' && (Text[I + 1] == 'x' || Text[I + 1] == 'X')) {
    Base = 16;
    I += 2;
  } else if (I < Text.size() && (Text[I] == 'x' || Text[I] == 'X')) {
    Base = 16;
    ++I;
  }
  if (I >= Text.size()) return false;
  unsigned long long V = 0;
  // The magnitude limit is one larger for negatives, so "-9223372036854775808" is accepted while
  // the same digits without the sign are rejected.
  const unsigned long long Limit = Negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; I < Text.size(); ++I) {
    char C = Text[I];
    int D;
    if (C >= '0' && C <= '9') D = C - '0';
    else if (Base == 16 && C >= 'a' && C <= 'f') D = C - 'a' + 10;
    else if (Base == 16 && C >= 'A' && C <= 'F') D = C - 'A' + 10;
    else return false;
    // Tests V * Base + D <= Limit before computing it, so the unsigned accumulator never wraps.
    if (V > (Limit - static_cast<unsigned long long>(D)) / static_cast<unsigned long long>(Base)) return false;
    V = V * static_cast<unsigned long long>(Base) + static_cast<unsigned long long>(D);
  }
  // Negation is done on the unsigned magnitude, so the 2^63 case never needs a signed negation.
  Value = Negative ? static_cast<long long>(0 - V) : static_cast<long long>(V);
  return true;
}

// Three outcomes are logged apart: an empty name or failed stat as not found, a non-regular or
// unreadable file with kKeyReadFailedCode, and a key text the parser rejects with the library's
// own code. Store receives a key only when parsing succeeded.
bool LoadServerKeyFile(const std::string& FileName, sftp::PublicKeyStore& Store) {
  struct stat St{};
  if (FileName.empty() || ::stat(FileName.c_str(), &St) != 0) {
    LogError("Server key file not found");
    return false;
  }
  auto Failed = [](int Code) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "%08X", static_cast<unsigned>(Code));
    LogError(std::string("Failed to load server public key from file; error code = 0x") + Hex);
    return false;
  };
  bool Ok = false;
  // A directory or device is not read at all, so Ok stays false and it is reported like a read
  // failure.
  std::string Text = S_ISREG(St.st_mode) ? ReadSmallFile(FileName, Ok) : std::string();
  if (!Ok) return Failed(kKeyReadFailedCode);
  sftp::PublicKey Key;
  try {
    Key = sftp::PublicKey::Parse(Text);
  } catch (const sftp::ESftpClientError& E) {
    // On a parse error Store is left untouched and the caller sees false.
    return Failed(E.Code());
  }
  Store.Add(std::move(Key));
  return true;
}

int ApplyCommandLineOptions(TDriveProfile& Profile) {
  TOptionReader O;
  long long N = 0;
  bool B = false;

  // The port is range-checked before the narrowing cast; when called from
  // CreateProfileFromCommandLine this replaces a port taken from /server.
  if (O.Given("port")) {
    if (!O.InRange(O.Value("port"), 1, 65535, N)) return O.Invalid("port", O.Value("port"));
    Profile.SetPort(static_cast<std::int32_t>(N));
  }
  if (O.Given("login")) Profile.SetUserName(O.Value("login"));

  // Only one of key file, token and agent is taken, in that order of precedence; a password is
  // added to any of them, and keyboard only when nothing else was chosen. Example: /key:a
  // /password:b gives key file plus password.
  TDriveAuthentications Auth;
  if (O.Given("key")) {
    Profile.SetKeyFile(O.Value("key"));
    Auth.Include(daKeyFile);
    if (O.Given("keypassword")) Profile.SetKeyPassword(O.Value("keypassword"));
  } else if (O.Given("token")) {
    Profile.SetTokenLibrary(O.Value("token"));
    Auth.Include(daToken);
    if (O.Given("tokenpin")) Profile.SetTokenPIN(O.Value("tokenpin"));
  } else if (O.Given("authagent")) {
    Auth.Include(daAuthAgent);
  }
  if (O.Given("password")) {
    Profile.SetPassword(O.Value("password"));
    Auth.Include(daPassword);
  }
  if (O.Given("keyboard") && Auth.Empty()) Auth.Include(daKeyboard);
  // With no authentication switch the profile keeps its methods, and falls back to password only
  // when it has none at all.
  if (!Auth.Empty()) Profile.SetAuthentications(Auth);
  else if (Profile.Authentications().Empty()) Profile.SetAuthentications({daPassword});

  // A letter moves a folder profile back to a network drive; /folder is read only when /letter is
  // absent.
  if (O.Given("letter")) {
    std::string V = O.Value("letter");
    unsigned char Letter;
    if (O.Is(V, "first")) Letter = kDriveLetterFirstFree;
    else if (O.Is(V, "last")) Letter = kDriveLetterLastFree;
    else if (V.size() == 1 && ((V[0] >= 'a' && V[0] <= 'z') || (V[0] >= 'A' && V[0] <= 'Z')))
      Letter = static_cast<unsigned char>(V[0] & ~0x20);
    else return O.Invalid("letter", V);
    Profile.SetDriveLetter(Letter);
    if (Profile.DriveType() == dtFolder) Profile.SetDriveType(dtNetwork);
  } else if (O.Given("folder")) {
    Profile.SetDriveType(dtFolder);
    Profile.SetDriveFolder(O.Value("folder"));
  }
  // A folder mapping ignores /type, including a /type given together with /folder.
  if (Profile.DriveType() != dtFolder && O.Given("type")) {
    std::string V = O.Value("type");
    if (O.Is(V, "network")) Profile.SetDriveType(dtNetwork);
    else if (O.Is(V, "fixed")) Profile.SetDriveType(dtFixed);
    else if (O.Is(V, "removable")) Profile.SetDriveType(dtRemovable);
    else return O.Invalid("type", V);
  }
  if (O.Given("access")) {
    std::string V = O.Value("access");
    if (O.Is(V, "public")) Profile.SetPublicDrive(true);
    else if (O.Is(V, "private")) Profile.SetPublicDrive(false);
    else return O.Invalid("access", V);
  }
  if (O.Given("root")) {
    std::string V = O.Value("root");
    // home and root are stored in lower case whatever case was typed; any other value is kept as
    // given.
    Profile.SetRootFolder(O.Is(V, "home") ? "home" : O.Is(V, "root") ? "root" : V);
  }
  // Any value but off, the empty one included, turns the explorer on and becomes its start folder.
  if (O.Given("open")) {
    std::string V = O.Value("open");
    if (O.Is(V, "off")) {
      Profile.SetOpenExplorer(false);
    } else {
      Profile.SetOpenExplorer(true);
      Profile.SetStartFolder(V);
    }
  }
  if (O.Given("nocache")) {
    std::string V = O.Value("nocache");
    // No value and off both keep the two caches on; otherwise the list names the caches to turn
    // off and unknown items are ignored as long as one is known. Example: content,xyz stops
    // content caching and keeps file info cached.
    if (V.empty() || O.Is(V, "off")) {
      Profile.SetCacheFileContent(true);
      Profile.SetCacheFileInfo(true);
    } else {
      bool Content = false, Info = false;
      for (const std::string& Item : SplitKeepingEmpty(V)) {
        Content = Content || O.Is(Item, "content");
        Info = Info || O.Is(Item, "info");
      }
      if (!Content && !Info) return O.Invalid("nocache", V);
      Profile.SetCacheFileContent(!Content);
      Profile.SetCacheFileInfo(!Info);
    }
  }

  static const TOnOffOption Switches1[] = {
      {"dotnames", true, &TDriveProfile::SetShowDotFiles},
      {"renametarget", true, &TDriveProfile::SetUseRenameWorkaround},
      {"readonly", true, &TDriveProfile::SetReadOnly},
      {"ignorefterrors", false, &TDriveProfile::SetFileTimesIgnoreErrors},
  };
  if (int Rc = ApplyOnOffOptions(Profile, Switches1)) return Rc;

  // off stores 0; any other value must be a number from 5 to 300.
  if (O.Given("timeout")) {
    std::string V = O.Value("timeout");
    if (O.Is(V, "off")) Profile.SetTimeout(0);
    else if (O.InRange(V, 5, 300, N)) Profile.SetTimeout(static_cast<std::uint16_t>(N));
    else return O.Invalid("timeout", V);
  }
  if (O.Given("ipv6")) {
    std::string V = O.Value("ipv6");
    // An empty value means on, as for the other on/off switches.
    if (!O.OnOff(V, true, B)) {
      LogError(FormatText(SInvalidValueLog, {"ipv6", V}));
      FailCommandLine(ecInvalidParameter, FormatText(SParameterInvalid, {"ipv6"}));
    }
    Profile.SetUseIPv6(B);
  }
  // The value is attempts,interval and either part may be left empty to keep the profile's value:
  // "5," sets only 5 attempts, ",30" only the interval, and three items are invalid. Every
  // accepted value also enables reconnecting.
  if (O.Given("reconnect")) {
    std::string V = O.Value("reconnect");
    if (O.Is(V, "off")) {
      Profile.SetReconnectEnabled(false);
    } else {
      std::vector<std::string> Items = SplitKeepingEmpty(V);
      if (Items.empty() || Items.size() > 2) return O.Invalid("reconnect", V);
      if (!Items[0].empty()) {
        // The range checks bound N before the narrowing casts: 100 fits uint8_t and 3600 fits
        // uint16_t.
        if (!O.InRange(Items[0], 1, 100, N)) return O.Invalid("reconnect", Items[0]);
        Profile.SetReconnectAttempts(static_cast<std::uint8_t>(N));
      }
      if (Items.size() == 2 && !Items[1].empty()) {
        if (!O.InRange(Items[1], 1, 3600, N)) return O.Invalid("reconnect", Items[1]);
        Profile.SetReconnectInterval(static_cast<std::uint16_t>(N));
      }
      Profile.SetReconnectEnabled(true);
    }
  }
  if (O.Given("keepalive")) {
    std::string V = O.Value("keepalive");
    if (O.Is(V, "off")) {
      Profile.SetKeepAliveEnabled(false);
    } else if (O.InRange(V, 1, 120, N)) {
      Profile.SetKeepAliveEnabled(true);
      Profile.SetKeepAliveInterval(static_cast<std::uint8_t>(N));
    } else {
      return O.Invalid("keepalive", V);
    }
  }
  // The set is cleared first and stored again after each accepted item, so an invalid item leaves
  // the versions read before it applied; empty items as in "3,,4" are skipped, and a value of only
  // commas leaves the set empty.
  if (O.Given("sftpversions")) {
    std::string V = O.Value("sftpversions");
    if (V.empty()) return O.Invalid("sftpversions", V);
    TSftpVersions Versions;
    Profile.SetVersions(Versions);
    for (const std::string& Item : SplitKeepingEmpty(V)) {
      if (Item.empty()) continue;
      if (!O.InRange(Item, 2, 6, N)) return O.Invalid("sftpversions", Item);
      Versions.Include(static_cast<int>(N));
      Profile.SetVersions(Versions);
    }
  }
  if (O.Given("charset")) Profile.SetRemoteCharset(O.Value("charset"));
  if (O.Given("compression")) {
    std::string V = O.Value("compression");
    if (O.Is(V, "off")) {
      Profile.SetCompressionEnabled(false);
    } else if (O.InRange(V, 1, 9, N)) {
      Profile.SetCompressionEnabled(true);
      Profile.SetCompressionLevel(static_cast<std::uint8_t>(N));
    } else {
      return O.Invalid("compression", V);
    }
  }

  static const TOnOffOption Switches2[] = {
      {"queryspace", true, &TDriveProfile::SetQuerySpaceEnabled},
      {"exclusivemode", true, &TDriveProfile::SetOpenFilesExclusively},
      {"compatible", true, &TDriveProfile::SetCompatibilityMode},
  };
  if (int Rc = ApplyOnOffOptions(Profile, Switches2)) return Rc;

  // accept and any choose a policy and leave the stored key alone; any other value is read as the
  // path of a key file.
  if (O.Given("serverkey")) {
    std::string V = O.Value("serverkey");
    if (O.Is(V, "accept")) {
      Profile.SetServerKeyPolicy(skpAcceptOnce);
    } else if (O.Is(V, "any")) {
      Profile.SetServerKeyPolicy(skpAcceptAny);
    } else {
      Profile.SetServerKeyPolicy(skpTrustedOnly);
      // The file keeps only the first key of the store: the imported key replaces the old
      // one, or the import would be reported done and silently not kept.
      sftp::PublicKeyStore Imported;
      // When the file gives no key, the policy has already been set to trusted-only in memory, but
      // the early return skips the save.
      if (!LoadServerKeyFile(V, Imported)) {
        Box(FormatText(SParameterInvalid, {"serverkey"}));
        return ecInvalidParameter;
      }
      // The file keeps the comment as the date the key was added.
      std::time_t Now = std::time(nullptr);
      std::tm Local{};
      char Added[16] = "";
      if (::localtime_r(&Now, &Local)) std::strftime(Added, sizeof Added, "%Y-%m-%d", &Local);
      Imported.Key(0).SetComment(Added);
      Profile.ServerKey() = std::move(Imported);
      Profile.MarkChanged();
    }
  }
  // An empty value clears and disables the path, on and off only toggle it, and any other value
  // becomes the path and enables it.
  if (O.Given("serverpath")) {
    std::string V = O.Value("serverpath");
    if (V.empty()) {
      Profile.SetUseServerPath(false);
      Profile.SetServerPath("");
    } else if (O.Is(V, "on")) {
      Profile.SetUseServerPath(true);
    } else if (O.Is(V, "off")) {
      Profile.SetUseServerPath(false);
    } else {
      Profile.SetServerPath(V);
      Profile.SetUseServerPath(true);
    }
  }
  // proxyauth is read only for https; with socks4 or socks5 it is ignored.
  if (O.Given("proxy")) {
    std::string V = O.Value("proxy");
    if (O.Is(V, "off")) {
      Profile.SetProxyEnabled(false);
    } else if (O.Is(V, "socks4") || O.Is(V, "socks5")) {
      Profile.SetProxyEnabled(true);
      Profile.SetProxyType(dpSOCKS);
      Profile.SetProxySocksVersion(O.Is(V, "socks4") ? kSocksVersion4 : kSocksVersion5);
    } else if (O.Is(V, "https")) {
      Profile.SetProxyEnabled(true);
      Profile.SetProxyType(dpHTTPS);
      if (O.Given("proxyauth")) {
        std::string A = O.Value("proxyauth");
        if (O.Is(A, "off")) Profile.SetProxyHttpAuth(kProxyAuthNone);
        else if (O.Is(A, "basic")) Profile.SetProxyHttpAuth(kProxyAuthBasic);
        else if (O.Is(A, "digest")) Profile.SetProxyHttpAuth(kProxyAuthDigest);
        else if (O.Is(A, "ntlm")) Profile.SetProxyHttpAuth(kProxyAuthNtlm);
        else return O.Invalid("proxyauth", A);
      }
    } else {
      return O.Invalid("proxy", V);
    }
    // A host is required whenever the proxy is enabled here, so /proxy:off needs none; /proxyhost
    // written without a value reaches this point as empty and is reported invalid.
    if (Profile.ProxyEnabled()) {
      if (!O.Given("proxyhost")) {
        LogError("No proxy host name nor ip address specified");
        Box(FormatText(SParameterMissing, {"proxyhost"}));
        return ecMissingParameter;
      }
      std::string Host = O.Value("proxyhost");
      if (Host.empty()) return O.Invalid("proxyhost", Host);
      Profile.SetProxyServer(Host);
      if (O.Given("proxyport")) {
        if (!O.InRange(O.Value("proxyport"), 1, 65535, N)) return O.Invalid("proxyport", O.Value("proxyport"));
        Profile.SetProxyPort(static_cast<std::uint16_t>(N));
      }
      if (O.Given("proxylogin")) Profile.SetProxyUserName(O.Value("proxylogin"));
      if (O.Given("proxypassword")) Profile.SetProxyPassword(O.Value("proxypassword"));
    }
  }
  return ecSuccess;
}

namespace {

// Saves a profile the options were applied to; a file that cannot be written is an error of
// its own, never a success.
int SaveProfile(TDriveProfile& Profile) {
  try {
    Profile.Save(true);
    return ecSuccess;
  } catch (const std::exception& E) {
    LogError(std::string("Failed to save profile: ") + E.what());
    Box(E.what());
    // A failed write returns ecDeleteFailed, the code the usage text gives to a profile file that
    // could not be read, deleted or written.
    return ecDeleteFailed;
  }
}

}  // namespace

// Checks run in order: name given and not empty, not the settings base name in any case, unique in
// the freshly scanned folder, server present and well formed. Only then is the profile built, the
// options applied and the file saved.
int CreateProfileFromCommandLine() {
  LogInfo("Creating new profile");
  // Without a name the profile would be named after its server and could replace the file of
  // an existing profile of that name.
  TOptionReader O;
  // /profile written without a value reads as empty and counts as missing.
  if (!O.Given("profile") || O.Value("profile").empty()) return ProfileNameMissing();
  std::string Name = O.Value("profile");
  // The settings file has this name: a profile of it would overwrite the settings.
  if (SameText(Name, SDefaultBaseName)) return TOptionReader::Invalid("profile", Name);
  TDriveProfileManager& Manager = ProfileManager();
  Manager.FindProfiles(GetProfileFolder());
  // The folder is scanned just before, so the test sees the profiles now on disk.
  if (!Manager.IsUniqueName(Name)) {
    LogError(SProfileExists);
    Box(SProfileExists);
    return ecProfileExists;
  }
  if (!O.Given("server")) {
    LogError("No host name or ip address specified");
    Box(FormatText(SParameterMissing, {"Server"}));
    return ecMissingParameter;
  }
  // "host:port" and the IPv6 forms "::1", "[::1]", "[::1]:port"; "/port" still has the last word.
  const TServerAddress Address = SplitServerAddress(O.Value("server"));
  // A host left empty is rejected like a bad form or port, and the whole /server value is what
  // gets reported.
  if (Address.BadForm || Address.BadPort || Address.Host.empty()) return TOptionReader::Invalid("server", O.Value("server"));
  std::unique_ptr<TDriveProfile> Profile = Manager.NewProfile(Name, Address.Host);
  // The port from /server is set before the options, so a /port switch still replaces it.
  if (Address.Port) Profile->SetPort(Address.Port);
  int Result = ApplyCommandLineOptions(*Profile);
  if (Result == ecSuccess) Result = SaveProfile(*Profile);
  return Result;
}

int ChangeProfileFromCommandLine() {
  LogInfo("Changing existing profile");
  TOptionReader O;
  if (!O.Given("profile")) return ProfileNameMissing();
  std::string Name = O.Value("profile");
  TDriveProfileManager& Manager = ProfileManager();
  Manager.FindProfiles(GetProfileFolder());
  std::unique_ptr<TDriveProfile> Profile = Manager.LoadProfile(Name);
  // A name that is not unique yet fails to load belongs to a file that exists but could not be
  // opened, which the next check reports as unreadable.
  if (!Profile && Manager.IsUniqueName(Name)) {
    LogError("Profile with specified name could not be found");
    Box(FormatText(SProfileNotFound, {Name}));
    return ecProfileNotFound;
  }
  // Options applied to the defaults of a file that could not be read would replace it.
  if (!Profile || !Profile->LoadError().empty()) {
    // Without a loaded profile there is no LoadError to quote, so a fixed reason takes its place.
    const std::string Text = FormatText(SProfileUnreadable, {Name, Profile ? Profile->LoadError() : "it cannot be opened"});
    LogError(Text);
    Box(Text);
    return ecDeleteFailed;
  }
  int Result = ApplyCommandLineOptions(*Profile);
  if (Result == ecSuccess) Result = SaveProfile(*Profile);
  // The profile is unloaded whether the options or the save succeeded or not.
  Manager.UnloadProfile(Profile);
  return Result;
}

int DeleteProfileFromCommandLine() {
  LogInfo("Changing existing profile");
  TOptionReader O;
  if (!O.Given("profile")) return ProfileNameMissing();
  std::string Name = O.Value("profile");
  // A profile in use is refused before the folder is scanned or anything is deleted.
  if (IsProfileInUse(Name)) {
    LogError("Could not delete profile which is in use");
    Box(FormatText(SDeleteFailed, {FormatText(SProfileInUse, {Name})}));
    return ecAlreadyRunning;
  }
  TDriveProfileManager& Manager = ProfileManager();
  // Exceptions from the scan or the delete become ecDeleteFailed with the exception text in the
  // box.
  try {
    Manager.FindProfiles(GetProfileFolder());
    if (!Manager.DeleteProfile(Name)) {
      LogError("Profile with specified name could not be found");
      Box(FormatText(SDeleteFailed, {FormatText(SProfileNotFound, {Name})}));
      return ecProfileNotFound;
    }
  } catch (const std::exception& E) {
    LogError(std::string("Failed to delete profile: ") + E.what());
    Box(FormatText(SDeleteFailed, {E.what()}));
    return ecDeleteFailed;
  }
  return ecSuccess;
}

// The main block's steps that belong to these units.
int CmdCreateProfile() { return CreateProfileFromCommandLine(); }
int CmdChangeProfile() { return ChangeProfileFromCommandLine(); }
int CmdDeleteProfile() { return DeleteProfileFromCommandLine(); }
// Only rescans the folder into the profile manager; nothing is printed here.
void CmdListProfiles() { ProfileManager().FindProfiles(GetProfileFolder()); }
// True when the profile manager finds Name in the profile folder.
bool CmdFindProfile(const std::string& Name) { return ProfileManager().FindProfile(GetProfileFolder(), Name); }

}  // namespace ferrodisk
