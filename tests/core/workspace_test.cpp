// The table of open data windows: slot hand-out, taking a window's poll and pending write, and
// the lock that keeps the polling thread's take apart from the main thread's changes and closes.

#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quelby {
namespace {

// Adds a window the way the main window does: store, then commit.
int32_t Add(Workspace& table, WindowDocument& window) {
  const int32_t slot = table.Store(&window);
  if (slot >= 0) table.Commit(slot);
  return slot;
}

TEST(DataWindowTableTest, HandsOutEverySlotOnce) {
  Workspace table;
  WindowDocument a, b, c, d;
  EXPECT_EQ(Add(table, a), 0);
  EXPECT_EQ(Add(table, b), 1);
  EXPECT_EQ(Add(table, c), 2);
  EXPECT_EQ(b.WindowIndex, 1);

  table.Empty(1);
  EXPECT_EQ(table.DataWindowCount(), 3);
  EXPECT_EQ(table.At(0), &a);
  EXPECT_EQ(table.At(1), nullptr);
  EXPECT_EQ(table.At(2), &c);
  EXPECT_EQ(Add(table, d), 3) << "the freed slot is not handed out again";
  EXPECT_EQ(d.WindowIndex, 3);
  EXPECT_EQ(table.At(2), &c) << "emptying one slot leaves the others";
}

TEST(DataWindowTableTest, SlotBecomesVisibleAtCommit) {
  Workspace table;
  WindowDocument window;
  PollDefinition poll;
  WriteRequest write;
  bool pending = true;
  const int32_t slot = table.Store(&window);
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(table.DataWindowCount(), 0);
  EXPECT_EQ(window.WindowIndex, -1);
  EXPECT_FALSE(table.Take(slot, poll, write, pending)) << "a slot still being filled";
  table.Commit(slot);
  EXPECT_EQ(table.DataWindowCount(), 1);
  EXPECT_TRUE(table.Take(slot, poll, write, pending));
}

TEST(DataWindowTableTest, RefusesASixtySixthWindow) {
  Workspace table;
  std::vector<WindowDocument> windows(Workspace::Capacity + 1);
  for (int32_t i = 0; i < Workspace::Capacity; ++i) {
    ASSERT_EQ(Add(table, windows[i]), i);
  }
  table.Empty(10);  // a closed window's slot does not come back
  EXPECT_TRUE(table.Full());
  EXPECT_EQ(table.Store(&windows.back()), -1);
  table.Commit(Workspace::Capacity);  // must not grow past the table
  EXPECT_EQ(table.DataWindowCount(), Workspace::Capacity);
  EXPECT_EQ(table.At(Workspace::Capacity), nullptr);
}

TEST(DataWindowTableTest, TakeOfAnEmptyOrUnknownSlotFindsNothing) {
  Workspace table;
  WindowDocument a, b;
  Add(table, a);
  Add(table, b);
  table.Empty(0);
  for (int32_t slot : {-1, 0, 2, Workspace::Capacity, 1000}) {
    SCOPED_TRACE(slot);
    PollDefinition poll{9, 9, 9, 9};
    WriteRequest write;
    bool pending = true;
    EXPECT_FALSE(table.Take(slot, poll, write, pending));
    EXPECT_EQ(table.At(slot), nullptr);
  }
}

TEST(DataWindowTableTest, TakeCopiesThePollAndHandsOverAPendingWriteOnce) {
  Workspace table;
  WindowDocument window;
  window.Function = 3;
  window.DeviceID = 17;
  window.Address = 65535;
  window.Length = 120;
  const int32_t slot = Add(table, window);

  PollDefinition poll;
  WriteRequest write;
  bool pending = true;
  ASSERT_TRUE(table.Take(slot, poll, write, pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ(poll.Function, 3);
  EXPECT_EQ(poll.DeviceID, 17);
  EXPECT_EQ(poll.Address, 65535);
  EXPECT_EQ(poll.Length, 120);

  // Two requests before the engine comes: the second replaces the first.
  table.QueueWrite(window, {6, 2, 40, 1, {111, 0, 0, 0}});
  table.QueueWrite(window, {16, 3, 50, 4, {1, 2, 3, 4}});
  ASSERT_TRUE(table.Take(slot, poll, write, pending));
  EXPECT_TRUE(pending);
  EXPECT_FALSE(window.WritePending);
  EXPECT_EQ(write.WriteFunction, 16);
  EXPECT_EQ(write.WriteDeviceID, 3);
  EXPECT_EQ(write.WriteAddress, 50);
  EXPECT_EQ(write.WriteCount, 4);
  EXPECT_EQ(write.WriteValues, (std::array<uint16_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(poll.Length, 120) << "the poll is copied along with the write";

  ASSERT_TRUE(table.Take(slot, poll, write, pending));
  EXPECT_FALSE(pending) << "a request is sent once";
}

// Each connection's engine takes only its own windows; a pending write stays for the engine of
// the connection the window has moved to.
TEST(DataWindowTableTest, EachConnectionTakesOnlyItsOwnWindows) {
  Workspace table;
  WindowDocument first, second;
  second.ConnectionId = 7;
  const int32_t a = Add(table, first);
  const int32_t b = Add(table, second);
  PollDefinition poll;
  WriteRequest write;
  bool pending = false;
  EXPECT_TRUE(table.Take(a, poll, write, pending, 0));
  EXPECT_FALSE(table.Take(b, poll, write, pending, 0));
  EXPECT_TRUE(table.Take(b, poll, write, pending, 7));
  EXPECT_FALSE(table.Take(a, poll, write, pending, 7));

  {
    table.QueueWrite(second, {6, 1, 3, 1, {5, 0, 0, 0}});
    second.ConnectionId = 0;
  }
  EXPECT_FALSE(table.Take(b, poll, write, pending, 7)) << "moved away";
  ASSERT_TRUE(table.Take(b, poll, write, pending, 0));
  EXPECT_TRUE(pending) << "the write goes with the window";
}

// Every change the main thread makes keeps these relations, so a take that overlapped one would
// see them broken.
PollDefinition DefinitionOf(uint16_t k) {
  return {static_cast<uint8_t>(k % 4 + 1), static_cast<uint8_t>(k), k, static_cast<uint16_t>(~k)};
}
bool Consistent(const PollDefinition& poll) {
  return poll.Function == poll.Address % 4 + 1 && poll.DeviceID == (poll.Address & 0xFF) &&
         poll.Length == static_cast<uint16_t>(~poll.Address);
}

TEST(DataWindowTableTest, TakesNeverOverlapChangesOrCloses) {
  Workspace table;
  constexpr int Windows = 8;
  std::vector<std::unique_ptr<WindowDocument>> windows;
  for (int i = 0; i < Windows; ++i) {
    windows.push_back(std::make_unique<WindowDocument>());
    table.Define(*windows.back(), DefinitionOf(0));
    Add(table, *windows.back());
  }

  std::atomic<bool> done{false};
  std::atomic<int> takes{0}, broken{0}, writes{0};
  std::thread polling([&] {
    while (!done) {
      const int32_t n = table.DataWindowCount();
      for (int32_t slot = 0; slot < n; ++slot) {
        PollDefinition poll;
        WriteRequest write;
        bool pending = false;
        if (!table.Take(slot, poll, write, pending)) continue;
        ++takes;
        if (!Consistent(poll)) ++broken;
        if (pending) {
          ++writes;
          if (write.WriteAddress != write.WriteValues[0] || write.WriteCount != 1) ++broken;
        }
      }
    }
  });

  while (takes.load() == 0) std::this_thread::yield();
  // The main thread changes definitions, fills write requests, closes and destroys windows and
  // opens new ones while the polling thread takes.
  for (uint16_t k = 1; k <= 20000; ++k) {
    const int i = k % Windows;
    if (k % 100 == 0 && !table.Full()) {
      table.Empty(windows[i]->WindowIndex);
      windows[i] = std::make_unique<WindowDocument>();  // the closed window is destroyed
      table.Define(*windows[i], DefinitionOf(k));
      Add(table, *windows[i]);
      continue;
    }
    table.Define(*windows[i], DefinitionOf(k));
    if (k % 7 == 0) table.QueueWrite(*windows[i], {6, 1, k, 1, {k, 0, 0, 0}});
  }
  // Let the polling thread walk the final table at least once more.
  const int seen = takes.load();
  while (takes.load() < seen + Windows) std::this_thread::yield();
  done = true;
  polling.join();

  EXPECT_GT(takes.load(), 0);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace quelby
