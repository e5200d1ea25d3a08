/*
 * Routes the program's message boxes either to Qt or, when headless, to the log and stderr.
 * Headless means SetHeadless was given true, or no QApplication exists. Then errors and warnings
 * are logged and printed, questions are answered Yes, and balloons fall back to the log and
 * stderr. Otherwise Box runs a modal QMessageBox and maps the pressed button to the program's mr
 * codes.
 */
#include "ui/uDialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QToolTip>
#include <QWidget>
#include <atomic>
#include <cstdio>

#include "base/uLog.h"
#include "base/uResources.h"
#include "shell/uCommands.h"

namespace ferrodisk {

namespace {

std::atomic<bool> GHeadless{false};
std::atomic<bool> GOffscreenPrompts{false};

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

void ToStderr(const char* Kind, const std::string& Text) {
  std::fprintf(stderr, "%s: %s%s\n", SAppTitle, Kind, Text.c_str());
  std::fflush(stderr);
}

int Box(QWidget* Owner, QMessageBox::Icon Icon, const std::string& Text, QMessageBox::StandardButtons Buttons) {
  QMessageBox Msg(Icon, QString::fromUtf8(SAppTitle), Q(Text), Buttons, Owner);
  Msg.setObjectName("MessageBox");
  // Only Yes, No and Cancel map to their own codes; any other result, Ok included, becomes mrOk.
  switch (Msg.exec()) {
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    case QMessageBox::Cancel: return mrCancel;
    default: return mrOk;
  }
}

}  // namespace

void SetHeadless(bool Value) { GHeadless = Value; }
// With no QApplication at all, every box takes the headless path as well.
bool IsHeadless() { return GHeadless || !qApp; }

bool CanShowPrompts() {
  if (IsHeadless()) return false;
  // Qt's offscreen platform shows nothing, so prompts are refused there unless
  // AllowOffscreenPrompts turned them on.
  return GOffscreenPrompts || QGuiApplication::platformName() != "offscreen";
}

void AllowOffscreenPrompts(bool Value) { GOffscreenPrompts = Value; }

int ShowError(QWidget* Owner, const std::string& Text) {
  if (IsHeadless()) {
    LogError(Text);
    ToStderr("error: ", Text);
    return mrOk;
  }
  return Box(Owner, QMessageBox::Critical, Text, QMessageBox::Ok);
}

int ShowWarning(QWidget* Owner, const std::string& Text) {
  if (IsHeadless()) {
    LogWarning(Text);
    ToStderr("warning: ", Text);
    return mrOk;
  }
  return Box(Owner, QMessageBox::Warning, Text, QMessageBox::Ok);
}

int ShowQuestion(QWidget* Owner, const std::string& Text) {
  if (IsHeadless()) {
    LogInfo(Text + " - Yes");
    // A headless question is logged together with its answer and taken as Yes, so a caller such as
    // a Clear confirmation goes ahead.
    return mrYes;
  }
  return Box(Owner, QMessageBox::Question, Text, QMessageBox::Yes | QMessageBox::No);
}

void ShowBalloon(QWidget* Control, const std::string& Title, const std::string& Text, TBoxIcon Icon) {
  // A null control also takes this path, since the tip needs a widget to anchor to.
  if (IsHeadless() || !Control) {
    (Icon == TBoxIcon::Error ? LogError : LogInfo)(Title + ": " + Text, true);
    ToStderr("", Title + ": " + Text);
    return;
  }
  // The tip's text is kept as a property too, so that whoever looks at the field finds it.
  Control->setProperty("balloonTitle", Q(Title));
  Control->setProperty("balloonText", Q(Text));
  // The tip is anchored at the control's bottom centre, so a 200×20 field anchors at local (100,
  // 20). Title and text are HTML-escaped, so any markup in them shows as literal characters.
  QToolTip::showText(Control->mapToGlobal(QPoint(Control->width() / 2, Control->height())),
                     "<b>" + Q(Title).toHtmlEscaped() + "</b><br>" + Q(Text).toHtmlEscaped(), Control);
}

// The command line's error box: a real box when a display is there.
void CmdShowErrorBox(const std::string& Text) {
  // Without a QApplication, or while headless, the text goes only to stderr, with no log entry,
  // unlike ShowError's headless path.
  if (qApp && !IsHeadless()) {
    ShowError(nullptr, Text);
    return;
  }
  ToStderr("", Text);
}

}  // namespace ferrodisk
