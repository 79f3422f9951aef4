// Moves the outcomes the polling threads deliver into the workspace's inboxes to the window
// documents and on to their observers, on the main thread and at its own pace: at most one drain
// every DrawInterval, however fast the engines poll, so that drawing never holds up polling and
// a burst of outcomes costs one redraw.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>

class QSocketNotifier;

#include "workspace/poll_result_hub.h"
#include "workspace/workspace.h"

namespace quelby {

class OutcomeDrain : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds DrawInterval{40};

  // Installs itself as the workspace's wake-up: construct it before any engine starts, and end
  // the engines before it.
  OutcomeDrain(Workspace& workspace, PollResultHub& observers, QObject* parent = nullptr);
  ~OutcomeDrain() override;

  // Drains now (also what the timer runs).
  void Drain();

 private:
  void Schedule();

  Workspace& workspace_;
  PollResultHub& observers_;
  // The polling threads' wake-up: a write to an eventfd, which allocates nothing (a posted call
  // would allocate an event each time); its notifier runs on the main thread.
  int wakeFd_ = -1;
  QSocketNotifier* wakeNotifier_ = nullptr;
  QTimer timer_;
  QElapsedTimer sinceDrain_;
};

}  // namespace quelby
