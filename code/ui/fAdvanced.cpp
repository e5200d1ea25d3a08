/*
 * Builds the "Advanced Settings" dialog for one drive profile and moves its values between the
 * profile and the widgets. Execute creates the form, LoadProfile copies the profile into the
 * widgets and keeps a pointer to it, and exec runs the dialog. OK closes the dialog only after
 * btnOKClick's checks pass, and only then does StoreProfile write the widgets back. The server
 * key, key policy and knocking sequence are edited as copies held in fields until StoreProfile;
 * the proxy sub-dialog writes the profile directly. FillCharsets and SelectCharset keep the
 * charset list in three sections, with up to four recently chosen charsets first.
 */
#include "ui/fAdvanced.h"

#include <langinfo.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "base/uResources.h"
#include "base/uSettings.h"
#include "base/uUtils.h"
#include "profiles/uProfiles.h"
#include "sftp/SftpCharset.h"
#include "ui/fKnockingRules.h"
#include "ui/fProxy.h"
#include "ui/fServerKeyInfo.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"

namespace ferrodisk {

namespace {

// Used by both the profile name's own exit check and the OK check, so the two show the same text.
constexpr char SNameRequired[] = "Profile name is required and cannot be only spaces";

// Wraps a new check box with Named, under its object name, and returns it typed as a check box.
QCheckBox* Check(const char* Name, const char* Text, QWidget* Parent) {
  return Named(new QCheckBox(Text, Parent), Name);
}

// Places the widgets side by side with no margins and a trailing stretch, so they pack to the left
// of their grid cell or layout row. The new container takes them over through its layout.
QWidget* Row(QWidget* Parent, std::initializer_list<QWidget*> Widgets) {
  auto* W = new QWidget(Parent);
  auto* L = new QHBoxLayout(W);
  L->setContentsMargins(0, 0, 0, 0);
  for (QWidget* Item : Widgets) L->addWidget(Item);
  L->addStretch();
  return W;
}

// A disabled label, so the hint reads greyed out next to the option it explains.
QLabel* Note(const char* Text, QWidget* Parent) {
  auto* L = new QLabel(Text, Parent);
  L->setEnabled(false);
  return L;
}

// A field of only spaces gives an empty string, which the name checks treat as no name at all.
std::string Trimmed(const QLineEdit* Edit) { return S(Edit->text().trimmed()); }

// Returns the position of the first entry that SameText finds equal to Name, or -1. For example,
// {"A", "B"} and "B" give 1.
int IndexOfName(const std::vector<std::string>& List, const std::string& Name) {
  for (std::size_t I = 0; I < List.size(); ++I)
    if (SameText(List[I], Name)) return static_cast<int>(I);
  return -1;
}

}  // namespace

// The tabs must be created before the signal loops below, because those loops use the edits and
// boxes that the Create*Tab methods assign.
TfrmAdvanced::TfrmAdvanced(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmAdvanced");
  setWindowTitle("Advanced Settings");
  setProperty(kHelpFileProperty, "pg_advancedsettings.htm");
  setWindowFlag(Qt::WindowContextHelpButtonHint, true);
  auto* NameGroup = Named(new QGroupBox(" Profile Name ", this), "grpProfileName");
  edtProfileName = Named(new QLineEdit(NameGroup), "edtProfileName");
  (new QVBoxLayout(NameGroup))->addWidget(edtProfileName);
  pgcAdvanced = Named(new QTabWidget(this), "pgcAdvanced");
  pgcAdvanced->addTab(CreateConnectionTab(), "Connection");
  pgcAdvanced->addTab(CreateProtocolTab(), "Protocol");
  pgcAdvanced->addTab(CreateDriveTab(), "Drive");
  btnDelete = Named(new QPushButton("Delete", this), "btnDelete");
  btnDelete->setAutoDefault(false);
  auto* Bottom = new QHBoxLayout;
  Bottom->addWidget(btnDelete);
  Bottom->addStretch();
  // OK closes the dialog only when every check passes. On a failure the error is shown and the
  // dialog stays open.
  Bottom->addWidget(OkCancelButtons(this, [this] {
    if (btnOKClick()) accept();
  }));
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(NameGroup);
  Layout->addWidget(pgcAdvanced);
  Layout->addLayout(Bottom);
  // A confirmed Delete ends the dialog with mrAbort through btnDeleteClick.
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  // Only these five edits get a check on leaving. The server path, custom root and start folder
  // are not checked here.
  for (QLineEdit* E : {edtProfileName, edtPort, edtTimeout, edtReconnectTimes, edtKeepAlive})
    CheckOnExit(E, [this, E] { CheckField(E); });
  // Any toggle re-runs UpdateEnabling, so a value widget always follows the box or radio button it
  // belongs to.
  for (QAbstractButton* B : std::initializer_list<QAbstractButton*>{cbxTimeout, cbxUseProxy, cbxUsePortKnocking, cbxReconnect,
                                                                    cbxKeepAlive, cbxUseServerPath, cbxUseCompression,
                                                                    cbxStartFolder, rbtHome, rbtRoot, rbtCustom})
    connect(B, &QAbstractButton::toggled, this, [this] { UpdateEnabling(); });
  // Fills the list once so the combo has items before any profile is loaded. LoadProfile's
  // SelectCharset then rebuilds it.
  FillCharsets();
  pgcAdvanced->setCurrentIndex(0);
  UpdateEnabling();
}

TfrmAdvanced::~TfrmAdvanced() = default;

// Each option sits in column 0 and its value widgets in column 1. The stretch on row 7 keeps the
// rows packed at the top.
QWidget* TfrmAdvanced::CreateConnectionTab() {
  auto* Tab = Named(new QWidget, "tabConnection");
  edtPort = NumericEdit("edtPort", Tab);
  udnPort = new TUpDown("udnPort", edtPort, 1, 65535, 22, Tab);
  cbxTimeout = Check("cbxTimeout", "Timeout:", Tab);
  edtTimeout = NumericEdit("edtTimeout", Tab);
  udnTimeout = new TUpDown("udnTimeout", edtTimeout, 5, 300, 30, Tab);
  cbxUseIPv6 = Check("cbxUseIPv6", "Use IPv6 addresses", Tab);
  cbxUseProxy = Check("cbxUseProxy", "Use proxy server", Tab);
  btnProxySettings = Named(new QPushButton("Proxy Settings...", Tab), "btnProxySettings");
  cbxUsePortKnocking = Check("cbxUsePortKnocking", "Use port knocking", Tab);
  btnKnockingSequence = Named(new QPushButton("Sequence...", Tab), "btnKnockingSequence");
  cbxReconnect = Check("cbxReconnect", "On drop try to reconnect", Tab);
  edtReconnectTimes = NumericEdit("edtReconnectTimes", Tab);
  udnReconnectTimes = new TUpDown("udnReconnectTimes", edtReconnectTimes, 1, 100, 5, Tab);
  cbxKeepAlive = Check("cbxKeepAlive", "Send keep-alive every", Tab);
  edtKeepAlive = NumericEdit("edtKeepAlive", Tab);
  udnKeepAlive = new TUpDown("udnKeepAlive", edtKeepAlive, 1, 120, 15, Tab);
  for (QLineEdit* E : {edtPort, edtTimeout, edtReconnectTimes, edtKeepAlive}) E->setMaximumWidth(70);
  // Keeps these buttons from becoming the dialog's default button when focused, so Enter in a
  // field is not taken by them.
  for (QPushButton* B : {btnProxySettings, btnKnockingSequence}) B->setAutoDefault(false);
  connect(btnProxySettings, &QPushButton::clicked, this, [this] { btnProxySettingsClick(); });
  connect(btnKnockingSequence, &QPushButton::clicked, this, [this] { btnKnockingSequenceClick(); });
  auto* G = new QGridLayout(Tab);
  G->addWidget(BuddyLabel("lblPort", "Port:", edtPort, Tab), 0, 0);
  G->addWidget(Row(Tab, {edtPort, udnPort}), 0, 1);
  G->addWidget(cbxTimeout, 1, 0);
  G->addWidget(Row(Tab, {edtTimeout, udnTimeout, new QLabel("seconds", Tab)}), 1, 1);
  G->addWidget(cbxUseIPv6, 2, 0, 1, 2);
  G->addWidget(cbxUseProxy, 3, 0);
  G->addWidget(Row(Tab, {btnProxySettings}), 3, 1);
  G->addWidget(cbxUsePortKnocking, 4, 0);
  G->addWidget(Row(Tab, {btnKnockingSequence}), 4, 1);
  G->addWidget(cbxReconnect, 5, 0);
  G->addWidget(Row(Tab, {edtReconnectTimes, udnReconnectTimes, new QLabel("times", Tab)}), 5, 1);
  G->addWidget(cbxKeepAlive, 6, 0);
  G->addWidget(Row(Tab, {edtKeepAlive, udnKeepAlive, new QLabel("minutes", Tab)}), 6, 1);
  G->setRowStretch(7, 1);
  return Tab;
}

QWidget* TfrmAdvanced::CreateProtocolTab() {
  auto* Tab = Named(new QWidget, "tabProtocol");
  cbxV2 = Check("cbxV2", "2", Tab);
  cbxV3 = Check("cbxV3", "3", Tab);
  cbxV4 = Check("cbxV4", "4", Tab);
  cbxV5 = Check("cbxV5", "5", Tab);
  cbxV6 = Check("cbxV6", "6", Tab);
  btnServerKey = Named(new QPushButton("Server Key Info...", Tab), "btnServerKey");
  btnServerKey->setAutoDefault(false);
  connect(btnServerKey, &QPushButton::clicked, this, [this] { btnServerKeyClick(); });
  cbxCompatibilityMode = Check("cbxCompatibilityMode", "Compatibility mode", Tab);
  cbxUseServerPath = Check("cbxUseServerPath", "Use custom path for SFTP server:", Tab);
  edtServerPath = Named(new QLineEdit(Tab), "edtServerPath");
  edtServerPath->setPlaceholderText("(ex.: /usr/lib/sftp-server)");
  cmbRemoteCharset = Named(new QComboBox(Tab), "cmbRemoteCharset");
  cmbRemoteCharset->setMaxVisibleItems(15);
  // activated fires only when the user picks an item, not when code calls setCurrentIndex. The
  // index changes in SelectCharset and cmbRemoteCharsetCloseUp therefore do not call this handler
  // again.
  connect(cmbRemoteCharset, &QComboBox::activated, this, [this] { cmbRemoteCharsetCloseUp(); });
  cbxUseCompression = Check("cbxUseCompression", "Use compression; level:", Tab);
  trkCompressionLevel = Named(new QSlider(Qt::Horizontal, Tab), "trkCompressionLevel");
  // Levels 1 to 9. A page step of 1 makes each click on the track move a single level.
  trkCompressionLevel->setRange(1, 9);
  trkCompressionLevel->setTickPosition(QSlider::TicksBelow);
  trkCompressionLevel->setPageStep(1);
  cbxQuerySpace = Check("cbxQuerySpace", "Query for available space", Tab);
  cbxOpenFilesExclusively = Check("cbxOpenFilesExclusively", "Open files in exclusive mode on the server", Tab);
  auto* L = new QVBoxLayout(Tab);
  L->addWidget(Row(Tab, {new QLabel("Versions:", Tab), cbxV2, cbxV3, cbxV4, cbxV5, cbxV6}));
  L->addWidget(Row(Tab, {btnServerKey}));
  L->addWidget(Row(Tab, {cbxCompatibilityMode, Note("(slower, use in case of connection error)", Tab)}));
  L->addWidget(cbxUseServerPath);
  L->addWidget(edtServerPath);
  L->addWidget(BuddyLabel("lblRemoteCharset", "Charset for intl. characters in file names:", cmbRemoteCharset, Tab));
  L->addWidget(cmbRemoteCharset);
  L->addWidget(Row(Tab, {cbxUseCompression, trkCompressionLevel}));
  L->addWidget(cbxQuerySpace);
  L->addWidget(Row(Tab, {cbxOpenFilesExclusively, Note("(no sharing, SFTPv6 only)", Tab)}));
  L->addStretch();
  return Tab;
}

QWidget* TfrmAdvanced::CreateDriveTab() {
  auto* Tab = Named(new QWidget, "tabDrive");
  cmbDiskType = Named(new QComboBox(Tab), "cmbDiskType");
  // These items are replaced in LoadProfile, which drops "Folder" unless the profile already is a
  // folder drive.
  cmbDiskType->addItems({"Network", "Fixed", "Removable", "Folder"});
  cbxPublicDisk = Check("cbxPublicDisk", "Allow all local users to access the Drive", Tab);
  rbtHome = Named(new QRadioButton("User's home folder", Tab), "rbtHome");
  rbtRoot = Named(new QRadioButton("Server's root folder", Tab), "rbtRoot");
  rbtCustom = Named(new QRadioButton("Specified folder:", Tab), "rbtCustom");
  // The three choices sit in different rows: one group keeps them exclusive.
  auto* RootGroup = new QButtonGroup(Tab);
  for (QRadioButton* R : {rbtHome, rbtRoot, rbtCustom}) RootGroup->addButton(R);
  edtCustomRoot = Named(new QLineEdit(Tab), "edtCustomRoot");
  edtCustomRoot->setPlaceholderText("(ex.: /Incoming/Documents)");
  cbxStartFolder = Check("cbxStartFolder", "Folder to open on connect (empty = home folder):", Tab);
  edtStartFolder = Named(new QLineEdit(Tab), "edtStartFolder");
  edtStartFolder->setPlaceholderText("(ex.: \\Documents\\2011\\05)");
  cbxCacheFilesInfo = Check("cbxCacheFilesInfo", "Enable files information caching", Tab);
  cbxCacheFilesContent = Check("cbxCacheFilesContent", "Enable files content caching", Tab);
  cbxShowDotFiles = Check("cbxShowDotFiles", "Show files started with dot (ex.: .mailrc)", Tab);
  cbxUseRenameWorkaround = Check("cbxUseRenameWorkaround", "Rename existing target before moving", Tab);
  cbxReadOnly = Check("cbxReadOnly", "Read-only mode", Tab);
  cbxAllowSpecialFiles = Check("cbxAllowSpecialFiles", "Allow Windows special files", Tab);
  cbxCaseSensitiveFilenames = Check("cbxCaseSensitiveFilenames", "Handle case-sensitive filenames", Tab);
  cbxCaseSensitiveFilenames->setToolTip(
      "This setting makes sense only for SFTP server \r\nhosted on case-sensitive OS like Unix or Linux");
  cbxIgnoreFileTimeErrors = Check("cbxIgnoreFileTimeErrors", "Ignore file time errors", Tab);
  auto* L = new QVBoxLayout(Tab);
  L->addWidget(Row(Tab, {BuddyLabel("lblDiskType", "Drive Type:", cmbDiskType, Tab), cmbDiskType}));
  L->addWidget(cbxPublicDisk);
  L->addWidget(new QLabel("Root folder on the Server:", Tab));
  L->addWidget(Row(Tab, {rbtHome, rbtRoot}));
  L->addWidget(Row(Tab, {rbtCustom}));
  L->addWidget(edtCustomRoot);
  L->addWidget(cbxStartFolder);
  L->addWidget(edtStartFolder);
  for (QCheckBox* C : {cbxCacheFilesInfo, cbxCacheFilesContent, cbxShowDotFiles, cbxUseRenameWorkaround, cbxReadOnly})
    L->addWidget(C);
  L->addWidget(Row(Tab, {cbxAllowSpecialFiles, Note("(desktop.ini, autorun.inf, folder.jpg, etc.)", Tab)}));
  L->addWidget(cbxCaseSensitiveFilenames);
  L->addWidget(cbxIgnoreFileTimeErrors);
  L->addStretch();
  return Tab;
}

// Only an accepted dialog stores into the profile. mrAbort is passed through unchanged, and any
// other result, such as closing the window, counts as Cancel. Apart from the proxy sub-dialog, a
// Cancel or Delete leaves the profile as it was.
int TfrmAdvanced::Execute(TDriveProfile& Profile, QWidget* Parent) {
  TfrmAdvanced Form(Parent);
  Form.LoadProfile(Profile);
  const int Result = Form.exec();
  if (Result == mrAbort) return mrAbort;
  if (Result != QDialog::Accepted) return mrCancel;
  Form.StoreProfile();
  return mrOk;
}

void TfrmAdvanced::UpdateEnabling() {
  const auto Pair = [](bool On, std::initializer_list<QWidget*> Widgets) {
    for (QWidget* W : Widgets) W->setEnabled(On);
  };
  // For example, unchecking cbxTimeout disables edtTimeout and udnTimeout, and btnOKClick then
  // skips checking that edit.
  Pair(cbxTimeout->isChecked(), {edtTimeout, udnTimeout});
  Pair(cbxUseProxy->isChecked(), {btnProxySettings});
  Pair(cbxUsePortKnocking->isChecked(), {btnKnockingSequence});
  Pair(cbxReconnect->isChecked(), {edtReconnectTimes, udnReconnectTimes});
  Pair(cbxKeepAlive->isChecked(), {edtKeepAlive, udnKeepAlive});
  Pair(cbxUseServerPath->isChecked(), {edtServerPath});
  Pair(cbxUseCompression->isChecked(), {trkCompressionLevel});
  Pair(cbxStartFolder->isChecked(), {edtStartFolder});
  Pair(rbtCustom->isChecked(), {edtCustomRoot});
}

// ---- charsets -----------------------------------------------------------------------------------

void TfrmAdvanced::FillCharsets() {
  // FCharsets is built only on the first call. Later calls just rebuild the combo from it and
  // RecentCharsets.
  if (FCharsets.empty()) {
    for (const sftp::TSftpCharsetInfo& Info : sftp::AvailableCharsets())
      if (!SameText(Info.Name, "imap4-utf-7")) FCharsets.emplace_back(Info.Description, Info.Name);
    std::sort(FCharsets.begin(), FCharsets.end());
  }
  const auto Known = [this](const std::string& Name) {
    return std::any_of(FCharsets.begin(), FCharsets.end(), [&](const auto& C) { return SameText(C.second, Name); });
  };
  // RecentCharsets is kept outside the form. Names not in FCharsets are dropped from it, so every
  // recent entry has an item to show.
  std::erase_if(RecentCharsets, [&](const std::string& Name) { return !Known(Name); });
  // Resulting order: the default item, then the recent header and the recent descriptions in
  // recent order (only if any exist), then the other header and every remaining charset by
  // description. For example, recent {"KOI8-R"} puts KOI8-R's description in the third item.
  cmbRemoteCharset->clear();
  cmbRemoteCharset->addItem(SDefaultCharset);
  if (!RecentCharsets.empty()) {
    cmbRemoteCharset->addItem(SRecentCharsets);
    for (const std::string& Name : RecentCharsets)
      for (const auto& [Description, CharsetName] : FCharsets)
        if (SameText(CharsetName, Name)) cmbRemoteCharset->addItem(Q(Description));
  }
  cmbRemoteCharset->addItem(SOtherCharsets);
  for (const auto& [Description, Name] : FCharsets)
    if (IndexOfName(RecentCharsets, Name) < 0) cmbRemoteCharset->addItem(Q(Description));
}

void TfrmAdvanced::SelectCharset(const std::string& Name) {
  // "default" (as SameText matches it) selects the default item and leaves the recent list alone.
  // Any other name is resolved and moved to the front of the recent list, and the combo is rebuilt
  // only when that order changed.
  std::string Resolved;
  if (!SameText(Name, "default")) {
    Resolved = Name;
    const auto Find = [this](const std::string& N) {
      return std::find_if(FCharsets.begin(), FCharsets.end(), [&](const auto& C) { return SameText(C.second, N); });
    };
    auto It = Find(Name);
    // An unknown name stands for the system's own character set.
    if (It == FCharsets.end()) It = Find(nl_langinfo(CODESET));
    if (It != FCharsets.end()) Resolved = It->second;
    const int At = IndexOfName(RecentCharsets, Resolved);
    if (At < 0) {
      RecentCharsets.insert(RecentCharsets.begin(), Resolved);
      // The recent list holds at most four names. For example, {A,B,C,D} plus E becomes {E,A,B,C}.
      if (RecentCharsets.size() > 4) RecentCharsets.erase(RecentCharsets.begin() + 4);
      FillCharsets();
    } else if (At > 0) {
      RecentCharsets.erase(RecentCharsets.begin() + At);
      RecentCharsets.insert(RecentCharsets.begin(), Resolved);
      FillCharsets();
    }
  }
  QString Text = SDefaultCharset;
  if (!Resolved.empty())
    for (const auto& [Description, CharsetName] : FCharsets)
      if (SameText(CharsetName, Resolved)) Text = Q(Description);
  const int Index = cmbRemoteCharset->findText(Text, Qt::MatchExactly);
  // findText returns -1 when the description is missing, which maps to index 0, the default item.
  cmbRemoteCharset->setCurrentIndex(std::max(Index, 0));
  // Remembered so that picking a section header can be undone in cmbRemoteCharsetCloseUp.
  FCharsetIndex = cmbRemoteCharset->currentIndex();
}

void TfrmAdvanced::cmbRemoteCharsetCloseUp() {
  // The headers are not choices: picking one puts back the item selected before. A real charset
  // goes through SelectCharset, which may reorder and rebuild the list and then finds the item
  // again by its description.
  const QString Text = cmbRemoteCharset->currentText();
  if (Text == SRecentCharsets || Text == SOtherCharsets) {
    cmbRemoteCharset->setCurrentIndex(FCharsetIndex);
    return;
  }
  if (Text == SDefaultCharset) {
    FCharsetIndex = cmbRemoteCharset->currentIndex();
    return;
  }
  SelectCharset(CharsetNameOf(Text));
}

std::string TfrmAdvanced::CharsetNameOf(const QString& Description) const {
  // Returns the name of the first charset whose description equals the text. Anything else,
  // including the default item and the headers, gives "default", which StoreProfile relies on for
  // the default item.
  for (const auto& [D, Name] : FCharsets)
    if (Q(D) == Description) return Name;
  return "default";
}

// ---- load and store -----------------------------------------------------------------------------

void TfrmAdvanced::LoadProfile(TDriveProfile& Profile) {
  // The profile must outlive the form: StoreProfile, btnOKClick, btnDeleteClick and the
  // sub-dialogs all reach it through FProfile.
  FProfile = &Profile;
  edtProfileName->setText(Q(Profile.Name()));
  udnPort->SetPosition(Profile.Port());
  // A timeout of 0 means off. The up-down then keeps its own starting position, and StoreProfile
  // writes 0 back while the box stays unchecked.
  cbxTimeout->setChecked(Profile.Timeout() != 0);
  if (Profile.Timeout() != 0) udnTimeout->SetPosition(Profile.Timeout());
  cbxUseIPv6->setChecked(Profile.UseIPv6());
  cbxUseProxy->setChecked(Profile.ProxyEnabled());
  cbxReconnect->setChecked(Profile.ReconnectEnabled());
  udnReconnectTimes->SetPosition(Profile.ReconnectAttempts());
  cbxKeepAlive->setChecked(Profile.KeepAliveEnabled());
  udnKeepAlive->SetPosition(Profile.KeepAliveInterval());
  cbxUsePortKnocking->setChecked(Profile.UsePortKnocking());
  // Copied, so the knocking sub-dialog edits only the form's copy until StoreProfile.
  FKnockingSequence = Profile.PortKnockingSequence();
  QCheckBox* Versions[] = {cbxV2, cbxV3, cbxV4, cbxV5, cbxV6};
  // Box index V - 2 maps version 2 to cbxV2, up to version 6 to cbxV6.
  for (int V = 2; V <= 6; ++V) Versions[V - 2]->setChecked(Profile.Versions().Contains(V));
  SelectCharset(Profile.RemoteCharset());
  cbxUseCompression->setChecked(Profile.CompressionEnabled());
  trkCompressionLevel->setValue(Profile.CompressionLevel());
  cbxQuerySpace->setChecked(Profile.QuerySpaceEnabled());
  cbxOpenFilesExclusively->setChecked(Profile.OpenFilesExclusively());
  cbxCompatibilityMode->setChecked(Profile.CompatibilityMode());
  cbxUseServerPath->setChecked(Profile.UseServerPath());
  edtServerPath->setText(Q(Profile.ServerPath()));
  // Any policy other than skpAcceptAny loads as false and is written back as skpTrustedOnly.
  FAcceptAnyKey = Profile.ServerKeyPolicy() == skpAcceptAny;
  FKey.reset();
  // Only the key at index 0 of the store is copied into FKey.
  if (!Profile.ServerKey().IsEmpty()) FKey = std::make_unique<sftp::PublicKey>(Profile.ServerKey().Key(0));
  const bool Folder = Profile.DriveType() == dtFolder;
  cmbDiskType->clear();
  cmbDiskType->addItems({"Network", "Fixed", "Removable", "Folder"});
  // The "Folder" item is offered only to a profile that already is one, and then the type and
  // public settings are locked. Otherwise the item is removed: Fixed maps to 1, Removable to 2 and
  // any other type to 0 (Network).
  if (Folder) {
    cmbDiskType->setCurrentIndex(3);
  } else {
    cmbDiskType->removeItem(3);
    cmbDiskType->setCurrentIndex(Profile.DriveType() == dtFixed ? 1 : Profile.DriveType() == dtRemovable ? 2 : 0);
  }
  cmbDiskType->setEnabled(!Folder);
  // A folder drive always shows the public box checked.
  cbxPublicDisk->setChecked(Folder || Profile.PublicDrive());
  cbxPublicDisk->setEnabled(!Folder);
  edtCustomRoot->clear();
  if (SameText(Profile.RootFolder(), "home")) {
    rbtHome->setChecked(true);
  } else if (SameText(Profile.RootFolder(), "root")) {
    rbtRoot->setChecked(true);
  } else {
    rbtCustom->setChecked(true);
    edtCustomRoot->setText(Q(Profile.RootFolder()));
  }
  cbxStartFolder->setChecked(Profile.OpenExplorer());
  edtStartFolder->setText(Q(Profile.StartFolder()));
  cbxCacheFilesInfo->setChecked(Profile.CacheFileInfo());
  cbxCacheFilesContent->setChecked(Profile.CacheFileContent());
  cbxShowDotFiles->setChecked(Profile.ShowDotFiles());
  cbxUseRenameWorkaround->setChecked(Profile.UseRenameWorkaround());
  cbxReadOnly->setChecked(Profile.ReadOnly());
  cbxAllowSpecialFiles->setChecked(Profile.AllowSpecialFiles());
  // The box is enabled unless the server was tested and found not case-sensitive. When disabled it
  // shows unchecked, and StoreProfile leaves the profile's value as it was.
  cbxCaseSensitiveFilenames->setEnabled(!Profile.FileNamesTested() || Profile.FileNamesCaseSensitive());
  cbxCaseSensitiveFilenames->setChecked(cbxCaseSensitiveFilenames->isEnabled() && Profile.FileNamesHandleCase());
  cbxIgnoreFileTimeErrors->setChecked(Profile.FileTimesIgnoreErrors());
  UpdateEnabling();
}

void TfrmAdvanced::StoreProfile() {
  // Needs LoadProfile first, because FProfile is dereferenced without a check. Values go straight
  // from the widgets, so disabled widgets still store what they show, unless a line below tests
  // isEnabled.
  TDriveProfile& P = *FProfile;
  P.SetPort(udnPort->Position());
  P.SetTimeout(static_cast<std::uint16_t>(cbxTimeout->isChecked() ? udnTimeout->Position() : 0));
  P.SetUseIPv6(cbxUseIPv6->isChecked());
  P.SetProxyEnabled(cbxUseProxy->isChecked());
  P.SetReconnectEnabled(cbxReconnect->isChecked());
  P.SetReconnectAttempts(static_cast<std::uint8_t>(udnReconnectTimes->Position()));
  P.SetKeepAliveEnabled(cbxKeepAlive->isChecked());
  P.SetKeepAliveInterval(static_cast<std::uint8_t>(udnKeepAlive->Position()));
  // The sequence is stored even when knocking is off, so it is kept for the next time knocking is
  // turned on.
  P.SetPortKnockingSequence(FKnockingSequence);
  P.SetUsePortKnocking(cbxUsePortKnocking->isChecked());
  TSftpVersions Versions;
  const QCheckBox* Boxes[] = {cbxV2, cbxV3, cbxV4, cbxV5, cbxV6};
  for (int V = 2; V <= 6; ++V)
    if (Boxes[V - 2]->isChecked()) Versions.Include(V);
  P.SetVersions(Versions);
  P.SetRemoteCharset(CharsetNameOf(cmbRemoteCharset->currentText()));
  P.SetCompressionEnabled(cbxUseCompression->isChecked());
  P.SetCompressionLevel(static_cast<std::uint8_t>(trkCompressionLevel->value()));
  // Ticking the box again after the server said no asks the server once more.
  if (!P.QuerySpaceSupported() && !P.QuerySpaceEnabled() && cbxQuerySpace->isChecked()) P.SetQuerySpaceSupported(true);
  P.SetQuerySpaceEnabled(cbxQuerySpace->isChecked());
  P.SetOpenFilesExclusively(cbxOpenFilesExclusively->isChecked());
  P.SetCompatibilityMode(cbxCompatibilityMode->isChecked());
  P.SetServerKeyPolicy(FAcceptAnyKey ? skpAcceptAny : skpTrustedOnly);
  sftp::PublicKeyStore& Keys = P.ServerKey();
  // With FKey set, the store must hold exactly that one key; without it, the store must be empty.
  // Only a mismatch replaces the store and marks the profile changed. For example, two stored keys
  // with FKey first give Count 2, so the store is cut down to FKey alone.
  const bool SameKeys = FKey ? Keys.Count() == 1 && Keys.IndexOf(*FKey) == 0 : Keys.IsEmpty();
  if (!SameKeys) {
    Keys.Clear();
    if (FKey) Keys.Add(*FKey);
    P.MarkChanged();
  }
  P.SetUseServerPath(cbxUseServerPath->isChecked());
  P.SetServerPath(Trimmed(edtServerPath));
  // "Folder" matches none of these tests, so a folder profile keeps its drive type.
  const QString Type = cmbDiskType->currentText();
  if (Type == "Network") P.SetDriveType(dtNetwork);
  else if (Type == "Fixed") P.SetDriveType(dtFixed);
  else if (Type == "Removable") P.SetDriveType(dtRemovable);
  // Disabled only for folder drives, so their public flag is not overwritten.
  if (cbxPublicDisk->isEnabled()) P.SetPublicDrive(cbxPublicDisk->isChecked());
  P.SetRootFolder(rbtHome->isChecked() ? "home" : rbtRoot->isChecked() ? "root" : S(edtCustomRoot->text()));
  P.SetOpenExplorer(cbxStartFolder->isChecked());
  P.SetStartFolder(S(edtStartFolder->text()));
  P.SetCacheFileInfo(cbxCacheFilesInfo->isChecked());
  P.SetCacheFileContent(cbxCacheFilesContent->isChecked());
  P.SetShowDotFiles(cbxShowDotFiles->isChecked());
  P.SetUseRenameWorkaround(cbxUseRenameWorkaround->isChecked());
  P.SetReadOnly(cbxReadOnly->isChecked());
  P.SetAllowSpecialFiles(cbxAllowSpecialFiles->isChecked());
  if (cbxCaseSensitiveFilenames->isEnabled()) P.SetFileNamesHandleCase(cbxCaseSensitiveFilenames->isChecked());
  P.SetFileTimesIgnoreErrors(cbxIgnoreFileTimeErrors->isChecked());
  // The rename comes last, through the owning manager or else ProfileManager(). If it fails, the
  // error is shown, the other settings stay stored and Execute still returns mrOk.
  const std::string NewName = Trimmed(edtProfileName);
  if (NewName != P.Name()) {
    try {
      TDriveProfileManager* Owner = P.Owner();
      (Owner ? *Owner : ProfileManager()).RenameProfile(P, NewName);
    } catch (const std::exception& E) {
      ShowError(this, FormatText("Failed to rename the profile. Reason:\r\n%s", {E.what()}));
    }
  }
}

// ---- checks -------------------------------------------------------------------------------------

bool TfrmAdvanced::CheckField(QLineEdit* Edit) {
  // Each edit other than the name and port is matched to its up-down. Any edit outside this list
  // is checked against udnKeepAlive, so callers pass only the five registered edits.
  // InvalidValue's result is returned when the value is bad.
  if (Edit == edtProfileName) return !Trimmed(Edit).empty() || InvalidValue(Edit, SNameRequired);
  if (Edit == edtPort) return CheckPortField(Edit);
  const TUpDown* U = Edit == edtTimeout ? udnTimeout : Edit == edtReconnectTimes ? udnReconnectTimes : udnKeepAlive;
  return U->InRange() ||
         InvalidValue(Edit, FormatText("The value must be between %s and %s",
                                       {std::to_string(U->Min()), std::to_string(U->Max())}));
}

bool TfrmAdvanced::btnOKClick() {
  // A value typed and confirmed with Enter never left its field: checked here as on leaving.
  for (QLineEdit* E : {edtPort, edtTimeout, edtReconnectTimes, edtKeepAlive})
    if (E->isEnabled() && !CheckField(E)) {
      // All four numeric edits are on the Connection tab, index 0.
      pgcAdvanced->setCurrentIndex(0);
      return false;
    }
  const auto Fail = [this](const std::string& Text, QWidget* Focus) {
    ShowError(this, Text);
    if (Focus) Focus->setFocus();
    return false;
  };
  const std::string Name = Trimmed(edtProfileName);
  if (Name.empty()) return Fail(SNameRequired, edtProfileName);
  // The uniqueness test is skipped when the name is unchanged or SameProfileName treats it as the
  // old name, so a profile is never reported as clashing with itself.
  if (Name != FProfile->Name() && !SameProfileName(Name, FProfile->Name())) {
    const TDriveProfileManager* Owner = FProfile->Owner();
    if (!(Owner ? *Owner : ProfileManager()).IsUniqueName(Name))
      return Fail("Profile with the specified name already exists", edtProfileName);
  }
  if (cbxUsePortKnocking->isChecked() && FKnockingSequence.empty())
    return Fail("No port knocking rules specified. You have to provide at least one port number.", nullptr);
  if (!cbxV2->isChecked() && !cbxV3->isChecked() && !cbxV4->isChecked() && !cbxV5->isChecked() && !cbxV6->isChecked())
    return Fail("At least one SFTP protocol version has to be specified", nullptr);
  if (rbtCustom->isChecked() && edtCustomRoot->text().isEmpty()) {
    // Index 2 is the Drive tab, where edtCustomRoot sits, so the focus can reach it.
    pgcAdvanced->setCurrentIndex(2);
    return Fail("You must specify a folder name on the server to be the root of the drive", edtCustomRoot);
  }
  return true;
}

void TfrmAdvanced::btnDeleteClick() {
  // done(mrAbort) makes exec return 3, which Execute passes on without storing. Nothing here
  // deletes the profile.
  if (ShowQuestion(this, FormatText("Are you sure you want to delete the profile: \"%s\"?", {FProfile->Name()})) == mrYes)
    done(mrAbort);
}

// ---- sub-dialogs --------------------------------------------------------------------------------

void TfrmAdvanced::btnServerKeyClick() {
  // The sub-dialog gets FKey and FAcceptAnyKey, which StoreProfile later compares with and writes
  // into the profile. Without a profile, the name passed is empty.
  TfrmServerKeyInfo::Execute(FProfile ? FProfile->Name() : std::string(), FKey, FAcceptAnyKey, this);
}

// Works on FKnockingSequence, so the profile changes only on OK, and the knocking check in
// btnOKClick sees the edited sequence.
void TfrmAdvanced::btnKnockingSequenceClick() { TfrmKnockingRules::Execute(FKnockingSequence, this); }

// The proxy values go into the profile at once; whether the proxy is used is stored on OK here.
void TfrmAdvanced::btnProxySettingsClick() { TfrmProxy::Execute(*FProfile, this); }

}  // namespace ferrodisk
