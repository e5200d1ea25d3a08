/*
 * Connects logind's PrepareForSleep signal on the given bus to the main form and holds a "delay"
 * inhibitor lock while a drive runs. The constructor gives up, with a log line, when the bus is
 * not connected, logind is not registered or the signal cannot be connected; FWatching then stays
 * false and UpdateLock does nothing. The lock is a file descriptor returned by an asynchronous
 * Inhibit call; closing it releases the lock. UpdateLock is run again on every drive state change
 * and every sleep or wake signal.
 */
#include "ui/uSleep.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include "base/uLog.h"
#include "base/uResources.h"
#include "ui/fMain.h"

namespace ferrodisk {

namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

}  // namespace

TSleepWatcher::TSleepWatcher(TfrmMain& Form, const QDBusConnection& Bus)
    : QObject(&Form), FForm(Form), FBus(Bus) {
  if (!FBus.isConnected()) {
    LogInfo("No system bus: system sleep is not watched");
    return;
  }
  QDBusConnectionInterface* Daemon = FBus.interface();
  // isServiceRegistered makes a blocking call; an error in its reply counts as "not registered".
  if (!Daemon || !Daemon->isServiceRegistered(kLogindService).value()) {
    LogInfo("No logind on the system bus: system sleep is not watched");
    return;
  }
  // This string-based SLOT connection requires PrepareForSleep to be declared as a slot, which is
  // why it sits under public slots.
  FWatching = FBus.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", this,
                           SLOT(PrepareForSleep(bool)));
  if (!FWatching) {
    LogWarning("Could not watch logind's sleep signal: " + FBus.lastError().message().toStdString());
    return;
  }
  connect(&FForm, &TfrmMain::DriveStateChanged, this, &TSleepWatcher::DriveStateChanged);
  UpdateLock();
}

TSleepWatcher::~TSleepWatcher() { ReleaseLock(); }

void TSleepWatcher::PrepareForSleep(bool Sleeping) {
  FSleeping = Sleeping;
  // FSleeping is set first, so that the UpdateLock below and any Inhibit answer still on its way
  // see that the machine is going to sleep.
  FForm.PrepareForSleep(Sleeping);
  // Before sleep the lock goes once the drive is down (at once when none runs); after waking
  // it comes back with the drive.
  UpdateLock();
}

void TSleepWatcher::DriveStateChanged(int) { UpdateLock(); }

bool TSleepWatcher::DriveRunning() const {
  TDriveHandler* H = FForm.Handler();
  if (!H) return false;
  const TDriveState State = H->State();
  // Only dsOffline and dsError count as stopped; any other state, including transitional ones,
  // keeps the lock wanted.
  return State != dsOffline && State != dsError;
}

void TSleepWatcher::UpdateLock() {
  if (!FWatching) return;
  // Running and awake: take the lock. Stopped: release it. Running while sleeping: neither, so a
  // held lock stays until the drive goes down.
  if (DriveRunning() && !FSleeping)
    TakeLock();
  else if (!DriveRunning())
    ReleaseLock();
}

void TSleepWatcher::TakeLock() {
  // One lock at a time: a held descriptor or a call still pending makes a second request
  // unnecessary.
  if (FLockFd >= 0 || FLockPending) return;
  QDBusMessage Call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
  // logind's Inhibit takes what, who, why and mode, in that order.
  Call << QString("sleep") << QString::fromUtf8(SAppTitle) << QString("Disconnecting the drive before sleep")
       << QString("delay");
  // Asked without blocking the window; the answer is kept only if the lock is still wanted.
  FLockPending = true;
  auto* Pending = new QDBusPendingCallWatcher(FBus.asyncCall(Call), this);
  connect(Pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* W) {
    W->deleteLater();
    FLockPending = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> Reply = *W;
    if (Reply.isError()) {
      LogWarning("No sleep delay lock from logind: " + Reply.error().message().toStdString());
      return;
    }
    // QDBusUnixFileDescriptor closes its own descriptor when it is destroyed, so a duplicate is
    // kept; CLOEXEC stops child processes from inheriting the lock.
    const int Fd = Reply.value().isValid() ? ::fcntl(Reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (Fd < 0) return;
    // The state may have changed while the call was pending; an unwanted or second descriptor is
    // closed at once, which gives the lock back.
    if (FLockFd >= 0 || !DriveRunning() || FSleeping) {
      ::close(Fd);
      return;
    }
    FLockFd = Fd;
    LogInfo("Sleep delay lock taken");
  });
}

void TSleepWatcher::ReleaseLock() {
  if (FLockFd < 0) return;
  ::close(FLockFd);
  FLockFd = -1;
  LogInfo("Sleep delay lock released");
}

}  // namespace ferrodisk
