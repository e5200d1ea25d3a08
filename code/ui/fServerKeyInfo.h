// "Server Key Info": the profile's trusted server key; import one from a public-key file,
// export it, clear it, or accept any key.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "sftp/PublicKey.h"
#include "ui/uKeyDetails.h"

class QCheckBox;
class QFileDialog;
class QPushButton;

namespace ferrodisk {

class TfrmServerKeyInfo : public QDialog {
 public:
  explicit TfrmServerKeyInfo(QWidget* Parent = nullptr);
  // On OK Key becomes the dialog's key (empty when cleared) and AcceptAny the box; on Cancel
  // both are left as they were.
  static bool Execute(const std::string& ProfileName, std::unique_ptr<sftp::PublicKey>& Key, bool& AcceptAny,
                      QWidget* Parent = nullptr);

  void ShowKey();
  void UpdateButtons();
  // The button handlers after their file dialog: false when an error box was shown.
  bool ImportFile(const std::string& FileName);
  bool ExportFile(const std::string& FileName);
  void btnClearClick();
  const sftp::PublicKey* Key() const noexcept { return FKey.get(); }

  TKeyDetailLabels Details;
  QCheckBox* cbxAcceptAnyKey;
  QLabel* lblSecurityNotice;
  QPushButton* btnImport;
  QPushButton* btnExport;
  QPushButton* btnClear;
  QFileDialog* dlgImportKey;
  QFileDialog* dlgExportKey;

 private:
  std::unique_ptr<sftp::PublicKey> FKey;
  std::string FProfileName;
};

// Public-key files larger than this are refused on import.
inline constexpr std::size_t kMaxPublicKeyFile = 102400;

}  // namespace ferrodisk
