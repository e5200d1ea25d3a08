/*
 * Implements the shared base of the connection notices: a warning icon, a question, the profile's
 * name, server and software, two buttons and a countdown on the default button. A subclass
 * constructs the base, creates its buttons and calls Init, which lays everything out and picks the
 * default. showEvent then starts the countdown the first time the dialog appears. Each timer tick
 * runs CountdownStep, which updates the caption and, on the last step, clicks the default button.
 */
#include "ui/fNotice.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "profiles/uProfiles.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {
// Shared by every notice; a change applies to the next countdown that starts.
int GStepMs = 1000;
}

void TfrmNotice::SetStepInterval(int Ms) { GStepMs = Ms; }
int TfrmNotice::StepInterval() { return GStepMs; }

TfrmNotice::TfrmNotice(const char* Name, const char* Title, const char* Question, QWidget* Parent) : QDialog(Parent) {
  setObjectName(Name);
  setWindowTitle(Title);
  imgIcon = Named(new QLabel(this), "imgIcon");
  imgIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  imgIcon->setFixedSize(32, 32);
  // Carriage returns are dropped, so only newlines break lines in the plain-text question.
  lblQuestion = Named(new QLabel(QString::fromUtf8(Question).remove(QChar(u'\r')), this), "lblQuestion");
  lblQuestion->setWordWrap(true);
  lblQuestion->setTextFormat(Qt::PlainText);
  txtProfileName = Named(new QLabel(this), "txtProfileName");
  txtServerAddress = Named(new QLabel(this), "txtServerAddress");
  txtServerSoftware = Named(new QLabel(this), "txtServerSoftware");
  for (QLabel* L : {txtProfileName, txtServerAddress, txtServerSoftware}) L->setTextFormat(Qt::PlainText);
  tmrDefault = Named(new QTimer(this), "tmrDefault");
  connect(tmrDefault, &QTimer::timeout, this, [this] { CountdownStep(); });
  setMinimumWidth(460);
}

void TfrmNotice::Init(const TDriveProfile& Profile, QPushButton* First, QPushButton* Second,
                      QPushButton* DefaultButton, int DefaultWidth) {
  txtProfileName->setText(Q(Profile.Name()));
  txtServerAddress->setText(Q(Profile.Server() + ":" + std::to_string(Profile.Port())));
  txtServerSoftware->setText(Q(Profile.ServerSoftware()));
  auto* Top = new QHBoxLayout;
  Top->addWidget(imgIcon, 0, Qt::AlignTop);
  Top->addWidget(lblQuestion, 1);
  auto* Details = new QFormLayout;
  Details->addRow("Profile Name:", txtProfileName);
  Details->addRow("Server Address:", txtServerAddress);
  Details->addRow("Server Software:", txtServerSoftware);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(First);
  Buttons->addWidget(Second);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Top);
  Layout->addLayout(Details);
  Layout->addLayout(Buttons);
  FDefault = DefaultButton;
  FDefaultTimeLeft = kCountdown;
  // The original caption is kept, so each step rebuilds the text as caption plus seconds instead
  // of appending to the previous text.
  FDefaultCaption = FDefault->text();
  FDefault->setMinimumWidth(DefaultWidth);
  FDefault->setDefault(true);
  FDefault->setFocus();
  // A button pressed by the user ends the countdown as well.
  for (QPushButton* B : {First, Second}) connect(B, &QPushButton::clicked, tmrDefault, &QTimer::stop);
}

void TfrmNotice::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The countdown starts only once, and only after Init has chosen a default button.
  if (FStarted || !FDefault) return;
  FStarted = true;
  // Stepping at once shows "(29 secs)" as soon as the dialog appears, before the first tick.
  CountdownStep();
  tmrDefault->start(GStepMs);
}

void TfrmNotice::CountdownStep() {
  // Post-decrement: starting from 30, the steps show 29 down to 1, and the call that finds 1 left
  // presses the button, 29 timer ticks after opening.
  const int Before = FDefaultTimeLeft--;
  if (Before != 1) {
    FDefault->setText(QString("%1 (%2 secs)").arg(FDefaultCaption).arg(FDefaultTimeLeft));
    return;
  }
  tmrDefault->stop();
  FDefault->click();
}

}  // namespace ferrodisk
