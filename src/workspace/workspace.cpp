#include "workspace/workspace.h"

#include <algorithm>
#include <utility>

#include "traffic/frame_summary.h"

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
  if (slot < 0 || slot >= Capacity) return;
  slots_[slot] = nullptr;
  inboxes_[slot].Clear();
}

void Workspace::Define(WindowDocument& window, const PollDefinition& poll) {
  std::lock_guard lock(lock_);
  window.Function = poll.Function;
  window.DeviceID = poll.DeviceID;
  window.Address = poll.Address;
  window.Length = poll.Length;
}

void Workspace::SetConnection(WindowDocument& window, uint16_t connectionId) {
  std::lock_guard lock(lock_);
  window.ConnectionId = connectionId;
}

void Workspace::MoveWindows(uint16_t from, uint16_t to) {
  std::lock_guard lock(lock_);
  for (int32_t slot = 0; slot < count_.load(std::memory_order_relaxed); ++slot) {
    WindowDocument* window = slots_[slot];
    if (window != nullptr && window->ConnectionId == from) window->ConnectionId = to;
  }
}

void Workspace::QueueWrite(WindowDocument& window, const WriteRequest& write) {
  std::lock_guard lock(lock_);
  window.Write = write;
  window.WritePending = true;
}

void Workspace::Deliver(const ExchangeOutcome& outcome) {
  const int32_t slot = outcome.Slot;
  if (slot < 0 || slot >= Capacity) return;
  {
    std::lock_guard lock(lock_);
    WindowDocument* window = slots_[slot];
    if (window == nullptr) return;  // closed while its exchange ran
    const bool write = outcome.IsWrite();
    if (!write && window->ConnectionId != outcome.ConnectionId) return;
    OutcomeBatch& inbox = inboxes_[slot];
    const int32_t result = outcome.Result;
    const bool stopped = result == ExchangeStopped && !write;
    const bool defined = !write && window->PolledAsDefined(outcome.Definition);
    if (result != ReplyOk && !stopped) ++inbox.Errors;
    if (!stopped) inbox.AddSample({result, outcome.ResponseMicros, CheckOf(outcome.Flaw)});
    // Values of other registers than the window now shows are not its own.
    const bool foreign = !write && result == ReplyOk && !defined;
    if (!write && result == ReplyOk && defined) {
      ++inbox.Oks;
      std::copy(outcome.Values.begin(), outcome.Values.end(), inbox.Values.begin());
      inbox.HasValues = true;
      inbox.ValuesDefinition = outcome.Definition;
      inbox.ValuesTime = outcome.Time;
      inbox.AddEvery(outcome.Values, outcome.Time);
    } else if (!write && !stopped && result != ReplyOk) {
      inbox.AddEveryFailure(result, outcome.ErrorText, outcome.Time);
    }
    if (!stopped && !foreign) {
      record_.Exchange = outcome.Exchange;
      record_.ConnectionId = outcome.ConnectionId;
      record_.Definition = outcome.Definition;
      record_.Write = outcome.Write;
      record_.Result = result;
      record_.ErrorText.assign(outcome.ErrorText);
      record_.Time = outcome.Time;
      inbox.AddRecord(record_);
    }
    if (std::exchange(wakePending_, true)) return;
  }
  if (wakeUp_) wakeUp_();
}

void Workspace::Drain(const std::function<void(WindowDocument&, const OutcomeBatch&)>& apply) {
  {
    // Outcomes that come from now on call the wake-up again, even for a slot not drained yet.
    std::lock_guard lock(lock_);
    wakePending_ = false;
  }
  for (int32_t slot = 0; slot < count_.load(std::memory_order_acquire); ++slot) {
    WindowDocument* window = nullptr;
    {
      std::lock_guard lock(lock_);
      OutcomeBatch& inbox = inboxes_[slot];
      window = slots_[slot];
      if (window == nullptr || inbox.Empty()) continue;
      drained_.Polls = inbox.Polls;
      drained_.Oks = inbox.Oks;
      drained_.Errors = inbox.Errors;
      drained_.Samples = inbox.Samples;
      drained_.SampleCount = inbox.SampleCount;
      drained_.SampleNext = inbox.SampleNext;
      drained_.RecordCount = inbox.RecordCount;
      for (int k = 0; k < inbox.RecordCount; ++k) {
        std::swap(drained_.Records[static_cast<std::size_t>(k)],
                  inbox.Records[static_cast<std::size_t>(k)]);
      }
      drained_.HasValues = inbox.HasValues;
      if (inbox.HasValues) {
        drained_.Values = inbox.Values;
        drained_.ValuesDefinition = inbox.ValuesDefinition;
        drained_.ValuesTime = inbox.ValuesTime;
      }
      // Both rings have the same room (or the inbox none): swapping moves them without a copy.
      drained_.EveryCount = inbox.EveryCount;
      drained_.EveryNext = inbox.EveryNext;
      if (inbox.EveryCount > 0) {
        drained_.EveryWords.swap(inbox.EveryWords);
        drained_.EveryTimes.swap(inbox.EveryTimes);
        drained_.EveryCounts.swap(inbox.EveryCounts);
        drained_.EveryResults.swap(inbox.EveryResults);
        drained_.EveryErrors.swap(inbox.EveryErrors);
      }
      inbox.Clear();
    }
    apply(*window, drained_);
  }
}

WindowDocument* Workspace::At(int32_t slot) const {
  // No lock: the slots are written on the main thread only, which is where lookups run; the
  // caller may already hold Lock() while it changes the window it finds.
  if (slot < 0 || slot >= Capacity) return nullptr;
  return slots_[slot];
}

bool Workspace::Take(int32_t slot, PollDefinition& poll, WriteRequest& write, bool& writePending,
                     int32_t connectionId) {
  {
    std::lock_guard lock(lock_);
    if (slot < 0 || slot >= count_.load(std::memory_order_relaxed)) return false;
    WindowDocument* window = slots_[slot];
    if (window == nullptr) return false;
    if (connectionId >= 0 && window->ConnectionId != connectionId) return false;
    poll = window->Definition();
    writePending = window->WritePending;
    if (writePending) {
      write = window->Write;
      window->WritePending = false;
      return true;
    }
    // A poll counts as it starts, so that a window waiting for a slow reply says it polls.
    ++inboxes_[slot].Polls;
    if (std::exchange(wakePending_, true)) return true;
  }
  if (wakeUp_) wakeUp_();
  return true;
}

void Workspace::KeepEveryPoll(WindowDocument& window, bool keep) {
  std::lock_guard lock(lock_);
  const int32_t slot = window.WindowIndex;
  if (slot < 0 || slot >= Capacity || slots_[slot] != &window) return;
  inboxes_[slot].KeepEvery(keep);
  if (keep && drained_.EveryTimes.empty()) drained_.KeepEvery(true);
}

}  // namespace quelby
