// "About": the product's version, the file-system driver's version and the product's links.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace ferrodisk {

class TfrmAbout : public QDialog {
 public:
  explicit TfrmAbout(QWidget* Parent = nullptr);
  static void Execute(QWidget* Parent = nullptr);

  QLabel* imgProduct;
  QLabel* lblProductName;
  QLabel* lblVersion;
  QLabel* lblDriver;
  QLabel* lblCredit;
  QLabel* lblProductInfo;
  QLabel* lblSupport;
  QLabel* lblWebSite;
  QPushButton* btnClose;
};

// Opens a link of the About box; the desktop's handler unless replaced (tests keep the browser
// closed). Returns the previous one; an empty function restores the desktop's.
using TLinkOpener = std::function<void(const std::string& Address)>;
TLinkOpener SetLinkOpener(TLinkOpener Opener);

inline constexpr char SProductPage[] = "https://ferrodisk.example/";
inline constexpr char SSupportPage[] = "https://ferrodisk.example/support/";
inline constexpr char SCreditPage[] = "https://www.openssl.org/";

}  // namespace ferrodisk
