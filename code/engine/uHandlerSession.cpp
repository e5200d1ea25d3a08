// Turning the profile into an authenticated SFTP session: the credentials gathered on the main
// thread before the starter runs, the client's settings, the authentication events and the
// server key policy.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/uLog.h"
#include "base/uResources.h"
#include "base/uUtils.h"
#include "engine/uHandler.h"
#include "sftp/AgentServer.h"
#include "sftp/Knock.h"
#include "sftp/Pkcs11.h"
#include "sftp/PrivateKey.h"
#include "sftp/Proxy.h"
#include "sftp/PublicKey.h"
#include "sftp/SftpClient.h"

namespace ferrodisk {

namespace {

// Formats the target as server and port, e.g. "host:22", for log lines and password dialogs.
std::string ServerText(const TDriveProfile& Profile) {
  return Profile.Server() + ":" + std::to_string(Profile.Port());
}

// The first key-based method of the profile's set, in the order key file, token, agent.
TDriveAuthentication KeyBasedMethod(const TDriveProfile& Profile) {
  // When neither a key file nor a token is in the set, the agent is returned whether or not it is
  // in the set.
  const TDriveAuthentications set = Profile.Authentications();
  if (set.Contains(daKeyFile)) return daKeyFile;
  if (set.Contains(daToken)) return daToken;
  return daAuthAgent;
}

// "AB CD ..." (or with colons, any case) to the 16 digest bytes.
bool ParseFingerprint(const std::string& Text, std::array<std::uint8_t, 16>& Digest) {
  // Only hex digits, spaces and colons are accepted, and exactly 32 hex digits must remain; each
  // pair becomes one byte, e.g. "0A:1b" gives 0x0A then 0x1B. Digest is written only after the
  // length check passes.
  std::string hex;
  for (char c : Text)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    else if (c != ' ' && c != ':') return false;
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) Digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return true;
}

// Uppercases every character; it does not check that the text is hex.
std::string UpperHex(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

// Bit v stands for SFTP version v, for v from 0 to 6: 0x18 sets bits 3 and 4 and gives "SFTPv3,
// SFTPv4"; no bits give an empty string.
std::string VersionsText(std::uint8_t Versions) {
  std::string out;
  for (int v = 0; v <= 6; ++v)
    if (Versions & (1u << v)) out += (out.empty() ? "" : ", ") + fmt::format("SFTPv{}", v);
  return out;
}

// Lists the enabled algorithms with their priorities; an empty family logs EmptyText, as a warning
// when EmptyIsWarning is set, which the caller does for every family but compression.
void LogAlgorithmFamily(const char* Heading, const sftp::TSshAlgorithmList& List, const char* EmptyText, bool EmptyIsWarning) {
  LogInfo(Heading);
  const auto enabled = List.Enabled();
  if (enabled.empty()) {
    if (EmptyIsWarning)
      LogWarning(EmptyText);
    else
      LogInfo(EmptyText);
  }
  for (const auto& a : enabled) LogInfo(fmt::format("\t\t{} ({})", a.Name, a.Priority));
}

// Unknown values map to None, and CreateClient then passes no HTTP proxy credentials.
sftp::THttpProxyAuth HttpAuthOf(std::uint8_t Value) {
  switch (Value) {
    case kProxyAuthBasic: return sftp::THttpProxyAuth::Basic;
    case kProxyAuthDigest: return sftp::THttpProxyAuth::Digest;
    case kProxyAuthNtlm: return sftp::THttpProxyAuth::Ntlm;
    default: return sftp::THttpProxyAuth::None;
  }
}

}  // namespace

// --- credentials (main thread) ---

bool TDriveHandler::PrepareProxyCredentials() {
  // Returns false only when a dialog was needed and not completed; without a proxy, or with one
  // that needs no login, it succeeds at once.
  TDriveProfile& p = *FProfile;
  if (!p.ProxyEnabled()) return true;
  // While Suspended() holds, the credentials typed for the earlier connection are kept instead of
  // being reloaded from the profile.
  if (!Suspended()) {
    FActualProxyUserName = p.ProxyUserName();
    FActualProxyPassword = p.ProxyPassword();
  }
  // Only SOCKS 5 and HTTPS with Basic or Digest ask for credentials; NTLM and SOCKS 4 go ahead
  // with whatever is set.
  const bool needed = (p.ProxyType() == dpSOCKS && p.ProxySocksVersion() == kSocksVersion5) ||
                      (p.ProxyType() == dpHTTPS &&
                       (p.ProxyHttpAuth() == kProxyAuthBasic || p.ProxyHttpAuth() == kProxyAuthDigest));
  if (!needed) return true;
  // A user name and password that are both non-empty skip the dialog.
  if (!FActualProxyUserName.empty() && !FActualProxyPassword.empty()) return true;
  std::string user = FActualProxyUserName, password = FActualProxyPassword;
  bool save = false, done = false;
  // With no handler attached, done stays false and the method returns false.
  if (OnProxyPasswordRequest)
    OnProxyPasswordRequest(this, p.Name(), p.ProxyServer() + ":" + std::to_string(p.ProxyPort()), p.ProxyType(),
                           user, password, save, done);
  if (!done) return false;
  FActualProxyUserName = user;
  FActualProxyPassword = password;
  // Saved values go into the profile and are written at once; a failing write is only logged.
  if (save) {
    p.SetProxyUserName(user);
    p.SetProxyPassword(password);
    try {
      p.Save();
    } catch (const std::exception& E) {
      // The typed credentials still serve this connection.
      LogWarning(std::string("Cannot save the profile: ") + E.what());
    }
  }
  return true;
}

// Gathers credentials on the main thread for SetupAuthentication; returns false when the user
// cancels a dialog, and throws on settings errors.
bool TDriveHandler::PrepareAuthentication() {
  TDriveProfile& p = *FProfile;
  if (!p.AuthPasswordEnabled() && !p.AuthKeyboardEnabled() && !p.AuthKeyBasedEnabled()) {
    LogError("No authentication methods specified");
    throw EDriveHandlerError(
        "No authentication type specified. You have to specify at least one authentication type.");
  }
  // Keyboard-interactive needs only the user name here, since its answers are asked during
  // authentication, and SetupAuthentication then offers it alone.
  if (p.AuthKeyboardEnabled()) {
    FActualUserName = p.UserName();
    return true;
  }
  const bool suspended = Suspended();
  const std::string server = ServerText(p);
  if (p.AuthPasswordEnabled()) {
    if (!suspended) {
      FActualUserName = p.UserName();
      FActualPassword = p.Password();
    }
    // A dialog appears if either the user name or the password is empty; saved values are set in
    // the profile but not written to storage here.
    if (FActualUserName.empty() || FActualPassword.empty()) {
      std::string user = FActualUserName, password = FActualPassword;
      bool save = false, done = false;
      if (OnPasswordRequest) OnPasswordRequest(this, p.Name(), server, user, password, save, done);
      if (!done) return false;
      FActualUserName = user;
      FActualPassword = password;
      if (save) {
        p.SetUserName(user);
        p.SetPassword(password);
      }
    }
  }
  if (!p.AuthKeyBasedEnabled()) return true;

  switch (KeyBasedMethod(p)) {
    case daKeyFile: {
      if (p.KeyFile().empty()) throw EDriveHandlerError("No key file specified for key-based authentication");
      if (!FileExists(p.KeyFile()))
        throw EDriveHandlerError(FormatText("The key file \"%s\" could not be found", {p.KeyFile()}));
      // The user name is taken from the profile only when empty, so a name typed in the password
      // dialog above is kept.
      if (!suspended) {
        if (FActualUserName.empty()) FActualUserName = p.UserName();
        FActualKeyPassword = p.KeyPassword();
      }
      sftp::TPrivateKeyResult key = sftp::LoadPrivateKeyFile(p.KeyFile(), FActualKeyPassword);
      // A dialog is shown when the user name is missing or the passphrase is wrong, and only when
      // not suspended; its fifth argument tells it whether the key failed to load.
      if (FActualUserName.empty() || !key.Ok()) {
        // Only a missing passphrase is worth a question; a broken file stays broken.
        if (!key.Ok() && (key.Code != sftp::kKeyErrWrongPassphrase || suspended))
          throw EDriveHandlerError(KeyLoadErrorText(key.Code));
        std::string user = FActualUserName, passphrase = FActualKeyPassword;
        bool save = false, done = false;
        if (OnFilePassword) OnFilePassword(this, p.Name(), server, p.KeyFile(), !key.Ok(), user, passphrase, save, done);
        if (!done) return false;
        FActualUserName = user;
        FActualKeyPassword = passphrase;
        // The user name is always written back to the profile; the passphrase only when save was
        // chosen.
        p.SetUserName(user);
        if (save) p.SetKeyPassword(passphrase);
        // The key is loaded again with the typed passphrase; a second failure throws instead of
        // asking again.
        key = sftp::LoadPrivateKeyFile(p.KeyFile(), passphrase);
        if (!key.Ok()) throw EDriveHandlerError(KeyLoadErrorText(key.Code));
      }
      // FUserKey is swapped under the guard, so readers holding the guard see either the old store
      // or the complete new one.
      auto store = std::make_unique<sftp::TUserKeyStore>();
      store->Add(key.Key);
      TAccessGuard guard(*this);
      FUserKey = std::move(store);
      return true;
    }
    case daToken: {
      if (p.TokenLibrary().empty()) throw EDriveHandlerError("PKCS#11 library file name not specified");
      if (!FileExists(p.TokenLibrary()))
        throw EDriveHandlerError(FormatText("PKCS#11 library file not found:\r\n%s", {p.TokenLibrary()}));
      // Either a model or a serial is enough to find the token; a key fingerprint is always
      // required.
      if (p.TokenModel().empty() && p.TokenSerial().empty())
        throw EDriveHandlerError("No security token or smart card specified");
      if (p.TokenKeyFingerpring().empty()) throw EDriveHandlerError("No SSH key specified");
      if (!suspended) {
        FActualUserName = p.UserName();
        FActualKeyPassword = p.TokenPIN();
      }
      // A silent try with the current PIN; on success the token is closed again, since
      // SetupAuthentication opens it afresh.
      if (OpenToken(true)) {
        CloseToken();
        return true;
      }
      std::string user = FActualUserName, pin = FActualKeyPassword;
      bool save = false, done = false;
      if (OnTokenPINRequest)
        OnTokenPINRequest(this, p.Name(), server, p.TokenLibrary(), p.TokenModel(), p.TokenSerial(),
                          p.TokenKeyFingerpring(), p.TokenKeyLabel(), user, pin, save, done);
      // The typed PIN is not tried here; if it is wrong, OpenToken(false) in SetupAuthentication
      // throws.
      if (!done) return false;
      FActualUserName = user;
      FActualKeyPassword = pin;
      if (save) {
        p.SetUserName(user);
        p.SetTokenPIN(pin);
      }
      return true;
    }
    // The agent path only checks that an agent can be reached.
    default:
      if (!suspended) FActualUserName = p.UserName();
      if (!IsAuthAgentAvailable()) {
        LogError("No authentication agent found");
        throw EDriveHandlerError(
            "No authentication agent found. Please launch PuTTY Agent (Pageant) or SSH-Agent and try again.");
      }
      return true;
  }
}

// --- the token ---

bool TDriveHandler::OpenToken(bool Silent) {
  // Loads the library, finds the token by model and serial, logs in with FActualKeyPassword and
  // selects the key; only then is the token kept in FToken. With Silent, a missing token, a failed
  // login or a missing key returns false, while errors from loading the library or searching for
  // the token always throw.
  TDriveProfile& p = *FProfile;
  // Freed on every way out unless kept; freeing logs out and unloads.
  auto token = std::make_shared<sftp::TTokenAgent>();
  try {
    token->OpenLibrary(p.TokenLibrary());
  } catch (const std::exception& E) {
    throw EDriveHandlerError(FormatText("Failed to load the PKCS#11 library:\r\n%s", {E.what()}));
  }
  bool found = false;
  try {
    found = token->OpenToken(p.TokenModel(), p.TokenSerial());
  } catch (const std::exception& E) {
    throw EDriveHandlerError(FormatText("Failed to access security token or smard card:\r\n%s", {E.what()}));
  }
  if (!found) {
    if (Silent) return false;
    throw EDriveHandlerError(FormatText("The security token or smart card \"%s, s/n %s\" could not be found",
                                        {p.TokenModel(), p.TokenSerial()}));
  }
  try {
    token->Login(FActualKeyPassword);
  } catch (const std::exception& E) {
    if (Silent) return false;
    throw EDriveHandlerError(FormatText("Failed to access security token or smard card:\r\n%s", {E.what()}));
  }
  try {
    std::array<std::uint8_t, 16> md5{};
    // Needs both a parseable fingerprint and a key matching the uppercased ID and that digest;
    // either failure gives the same error.
    if (!ParseFingerprint(p.TokenKeyFingerpring(), md5) || !token->SelectKey(UpperHex(p.TokenKeyID()), md5))
      throw EDriveHandlerError(FormatText("The SSH key \"%s\" could not be found on the token", {p.TokenKeyLabel()}));
  } catch (const std::exception&) {
    if (Silent) return false;
    throw;
  }
  TAccessGuard guard(*this);
  FToken = std::move(token);
  return true;
}

// The token leaves FToken under the guard but is released after it, so its release does not run
// with the guard held.
void TDriveHandler::CloseToken() {
  std::shared_ptr<sftp::TTokenAgent> token;
  {
    TAccessGuard guard(*this);
    token.swap(FToken);
  }
  token.reset();
}

// --- the client (starter thread) ---

namespace {

// A host name (ASCII or international), an IPv4 address or an IPv6 one (with its zone).
std::string ServerAddressError(const std::string& Address) {
  // Returns an empty string for an acceptable address, else the message. Bytes above 0x7F are let
  // through for international names; brackets, colons and percent allow an IPv6 literal with its
  // zone.
  if (Address.empty()) return SServerRequired;
  if (Address.size() > 253) return SServerAddressTooLong;
  for (const char c : Address) {
    const bool allowed = static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
                         c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!allowed) return FormatText(SServerAddressCharacter, {std::string(1, c)});
  }
  // International labels are measured by the resolver in their converted form.
  std::size_t label = 0;
  // Labels are measured only when the whole address is ASCII: "a." followed by a 64-letter label
  // fails, while a 63-letter label passes.
  const bool ascii = std::all_of(Address.begin(), Address.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (const char c : ascii ? Address : std::string()) {
    label = c == '.' ? 0 : label + 1;
    if (label > 63) return SServerLabelTooLong;
  }
  return {};
}

}  // namespace

// Returns the first problem found, or an empty string; the proxy is checked only when enabled.
std::string ConnectionSettingsError(const TDriveProfile& Profile) {
  if (Profile.Port() < 1 || Profile.Port() > 65535) return SBadPort;
  if (std::string error = ServerAddressError(Profile.Server()); !error.empty()) return error;
  if (Profile.ProxyEnabled()) {
    if (Profile.ProxyServer().empty()) return SNoProxyAddress;
    if (std::string error = ServerAddressError(Profile.ProxyServer()); !error.empty()) return error;
    if (Profile.ProxyPort() < 1) return SBadPort;
  }
  return {};
}

// Builds and installs the client once; when FClient already exists it returns at once, keeping the
// current client and its options.
void TDriveHandler::CreateClient() {
  if (FClient) return;
  TDriveProfile& p = *FProfile;
  SetState(dsConnecting);
  // Bad settings end the attempt with a fatal error before any option is built.
  if (const std::string error = ConnectionSettingsError(p); !error.empty()) {
    LogError(error);
    throw EDriveHandlerFatalError(error);
  }
  LogInfo("Creating SFTP client");

  sftp::TSftpClientOptions o;
  sftp::TSshOptions& ssh = o.Ssh;
  // Cipher adjustment and thread safety are the library's own: one thread uses a client at a time.
  ssh.Address = p.Server();
  ssh.Port = p.Port();
  // Timeout is in seconds: 30 gives 30000 ms. With 0 the SFTP request timeout is left as it is in
  // the options.
  ssh.SocketTimeoutMs = static_cast<int>(p.Timeout()) * 1000;
  // A request the server stops answering must fail within the same time, so no program hangs.
  if (p.Timeout() > 0) o.Sftp.TimeoutMs = ssh.SocketTimeoutMs;
  ssh.SoftwareName = SAppTitle;
  ssh.UseIPv6 = p.UseIPv6();
  // Only bits 0 to 6 are kept, the same range VersionsText prints.
  o.Sftp.Versions = p.Versions().Bits() & 0x7F;

  // With "default" the charset is left empty and UTF-8 names are asked for, but not on version 3,
  // matching the rule ProbeServer logs.
  if (!SameText(p.RemoteCharset(), "default")) {
    o.Sftp.RemoteCharset = p.RemoteCharset();
  } else {
    o.Sftp.RemoteCharset.clear();
    o.Sftp.Utf8Names = true;
    o.Sftp.Utf8OnV3 = false;
  }

  // "none" is always enabled; the two zlib variants only when the profile enables compression.
  ssh.Compression.Set("none", true, 10);
  ssh.Compression.Set("zlib", p.CompressionEnabled(), 30);
  ssh.Compression.Set("zlib@openssh.com", p.CompressionEnabled(), 20);
  ssh.CompressionLevel = p.CompressionLevel();
  ssh.CompressionForced = p.CompressionEnabled();

  ssh.Mac.SetPriority("hmac-sha1", 24);
  ssh.Mac.SetPriority("hmac-sha2-256", 28);
  ssh.Mac.SetPriority("user@example.com", 25);

  if (p.TransferSettingsEnabled()) {
    LogInfo("Using custom transfer settings:");
    o.Sftp.AutoAdjustTransfer = false;
    // Sizes in the profile are in KiB: 32 becomes 32768 bytes.
    o.Sftp.DownloadBlockSize = static_cast<std::uint32_t>(p.DownloadBlockSize()) * 1024;
    o.Sftp.PipelineLength = p.PipelineLength();
    // The session keeps no buffer of its own beyond one block; the value is only reported.
    const std::int64_t bufferSize = static_cast<std::int64_t>(p.SftpBufferSize()) * 1024;
    o.Sftp.UploadBlockSize = static_cast<std::uint32_t>(p.UploadBlockSize()) * 1024;
    LogInfo(fmt::format("\tdownload block size = {}", o.Sftp.DownloadBlockSize));
    LogInfo(fmt::format("\tupload block size   = {}", o.Sftp.UploadBlockSize));
    LogInfo(fmt::format("\tpipeline length     = {}", o.Sftp.PipelineLength));
    LogInfo(fmt::format("\tsftp buffer size    = {}", bufferSize));
  }

  if (p.UseServerPath() && !p.ServerPath().empty()) {
    LogInfo("Using custom server path: " + p.ServerPath());
    o.ServerPaths = {p.ServerPath()};
  }
  CheckInterrupted();

  sftp::TProxySettings proxy;  // Kind None: no tunnel
  if (p.ProxyEnabled()) {
    proxy.Server = p.ProxyServer();
    proxy.Port = p.ProxyPort();
    proxy.UseIPv6 = p.UseIPv6();
    if (p.ProxyType() == dpHTTPS) {
      proxy.Kind = sftp::TProxyKind::Http;
      proxy.HttpAuth = HttpAuthOf(p.ProxyHttpAuth());
      // HTTP credentials are passed only with an authentication scheme; SOCKS 5 gets them only
      // when a user name is set, and SOCKS 4 never does.
      if (proxy.HttpAuth != sftp::THttpProxyAuth::None) {
        proxy.UserName = FActualProxyUserName;
        proxy.Password = FActualProxyPassword;
      }
    } else {
      proxy.Kind = sftp::TProxyKind::Socks;
      proxy.SocksVersion = p.ProxySocksVersion() == kSocksVersion5 ? 5 : 4;
      if (proxy.SocksVersion == 5 && !FActualProxyUserName.empty()) {
        proxy.UserName = FActualProxyUserName;
        proxy.Password = FActualProxyPassword;
      }
    }
  }
  std::vector<sftp::TKnock> knocks;
  if (p.UsePortKnocking()) {
    LogInfo("Using port knocking");
    knocks = sftp::ParseKnockSequence(p.PortKnockingSequence());
  }
  // A custom connector is installed only for a proxy or knocking; the lambda holds its own copies
  // of both, so it outlives these locals.
  if (proxy.Kind != sftp::TProxyKind::None || !knocks.empty()) {
    ssh.Connector = [proxy, knocks](const std::string& Host, int Port, bool UseIPv6, int TimeoutMs) {
      return sftp::ConnectWithOptions(proxy, knocks, Host, Port, UseIPv6, TimeoutMs);
    };
  }

  auto client = std::make_unique<sftp::TSftpClient>(std::move(o));
  {
    TAccessGuard guard(*this);
    FClient = std::move(client);
    // Space buffers are created only for queries the profile enables and marks supported; their
    // presence is what QueryAvailableSpace later tests.
    if (p.QuerySpaceEnabled()) {
      if (p.QuerySpaceSupported()) FVolumeInfo = std::make_unique<sftp::TSftpSpaceAvailable>();
      if (p.QuerySpaceVFS()) FVfsInfo = std::make_unique<sftp::TSftpStatVfs>();
    }
    // Reset for the new client; LogExtensions and ProbeServer fill these again after connecting.
    FSupportedAttributes = {};
    FReallocSupported = true;
  }
  // Events are attached only after FClient is set, since their handlers read FClient->Options().
  AttachClientEvents();
  CheckInterrupted();

  sftp::TSftpClientOptions& co = FClient->Options();
  // Compatibility mode narrows every family to the listed names and SFTP to version 3 alone (bit
  // 3).
  if (p.CompatibilityMode()) {
    LogInfo("Using compatibility mode");
    const auto only = [](sftp::TSshAlgorithmList& List, std::initializer_list<const char*> Names) {
      List.DisableAll();
      for (const char* name : Names) List.SetEnabled(name, true);
    };
    only(co.Ssh.Compression, {"none"});
    only(co.Ssh.Cipher, {"3des-cbc", "des-cbc"});
    only(co.Ssh.Kex, {"diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"});
    only(co.Ssh.Mac, {"hmac-sha1", "hmac-md5"});
    only(co.Ssh.HostKey, {"ssh-dss", "ssh-rsa"});
    co.Ssh.CompressionForced = false;
    co.Sftp.Versions = 1u << 3;
  }
  LogInfo("Enabled protocol versions");
  LogInfo("\t" + VersionsText(co.Sftp.Versions));
  // Names the library reports as unavailable are gathered across all five families into one
  // warning.
  std::string unavailable;
  for (const sftp::TSshAlgorithmList* list :
       {&co.Ssh.Kex, &co.Ssh.Mac, &co.Ssh.HostKey, &co.Ssh.Cipher, &co.Ssh.Compression})
    for (const std::string& name : list->Unavailable()) unavailable += (unavailable.empty() ? "" : ", ") + name;
  if (!unavailable.empty()) LogWarning("Algorithms not available and not offered: " + unavailable);
  LogInfo("Enabled algorithms");
  LogAlgorithmFamily("\tkey exchange:", co.Ssh.Kex, "\t\tno KEX algorithm enabled", true);
  LogAlgorithmFamily("\tmessage authentication:", co.Ssh.Mac, "\t\tno MAC algorithm enabled", true);
  LogAlgorithmFamily("\tpublic key:", co.Ssh.HostKey, "\t\tno PK algorithm enabled", true);
  LogAlgorithmFamily("\tencryption:", co.Ssh.Cipher, "\t\tno encryption algorithm enabled", true);
  LogAlgorithmFamily("\tcompression:", co.Ssh.Compression, "\t\tno compression algorithm enabled", false);
  LogInfo("SFTP client created");
}

void TDriveHandler::AttachClientEvents() {
  sftp::TSshEvents& e = FClient->Events();
  // FAuthentications starts as the server's list and loses each method that fails; once none of
  // the client's AuthTypes remain in it, a fatal error ends the attempt.
  e.OnAuthenticationStart = [this](int ServerMethods) {
    SetState(dsAuthorizing);
    FAuthentications = ServerMethods;
    LogInfo("Server supported authentications: " + sftp::AuthTypesText(ServerMethods));
    LogInfo("Username: " + FClient->Options().Ssh.UserName);
    // The transport never tries a method the server did not list: with none in common no
    // failure would be reported, so end here as the last failure would.
    if ((FClient->Options().Ssh.AuthTypes & FAuthentications) == 0) {
      LogInfo("SFTP No more authentication types left which supported by both, the client and the server");
      throw EDriveHandlerFatalError("Authentication failed; please check your password or SSH key");
    }
  };
  e.OnAuthenticationAttempt = [](int Method) { LogInfo("Authentication attempt: " + sftp::AuthTypesText(Method)); };
  // Clearing the failed bit: a failed password out of password and public key leaves public key;
  // if the client enabled only password, nothing is left in common and the attempt ends.
  e.OnAuthenticationFailed = [this](int Method) {
    LogError("SFTP Authentication failed: " + sftp::AuthTypesText(Method));
    FAuthentications &= ~Method;
    LogInfo("SFTP Authentications left: " + sftp::AuthTypesText(FAuthentications));
    if ((FClient->Options().Ssh.AuthTypes & FAuthentications) == 0) {
      LogInfo("SFTP No more authentication types left which supported by both, the client and the server");
      throw EDriveHandlerFatalError("Authentication failed; please check your password or SSH key");
    }
  };
  e.OnAuthenticationSuccess = [](int) { LogInfo("Authentication succeeded"); };
  // Each prompt gets its own main-thread dialog through Synchronize, answers are pushed in prompt
  // order, and a cancelled dialog throws EDriveHandlerTerminator. A request with no prompts is
  // answered with an empty list.
  e.OnKeyboardInteractive = [this](const sftp::TKbdRequest& Request, std::vector<std::string>& Responses) {
    LogInfo("Keyboard-interactive authentication");
    if (Request.Prompts.empty()) {
      LogWarning("\tno prompts");
      return true;
    }
    const int count = static_cast<int>(Request.Prompts.size());
    LogInfo(fmt::format("\ttotal prompts: {}", count));
    for (int i = 0; i < count; ++i) {
      LogInfo(fmt::format("\tkeyboard-interactive attempt #{}", i));
      // The context lives on this stack frame; FSyncObj points to it only while Synchronize runs.
      TKeyboardInteractiveContext context(FProfile->Name(), FProfile->Server(), i + 1, count, Request.Prompts[i].Text,
                                          Request.Prompts[i].Echo);
      FSyncObj = &context;
      FSyncBool = false;
      Synchronize(&TDriveHandler::DoKeyboardInteractive);
      FSyncObj = nullptr;
      const bool done = FSyncBool;
      LogInfo(std::string("\t\treturned from the dialog with result: ") + (done ? "True" : "False"));
      if (!done) throw EDriveHandlerTerminator("Authencation cancelled by the user");
      Responses.push_back(context.Response());
    }
    return true;
  };
  e.OnValidateServerKey = [this](const sftp::THostKeyInfo& Key) { return ValidateServerKey(Key); };
  e.OnKexInitReceived = [](const std::string& Software, const std::vector<std::string>& Lines) {
    LogInfo("Server: " + Software);
    LogInfo("Server supported algorithms:");
    for (const std::string& line : Lines)
      if (!line.empty()) LogInfo("\t" + line);
  };
  e.OnError = [](int Code, const std::string&) {
    LogError(fmt::format("SSH error 0x{:04X} {}", Code, sftp::SshErrorMessage(Code)));
  };
}

// Runs on the main thread through Synchronize; with no handler attached, done stays false, which
// the caller takes as a cancel.
void TDriveHandler::DoKeyboardInteractive() {
  auto* context = static_cast<TKeyboardInteractiveContext*>(FSyncObj);
  bool done = false;
  if (OnKeyboardInteractive) OnKeyboardInteractive(this, *context, done);
  FSyncBool = done;
}

// A key already in the profile passes at once. Otherwise the profile's policy decides: accept any
// key without storing it, accept and store the first key when none is stored, or ask the user.
bool TDriveHandler::ValidateServerKey(const sftp::THostKeyInfo& Info) {
  sftp::PublicKey key = sftp::PublicKey::FromBlob(Info.Blob);
  bool storeEmpty = false;
  TServerKeyPolicy policy = skpTrustedOnly;
  {
    TAccessGuard guard(*this);
    if (FProfile->ServerKey().Contains(key)) return true;
    storeEmpty = FProfile->ServerKey().IsEmpty();
    policy = FProfile->ServerKeyPolicy();
  }
  LogWarning("SFTP Unknown server key received: " + Info.Sha1Hex);
  // Storing replaces every stored key with this one, commented with today's date, and marks the
  // profile changed without writing it.
  const auto store = [this, &key] {
    TAccessGuard guard(*this);
    sftp::PublicKeyStore& keys = FProfile->ServerKey();
    keys.Clear();
    key.SetComment(TodayText());
    keys.Add(key);
    FProfile->MarkChanged();
  };
  switch (policy) {
    case skpAcceptAny:
      LogWarning("Accepting any server key as configured");
      return true;
    case skpAcceptOnce:
      // A changed key is refused without asking.
      if (!storeEmpty) return false;
      LogWarning("Accepting the server key at the first connection");
      store();
      LogInfo("The server key has been saved to the profile");
      return true;
    default: {
      FSyncObj = &key;
      FSyncBool = false;  // the library's verdict on a key it does not know
      Synchronize(&TDriveHandler::DoValidateServerKey);
      FSyncObj = nullptr;
      const bool valid = FSyncBool;
      // Only an accepted key is stored, so a refused key is asked about again next time.
      if (valid) store();
      return valid;
    }
  }
}

// Rebuilds the authentication options from scratch on each call, so a reused client carries
// nothing over from an earlier setup.
void TDriveHandler::SetupAuthentication() {
  TDriveProfile& p = *FProfile;
  sftp::TSshOptions& ssh = FClient->Options().Ssh;
  ssh.AuthTypes = 0;
  ssh.UserKeys.clear();
  ssh.AgentConnector = nullptr;
  if (p.AuthPasswordEnabled()) {
    LogInfo("\tauthentication: password");
    ssh.AuthTypes |= sftp::kAuthPassword;
    ssh.Password = FActualPassword;
  }
  if (p.AuthKeyBasedEnabled()) {
    const TDriveAuthentication method = KeyBasedMethod(p);
    if (method == daAuthAgent) {
      LogInfo("\tauthentication: agent");
      ssh.AuthTypes |= sftp::kAuthAgent;
    } else if (method == daToken) {
      LogInfo("\tauthentication: key based");
      LogInfo("Loading key from security token or smart card");
      // OpenToken(false) throws rather than returning false, so a token that cannot be opened ends
      // the attempt here.
      OpenToken(false);
      // libssh cannot hold a key whose private half stays on the token: our own agent offers it
      // over a socket pair. Weak, so closing the token after the connect really logs it out.
      ssh.AuthTypes |= sftp::kAuthAgent;
      ssh.AgentConnector = [token = std::weak_ptr<sftp::TTokenAgent>(FToken)] {
        auto t = token.lock();
        return t ? t->ServeOnSocket() : -1;
      };
      LogInfo("\tkey fingerprint: " + KeyFingerprintText(FToken->Key().Public.Md5()));
    } else {
      LogInfo("\tauthentication: key based");
      ssh.AuthTypes |= sftp::kAuthPublicKey;
      // With no key loaded only an error is logged; public-key authentication stays enabled with
      // no keys passed.
      const int count = FUserKey ? FUserKey->Count() : 0;
      if (count == 0)
        LogError("No user key loaded");
      else if (count == 1)
        LogInfo("\tkey fingerprint: " + KeyFingerprintText(FUserKey->PublicKeyAt(0).Md5()));
      else
        LogWarning("Multiple user keys available");
      if (FUserKey) ssh.UserKeys = FUserKey->Keys();
    }
  }
  if (p.AuthKeyboardEnabled()) {
    LogInfo("\tauthetication: keyboard-interactive");
    // Assignment, not OR: with keyboard-interactive enabled it is the only method offered,
    // dropping the password and key methods set above.
    ssh.AuthTypes = sftp::kAuthKeyboard;
  }
}

// Connects and authenticates the client made by CreateClient with the credentials gathered
// earlier, then probes the server.
void TDriveHandler::ConnectClient() {
  LogInfo("Connecting to " + ServerText(*FProfile));
  // The user name has to be set before SetupAuthentication and Connect; the authentication events
  // log it from these options.
  FClient->Options().Ssh.UserName = FActualUserName;
  SetupAuthentication();
  bool firstConnection = true;
  {
    TAccessGuard guard(*this);
    // Read before Connect, because ValidateServerKey may store a key during it: a profile without
    // a stored key or without known server software counts as a first connection.
    firstConnection = FProfile->ServerKey().IsEmpty() || FProfile->ServerSoftware().empty();
  }
  CheckInterrupted();
  FClient->Connect();
  LogInfo("Client connected and authenticated");
  ResetKeepAliveTimer();
  ResetReconnectAttempts();
  // Once authenticated the token is no longer needed, so the connector is cleared and the token
  // released.
  if (FToken) {
    FClient->Options().Ssh.AgentConnector = nullptr;
    CloseToken();
  }

  const sftp::TSshTransport& t = FClient->Transport();
  LogInfo(fmt::format("Protocol: SFTPv{}", FClient->Version()));
  LogInfo("KEX Algorithm:");
  LogInfo("\t" + t.KexAlgorithm());
  LogInfo("Public Key Algorithm:");
  LogInfo("\t" + t.HostKeyAlgorithm());
  LogInfo("Encryption:");
  LogInfo("\tC->S = " + t.CipherClientToServer());
  LogInfo("\tS->C = " + t.CipherServerToClient());
  LogInfo("MAC Algorithm:");
  LogInfo("\tC->S = " + t.MacClientToServer());
  LogInfo("\tS->C = " + t.MacServerToClient());
  LogInfo("Compression:");
  LogInfo("\tC->S = " + t.CompressionClientToServer());
  LogInfo("\tS->C = " + t.CompressionServerToClient());
  // ProbeServer runs last, with the first-connection flag taken before a key could be stored.
  ProbeServer(firstConnection);
}

}  // namespace ferrodisk
