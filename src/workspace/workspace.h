// The open data windows' documents: 65 slots handed out once each per run. The main thread adds
// and empties slots, defines windows and queues their writes; each connection's polling thread
// takes the windows of its connection and delivers their outcomes into each window's inbox,
// which the main thread drains at its own pace. One private lock makes taking a window's
// definition, changing it, delivering to it and emptying its slot exclude each other. No Qt.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "modbus/polling_engine.h"
#include "workspace/window_document.h"

namespace quelby {

class Workspace {
 public:
  static constexpr int32_t Capacity = 65;

  // Slots handed out so far; only grows.
  int32_t DataWindowCount() const { return count_.load(std::memory_order_acquire); }
  bool Full() const { return DataWindowCount() >= Capacity; }

  // Adding a window, main thread: Store puts it in slot DataWindowCount (returns the slot, or
  // -1 when all 65 have been handed out); the caller may then load its file; Commit sets its
  // WindowIndex and makes the slot visible to the polling thread by incrementing the count.
  int32_t Store(WindowDocument* window);
  void Commit(int32_t slot);

  // Empties a slot (the window's close); afterwards the polling thread cannot take it.
  void Empty(int32_t slot);

  // The window in a slot, or null: main-thread lookups.
  WindowDocument* At(int32_t slot) const;

  // Main thread: what the engines read of a window.
  void Define(WindowDocument& window, const PollDefinition& poll);
  void SetConnection(WindowDocument& window, uint16_t connectionId);
  // Every window of connection `from` goes to `to`.
  void MoveWindows(uint16_t from, uint16_t to);
  // The window's next exchange is `write` instead of a poll (a newer one replaces it).
  void QueueWrite(WindowDocument& window, const WriteRequest& write);

  // Polling thread: copies the definition and, if pending, the write request (clearing
  // WritePending); a poll is counted in the window's inbox as it is taken. False when the slot is
  // empty or out of range, or when `connectionId` (0 or more) is not the window's connection.
  bool Take(int32_t slot, PollDefinition& poll, WriteRequest& write, bool& writePending,
            int32_t connectionId = -1);

  // Main thread: whether the window's inbox keeps the values of every good poll (for a log or a
  // chart) rather than only the last one's.
  void KeepEveryPoll(WindowDocument& window, bool keep);

  // Polling thread: one exchange's outcome into its window's inbox, counted at once and kept
  // for showing. A poll for a window that has gone to another connection meanwhile is not the
  // window's any more (a write is: the user hears how it ended). Calls the wake-up when the
  // inbox was drained since the last one; never waits for the main thread.
  void Deliver(const ExchangeOutcome& outcome);
  // Called on a polling thread, under no lock of the workspace's, when something waits to be
  // drained; set before any engine runs.
  void SetWakeUp(std::function<void()> wakeUp) { wakeUp_ = std::move(wakeUp); }
  // Main thread: hands each window's batch of outcomes (not empty) to `apply` with the window,
  // outside the lock, and empties it.
  void Drain(const std::function<void(WindowDocument&, const OutcomeBatch&)>& apply);

 private:
  mutable std::mutex lock_;
  std::array<WindowDocument*, Capacity> slots_{};
  std::atomic<int32_t> count_{0};
  // Per slot, under lock_.
  std::array<OutcomeBatch, Capacity> inboxes_{};
  bool wakePending_ = false;  // a wake-up was called and no drain has begun since
  std::function<void()> wakeUp_;
  OutcomeBatch drained_;  // main thread: a batch taken out of its inbox
  OutcomeRecord record_;  // polling threads, under lock_
};

}  // namespace quelby
