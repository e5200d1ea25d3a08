// TDriveProfile: defaults, setters with change tracking, and the name tests.
#include "profiles/uProfiles.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/uUtils.h"

namespace ferrodisk {

namespace {

// The Windows special files: a leading backslash names a file in the root only.
constexpr const char* kSpecialFiles[] = {"\\autorun.inf", "\\bootmgr",   "\\bootnxt",  "\\hiberfil.sys", "\\pagefile.sys",
                                         "desktop.ini",   "folder.gif",  "folder.jpg", "thumbs.db"};

}  // namespace

// Lowers each byte with LowerAscii and compares as unsigned, so bytes above 0x7F sort after ASCII,
// and on a shared prefix the shorter name sorts first. Example: "abc" against "ABD" stops at c<d
// and gives -1, and "ab" against "abc" gives -1.
int CompareProfileNames(const std::string& A, const std::string& B) noexcept {
  const std::size_t n = std::min(A.size(), B.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(LowerAscii(A[i]));
    const auto b = static_cast<unsigned char>(LowerAscii(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameProfileName(const std::string& A, const std::string& B) noexcept {
  // The size test is only a shortcut, since names of different length never compare equal anyway.
  return A.size() == B.size() && CompareProfileNames(A, B) == 0;
}

// ---------------------------------------------------------------- TNameList

int TNameList::IndexOf(const std::string& Text) const {
  // Binary search over entries that Add keeps sorted, so "Thumbs.DB" finds "thumbs.db" because
  // both the order and the test ignore case.
  auto it = std::lower_bound(FItems.begin(), FItems.end(), Text,
                             [](const Entry& e, const std::string& t) { return CompareProfileNames(e.Text, t) < 0; });
  // Equality is checked again because lower_bound stops at the first entry not less than Text,
  // which may be a larger name.
  if (it != FItems.end() && CompareProfileNames(it->Text, Text) == 0) return static_cast<int>(it - FItems.begin());
  return -1;
}

int TNameList::Add(const std::string& Text, int Kind) {
  auto it = std::lower_bound(FItems.begin(), FItems.end(), Text,
                             [](const Entry& e, const std::string& t) { return CompareProfileNames(e.Text, t) < 0; });
  // A name already present in any case returns -1 without touching the existing entry's Kind or
  // raising OnChange.
  if (it != FItems.end() && CompareProfileNames(it->Text, Text) == 0) return -1;
  it = FItems.insert(it, Entry{Text, Kind});
  if (OnChange) OnChange();
  // The returned index is the sorted position of the new entry, not the count of entries added so
  // far.
  return static_cast<int>(it - FItems.begin());
}

void TNameList::Delete(int index) {
  // Bad indexes throw here instead of reaching erase.
  if (index < 0 || static_cast<std::size_t>(index) >= FItems.size()) throw std::out_of_range("TNameList::Delete");
  FItems.erase(FItems.begin() + index);
  if (OnChange) OnChange();
}

void TNameList::Clear() {
  // An empty list stays silent, so OnChange fires only when something is really removed.
  if (FItems.empty()) return;
  FItems.clear();
  if (OnChange) OnChange();
}

// ---------------------------------------------------------------- TDriveProfile

TDriveProfile::TDriveProfile(TDriveProfileManager* Owner) : FOwner(Owner) {
  // The special names go in before Clear, which never touches FSpecialList, so they survive every
  // later reset.
  for (const char* name : kSpecialFiles) FSpecialList.Add(name, kNameKindFile);
  Clear();
  // Clear ends by marking the profile changed, so resetting the flag makes a fresh profile read as
  // unmodified.
  FChanged = false;
}

TDriveProfile::~TDriveProfile() = default;

void TDriveProfile::Clear() {
  FAllowSpecialFiles = true;
  FAuthentications = TDriveAuthentications{daPassword};
  // FBlocked is created lazily by EnsureBlocked and may still be null here. When present, its
  // OnChange also marks the profile changed.
  if (FBlocked) FBlocked->Clear();
  FBlockingEnabled = true;
  FCacheFileContent = true;
  FCacheFileInfo = true;
  FCaseSensitive = false;
  FCaseSensitivityEnabled = false;
  FCaseSensitivityTested = false;
  FCompatibilityMode = false;
  FCompressionEnabled = true;
  FCompressionLevel = 9;
  FDriveFolder.clear();
  // Starts at the last-free-letter marker rather than a fixed letter, and SetDriveLetter accepts
  // that marker.
  FDriveLetter = kDriveLetterLastFree;
  FDriveType = dtNetwork;
  FDownloadBlockSize = 8;
  FFileName.clear();
  FFileTimesAdjust = false;
  FFileTimesClearMilliseconds = false;
  FFileTimesIgnoreErrors = false;
  FKeepAliveEnabled = false;
  FKeepAliveInterval = 15;
  FKeyFile.clear();
  FKeyPassword.clear();
  FLimitSizeFree = -1;
  FLimitSizeTotal = -1;
  FName.clear();
  FOpenExplorer = true;
  FOpenFilesExclusively = true;
  FPassword.clear();
  FPermissionsEnabled = true;
  FPermissionsForDirectories.clear();
  FPermissionsForFiles.clear();
  FPipelineLength = 32;
  FPort = 22;
  FPortKnockingSequence.clear();
  FProxyEnabled = false;
  FProxyHttpAuth = kProxyAuthNone;
  FProxyPassword.clear();
  FProxyPort = 1080;
  FProxyServer.clear();
  FProxySocksVersion = kSocksVersion5;
  FProxyType = dpSOCKS;
  FProxyUserName.clear();
  FPublicDrive = true;
  FQuerySpaceEnabled = true;
  FQuerySpaceSupported = true;
  FQuerySpaceVFS = true;
  FReadOnly = false;
  FReconnectAttempts = 5;
  FReconnectEnabled = false;
  FReconnectInterval = 5;
  FRemoteCharset = "default";
  FRootFolder = "home";
  FServer.clear();
  FServerKey.Clear();
  FServerKeyPolicy = skpTrustedOnly;
  FServerPath.clear();
  FServerSoftware.clear();
  FSftpBufferSize = 0;
  FShowDotFiles = true;
  FStartFolder.clear();
  FFileTimesOffset = 0;
  FTimeout = 30;
  FTokenKeyFingerprint.clear();
  FTokenKeyID.clear();
  FTokenKeyLabel.clear();
  FTokenLibrary.clear();
  FTokenModel.clear();
  FTokenPIN.clear();
  FTokenSerial.clear();
  FTransferSettingsEnabled = false;
  FUploadBlockSize = 32;
  FUseIPv6 = false;
  FUsePortKnocking = false;
  FUseRenameWorkaround = false;
  FUserName.clear();
  FUseServerPath = false;
  FVersions = TSftpVersions{3, 4, 5, 6};
  // Any reset counts as a change, even of a profile that already held the defaults.
  FChanged = true;
}

TNameList& TDriveProfile::EnsureBlocked() {
  if (!FBlocked) {
    FBlocked = std::make_unique<TNameList>();
    // From here on, every Add, Delete or Clear that alters the returned list sets FChanged on this
    // profile.
    FBlocked->OnChange = [this] { FChanged = true; };
  }
  return *FBlocked;
}

bool TDriveProfile::MatchesList(const TNameList* List, const std::string& Name, int Kind) const {
  // A missing or empty list matches nothing, so an unset blocking list costs no lookups.
  if (!List || List->Count() == 0) return false;
  const auto matches = [List, Kind](const std::string& Path) {
    // The whole path is looked up first, ignoring case, then only its last component after the
    // final backslash. Example: \docs\Thumbs.db fails whole but finds thumbs.db, while
    // \sub\autorun.inf finds neither, because the rooted entry \autorun.inf only equals a whole
    // path.
    int index = List->IndexOf(Path);
    if (index < 0) {
      const auto slash = Path.rfind('\\');
      if (slash != std::string::npos) index = List->IndexOf(Path.substr(slash + 1));
    }
    // A hit of the wrong kind is not final, because the suffix scan below may still match.
    if (index >= 0 && (List->Kind(index) & Kind) != 0) return true;
    for (const auto& entry : List->Items()) {
      // Rooted entries were fully handled by the lookups. Entries lacking the requested kind bit,
      // or carrying any kNameKindMask bit, are likewise left to them.
      if (entry.Text.empty() || entry.Text[0] == '\\') continue;
      if ((entry.Kind & Kind) == 0 || (entry.Kind & kNameKindMask) != 0) continue;
      // A relative path matches at the end of Path, with case, on a component boundary.
      if (Path.size() > entry.Text.size() && Path.compare(Path.size() - entry.Text.size(), entry.Text.size(), entry.Text) == 0 &&
          Path[Path.size() - entry.Text.size() - 1] == '\\')
        return true;
    }
    return false;
  };
  // Entries written before names showed as they are hold tokens; newer ones may not.
  const std::string tokens = TokenVolumePath(Name);
  // The TokenVolumePath form is tried first and the raw name only when it differs, so each name
  // costs at most two passes.
  return matches(tokens) || (tokens != Name && matches(Name));
}

bool TDriveProfile::IsBlocked(const std::string& Name) const {
  // Any kind bit counts here. The special list is consulted only while special files are
  // disallowed, and the blocking list only while blocking is enabled.
  return (FBlockingEnabled && MatchesList(FBlocked.get(), Name, kNameKindAny)) ||
         (!FAllowSpecialFiles && MatchesList(&FSpecialList, Name, kNameKindAny));
}

bool TDriveProfile::IsBlocked(const std::string& Name, bool Directory) const {
  // Passes only the bit for this entry type, so an entry matches only when its Kind shares that
  // bit.
  const int kind = Directory ? kNameKindDirectory : kNameKindFile;
  return (FBlockingEnabled && MatchesList(FBlocked.get(), Name, kind)) ||
         (!FAllowSpecialFiles && MatchesList(&FSpecialList, Name, kind));
}

std::string TDriveProfile::GetPermissions(const std::string& /*Name*/, bool Directory) const {
  // The name is ignored: one setting covers every directory and one covers every file, and
  // disabled permissions give an empty string.
  if (!FPermissionsEnabled) return {};
  return Directory ? FPermissionsForDirectories : FPermissionsForFiles;
}

void TDriveProfile::AssignText(std::string& Field, const std::string& Value, bool IgnoreCase) {
  // With IgnoreCase a case-only edit is dropped: setting DriveFolder "Data" to "DATA" keeps "Data"
  // and leaves FChanged alone. Only real changes mark the profile.
  if (IgnoreCase ? SameProfileName(Field, Value) : Field == Value) return;
  Field = Value;
  FChanged = true;
}

// ---------------------------------------------------------------- setters

void TDriveProfile::SetAllowSpecialFiles(bool Value) { Assign(FAllowSpecialFiles, Value); }
void TDriveProfile::SetAuthentications(TDriveAuthentications Value) { Assign(FAuthentications, Value); }
void TDriveProfile::SetBlockingEnabled(bool Value) { Assign(FBlockingEnabled, Value); }
void TDriveProfile::SetCacheFileContent(bool Value) { Assign(FCacheFileContent, Value); }
void TDriveProfile::SetCacheFileInfo(bool Value) { Assign(FCacheFileInfo, Value); }
void TDriveProfile::SetFileNamesCaseSensitive(bool Value) { Assign(FCaseSensitive, Value); }
void TDriveProfile::SetFileNamesHandleCase(bool Value) { Assign(FCaseSensitivityEnabled, Value); }
void TDriveProfile::SetFileNamesTested(bool Value) { Assign(FCaseSensitivityTested, Value); }
void TDriveProfile::SetCompatibilityMode(bool Value) { Assign(FCompatibilityMode, Value); }
void TDriveProfile::SetCompressionEnabled(bool Value) { Assign(FCompressionEnabled, Value); }
void TDriveProfile::SetCompressionLevel(std::uint8_t Value) { Assign(FCompressionLevel, Value); }
void TDriveProfile::SetDriveFolder(const std::string& Value) { AssignText(FDriveFolder, Value, true); }

void TDriveProfile::SetDriveLetter(unsigned char Value) {
  // Accepts only the two free-letter markers and uppercase 'A' to 'Z', so a lowercase 'c' throws.
  if (Value != kDriveLetterFirstFree && Value != kDriveLetterLastFree && (Value < 'A' || Value > 'Z')) {
    // Printable bytes show as themselves, and others show as '#' and the decimal value, so 7 shows
    // as "#7".
    const std::string shown = (Value >= 0x20 && Value < 0x7F) ? std::string(1, static_cast<char>(Value)) : fmt::format("#{}", Value);
    throw EDriveProfileError(fmt::format("Invalid drive letter: {}", shown));
  }
  Assign(FDriveLetter, Value);
}

void TDriveProfile::SetDriveType(TDriveType Value) { Assign(FDriveType, Value); }
void TDriveProfile::SetFileTimesAdjust(bool Value) { Assign(FFileTimesAdjust, Value); }
void TDriveProfile::SetFileTimesClearMilliseconds(bool Value) { Assign(FFileTimesClearMilliseconds, Value); }
void TDriveProfile::SetFileTimesIgnoreErrors(bool Value) { Assign(FFileTimesIgnoreErrors, Value); }
void TDriveProfile::SetKeepAliveEnabled(bool Value) { Assign(FKeepAliveEnabled, Value); }
void TDriveProfile::SetKeepAliveInterval(std::uint8_t Value) { Assign(FKeepAliveInterval, Value); }
void TDriveProfile::SetKeyFile(const std::string& Value) { AssignText(FKeyFile, Value, false); }
void TDriveProfile::SetKeyPassword(const std::string& Value) { AssignText(FKeyPassword, Value, false); }
void TDriveProfile::SetLimitSizeFree(std::int64_t Value) { Assign(FLimitSizeFree, Value); }
void TDriveProfile::SetLimitSizeTotal(std::int64_t Value) { Assign(FLimitSizeTotal, Value); }
void TDriveProfile::SetOpenExplorer(bool Value) { Assign(FOpenExplorer, Value); }
void TDriveProfile::SetOpenFilesExclusively(bool Value) { Assign(FOpenFilesExclusively, Value); }
void TDriveProfile::SetPassword(const std::string& Value) { AssignText(FPassword, Value, false); }
void TDriveProfile::SetPermissionsEnabled(bool Value) { Assign(FPermissionsEnabled, Value); }

void TDriveProfile::SetPermissionsForDirectories(const std::string& Value) {
  // Compared ignoring case and stored lowercased, so "RWX" over "rwx" changes nothing, while "RWX"
  // over "r-x" stores "rwx".
  if (SameProfileName(FPermissionsForDirectories, Value)) return;
  FPermissionsForDirectories = LowerAscii(Value);
  FChanged = true;
}

void TDriveProfile::SetPermissionsForFiles(const std::string& Value) {
  if (SameProfileName(FPermissionsForFiles, Value)) return;
  FPermissionsForFiles = LowerAscii(Value);
  FChanged = true;
}

void TDriveProfile::SetPort(std::int32_t Value) { Assign(FPort, Value); }
void TDriveProfile::SetPortKnockingSequence(const std::string& Value) { AssignText(FPortKnockingSequence, Value, false); }
void TDriveProfile::SetProxyEnabled(bool Value) { Assign(FProxyEnabled, Value); }
void TDriveProfile::SetProxyHttpAuth(std::uint8_t Value) { Assign(FProxyHttpAuth, Value); }
void TDriveProfile::SetProxyPassword(const std::string& Value) { AssignText(FProxyPassword, Value, false); }
void TDriveProfile::SetProxyPort(std::uint16_t Value) { Assign(FProxyPort, Value); }
void TDriveProfile::SetProxyServer(const std::string& Value) { AssignText(FProxyServer, Value, false); }
void TDriveProfile::SetProxySocksVersion(std::uint8_t Value) { Assign(FProxySocksVersion, Value); }
void TDriveProfile::SetProxyType(TDriveProxy Value) { Assign(FProxyType, Value); }
void TDriveProfile::SetProxyUserName(const std::string& Value) { AssignText(FProxyUserName, Value, false); }
void TDriveProfile::SetPublicDrive(bool Value) { Assign(FPublicDrive, Value); }

void TDriveProfile::SetQuerySpaceEnabled(bool Value) {
  Assign(FQuerySpaceEnabled, Value);
  // Turning the query on also resets both capability flags to true through their own setters;
  // turning it off leaves them as they are.
  if (Value) {
    SetQuerySpaceSupported(true);
    SetQuerySpaceVFS(true);
  }
}

void TDriveProfile::SetQuerySpaceSupported(bool Value) { Assign(FQuerySpaceSupported, Value); }
void TDriveProfile::SetQuerySpaceVFS(bool Value) { Assign(FQuerySpaceVFS, Value); }
void TDriveProfile::SetReadOnly(bool Value) { Assign(FReadOnly, Value); }
void TDriveProfile::SetReconnectAttempts(std::uint8_t Value) { Assign(FReconnectAttempts, Value); }
void TDriveProfile::SetReconnectEnabled(bool Value) { Assign(FReconnectEnabled, Value); }
void TDriveProfile::SetReconnectInterval(std::uint16_t Value) { Assign(FReconnectInterval, Value); }
void TDriveProfile::SetRemoteCharset(const std::string& Value) { AssignText(FRemoteCharset, Value, false); }
void TDriveProfile::SetRootFolder(const std::string& Value) { AssignText(FRootFolder, Value, false); }
void TDriveProfile::SetServer(const std::string& Value) { AssignText(FServer, Value, false); }
void TDriveProfile::SetServerKeyPolicy(TServerKeyPolicy Value) { Assign(FServerKeyPolicy, Value); }
void TDriveProfile::SetServerPath(const std::string& Value) { AssignText(FServerPath, Value, false); }
// Server software names compare ignoring case, so a case-only difference is not stored.
void TDriveProfile::SetServerSoftware(const std::string& Value) { AssignText(FServerSoftware, Value, true); }
void TDriveProfile::SetShowDotFiles(bool Value) { Assign(FShowDotFiles, Value); }
void TDriveProfile::SetStartFolder(const std::string& Value) { AssignText(FStartFolder, Value, false); }
void TDriveProfile::SetTimeout(std::uint16_t Value) { Assign(FTimeout, Value); }
void TDriveProfile::SetTokenKeyFingerpring(const std::string& Value) { AssignText(FTokenKeyFingerprint, Value, false); }
void TDriveProfile::SetTokenKeyID(const std::string& Value) { AssignText(FTokenKeyID, Value, false); }
void TDriveProfile::SetTokenKeyLabel(const std::string& Value) { AssignText(FTokenKeyLabel, Value, false); }
void TDriveProfile::SetTokenLibrary(const std::string& Value) { AssignText(FTokenLibrary, Value, false); }
void TDriveProfile::SetTokenModel(const std::string& Value) { AssignText(FTokenModel, Value, false); }
void TDriveProfile::SetTokenPIN(const std::string& Value) { AssignText(FTokenPIN, Value, false); }
void TDriveProfile::SetTokenSerial(const std::string& Value) { AssignText(FTokenSerial, Value, false); }
void TDriveProfile::SetUseIPv6(bool Value) { Assign(FUseIPv6, Value); }
void TDriveProfile::SetUsePortKnocking(bool Value) { Assign(FUsePortKnocking, Value); }
void TDriveProfile::SetUseRenameWorkaround(bool Value) { Assign(FUseRenameWorkaround, Value); }
void TDriveProfile::SetUserName(const std::string& Value) { AssignText(FUserName, Value, false); }
void TDriveProfile::SetUseServerPath(bool Value) { Assign(FUseServerPath, Value); }
void TDriveProfile::SetVersions(TSftpVersions Value) { Assign(FVersions, Value); }

void TDriveProfile::SetAuthPasswordEnabled(bool Value) {
  // Edits a copy so that Assign receives the old set and the new one separately.
  TDriveAuthentications a = FAuthentications;
  Value ? a.Include(daPassword) : a.Exclude(daPassword);
  Assign(FAuthentications, a);
}

void TDriveProfile::SetAuthKeyboardEnabled(bool Value) {
  TDriveAuthentications a = FAuthentications;
  Value ? a.Include(daKeyboard) : a.Exclude(daKeyboard);
  Assign(FAuthentications, a);
}

bool TDriveProfile::AuthKeyBasedEnabled() const noexcept {
  // Any one of the key file, token or agent methods counts as key-based.
  return FAuthentications.Contains(daKeyFile) || FAuthentications.Contains(daToken) || FAuthentications.Contains(daAuthAgent);
}

void TDriveProfile::SetAuthKeyBasedEnabled(bool Value) {
  // Deliberately leaves Changed alone: the editors set the concrete method right after.
  if (!Value) {
    // Disabling clears all three key-based methods at once and leaves password and keyboard as
    // they were.
    FAuthentications.Exclude(daKeyFile);
    FAuthentications.Exclude(daToken);
    FAuthentications.Exclude(daAuthAgent);
  } else if (!AuthKeyBasedEnabled()) {
    FAuthentications.Include(daKeyFile);
  }
}

}  // namespace ferrodisk
