// The key file's passphrase prompt (and the user name a key login needs).
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLineEdit;

namespace ferrodisk {

class TEllipsisLabel;

class TfrmFilePassword : public QDialog {
 public:
  explicit TfrmFilePassword(QWidget* Parent = nullptr);
  void Init(const std::string& Profile, const std::string& Server, const std::string& KeyFile, bool NeedKeyPassword,
            const std::string& UserName, const std::string& Password);
  // OK: closes only when the key loads with the passphrase; else an error box and it stays.
  void btnOKClick();

  TEllipsisLabel* txtProfile;
  TEllipsisLabel* txtServer;
  QLineEdit* edtUserName;
  QLineEdit* edtKeyFile;
  QLineEdit* edtPassword;
  QCheckBox* cbxSavePassword;

 private:
  void RetypePassword();
  bool FNeedKeyPassword = true;
};

// True on OK. UserName always takes the dialog's value; Password and SavePassword only when the
// key needs a passphrase (an unencrypted key gives no password back).
bool ShowFilePasswordDialog(const std::string& Profile, const std::string& Server, const std::string& KeyFile,
                            bool NeedKeyPassword, std::string& UserName, std::string& Password, bool& SavePassword,
                            QWidget* Parent = nullptr);

}  // namespace ferrodisk
