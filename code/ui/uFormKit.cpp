#include "ui/uFormKit.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>

namespace ferrodisk {

QLabel* BuddyLabel(const char* Name, const char* Text, QWidget* Buddy, QWidget* Parent) {
  auto* L = Named(new QLabel(Text, Parent), Name);
  L->setBuddy(Buddy);
  return L;
}

TEllipsisLabel::TEllipsisLabel(QWidget* Parent) : QLabel(Parent) {
  // Never wider than its place: the text is cut instead.
  setMinimumWidth(40);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setTextFormat(Qt::PlainText);
}

void TEllipsisLabel::SetFullText(const QString& Text) {
  FFullText = Text;
  setToolTip(Text);
  Elide();
}

void TEllipsisLabel::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  Elide();
}

void TEllipsisLabel::Elide() { setText(fontMetrics().elidedText(FFullText, Qt::ElideRight, std::max(width(), 40))); }

QDialogButtonBox* OkCancelButtons(QDialog* Dialog, std::function<void()> Accept) {
  auto* Box = Named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Dialog), "Buttons");
  QPushButton* Ok = Box->button(QDialogButtonBox::Ok);
  Ok->setObjectName("btnOK");
  Ok->setText("OK");
  Ok->setDefault(true);
  Box->button(QDialogButtonBox::Cancel)->setObjectName("btnCancel");
  Box->button(QDialogButtonBox::Cancel)->setText("Cancel");
  QObject::connect(Box, &QDialogButtonBox::accepted, Dialog, [Dialog, Accept] {
    if (Accept) Accept();
    else Dialog->accept();
  });
  QObject::connect(Box, &QDialogButtonBox::rejected, Dialog, &QDialog::reject);
  return Box;
}

QPushButton* OkButton(QDialogButtonBox* Box) { return Box->button(QDialogButtonBox::Ok); }

QLineEdit* PasswordEdit(const char* Name, QWidget* Parent) {
  auto* E = Named(new QLineEdit(Parent), Name);
  E->setEchoMode(QLineEdit::Password);
  return E;
}

}  // namespace ferrodisk
