// Waiting in the GUI tests: for a condition rather than for a time. Results reach the windows
// from other threads, drawn when the main thread gets to them, so a test that slept a fixed time
// would be slow on a quiet machine and wrong on a busy one.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QTest>

namespace quelby::test {

// Generous: long enough for a loaded machine, and only reached when the test fails anyway.
inline constexpr int kWaitTimeoutMs = 10000;

// One turn of the main thread's events, deferred deletes included, as QTest::qWait runs them.
inline void RunEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs what the main thread has already queued: posted calls, zero timers, deferred deletes (a
// few turns, for a posted call that posts another). Enough to assert that something the main
// thread would do on its own did not happen; not for what another thread or a timer with an
// interval brings.
inline void Settle() {
  for (int turn = 0; turn < 3; ++turn) RunEvents();
}

// Runs the main thread's events until `holds` returns true or `timeoutMs` passes; returns
// whether it held. For waits where QTRY_VERIFY cannot be used (in a function returning a value).
template <typename Predicate>
bool WaitFor(Predicate holds, int timeoutMs = kWaitTimeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!holds()) {
    if (deadline.hasExpired()) return holds();
    RunEvents();
    QTest::qSleep(1);
  }
  return true;
}

// Runs the main thread's events for `periodMs` and returns whether `happened` held at any
// point: asserting that something does not happen needs a period to watch. The last look comes
// after the period, so a loaded machine can lengthen the watch but never cut it short.
template <typename Predicate>
bool HappensWithin(Predicate happened, int periodMs) {
  const QDeadlineTimer deadline(periodMs);
  while (!deadline.hasExpired()) {
    if (happened()) return true;
    RunEvents();
    QTest::qSleep(1);
  }
  Settle();
  return happened();
}

}  // namespace quelby::test
