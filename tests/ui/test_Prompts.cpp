// The dialogs a connection asks the user with, driven on the offscreen platform: the credential
// prompts, the key chooser (with a real SoftHSM2 token), the server key dialogs and the notices.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "PeerFixtures.h"
#include "Process.h"
#include "TempDir.h"
#include "base/uGlobals.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "sftp/Pkcs11.h"
#include "sftp/PrivateKey.h"
#include "ui/fFilePassword.h"
#include "ui/fKeyChoose.h"
#include "ui/fKeyboardInteractive.h"
#include "ui/fPassword.h"
#include "ui/fReadOnlyNotify.h"
#include "ui/fServerKeyCheck.h"
#include "ui/fServerKeyInfo.h"
#include "ui/fSkipBuggyServersCheck.h"
#include "ui/fTokenPassword.h"
#include "ui/uFormKit.h"

namespace ferrodisk::test {
namespace {

namespace fs = std::filesystem;

// Polls Done every 10 ms and runs the event loop in between through qWait, so timers and watched
// slots can fire while waiting. Done is checked again after each wait before the elapsed time is
// tested, so the result is false only once Ms has passed with Done still false.
bool WaitUntil(const std::function<bool()>& Done, int Ms = 20000) {
  QElapsedTimer T;
  T.start();
  while (!Done()) {
    if (T.elapsed() > Ms) return false;
    QTest::qWait(10);
  }
  return true;
}

// Runs Action once on the first modal dialog of type T that comes up while the test body runs
// its own modal loop. Message boxes in between are answered with OK and their texts kept.
template <typename T>
class OnModal {
 public:
  // The 10 ms timer looks at the active modal widget from inside whatever loop is running,
  // including the nested loops of message boxes and of Action itself. A message box is checked
  // first, so an OnModal<QDialog> with an empty action does nothing but answer and record boxes.
  // FBusy and FDone are set before Action runs, so ticks during its nested loops never start it
  // again.
  explicit OnModal(std::function<void(T*)> Action) : FAction(std::move(Action)) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      QWidget* W = QApplication::activeModalWidget();
      if (auto* Box = qobject_cast<QMessageBox*>(W)) {
        Boxes.push_back(Box->text().toStdString());
        // button() gives null when the box lacks BoxAnswer, and then its first button is clicked
        // instead.
        QAbstractButton* B = Box->button(BoxAnswer);
        (B ? B : Box->buttons().value(0))->click();
        return;
      }
      auto* D = dynamic_cast<T*>(W);
      if (!D || FBusy) return;
      FBusy = true;
      if (!FDone) {
        FDone = true;
        FAction(D);
      }
      FBusy = false;
    });
    FTimer.start(10);
  }
  // Texts of every message box answered, in order, including those shown before or after the T
  // dialog.
  std::vector<std::string> Boxes;
  // Must be set before the box comes up, because the answer is clicked on the first tick that sees
  // it.
  QMessageBox::StandardButton BoxAnswer = QMessageBox::Ok;

 private:
  std::function<void(T*)> FAction;
  // Owned by the driver, so the polling ends when the OnModal goes out of scope; the tests use
  // blocks to keep one driver from answering a later dialog.
  QTimer FTimer;
  bool FDone = false;
  bool FBusy = false;
};

// Looks the child up by object name and records a failure naming it when it is absent.
template <typename T>
T* Child(QWidget* Parent, const char* Name) {
  T* W = Parent->findChild<T*>(Name);
  EXPECT_NE(W, nullptr) << Name;
  return W;
}

void Click(QWidget* Parent, const char* Name) { Child<QPushButton>(Parent, Name)->click(); }

// SavePasswords as "nosavepwd" leaves it, restored afterwards.
struct SavePasswordsAs {
  // Sets the global for the lifetime of the object and puts the previous value back in the
  // destructor, so each loop iteration starts from the old setting.
  explicit SavePasswordsAs(bool Value) : FOld(SavePasswords) { SavePasswords = Value; }
  ~SavePasswordsAs() { SavePasswords = FOld; }
  bool FOld;
};

class Prompts : public ::testing::Test {
 protected:
  // A private key made by ssh-keygen; Passphrase empty gives an unencrypted one.
  std::string MakeKey(const std::string& Name, const std::string& Passphrase, const std::string& Type = "ed25519") {
    // ssh-keygen writes Path and Path.pub; KeyOf reads the .pub beside it, and the comment "test"
    // is checked later to be absent from an export.
    const std::string Path = (Dir / Name).string();
    RunOrThrow({"ssh-keygen", "-q", "-t", Type, "-N", Passphrase, "-C", "test", "-f", Path});
    return Path;
  }
  // A fresh temporary directory per test, holding every key and file it makes.
  TempDir Dir{"fdprompts"};
};

// ---- password prompts ---------------------------------------------------------------------------

TEST_F(Prompts, PasswordDialogTextsFocusAndAnswers) {
  struct Case {
    bool Proxy, Save, Ok;
    std::string User;
  };
  // Five combinations of proxy or server, save box shown or hidden, OK or Cancel, and a known or
  // empty user name.
  for (const Case& C : {Case{false, true, true, "alice"}, Case{false, false, true, ""}, Case{true, true, true, "bob"},
                        Case{false, true, false, "carol"}, Case{true, false, false, ""}}) {
    SavePasswordsAs Saving(C.Save);
    // Password starts as "old" so a cancelled dialog can be seen to leave it untouched.
    std::string User = C.User, Password = "old", Seen;
    // Starts true so that a false result proves the dialog wrote it.
    bool SaveOut = true;
    OnModal<TfrmPassword> Driver([&](TfrmPassword* F) {
      EXPECT_EQ(F->windowTitle(), "Ferrodisk 2017");
      EXPECT_EQ(F->txtProfile->FullText(), "my profile");
      EXPECT_EQ(F->txtServer->FullText(), "host.example:2222");
      EXPECT_EQ(F->lblServer->text(), C.Proxy ? "Proxy:" : "Server:");
      EXPECT_EQ(F->edtUserName->text().toStdString(), C.User);
      EXPECT_EQ(F->edtPassword->echoMode(), QLineEdit::Password);
      EXPECT_EQ(F->cbxSavePassword->isVisible(), C.Save);
      EXPECT_EQ(F->cbxSavePassword->text(), "&Save password");
      // A known user name starts in the password field.
      EXPECT_EQ(F->focusWidget(), C.User.empty() ? F->edtUserName : F->edtPassword);
      // The save box is ticked even when hidden; the hidden cases still expect false back.
      F->edtUserName->setText("typed-user");
      F->edtPassword->clear();
      QTest::keyClicks(F->edtPassword, "s3cret");
      F->cbxSavePassword->setChecked(true);
      Seen = F->edtPassword->text().toStdString();
      Click(F, C.Ok ? "btnOK" : "btnCancel");
    });
    // The two entry points differ in the server label only, as the Proxy: or Server: check above
    // shows.
    const bool Result = C.Proxy ? ShowProxyPasswordDialog("my profile", "host.example:2222", User, Password, SaveOut)
                                : ShowPasswordDialog("my profile", "host.example:2222", User, Password, SaveOut);
    EXPECT_EQ(Seen, "s3cret");
    EXPECT_EQ(Result, C.Ok);
    // After Cancel the user name is the one passed in, not the one typed.
    EXPECT_EQ(User, C.Ok ? "typed-user" : C.User);
    EXPECT_EQ(Password, C.Ok ? "s3cret" : "old");
    // A hidden box reads as not ticked.
    EXPECT_EQ(SaveOut, C.Ok && C.Save);
  }
}

TEST_F(Prompts, LongProfileNameIsCutWithAnEllipsis) {
  // 300 characters are too wide for the field: FullText keeps them all while the shown text is
  // shorter and ends with U+2026.
  const std::string Long(300, 'p');
  std::string User = "u", Password;
  bool Save = false;
  OnModal<TfrmPassword> Driver([&](TfrmPassword* F) {
    EXPECT_EQ(F->txtProfile->FullText().toStdString(), Long);
    EXPECT_TRUE(F->txtProfile->text().endsWith(QChar(0x2026)));
    EXPECT_LT(F->txtProfile->text().size(), static_cast<qsizetype>(Long.size()));
    Click(F, "btnCancel");
  });
  EXPECT_FALSE(ShowPasswordDialog(Long, "h:22", User, Password, Save));
}

TEST_F(Prompts, FilePasswordDialogChecksThePassphraseAgainstTheKey) {
  const std::string Encrypted = MakeKey("enc", "right phrase");
  // Wrong passphrase: the error box, the dialog stays; then the right one closes it.
  std::string User = "alice", Password;
  bool Save = false;
  // Set to 1 when the dialog is still visible after OK with the wrong passphrase, that is, when
  // the failure did not close it.
  int Boxes = 0;
  OnModal<TfrmFilePassword> Driver([&](TfrmFilePassword* F) {
    EXPECT_EQ(F->windowTitle(), "Ferrodisk 2017");
    EXPECT_EQ(F->edtKeyFile->text().toStdString(), Encrypted);
    EXPECT_TRUE(F->edtKeyFile->isReadOnly());
    EXPECT_TRUE(F->edtPassword->isEnabled());
    EXPECT_EQ(F->focusWidget(), F->edtPassword);
    F->edtPassword->setText("wrong");
    // Deferred with a zero timer so it runs inside the dialog's own loop after Action returns;
    // each btnOKClick then opens its error box in a nested loop, which the same driver answers
    // because boxes are handled before the FDone check.
    QTimer::singleShot(0, F, [F, &Boxes] {
      F->btnOKClick();  // runs the error box's own loop; answered by the driver
      Boxes = F->isVisible() ? 1 : 0;
      // The failed passphrase is selected in its field, to be typed over.
      EXPECT_EQ(F->focusWidget(), F->edtPassword);
      EXPECT_EQ(F->edtPassword->selectedText(), "wrong");
      F->edtPassword->setText("right phrase");
      F->cbxSavePassword->setChecked(true);
      // The second OK, with the right passphrase and the box ticked, accepts the dialog and ends
      // ShowFilePasswordDialog.
      F->btnOKClick();
    });
  });
  EXPECT_TRUE(ShowFilePasswordDialog("p", "h:22", Encrypted, true, User, Password, Save));
  EXPECT_EQ(Boxes, 1);
  ASSERT_EQ(Driver.Boxes.size(), 1u);
  // Exactly one box, carrying the wrong-passphrase text, for the single failed attempt.
  EXPECT_EQ(Driver.Boxes[0], S(QString::fromStdString(KeyLoadErrorText(sftp::kKeyErrWrongPassphrase))));
  EXPECT_EQ(Password, "right phrase");
  EXPECT_TRUE(Save);
}

TEST_F(Prompts, FilePasswordDialogForAPlainKeyNeedsNoPassword) {
  const std::string Plain = MakeKey("plain", "");
  std::string User, Password = "kept";
  bool Save = true;
  OnModal<TfrmFilePassword> Driver([&](TfrmFilePassword* F) {
    // For an unencrypted key the field is disabled and shows plain text instead of a mask, so
    // focus starts on the user name.
    EXPECT_EQ(F->edtPassword->text(), "(not needed)");
    EXPECT_EQ(F->edtPassword->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(F->edtPassword->isEnabled());
    EXPECT_FALSE(F->cbxSavePassword->isEnabled());
    EXPECT_EQ(F->focusWidget(), F->edtUserName);
    F->edtUserName->setText("dave");
    Click(F, "btnOK");
  });
  EXPECT_TRUE(ShowFilePasswordDialog("p", "h:22", Plain, false, User, Password, Save));
  EXPECT_EQ(User, "dave");
  // The password passed in comes back unchanged and Save is cleared although it started true.
  EXPECT_EQ(Password, "kept");
  EXPECT_FALSE(Save);
}

TEST_F(Prompts, KeyboardInteractiveShowsAttemptPromptAndEcho) {
  // Run with echo on and off; only the echo mode of the response field is expected to change.
  for (const bool Echo : {true, false}) {
    std::string Response = "stale";
    OnModal<TfrmKeyboardInteractive> Driver([&](TfrmKeyboardInteractive* F) {
      EXPECT_EQ(F->windowTitle(), "Ferrodisk");
      EXPECT_EQ(F->lblAttempt->text(), "Keyboard-Interactive Authentication. Attempt #2 of 3.");
      EXPECT_EQ(F->lblPrompt->text(), "Verification code: ");
      EXPECT_EQ(F->txtServer->FullText(), "srv:2222");
      EXPECT_EQ(F->edtResponse->echoMode(), Echo ? QLineEdit::Normal : QLineEdit::Password);
      EXPECT_EQ(F->focusWidget(), F->edtResponse);
      QTest::keyClicks(F->edtResponse, "123456");
      // Return accepts the dialog, so no OK button is clicked.
      QTest::keyClick(F->edtResponse, Qt::Key_Return);
    });
    EXPECT_TRUE(TfrmKeyboardInteractive::Execute("p", "srv:2222", 2, 3, "Verification code: ", Echo, Response));
    EXPECT_EQ(Response, "123456");
  }
  std::string Response = "stale";
  OnModal<TfrmKeyboardInteractive> Cancel([&](TfrmKeyboardInteractive* F) { Click(F, "btnCancel"); });
  // Cancel returns false and empties Response, which held "stale".
  EXPECT_FALSE(TfrmKeyboardInteractive::Execute("p", "s:22", 1, 1, "Password: ", false, Response));
  EXPECT_EQ(Response, "");
}

// ---- security token -----------------------------------------------------------------------------

struct TokenFacts {
  // The first token slot, with the MD5 fingerprint text and hex ID of its key labelled "eckey".
  sftp::TTokenSlot Slot;
  std::string Fingerprint;  // of "eckey"
  std::string IdHex;
};

// Opens the SoftHSM module, takes the first token slot (at throws when there is none), logs in
// with kPin and scans the private keys. When no key is labelled "eckey" the fingerprint stays
// empty, which the callers assert against; each caller builds a SoftHsmPeer before calling this.
TokenFacts ReadToken() {
  TokenFacts T;
  auto Library = std::make_shared<sftp::TPkcs11Library>();
  Library->Open(SoftHsmPeer::ModulePath());
  T.Slot = Library->TokenSlots().at(0);
  sftp::TPkcs11Session Session(Library, T.Slot.SlotId);
  Session.Login(SoftHsmPeer::kPin);
  for (const auto& K : Session.PrivateKeys())
    if (K.Label == "eckey") {
      T.Fingerprint = KeyFingerprintText(K.Public.Md5());
      T.IdHex = K.IdHex();
    }
  return T;
}

TEST_F(Prompts, TokenPinIsVerifiedAgainstTheToken) {
  SoftHsmPeer Hsm;
  const TokenFacts T = ReadToken();
  ASSERT_FALSE(T.Fingerprint.empty());
  // "0000" plays the PIN stored in the profile; it fails the login, so the dialog opens without a
  // key.
  std::string User = "alice", Pin = "0000";
  bool Save = false;
  OnModal<TfrmTokenPassword> Driver([&](TfrmTokenPassword* F) {
    EXPECT_EQ(F->windowTitle(), "Ferrodisk 2017");
    EXPECT_EQ(F->edtLibrary->text().toStdString(), SoftHsmPeer::ModulePath());
    EXPECT_EQ(F->edtToken->text().toStdString(), T.Slot.Description());
    EXPECT_TRUE(F->TokenFound());
    // The wrong PIN of the profile: the login error in parentheses.
    EXPECT_FALSE(F->KeyFound());
    EXPECT_TRUE(F->edtKey->text().startsWith("(")) << F->edtKey->text().toStdString();
    EXPECT_TRUE(F->edtKey->text().contains("CKR_PIN_INCORRECT")) << F->edtKey->text().toStdString();
    EXPECT_TRUE(F->cbxSavePIN->isChecked());
    // Typed PIN characters restart this 700 ms timer, and the PIN is tried against the token only
    // when it fires or on OK.
    EXPECT_EQ(F->tmrPinEntering->interval(), 700);
    EXPECT_EQ(F->edtToken->focusPolicy(), Qt::NoFocus);
    QTimer::singleShot(0, F, [F, &T] {
      // First refused OK: the "could not be found" box, the first of the two expected below.
      F->btnOKClick();  // refused: the key is not found with that PIN
      F->edtPIN->clear();
      QTest::keyClicks(F->edtPIN, SoftHsmPeer::kPin);
      // Typing restarts the timer; the verification comes when it fires.
      EXPECT_TRUE(F->tmrPinEntering->isActive());
      EXPECT_FALSE(F->KeyFound());
      EXPECT_TRUE(WaitUntil([F] { return F->KeyFound(); }, 5000));
      EXPECT_FALSE(F->tmrPinEntering->isActive());
      EXPECT_EQ(F->edtKey->text().toStdString(), "eckey (" + T.Fingerprint + ")");
      // A wrong PIN again, and OK before the timer fired: OK verifies it first and refuses.
      QTest::keyClick(F->edtPIN, Qt::Key_Backspace);
      EXPECT_TRUE(F->tmrPinEntering->isActive());
      F->btnOKClick();
      EXPECT_TRUE(F->isVisible());
      EXPECT_FALSE(F->KeyFound());
      // The right one confirmed at once is taken.
      QTest::keyClicks(F->edtPIN, QString(SoftHsmPeer::kPin).right(1));
      F->btnOKClick();
    });
  });
  EXPECT_TRUE(ShowTokenPINDialog("p", "h:22", SoftHsmPeer::ModulePath(), T.Slot.Model, T.Slot.Serial,
                                 T.Fingerprint, "eckey", User, Pin, Save));
  EXPECT_EQ(Driver.Boxes, std::vector<std::string>(2, "The SSH key \"eckey\" could not be found on the token"));
  EXPECT_EQ(Pin, SoftHsmPeer::kPin);
  EXPECT_TRUE(Save);
}

TEST_F(Prompts, TokenPinDialogNamesWhatIsMissing) {
  SoftHsmPeer Hsm;
  const TokenFacts T = ReadToken();
  struct Case {
    std::string Library, Serial, KeyId, Token, Key, Box;
  };
  // Three faults in turn: a library file never created in Dir, a serial no slot has, and a key
  // identifier "00 11" that matches no key. The first two pass the fingerprint as key identifier
  // and still find nothing, since the token itself is not reached.
  const std::vector<Case> Cases{
      {(Dir / "none.so").string(), T.Slot.Serial, T.Fingerprint, "(failed to load the PKCS#11 library)",
       "(\"eckey\" key could not be found)",
       "The security token or smart card \"" + T.Slot.Model + ", s/n " + T.Slot.Serial + "\" could not be found"},
      {SoftHsmPeer::ModulePath(), "nosuchserial", T.Fingerprint,
       "(\"" + T.Slot.Model + ", s/n nosuchserial\" could not be found)", "(\"eckey\" key could not be found)",
       "The security token or smart card \"" + T.Slot.Model + ", s/n nosuchserial\" could not be found"},
      {SoftHsmPeer::ModulePath(), T.Slot.Serial, "00 11", T.Slot.Description(), "(\"eckey\" key could not be found)",
       "The SSH key \"eckey\" could not be found on the token"},
  };
  for (const Case& C : Cases) {
    std::string User = "u", Pin = SoftHsmPeer::kPin;
    bool Save = true;
    OnModal<TfrmTokenPassword> Driver([&](TfrmTokenPassword* F) {
      EXPECT_EQ(F->edtToken->text().toStdString(), C.Token);
      EXPECT_EQ(F->edtKey->text().toStdString(), C.Key);
      // OK shows the single box for the case, then reject ends the dialog with false, which also
      // leaves Save false although it started true.
      QTimer::singleShot(0, F, [F] {
        F->btnOKClick();
        F->reject();
      });
    });
    EXPECT_FALSE(ShowTokenPINDialog("p", "h:22", C.Library, T.Slot.Model, C.Serial, C.KeyId, "eckey", User, Pin,
                                    Save));
    EXPECT_EQ(Driver.Boxes, std::vector<std::string>{C.Box});
    EXPECT_FALSE(Save);
  }
}

TEST_F(Prompts, KeyChooserListsTheTokenAndStoresTheKeyLabelWithoutFingerprint) {
  SoftHsmPeer Hsm;
  const TokenFacts T = ReadToken();
  TDriveProfile P{nullptr};
  // A password-only profile, so the chooser starts on the agent choice and the token has to be
  // picked by hand.
  P.SetAuthentications({daPassword});
  TfrmKeyChoose F;
  F.LoadFrom(P);
  EXPECT_EQ(F.windowTitle(), "Select SSH Key");
  EXPECT_TRUE(F.rbtAgent->isChecked());
  EXPECT_FALSE(F.cmbToken->isEnabled());
  F.rbtToken->setChecked(true);
  EXPECT_TRUE(F.cmbToken->isEnabled());
  EXPECT_FALSE(F.edtFileName->isEnabled());
  EXPECT_EQ(F.cmbToken->placeholderText(), "(no PKCS#11 library specified)");
  // SelectLibrary fills the token list from the module, which holds one token here.
  F.SelectLibrary(SoftHsmPeer::ModulePath());
  ASSERT_EQ(F.cmbToken->count(), 1);
  EXPECT_EQ(F.cmbToken->currentText().toStdString(), T.Slot.Description());
  // Without the PIN the login fails and says why.
  EXPECT_EQ(F.cmbKey->count(), 0);
  EXPECT_TRUE(F.cmbKey->placeholderText().startsWith("(")) << F.cmbKey->placeholderText().toStdString();
  QTest::keyClicks(F.edtTokenPIN, SoftHsmPeer::kPin);
  EXPECT_TRUE(F.tmrPinEntering->isActive());
  ASSERT_TRUE(WaitUntil([&] { return F.cmbKey->count() > 0; }, 5000));
  EXPECT_EQ(F.cmbKey->placeholderText(), "(select a key)");
  const int Ec = F.cmbKey->findText(QString::fromStdString("eckey (" + T.Fingerprint + ")"));
  ASSERT_GE(Ec, 0);
  // Nothing chosen yet: OK says so.
  OnModal<QDialog> None([](QDialog*) {});
  EXPECT_FALSE(F.ValidateChoice());
  EXPECT_EQ(None.Boxes, std::vector<std::string>{"No SSH key is selected"});
  F.cmbKey->setCurrentIndex(Ec);
  F.cbxSavePIN->setChecked(true);
  EXPECT_TRUE(F.ValidateChoice());
  // SaveTo adds daToken to the profile's methods and keeps daPassword; the key label is stored
  // without the fingerprint shown in the list.
  F.SaveTo(P);
  EXPECT_TRUE(P.Authentications().Contains(daToken));
  EXPECT_TRUE(P.Authentications().Contains(daPassword));
  EXPECT_EQ(P.TokenLibrary(), SoftHsmPeer::ModulePath());
  EXPECT_EQ(P.TokenModel(), T.Slot.Model);
  EXPECT_EQ(P.TokenSerial(), T.Slot.Serial);
  EXPECT_EQ(P.TokenKeyFingerpring(), T.Fingerprint);
  EXPECT_EQ(P.TokenKeyID(), T.IdHex);
  EXPECT_EQ(P.TokenKeyLabel(), "eckey");
  EXPECT_EQ(P.TokenPIN(), SoftHsmPeer::kPin);

  // Loaded again from that profile, the saved token and key come back selected.
  TfrmKeyChoose Again;
  // Loading the saved profile again brings back the token choice, the slot and the key entry with
  // its fingerprint.
  Again.LoadFrom(P);
  EXPECT_TRUE(Again.rbtToken->isChecked());
  EXPECT_EQ(Again.cmbToken->currentText().toStdString(), T.Slot.Description());
  EXPECT_EQ(Again.cmbKey->currentText().toStdString(), "eckey (" + T.Fingerprint + ")");
}

// A token inserted while the chooser is open joins the list by itself (slots are watched).
TEST_F(Prompts, KeyChooserListsATokenInsertedWhileOpen) {
  SoftHsmPeer Hsm;
  TfrmKeyChoose F;
  F.rbtToken->setChecked(true);
  // Starts with the single token of the peer before another one is made.
  F.SelectLibrary(SoftHsmPeer::ModulePath());
  ASSERT_EQ(F.cmbToken->count(), 1);
  auto Library = std::make_shared<sftp::TPkcs11Library>();
  Library->Open(SoftHsmPeer::ModulePath());
  // A separate library instance initialises a token labelled "inserted" in a free slot while the
  // chooser is open; the chooser is given nothing and must see it through its slot watching within
  // 10 s.
  SoftHsmPeer::InitTokenInFreeSlot(Library->Functions(), "inserted");
  ASSERT_TRUE(WaitUntil([&] { return F.cmbToken->count() == 2; }, 10000));
  EXPECT_GE(F.cmbToken->findText("inserted", Qt::MatchStartsWith), 0);
  // The first token stays chosen; the new one is only offered.
  EXPECT_TRUE(F.cmbToken->currentText().startsWith(SoftHsmPeer::kLabel)) << F.cmbToken->currentText().toStdString();
}

TEST_F(Prompts, KeyChooserChecksTheKeyFile) {
  const std::string Encrypted = MakeKey("enc", "phrase");
  const std::string Plain = MakeKey("plain", "");
  WriteFileText(Dir / "broken", "not a key\n");
  struct Case {
    std::string File, Passphrase, Box;
    bool Valid;
  };
  // Each case gives a file, a passphrase, the box text expected or none, and whether the choice is
  // accepted; an encrypted key with an empty passphrase is accepted without a box.
  const std::vector<Case> Cases{
      {"", "", "No key file specified for key-based authentication", false},
      {(Dir / "missing").string(), "", "The key file \"" + (Dir / "missing").string() + "\" could not be found", false},
      {Encrypted, "wrong", "The specified passphrase is invalid for this key file", false},
      {Encrypted, "", "", true},  // asked when connecting
      {Encrypted, "phrase", "", true},
      {Plain, "", "", true},
      {(Dir / "broken").string(), "", KeyLoadErrorText(sftp::kKeyErrInvalidPrivateKey), false},
  };
  for (const Case& C : Cases) {
    TfrmKeyChoose F;
    F.rbtFile->setChecked(true);
    F.edtFileName->setText(QString::fromStdString(C.File));
    F.edtFilePassword->setText(QString::fromStdString(C.Passphrase));
    // A new collector per case, destroyed at the end of the iteration so boxes are not carried
    // over.
    OnModal<QDialog> Boxes([](QDialog*) {});
    EXPECT_EQ(F.ValidateChoice(), C.Valid) << C.File;
    EXPECT_EQ(Boxes.Boxes, C.Box.empty() ? std::vector<std::string>{} : std::vector<std::string>{C.Box}) << C.File;
  }
  // The browser takes keys that load or need a passphrase; Delete empties the field.
  TfrmKeyChoose F;
  F.rbtFile->setChecked(true);
  // SelectKeyFile takes the path as the file browser would give it.
  F.SelectKeyFile(Encrypted);
  EXPECT_EQ(F.edtFileName->text().toStdString(), Encrypted);
  QTest::keyClick(F.edtFileName, Qt::Key_Delete);
  EXPECT_TRUE(F.edtFileName->text().isEmpty());
  // Saved: the passphrase only with the box ticked.
  TDriveProfile P{nullptr};
  F.SelectKeyFile(Encrypted);
  F.edtFilePassword->setText("phrase");
  // With the box unticked the passphrase is not stored, while the key file and daKeyFile are, and
  // the agent method is dropped.
  F.cbxSavePassword->setChecked(false);
  F.SaveTo(P);
  EXPECT_TRUE(P.Authentications().Contains(daKeyFile));
  EXPECT_FALSE(P.Authentications().Contains(daAuthAgent));
  EXPECT_EQ(P.KeyFile(), Encrypted);
  EXPECT_EQ(P.KeyPassword(), "");
}

TEST_F(Prompts, NoSavePwdHidesEverySaveBox) {
  // With saving off, every save box is hidden from construction on, in the chooser and in all
  // three prompts.
  SavePasswordsAs NoSave(false);
  TfrmKeyChoose Chooser;
  EXPECT_TRUE(Chooser.cbxSavePassword->isHidden());
  EXPECT_TRUE(Chooser.cbxSavePIN->isHidden());
  TfrmTokenPassword Token;
  EXPECT_TRUE(Token.cbxSavePIN->isHidden());
  TfrmFilePassword File;
  EXPECT_TRUE(File.cbxSavePassword->isHidden());
  TfrmPassword Password;
  EXPECT_TRUE(Password.cbxSavePassword->isHidden());
  // A ticked but hidden box saves nothing.
  TDriveProfile P{nullptr};
  Chooser.rbtFile->setChecked(true);
  Chooser.edtFileName->setText("/k");
  Chooser.edtFilePassword->setText("secret");
  Chooser.cbxSavePassword->setChecked(true);
  // SaveTo is called without ValidateChoice; the ticked but hidden box still leaves KeyPassword
  // empty.
  Chooser.SaveTo(P);
  EXPECT_EQ(P.KeyPassword(), "");
}

// ---- server key dialogs -------------------------------------------------------------------------

sftp::PublicKey KeyOf(const std::string& PrivatePath) {
  // Parses the .pub file that ssh-keygen wrote beside the private key.
  return sftp::PublicKey::Parse(ReadFileText(PrivatePath + ".pub"));
}

TEST_F(Prompts, ServerKeyCheckShowsTheKeyAndDeclinesOnEnter) {
  struct Case {
    std::string Type, Algorithm, Bits;
  };
  // One key per type, each with the algorithm name and length the dialog is expected to show.
  for (const Case& C : {Case{"rsa", "RSA", "3072 bits"}, Case{"ecdsa", "ECDSA", "256 bits"},
                        Case{"ed25519", "Ed25519", "256 bits"}}) {
    const sftp::PublicKey Key = KeyOf(MakeKey("k" + C.Type, "", C.Type));
    OnModal<TfrmServerKeyCheck> Driver([&](TfrmServerKeyCheck* F) {
      EXPECT_EQ(F->windowTitle(), "Server Key Validation");
      EXPECT_EQ(F->Details.FingerprintSHA->text().toStdString(), KeyFingerprintText(Key.Sha1()));
      EXPECT_EQ(F->Details.FingerprintMD->text().toStdString(), KeyFingerprintText(Key.Md5()));
      EXPECT_EQ(F->Details.Algorithm->text().toStdString(), C.Algorithm);
      EXPECT_EQ(F->Details.KeyLength->text().toStdString(), C.Bits);
      EXPECT_EQ(F->Details.KeyFormat->text(), "OpenSSH");
      // Decline starts with focus, so Return declines and Execute returns false; below, Accept
      // gives true and closing the window gives false.
      EXPECT_EQ(F->focusWidget(), F->btnDecline);
      QTest::keyClick(F->focusWidget(), Qt::Key_Return);
    });
    EXPECT_FALSE(TfrmServerKeyCheck::Execute(Key));
  }
  const sftp::PublicKey Key = KeyOf(MakeKey("kacc", ""));
  OnModal<TfrmServerKeyCheck> Accept([](TfrmServerKeyCheck* F) { F->btnAccept->click(); });
  EXPECT_TRUE(TfrmServerKeyCheck::Execute(Key));
  OnModal<TfrmServerKeyCheck> Close([](TfrmServerKeyCheck* F) { F->close(); });
  EXPECT_FALSE(TfrmServerKeyCheck::Execute(Key));
}

TEST_F(Prompts, ServerKeyInfoImportsExportsAndClears) {
  TfrmServerKeyInfo F;
  // With no key loaded, ShowKey fills every detail with "n/a" and UpdateButtons leaves only Import
  // enabled.
  F.ShowKey();
  F.UpdateButtons();
  for (QLabel* L : {F.Details.FingerprintSHA, F.Details.FingerprintMD, F.Details.Algorithm, F.Details.KeyLength,
                    F.Details.KeyFormat, F.Details.DateAdded})
    EXPECT_EQ(L->text(), "n/a");
  EXPECT_TRUE(F.btnImport->isEnabled());
  EXPECT_FALSE(F.btnExport->isEnabled());
  EXPECT_FALSE(F.btnClear->isEnabled());

  // Files that are refused, and nothing changes.
  const std::string Line = ReadFileText(MakeKey("ec", "", "ecdsa") + ".pub");
  WriteFileText(Dir / "empty.pub", "");
  // One byte over kMaxPublicKeyFile, so the file is refused for its size before it is parsed.
  WriteFileText(Dir / "large.pub", std::string(kMaxPublicKeyFile + 1, ' '));
  WriteFileText(Dir / "junk.pub", "no key here\n");
  struct Case {
    std::string File, Box;
  };
  for (const Case& C : {Case{"empty.pub", "Failed to read from file. Reason:\r\nFile is empty: "},
                        Case{"large.pub", "Failed to read from file. Reason:\r\nFile is too large: "},
                        Case{"junk.pub", "Failed to import a key from the file. Error: 0x0d01"}}) {
    OnModal<QDialog> Boxes([](QDialog*) {});
    EXPECT_FALSE(F.ImportFile((Dir / C.File).string()));
    ASSERT_EQ(Boxes.Boxes.size(), 1u) << C.File;
    // rfind at position 0 checks that the box text starts with the expected one, since the reason
    // may be followed by more text.
    EXPECT_EQ(Boxes.Boxes[0].rfind(C.Box, 0), 0u) << Boxes.Boxes[0];
    EXPECT_EQ(F.Key(), nullptr);
  }
  // Exactly the largest size is read (blank padding around a key is accepted).
  WriteFileText(Dir / "padded.pub", Line + std::string(kMaxPublicKeyFile - Line.size(), '\n'));
  ASSERT_TRUE(F.ImportFile((Dir / "padded.pub").string()));
  ASSERT_NE(F.Key(), nullptr);
  // An imported key takes today's text as its comment, and the same text drives the Date added
  // label.
  EXPECT_EQ(F.Key()->Comment(), TodayText());
  EXPECT_EQ(F.Details.DateAdded->text().toStdString(), KeyDateAddedText(TodayText()));
  EXPECT_NE(F.Details.DateAdded->text(), "n/a");
  // The info dialog does not name ECDSA.
  EXPECT_EQ(F.Details.Algorithm->text(), "Unknown [0x0002]");
  EXPECT_TRUE(F.btnExport->isEnabled());
  EXPECT_TRUE(F.btnClear->isEnabled());

  // The export drops both today's comment and the ssh-keygen comment, ends with CRLF and parses
  // back to an equal key, while the key in memory keeps its comment.
  ASSERT_TRUE(F.ExportFile((Dir / "out.pub").string()));
  const std::string Out = ReadFileText(Dir / "out.pub");
  EXPECT_EQ(Out.find(TodayText()), std::string::npos);
  EXPECT_EQ(Out.find("test"), std::string::npos);
  EXPECT_EQ(Out.substr(Out.size() - 2), "\r\n");
  EXPECT_EQ(sftp::PublicKey::Parse(Out), *F.Key());
  EXPECT_EQ(F.Key()->Comment(), TodayText());

  // Clear asks first; No keeps the key.
  {
    // Scoped so this driver, answering No, is gone before the Yes driver below sees its box.
    OnModal<QDialog> No([](QDialog*) {});
    No.BoxAnswer = QMessageBox::No;
    F.btnClearClick();
    EXPECT_NE(F.Key(), nullptr);
  }
  OnModal<QDialog> Yes([](QDialog*) {});
  Yes.BoxAnswer = QMessageBox::Yes;
  F.btnClearClick();
  ASSERT_EQ(Yes.Boxes.size(), 1u);
  // The dialog was built without a profile name, so the question has nothing between "for" and
  // "?".
  EXPECT_EQ(Yes.Boxes[0], "Are you sure you want to clear the server key for ?");
  EXPECT_EQ(F.Key(), nullptr);
  EXPECT_FALSE(F.btnExport->isEnabled());
}

TEST_F(Prompts, ServerKeyInfoCancelLeavesKeyAndPolicy) {
  // Execute takes the key by reference to the unique_ptr and may reset it, so an equal copy is
  // kept for comparison.
  auto Key = std::make_unique<sftp::PublicKey>(KeyOf(MakeKey("rsa", "", "rsa")));
  const sftp::PublicKey Original = *Key;
  bool AcceptAny = false;
  {
    // Ticks accept-any and clears the key, answering Yes, then rejects; both changes are expected
    // to be thrown away with the dialog.
    OnModal<TfrmServerKeyInfo> Cancel([](TfrmServerKeyInfo* F) {
      F->cbxAcceptAnyKey->setChecked(true);
      QTimer::singleShot(0, F, [F] {
        F->btnClearClick();
        F->reject();
      });
    });
    Cancel.BoxAnswer = QMessageBox::Yes;
    EXPECT_FALSE(TfrmServerKeyInfo::Execute("prof", Key, AcceptAny));
  }
  ASSERT_NE(Key, nullptr);
  EXPECT_EQ(*Key, Original);
  EXPECT_FALSE(AcceptAny);
  OnModal<TfrmServerKeyInfo> Ok([](TfrmServerKeyInfo* F) {
    EXPECT_EQ(F->Details.Algorithm->text(), "RSA");
    F->cbxAcceptAnyKey->setChecked(true);
    QTimer::singleShot(0, F, [F] {
      F->btnClearClick();
      F->accept();
    });
  });
  Ok.BoxAnswer = QMessageBox::Yes;
  // The same steps ended with accept: the key pointer is reset to null and AcceptAny comes back
  // true.
  EXPECT_TRUE(TfrmServerKeyInfo::Execute("prof", Key, AcceptAny));
  EXPECT_EQ(Key, nullptr);
  EXPECT_TRUE(AcceptAny);
  EXPECT_EQ(Ok.Boxes, std::vector<std::string>{"Are you sure you want to clear the server key for prof?"});
}

TEST_F(Prompts, DateAddedOnlyForRealDates) {
  const std::string Na = "n/a";
  // Each string must be a real calendar day in the form year-MM-DD within the accepted years; the
  // cases refuse an impossible day, a thirteenth month, a wrong separator, a one-digit month, and
  // years just outside the range at each end.
  for (const char* Bad : {"2000-02-30", "1999-12-31", "3001-01-01", "2020-13-01", "2020/01/01", "2020-1-01", "", "x"})
    EXPECT_EQ(KeyDateAddedText(Bad), Na) << Bad;
  for (const char* Good : {"2000-02-29", "2024-12-31", "3000-01-01"}) EXPECT_NE(KeyDateAddedText(Good), Na) << Good;
}

// ---- notices ------------------------------------------------------------------------------------

struct StepInterval {
  // Replaces the shared countdown step of TfrmNotice for its lifetime and restores the previous
  // value in the destructor.
  explicit StepInterval(int Ms) : FOld(TfrmNotice::StepInterval()) { TfrmNotice::SetStepInterval(Ms); }
  ~StepInterval() { TfrmNotice::SetStepInterval(FOld); }
  int FOld;
};

TEST_F(Prompts, NoticesCountDownAndAnswerTheirDefault) {
  TDriveProfile P{nullptr};

  P.SetServer("srv.example");
  P.SetPort(2222);
  P.SetServerSoftware("SSH-2.0-BuggySoft_1.0");
  struct Case {
    bool ReadOnly, Default;
    const char* Caption;
  };
  // The interval is long: every step below is taken by the test, so its captions can be read.
  StepInterval Long(3600 * 1000);
  // Each notice is shown with each default: the read-only notice offers Agree or Cancel, the skip
  // notice Skip or Perform the check, and the default button carries the countdown.
  for (const Case& C : {Case{true, true, "Agree"}, Case{true, false, "Cancel"}, Case{false, false, "Perform the check"},
                        Case{false, true, "Skip the check"}}) {
    std::vector<std::string> Captions;
    OnModal<TfrmNotice> Driver([&](TfrmNotice* F) {
      EXPECT_EQ(F->windowTitle(), C.ReadOnly ? "Forced Read Only" : "Skip Buggy Servers Check");
      // The profile has no name set, so the profile field shows the server.
      EXPECT_EQ(F->txtProfileName->text(), "srv.example");
      EXPECT_EQ(F->txtServerAddress->text(), "srv.example:2222");
      EXPECT_EQ(F->txtServerSoftware->text(), "SSH-2.0-BuggySoft_1.0");
      EXPECT_EQ(F->focusWidget(), F->DefaultButton());
      EXPECT_GE(F->DefaultButton()->width(), C.ReadOnly ? 100 : 150);
      EXPECT_TRUE(F->tmrDefault->isActive());
      Captions.push_back(F->DefaultButton()->text().toStdString());
      // Takes each countdown step by hand until the dialog closes, recording the default button
      // caption after each one.
      QTimer::singleShot(0, F, [F, &Captions] {
        while (F->isVisible()) {
          F->CountdownStep();
          Captions.push_back(F->DefaultButton()->text().toStdString());
        }
      });
    });
    const bool Answer = C.ReadOnly ? TfrmReadOnlyNotify::Execute(P, C.Default) : TfrmSkipBuggyServersCheck::Execute(P, C.Default);
    EXPECT_EQ(Answer, C.Default);
    // 30 captions: the first, at 29 secs, read before any step, then one per step. Step 28 shows 1
    // secs at index 28, and step 29 closes the dialog with the default answer and adds a last
    // caption that is not checked.
    ASSERT_EQ(Captions.size(), 30u);
    EXPECT_EQ(Captions.front(), std::string(C.Caption) + " (29 secs)");
    EXPECT_EQ(Captions[28], std::string(C.Caption) + " (1 secs)");
  }
}

TEST_F(Prompts, NoticesAnswerByThemselvesAndClosingIsNo) {
  TDriveProfile P{nullptr};

  {
    // With a 2 ms step and no driver, the countdown runs out by itself and each call returns its
    // default.
    StepInterval Fast(2);
    EXPECT_TRUE(TfrmReadOnlyNotify::Execute(P, true));
    EXPECT_FALSE(TfrmReadOnlyNotify::Execute(P, false));
    EXPECT_FALSE(TfrmSkipBuggyServersCheck::Execute(P, false));
    EXPECT_TRUE(TfrmSkipBuggyServersCheck::Execute(P, true));
  }
  StepInterval Long(3600 * 1000);
  // Closing the window answers false even when the default is true.
  OnModal<TfrmNotice> CloseRo([](TfrmNotice* F) { F->close(); });
  EXPECT_FALSE(TfrmReadOnlyNotify::Execute(P, true));
  // CloseRo stays alive but has already run once, so only CloseSkip acts on this dialog.
  OnModal<TfrmNotice> CloseSkip([](TfrmNotice* F) { F->close(); });
  EXPECT_FALSE(TfrmSkipBuggyServersCheck::Execute(P, true));
  // Pressing Agree answers true although the default is false.
  OnModal<TfrmReadOnlyNotify> Press([](TfrmReadOnlyNotify* F) { F->btnAgree->click(); });
  EXPECT_TRUE(TfrmReadOnlyNotify::Execute(P, false));
}

}  // namespace
}  // namespace ferrodisk::test
