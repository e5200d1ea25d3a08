// The Qt application object of the program: the main-thread dispatcher over Qt's event loop,
// the instance window's pump, the session's end and logind's sleep signal.
#pragma once

#include <QObject>

#include "engine/uMainThread.h"

namespace ferrodisk {

// Posted calls become queued calls of Qt's event loop on the thread that created the object.
class TQtMainThreadDispatcher : public QObject, public TMainThreadDispatcher {
  Q_OBJECT
 public:
  TQtMainThreadDispatcher();
  ~TQtMainThreadDispatcher() override;
  bool IsMainThread() const override;
  void Post(std::function<void()> Call) override;
};

// True when no display is reachable, so that Qt must run on its offscreen platform.
bool NoDisplayAvailable();

}  // namespace ferrodisk
