// The new-profile dialog on the offscreen platform: its checks in order with their texts, the
// international host name tested in its ASCII form, the question when a name does not resolve.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "../profiles/ProfileTestEnv.h"
#include "MessageBoxes.h"
#include "profiles/uProfiles.h"
#include "ui/fNewServer.h"
#include "ui/uDialogs.h"

namespace ferrodisk::test {
namespace {

// Each test starts with one saved profile "taken" on disk and a stub resolver that records every
// host it is asked about, so the tests can check which name form reached resolution.
class NewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowOffscreenPrompts(true);
    // The folder is scanned, "taken" is saved and unloaded, then the folder is scanned again, so
    // the duplicate check meets it as a stored profile rather than one already in memory.
    ProfileManager().FindProfiles(GetProfileFolder());
    auto P = ProfileManager().NewProfile("taken", "t.example");
    P->Save(true);
    ProfileManager().UnloadProfile(P);
    ProfileManager().FindProfiles(GetProfileFolder());
    FOld = SetNameResolver([this](const std::string& Host) {
      Asked.push_back(Host);
      // Resolution fails only for "nowhere.invalid" and for any name beginning "xn--", so
      // "xn--bcher-kva.example" fails and brings up the question, while "host.example" passes.
      return Host != "nowhere.invalid" && Host.rfind("xn--", 0) != 0;
    });
  }
  void TearDown() override {
    // The previous resolver goes back, so later tests do not inherit this stub.
    SetNameResolver(FOld);
    AllowOffscreenPrompts(false);
  }
  ProfileTestEnv Env;
  std::vector<std::string> Asked;
  TNameResolver FOld;
};

using Boxes = TMessageBoxes;

// Each row gives the name and address typed, the button that answers any message box, the expected
// result, the single box text expected, and the field that must hold the focus afterwards. "TAKEN"
// failing against "taken" shows the duplicate check ignores case, and "a:" shows an empty port
// counts as out of range.
TEST_F(NewServer, ChecksInOrderWithTheirTexts) {
  struct Row {
    const char *Name, *Address;
    QMessageBox::StandardButton Answer;
    bool Ok;
    std::string Box;
    const char* Focus;
  };
  const std::vector<Row> Rows = {
      {"  ", "host", QMessageBox::Ok, false, "Profile name is required and cannot be only spaces", "edtProfileName"},
      {"TAKEN", "host", QMessageBox::Ok, false, "Profile with the specified name already exists", "edtProfileName"},
      {"new", "", QMessageBox::Ok, false, "Server address is required", "edtServerAddress"},
      {"new", "a:1:2", QMessageBox::Ok, false, "Server address must be specified in form <host or ip>[:port]",
       "edtServerAddress"},
      {"new", "a:0", QMessageBox::Ok, false, "Port number must be between 1 and 65535", "edtServerAddress"},
      {"new", "a:65536", QMessageBox::Ok, false, "Port number must be between 1 and 65535", "edtServerAddress"},
      {"new", "a:x", QMessageBox::Ok, false, "Port number must be between 1 and 65535", "edtServerAddress"},
      {"new", "a:", QMessageBox::Ok, false, "Port number must be between 1 and 65535", "edtServerAddress"},
      {"new", "my_host", QMessageBox::Ok, false, "Character \"_\" is not allowed in a server addresses",
       "edtServerAddress"},
      {"new", "a b", QMessageBox::Ok, false, "Character \" \" is not allowed in a server addresses", "edtServerAddress"},
      {"new", "nowhere.invalid", QMessageBox::No, false,
       "Cannot resolve the server address: nowhere.invalid.\r\nAre you sure the address is entered correctly?",
       "edtServerAddress"},
      {"new", "nowhere.invalid:2222", QMessageBox::Yes, true,
       "Cannot resolve the server address: nowhere.invalid.\r\nAre you sure the address is entered correctly?", ""},
      {"new", "host.example:2222", QMessageBox::Ok, true, "", ""},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Name) + " / " + R.Address);
    TfrmNewServer Form;
    EXPECT_EQ(Form.windowTitle(), "New Profile");
    Form.show();
    Form.edtProfileName->setText(R.Name);
    Form.edtServerAddress->setText(R.Address);
    // Answer answers the boxes shown during this row with R.Answer, and its Texts collect what
    // they said.
    Boxes Answer(R.Answer);
    EXPECT_EQ(Form.btnOKClick(), R.Ok);
    // An empty Box means no message at all may appear; otherwise exactly one, with that text.
    if (R.Box.empty()) EXPECT_TRUE(Answer.Texts.empty());
    else EXPECT_EQ(Answer.Texts, std::vector<std::string>{R.Box});
    // Rows that succeed have an empty Focus and skip the focus check.
    if (*R.Focus) EXPECT_EQ(Form.focusWidget(), Form.findChild<QWidget*>(R.Focus));
  }
}

TEST_F(NewServer, InternationalHostIsTestedInItsAsciiFormAndKeptAsTyped) {
  std::string Name, Address;
  std::uint16_t Port = 0;
  Boxes Yes(QMessageBox::Yes);
  // Execute blocks in its modal loop, so the dialog is filled and OK is clicked from a timer that
  // fires inside that loop.
  QTimer::singleShot(50, [] {
    auto* F = dynamic_cast<TfrmNewServer*>(QApplication::activeModalWidget());
    ASSERT_NE(F, nullptr);
    F->edtProfileName->setText("intl");
    F->edtServerAddress->setText(QString::fromUtf8("bücher.example"));
    F->findChild<QPushButton*>("btnOK")->click();
  });
  ASSERT_TRUE(TfrmNewServer::Execute(Name, Address, Port));
  // Only the converted form reached the resolver. It fails there, and answering Yes accepts the
  // address, which is still returned as typed; the port defaults to 22.
  EXPECT_EQ(Asked, std::vector<std::string>{"xn--bcher-kva.example"});
  EXPECT_EQ(Yes.Texts, std::vector<std::string>{"Cannot resolve the server address: xn--bcher-kva.example.\r\nAre you "
                                                "sure the address is entered correctly?"});
  EXPECT_EQ(Name, "intl");
  EXPECT_EQ(Address, "bücher.example");
  EXPECT_EQ(Port, 22);
}

TEST_F(NewServer, CancelGivesEmptyTexts) {
  std::string Name = "x", Address = "y";
  std::uint16_t Port = 0;
  QTimer::singleShot(50, [] {
    auto* F = dynamic_cast<TfrmNewServer*>(QApplication::activeModalWidget());
    ASSERT_NE(F, nullptr);
    F->edtProfileName->setText("n");
    // Rejecting after typing a name must still clear both outputs, as checked below.
    F->reject();
  });
  EXPECT_FALSE(TfrmNewServer::Execute(Name, Address, Port));
  EXPECT_EQ(Name, "");
  EXPECT_EQ(Address, "");
}

TEST_F(NewServer, SystemResolverFindsLoopbackNames) {
  // An empty resolver falls back to the system's, which is expected to resolve loopback names.
  SetNameResolver({});
  TfrmNewServer Form;
  Form.edtProfileName->setText("local");
  for (const char* Address : {"localhost", "127.0.0.1:2022"}) {
    Form.edtServerAddress->setText(Address);
    // A box answered No would make btnOKClick return false, so success together with no texts
    // proves no question was asked.
    Boxes None(QMessageBox::No);
    EXPECT_TRUE(Form.btnOKClick()) << Address;
    EXPECT_TRUE(None.Texts.empty()) << Address;
  }
}

}  // namespace
}  // namespace ferrodisk::test
