#include "ui/shell/outcome_drain.h"

#include <algorithm>

#include "ui/common/main_thread.h"

namespace quelby {

OutcomeDrain::OutcomeDrain(Workspace& workspace, PollResultHub& observers, QObject* parent)
    : QObject(parent), workspace_(workspace), observers_(observers) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &OutcomeDrain::Drain);
  // Called on a polling thread, at most once between drains: queued to this thread.
  workspace_.SetWakeUp(
      [this] { QMetaObject::invokeMethod(this, &OutcomeDrain::Schedule, Qt::QueuedConnection); });
}

OutcomeDrain::~OutcomeDrain() { workspace_.SetWakeUp({}); }

void OutcomeDrain::Schedule() {
  AssertMainThread();
  if (timer_.isActive()) return;
  const auto interval = static_cast<qint64>(DrawInterval.count());
  const qint64 since = sinceDrain_.isValid() ? sinceDrain_.elapsed() : interval;
  timer_.start(static_cast<int>(std::max<qint64>(0, interval - since)));
}

void OutcomeDrain::Drain() {
  AssertMainThread();
  timer_.stop();
  sinceDrain_.start();
  workspace_.Drain([this](WindowDocument& window, const OutcomeBatch& batch) {
    const unsigned changes = window.Apply(batch);
    observers_.Publish(window, batch, changes);
  });
}

}  // namespace quelby
