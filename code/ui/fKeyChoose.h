// "Select SSH Key": the user's key for key-based login, chosen ahead of any connection: the
// authentication agent, a key file, or a key on a security token or smart card (PKCS#11).
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "sftp/Pkcs11.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace ferrodisk {

class TDriveProfile;

// One key of the token list: its identifier (upper-case hex) and MD5 fingerprint text.
struct TKeyInfo {
  std::string ID;
  std::string Fingerprint;
};

// The label of a token key, its certificate's names, or its algorithm and size; with the MD5
// fingerprint in parentheses unless LabelOnly (then the fingerprint alone when it has no name).
std::string KeyDisplayName(const sftp::TTokenKey& Key, bool LabelOnly);

class TfrmKeyChoose : public QDialog {
 public:
  explicit TfrmKeyChoose(QWidget* Parent = nullptr);
  ~TfrmKeyChoose() override;
  // True on OK, with the choice written into Profile; Cancel changes nothing.
  bool Execute(TDriveProfile& Profile);

  void LoadFrom(const TDriveProfile& Profile);
  // OK's checks: false after an error box (the dialog stays open).
  bool ValidateChoice();
  void SaveTo(TDriveProfile& Profile);
  // The browse buttons after their file dialog.
  void SelectKeyFile(const std::string& FileName);
  void SelectLibrary(const std::string& FileName);
  void UpdateSourceControls();
  void FillTokens(bool SelectSaved);
  void FillKeys(bool SelectSaved);
  void SlotEvent(CK_SLOT_ID Slot, bool Inserted);
  const std::vector<TKeyInfo>& KeysMap() const noexcept { return FKeysMap; }

  QRadioButton* rbtAgent;
  QRadioButton* rbtFile;
  QLabel* lblFileName;
  QLineEdit* edtFileName;
  QPushButton* btnFileBrowse;
  QLabel* lblFilePassword;
  QLineEdit* edtFilePassword;
  QCheckBox* cbxSavePassword;
  QRadioButton* rbtToken;
  QLabel* lblLibraryName;
  QLineEdit* edtLibraryName;
  QPushButton* btnLibraryBrowse;
  QLabel* lblToken;
  QComboBox* cmbToken;
  QLabel* lblTokenPIN;
  QLineEdit* edtTokenPIN;
  QCheckBox* cbxSavePIN;
  QLabel* lblKey;
  QComboBox* cmbKey;
  QFileDialog* dlgOpenKeyFile;
  QFileDialog* dlgSelectLibrary;
  QTimer* tmrPinEntering;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  bool OpenLibrary(bool Quiet);
  void CloseLibrary();
  const sftp::TTokenSlot* SelectedSlot();
  void PinEntered();
  void SetTokenHint(const QString& Hint);
  void SetKeyHint(const QString& Hint);
  QString KeyNotFoundHint() const;

  bool FKeyChanged = false;
  bool FPinChanged = false;
  bool FTokenChanged = false;
  std::string FKeyFingerprint;
  std::string FKeyID;
  std::string FKeyLabel;
  std::string FTokenModel;
  std::string FTokenSerial;
  std::vector<TKeyInfo> FKeysMap;
  std::vector<sftp::TTokenSlot> FSlots;  // what cmbToken lists, by the items' slot ids
  std::shared_ptr<sftp::TPkcs11Library> TokenStorage;
  std::unique_ptr<sftp::TSlotMonitor> FMonitor;
};

}  // namespace ferrodisk
