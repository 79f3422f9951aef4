#include "ui/shell/outcome_drain.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdint>

#include "ui/common/main_thread.h"

namespace quelby {

OutcomeDrain::OutcomeDrain(Workspace& workspace, PollResultHub& observers, QObject* parent)
    : QObject(parent), workspace_(workspace), observers_(observers) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &OutcomeDrain::Drain);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // Without descriptors left, a posted call still wakes the main thread.
    workspace_.SetWakeUp(
        [this] { QMetaObject::invokeMethod(this, &OutcomeDrain::Schedule, Qt::QueuedConnection); });
    return;
  }
  wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
  connect(wakeNotifier_, &QSocketNotifier::activated, this, [this] {
    uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
    Schedule();
  });
  // Called on a polling thread, at most once between drains.
  workspace_.SetWakeUp([fd = wakeFd_] {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
}

OutcomeDrain::~OutcomeDrain() {
  workspace_.SetWakeUp({});
  delete wakeNotifier_;
  if (wakeFd_ >= 0) close(wakeFd_);
}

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
