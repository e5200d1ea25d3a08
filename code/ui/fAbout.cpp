/*
 * Builds the About dialog in code: product name, program and driver versions, and clickable link
 * labels. Each link's activation goes to the opener installed with SetLinkOpener, or to
 * OpenDocument when none is set. Execute shows the dialog modally and destroys it on return.
 */
#include "ui/fAbout.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "base/uResources.h"
#include "base/uUtils.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {

// An empty opener makes links fall back to OpenDocument.
TLinkOpener GLinkOpener;

QLabel* Link(const char* Name, const QString& Caption, const std::string& Address, QWidget* Parent) {
  auto* L = Named(new QLabel(Parent), Name);
  L->setTextFormat(Qt::RichText);
  // Both address and caption are HTML-escaped, so quotes or angle brackets cannot break the anchor
  // markup.
  L->setText("<a href=\"" + Q(Address).toHtmlEscaped() + "\">" + Caption.toHtmlEscaped() + "</a>");
  L->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  L->setCursor(Qt::PointingHandCursor);
  QObject::connect(L, &QLabel::linkActivated, L, [](const QString& Target) {
    if (GLinkOpener) GLinkOpener(S(Target));
    else OpenDocument(S(Target));
  });
  return L;
}

}  // namespace

// Returns the previous opener so the caller can restore it later.
TLinkOpener SetLinkOpener(TLinkOpener Opener) {
  TLinkOpener Old = std::move(GLinkOpener);
  GLinkOpener = std::move(Opener);
  return Old;
}

TfrmAbout::TfrmAbout(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmAbout");
  setWindowTitle(Q(FormatText("About %s", {SAppTitle})));
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
  imgProduct = Named(new QLabel(this), "imgProduct");
  imgProduct->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(64, 64));
  lblProductName = Named(new QLabel(Q(SAppTitle), this), "lblProductName");
  QFont Bold = lblProductName->font();
  Bold.setBold(true);
  lblProductName->setFont(Bold);
  std::string Version = ProgramVersionText();
  // An empty version text is shown as "n/a".
  if (Version.empty()) Version = "n/a";
  lblVersion = Named(new QLabel(Q(FormatText("Version: %s", {Version})), this), "lblVersion");
  TVersion Driver{};
  const std::string DriverText = GetDriverVersion(Driver) ? FormatVersion(Driver, true) : "[not installed]";
  lblDriver = Named(new QLabel(Q(FormatText("Driver: %s", {DriverText})), this), "lblDriver");
  lblCredit = Link("lblCredit", "Cryptography by OpenSSL", SCreditPage, this);
  lblProductInfo = Link("lblProductInfo", Q(SProductPage), SProductPage, this);
  lblSupport = Link("lblSupport", Q(SSupportPage), SSupportPage, this);
  lblWebSite = Link("lblWebSite", "Go to product web site", SProductPage, this);
  btnClose = Named(new QPushButton("Close", this), "btnClose");
  btnClose->setDefault(true);
  // Close rejects the dialog, the same result as Escape.
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  auto* Text = new QGridLayout;
  Text->addWidget(lblProductName, 0, 0, 1, 2);
  Text->addWidget(lblVersion, 1, 0, 1, 2);
  Text->addWidget(lblDriver, 2, 0, 1, 2);
  Text->addWidget(lblCredit, 3, 0, 1, 2);
  Text->addWidget(new QLabel("Product Information:", this), 4, 0);
  Text->addWidget(lblProductInfo, 4, 1);
  Text->addWidget(new QLabel("Technical Support:", this), 5, 0);
  Text->addWidget(lblSupport, 5, 1);
  Text->addWidget(lblWebSite, 6, 0, 1, 2);
  auto* Top = new QHBoxLayout;
  Top->addWidget(imgProduct, 0, Qt::AlignTop);
  Top->addLayout(Text);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Top);
  Layout->addWidget(btnClose, 0, Qt::AlignRight);
  // The dialog takes the layout's size and cannot be resized.
  Layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmAbout::Execute(QWidget* Parent) {
  // The dialog lives on the stack, so it is destroyed as soon as exec returns.
  TfrmAbout Form(Parent);
  Form.exec();
}

}  // namespace ferrodisk
