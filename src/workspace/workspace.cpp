#include "workspace/workspace.h"

namespace quelby {

int32_t Workspace::Store(WindowDocument* window) {
  std::lock_guard lock(lock_);
  const int32_t slot = count_.load(std::memory_order_relaxed);
  if (slot >= Capacity) return -1;
  slots_[slot] = window;
  return slot;
}

void Workspace::Commit(int32_t slot) {
  std::lock_guard lock(lock_);
  // Only the slot Store handed out can be committed: the count never skips or repeats a slot.
  if (slot < 0 || slot >= Capacity || slot != count_.load(std::memory_order_relaxed)) return;
  if (slots_[slot] != nullptr) slots_[slot]->WindowIndex = slot;
  // Release: the polling thread that sees the new count sees the filled slot.
  count_.store(slot + 1, std::memory_order_release);
}

void Workspace::Empty(int32_t slot) {
  std::lock_guard lock(lock_);
  if (slot >= 0 && slot < Capacity) slots_[slot] = nullptr;
}

WindowDocument* Workspace::At(int32_t slot) const {
  // No lock: the slots are written on the main thread only, which is where lookups run; the
  // caller may already hold Lock() while it changes the window it finds.
  if (slot < 0 || slot >= Capacity) return nullptr;
  return slots_[slot];
}

bool Workspace::Take(int32_t slot, PollDefinition& poll, WriteRequest& write, bool& writePending,
                     int32_t connectionId) {
  std::lock_guard lock(lock_);
  if (slot < 0 || slot >= count_.load(std::memory_order_relaxed)) return false;
  WindowDocument* window = slots_[slot];
  if (window == nullptr) return false;
  if (connectionId >= 0 && window->ConnectionId != connectionId) return false;
  poll.Function = window->Function;
  poll.DeviceID = window->DeviceID;
  poll.Address = window->Address;
  poll.Length = window->Length;
  writePending = window->WritePending;
  if (writePending) {
    write = window->Write;
    window->WritePending = false;
  }
  return true;
}

}  // namespace quelby
