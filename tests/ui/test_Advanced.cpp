// The advanced settings dialog on the offscreen platform: every control read from and written
// to a saved profile file, the checks with their texts, the dependent enabling, the charset list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <functional>

#include "../profiles/ProfileTestEnv.h"
#include "MessageBoxes.h"
#include "base/uSettings.h"
#include "profiles/uProfiles.h"
#include "sftp/SftpCharset.h"
#include "ui/fAdvanced.h"
#include "ui/fKnockingRules.h"
#include "ui/fProxy.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"

namespace ferrodisk::test {
namespace {

using Boxes = TMessageBoxes;

// Each test gets its own profile environment; the global RecentCharsets, which the dialog edits,
// is saved here and put back in TearDown.
class Advanced : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switched on for each test and off again in TearDown, so the setting does not carry over past
    // this suite.
    AllowOffscreenPrompts(true);
    // The manager scans the test's profile folder before any profile is created or loaded.
    ProfileManager().FindProfiles(GetProfileFolder());
    FOldRecent = RecentCharsets;
  }
  void TearDown() override {
    AllowOffscreenPrompts(false);
    RecentCharsets = FOldRecent;
  }
  // A saved profile named Name, listed by the manager, loaded again from its file.
  std::unique_ptr<TDriveProfile> Saved(const std::string& Name, const std::function<void(TDriveProfile&)>& Edit = {}) {
    // Edit runs before the first save, so its values are in the file that Reload parses.
    auto P = ProfileManager().NewProfile(Name, "host.example");
    if (Edit) Edit(*P);
    P->Save(true);
    // The in-memory profile is dropped, so the result of Reload comes from the file alone.
    ProfileManager().UnloadProfile(P);
    return Reload(Name);
  }
  std::unique_ptr<TDriveProfile> Reload(const std::string& Name) {
    // A rescan lets the manager see files written or renamed since the last scan.
    ProfileManager().FindProfiles(GetProfileFolder());
    auto P = ProfileManager().LoadProfile(Name);
    // EXPECT and not ASSERT: gtest's ASSERT macros need a function returning void, so callers
    // check for null.
    EXPECT_NE(P, nullptr) << Name;
    return P;
  }
  // An unset property converts to an empty string, which the tests read as no balloon.
  static std::string BalloonOf(QWidget* W) { return W->property("balloonText").toString().toStdString(); }

  ProfileTestEnv Env;
  std::vector<std::string> FOldRecent;
};

// One setting: how the dialog is changed, and what the profile must read after OK, save, reload.
struct Edit {
  // Shown by SCOPED_TRACE when a check fails.
  const char* Name;
  // Works on the open dialog before OK.
  std::function<void(TfrmAdvanced&)> Change;
  // Tested once on the fresh profile, where it must be false, and once on the reloaded one, where
  // it must be true.
  std::function<bool(const TDriveProfile&)> Stored;
};

TEST_F(Advanced, EveryControlRoundTripsThroughTheProfileFile) {
  // at(3) throws if fewer than four character sets are offered.
  const std::string OtherCharset = sftp::AvailableCharsets().at(3).Name;
  const std::vector<Edit> Edits = {
      {"port", [](TfrmAdvanced& F) { F.edtPort->setText("2222"); }, [](const TDriveProfile& P) { return P.Port() == 2222; }},
      {"timeout", [](TfrmAdvanced& F) { F.edtTimeout->setText("77"); }, [](const TDriveProfile& P) { return P.Timeout() == 77; }},
      {"ipv6", [](TfrmAdvanced& F) { F.cbxUseIPv6->setChecked(true); }, [](const TDriveProfile& P) { return P.UseIPv6(); }},
      {"proxy", [](TfrmAdvanced& F) { F.cbxUseProxy->setChecked(true); }, [](const TDriveProfile& P) { return P.ProxyEnabled(); }},
      {"knocking",
       [](TfrmAdvanced& F) {
         F.cbxUsePortKnocking->setChecked(true);
         // The sequence is a comma list of port:protocol rules, stored as written.
         F.SetKnockingSequence("7000:tcp,8000:udp");
       },
       [](const TDriveProfile& P) { return P.UsePortKnocking() && P.PortKnockingSequence() == "7000:tcp,8000:udp"; }},
      {"reconnect",
       [](TfrmAdvanced& F) {
         F.cbxReconnect->setChecked(true);
         F.edtReconnectTimes->setText("42");
       },
       [](const TDriveProfile& P) { return P.ReconnectEnabled() && P.ReconnectAttempts() == 42; }},
      {"keep-alive",
       [](TfrmAdvanced& F) {
         F.cbxKeepAlive->setChecked(true);
         F.edtKeepAlive->setText("99");
       },
       [](const TDriveProfile& P) { return P.KeepAliveEnabled() && P.KeepAliveInterval() == 99; }},
      {"versions",
       [](TfrmAdvanced& F) {
         F.cbxV2->setChecked(true);
         F.cbxV4->setChecked(false);
         // V3 and V5 are left as loaded, so the expected {2, 3, 5} also shows that both come
         // ticked.
         F.cbxV6->setChecked(false);
       },
       [](const TDriveProfile& P) { return P.Versions() == TSftpVersions{2, 3, 5}; }},
      {"charset",
       [&](TfrmAdvanced& F) {
         // The item is found by its description and the CloseUp handler is called as a closing
         // drop-down would, which is what commits the choice.
         F.cmbRemoteCharset->setCurrentIndex(F.cmbRemoteCharset->findText(QString::fromStdString(
             sftp::AvailableCharsets().at(3).Description)));
         F.cmbRemoteCharsetCloseUp();
       },
       [&](const TDriveProfile& P) { return P.RemoteCharset() == OtherCharset; }},
      {"compression",
       [](TfrmAdvanced& F) {
         F.cbxUseCompression->setChecked(false);
         // The level is still stored while compression is off.
         F.trkCompressionLevel->setValue(4);
       },
       [](const TDriveProfile& P) { return !P.CompressionEnabled() && P.CompressionLevel() == 4; }},
      {"query space", [](TfrmAdvanced& F) { F.cbxQuerySpace->setChecked(false); },
       [](const TDriveProfile& P) { return !P.QuerySpaceEnabled(); }},
      {"exclusive", [](TfrmAdvanced& F) { F.cbxOpenFilesExclusively->setChecked(false); },
       [](const TDriveProfile& P) { return !P.OpenFilesExclusively(); }},
      {"compatibility", [](TfrmAdvanced& F) { F.cbxCompatibilityMode->setChecked(true); },
       [](const TDriveProfile& P) { return P.CompatibilityMode(); }},
      {"server path",
       [](TfrmAdvanced& F) {
         F.cbxUseServerPath->setChecked(true);
         // The padding checks that the stored server path is trimmed.
         F.edtServerPath->setText("  /usr/lib/openssh/sftp-server  ");
       },
       [](const TDriveProfile& P) { return P.UseServerPath() && P.ServerPath() == "/usr/lib/openssh/sftp-server"; }},
      {"drive type", [](TfrmAdvanced& F) { F.cmbDiskType->setCurrentText("Removable"); },
       [](const TDriveProfile& P) { return P.DriveType() == dtRemovable; }},
      {"public", [](TfrmAdvanced& F) { F.cbxPublicDisk->setChecked(false); },
       [](const TDriveProfile& P) { return !P.PublicDrive(); }},
      {"root folder",
       [](TfrmAdvanced& F) {
         // A custom root stores the typed folder; the server-root radio below stores the literal
         // "root".
         F.rbtCustom->setChecked(true);
         F.edtCustomRoot->setText("/Incoming/Documents");
       },
       [](const TDriveProfile& P) { return P.RootFolder() == "/Incoming/Documents"; }},
      {"server root", [](TfrmAdvanced& F) { F.rbtRoot->setChecked(true); },
       [](const TDriveProfile& P) { return P.RootFolder() == "root"; }},
      {"start folder",
       [](TfrmAdvanced& F) {
         F.cbxStartFolder->setChecked(false);
         // Backslashes are kept as typed.
         F.edtStartFolder->setText("\\Documents\\2011");
       },
       [](const TDriveProfile& P) { return !P.OpenExplorer() && P.StartFolder() == "\\Documents\\2011"; }},
      {"info cache", [](TfrmAdvanced& F) { F.cbxCacheFilesInfo->setChecked(false); },
       [](const TDriveProfile& P) { return !P.CacheFileInfo(); }},
      {"content cache", [](TfrmAdvanced& F) { F.cbxCacheFilesContent->setChecked(false); },
       [](const TDriveProfile& P) { return !P.CacheFileContent(); }},
      {"dot files", [](TfrmAdvanced& F) { F.cbxShowDotFiles->setChecked(false); },
       [](const TDriveProfile& P) { return !P.ShowDotFiles(); }},
      {"rename workaround", [](TfrmAdvanced& F) { F.cbxUseRenameWorkaround->setChecked(true); },
       [](const TDriveProfile& P) { return P.UseRenameWorkaround(); }},
      {"read-only", [](TfrmAdvanced& F) { F.cbxReadOnly->setChecked(true); },
       [](const TDriveProfile& P) { return P.ReadOnly(); }},
      {"special files", [](TfrmAdvanced& F) { F.cbxAllowSpecialFiles->setChecked(false); },
       [](const TDriveProfile& P) { return !P.AllowSpecialFiles(); }},
      {"case", [](TfrmAdvanced& F) { F.cbxCaseSensitiveFilenames->setChecked(true); },
       [](const TDriveProfile& P) { return P.FileNamesHandleCase(); }},
      {"file times", [](TfrmAdvanced& F) { F.cbxIgnoreFileTimeErrors->setChecked(true); },
       [](const TDriveProfile& P) { return P.FileTimesIgnoreErrors(); }},
      {"timeout off", [](TfrmAdvanced& F) { F.cbxTimeout->setChecked(false); },
       [](const TDriveProfile& P) { return P.Timeout() == 0; }},
  };
  // Every edit starts from a freshly saved profile, so no earlier edit can make a later check
  // pass.
  for (const Edit& E : Edits) {
    SCOPED_TRACE(E.Name);
    auto P = Saved("edited");
    ASSERT_TRUE(P);
    // If the default already met Stored, the round trip would prove nothing.
    ASSERT_FALSE(E.Stored(*P)) << "the default already reads as the change";
    {
      // The form is destroyed before Save, so only what StoreProfile copied into P reaches the
      // file.
      TfrmAdvanced Form;
      Form.LoadProfile(*P);
      E.Change(Form);
      // btnOKClick validates and returns false on any refused field; StoreProfile runs only after
      // a pass.
      ASSERT_TRUE(Form.btnOKClick());
      Form.StoreProfile();
    }
    // Writes the edited profile; Reload parses it back from the file.
    P->Save();
    auto Back = Reload("edited");
    ASSERT_TRUE(Back);
    EXPECT_TRUE(E.Stored(*Back));
    ProfileManager().UnloadProfile(P);
    // Unloaded and deleted so the next row can reuse the name "edited".
    ProfileManager().DeleteProfile("edited");
  }
}

TEST_F(Advanced, LoadShowsEveryValueAndOkWithoutChangesKeepsTheFile) {
  auto P = Saved("full", [](TDriveProfile& P) {
    P.SetPort(2022);
    P.SetTimeout(120);
    P.SetUseIPv6(true);
    P.SetProxyEnabled(true);
    P.SetReconnectEnabled(true);
    P.SetReconnectAttempts(9);
    P.SetKeepAliveEnabled(true);
    P.SetKeepAliveInterval(3);
    P.SetUsePortKnocking(true);
    P.SetPortKnockingSequence("1000:tcp");
    // Only version 3, so V2 and V4 must open unticked.
    P.SetVersions(TSftpVersions{3});
    P.SetCompressionLevel(2);
    P.SetDriveType(dtFixed);
    P.SetRootFolder("/srv/data");
    P.SetStartFolder("\\x");
    P.SetReadOnly(true);
  });
  ASSERT_TRUE(P);
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  EXPECT_EQ(Form.windowTitle(), "Advanced Settings");
  // The dialog opens on its first tab.
  EXPECT_EQ(Form.pgcAdvanced->currentIndex(), 0);
  EXPECT_EQ(Form.edtProfileName->text(), "full");
  EXPECT_EQ(Form.edtPort->text(), "2022");
  EXPECT_TRUE(Form.cbxTimeout->isChecked());
  EXPECT_EQ(Form.edtTimeout->text(), "120");
  EXPECT_EQ(Form.edtReconnectTimes->text(), "9");
  EXPECT_EQ(Form.edtKeepAlive->text(), "3");
  EXPECT_EQ(Form.KnockingSequence(), "1000:tcp");
  EXPECT_FALSE(Form.cbxV2->isChecked());
  EXPECT_TRUE(Form.cbxV3->isChecked());
  EXPECT_FALSE(Form.cbxV4->isChecked());
  EXPECT_EQ(Form.trkCompressionLevel->value(), 2);
  EXPECT_EQ(Form.cmbDiskType->currentText(), "Fixed");
  // "Folder" is offered only for a folder mount, never for a plain drive.
  EXPECT_EQ(Form.cmbDiskType->findText("Folder"), -1);
  EXPECT_TRUE(Form.rbtCustom->isChecked());
  EXPECT_EQ(Form.edtCustomRoot->text(), "/srv/data");
  EXPECT_EQ(Form.edtStartFolder->text(), "\\x");
  EXPECT_TRUE(Form.cbxReadOnly->isChecked());
  ASSERT_TRUE(Form.btnOKClick());
  Form.StoreProfile();
  // Storing unchanged controls leaves the profile unmarked, so OK without edits writes nothing
  // new.
  EXPECT_FALSE(P->Changed());
}

TEST_F(Advanced, EdgeCasesOfLoadingAndStoring) {
  // Timeout 0 opens unticked; storing unticked writes 0 whatever the field shows.
  auto P = Saved("zero", [](TDriveProfile& P) { P.SetTimeout(0); });
  {
    TfrmAdvanced Form;
    Form.LoadProfile(*P);
    EXPECT_FALSE(Form.cbxTimeout->isChecked());
    EXPECT_FALSE(Form.edtTimeout->isEnabled());
    // Typed into a disabled field of an unticked box, so it must not reach the profile.
    Form.edtTimeout->setText("200");
    Form.StoreProfile();
    EXPECT_EQ(P->Timeout(), 0);
  }
  // A folder mount: "Folder" shown and disabled, public ticked and disabled, neither stored.
  auto F = Saved("folder", [](TDriveProfile& P) {
    P.SetDriveType(dtFolder);
    // Public is false in the file although the dialog shows it ticked.
    P.SetPublicDrive(false);
  });
  {
    TfrmAdvanced Form;
    Form.LoadProfile(*F);
    EXPECT_EQ(Form.cmbDiskType->currentText(), "Folder");
    EXPECT_FALSE(Form.cmbDiskType->isEnabled());
    EXPECT_TRUE(Form.cbxPublicDisk->isChecked());
    EXPECT_FALSE(Form.cbxPublicDisk->isEnabled());
    Form.StoreProfile();
    EXPECT_EQ(F->DriveType(), dtFolder);
    // Storing leaves both the folder type and the false public flag as they were.
    EXPECT_FALSE(F->PublicDrive());
  }
  // Accept-once is not kept: stored as trusted-only.
  auto K = Saved("once", [](TDriveProfile& P) { P.SetServerKeyPolicy(skpAcceptOnce); });
  {
    TfrmAdvanced Form;
    Form.LoadProfile(*K);
    // Accept-once loads as not accepting any key.
    EXPECT_FALSE(Form.AcceptAnyKey());
    Form.StoreProfile();
    EXPECT_EQ(K->ServerKeyPolicy(), skpTrustedOnly);
  }
  // The space query asked again after the server said no.
  auto Q = Saved("space", [](TDriveProfile& P) {
    P.SetQuerySpaceEnabled(false);
    // The server is marked as not supporting the space query.
    P.SetQuerySpaceSupported(false);
  });
  {
    TfrmAdvanced Form;
    Form.LoadProfile(*Q);
    Form.cbxQuerySpace->setChecked(true);
    Form.StoreProfile();
    // Ticking the box sets supported back to true, so the query is tried again.
    EXPECT_TRUE(Q->QuerySpaceSupported());
    EXPECT_TRUE(Q->QuerySpaceEnabled());
  }
  // Case handling is offered only when untested or found case-sensitive.
  struct CaseRow {
    bool Tested, Sensitive, Enabled;
  };
  // Untested gives enabled, tested and sensitive gives enabled, tested and insensitive gives
  // disabled.
  for (const CaseRow& C : {CaseRow{false, false, true}, CaseRow{true, true, true}, CaseRow{true, false, false}}) {
    auto Row = Saved("case", [&](TDriveProfile& P) {
      P.SetFileNamesTested(C.Tested);
      P.SetFileNamesCaseSensitive(C.Sensitive);
      P.SetFileNamesHandleCase(true);
    });
    TfrmAdvanced Form;
    Form.LoadProfile(*Row);
    EXPECT_EQ(Form.cbxCaseSensitiveFilenames->isEnabled(), C.Enabled) << C.Tested << C.Sensitive;
    // HandleCase is true in every row, so ticked must track enabled: the insensitive row loads
    // unticked.
    EXPECT_EQ(Form.cbxCaseSensitiveFilenames->isChecked(), C.Enabled);
  }
}

TEST_F(Advanced, DependentEnabling) {
  auto P = Saved("deps");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  struct Dep {
    QAbstractButton* Box;
    std::vector<QWidget*> Companions;
  };
  const std::vector<Dep> Deps = {
      {Form.cbxTimeout, {Form.edtTimeout, Form.udnTimeout}},
      {Form.cbxUseProxy, {Form.btnProxySettings}},
      {Form.cbxUsePortKnocking, {Form.btnKnockingSequence}},
      {Form.cbxReconnect, {Form.edtReconnectTimes, Form.udnReconnectTimes}},
      {Form.cbxKeepAlive, {Form.edtKeepAlive, Form.udnKeepAlive}},
      {Form.cbxUseServerPath, {Form.edtServerPath}},
      {Form.cbxUseCompression, {Form.trkCompressionLevel}},
      {Form.cbxStartFolder, {Form.edtStartFolder}},
      {Form.rbtCustom, {Form.edtCustomRoot}},
  };
  for (const Dep& D : Deps) {
    // On, off and on again checks both directions and that enabling comes back.
    for (bool On : {true, false, true}) {
      // An exclusive radio button cannot be unticked directly, so another one is chosen instead.
      if (D.Box == Form.rbtCustom && !On) Form.rbtHome->setChecked(true);
      else D.Box->setChecked(On);
      for (QWidget* W : D.Companions) EXPECT_EQ(W->isEnabled(), On) << D.Box->objectName().toStdString();
    }
  }
}

TEST_F(Advanced, FieldChecksShowTheirBalloons) {
  auto P = Saved("fields");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  // Ticked first so that every field checked below is enabled.
  Form.cbxTimeout->setChecked(true);
  Form.cbxReconnect->setChecked(true);
  Form.cbxKeepAlive->setChecked(true);
  struct Row {
    QLineEdit* Edit;
    QString Bad, Good;
    std::string Text;
  };
  // Each range is tested just outside and at its edges: port 0 and 65536 are refused, 1 and 65535
  // accepted; an empty port counts as out of range.
  const std::vector<Row> Rows = {
      {Form.edtProfileName, "   ", "x", "Profile name is required and cannot be only spaces"},
      {Form.edtPort, "0", "65535", "Port number must be between 1 and 65535"},
      {Form.edtPort, "65536", "1", "Port number must be between 1 and 65535"},
      {Form.edtPort, "", "22", "Port number must be between 1 and 65535"},
      {Form.edtTimeout, "4", "5", "The value must be between 5 and 300"},
      {Form.edtTimeout, "301", "300", "The value must be between 5 and 300"},
      {Form.edtReconnectTimes, "0", "100", "The value must be between 1 and 100"},
      {Form.edtReconnectTimes, "101", "1", "The value must be between 1 and 100"},
      {Form.edtKeepAlive, "121", "120", "The value must be between 1 and 120"},
      {Form.edtKeepAlive, "0", "1", "The value must be between 1 and 120"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Text + " " + R.Bad.toStdString());
    // Cleared so that a balloon left by the previous row cannot pass as this row's.
    R.Edit->setProperty("balloonText", QVariant());
    R.Edit->setText(R.Good);
    EXPECT_TRUE(Form.CheckField(R.Edit));
    EXPECT_EQ(BalloonOf(R.Edit), "");
    R.Edit->setText(R.Bad);
    EXPECT_FALSE(Form.CheckField(R.Edit));
    EXPECT_EQ(BalloonOf(R.Edit), R.Text);
    EXPECT_EQ(R.Edit->property("balloonTitle").toString(), "Invalid value");
    // Restored so the next row, and the OK test after the loop, start from valid fields.
    R.Edit->setText(R.Good);
  }
  // OK with an out-of-range number typed (Enter never leaves the field) is refused too.
  Form.edtPort->setText("70000");
  EXPECT_FALSE(Form.btnOKClick());
  Form.edtPort->setText("22");
  // With the port valid again every field passes, so OK is accepted.
  EXPECT_TRUE(Form.btnOKClick());
}

TEST_F(Advanced, LeavingAFieldChecksItAndKeepsTheFocus) {
  auto P = Saved("leave");
  TfrmAdvanced Form;
  Form.LoadProfile(*P);
  Form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
  Form.edtPort->setFocus();
  Form.edtPort->setText("0");
  // Moving the focus away with the tab reason is what triggers the leave check on edtPort.
  Form.cbxUseIPv6->setFocus(Qt::TabFocusReason);
  QElapsedTimer T;
  T.start();
  while (BalloonOf(Form.edtPort).empty() && T.elapsed() < 10000) QTest::qWait(10);
  EXPECT_EQ(BalloonOf(Form.edtPort), "Port number must be between 1 and 65535");
  // The focus is sent back to the invalid field instead of staying on the box.
  EXPECT_TRUE(Form.edtPort->hasFocus());
}

TEST_F(Advanced, NumericFieldsTakeOnlyDigits) {
  TfrmAdvanced Form;
  auto P = Saved("keys");
  Form.LoadProfile(*P);
  Form.edtPort->clear();
  // Letters, minus and space are refused: "1a2-3 " leaves "123" and an invalid-character balloon.
  QTest::keyClicks(Form.edtPort, "1a2-3 ");
  EXPECT_EQ(Form.edtPort->text(), "123");
  EXPECT_EQ(Form.edtPort->property("balloonTitle").toString(), "Invalid character");
  EXPECT_EQ(BalloonOf(Form.edtPort), "Only digits are allowed");
  QTest::keyClick(Form.edtPort, Qt::Key_Backspace);
  EXPECT_EQ(Form.edtPort->text(), "12");
  Form.edtPort->selectAll();
  // Cut and paste still work in a digits-only field: "12" goes out and comes back.
  QTest::keyClick(Form.edtPort, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(Form.edtPort->text(), "");
  QTest::keyClick(Form.edtPort, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Form.edtPort->text(), "12");
  // Keys that type nothing move and delete as in any field.
  QTest::keyClick(Form.edtPort, Qt::Key_Home);
  QTest::keyClick(Form.edtPort, Qt::Key_Delete);
  // Home then Delete removes the '1', and 5 is inserted before the '2', giving "52".
  QTest::keyClick(Form.edtPort, Qt::Key_5);
  EXPECT_EQ(Form.edtPort->text(), "52");
  // The arrows step within their range.
  Form.edtKeepAlive->setText("120");
  // 120 is the keep-alive maximum, so stepping up stays at 120.
  Form.udnKeepAlive->Step(1);
  EXPECT_EQ(Form.edtKeepAlive->text(), "120");
  Form.udnKeepAlive->Step(-1);
  EXPECT_EQ(Form.edtKeepAlive->text(), "119");
}

// Return and Escape typed in a numeric field press the dialog's OK and Cancel, with no balloon.
TEST_F(Advanced, ReturnAndEscapeInANumericFieldReachTheDialog) {
  auto P = Saved("dialog keys");
  for (const Qt::Key Key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    // Return and Enter must accept the dialog, Escape must reject it.
    const bool Accepts = Key != Qt::Key_Escape;
    TfrmAdvanced Advanced;
    Advanced.LoadProfile(*P);
    TfrmProxy Proxy;
    Proxy.LoadProfile(*P);
    TfrmKnockingRules Knocking;
    // The same key behaviour is checked in a numeric field of each of three dialogs.
    const std::pair<QDialog*, QLineEdit*> Fields[] = {{&Advanced, Advanced.edtPort},
                                                      {&Proxy, Proxy.edtPort},
                                                      {&Knocking, Knocking.edtPortNumber}};
    for (const auto& [Dialog, Field] : Fields) {
      SCOPED_TRACE(Dialog->objectName().toStdString() + " key " + std::to_string(Key));
      Dialog->show();
      ASSERT_TRUE(QTest::qWaitForWindowActive(Dialog));
      Field->setFocus();
      // Cleared so that only a balloon raised by this key press would count.
      Field->setProperty("balloonTitle", QVariant());
      QTest::keyClick(Field, Key);
      EXPECT_FALSE(Dialog->isVisible());
      EXPECT_EQ(Dialog->result(), Accepts ? QDialog::Accepted : QDialog::Rejected);
      // Still unset afterwards: the key closed the dialog without any balloon.
      EXPECT_FALSE(Field->property("balloonTitle").isValid());
    }
  }
}

TEST_F(Advanced, OkChecksInOrderWithTheirErrorBoxes) {
  // An existing profile whose name, typed as "other", collides below; it shows the name check
  // ignores case.
  auto Other = Saved("Other");
  auto P = Saved("Mine");
  struct Row {
    const char* Name;
    std::function<void(TfrmAdvanced&)> Break;
    std::string Box;  // empty: accepted
  };
  const std::vector<Row> Rows = {
      {"empty name", [](TfrmAdvanced& F) { F.edtProfileName->setText("  "); },
       "Profile name is required and cannot be only spaces"},
      {"taken name", [](TfrmAdvanced& F) { F.edtProfileName->setText("other"); },
       "Profile with the specified name already exists"},
      {"own name in other case", [](TfrmAdvanced& F) { F.edtProfileName->setText("MINE"); }, ""},
      {"knocking without rules",
       [](TfrmAdvanced& F) {
         F.cbxUsePortKnocking->setChecked(true);
         F.SetKnockingSequence("");
       },
       "No port knocking rules specified. You have to provide at least one port number."},
      {"no version",
       [](TfrmAdvanced& F) {
         // Every version unticked.
         for (QCheckBox* C : {F.cbxV2, F.cbxV3, F.cbxV4, F.cbxV5, F.cbxV6}) C->setChecked(false);
       },
       "At least one SFTP protocol version has to be specified"},
      {"custom root empty",
       [](TfrmAdvanced& F) {
         F.rbtCustom->setChecked(true);
         F.edtCustomRoot->clear();
       },
       "You must specify a folder name on the server to be the root of the drive"},
      {"name and versions both wrong: the name first",
       [](TfrmAdvanced& F) {
         // With both name and versions wrong only the name's box is expected, so checking stops at
         // the first failure.
         F.edtProfileName->setText("");
         F.cbxV3->setChecked(false);
         F.cbxV4->setChecked(false);
         F.cbxV5->setChecked(false);
         F.cbxV6->setChecked(false);
       },
       "Profile name is required and cannot be only spaces"},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TfrmAdvanced Form;
    Form.LoadProfile(*P);
    R.Break(Form);
    // Created right before OK, so it records only the boxes this OK raises and answers them with
    // its timer.
    Boxes Answer;
    const bool Ok = Form.btnOKClick();
    // Accepted exactly when the row expects no box.
    EXPECT_EQ(Ok, R.Box.empty());
    if (R.Box.empty()) EXPECT_TRUE(Answer.Texts.empty());
    else EXPECT_EQ(Answer.Texts, std::vector<std::string>{R.Box});
  }
}

TEST_F(Advanced, RenameThroughTheDialogMovesTheFile) {
  auto P = Saved("before");
  {
    TfrmAdvanced Form;
    Form.LoadProfile(*P);
    Form.edtProfileName->setText("after");
    ASSERT_TRUE(Form.btnOKClick());
    Form.StoreProfile();
  }
  P->Save();
  // The profile carries the new name once it is saved.
  EXPECT_EQ(P->Name(), "after");
  ProfileManager().FindProfiles(GetProfileFolder());
  // The old name is gone after a rescan, so the file moved instead of being copied.
  EXPECT_LT(ProfileManager().IndexOfName("before"), 0);
  EXPECT_NE(Reload("after"), nullptr);
}

TEST_F(Advanced, DeleteAsksAndEndsWithAbort) {
  auto P = Saved("gone");
  using Case = std::pair<QMessageBox::StandardButton, int>;
  // No on the confirmation leaves the dialog open and ends in cancel; Yes deletes and ends in
  // abort.
  for (auto [Answer, Expected] : {Case{QMessageBox::No, mrCancel}, Case{QMessageBox::Yes, mrAbort}}) {
    Boxes Boxes(Answer);
    // Execute runs a modal loop, so the click is scheduled on a timer that fires inside it, while
    // Boxes answers the confirmation.
    QTimer::singleShot(50, [] {
      auto* F = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!F) return;
      F->findChild<QPushButton*>("btnDelete")->click();
      // After No the dialog is still open: cancel it.
      if (QApplication::activeModalWidget() == F) F->reject();
    });
    EXPECT_EQ(TfrmAdvanced::Execute(*P), Expected);
    // Exactly one confirmation per run, naming the profile.
    EXPECT_EQ(Boxes.Texts, std::vector<std::string>{"Are you sure you want to delete the profile: \"gone\"?"});
  }
}

TEST_F(Advanced, CharsetListOrderAndRecentHistory) {
  const auto& All = sftp::AvailableCharsets();
  // At least six sets are needed because All[5] is used below.
  ASSERT_GE(All.size(), 6U);
  // No recent character set: default, the "other" header, then every set.
  RecentCharsets.clear();
  {
    TfrmAdvanced Form;
    auto* C = Form.cmbRemoteCharset;
    EXPECT_EQ(C->maxVisibleItems(), 15);
    ASSERT_GE(C->count(), 2);
    EXPECT_EQ(C->itemText(0), SDefaultCharset);
    EXPECT_EQ(C->itemText(1), SOtherCharsets);
    // The two extra rows are the default entry and the header.
    EXPECT_EQ(C->count(), static_cast<int>(Form.Charsets().size()) + 2);
    // Every set can be chosen, and a chosen one heads the recent list at once.
    for (const auto& [Description, Name] : Form.Charsets()) {
      C->setCurrentIndex(C->findText(QString::fromStdString(Description)));
      Form.cmbRemoteCharsetCloseUp();
      EXPECT_EQ(C->currentText().toStdString(), Description);
      ASSERT_FALSE(RecentCharsets.empty());
      EXPECT_EQ(RecentCharsets.front(), Name);
      // The recent list never holds more than four names.
      EXPECT_LE(RecentCharsets.size(), 4U);
    }
    // Once something was chosen, row 1 becomes the recent header.
    EXPECT_EQ(C->itemText(1), SRecentCharsets);
    // Choosing a header goes back to what was selected.
    const QString Before = C->currentText();
    C->setCurrentIndex(C->findText(SRecentCharsets));
    Form.cmbRemoteCharsetCloseUp();
    // A header row is not a choice, so the earlier selection comes back.
    EXPECT_EQ(C->currentText(), Before);
  }
  // Loading a profile whose set is not among the recent four puts it first and drops the oldest;
  // a name that is not offered leaves the list.
  RecentCharsets = {All[0].Name, All[1].Name, All[2].Name, All[3].Name, "no-such-charset"};
  auto P = Saved("charset", [&](TDriveProfile& P) { P.SetRemoteCharset(All[5].Name); });
  TfrmAdvanced Form;
  // Constructing the form already drops the unknown name, leaving All[0] to All[3].
  EXPECT_EQ(RecentCharsets.size(), 4U);
  Form.LoadProfile(*P);
  // All[5] goes first and All[3], the oldest, falls off the end.
  EXPECT_EQ(RecentCharsets, (std::vector<std::string>{All[5].Name, All[0].Name, All[1].Name, All[2].Name}));
  auto* C = Form.cmbRemoteCharset;
  EXPECT_EQ(C->itemText(1), SRecentCharsets);
  EXPECT_EQ(C->itemText(2).toStdString(), All[5].Description);
  // Rows 2 to 5 hold the four recent sets, so the other header is row 6.
  EXPECT_EQ(C->itemText(6), SOtherCharsets);
  EXPECT_EQ(C->currentText().toStdString(), All[5].Description);
  // The default stays "default".
  C->setCurrentIndex(0);
  Form.cmbRemoteCharsetCloseUp();
  Form.StoreProfile();
  // Row 0 stores the literal "default", not the name of any set.
  EXPECT_EQ(P->RemoteCharset(), "default");
}

}  // namespace
}  // namespace ferrodisk::test
