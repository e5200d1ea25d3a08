// "Port Knocking Sequence": the ordered list of ports (TCP or UDP) knocked on before connecting.
#pragma once

#include <QDialog>
#include <string>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace ferrodisk {

class TUpDown;

// A sequence text ("7000:tcp,8000:udp") as ports and upper-case protocols: empty entries are
// skipped, parts trimmed, an entry without ":" is TCP.
std::vector<std::pair<std::string, std::string>> ParseKnockingSequence(const std::string& Sequence);
// The list back as text: "port:protocol" in lower case, joined by ",".
std::string KnockingSequenceText(const std::vector<std::pair<std::string, std::string>>& Knocks);

class TfrmKnockingRules : public QDialog {
 public:
  explicit TfrmKnockingRules(QWidget* Parent = nullptr);
  // On OK Sequence becomes the list's text; Cancel leaves it as it was.
  static bool Execute(std::string& Sequence, QWidget* Parent = nullptr);

  void SetSequence(const std::string& Sequence);
  std::string Sequence() const;
  void UpdateButtons();
  void btnAddClick();
  void btnChangeClick();
  void btnDeleteClick();
  void btnMoveClick(int Delta);
  void btnClearClick();
  // The port check of Add, Change and leaving the field; false after its balloon.
  bool CheckPort();

  QTreeWidget* lvwSequence;
  QPushButton* btnMoveUp;
  QPushButton* btnMoveDown;
  QPushButton* btnDelete;
  QPushButton* btnClear;
  QLineEdit* edtPortNumber;
  TUpDown* udPortNumber;
  QRadioButton* rbtTCP;
  QRadioButton* rbtUDP;
  QPushButton* btnAdd;
  QPushButton* btnChange;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void ItemSelected();
  QString Protocol() const;
};

}  // namespace ferrodisk
