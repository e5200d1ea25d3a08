#include "ui/uApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QThread>
#include <csignal>
#include <cstdlib>

#include "base/uLog.h"
#include "base/uResources.h"
#include "shell/uCmdLine.h"
#include "shell/uCommands.h"
#include "shell/uInstances.h"
#include "ui/fMain.h"
#include "ui/uDialogs.h"
#include "ui/uSleep.h"
#include "ui/uTray.h"

namespace ferrodisk {

TQtMainThreadDispatcher::TQtMainThreadDispatcher() { SetMainThreadDispatcher(this); }

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() {
  if (MainThreadDispatcher() == this) SetMainThreadDispatcher(nullptr);
}

bool TQtMainThreadDispatcher::IsMainThread() const { return QThread::currentThread() == thread(); }

void TQtMainThreadDispatcher::Post(std::function<void()> Call) {
  QMetaObject::invokeMethod(this, [Call = std::move(Call)] { Call(); }, Qt::QueuedConnection);
}

bool NoDisplayAvailable() {
  auto Set = [](const char* Name) {
    const char* V = std::getenv(Name);
    return V && *V;
  };
  // Platforms that draw nowhere: a message box there would wait for a click nobody can give.
  if (Set("QT_QPA_PLATFORM")) {
    const std::string Platform = std::getenv("QT_QPA_PLATFORM");
    return Platform.rfind("offscreen", 0) == 0 || Platform.rfind("minimal", 0) == 0;
  }
  return !Set("DISPLAY") && !Set("WAYLAND_DISPLAY");
}

namespace {

int GSignalPipe[2] = {-1, -1};

extern "C" void OnTerminateSignal(int) {
  const char Byte = 1;
  [[maybe_unused]] ssize_t N = ::write(GSignalPipe[1], &Byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the session of this process: the window saves and shuts the
// drive down on the main thread, then the loop ends.
void WatchTerminateSignals(TfrmMain& Form) {
  if (::pipe2(GSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* Notifier = new QSocketNotifier(GSignalPipe[0], QSocketNotifier::Read, &Form);
  QObject::connect(Notifier, &QSocketNotifier::activated, &Form, [&Form] {
    char Buf[16];
    while (::read(GSignalPipe[0], Buf, sizeof Buf) > 0) {
    }
    Form.EndSession();
    Form.PostMessage(CM_TERMINATE_APP);
  });
  struct sigaction Action {};
  Action.sa_handler = OnTerminateSignal;
  sigemptyset(&Action.sa_mask);
  for (int Sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(Sig, &Action, nullptr);
}

void PumpInstanceWindow(TfrmMain& Form) {
  const int Fd = InstanceMessageFd();
  if (Fd < 0) return;
  auto* Notifier = new QSocketNotifier(Fd, QSocketNotifier::Read, &Form);
  QObject::connect(Notifier, &QSocketNotifier::activated, &Form, [] {
    if (PumpInstanceMessages().Quit) QCoreApplication::quit();
  });
  // Messages that came before the notifier existed.
  QMetaObject::invokeMethod(&Form, [] { PumpInstanceMessages(); }, Qt::QueuedConnection);
}

}  // namespace

int CmdRunApplication(bool ConnectOnStart) {
  const bool Headless = NoDisplayAvailable();
  if (Headless) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SetHeadless(true);
  }
  static int Argc = 1;
  static char Arg0[] = "ferrodisk";
  static char* Argv[] = {Arg0, nullptr};
  QApplication App(Argc, Argv);
  App.setApplicationName(QString::fromUtf8(SAppTitle));
  App.setApplicationDisplayName(QString::fromUtf8(SAppTitle));
  App.setQuitOnLastWindowClosed(false);
  TQtMainThreadDispatcher Dispatcher;
  int Result = 0;
  {
    TfrmMain Form(ConnectOnStart);
    PumpInstanceWindow(Form);
    WatchTerminateSignals(Form);
    new TSleepWatcher(Form, QDBusConnection::systemBus());
    QObject::connect(&App, &QGuiApplication::commitDataRequest, &Form, [&Form](QSessionManager&) { Form.EndSession(); });
    if (Form.StartVisible())
      Form.show();
    else if (UiWanted() && !SystemTrayAvailable())
      Form.showMinimized();  // a hidden start needs a tray to come back from
    if (ConnectOnStart) Form.PostMessage(CM_CONNECT_ON_START);
    Result = App.exec();
    // A drive still running when the loop ends is taken down here, before the window goes.
    if (TDriveHandler* H = Form.Handler(); H && H->State() != dsOffline && H->State() != dsError) Form.EndSession();
    Form.ShutdownHandler();
    // A failure found while taking the drive down still decides the exit code.
    if (Result == 0) Result = Form.ExitCode();
  }
  // Workers report their end to the main thread: none may outlive the dispatcher.
  while (TDriveHandlerThread::RunningCount() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return Result;
}

}  // namespace ferrodisk

