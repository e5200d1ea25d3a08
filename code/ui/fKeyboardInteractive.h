// One prompt of a keyboard-interactive login (RFC 4256): the server's question and the answer.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;

namespace ferrodisk {

class TEllipsisLabel;

class TfrmKeyboardInteractive : public QDialog {
 public:
  explicit TfrmKeyboardInteractive(QWidget* Parent = nullptr);
  // True on OK with Response the typed answer; Cancel gives false and an empty Response.
  // ShowResponse is the server's echo flag: the answer is shown as typed, else as "*".
  static bool Execute(const std::string& Profile, const std::string& Server, int Attempt, int Attempts,
                      const std::string& Prompt, bool ShowResponse, std::string& Response, QWidget* Parent = nullptr);

  TEllipsisLabel* txtProfile;
  TEllipsisLabel* txtServer;
  QLabel* lblAttempt;
  QLabel* lblPrompt;
  QLineEdit* edtResponse;
};

}  // namespace ferrodisk
