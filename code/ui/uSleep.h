// System sleep through logind: its PrepareForSleep signal suspends the drive before sleep and
// resumes it after, and a "delay" inhibitor lock, held while a drive runs, gives the drive the
// time to unmount before the machine sleeps. Without a bus or without logind nothing is watched.
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace ferrodisk {

class TfrmMain;

class TSleepWatcher : public QObject {
  Q_OBJECT
 public:
  // Bus: the system bus in the program; any bus where "org.freedesktop.login1" lives.
  TSleepWatcher(TfrmMain& Form, const QDBusConnection& Bus);
  ~TSleepWatcher() override;

  // logind is there and its signal is connected.
  bool Watching() const noexcept { return FWatching; }
  // A delay inhibitor lock is held.
  bool HoldsLock() const noexcept { return FLockFd >= 0; }

 public slots:
  // true: the machine is about to sleep; false: it woke up.
  void PrepareForSleep(bool Sleeping);

 private:
  void DriveStateChanged(int State);
  bool DriveRunning() const;
  void UpdateLock();
  void TakeLock();
  void ReleaseLock();

  TfrmMain& FForm;
  QDBusConnection FBus;
  bool FWatching = false;
  bool FSleeping = false;
  bool FLockPending = false;  // an Inhibit call is on its way
  int FLockFd = -1;
};

}  // namespace ferrodisk
