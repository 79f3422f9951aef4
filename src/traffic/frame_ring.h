// The traffic monitor's memory: the last frames sent and received on every connection, with
// their times, in a ring of fixed capacity. The polling thread appends (no heap allocation once
// the ring has filled, a short lock per frame); the main thread fetches what is new since the
// sequence number it saw last, so a view repaints once per batch instead of once per frame.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "traffic/frame_sink.h"

namespace quelby {

enum class FrameEvent : uint8_t {
  Frame,    // bytes that went over the wire (possibly none: a read that ended empty)
  Timeout,  // no reply came for the request; no bytes
  Link,     // something happened to the link (LinkEventKind); Bytes hold its text
  More,     // the next bytes of the frame RequestSequence names, too long for one record
};

// What one record holds of a frame; 260: the longest Modbus TCP frame. A longer one (an ASCII
// frame beyond 128 data bytes, the whole of an invalid reply) goes on in More records right
// after it, up to MaxHeldFrameBytes; beyond that it is kept cut, its OriginalLength telling
// how long it was.
inline constexpr std::size_t MaxStoredFrameBytes = 260;
inline constexpr std::size_t MaxHeldFrameBytes = 16 * MaxStoredFrameBytes;

struct FrameRecord {
  using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

  uint64_t Sequence = 0;  // 1, 2, 3, ... in the order appended, over all connections
  WallTime Wall{};        // when it was appended, for showing and for pcap files
  std::chrono::steady_clock::time_point Steady{};  // for response times
  // A reply or a timeout: the Sequence of its request (0: none) and the time from the request
  // (-1: unknown, or the request no longer held).
  uint64_t RequestSequence = 0;
  int64_t ResponseMicros = -1;
  uint16_t ConnectionId = 0;
  FrameDirection Direction = FrameDirection::Sent;
  FrameEvent Event = FrameEvent::Frame;
  LinkEventKind Link = LinkEventKind::Connected;  // of a Link event
  uint16_t Length = 0;                            // bytes held in Bytes
  uint16_t OriginalLength = 0;                    // bytes the frame had (its first record's)
  std::array<uint8_t, MaxStoredFrameBytes> Bytes{};

  std::span<const uint8_t> Data() const { return {Bytes.data(), Length}; }
};

class FrameRing {
 public:
  static constexpr std::size_t DefaultCapacity = 100000;

  // When something happened, on both clocks.
  struct Stamp {
    FrameRecord::WallTime Wall;
    std::chrono::steady_clock::time_point Steady;
    static Stamp Now();
  };

  explicit FrameRing(std::size_t capacity = DefaultCapacity);  // at least 1
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // Any thread (the polling thread). Each returns the new record's Sequence (a long frame's
  // More records follow it at once, in the same lock). A reply names its request's Sequence; its
  // response time is taken from the request's steady time. Memory grows with the records up to the
  // capacity and stays there.
  uint64_t AppendFrame(uint16_t connection, FrameDirection direction,
                       std::span<const uint8_t> bytes, uint64_t requestSequence = 0,
                       Stamp at = Stamp::Now());
  uint64_t AppendTimeout(uint16_t connection, uint64_t requestSequence, Stamp at = Stamp::Now());
  // `text` is kept as far as a frame's bytes are.
  uint64_t AppendLinkEvent(uint16_t connection, LinkEventKind kind, std::string_view text,
                           Stamp at = Stamp::Now());

  struct Batch {
    std::vector<FrameRecord> Records;  // oldest first
    uint64_t Lost = 0;  // records after `after` overwritten before they could be read
    uint64_t Last = 0;  // the newest Sequence appended so far (0: none yet)
  };
  // Any thread (the main thread). Replaces `out` with the records whose Sequence is above
  // `after`, at most `maxCount` of the oldest of them; read again from the last one returned for
  // the rest. Reusing `out` reuses its memory. The lock is held while copying: keep maxCount to
  // a screenful or a few thousand.
  void ReadSince(uint64_t after, std::size_t maxCount, Batch& out) const;

  uint64_t LastSequence() const;
  std::size_t Size() const;
  std::size_t Capacity() const;

  // Both forget every record; sequence numbers go on where they were, so a view's `after` stays
  // valid. SetCapacity allocates again (main thread, between bursts).
  void Clear();
  void SetCapacity(std::size_t capacity);

 private:
  FrameRecord& Append(uint16_t connection, FrameDirection direction, FrameEvent event,
                      std::span<const uint8_t> bytes, uint64_t requestSequence, Stamp at);
  std::size_t IndexOf(uint64_t sequence) const;  // lock_ held; sequence is held

  mutable std::mutex lock_;
  std::size_t capacity_;
  std::vector<FrameRecord> records_;  // grows to capacity_, then is overwritten in a ring
  std::size_t head_ = 0;              // index of the oldest record held
  std::size_t count_ = 0;             // records held
  uint64_t firstSequence_ = 1;        // Sequence of the oldest held (or of the next when none)
};

}  // namespace quelby
