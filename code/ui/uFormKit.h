// Small pieces every dialog of the window uses: naming controls, labels with a buddy, a label
// that cuts long texts with an ellipsis, the OK/Cancel row and password fields.
#pragma once

#include <QLabel>
#include <QString>
#include <functional>
#include <string>

class QDialog;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace ferrodisk {

inline QString Q(const std::string& Text) { return QString::fromStdString(Text); }
inline std::string S(const QString& Text) { return Text.toStdString(); }

template <typename T>
T* Named(T* Object, const char* Name) {
  Object->setObjectName(Name);
  return Object;
}

// A label named Name with Text whose mnemonic moves the focus to Buddy.
QLabel* BuddyLabel(const char* Name, const char* Text, QWidget* Buddy, QWidget* Parent);

// Shows its text cut at the end with "..." when it is wider than the label; FullText() keeps it.
class TEllipsisLabel : public QLabel {
 public:
  explicit TEllipsisLabel(QWidget* Parent = nullptr);
  void SetFullText(const QString& Text);
  const QString& FullText() const noexcept { return FFullText; }

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Elide();
  QString FFullText;
};

// "OK" (default) and "Cancel" named btnOK and btnCancel; OK runs Accept (which may keep the
// dialog open by not calling accept), Cancel rejects.
QDialogButtonBox* OkCancelButtons(QDialog* Dialog, std::function<void()> Accept = {});
QPushButton* OkButton(QDialogButtonBox* Box);

// A secret field that shows "*" for every character.
QLineEdit* PasswordEdit(const char* Name, QWidget* Parent);

// Runs Action when W (a picture or label) is clicked with the left button.
void OnClick(QWidget* W, std::function<void()> Action);

// A field for a number: of the keys that type a character only 0-9, Backspace, Tab, Ctrl+C,
// Ctrl+V and Ctrl+X get through; any other is swallowed with the balloon "Invalid character".
// Return and Escape reach the dialog, and keys that type nothing (arrows, Home, End, Delete) work.
QLineEdit* NumericEdit(const char* Name, QWidget* Parent);
// The field's text as an integer; anything else (empty, blanks, letters) reads as 0.
int EditInt(const QLineEdit* Edit);

// Runs Check after Edit lost the focus to another control of its window while Edit is enabled
// and shown; leaving the window or pressing Cancel is no reason to insist on a value.
void CheckOnExit(QLineEdit* Edit, std::function<void()> Check);
// A port field: an integer from 1 to 65535, else the balloon "Invalid value" with "Port number
// must be between 1 and 65535" and the focus back on the field.
bool CheckPortField(QLineEdit* Edit);
// The balloon "Invalid value" with Text on Edit, and the focus back on it; returns false.
bool InvalidValue(QLineEdit* Edit, const std::string& Text);

// The arrows beside a numeric field: they step the field's number within Min..Max.
class TUpDown : public QWidget {
 public:
  TUpDown(const char* Name, QLineEdit* Associate, int Min, int Max, int Position, QWidget* Parent);
  int Min() const noexcept { return FMin; }
  int Max() const noexcept { return FMax; }
  // The field's number kept within Min..Max.
  int Position() const;
  void SetPosition(int Value);
  void Step(int Delta);
  // Whether the field holds an integer within Min..Max.
  bool InRange() const;

 private:
  QLineEdit* FAssociate;
  int FMin, FMax;
};

}  // namespace ferrodisk
