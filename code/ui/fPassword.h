// The password prompt of a connection, also used for the proxy's password.
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace ferrodisk {

class TEllipsisLabel;

class TfrmPassword : public QDialog {
 public:
  explicit TfrmPassword(QWidget* Parent = nullptr);

  TEllipsisLabel* txtProfile;
  QLabel* lblServer;
  TEllipsisLabel* txtServer;
  QLabel* lblUserName;
  QLineEdit* edtUserName;
  QLineEdit* edtPassword;
  QCheckBox* cbxSavePassword;
};

// True on OK; then UserName, Password and SavePassword hold the dialog's values. On Cancel they
// are left as they were and SavePassword is false.
bool ShowPasswordDialog(const std::string& Profile, const std::string& Server, std::string& UserName,
                        std::string& Password, bool& SavePassword, QWidget* Parent = nullptr);
// The same for the proxy: "Proxy:" names the proxy's address.
bool ShowProxyPasswordDialog(const std::string& Profile, const std::string& Server, std::string& UserName,
                             std::string& Password, bool& SavePassword, QWidget* Parent = nullptr);

}  // namespace ferrodisk
