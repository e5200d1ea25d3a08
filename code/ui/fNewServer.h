// "New Profile": the name and server address of a profile to create, checked before it is made.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

class QLineEdit;

namespace ferrodisk {

class TfrmNewServer : public QDialog {
 public:
  explicit TfrmNewServer(QWidget* Parent = nullptr);
  // True on OK with the name as typed, the host part of the address (not converted) and the
  // port (22 without one); on Cancel the texts are empty.
  static bool Execute(std::string& ProfileName, std::string& ServerAddress, std::uint16_t& Port,
                      QWidget* Parent = nullptr);
  // The OK checks in order; false after the first failure's box (or a No to the question).
  bool btnOKClick();

  QLineEdit* edtProfileName;
  QLineEdit* edtServerAddress;
};

// Whether a host name (already in its ASCII form) resolves; the system's resolver unless
// replaced. Returns the previous one; an empty function restores the system's.
using TNameResolver = std::function<bool(const std::string& Host)>;
TNameResolver SetNameResolver(TNameResolver Resolver);

}  // namespace ferrodisk
