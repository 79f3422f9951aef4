#include "traffic/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace quelby {

FrameRing::Stamp FrameRing::Stamp::Now() {
  return {std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
          std::chrono::steady_clock::now()};
}

FrameRing::FrameRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  // Reserved, not filled: the pages are touched only as records arrive.
  records_.reserve(capacity_);
}

uint64_t FrameRing::AppendFrame(uint16_t connection, FrameDirection direction,
                                std::span<const uint8_t> bytes, uint64_t requestSequence,
                                Stamp at) {
  const std::lock_guard<std::mutex> guard(lock_);
  const uint64_t first =
      Append(connection, direction, FrameEvent::Frame, bytes, requestSequence, at).Sequence;
  for (std::size_t from = MaxStoredFrameBytes; from < std::min(bytes.size(), MaxHeldFrameBytes);
       from += MaxStoredFrameBytes) {
    const std::span<const uint8_t> rest =
        bytes.subspan(from, std::min(bytes.size(), MaxHeldFrameBytes) - from);
    FrameRecord& more = Append(connection, direction, FrameEvent::More, rest, 0, at);
    more.RequestSequence = first;
    more.OriginalLength = 0;
  }
  return first;
}

uint64_t FrameRing::AppendTimeout(uint16_t connection, uint64_t requestSequence, Stamp at) {
  const std::lock_guard<std::mutex> guard(lock_);
  return Append(connection, FrameDirection::Received, FrameEvent::Timeout, {}, requestSequence, at)
      .Sequence;
}

uint64_t FrameRing::AppendLinkEvent(uint16_t connection, LinkEventKind kind, std::string_view text,
                                    Stamp at) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::lock_guard<std::mutex> guard(lock_);
  FrameRecord& record =
      Append(connection, FrameDirection::Received, FrameEvent::Link, bytes, 0, at);
  record.Link = kind;
  return record.Sequence;
}

// With head_ 2, firstSequence_ 8 and capacity 5, sequence 11 is at (2 + 3) % 5 = 0.
std::size_t FrameRing::IndexOf(uint64_t sequence) const {
  return (head_ + static_cast<std::size_t>(sequence - firstSequence_)) % capacity_;
}

// lock_ held.
FrameRecord& FrameRing::Append(uint16_t connection, FrameDirection direction, FrameEvent event,
                               std::span<const uint8_t> bytes, uint64_t requestSequence, Stamp at) {
  const uint64_t sequence = firstSequence_ + count_;
  int64_t responseMicros = -1;
  if (requestSequence >= firstSequence_ && requestSequence < sequence) {
    const auto elapsed = at.Steady - records_[IndexOf(requestSequence)].Steady;
    responseMicros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  }

  const std::size_t index = (head_ + count_) % capacity_;
  if (index == records_.size()) {
    records_.emplace_back();  // still growing towards the capacity
  }
  if (count_ == capacity_) {
    head_ = (head_ + 1) % capacity_;
    ++firstSequence_;
  } else {
    ++count_;
  }

  FrameRecord& record = records_[index];
  record.Sequence = sequence;
  record.Wall = at.Wall;
  record.Steady = at.Steady;
  record.RequestSequence = requestSequence;
  record.ResponseMicros = responseMicros;
  record.ConnectionId = connection;
  record.Direction = direction;
  record.Event = event;
  const std::size_t kept = std::min(bytes.size(), MaxStoredFrameBytes);
  record.Length = static_cast<uint16_t>(kept);
  record.OriginalLength = static_cast<uint16_t>(std::min<std::size_t>(bytes.size(), 0xFFFF));
  if (kept) std::memcpy(record.Bytes.data(), bytes.data(), kept);
  return record;
}

void FrameRing::ReadSince(uint64_t after, std::size_t maxCount, Batch& out) const {
  out.Records.clear();
  // Room for what is there now, made before taking the lock the polling thread needs.
  out.Records.reserve(std::min(maxCount, Size()));
  // Size() above takes the same non-recursive mutex, so the guard has to come after it.
  const std::lock_guard<std::mutex> guard(lock_);
  const uint64_t next = firstSequence_ + count_;
  out.Last = next - 1;
  // With after 10 and firstSequence_ 15, records 11 to 14 are gone and Lost is 4; cleared records
  // count as well.
  out.Lost = after + 1 < firstSequence_ ? firstSequence_ - (after + 1) : 0;
  uint64_t from = std::max(after + 1, firstSequence_);
  for (; from < next && out.Records.size() < maxCount; ++from) {
    out.Records.push_back(records_[IndexOf(from)]);
  }
}

uint64_t FrameRing::LastSequence() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return firstSequence_ + count_ - 1;
}

std::size_t FrameRing::Size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

std::size_t FrameRing::Capacity() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return capacity_;
}

void FrameRing::Clear() {
  const std::lock_guard<std::mutex> guard(lock_);
  firstSequence_ += count_;
  head_ = 0;
  count_ = 0;
}

void FrameRing::SetCapacity(std::size_t capacity) {
  // Declared before the guard, so it is destroyed after the unlock.
  std::vector<FrameRecord> fresh;
  fresh.reserve(std::max<std::size_t>(capacity, 1));
  const std::lock_guard<std::mutex> guard(lock_);
  firstSequence_ += count_;
  head_ = 0;
  count_ = 0;
  capacity_ = std::max<std::size_t>(capacity, 1);
  records_.swap(fresh);
  // The old records are freed outside the lock, with `fresh`.
}

}  // namespace quelby
