// Answers every message box of the application while it lives, keeping the texts in order.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <string>
#include <vector>

namespace ferrodisk::test {

class TMessageBoxes {
 public:
  explicit TMessageBoxes(QMessageBox::StandardButton Answer = QMessageBox::Ok) {
    QObject::connect(&FTimer, &QTimer::timeout, [this, Answer] {
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!Box) return;
      Texts.push_back(Box->text().toStdString());
      QAbstractButton* B = Box->button(Answer);
      (B ? B : Box->buttons().value(0))->click();
    });
    FTimer.start(10);
  }
  std::vector<std::string> Texts;

 private:
  QTimer FTimer;
};

}  // namespace ferrodisk::test
