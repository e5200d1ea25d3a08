// After authentication: what the server can do, how its names are encoded, whether its software
// is known to misbehave, where home and the drive's root are, whether names are case sensitive
// and whether free space can be asked. Findings go back into the profile.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk {

namespace {

// Uppercases byte by byte through std::toupper, which follows the current C locale; the cast to
// unsigned char keeps bytes above 0x7F from reaching it as negative values.
std::string Upper(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

// Strips spaces, tabs, CR and LF from both ends, e.g. " 5.0 \r\n" becomes "5.0"; an empty or
// all-blank text gives an empty string.
std::string Trim(const std::string& Text) {
  const auto first = Text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return Text.substr(first, Text.find_last_not_of(" \t\r\n") - first + 1);
}

// Up to four dot-separated decimal numbers; readable when the first is.
bool ReadVersion(const std::string& Text, std::array<std::uint64_t, 4>& Parts) {
  // Parts is zeroed first so missing trailing numbers read as 0: "5.1" gives {5,1,0,0}. Each
  // number is cut to its first 18 digits, which keeps stoull in range. A text starting with a
  // non-digit fails, while "5." stops at the empty second part and still succeeds with {5,0,0,0}.
  Parts = {};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = pos;
    while (end < Text.size() && std::isdigit(static_cast<unsigned char>(Text[end]))) ++end;
    if (end == pos) return i > 0;
    Parts[static_cast<std::size_t>(i)] = std::stoull(Text.substr(pos, std::min<std::size_t>(end - pos, 18)));
    if (end >= Text.size() || Text[end] != '.') return true;
    pos = end + 1;
  }
  return true;
}

}  // namespace

// A name starting with one of the four fixed prefixes is always buggy. Otherwise only a name
// containing the marker, found without regard to case, is checked further, by its version.
bool IsBuggyServerSoftware(const std::string& Software) {
  for (const char* prefix : {"WS_FTP", "paramiko_", "CoreFTP-", "JSCAPE"})
    if (StartsWithText(Software, prefix)) return true;
  const std::string lower = LowerAscii(Software);
  const std::size_t at = lower.find("fortressssh");
  if (at == std::string::npos) return false;
  // The name and one separator, then the version up to a later "[".
  const std::size_t start = at + 12;
  // A marker at the very end, leaving no room for a version, counts as buggy.
  if (start >= Software.size()) return true;
  // Only a '[' after the version's start ends it; one earlier in the text is ignored and the
  // version runs to the end.
  const std::size_t bracket = Software.find('[');
  const std::size_t end = (bracket != std::string::npos && bracket > start) ? bracket : Software.size();
  std::array<std::uint64_t, 4> version{};
  // A version that does not start with a digit after trimming counts as buggy.
  if (!ReadVersion(Trim(Software.substr(start, end - start)), version)) return true;
  constexpr std::array<std::uint64_t, 4> fixed{5, 0, 9, 2841};
  // std::array compares element by element: "5.0.9.2840" gives {5,0,9,2840}, which is below and so
  // buggy, while "5.1" gives {5,1,0,0}, which is above and not.
  return version < fixed;
}

// Writes the profile under the access guard; a failing save is only logged, so callers go on with
// the values already set in memory.
void TDriveHandler::SaveProfile() {
  try {
    TAccessGuard guard(*this);
    FProfile->Save();
  } catch (const std::exception& E) {
    // What was learned still holds for this connection; the next one learns it again.
    LogWarning(std::string("Cannot save the profile: ") + E.what());
  }
}

// Called from ConnectClient after authentication; FirstConnection decides whether a buggy server
// leads to a question or straight to read-only mode.
void TDriveHandler::ProbeServer(bool FirstConnection) {
  sftp::TSftpSession& session = FClient->Session();
  // LogExtensions fills FSupportedAttributes, so it has to run before the size check below.
  LogExtensions();

  // With no attribute list announced FReallocSupported keeps its value; with one, it stays true
  // only if the size attribute is listed.
  if (!FSupportedAttributes.Empty())
    FReallocSupported = FReallocSupported && FSupportedAttributes.Has(sftp::TSftpAttributeKind::ASize);

  std::string charset = FClient->Options().Sftp.RemoteCharset;
  const auto& announced = session.FilenameCharset();
  // When the profile names a charset other than "default" and the server announces a non-empty
  // one, the announced charset replaces it in the session and in the log.
  if (!SameText(FProfile->RemoteCharset(), "default") && announced && !announced->empty()) {
    session.SetRemoteCharset(*announced);
    charset = *announced;
  }
  const sftp::TSftpSessionOptions& so = FClient->Options().Sftp;
  // The fallback lines follow the rule set up in CreateClient for "default": UTF-8 names from
  // version 4 on, and on version 3 only when Utf8OnV3 is set.
  if (!charset.empty())
    LogInfo("Filenames charset: [" + charset + "]");
  else if (so.Utf8Names && (FClient->Version() > 3 || (FClient->Version() == 3 && so.Utf8OnV3)))
    LogInfo("Filenames charset: [utf-8]");
  else
    LogInfo("Filenames charset: [none]");

  // The steps depend on this order: the case test and the root lookup read FHomeFolder, and the
  // space query reads FRoot. CheckInterrupted runs between them so a stop request is seen before
  // the next round trip.
  CheckInterrupted();
  CheckServerSoftware(FirstConnection);
  CheckInterrupted();
  DetermineHomeFolder();
  CheckInterrupted();
  TestCaseSensitivity();
  CheckInterrupted();
  DetermineRootFolder();
  CheckInterrupted();
  QueryAvailableSpace();
}

// Logs what the server announced and, when it lists supported attributes, keeps them in
// FSupportedAttributes; with no extensions nothing is stored and the set stays as CreateClient
// reset it.
void TDriveHandler::LogExtensions() {
  const sftp::TSftpSession& session = FClient->Session();
  if (session.ServerExtensions().empty()) {
    LogInfo("Extensions: none");
    return;
  }
  LogInfo("Extensions:");
  // value_or("") logs an empty pair of brackets when no charset was announced.
  LogInfo("\tfile names charset: [" + session.FilenameCharset().value_or("") + "]");
  if (session.VersionsText()) LogInfo("\tsupported versions: [" + *session.VersionsText() + "]");
  if (const auto& supported = session.Supported()) {
    LogInfo(fmt::format("\tmax read size: {}", supported->MaxReadSize));
    FSupportedAttributes = session.SupportedAttributes();
    LogInfo("\tsupported attributes: [" + FormatSupportedAttributes(FSupportedAttributes) + "]");
  }
  if (const auto& vendor = session.VendorId())
    LogInfo("\tvendor: " + vendor->ProductName + " " + vendor->ProductVersion + " (" + vendor->VendorName + ")");
  if (const auto& supported = session.Supported()) {
    if (supported->Extensions.empty()) {
      LogInfo("\tno other extensions supported");
    } else {
      LogInfo("\tother extensions: [");
      for (const std::string& name : supported->Extensions) LogInfo("\t\t" + name);
      LogInfo("\t]");
    }
  }
}

// The buggy check can be skipped only when SkipBugCheck is set and the user agrees; the
// special-file and space-query adjustments at the end run either way.
void TDriveHandler::CheckServerSoftware(bool FirstConnection) {
  const std::string software = FClient->ServerSoftware();
  bool skipped = false;
  if (SkipBugCheck) {
    LogInfo("Asking the user if it's really needed to skip the buggy servers check");
    // FSyncObj and FSyncBool carry the question to the main thread and the answer back; FSyncObj
    // is cleared after Synchronize returns so no later handler sees a stale object.
    FSyncObj = FProfile;
    FSyncBool = false;
    Synchronize(&TDriveHandler::DoSkipBuggyServersCheck);
    FSyncObj = nullptr;
    if (FSyncBool) {
      LogWarning("\tskipped the check of server software for compatibility");
      skipped = true;
    }
  }
  if (!skipped) {
    LogInfo("Checking the server software for compatibility");
    if (IsBuggyServerSoftware(software)) {
      LogWarning("\tthe server is known as buggy");
      {
        // The software is stored before the question so a confirmed choice is remembered in the
        // profile.
        TAccessGuard guard(*this);
        FProfile->SetServerSoftware(software);
      }
      // Only a first connection asks; on later ones the stored software already marked the server
      // and read-only mode follows without a question.
      if (FirstConnection) {
        LogWarning("\tasking the user to switch to read-only mode");
        FSyncObj = FProfile;
        FSyncBool = true;
        Synchronize(&TDriveHandler::DoForcedReadOnly);
        FSyncObj = nullptr;
        if (!FSyncBool) {
          {
            TAccessGuard guard(*this);
            // Clearing the stored software makes the next attempt a first connection again, since
            // ConnectClient treats an empty ServerSoftware as first, so the user is asked once
            // more.
            FProfile->SetServerSoftware("");
          }
          throw EDriveHandlerTerminator("Cancelled connection to the buggy server");
        }
        LogInfo("\tconfirmed to use the server in read-only mode");
      }
      SaveProfile();
      {
        TAccessGuard guard(*this);
        // Read-only mode is forced whether or not the user was asked.
        FReadOnlyForced = true;
      }
      LogWarning("\tforced to mount the drive in read-only mode");
    } else if (!software.empty() && !SameText(software, FProfile->ServerSoftware())) {
      {
        // Only a changed, non-empty software name is stored; the comparison ignores case, so a
        // mere case change keeps the earlier case test.
        TAccessGuard guard(*this);
        FProfile->SetServerSoftware(software);
        // New server software: the case test runs again.
        FProfile->SetFileNamesTested(false);
      }
      SaveProfile();
    }
  }

  // The same marker as in IsBuggyServerSoftware, found anywhere in the name without regard to
  // case, turns special files off even when the buggy check was skipped.
  if (LowerAscii(software).find("fortressssh") != std::string::npos) {
    {
      TAccessGuard guard(*this);
      FProfile->SetAllowSpecialFiles(false);
    }
    LogWarning("\tWindows special files are forcibly disabled for this server");
  }
  // Matches that server name alone or followed by a slash and version. Resetting FVolumeInfo makes
  // QueryAvailableSpace skip the space request and go to the statvfs path, if that is enabled.
  if (SameText(software, "mod_sftp") || StartsWithText(software, "mod_sftp/")) {
    LogInfo("\tmod_sftp workaround for query available space");
    TAccessGuard guard(*this);
    FProfile->SetQuerySpaceSupported(false);
    FVolumeInfo.reset();
  }
}

// Tries three sources in turn: the home-directory request for the SSH user name, then the real
// path of ".", then "/". A lost connection is rethrown at each step; any other status error only
// moves on to the next source.
void TDriveHandler::DetermineHomeFolder() {
  sftp::TSftpSession& session = FClient->Session();
  LogInfo("Getting the home directory path");
  std::string home;
  LogInfo("\trequesting home directory from the server");
  try {
    home = session.HomeDirectory(FClient->Options().Ssh.UserName);
  } catch (const sftp::ESftpStatusError& E) {
    if (IsConnectionLost(E)) throw;
    LogWarning("\t\tnot supported by the server");
    LogInfo("\tgetting current folder on the server");
    try {
      home = Trim(session.RealPath("."));
      // A blank answer, after trimming, also falls back to "/".
      if (home.empty()) {
        LogWarning("\t\treturned empty value");
        home = "/";
      }
    } catch (const sftp::ESftpStatusError& E2) {
      if (IsConnectionLost(E2)) throw;
      LogWarning(fmt::format("\t\tfailed: 0x{:04X} {}", E2.Code(), E2.what()));
      home = "/";
    }
  }
  {
    TAccessGuard guard(*this);
    FHomeFolder = home;
  }
  LogInfo("\thome directory is: " + home);
}

// Returns true when this name decided the question and the verdict was saved; false means it could
// not decide and the caller tries another name.
bool TDriveHandler::TestNameCase(const std::string& Name, bool IsDirectory) {
  LogInfo((IsDirectory ? "\ttrying with directory: " : "\ttrying with file: ") + Name);
  // Flips the case of the whole name: "/home/me" is opened as "/HOME/ME". A name with no lowercase
  // letters is lowered instead, and one without letters at all, such as "/", cannot be used.
  std::string test = Upper(Name);
  if (test == Name) test = LowerAscii(Name);
  if (test == Name) {
    LogInfo("\t\tthe name cannot be used for testing");
    return false;
  }
  CheckInterrupted();
  LogInfo("\t\topening as: " + test);
  CheckConnection();
  sftp::TSftpSession& session = FClient->Session();
  try {
    sftp::TBytes handle;
    if (IsDirectory) {
      handle = session.OpenDirectory(test);
    } else {
      sftp::TSftpOpenModes modes = sftp::OpenMode(sftp::TSftpOpenMode::Read);
      if (session.SupportsNoFollowOpen()) modes |= sftp::OpenMode(sftp::TSftpOpenMode::NoFollow);
      handle = session.OpenFile(test, modes);
    }
    // Opening the changed name succeeds only if the server matches names without regard to case.
    LogInfo("\t\tsucceeded -> filenames are not case sensitive");
    {
      TAccessGuard guard(*this);
      FProfile->SetFileNamesTested(true);
      FProfile->SetFileNamesCaseSensitive(false);
    }
    SaveProfile();
    // The verdict is already saved, so a failing close is ignored unless the connection is gone.
    try {
      session.Close(handle);
    } catch (const sftp::ESftpStatusError& E) {
      if (IsConnectionLost(E)) throw;
    }
    return true;
  } catch (const sftp::ESftpStatusError& E) {
    if (IsConnectionLost(E)) throw;
    // No such file means the changed name is a different name; any other error, such as a
    // permission error, proves nothing either way.
    if (E.Code() == sftp::SSH_FX_NO_SUCH_FILE) {
      LogInfo("\t\tnot found -> filenames are case sensitive");
      {
        TAccessGuard guard(*this);
        FProfile->SetFileNamesTested(true);
        FProfile->SetFileNamesCaseSensitive(true);
      }
      SaveProfile();
      return true;
    }
    LogWarning(fmt::format("\t\tunexpected error code: 0x{:04X}", E.Code()));
    return false;
  }
}

// A result saved in the profile is reused; CheckServerSoftware clears it when the server software
// changes.
void TDriveHandler::TestCaseSensitivity() {
  if (FProfile->FileNamesTested()) {
    LogInfo(std::string("Filenames case sensitive: ") + (FProfile->FileNamesCaseSensitive() ? "Yes" : "No"));
    return;
  }
  LogInfo("Testing filenames case sensitivity");
  // Candidates in turn: the home folder, each entry of its listing, and last a directory made just
  // for the test.
  if (TestNameCase(FHomeFolder, true)) return;

  sftp::TSftpSession& session = FClient->Session();
  LogInfo("\tlisting entries in the home directory");
  std::vector<sftp::TSftpName> entries;
  try {
    entries = session.ListDirectory(FHomeFolder);
  } catch (const sftp::ESftpStatusError& E) {
    if (IsConnectionLost(E)) throw;
    LogWarning("\t\tfailed; [" + ExceptionClassName(E) + "] " + E.what());
    return;
  }
  LogInfo(fmt::format("\t\tsucceeded; listed entries: {}", entries.size()));
  for (const sftp::TSftpName& entry : entries)
    if (TestNameCase(entry.Name, entry.Attributes.FileType == sftp::TSftpFileType::Directory)) return;

  // Without write access no temporary directory can be made, so the profile stays untested and the
  // next connection tries again.
  if (ReadOnly()) {
    LogInfo("\tCannot determine filenames case sensitivity in read-only mode with empty home directory");
    return;
  }
  // If a directory of this name already exists, MakeDirectory fails and the test ends without a
  // result.
  const std::string path = IncludeTrailingSlash(FHomeFolder) + "FerrodiskTestDir";
  LogInfo("\tcreating temporary directory: " + path);
  try {
    session.MakeDirectory(path);
  } catch (const sftp::ESftpStatusError& E) {
    if (IsConnectionLost(E)) throw;
    LogWarning("\t\tfailed; [" + ExceptionClassName(E) + "] " + E.what());
    return;
  }
  // The directory goes again even when the test is interrupted.
  bool removed = false;
  // The removed flag keeps the directory from being removed twice when the interrupted path has
  // already removed it.
  const auto remove = [&] {
    if (removed) return;
    removed = true;
    LogInfo("\tremoving the temporary directory");
    try {
      session.RemoveDirectory(path);
    } catch (const sftp::ESftpStatusError& E) {
      if (IsConnectionLost(E)) throw;
      LogWarning("\t\tfailed to remove the temporary directory");
    }
  };
  try {
    // The result is not checked: an inconclusive test leaves FileNamesTested false for the next
    // connection.
    TestNameCase(path, true);
  } catch (const EDriveHandlerTerminator&) {
    remove();
    throw;
  }
  remove();
}

// "root" and "home", in any case, stand for "/" and the home folder; any other value goes through
// DecodeFileName.
void TDriveHandler::DetermineRootFolder() {
  LogInfo("Determining drive root folder");
  const std::string& folder = FProfile->RootFolder();
  std::string root;
  if (SameText(folder, "root"))
    root = "/";
  else if (SameText(folder, "home"))
    root = FHomeFolder;
  else
    root = DecodeFileName(folder);
  // Too long a path stops the connection before any round trip; the log and the message show only
  // its first 64 bytes followed by "...".
  if (root.size() > kMaxServerPathLength) {
    const std::string shown = root.substr(0, 64) + "...";
    LogError(fmt::format("Root folder of {} bytes: {}", root.size(), shown));
    throw EDriveHandlerFatalError(FormatText(SRootFolderNotOpened, {shown}));
  }
  LogInfo("\troot: " + root);
  LogInfo("Checking drive root folder: " + root);

  // A missing path gets a case-insensitive lookup only when NeedsCaseLookup holds, and not for "/"
  // or the home folder; without a match the connection fails.
  if (!PathExists(root)) {
    bool found = false;
    if (NeedsCaseLookup() && root != "/" && root != FHomeFolder) found = ResolveCaseInsensitivePath(root);
    if (!found) throw EDriveHandlerFatalError(FormatText(SRootFolderNotOpened, {root}));
  }
  {
    // FRoot is set only once the path is confirmed, so QueryAvailableSpace asks about a folder
    // that exists.
    TAccessGuard guard(*this);
    FRoot = root;
  }
  LogInfo("\tsucceeded: " + root);
}

// FVolumeInfo and FVfsInfo exist only when CreateClient found the query enabled and the matching
// profile flag set, so with neither the method only logs why.
void TDriveHandler::QueryAvailableSpace() {
  sftp::TSftpSession& session = FClient->Session();
  if (!FVolumeInfo && !FVfsInfo) {
    if (!FProfile->QuerySpaceEnabled()) LogInfo("Query for available space is disabled");
    if (!FProfile->QuerySpaceSupported()) LogInfo("Query for available space is not supported by the server");
    if (!FProfile->QuerySpaceVFS()) LogInfo("Query for VFS stat is not supported by the server");
    return;
  }
  // A valid answer is copied into FVolumeInfo under the guard; any status error other than a lost
  // connection switches the query off in the profile.
  if (FProfile->QuerySpaceSupported() && FVolumeInfo) {
    LogInfo("Getting available space on the server");
    try {
      const sftp::TSftpSpaceAvailable space = session.SpaceAvailable(FRoot);
      ResetKeepAliveTimer();
      LogInfo(fmt::format("\t- total bytes: {}", space.BytesOnDevice));
      LogInfo(fmt::format("\t- free bytes: {}", space.UnusedBytesOnDevice));
      LogInfo(fmt::format("\t- user quota: {}", space.BytesAvailableToUser));
      LogInfo(fmt::format("\t- free quota: {}", space.UnusedBytesAvailableToUser));
      LogInfo(fmt::format("\t- allocation unit: {}", space.BytesPerAllocationUnit));
      TAccessGuard guard(*this);
      // Four zero counts are taken as no answer, so the query is switched off just as if the
      // server had refused it.
      if (space.BytesOnDevice == 0 && space.UnusedBytesOnDevice == 0 && space.BytesAvailableToUser == 0 &&
          space.UnusedBytesAvailableToUser == 0) {
        LogWarning("\tspace information not valid");
        FProfile->SetQuerySpaceSupported(false);
        FVolumeInfo.reset();
      } else {
        *FVolumeInfo = space;
      }
    } catch (const sftp::ESftpStatusError& E) {
      if (IsConnectionLost(E)) throw;
      LogWarning(fmt::format("\tQueryAvailableSpace is not supported by the server; error reported: 0x{:04X}", E.Code()));
      TAccessGuard guard(*this);
      FProfile->SetQuerySpaceSupported(false);
      FVolumeInfo.reset();
    }
  }
  // The statvfs extension is tried only when no space buffer is held, so a failure or a disabled
  // query above falls through to it within the same call.
  if (!FVolumeInfo && FProfile->QuerySpaceVFS() && FVfsInfo) {
    LogInfo("Getting available space on the server using OpenSSH extension");
    try {
      const sftp::TSftpStatVfs vfs = session.StatVfs(FRoot);
      ResetKeepAliveTimer();
      LogInfo(fmt::format("\t- block size: {}", vfs.BlockSize));
      LogInfo(fmt::format("\t- blocks: {}", vfs.Blocks));
      LogInfo(fmt::format("\t- free blocks: {}", vfs.FreeBlocks));
      LogInfo(fmt::format("\t- available blocks: {}", vfs.AvailableBlocks));
      TAccessGuard guard(*this);
      *FVfsInfo = vfs;
    } catch (const sftp::ESftpStatusError& E) {
      if (IsConnectionLost(E)) throw;
      LogWarning(fmt::format("\tQueryStatVFS is not supported by the server; error reported: 0x{:04X}", E.Code()));
      TAccessGuard guard(*this);
      FProfile->SetQuerySpaceVFS(false);
      FVfsInfo.reset();
    }
  }
}

}  // namespace ferrodisk
