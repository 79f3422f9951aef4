// The table of open data windows: 65 slots handed out once each per run. The main thread adds
// and empties slots and changes window definitions; the polling thread reads the count and takes
// each window's poll and pending write. One lock makes taking a window's definition, changing it,
// and emptying its slot exclude each other. No Qt.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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

  // Polling thread: copies the definition and, if pending, the write request (clearing
  // WritePending). False when the slot is empty or out of range, or when `connectionId` (0 or
  // more) is not the window's connection.
  bool Take(int32_t slot, PollDefinition& poll, WriteRequest& write, bool& writePending,
            int32_t connectionId = -1);

  // Held by the main thread while it changes a window's definition or fills its write request.
  std::mutex& Lock() { return lock_; }

 private:
  mutable std::mutex lock_;
  std::array<WindowDocument*, Capacity> slots_{};
  std::atomic<int32_t> count_{0};
};

}  // namespace quelby
