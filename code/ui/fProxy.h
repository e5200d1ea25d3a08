// "Proxy Settings": the kind, address and credentials of the proxy a profile connects through.
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace ferrodisk {

class TDriveProfile;
class TUpDown;

class TfrmProxy : public QDialog {
 public:
  explicit TfrmProxy(QWidget* Parent = nullptr);
  // Writes into the profile at once on OK; true on OK.
  static bool Execute(TDriveProfile& Profile, QWidget* Parent = nullptr);

  void LoadProfile(const TDriveProfile& Profile);
  void StoreProfile(TDriveProfile& Profile) const;
  // The port check of leaving the field and of OK; false after its balloon.
  bool CheckPort();

  QRadioButton* rbtSocks;
  QRadioButton* rbtHttp;
  QComboBox* cmbSocksVersion;
  QComboBox* cmbHttpAuth;
  QLineEdit* edtServer;
  QLineEdit* edtPort;
  TUpDown* btnPort;
  QLineEdit* edtUserName;
  QLineEdit* edtPassword;

 protected:

 private:
  void TypeChanged();
};

}  // namespace ferrodisk
