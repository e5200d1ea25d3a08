// "Advanced Settings": every option of one profile the main window does not show, on the tabs
// "Connection", "Protocol" and "Drive"; renames the profile and asks for its deletion.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "sftp/PublicKey.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;

namespace ferrodisk {

class TDriveProfile;
class TUpDown;

// Results of Execute beyond accepted and rejected.
inline constexpr int mrAbort = 3;

class TfrmAdvanced : public QDialog {
 public:
  explicit TfrmAdvanced(QWidget* Parent = nullptr);
  ~TfrmAdvanced() override;
  // 1 (OK: stored into the profile), 2 (Cancel) or mrAbort (Delete confirmed, nothing stored).
  static int Execute(TDriveProfile& Profile, QWidget* Parent = nullptr);

  void LoadProfile(TDriveProfile& Profile);
  void StoreProfile();
  // The OK checks in order; false after showing the first failure's error box.
  bool btnOKClick();
  void btnDeleteClick();
  // The check a field runs when it loses the focus; false after its balloon.
  bool CheckField(QLineEdit* Edit);
  void SelectCharset(const std::string& Name);
  void cmbRemoteCharsetCloseUp();
  void UpdateEnabling();
  const std::string& KnockingSequence() const noexcept { return FKnockingSequence; }
  void SetKnockingSequence(const std::string& Value) { FKnockingSequence = Value; }
  bool AcceptAnyKey() const noexcept { return FAcceptAnyKey; }
  const sftp::PublicKey* Key() const noexcept { return FKey.get(); }
  // Description and name of every offered character set, sorted by description.
  const std::vector<std::pair<std::string, std::string>>& Charsets() const noexcept { return FCharsets; }

  QTabWidget* pgcAdvanced;
  QLineEdit* edtProfileName;
  QPushButton* btnDelete;
  // Connection
  QLineEdit* edtPort;
  TUpDown* udnPort;
  QCheckBox* cbxTimeout;
  QLineEdit* edtTimeout;
  TUpDown* udnTimeout;
  QCheckBox* cbxUseIPv6;
  QCheckBox* cbxUseProxy;
  QPushButton* btnProxySettings;
  QCheckBox* cbxUsePortKnocking;
  QPushButton* btnKnockingSequence;
  QCheckBox* cbxReconnect;
  QLineEdit* edtReconnectTimes;
  TUpDown* udnReconnectTimes;
  QCheckBox* cbxKeepAlive;
  QLineEdit* edtKeepAlive;
  TUpDown* udnKeepAlive;
  // Protocol
  QCheckBox* cbxV2;
  QCheckBox* cbxV3;
  QCheckBox* cbxV4;
  QCheckBox* cbxV5;
  QCheckBox* cbxV6;
  QPushButton* btnServerKey;
  QCheckBox* cbxCompatibilityMode;
  QCheckBox* cbxUseServerPath;
  QLineEdit* edtServerPath;
  QComboBox* cmbRemoteCharset;
  QCheckBox* cbxUseCompression;
  QSlider* trkCompressionLevel;
  QCheckBox* cbxQuerySpace;
  QCheckBox* cbxOpenFilesExclusively;
  // Drive
  QComboBox* cmbDiskType;
  QCheckBox* cbxPublicDisk;
  QRadioButton* rbtHome;
  QRadioButton* rbtRoot;
  QRadioButton* rbtCustom;
  QLineEdit* edtCustomRoot;
  QCheckBox* cbxStartFolder;
  QLineEdit* edtStartFolder;
  QCheckBox* cbxCacheFilesInfo;
  QCheckBox* cbxCacheFilesContent;
  QCheckBox* cbxShowDotFiles;
  QCheckBox* cbxUseRenameWorkaround;
  QCheckBox* cbxReadOnly;
  QCheckBox* cbxAllowSpecialFiles;
  QCheckBox* cbxCaseSensitiveFilenames;
  QCheckBox* cbxIgnoreFileTimeErrors;

 private:
  QWidget* CreateConnectionTab();
  QWidget* CreateProtocolTab();
  QWidget* CreateDriveTab();
  void FillCharsets();
  void btnServerKeyClick();
  void btnKnockingSequenceClick();
  void btnProxySettingsClick();
  std::string CharsetNameOf(const QString& Description) const;

  bool FAcceptAnyKey = false;
  std::vector<std::pair<std::string, std::string>> FCharsets;
  std::unique_ptr<sftp::PublicKey> FKey;
  std::string FKnockingSequence;
  TDriveProfile* FProfile = nullptr;
  int FCharsetIndex = 0;  // the item selected when the list dropped down
};

// The texts of the charset list's fixed items.
inline constexpr char SDefaultCharset[] = "[Default Charset]";
inline constexpr char SRecentCharsets[] = "---------- recent charsets ----------";
inline constexpr char SOtherCharsets[] = "---------- other charsets ----------";

}  // namespace ferrodisk
