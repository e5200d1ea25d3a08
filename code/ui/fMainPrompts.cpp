// The main window's answers to the drive handler's questions: the credential prompts, the
// server key validation and the two notices. Without a display nobody could answer, so the
// connection fails at once with a message that says what the profile lacks.
#include <stdexcept>

#include "base/uLog.h"
#include "base/uUtils.h"
#include "ui/fFilePassword.h"
#include "ui/fKeyboardInteractive.h"
#include "ui/fMain.h"
#include "ui/fPassword.h"
#include "ui/fReadOnlyNotify.h"
#include "ui/fServerKeyCheck.h"
#include "ui/fSkipBuggyServersCheck.h"
#include "ui/fTokenPassword.h"
#include "ui/uDialogs.h"

namespace ferrodisk {

namespace {

// The %s is filled with what the handler asked for, so the message names exactly what the profile
// must store before it can connect without a display.
constexpr char SNoDisplay[] =
    "The connection needs %s, but there is no display to ask for it. Save it in the profile first "
    "(ferrodisk set), or connect from a desktop session";

// Thrown inside the handler's Start: the window reports it as a failed start.
[[noreturn]] void FailWithoutDisplay(const std::string& What) {
  // FormatText takes its arguments as a list, and the single entry here replaces the %s of
  // SNoDisplay.
  throw std::runtime_error(FormatText(SNoDisplay, {What}));
}

}  // namespace

// Installs one answer for each of the handler's eight prompt events. Whether prompts can be shown
// decides, once, between the set that fails or refuses and the set that opens dialogs; a later
// call replaces the earlier lambdas.
void TfrmMain::BindPrompts() {
  // Without a display, the credential prompts throw, so the start fails with the message. The
  // events raised from the connecting thread only set their out-flag to a refusal and log.
  if (!CanShowPrompts()) {
    FHandler->OnPasswordRequest = [](TDriveHandler*, const std::string&, const std::string&, std::string&,
                                     std::string&, bool&, bool&) { FailWithoutDisplay("a user name and password"); };
    FHandler->OnProxyPasswordRequest = [](TDriveHandler*, const std::string&, const std::string&, TDriveProxy,
                                          std::string&, std::string&, bool&,
                                          bool&) { FailWithoutDisplay("the proxy's user name and password"); };
    FHandler->OnFilePassword = [](TDriveHandler*, const std::string&, const std::string&, const std::string&,
                                  bool Need, std::string&, std::string&, bool&, bool&) {
      // Need picks the wording: true reports the missing key file passphrase, false a missing user
      // name.
      FailWithoutDisplay(Need ? "the key file's passphrase" : "a user name");
    };
    FHandler->OnTokenPINRequest = [](TDriveHandler*, const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, const std::string&, const std::string&,
                                     std::string&, std::string&, bool&,
                                     bool&) { FailWithoutDisplay("the PIN of the security token"); };
    // These two come from the connecting thread: no exception may cross it, a refusal is the answer.
    FHandler->OnValidateServerKey = [](TDriveHandler*, const sftp::PublicKey& Key, bool& Valid) {
      // The refusal is the answer. The log names the key by its SHA-1 fingerprint so that it can
      // be stored in the profile.
      Valid = false;
      LogError("The server key " + KeyFingerprintText(Key.Sha1()) +
               " is not trusted and there is no display to ask whether to trust it. Store it in the profile "
               "first (ferrodisk set \"/serverkey:<file>\")");
    };
    FHandler->OnKeyboardInteractive = [](TDriveHandler*, TKeyboardInteractiveContext& Context, bool& Done) {
      // Done stays false, which declines the question; the context's response is never set.
      Done = false;
      LogError(FormatText(SNoDisplay, {"an answer to the server's question \"" + Context.Prompt() + "\""}));
    };
    // The notices answer with their default, as they would by themselves after the countdown.
    FHandler->OnForcedReadOnly = [](TDriveHandler*, TDriveProfile*, bool&) {};
    FHandler->OnSkipBuggyServersCheck = [](TDriveHandler*, TDriveProfile*, bool&) {};
    // Returning here keeps the dialog-based handlers below from replacing the ones just set.
    return;
  }
  // From here on each lambda captures the window, so every dialog opens with it as parent.
  FHandler->OnPasswordRequest = [this](TDriveHandler*, const std::string& Profile, const std::string& Server,
                                       std::string& UserName, std::string& Password, bool& Save, bool& Done) {
    // Done carries the dialog's OK or Cancel back to the handler; on Cancel the strings keep the
    // values the handler passed in.
    Done = ShowPasswordDialog(Profile, Server, UserName, Password, Save, this);
  };
  FHandler->OnProxyPasswordRequest = [this](TDriveHandler*, const std::string& Profile, const std::string& Server,
                                            TDriveProxy, std::string& UserName, std::string& Password, bool& Save,
                                            bool& Done) {
    Done = ShowProxyPasswordDialog(Profile, Server, UserName, Password, Save, this);
  };
  FHandler->OnFilePassword = [this](TDriveHandler*, const std::string& Profile, const std::string& Server,
                                    const std::string& KeyFile, bool Need, std::string& UserName,
                                    std::string& Password, bool& Save, bool& Done) {
    Done = ShowFilePasswordDialog(Profile, Server, KeyFile, Need, UserName, Password, Save, this);
  };
  FHandler->OnTokenPINRequest = [this](TDriveHandler*, const std::string& Profile, const std::string& Server,
                                       const std::string& Library, const std::string& Model,
                                       const std::string& Serial, const std::string& KeyID,
                                       const std::string& KeyLabel, std::string& UserName, std::string& PIN,
                                       bool& Save, bool& Done) {
    Done = ShowTokenPINDialog(Profile, Server, Library, Model, Serial, KeyID, KeyLabel, UserName, PIN, Save, this);
  };
  FHandler->OnValidateServerKey = [this](TDriveHandler*, const sftp::PublicKey& Key, bool& Valid) {
    // Valid is the dialog's result alone; its incoming value is not consulted.
    Valid = TfrmServerKeyCheck::Execute(Key, this);
  };
  FHandler->OnKeyboardInteractive = [this](TDriveHandler*, TKeyboardInteractiveContext& Context, bool& Done) {
    // The answer goes into a local first and reaches the context only on OK, so a cancelled prompt
    // leaves the context's response unset.
    std::string Response;
    Done = TfrmKeyboardInteractive::Execute(Context.Profile(), Context.Server(), Context.Attempt(),
                                            Context.Attempts(), Context.Prompt(), Context.ShowResponse(), Response,
                                            this);
    if (Done) Context.SetResponse(Response);
  };
  FHandler->OnForcedReadOnly = [this](TDriveHandler*, TDriveProfile* Profile, bool& Allow) {
    // Allow goes in as the handler's default and is passed to the notice; whatever the notice
    // returns replaces it.
    Allow = TfrmReadOnlyNotify::Execute(*Profile, Allow, this);
  };
  FHandler->OnSkipBuggyServersCheck = [this](TDriveHandler*, TDriveProfile* Profile, bool& Skip) {
    // Skip follows the same pattern as the read-only notice: it is both the default handed to the
    // dialog and the place its answer is written.
    Skip = TfrmSkipBuggyServersCheck::Execute(*Profile, Skip, this);
  };
}

}  // namespace ferrodisk
