// Drive profiles: every setting of one mapped drive (TDriveProfile), its XML file, and the
// folder of profiles (TDriveProfileManager, one global object per process).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sftp/PublicKey.h"

namespace ferrodisk {

class TDriveProfileManager;

enum TDriveAuthentication : std::uint8_t { daPassword, daKeyboard, daKeyFile, daToken, daAuthAgent };
enum TDriveProxy : std::uint8_t { dpSOCKS, dpHTTPS };
enum TDriveType : std::uint8_t { dtFixed, dtRemovable, dtNetwork, dtFolder };
enum TServerKeyPolicy : std::uint8_t { skpTrustedOnly, skpAcceptOnce, skpAcceptAny };

// A set of up to eight small values kept as one byte: bit n is set when value n is present.
template <typename E>
class TByteSet {
 public:
  constexpr TByteSet() noexcept = default;
  constexpr TByteSet(std::initializer_list<E> items) noexcept {
    for (E item : items) Include(item);
  }
  static constexpr TByteSet FromBits(std::uint8_t bits) noexcept {
    TByteSet s;
    s.FBits = bits;
    return s;
  }
  constexpr std::uint8_t Bits() const noexcept { return FBits; }
  constexpr bool Contains(E item) const noexcept { return InRange(item) && ((FBits >> static_cast<int>(item)) & 1U); }
  constexpr bool Empty() const noexcept { return FBits == 0; }
  // Values outside 0..7 cannot be members: they are ignored.
  constexpr void Include(E item) noexcept {
    if (InRange(item)) FBits |= static_cast<std::uint8_t>(1U << static_cast<int>(item));
  }
  constexpr void Exclude(E item) noexcept {
    if (InRange(item)) FBits &= static_cast<std::uint8_t>(~(1U << static_cast<int>(item)));
  }
  constexpr bool operator==(const TByteSet&) const noexcept = default;

 private:
  static constexpr bool InRange(E item) noexcept { return static_cast<int>(item) >= 0 && static_cast<int>(item) < 8; }
  std::uint8_t FBits = 0;
};

using TDriveAuthentications = TByteSet<TDriveAuthentication>;
// SFTP protocol versions 0 to 6.
using TSftpVersions = TByteSet<int>;

// HTTP proxy authentication values of ProxyHttpAuth.
inline constexpr std::uint8_t kProxyAuthNone = 0, kProxyAuthBasic = 1, kProxyAuthDigest = 2, kProxyAuthNtlm = 3;
// SOCKS versions of ProxySocksVersion.
inline constexpr std::uint8_t kSocksVersion4 = 0, kSocksVersion5 = 1;
// DriveLetter values other than "A".."Z": the first or the last free allowed letter.
inline constexpr unsigned char kDriveLetterFirstFree = 0, kDriveLetterLastFree = 255;

// Kind masks of blocked and special names.
inline constexpr int kNameKindFile = 64, kNameKindDirectory = 128, kNameKindAny = 192, kNameKindMask = 16;

// What the program decides for every profile of a manager; the shell and the main window set
// it from the command line and the settings file before profiles are read or saved.
struct TProfileOptions {
  bool SavePasswords = true;          // cleared by "nosavepwd": secrets are not written
  char FirstAllowedDiskLetter = 'C';  // a stored letter outside the range reads as "last free"
  char LastAllowedDiskLetter = 'Z';
};

// Failures of a profile: an invalid drive letter, a file that cannot be found, opened or written.
class EDriveProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Failures of the profile folder: a file that cannot be renamed or deleted.
class EDriveProfileManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sorted list of names, compared ignoring case, without duplicates (the first one is kept),
// each with a kind mask (kNameKind*). Used for the Blocked list and the special files.
class TNameList {
 public:
  struct Entry {
    std::string Text;
    int Kind = 0;
  };

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  const std::string& Text(int index) const { return FItems.at(static_cast<std::size_t>(index)).Text; }
  int Kind(int index) const { return FItems.at(static_cast<std::size_t>(index)).Kind; }
  const std::vector<Entry>& Items() const noexcept { return FItems; }
  // Index of Text ignoring case, or -1.
  int IndexOf(const std::string& Text) const;
  // Adds Text with Kind unless an entry equal to it ignoring case exists; returns its index
  // or -1 when it was a duplicate (dropped).
  int Add(const std::string& Text, int Kind);
  void Delete(int index);
  void Clear();
  // Called after every change (the profile marks itself changed).
  std::function<void()> OnChange;

 private:
  std::vector<Entry> FItems;
};

// Everything that describes one mapped drive. Getters are named as the properties; every
// writable property has a Set* that stores only a changed value and marks the profile changed.
class TDriveProfile {
 public:
  explicit TDriveProfile(TDriveProfileManager* Owner);
  virtual ~TDriveProfile();
  TDriveProfile(const TDriveProfile&) = delete;
  TDriveProfile& operator=(const TDriveProfile&) = delete;

  // Every default; the Blocked list (when present) and the server key store are emptied;
  // FileName and Name become empty; ends with Changed = true.
  void Clear();
  // Reads a profile file: a bare file name is looked for in the owner's folder, a path is read
  // as it is. Throws EDriveProfileError when the file is missing or cannot be opened; content
  // problems are logged and leave defaults.
  void Load(const std::string& FileName);
  // Why the last Load could not read the file (its settings then stayed at their defaults);
  // empty when it could.
  const std::string& LoadError() const noexcept { return FLoadError; }
  // Writes the profile file in the owner's folder when Forced, not yet saved, or changed.
  // Throws EDriveProfileError when the file cannot be written (the old file stays intact), and
  // after a Load that set LoadError: the defaults would replace what the file holds.
  void Save(bool Forced = false);

  // Whether a volume path (backslashes, from the root, a "\" in a name as "/") is blocked; the
  // first form tests both kinds, the second a folder or a file.
  bool IsBlocked(const std::string& Name) const;
  bool IsBlocked(const std::string& Name, bool Directory) const;
  // Permission text for a new file or folder; empty when permissions are off.
  std::string GetPermissions(const std::string& Name, bool Directory) const;

  // --- properties ---
  bool AllowSpecialFiles() const noexcept { return FAllowSpecialFiles; }
  void SetAllowSpecialFiles(bool Value);
  TDriveAuthentications Authentications() const noexcept { return FAuthentications; }
  void SetAuthentications(TDriveAuthentications Value);
  // Absent (nullptr) until a file with Blocked entries is loaded or EnsureBlocked is called.
  TNameList* Blocked() noexcept { return FBlocked.get(); }
  const TNameList* Blocked() const noexcept { return FBlocked.get(); }
  // Creates the Blocked list when absent (for editors that add entries) and returns it.
  TNameList& EnsureBlocked();
  bool BlockingEnabled() const noexcept { return FBlockingEnabled; }
  void SetBlockingEnabled(bool Value);
  bool CacheFileContent() const noexcept { return FCacheFileContent; }
  void SetCacheFileContent(bool Value);
  bool CacheFileInfo() const noexcept { return FCacheFileInfo; }
  void SetCacheFileInfo(bool Value);
  bool FileNamesCaseSensitive() const noexcept { return FCaseSensitive; }
  void SetFileNamesCaseSensitive(bool Value);
  bool FileNamesHandleCase() const noexcept { return FCaseSensitivityEnabled; }
  void SetFileNamesHandleCase(bool Value);
  bool FileNamesTested() const noexcept { return FCaseSensitivityTested; }
  void SetFileNamesTested(bool Value);
  bool Changed() const noexcept { return FChanged; }
  bool CompatibilityMode() const noexcept { return FCompatibilityMode; }
  void SetCompatibilityMode(bool Value);
  bool CompressionEnabled() const noexcept { return FCompressionEnabled; }
  void SetCompressionEnabled(bool Value);
  std::uint8_t CompressionLevel() const noexcept { return FCompressionLevel; }
  void SetCompressionLevel(std::uint8_t Value);
  const std::string& DriveFolder() const noexcept { return FDriveFolder; }
  void SetDriveFolder(const std::string& Value);
  unsigned char DriveLetter() const noexcept { return FDriveLetter; }
  // Throws EDriveProfileError "Invalid drive letter: %s" unless 0, 255 or "A".."Z".
  void SetDriveLetter(unsigned char Value);
  TDriveType DriveType() const noexcept { return FDriveType; }
  void SetDriveType(TDriveType Value);
  std::uint16_t DownloadBlockSize() const noexcept { return FDownloadBlockSize; }
  const std::string& FileName() const noexcept { return FFileName; }
  bool FileTimesAdjust() const noexcept { return FFileTimesAdjust; }
  void SetFileTimesAdjust(bool Value);
  bool FileTimesClearMilliseconds() const noexcept { return FFileTimesClearMilliseconds; }
  void SetFileTimesClearMilliseconds(bool Value);
  bool FileTimesIgnoreErrors() const noexcept { return FFileTimesIgnoreErrors; }
  void SetFileTimesIgnoreErrors(bool Value);
  bool KeepAliveEnabled() const noexcept { return FKeepAliveEnabled; }
  void SetKeepAliveEnabled(bool Value);
  std::uint8_t KeepAliveInterval() const noexcept { return FKeepAliveInterval; }
  void SetKeepAliveInterval(std::uint8_t Value);
  const std::string& KeyFile() const noexcept { return FKeyFile; }
  void SetKeyFile(const std::string& Value);
  const std::string& KeyPassword() const noexcept { return FKeyPassword; }
  void SetKeyPassword(const std::string& Value);
  std::int64_t LimitSizeFree() const noexcept { return FLimitSizeFree; }
  void SetLimitSizeFree(std::int64_t Value);
  std::int64_t LimitSizeTotal() const noexcept { return FLimitSizeTotal; }
  void SetLimitSizeTotal(std::int64_t Value);
  // FName when set, else Server.
  const std::string& Name() const noexcept { return FName.empty() ? FServer : FName; }
  bool OpenExplorer() const noexcept { return FOpenExplorer; }
  void SetOpenExplorer(bool Value);
  bool OpenFilesExclusively() const noexcept { return FOpenFilesExclusively; }
  void SetOpenFilesExclusively(bool Value);
  TDriveProfileManager* Owner() const noexcept { return FOwner; }
  // The owner's options; the defaults for a profile without an owner.
  const TProfileOptions& Options() const noexcept;
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(const std::string& Value);
  bool PermissionsEnabled() const noexcept { return FPermissionsEnabled; }
  void SetPermissionsEnabled(bool Value);
  const std::string& PermissionsForDirectories() const noexcept { return FPermissionsForDirectories; }
  void SetPermissionsForDirectories(const std::string& Value);
  const std::string& PermissionsForFiles() const noexcept { return FPermissionsForFiles; }
  void SetPermissionsForFiles(const std::string& Value);
  std::uint8_t PipelineLength() const noexcept { return FPipelineLength; }
  std::int32_t Port() const noexcept { return FPort; }
  void SetPort(std::int32_t Value);
  const std::string& PortKnockingSequence() const noexcept { return FPortKnockingSequence; }
  void SetPortKnockingSequence(const std::string& Value);
  bool ProxyEnabled() const noexcept { return FProxyEnabled; }
  void SetProxyEnabled(bool Value);
  std::uint8_t ProxyHttpAuth() const noexcept { return FProxyHttpAuth; }
  void SetProxyHttpAuth(std::uint8_t Value);
  const std::string& ProxyPassword() const noexcept { return FProxyPassword; }
  void SetProxyPassword(const std::string& Value);
  std::uint16_t ProxyPort() const noexcept { return FProxyPort; }
  void SetProxyPort(std::uint16_t Value);
  const std::string& ProxyServer() const noexcept { return FProxyServer; }
  void SetProxyServer(const std::string& Value);
  std::uint8_t ProxySocksVersion() const noexcept { return FProxySocksVersion; }
  void SetProxySocksVersion(std::uint8_t Value);
  TDriveProxy ProxyType() const noexcept { return FProxyType; }
  void SetProxyType(TDriveProxy Value);
  const std::string& ProxyUserName() const noexcept { return FProxyUserName; }
  void SetProxyUserName(const std::string& Value);
  bool PublicDrive() const noexcept { return FPublicDrive; }
  void SetPublicDrive(bool Value);
  bool QuerySpaceEnabled() const noexcept { return FQuerySpaceEnabled; }
  // Setting true also sets QuerySpaceSupported and QuerySpaceVFS.
  void SetQuerySpaceEnabled(bool Value);
  bool QuerySpaceSupported() const noexcept { return FQuerySpaceSupported; }
  void SetQuerySpaceSupported(bool Value);
  bool QuerySpaceVFS() const noexcept { return FQuerySpaceVFS; }
  void SetQuerySpaceVFS(bool Value);
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool Value);
  std::uint8_t ReconnectAttempts() const noexcept { return FReconnectAttempts; }
  void SetReconnectAttempts(std::uint8_t Value);
  bool ReconnectEnabled() const noexcept { return FReconnectEnabled; }
  void SetReconnectEnabled(bool Value);
  std::uint16_t ReconnectInterval() const noexcept { return FReconnectInterval; }
  void SetReconnectInterval(std::uint16_t Value);
  const std::string& RemoteCharset() const noexcept { return FRemoteCharset; }
  void SetRemoteCharset(const std::string& Value);
  const std::string& RootFolder() const noexcept { return FRootFolder; }
  void SetRootFolder(const std::string& Value);
  const std::string& Server() const noexcept { return FServer; }
  void SetServer(const std::string& Value);
  // The trusted server key: only the first key is stored in the file. Changes made through
  // this reference do not mark the profile changed; call MarkChanged.
  sftp::PublicKeyStore& ServerKey() noexcept { return FServerKey; }
  const sftp::PublicKeyStore& ServerKey() const noexcept { return FServerKey; }
  TServerKeyPolicy ServerKeyPolicy() const noexcept { return FServerKeyPolicy; }
  void SetServerKeyPolicy(TServerKeyPolicy Value);
  const std::string& ServerPath() const noexcept { return FServerPath; }
  void SetServerPath(const std::string& Value);
  const std::string& ServerSoftware() const noexcept { return FServerSoftware; }
  void SetServerSoftware(const std::string& Value);
  std::int32_t SftpBufferSize() const noexcept { return FSftpBufferSize; }
  bool ShowDotFiles() const noexcept { return FShowDotFiles; }
  void SetShowDotFiles(bool Value);
  const std::string& StartFolder() const noexcept { return FStartFolder; }
  void SetStartFolder(const std::string& Value);
  std::int32_t FileTimesOffset() const noexcept { return FFileTimesOffset; }
  // Writes the field directly, without marking the profile changed.
  void SetFileTimesOffset(std::int32_t Value) noexcept { FFileTimesOffset = Value; }
  std::uint16_t Timeout() const noexcept { return FTimeout; }
  void SetTimeout(std::uint16_t Value);
  // The property keeps its historical spelling; it reads and writes FTokenKeyFingerprint.
  const std::string& TokenKeyFingerpring() const noexcept { return FTokenKeyFingerprint; }
  void SetTokenKeyFingerpring(const std::string& Value);
  const std::string& TokenKeyID() const noexcept { return FTokenKeyID; }
  void SetTokenKeyID(const std::string& Value);
  const std::string& TokenKeyLabel() const noexcept { return FTokenKeyLabel; }
  void SetTokenKeyLabel(const std::string& Value);
  const std::string& TokenLibrary() const noexcept { return FTokenLibrary; }
  void SetTokenLibrary(const std::string& Value);
  const std::string& TokenModel() const noexcept { return FTokenModel; }
  void SetTokenModel(const std::string& Value);
  const std::string& TokenPIN() const noexcept { return FTokenPIN; }
  void SetTokenPIN(const std::string& Value);
  const std::string& TokenSerial() const noexcept { return FTokenSerial; }
  void SetTokenSerial(const std::string& Value);
  bool TransferSettingsEnabled() const noexcept { return FTransferSettingsEnabled; }
  std::uint16_t UploadBlockSize() const noexcept { return FUploadBlockSize; }
  bool UseIPv6() const noexcept { return FUseIPv6; }
  void SetUseIPv6(bool Value);
  bool UsePortKnocking() const noexcept { return FUsePortKnocking; }
  void SetUsePortKnocking(bool Value);
  bool UseRenameWorkaround() const noexcept { return FUseRenameWorkaround; }
  void SetUseRenameWorkaround(bool Value);
  const std::string& UserName() const noexcept { return FUserName; }
  void SetUserName(const std::string& Value);
  bool UseServerPath() const noexcept { return FUseServerPath; }
  void SetUseServerPath(bool Value);
  TSftpVersions Versions() const noexcept { return FVersions; }
  void SetVersions(TSftpVersions Value);

  // --- derived properties ---
  // True once the profile has a file name (loaded from or saved to a file).
  bool New() const noexcept { return !FFileName.empty(); }
  bool AuthPasswordEnabled() const noexcept { return FAuthentications.Contains(daPassword); }
  void SetAuthPasswordEnabled(bool Value);
  bool AuthKeyboardEnabled() const noexcept { return FAuthentications.Contains(daKeyboard); }
  void SetAuthKeyboardEnabled(bool Value);
  bool AuthKeyBasedEnabled() const noexcept;
  // False removes every key-based method; true adds daKeyFile when none is present. Does not
  // mark the profile changed.
  void SetAuthKeyBasedEnabled(bool Value);

  // Marks the profile changed (after editing ServerKey in place).
  void MarkChanged() noexcept { FChanged = true; }

 private:
  friend class TDriveProfileManager;
  friend struct TDriveProfileFile;  // the file reader and writer (uProfileFile.cpp)

  template <typename T>
  void Assign(T& Field, const T& Value) {
    if (!(Field == Value)) {
      Field = Value;
      FChanged = true;
    }
  }
  void AssignText(std::string& Field, const std::string& Value, bool IgnoreCase);
  bool MatchesList(const TNameList* List, const std::string& Name, int Kind) const;
  // Full path of the profile file in the owner's folder.
  std::string FullPath() const;

  // Fields, in the order of the table of settings.
  bool FAllowSpecialFiles = true;
  TDriveAuthentications FAuthentications{daPassword};
  std::unique_ptr<TNameList> FBlocked;
  bool FBlockingEnabled = true;
  bool FCacheFileContent = true;
  bool FCacheFileInfo = true;
  bool FCaseSensitive = false;
  bool FCaseSensitivityEnabled = false;
  bool FCaseSensitivityTested = false;
  bool FChanged = false;
  std::string FLoadError;
  bool FCompatibilityMode = false;
  bool FCompressionEnabled = true;
  std::uint8_t FCompressionLevel = 9;
  std::string FDriveFolder;
  unsigned char FDriveLetter = kDriveLetterLastFree;
  TDriveType FDriveType = dtNetwork;
  std::uint16_t FDownloadBlockSize = 8;
  std::string FFileName;
  bool FFileTimesAdjust = false;
  bool FFileTimesClearMilliseconds = false;
  bool FFileTimesIgnoreErrors = false;
  bool FKeepAliveEnabled = false;
  std::uint8_t FKeepAliveInterval = 15;
  std::string FKeyFile;
  std::string FKeyPassword;
  std::int64_t FLimitSizeFree = -1;
  std::int64_t FLimitSizeTotal = -1;
  std::string FName;
  bool FOpenExplorer = true;
  bool FOpenFilesExclusively = true;
  TDriveProfileManager* FOwner = nullptr;
  std::string FPassword;
  bool FPermissionsEnabled = true;
  std::string FPermissionsForDirectories;
  std::string FPermissionsForFiles;
  std::uint8_t FPipelineLength = 32;
  std::int32_t FPort = 22;
  std::string FPortKnockingSequence;
  bool FProxyEnabled = false;
  std::uint8_t FProxyHttpAuth = kProxyAuthNone;
  std::string FProxyPassword;
  std::uint16_t FProxyPort = 1080;
  std::string FProxyServer;
  std::uint8_t FProxySocksVersion = kSocksVersion5;
  TDriveProxy FProxyType = dpSOCKS;
  std::string FProxyUserName;
  bool FPublicDrive = true;
  bool FQuerySpaceEnabled = true;
  bool FQuerySpaceSupported = true;
  bool FQuerySpaceVFS = true;
  bool FReadOnly = false;
  std::uint8_t FReconnectAttempts = 5;
  bool FReconnectEnabled = false;
  std::uint16_t FReconnectInterval = 5;
  std::string FRemoteCharset = "default";
  std::string FRootFolder = "home";
  std::string FServer;
  sftp::PublicKeyStore FServerKey;
  TServerKeyPolicy FServerKeyPolicy = skpTrustedOnly;
  std::string FServerPath;
  std::string FServerSoftware;
  std::int32_t FSftpBufferSize = 0;
  bool FShowDotFiles = true;
  TNameList FSpecialList;
  std::string FStartFolder;
  std::int32_t FFileTimesOffset = 0;
  std::uint16_t FTimeout = 30;
  std::string FTokenKeyFingerprint;
  std::string FTokenKeyID;
  std::string FTokenKeyLabel;
  std::string FTokenLibrary;
  std::string FTokenModel;
  std::string FTokenPIN;
  std::string FTokenSerial;
  bool FTransferSettingsEnabled = false;
  std::uint16_t FUploadBlockSize = 32;
  bool FUseIPv6 = false;
  bool FUsePortKnocking = false;
  bool FUseRenameWorkaround = false;
  std::string FUserName;
  bool FUseServerPath = false;
  TSftpVersions FVersions{3, 4, 5, 6};
};

// The profile folder and the profiles in it, by name and file name.
class TDriveProfileManager {
 public:
  TDriveProfileManager();
  ~TDriveProfileManager();
  TDriveProfileManager(const TDriveProfileManager&) = delete;
  TDriveProfileManager& operator=(const TDriveProfileManager&) = delete;

  // Lists every profile file of Path (not the settings file).
  void FindProfiles(const std::string& Path);
  // Lists exactly the one profile ProfileName when its file exists in Path.
  bool FindProfile(const std::string& Path, const std::string& ProfileName);
  // True when no listed name equals Name, ignoring case.
  bool IsUniqueName(const std::string& Name) const;
  // A new, unsaved, unlisted profile owned by this manager.
  std::unique_ptr<TDriveProfile> NewProfile(const std::string& Name, const std::string& Address);
  // The listed profile of that name (ignoring case) loaded from its file; nullptr when it is
  // not listed or cannot be loaded.
  std::unique_ptr<TDriveProfile> LoadProfile(const std::string& Name);
  // Frees the profile; saving is the caller's business.
  void UnloadProfile(std::unique_ptr<TDriveProfile>& Profile);
  // Moves the profile's file to the new name's file. Throws EDriveProfileManagerError.
  void RenameProfile(TDriveProfile& Profile, const std::string& NewName);
  // Deletes the listed profile's file; false when not listed or the file is gone.
  // Throws EDriveProfileManagerError when the file cannot be deleted.
  bool DeleteProfile(const std::string& Name);
  // Every listed name in list order, then the "<New Profile...>" item.
  void AssignTo(std::vector<std::string>& List) const;

  // The profile folder with a trailing "/"; empty until listed.
  const std::string& Path() const noexcept { return FPath; }
  int Count() const noexcept { return static_cast<int>(FList.size()); }
  const std::string& Name(int index) const { return FList.at(static_cast<std::size_t>(index)).Name; }
  const std::string& FileName(int index) const { return FList.at(static_cast<std::size_t>(index)).FileName; }
  // Index of a listed name (ignoring case), or -1.
  int IndexOfName(const std::string& Name) const;

  // Followed by every profile of this manager as it is read or saved.
  TProfileOptions Options;

 private:
  friend class TDriveProfile;
  friend struct TDriveProfileFile;
  struct TPair {
    std::string Name;
    std::string FileName;
  };
  void AddPair(const std::string& Name, const std::string& FileName);
  void SetPath(const std::string& Path);

  std::vector<TPair> FList;  // sorted by name, ignoring case
  std::string FPath;
};

// The text of the last item of the profile list.
inline constexpr char SNewProfileItem[] = "<New Profile...>";

// The process's manager, created on first use.
TDriveProfileManager& ProfileManager();

// The per-user profile folder ($XDG_CONFIG_HOME/Ferrodisk/), created with its parents when
// missing; "Ferrodisk/" relative to the current folder when no config folder is known.
std::string GetProfileFolder();
// The same folder's path, without creating anything.
std::string ProfileFolderPath();

// Profile names compared ignoring case (ASCII letters fold; other bytes compare as they are).
int CompareProfileNames(const std::string& A, const std::string& B) noexcept;
bool SameProfileName(const std::string& A, const std::string& B) noexcept;

}  // namespace ferrodisk
