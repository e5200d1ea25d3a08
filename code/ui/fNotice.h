// The notices a connection raises about a server's software (read-only mode, skipping the buggy
// servers check): a question, the profile's server, two buttons, and a countdown that presses
// the default button by itself.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QPushButton;
class QTimer;

namespace ferrodisk {

class TDriveProfile;

class TfrmNotice : public QDialog {
 public:
  // Seconds of the countdown; the default answer comes 29 steps after the dialog opened.
  static constexpr int kCountdown = 30;
  // Milliseconds of one countdown step (1000); tests shorten it.
  static void SetStepInterval(int Ms);
  static int StepInterval();

  // One step of the countdown; the last one presses the default button.
  void CountdownStep();

  QLabel* imgIcon;
  QLabel* lblQuestion;
  QLabel* txtProfileName;
  QLabel* txtServerAddress;
  QLabel* txtServerSoftware;
  QTimer* tmrDefault;
  int FDefaultTimeLeft = kCountdown;
  QString FDefaultCaption;
  QPushButton* DefaultButton() const noexcept { return FDefault; }

 protected:
  TfrmNotice(const char* Name, const char* Title, const char* Question, QWidget* Parent);
  // Lays out the two buttons (left to right) and starts the countdown on DefaultButton.
  void Init(const TDriveProfile& Profile, QPushButton* First, QPushButton* Second, QPushButton* DefaultButton,
            int DefaultWidth);
  void showEvent(QShowEvent* Event) override;

 private:
  QPushButton* FDefault = nullptr;
  bool FStarted = false;
};

}  // namespace ferrodisk
