#include "traffic/frame_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// Every heap allocation of this test program is counted, to hold the ring to its promise of a
// flat memory once it has filled.
namespace {
// Only ever goes up, since frees are not counted. A test takes its value before and after a
// stretch of work and compares the two.
std::atomic<long> g_allocations{0};
}  // namespace

// Out of line, as the deletes below: GCC would otherwise see malloc() meet operator delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhausted memory, so a request for
  // nothing asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the operator above, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Out of line, or GCC sees free() meet operator new and warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms have to be replaced too, because memory that came from malloc() must go back
// through free() whichever form the compiler picks.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

// Moves both clocks by the same offset, so the difference of two stamps is exact and known:
// At(1'001'234) lies 1234 µs after At(1'000'000).
FrameRing::Stamp At(int64_t micros) {
  return {FrameRecord::WallTime(microseconds(1'765'000'000'000'000 + micros)),
          std::chrono::steady_clock::time_point(microseconds(micros))};
}

// A frame whose bytes tell which sequence number it should get.
Bytes Numbered(uint64_t sequence, std::size_t length) {
  Bytes bytes(length);
  // The cast keeps the low byte, so sequence 5 starts at 35 and counts up, wrapping after 255.
  // Neighbouring sequences start 7 apart, which shows up a record holding another's bytes.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(sequence * 7 + i);
  return bytes;
}

TEST(FrameRingTest, KeepsFramesTimesAndPairs) {
  FrameRing ring(16);
  EXPECT_EQ(FrameRing().Capacity(), FrameRing::DefaultCapacity);
  EXPECT_EQ(ring.LastSequence(), 0u);

  const Bytes request{0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
  const Bytes reply(25, 0x55);
  const uint64_t r1 = ring.AppendFrame(2, FrameDirection::Sent, request, 0, At(1'000'000));
  const uint64_t a1 = ring.AppendFrame(2, FrameDirection::Received, reply, r1, At(1'001'234));
  const uint64_t r2 = ring.AppendFrame(3, FrameDirection::Sent, request, 0, At(1'100'000));
  const uint64_t t2 = ring.AppendTimeout(3, r2, At(2'100'000));
  // An ASCII frame longer than a record holds: cut, its length kept.
  const Bytes ascii = Numbered(5, 300);
  ring.AppendFrame(4, FrameDirection::Received, ascii, 0, At(2'200'000));
  EXPECT_EQ(std::vector<uint64_t>({r1, a1, r2, t2}), std::vector<uint64_t>({1, 2, 3, 4}));

  FrameRing::Batch batch;
  ring.ReadSince(0, 100, batch);
  ASSERT_EQ(batch.Records.size(), 6u);
  EXPECT_EQ(batch.Last, 6u);
  EXPECT_EQ(batch.Lost, 0u);
  const FrameRecord& sent = batch.Records[0];
  EXPECT_EQ(Bytes(sent.Data().begin(), sent.Data().end()), request);
  EXPECT_EQ(sent.Direction, FrameDirection::Sent);
  EXPECT_EQ(sent.ConnectionId, 2);
  EXPECT_EQ(sent.RequestSequence, 0u);
  EXPECT_EQ(sent.ResponseMicros, -1);
  EXPECT_EQ(sent.Wall.time_since_epoch(), microseconds(1'765'000'001'000'000));
  const FrameRecord& answer = batch.Records[1];
  EXPECT_EQ(answer.RequestSequence, r1);
  EXPECT_EQ(answer.ResponseMicros, 1234);
  EXPECT_EQ(answer.OriginalLength, 25);
  const FrameRecord& timeout = batch.Records[3];
  EXPECT_EQ(timeout.Event, FrameEvent::Timeout);
  EXPECT_EQ(timeout.Length, 0);
  EXPECT_EQ(timeout.ResponseMicros, 1'000'000);
  // Longer than a record: the rest in a More record right after it.
  const FrameRecord& head = batch.Records[4];
  const FrameRecord& more = batch.Records[5];
  EXPECT_EQ(head.Length, MaxStoredFrameBytes);
  EXPECT_EQ(head.OriginalLength, 300);
  EXPECT_EQ(more.Event, FrameEvent::More);
  EXPECT_EQ(more.RequestSequence, head.Sequence);
  Bytes whole(head.Data().begin(), head.Data().end());
  whole.insert(whole.end(), more.Data().begin(), more.Data().end());
  EXPECT_EQ(whole, ascii);

  // Only what is new, and no more than asked for.
  ring.ReadSince(3, 1, batch);
  ASSERT_EQ(batch.Records.size(), 1u);
  EXPECT_EQ(batch.Records[0].Sequence, 4u);
  ring.ReadSince(6, 100, batch);
  EXPECT_TRUE(batch.Records.empty());
  EXPECT_EQ(batch.Last, 6u);

  // Beyond MaxHeldFrameBytes a frame is kept cut, its length told.
  FrameRing big(64);
  const Bytes huge = Numbered(1, MaxHeldFrameBytes + 100);
  big.AppendFrame(1, FrameDirection::Received, huge);
  big.ReadSince(0, 100, batch);
  ASSERT_EQ(batch.Records.size(), MaxHeldFrameBytes / MaxStoredFrameBytes);
  EXPECT_EQ(batch.Records[0].OriginalLength, huge.size());
  std::size_t held = 0;
  for (const FrameRecord& record : batch.Records) held += record.Length;
  EXPECT_EQ(held, MaxHeldFrameBytes);
}

TEST(FrameRingTest, MemoryStaysFlatAndOldRecordsAreCountedAsLost) {
  constexpr std::size_t Capacity = 1000;
  constexpr uint64_t Appends = 1'000'000;
  FrameRing ring(Capacity);
  const Bytes frame = Numbered(1, 12);
  for (std::size_t i = 0; i < Capacity; ++i) ring.AppendFrame(1, FrameDirection::Sent, frame);

  // Taken only after the ring has been filled once, so that memory it acquires while filling is
  // not held against it.
  const long before = g_allocations.load();
  uint64_t last = 0;
  for (uint64_t i = Capacity; i < Appends; ++i) {
    // Each append names the one before it as its request. That record is always still held, so the
    // newest has a response time; the first pass names 0, no request.
    last = ring.AppendFrame(1, FrameDirection::Received, frame, last);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(ring.Size(), Capacity);
  EXPECT_EQ(ring.LastSequence(), Appends);

  FrameRing::Batch batch;
  ring.ReadSince(0, SIZE_MAX, batch);
  ASSERT_EQ(batch.Records.size(), Capacity);
  // 1'000'000 appended less 1000 held leaves 999'000 lost, and the oldest record held is 999'001.
  EXPECT_EQ(batch.Lost, Appends - Capacity);
  EXPECT_EQ(batch.Records.front().Sequence, Appends - Capacity + 1);
  EXPECT_EQ(batch.Records.back().Sequence, Appends);
  EXPECT_GE(batch.Records.back().ResponseMicros, 0);  // its request was held
  // By now the batch has had room for 1000 records, so the ten read next need no new memory.
  const long afterFirstRead = g_allocations.load();
  ring.ReadSince(Appends - 10, SIZE_MAX, batch);
  EXPECT_EQ(batch.Records.size(), 10u);
  EXPECT_EQ(g_allocations.load(), afterFirstRead);  // the batch's memory is reused

  // A reply to a request the ring no longer holds has no time.
  ring.AppendFrame(1, FrameDirection::Received, frame, 1);
  ring.ReadSince(Appends, 1, batch);
  ASSERT_EQ(batch.Records.size(), 1u);
  // The request's number is kept even though its time can no longer be worked out.
  EXPECT_EQ(batch.Records[0].RequestSequence, 1u);
  EXPECT_EQ(batch.Records[0].ResponseMicros, -1);
}

TEST(FrameRingTest, ClearAndNewCapacityKeepTheSequenceGoing) {
  FrameRing ring(4);
  for (int i = 0; i < 6; ++i) ring.AppendFrame(1, FrameDirection::Sent, Numbered(i, 3));
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
  FrameRing::Batch batch;
  ring.ReadSince(6, 10, batch);
  EXPECT_TRUE(batch.Records.empty());
  // Cleared records are not lost to a reader that had already seen up to 6.
  EXPECT_EQ(batch.Lost, 0u);
  // Numbering goes on after Clear, so a position remembered by a reader stays meaningful.
  EXPECT_EQ(ring.AppendFrame(1, FrameDirection::Sent, Numbered(7, 3)), 7u);
  ring.ReadSince(6, 10, batch);
  ASSERT_EQ(batch.Records.size(), 1u);
  EXPECT_EQ(batch.Records[0].Sequence, 7u);

  ring.SetCapacity(2);
  for (int i = 8; i <= 12; ++i) ring.AppendFrame(1, FrameDirection::Sent, Numbered(i, 3));
  ring.ReadSince(7, 10, batch);
  ASSERT_EQ(batch.Records.size(), 2u);
  // The reader had seen 7 and the ring now holds two records, 11 and 12, so 8, 9 and 10 are lost.
  EXPECT_EQ(batch.Lost, 3u);
  EXPECT_EQ(batch.Records[0].Sequence, 11u);
  EXPECT_EQ(Bytes(batch.Records[1].Data().begin(), batch.Records[1].Data().end()), Numbered(12, 3));
}

TEST(FrameRingTest, APollingThreadAppendsWhileTheMainThreadReads) {
  constexpr uint64_t Frames = 100'000;
  FrameRing ring(512);
  std::thread producer([&] {
    for (uint64_t i = 1; i <= Frames; ++i) {
      // With a single producer, i is also the sequence number the record gets. Connection, length
      // and bytes all follow from it, so the reader can check a record without sharing anything
      // else with this thread.
      ring.AppendFrame(static_cast<uint16_t>(i % 3), FrameDirection::Sent, Numbered(i, 1 + i % 40));
    }
  });
  FrameRing::Batch batch;
  uint64_t seen = 0, read = 0, lost = 0;
  // Ends for certain: nothing is appended after the last frame, so it stays in the ring until it
  // is read.
  while (seen < Frames) {
    ring.ReadSince(seen, 128, batch);
    lost += batch.Lost;
    // Each record whole and in order: nothing skipped that was not reported lost.
    uint64_t expected = seen + 1 + batch.Lost;
    for (const FrameRecord& record : batch.Records) {
      ASSERT_EQ(record.Sequence, expected++);
      ASSERT_EQ(Bytes(record.Data().begin(), record.Data().end()),
                Numbered(record.Sequence, 1 + record.Sequence % 40));
      ASSERT_EQ(record.ConnectionId, record.Sequence % 3);
      seen = record.Sequence;
      ++read;
    }
    if (batch.Records.empty()) std::this_thread::yield();
  }
  producer.join();
  // Each frame was either read or reported lost, and none was counted twice.
  EXPECT_EQ(read + lost, Frames);
}

}  // namespace
}  // namespace quelby
