/*
 * Helpers that build named controls for the dialogs and give them behaviour through event filters.
 * Each filter object is a child of the widget it watches, so Qt deletes it with that widget.
 * TDigitsOnly swallows typed characters other than digits. TExitCheck runs a field check once the
 * focus has left the field. TClickAction turns a left press into an action. CheckPortField and
 * InvalidValue put up a balloon and return the focus to the field. TUpDown keeps no number of its
 * own: every read and write goes through the text of its associated field, clamped to Min..Max.
 */
#include "ui/uFormKit.h"

#include <QApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QTimer>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/uDialogs.h"

namespace ferrodisk {

QLabel* BuddyLabel(const char* Name, const char* Text, QWidget* Buddy, QWidget* Parent) {
  auto* L = Named(new QLabel(Text, Parent), Name);
  L->setBuddy(Buddy);
  return L;
}

TEllipsisLabel::TEllipsisLabel(QWidget* Parent) : QLabel(Parent) {
  // Never wider than its place: the text is cut instead.
  setMinimumWidth(40);
  // An Ignored horizontal policy lets the layout make the label narrower than its text; Elide then
  // cuts the text to the width given.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Plain text, so the cut string is shown exactly as fontMetrics measured it and no markup in a
  // name or path is interpreted.
  setTextFormat(Qt::PlainText);
}

void TEllipsisLabel::SetFullText(const QString& Text) {
  // The uncut text is kept so that every later resize can cut it again from the full string; the
  // tooltip shows it whole.
  FFullText = Text;
  setToolTip(Text);
  Elide();
}

void TEllipsisLabel::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  Elide();
}

// Before the first layout the width can be 0; the 40-pixel floor still shows the start of the text
// followed by an ellipsis.
void TEllipsisLabel::Elide() { setText(fontMetrics().elidedText(FFullText, Qt::ElideRight, std::max(width(), 40))); }

QDialogButtonBox* OkCancelButtons(QDialog* Dialog, std::function<void()> Accept) {
  auto* Box = Named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Dialog), "Buttons");
  QPushButton* Ok = Box->button(QDialogButtonBox::Ok);
  Ok->setObjectName("btnOK");
  Ok->setText("OK");
  // As the default button, OK is pressed by Return from anywhere in the dialog.
  Ok->setDefault(true);
  Box->button(QDialogButtonBox::Cancel)->setObjectName("btnCancel");
  Box->button(QDialogButtonBox::Cancel)->setText("Cancel");
  // With Dialog as the context object the connection ends with the dialog. A given Accept decides
  // alone whether the dialog closes; without one, OK accepts at once.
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

namespace {

// Event filter for NumericEdit: returning false lets a key through, returning true swallows it.
// The checks run from the keys that are always allowed to the general rule "types a character".
class TDigitsOnly : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::KeyPress) return false;
    auto* Key = static_cast<QKeyEvent*>(Event);
    const int K = Key->key();
    // Keys from the numeric keypad carry KeypadModifier; removing it lets keypad digits count as
    // plain digits.
    const Qt::KeyboardModifiers Mods = Key->modifiers() & ~Qt::KeypadModifier;
    if (Mods == Qt::NoModifier && ((K >= Qt::Key_0 && K <= Qt::Key_9) || K == Qt::Key_Backspace)) return false;
    if (K == Qt::Key_Tab || K == Qt::Key_Backtab) return false;
    if (Mods == Qt::ControlModifier && (K == Qt::Key_C || K == Qt::Key_V || K == Qt::Key_X)) return false;
    // Modifier keys alone are part of a combination still being typed.
    if (K == Qt::Key_Control || K == Qt::Key_Shift || K == Qt::Key_Alt || K == Qt::Key_Meta) return false;
    // Only characters are filtered: Return and Escape press the dialog's buttons, and keys that
    // type nothing (arrows, Home, End, Delete) move and delete as in any field.
    if (K == Qt::Key_Return || K == Qt::Key_Enter || K == Qt::Key_Escape || K == Qt::Key_Delete) return false;
    // Keys that produce no text (arrows, function keys, Home, End) pass, so only characters that
    // would be typed reach the balloon.
    if (Key->text().isEmpty()) return false;
    // The balloon explains the refusal; returning true keeps the character out of the field.
    ShowBalloon(static_cast<QWidget*>(Watched), "Invalid character", "Only digits are allowed", TBoxIcon::Error);
    return true;
  }
};

// Event filter for CheckOnExit, parented to the field so it is deleted with it; FCheck is the
// caller's validation.
class TExitCheck : public QObject {
 public:
  TExitCheck(QLineEdit* Edit, std::function<void()> Check) : QObject(Edit), FCheck(std::move(Check)) {}

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::FocusOut) return false;
    auto* Edit = static_cast<QLineEdit*>(Watched);
    const Qt::FocusReason Reason = static_cast<QFocusEvent*>(Event)->reason();
    const QWidget* Next = QApplication::focusWidget();
    // Switching to another window or opening a popup such as a context menu takes the focus
    // without the user leaving the field, so nothing is checked.
    if (Reason == Qt::ActiveWindowFocusReason || Reason == Qt::PopupFocusReason) return false;
    // Next is read as the control taking the focus; moving to Cancel runs no check, so the dialog
    // can be left with a bad value.
    if (Next && Next->objectName() == "btnCancel") return false;
    // After the focus has settled, so that putting it back does not fight the change.
    QTimer::singleShot(0, Edit, [Edit, Check = FCheck] {
      if (Edit->isEnabled() && Edit->isVisible()) Check();
    });
    return false;
  }

 private:
  std::function<void()> FCheck;
};

// Event filter for OnClick; parented to the watched widget, so the pending action dies with it.
class TClickAction : public QObject {
 public:
  TClickAction(QObject* Parent, std::function<void()> Action) : QObject(Parent), FAction(std::move(Action)) {}

 protected:
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() != QEvent::MouseButtonPress) return false;
    if (static_cast<QMouseEvent*>(Event)->button() != Qt::LeftButton) return false;
    // After the click has been delivered: the action may run a modal dialog.
    QTimer::singleShot(0, this, [this] { FAction(); });
    // The press is consumed, so the widget itself never handles this left click.
    return true;
  }

 private:
  std::function<void()> FAction;
};

}  // namespace

// The filter is created with W as its parent; its lifetime is W's.
void OnClick(QWidget* W, std::function<void()> Action) { W->installEventFilter(new TClickAction(W, std::move(Action))); }

void CheckOnExit(QLineEdit* Edit, std::function<void()> Check) {
  Edit->installEventFilter(new TExitCheck(Edit, std::move(Check)));
}

// Always returns false, so a check can be written as "valid || InvalidValue(...)" and the balloon
// appears only when the value fails.
bool InvalidValue(QLineEdit* Edit, const std::string& Text) {
  ShowBalloon(Edit, "Invalid value", Text, TBoxIcon::Error);
  Edit->setFocus();
  return false;
}

bool CheckPortField(QLineEdit* Edit) {
  bool Ok = false;
  const int Port = Edit->text().toInt(&Ok);
  // Examples: "80" parses and is in range, so no balloon; "0" parses but is below 1; "" and "80a"
  // fail to parse. Both failures show the balloon and return false.
  return (Ok && Port >= 1 && Port <= 65535) || InvalidValue(Edit, "Port number must be between 1 and 65535");
}

QLineEdit* NumericEdit(const char* Name, QWidget* Parent) {
  auto* E = Named(new QLineEdit(Parent), Name);
  E->installEventFilter(new TDigitsOnly(E));
  return E;
}

// A failed parse gives 0, for example for "", for "12a" or for a number too large for int, so a
// caller cannot tell 0 from bad text; use InRange for that.
int EditInt(const QLineEdit* Edit) {
  bool Ok = false;
  const int Value = Edit->text().toInt(&Ok);
  return Ok ? Value : 0;
}

TUpDown::TUpDown(const char* Name, QLineEdit* Associate, int Min, int Max, int Position, QWidget* Parent)
    : QWidget(Parent), FAssociate(Associate), FMin(Min), FMax(Max) {
  setObjectName(Name);
  auto* Up = Named(new QToolButton(this), "btnUp");
  auto* Down = Named(new QToolButton(this), "btnDown");
  Up->setArrowType(Qt::UpArrow);
  Down->setArrowType(Qt::DownArrow);
  // Auto-repeat keeps stepping while a button is held. NoFocus keeps the focus in the field, so
  // clicking an arrow does not start TExitCheck on it.
  for (QToolButton* B : {Up, Down}) {
    B->setAutoRepeat(true);
    B->setFocusPolicy(Qt::NoFocus);
    B->setFixedSize(16, 11);
  }
  auto* L = new QVBoxLayout(this);
  L->setContentsMargins(0, 0, 0, 0);
  L->setSpacing(0);
  L->addWidget(Up);
  L->addWidget(Down);
  connect(Up, &QToolButton::clicked, this, [this] { Step(1); });
  connect(Down, &QToolButton::clicked, this, [this] { Step(-1); });
  // The starting value is clamped and written into the field, replacing whatever text it had.
  SetPosition(Position);
}

// Unparsable text reads as 0 and is then clamped; with Min 1 and Max 65535, an empty field gives
// 1.
int TUpDown::Position() const { return std::clamp(EditInt(FAssociate), FMin, FMax); }

void TUpDown::SetPosition(int Value) { FAssociate->setText(QString::number(std::clamp(Value, FMin, FMax))); }

// Steps from the clamped value: a field holding "70000" with Max 65535 goes to 65535 on Step(1),
// and "abc" with Min 1 goes to 2.
void TUpDown::Step(int Delta) { SetPosition(Position() + Delta); }

// Unlike Position, nothing is clamped or defaulted here: unparsable text and numbers outside
// Min..Max are both out of range.
bool TUpDown::InRange() const {
  bool Ok = false;
  const int Value = FAssociate->text().toInt(&Ok);
  return Ok && Value >= FMin && Value <= FMax;
}

}  // namespace ferrodisk
