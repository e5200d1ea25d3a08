// The proxy and port knocking dialogs on the offscreen platform: values through a saved profile
// file, the port that follows the proxy kind, the knocking list's buttons and its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "../profiles/ProfileTestEnv.h"
#include "profiles/uProfiles.h"
#include "ui/fAdvanced.h"
#include "ui/fKnockingRules.h"
#include "ui/fProxy.h"
#include "ui/fNewServer.h"
#include "ui/fServerKeyInfo.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"

namespace ferrodisk::test {
namespace {

// Reads the widget's "balloonText" dynamic property; a widget on which it was never set gives an
// empty string.
std::string Balloon(QWidget* W) { return W->property("balloonText").toString().toStdString(); }

// Each test works on profile files read back from the profile folder, with offscreen prompts
// switched on in SetUp and off again in TearDown so the setting does not carry into other tests.
class ProxyKnocking : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowOffscreenPrompts(true);
    ProfileManager().FindProfiles(GetProfileFolder());
  }
  void TearDown() override { AllowOffscreenPrompts(false); }
  // Creates, saves and unloads a profile, then loads it again by name, so the test holds what was
  // read from the file rather than the object that was saved.
  std::unique_ptr<TDriveProfile> Saved(const std::string& Name) {
    auto P = ProfileManager().NewProfile(Name, "host.example");
    P->Save(true);
    ProfileManager().UnloadProfile(P);
    return Reload(Name);
  }
  // The folder is scanned again first, so a profile saved since the last scan can be found by
  // name.
  std::unique_ptr<TDriveProfile> Reload(const std::string& Name) {
    ProfileManager().FindProfiles(GetProfileFolder());
    return ProfileManager().LoadProfile(Name);
  }
  ProfileTestEnv Env;
};

// Each row is set in the dialog, stored, saved and reloaded. The test checks the profile's getters
// and a fresh dialog against the row. The rows cover HTTP with auth index 3, SOCKS with an empty
// user, and SOCKS version index 1 with port 65535 and an empty password.
TEST_F(ProxyKnocking, ProxyValuesRoundTripThroughTheProfileFile) {
  struct Row {
    bool Http;
    int Socks, Auth;
    const char *Server, *Port, *User, *Password;
  };
  for (const Row& R : {Row{true, 0, 3, "proxy.example", "8080", "bob", "s3cret"},
                       Row{false, 0, 2, "10.0.0.1", "1081", "", "pw"}, Row{false, 1, 1, "socks", "65535", "u", ""}}) {
    SCOPED_TRACE(R.Server);
    // A new profile for every row, so the default checks below (SOCKS, 1080, "SOCKS 5") hold on
    // each pass; the profile is deleted at the end of the loop.
    auto P = Saved("proxy");
    ASSERT_TRUE(P);
    {
      TfrmProxy Form;
      Form.LoadProfile(*P);
      EXPECT_EQ(Form.windowTitle(), "Proxy Settings");
      EXPECT_TRUE(Form.rbtSocks->isChecked());
      EXPECT_EQ(Form.edtPort->text(), "1080");
      EXPECT_EQ(Form.cmbSocksVersion->currentText(), "SOCKS 5");
      (R.Http ? Form.rbtHttp : Form.rbtSocks)->setChecked(true);
      Form.cmbSocksVersion->setCurrentIndex(R.Socks);
      Form.cmbHttpAuth->setCurrentIndex(R.Auth);
      Form.edtServer->setText(R.Server);
      Form.edtPort->setText(R.Port);
      Form.edtUserName->setText(R.User);
      Form.edtPassword->setText(R.Password);
      EXPECT_EQ(Form.edtPassword->echoMode(), QLineEdit::Password);
      // The port must pass CheckPort before it is stored.
      ASSERT_TRUE(Form.CheckPort());
      Form.StoreProfile(*P);
    }
    P->Save();
    auto Back = Reload("proxy");
    ASSERT_TRUE(Back);
    // The HTTP button is stored as dpHTTPS.
    EXPECT_EQ(Back->ProxyType(), R.Http ? dpHTTPS : dpSOCKS);
    EXPECT_EQ(Back->ProxySocksVersion(), R.Socks);
    EXPECT_EQ(Back->ProxyHttpAuth(), R.Auth);
    EXPECT_EQ(Back->ProxyServer(), R.Server);
    // The port is kept as a number, so it is compared through its decimal text.
    EXPECT_EQ(std::to_string(Back->ProxyPort()), R.Port);
    EXPECT_EQ(Back->ProxyUserName(), R.User);
    EXPECT_EQ(Back->ProxyPassword(), R.Password);
    // Loaded again, the dialog shows what was stored.
    TfrmProxy Again;
    Again.LoadProfile(*Back);
    EXPECT_EQ(Again.rbtHttp->isChecked(), R.Http);
    EXPECT_EQ(Again.edtPort->text(), R.Port);
    EXPECT_EQ(Again.cmbHttpAuth->currentIndex(), R.Auth);
    EXPECT_EQ(Again.edtPassword->text(), R.Password);
    // Unload and delete so the next row's Saved("proxy") starts from a new profile.
    ProfileManager().UnloadProfile(P);
    ProfileManager().DeleteProfile("proxy");
  }
}

// A port equal to the old kind's default becomes the new kind's default; any other port is left
// alone. For example, "1080" with HTTP gives "3128", and "8080" stays with either kind.
TEST_F(ProxyKnocking, ProxyPortFollowsTheKindAndIsChecked) {
  TfrmProxy Form;
  struct Row {
    QString Before;
    bool Http;
    QString After;
  };
  for (const Row& R : {Row{"1080", true, "3128"}, Row{"3128", false, "1080"}, Row{"8080", true, "8080"},
                       Row{"8080", false, "8080"}}) {
    (R.Http ? Form.rbtSocks : Form.rbtHttp)->setChecked(true);
    Form.edtPort->setText(R.Before);
    (R.Http ? Form.rbtHttp : Form.rbtSocks)->setChecked(true);
    EXPECT_EQ(Form.edtPort->text(), R.After) << R.Before.toStdString();
  }
  // Zero, one past 65535 and an empty field are each refused with the same balloon text.
  for (const char* Bad : {"0", "65536", ""}) {
    Form.edtPort->setText(Bad);
    EXPECT_FALSE(Form.CheckPort()) << Bad;
    EXPECT_EQ(Balloon(Form.edtPort), "Port number must be between 1 and 65535");
  }
}

// The proxy dialog's OK writes its values into P at once. ProxyEnabled stays false although the
// checkbox is ticked, because the advanced dialog is never stored here.
TEST_F(ProxyKnocking, ProxyButtonOfTheAdvancedDialogWritesAtOnce) {
  auto P = Saved("via");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  Form.cbxUseProxy->setChecked(true);
  // The timer fires inside the modal loop started by the click below, which returns only once the
  // proxy dialog has closed.
  QTimer::singleShot(50, [] {
    auto* D = dynamic_cast<TfrmProxy*>(QApplication::activeModalWidget());
    ASSERT_NE(D, nullptr);
    D->edtServer->setText("127.0.0.1");
    D->findChild<QPushButton*>("btnOK")->click();
  });
  Form.btnProxySettings->click();
  EXPECT_EQ(P->ProxyServer(), "127.0.0.1");
  // Cancelling the advanced dialog afterwards leaves the proxy values and ProxyEnabled as it was.
  EXPECT_FALSE(P->ProxyEnabled());
}

// The parser trims spaces, skips empty entries, ignores the protocol's case and takes TCP when it
// is missing. Sequence() writes lower case, joined by commas with no spaces. For example, " 1000 ,
// ,2000: UDP" gives 1000 TCP and 2000 UDP, written as "1000:tcp,2000:udp".
TEST_F(ProxyKnocking, SequenceTextIsReadLenientlyAndWrittenStrictly) {
  struct Row {
    std::string In;
    std::vector<std::pair<std::string, std::string>> Shown;
    std::string Out;
  };
  const std::vector<Row> Rows = {
      {" 1000 , ,2000: UDP ,3000:Tcp", {{"1000", "TCP"}, {"2000", "UDP"}, {"3000", "TCP"}}, "1000:tcp,2000:udp,3000:tcp"},
      {"7000:tcp,8000:udp", {{"7000", "TCP"}, {"8000", "UDP"}}, "7000:tcp,8000:udp"},
      {"", {}, ""},
      {",,", {}, ""},
  };
  for (const Row& R : Rows) {
    // The free parser and the dialog's list must agree entry by entry.
    EXPECT_EQ(ParseKnockingSequence(R.In), R.Shown) << R.In;
    TfrmKnockingRules Form;
    Form.SetSequence(R.In);
    ASSERT_EQ(Form.lvwSequence->topLevelItemCount(), static_cast<int>(R.Shown.size()));
    for (int I = 0; I < Form.lvwSequence->topLevelItemCount(); ++I) {
      EXPECT_EQ(Form.lvwSequence->topLevelItem(I)->text(0).toStdString(), R.Shown[I].first);
      EXPECT_EQ(Form.lvwSequence->topLevelItem(I)->text(1).toStdString(), R.Shown[I].second);
    }
    EXPECT_EQ(Form.Sequence(), R.Out) << R.In;
  }
}

TEST_F(ProxyKnocking, KnockingButtonsEditTheList) {
  TfrmKnockingRules Form;
  EXPECT_EQ(Form.windowTitle(), "Port Knocking Sequence");
  EXPECT_EQ(Form.edtPortNumber->text(), "1");
  EXPECT_TRUE(Form.rbtTCP->isChecked());
  // Empty list: only Add.
  const auto Enabled = [&] {
    std::string E;
    for (QPushButton* B : {Form.btnMoveUp, Form.btnMoveDown, Form.btnDelete, Form.btnClear, Form.btnAdd, Form.btnChange})
      E += B->isEnabled() ? '1' : '0';
    return E;
  };
  EXPECT_EQ(Enabled(), "000010");
  Form.edtPortNumber->clear();
  // With the port field empty, Add is disabled too.
  EXPECT_EQ(Enabled(), "000000");
  // A bad port is refused with the balloon and nothing added.
  Form.edtPortNumber->setText("70000");
  Form.btnAddClick();
  EXPECT_EQ(Form.lvwSequence->topLevelItemCount(), 0);
  EXPECT_EQ(Balloon(Form.edtPortNumber), "Port number must be between 1 and 65535");
  Form.edtPortNumber->setText("7000");
  Form.btnAddClick();
  Form.edtPortNumber->setText("8000");
  Form.rbtUDP->setChecked(true);
  Form.btnAddClick();
  Form.edtPortNumber->setText("9000");
  Form.rbtTCP->setChecked(true);
  Form.btnAddClick();
  EXPECT_EQ(Form.Sequence(), "7000:tcp,8000:udp,9000:tcp");
  // The last added is selected: up, delete and clear, not down.
  EXPECT_EQ(Enabled(), "101111");
  Form.btnMoveClick(-1);
  EXPECT_EQ(Form.Sequence(), "7000:tcp,9000:tcp,8000:udp");
  EXPECT_EQ(Form.lvwSequence->currentItem()->text(0), "9000");
  EXPECT_EQ(Enabled(), "111111");
  // Selecting an item shows it in the rule fields.
  Form.lvwSequence->setCurrentItem(Form.lvwSequence->topLevelItem(2));
  EXPECT_EQ(Form.edtPortNumber->text(), "8000");
  EXPECT_TRUE(Form.rbtUDP->isChecked());
  Form.edtPortNumber->setText("8001");
  Form.rbtTCP->setChecked(true);
  Form.btnChangeClick();
  EXPECT_EQ(Form.Sequence(), "7000:tcp,9000:tcp,8001:tcp");
  Form.lvwSequence->setCurrentItem(Form.lvwSequence->topLevelItem(0));
  // A positive step moves the selected 7000 one place down, past 9000.
  Form.btnMoveClick(1);
  EXPECT_EQ(Form.Sequence(), "9000:tcp,7000:tcp,8001:tcp");
  // Delete selects the item that took the place, or the new last one.
  Form.btnDeleteClick();
  EXPECT_EQ(Form.Sequence(), "9000:tcp,8001:tcp");
  // 7000 is deleted, and 8001, which took its place, is selected. Deleting that last item then
  // selects the new last one, 9000.
  EXPECT_EQ(Form.lvwSequence->currentItem()->text(0), "8001");
  Form.btnDeleteClick();
  EXPECT_EQ(Form.lvwSequence->currentItem()->text(0), "9000");
  Form.btnClearClick();
  EXPECT_EQ(Form.Sequence(), "");
  // After Clear only the four list buttons are checked; Add and Change depend on the port field.
  EXPECT_EQ(Enabled().substr(0, 4), "0000");
}

TEST_F(ProxyKnocking, KnockingDialogFromTheAdvancedDialogOkAndCancel) {
  auto P = Saved("knock");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  Form.cbxUsePortKnocking->setChecked(true);
  // The first pass cancels and must leave the sequence empty; the second pass adds the same rule
  // and keeps it with OK.
  for (bool Ok : {false, true}) {
    QTimer::singleShot(50, [Ok] {
      auto* D = dynamic_cast<TfrmKnockingRules*>(QApplication::activeModalWidget());
      ASSERT_NE(D, nullptr);
      // The knocking dialog opens with the focus in the port field.
      EXPECT_TRUE(D->edtPortNumber->hasFocus());
      D->edtPortNumber->setText("4000");
      D->rbtUDP->setChecked(true);
      D->btnAdd->click();
      D->findChild<QPushButton*>(Ok ? "btnOK" : "btnCancel")->click();
    });
    Form.btnKnockingSequence->click();
    EXPECT_EQ(Form.KnockingSequence(), Ok ? "4000:udp" : "");
  }
  // The advanced dialog's OK must succeed before its values are stored into the profile and saved.
  ASSERT_TRUE(Form.btnOKClick());
  Form.StoreProfile();
  P->Save();
  auto Back = Reload("knock");
  ASSERT_TRUE(Back);
  EXPECT_TRUE(Back->UsePortKnocking());
  EXPECT_EQ(Back->PortKnockingSequence(), "4000:udp");
}

// "Server Key Info..." edits the dialog's copy; only OK of the advanced dialog stores it.
TEST_F(ProxyKnocking, ServerKeyInfoFromTheAdvancedDialog) {
  auto P = Saved("keyinfo");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  EXPECT_EQ(Form.btnServerKey->text(), "Server Key Info...");
  QTimer::singleShot(50, [] {
    auto* D = dynamic_cast<TfrmServerKeyInfo*>(QApplication::activeModalWidget());
    ASSERT_NE(D, nullptr);
    D->cbxAcceptAnyKey->setChecked(true);
    D->findChild<QPushButton*>("btnOK")->click();
  });
  Form.btnServerKey->click();
  // After the key dialog's OK, only the advanced dialog's copy has changed. P keeps skpTrustedOnly
  // until StoreProfile, and the reloaded file then has skpAcceptAny.
  EXPECT_TRUE(Form.AcceptAnyKey());
  EXPECT_EQ(P->ServerKeyPolicy(), skpTrustedOnly);
  Form.StoreProfile();
  P->Save();
  auto Back = Reload("keyinfo");
  ASSERT_TRUE(Back);
  EXPECT_EQ(Back->ServerKeyPolicy(), skpAcceptAny);
}

// F1 in each profile-editing dialog opens that dialog's help page.
TEST_F(ProxyKnocking, F1OpensEachDialogsHelpPage) {
  std::vector<std::string> Opened;
  // Help requests are recorded instead of opened, and the previous opener is put back after the
  // loop.
  const THelpOpener Previous = SetHelpOpener([&](const std::string& Page) { Opened.push_back(Page); });
  TEventsShortCut Keys;
  TfrmAdvanced Advanced;
  TfrmProxy Proxy;
  TfrmKnockingRules Knocking;
  TfrmNewServer NewServer;
  // The proxy and knocking dialogs lead to the same anchor on the advanced settings page.
  const std::vector<std::pair<QDialog*, std::string>> Cases = {
      {&Advanced, "pg_advancedsettings.htm"},
      {&Proxy, "pg_advancedsettings.htm#connection-properties"},
      {&Knocking, "pg_advancedsettings.htm#connection-properties"},
      {&NewServer, "pg_profiles.htm"},
  };
  for (const auto& [Dialog, Page] : Cases) {
    SCOPED_TRACE(Page);
    Dialog->show();
    Dialog->activateWindow();
    // The dialog must be the active window, with a line edit focused where it has one, so the F1
    // press goes to the dialog's own widgets.
    EXPECT_TRUE(QTest::qWaitForWindowActive(Dialog));
    if (QLineEdit* Field = Dialog->findChild<QLineEdit*>()) Field->setFocus();
    // The list is cleared, so only this F1 press counts, and it must open exactly one page.
    Opened.clear();
    QTest::keyClick(Dialog->windowHandle(), Qt::Key_F1);
    EXPECT_EQ(Opened, std::vector<std::string>{Page});
    Dialog->hide();
  }
  SetHelpOpener(Previous);
}

}  // namespace
}  // namespace ferrodisk::test
