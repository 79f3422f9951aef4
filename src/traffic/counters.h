// The program-wide traffic counters. One writer (the polling thread, inside the transports) and
// any number of readers (the status bar timer): each counter is a 32-bit value read and written
// whole, without a lock. They start at 0, are never reset and wrap modulo 2^32.
#pragma once

#include <atomic>
#include <cstdint>

namespace quelby {

struct TrafficCounters {
  std::atomic<uint32_t> TxBytes{0};
  std::atomic<uint32_t> TxFrames{0};
  std::atomic<uint32_t> RxBytes{0};
  std::atomic<uint32_t> RxFrames{0};

  // One frame sent or received. Only the single writer calls these.
  void CountSent(uint32_t bytes) {
    Add(TxBytes, bytes);
    Add(TxFrames, 1);
  }
  void CountReceived(uint32_t bytes) {
    Add(RxBytes, bytes);
    Add(RxFrames, 1);
  }
  // Adds the totals of `other`, modulo 2^32 as each counter wraps. For the one writer of these.
  void Add(const TrafficCounters& other) {
    Add(TxBytes, other.TxBytes.load(std::memory_order_relaxed));
    Add(TxFrames, other.TxFrames.load(std::memory_order_relaxed));
    Add(RxBytes, other.RxBytes.load(std::memory_order_relaxed));
    Add(RxFrames, other.RxFrames.load(std::memory_order_relaxed));
  }

 private:
  static void Add(std::atomic<uint32_t>& counter, uint32_t n) {
    // Single writer: a plain load and store is enough and cheaper than a locked add.
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
};

}  // namespace quelby
