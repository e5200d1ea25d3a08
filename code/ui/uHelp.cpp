#include "ui/uHelp.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "base/uUtils.h"

namespace ferrodisk {

namespace {

THelpOpener& Opener() {
  static THelpOpener Current;
  return Current;
}

}  // namespace

THelpOpener SetHelpOpener(THelpOpener NewOpener) {
  THelpOpener Old = std::move(Opener());
  Opener() = std::move(NewOpener);
  return Old;
}

bool OpenFormHelp(const QWidget* Form) {
  // A window without a page of its own (a drop-down's popup, a message box) takes its owner's.
  for (const QWidget* W = Form ? Form->window() : nullptr; W;
       W = W->parentWidget() ? W->parentWidget()->window() : nullptr) {
    const std::string Page = W->property(kHelpFileProperty).toString().toStdString();
    if (Page.empty()) continue;
    if (Opener())
      Opener()(Page);
    else
      OpenHelp(Page);
    return true;
  }
  return false;
}

TEventsShortCut::TEventsShortCut(QObject* Parent) : QObject(Parent) {
  if (QCoreApplication* App = QCoreApplication::instance()) App->installEventFilter(this);
}

TEventsShortCut::~TEventsShortCut() {
  if (QCoreApplication* App = QCoreApplication::instance()) App->removeEventFilter(this);
}

bool TEventsShortCut::eventFilter(QObject* Watched, QEvent* Event) {
  const QEvent::Type Type = Event->type();
  if (Type != QEvent::KeyPress && Type != QEvent::ShortcutOverride) return false;
  // A key reaches the native window first and its focus widget next: the widget tells the form.
  auto* Widget = qobject_cast<QWidget*>(Watched);
  if (!Widget) return false;
  auto* Key = static_cast<QKeyEvent*>(Event);
  if (Key->key() != Qt::Key_F1 || Key->modifiers() != Qt::NoModifier) return false;
  // The override is only claimed, so that no shortcut of the form takes the key first; the
  // page opens once, on the press itself.
  if (Type == QEvent::ShortcutOverride) {
    Event->accept();
    return true;
  }
  if (!Key->isAutoRepeat()) OpenFormHelp(Widget->window());
  return true;
}

}  // namespace ferrodisk
