// Message boxes and field balloons titled with the application title. Without a display (the
// program chose the offscreen platform itself) every text goes to stderr and the log instead.
#pragma once

#include <string>

class QWidget;

namespace ferrodisk {

enum class TBoxIcon { Error, Warning, Question, Information };
enum TBoxResult : int { mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Whether boxes go to stderr and the log instead of the screen.
void SetHeadless(bool Value);
bool IsHeadless();
// Whether a dialog can reach a user: not headless and not on the offscreen platform (where a
// modal dialog would wait for ever). Tests that drive dialogs offscreen allow them.
bool CanShowPrompts();
void AllowOffscreenPrompts(bool Value);

// Error / warning boxes with OK; the result is the button pressed.
int ShowError(QWidget* Owner, const std::string& Text);
int ShowWarning(QWidget* Owner, const std::string& Text);
// A Yes/No question; headless answers Yes so that a request without a user goes through.
int ShowQuestion(QWidget* Owner, const std::string& Text);
// A tip at Control with Title and Text.
void ShowBalloon(QWidget* Control, const std::string& Title, const std::string& Text, TBoxIcon Icon);

}  // namespace ferrodisk
