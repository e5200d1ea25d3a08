// The PIN prompt of a key on a security token or smart card. The PIN is tried against the real
// token 700 ms after the last key stroke (and when the field is left), so the user sees at once
// whether the token is there, the PIN is right and the key is on it.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;
class QTimer;

namespace ferrodisk {

namespace sftp {
class TPkcs11Library;
class TSlotMonitor;
}  // namespace sftp

class TEllipsisLabel;

class TfrmTokenPassword : public QDialog {
 public:
  explicit TfrmTokenPassword(QWidget* Parent = nullptr);
  ~TfrmTokenPassword() override;

  // Fills edtToken and edtKey from the token (FTokenFound, FKeyFound).
  void VerifyToken();
  // OK: refuses with an error box while the token or the key is not found.
  void btnOKClick();

  const std::string& KeyID() const noexcept { return FKeyID; }
  void SetKeyID(const std::string& Value) { FKeyID = Value; }
  const std::string& KeyLabel() const noexcept { return FKeyLabel; }
  void SetKeyLabel(const std::string& Value) { FKeyLabel = Value; }
  const std::string& TokenModel() const noexcept { return FTokenModel; }
  void SetTokenModel(const std::string& Value) { FTokenModel = Value; }
  const std::string& TokenSerial() const noexcept { return FTokenSerial; }
  void SetTokenSerial(const std::string& Value) { FTokenSerial = Value; }
  std::string PKCS11Library() const;
  void SetPKCS11Library(const std::string& Value);
  bool TokenFound() const noexcept { return FTokenFound; }
  bool KeyFound() const noexcept { return FKeyFound; }

  TEllipsisLabel* txtProfile;
  TEllipsisLabel* txtServer;
  QLineEdit* edtUserName;
  QLineEdit* edtLibrary;
  QLineEdit* edtToken;
  QLineEdit* edtPIN;
  QCheckBox* cbxSavePIN;
  QLineEdit* edtKey;
  QTimer* tmrPinEntering;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  bool OpenStorage();
  void KeyNotFound();

  bool FKeyFound = false;
  bool FTokenFound = false;
  std::string FKeyID;
  std::string FKeyLabel;
  std::string FTokenModel;
  std::string FTokenSerial;
  std::shared_ptr<sftp::TPkcs11Library> TokenStorage;
  std::unique_ptr<sftp::TSlotMonitor> FMonitor;
};

// True on OK; then UserName, PIN and SavePIN hold the dialog's values. KeyID is the key's MD5
// fingerprint as the profile keeps it, KeyLabel its name.
bool ShowTokenPINDialog(const std::string& Profile, const std::string& Server, const std::string& TokenLibrary,
                        const std::string& TokenModel, const std::string& TokenSerial, const std::string& KeyID,
                        const std::string& KeyLabel, std::string& UserName, std::string& PIN, bool& SavePIN,
                        QWidget* Parent = nullptr);

}  // namespace ferrodisk
