// The polling engine against the libmodbus test peer over TCP loopback, with a host that records
// every call the engine makes and copies each outcome it is handed.

#include "modbus/polling_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Far below HangBound, so a poll that runs into this time-out still finishes well within a test's
// wait.
constexpr int32_t TimeoutMs = 200;
// Generous bound for anything the engine must do on its own; only a hang exceeds it.
constexpr auto HangBound = 3s;

// What a request asks for: a poll's definition or a write's.
struct Header {
  uint8_t function = 0;
  uint8_t device = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  bool operator==(const Header&) const = default;
};

Header HeaderOf(const PollDefinition& poll) {
  return {poll.Function, poll.DeviceID, poll.Address, poll.Length};
}
Header HeaderOf(const WriteRequest& write) {
  return {write.WriteFunction, write.WriteDeviceID, write.WriteAddress, write.WriteCount};
}

// One outcome as the host saw it, copied during the Deliver call.
struct Event {
  ExchangeOutcome::Kind kind;
  uint16_t connectionId;
  int32_t slot;
  int cycle;  // 1 for the first cycle
  Header definition;
  Header write;
  std::array<uint16_t, 4> writeValues;
  int32_t result;
  ReplyFlaw flaw;
  std::string errorText;
  std::vector<uint16_t> values;
  SystemClock::time_point time;         // the outcome's
  SystemClock::time_point deliveredAt;  // when Deliver was called
  int64_t responseMicros;
  Clock::time_point at;

  bool IsPoll() const { return kind == ExchangeOutcome::Kind::Poll; }
  bool IsWrite() const { return kind == ExchangeOutcome::Kind::Write; }
};

// A slot's start: the engine takes the scan rate first thing for every slot.
struct SlotStart {
  int cycle;
  int32_t slot;
  Clock::time_point at;
};

// A window the engine took from the table.
struct Take {
  int cycle;
  int32_t slot;
  bool write;
};

class FakeHost final : public PollHost {
 public:
  // The number of slots is fixed here. SetWindow and SetWrite index without a check, so a test
  // must stay below it.
  explicit FakeHost(int slots = 0) : windows_(slots), writes_(slots) {}

  // The engine needs its host at construction, so the host learns of the engine only afterwards.
  // This must happen before Start, since ScanRate and Synchronize dereference engine_.
  void Attach(const PollingEngine& engine) { engine_ = &engine; }

  // Main thread: the table as the engine will find it.
  void SetWindow(int32_t slot, std::optional<PollDefinition> poll) {
    std::lock_guard lock(mutex_);
    windows_[slot] = poll;
  }
  // The write stays pending until TakeWindow hands it out; a second one set before that replaces
  // the first.
  void SetWrite(int32_t slot, const WriteRequest& write) {
    std::lock_guard lock(mutex_);
    writes_[slot] = write;
  }

  std::atomic<int32_t> scanRate{0};
  // Called on the polling thread for every TakeWindow, after it, with whether the slot was open.
  std::function<void(int cycle, int32_t slot, bool taken)> onTake;
  // Called on the polling thread inside Deliver, after the outcome is recorded.
  std::function<void(const Event&)> onDeliver;
  // Set by a test just before it ends the engine.
  std::atomic<bool> destroying{false};
  std::atomic<int> callsAfterDestroying{0};
  // Deliver calls that began while another was still under way.
  std::atomic<int> overlaps{0};

  // Serves as the mark of a new cycle: the number of these calls so far is the cycle number given
  // to everything recorded until the next one.
  int32_t DataWindowCount() override {
    std::lock_guard lock(mutex_);
    cycleStarts_.push_back(Clock::now());
    // On Linux the nice value belongs to a thread, so asking with gettid() gives the polling
    // thread's own value, not the main thread's.
    nices_.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    changed_.notify_all();
    return static_cast<int32_t>(windows_.size());
  }

  bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                  bool& writePending) override {
    int cycle;
    bool taken;
    {
      std::lock_guard lock(mutex_);
      cycle = CycleLocked();
      taken = slot >= 0 && slot < static_cast<int32_t>(windows_.size()) && windows_[slot];
      if (taken) {
        poll = *windows_[slot];
        writePending = writes_[slot].has_value();
        if (writePending) {
          write = *writes_[slot];
          writes_[slot].reset();
        }
        takes_.push_back({cycle, slot, writePending});
        changed_.notify_all();
      }
    }
    if (onTake) onTake(cycle, slot, taken);
    return taken;
  }

  int32_t ScanRate() override {
    std::lock_guard lock(mutex_);
    slotStarts_.push_back({CycleLocked(), engine_->CurrentWindow.load(), Clock::now()});
    return scanRate.load();
  }

  void Deliver(const ExchangeOutcome& outcome) override {
    if (inDeliver_.fetch_add(1) != 0) ++overlaps;
    if (destroying) ++callsAfterDestroying;
    Event event{outcome.Exchange,
                outcome.ConnectionId,
                outcome.Slot,
                0,
                HeaderOf(outcome.Definition),
                HeaderOf(outcome.Write),
                outcome.Write.WriteValues,
                outcome.Result,
                outcome.Flaw,
                std::string(outcome.ErrorText),
                std::vector<uint16_t>(outcome.Values.begin(), outcome.Values.end()),
                outcome.Time,
                SystemClock::now(),
                outcome.ResponseMicros,
                Clock::now()};
    {
      std::lock_guard lock(mutex_);
      event.cycle = CycleLocked();
      events_.push_back(event);
      changed_.notify_all();
    }
    if (onDeliver) onDeliver(event);
    inDeliver_.fetch_sub(1);
  }

  void Parked() override {
    std::lock_guard lock(mutex_);
    parks_.push_back(Clock::now());
    changed_.notify_all();
  }

  // Main thread: waits until `done` holds for the host's records; false after HangBound.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, HangBound, done);
  }
  bool WaitForCycles(int n) {
    return WaitUntil([&] { return static_cast<int>(cycleStarts_.size()) >= n; });
  }
  bool WaitForParks(size_t n) {
    return WaitUntil([&] { return parks_.size() >= n; });
  }
  bool WaitForTakes(size_t n) {
    return WaitUntil([&] { return takes_.size() >= n; });
  }
  bool WaitForEvents(size_t n) {
    return WaitUntil([&] { return events_.size() >= n; });
  }
  bool WaitForEvent(const std::function<bool(const Event&)>& match) {
    return WaitUntil([&] { return std::any_of(events_.begin(), events_.end(), match); });
  }

  std::vector<Event> Events() const { return Copy(events_); }
  std::vector<Event> EventsOf(int cycle) const {
    std::vector<Event> of;
    for (const Event& e : Events()) {
      if (e.cycle == cycle) of.push_back(e);
    }
    return of;
  }
  std::vector<SlotStart> SlotStarts() const { return Copy(slotStarts_); }
  std::vector<Take> Takes() const { return Copy(takes_); }
  std::vector<Clock::time_point> CycleStarts() const { return Copy(cycleStarts_); }
  std::vector<Clock::time_point> Parks() const { return Copy(parks_); }
  std::vector<int> Nices() const { return Copy(nices_); }

 private:
  // Needs mutex_ held by the caller. It is 1 from the first DataWindowCount call on, so cycles
  // count from 1.
  int CycleLocked() const { return static_cast<int>(cycleStarts_.size()); }
  // Takes the member by reference and copies it only under the lock, so a test gets a stable
  // snapshot while the polling thread goes on adding records.
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  const PollingEngine* engine_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> inDeliver_{0};
  std::vector<std::optional<PollDefinition>> windows_;
  std::vector<std::optional<WriteRequest>> writes_;
  std::vector<Clock::time_point> cycleStarts_;
  std::vector<int> nices_;
  std::vector<SlotStart> slotStarts_;
  std::vector<Take> takes_;
  std::vector<Event> events_;
  std::vector<Clock::time_point> parks_;
};

// The outcomes in the order they came, one line each: "0 poll ok", "1 write 131".
std::vector<std::string> Steps(const std::vector<Event>& events) {
  std::vector<std::string> steps;
  for (const Event& e : events) {
    steps.push_back(std::to_string(e.slot) + (e.IsWrite() ? " write " : " poll ") +
                    (e.result == ReplyOk ? std::string("ok") : std::to_string(e.result)));
  }
  return steps;
}

// Returns a pointer into the caller's vector, or nullptr if that slot did not start in that cycle.
// The vector must outlive the pointer, so tests keep the copy from SlotStarts() in a local
// variable.
const SlotStart* FindSlotStart(const std::vector<SlotStart>& starts, int cycle, int32_t slot) {
  for (const SlotStart& s : starts) {
    if (s.cycle == cycle && s.slot == slot) return &s;
  }
  return nullptr;
}

// What a read should return while the peer's registers are unchanged: PeerValues(3, 100, 10)
// covers addresses 100 to 109.
std::vector<uint16_t> PeerValues(uint8_t function, uint16_t address, uint16_t count) {
  std::vector<uint16_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    values.push_back(quelby_peer_initial_value(function, address + i));
  }
  return values;
}

class PollingEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = test::TestPeer::StartTcp();
    connection_ = std::make_unique<Connection>(7);
    std::string failure;
    ASSERT_TRUE(connection_->Open(test::NetworkLinkSettings(peer_->Port(), TimeoutMs), failure));
    ASSERT_TRUE(connection_->Link()->IsOpen());
  }

  // A new engine over a host with `slots` slots, all empty; any earlier engine goes first.
  void MakeEngine(int slots) {
    // The old engine's thread may still be calling the old host, so the engine has to end before
    // host_ is replaced.
    engine_.reset();
    host_ = std::make_unique<FakeHost>(slots);
    engine_ = std::make_unique<PollingEngine>(*connection_, *host_);
    host_->Attach(*engine_);
  }

  // Destroys the engine; returns how long the destructor took.
  Clock::duration DestroyEngine() {
    // Set before the engine goes, so that a result call made during the destructor is counted.
    // Only the engine is destroyed; host_ stays and can be asked afterwards.
    host_->destroying = true;
    const auto start = Clock::now();
    engine_.reset();
    return Clock::now() - start;
  }

  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<FakeHost> host_;
  // Last: destroyed first, while its host and master still live.
  std::unique_ptr<PollingEngine> engine_;
};

TEST_F(PollingEngineTest, WithoutWindowsACycleIsOnlyTheScanRatePause) {
  MakeEngine(0);
  host_->scanRate = 80;
  EXPECT_FALSE(engine_->Running());
  engine_->Start();
  EXPECT_TRUE(engine_->Running());
  // Four cycle starts give at least three gaps to measure.
  ASSERT_TRUE(host_->WaitForCycles(4));
  const auto starts = host_->CycleStarts();
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 80ms) << "cycle " << i;
  }
  EXPECT_TRUE(host_->Events().empty());
  EXPECT_EQ(connection_->Counters().TxFrames.load(), 0u);
  EXPECT_EQ(engine_->ScanRate.load(), 80) << "taken from the host though there is no slot";
}

TEST_F(PollingEngineTest, PollsOpenWindowsInTurnAndPassesOverAnEmptySlot) {
  constexpr int32_t Delay = 150;
  MakeEngine(3);
  host_->SetWindow(0, PollDefinition{3, 1, 100, 10});
  host_->SetWindow(2, PollDefinition{4, 7, 7, 5});
  engine_->DelayBetweenPolls = Delay;
  // Past the empty slot the pause between windows would outlast the test: the engine must not
  // make it there. Window 2's take sets it back for the window served.
  host_->onTake = [this](int, int32_t slot, bool) {
    if (slot == 1) engine_->DelayBetweenPolls = 60000;
    if (slot == 2) engine_->DelayBetweenPolls = Delay;
  };
  const auto started = SystemClock::now();
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(3));  // cycles 1 and 2 are complete

  const auto starts = host_->SlotStarts();
  const auto cycleStarts = host_->CycleStarts();
  for (int cycle : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    const auto events = host_->EventsOf(cycle);
    ASSERT_EQ(Steps(events), (std::vector<std::string>{"0 poll ok", "2 poll ok"}));
    EXPECT_EQ(events[0].definition, (Header{3, 1, 100, 10}));
    EXPECT_EQ(events[0].values, PeerValues(3, 100, 10));
    EXPECT_EQ(events[1].definition, (Header{4, 7, 7, 5}));
    EXPECT_EQ(events[1].values, PeerValues(4, 7, 5));
    for (const Event& e : events) {
      EXPECT_EQ(e.connectionId, 7);
      EXPECT_TRUE(e.errorText.empty());
      EXPECT_EQ(e.flaw, ReplyFlaw{});
      EXPECT_GE(e.responseMicros, 0) << "a reply came";
      EXPECT_GE(e.time, started);
      EXPECT_LE(e.time, e.deliveredAt) << "stamped when the exchange ended, before it is handed";
    }

    // The pause follows each window served, before the next slot starts or the cycle ends.
    const SlotStart* slot1 = FindSlotStart(starts, cycle, 1);
    ASSERT_TRUE(slot1);
    EXPECT_GE(slot1->at - events[0].at, std::chrono::milliseconds(Delay));
    EXPECT_GE(cycleStarts[cycle] - events[1].at, std::chrono::milliseconds(Delay));
  }
}

TEST_F(PollingEngineTest, PendingWriteReplacesThePollOfItsCycle) {
  MakeEngine(2);
  host_->SetWindow(0, PollDefinition{3, 1, 50, 3});
  host_->SetWindow(1, PollDefinition{3, 1, 200, 2});
  host_->scanRate = 30;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(1));
  ASSERT_EQ(host_->Events()[0].values, PeerValues(3, 50, 3));

  const WriteRequest write{6, 1, 51, 1, {0xBEEF, 0, 0, 0}};
  host_->SetWrite(0, write);
  ASSERT_TRUE(host_->WaitForEvent([](const Event& e) {
    return e.slot == 0 && e.IsPoll() && e.values.size() == 3 && e.values[1] == 0xBEEF;
  }));
  std::vector<int> writeCycles;
  for (const Take& t : host_->Takes()) {
    if (t.write) writeCycles.push_back(t.cycle);
  }
  ASSERT_EQ(writeCycles.size(), 1u);
  const int w = writeCycles[0];

  // In the write's cycle window 0 is not polled but told the write's outcome; window 1 is polled.
  const auto during = host_->EventsOf(w);
  ASSERT_EQ(Steps(during), (std::vector<std::string>{"0 write ok", "1 poll ok"}));
  EXPECT_EQ(during[0].write, HeaderOf(write)) << "the write's outcome carries its request";
  EXPECT_EQ(during[0].writeValues, write.WriteValues);
  EXPECT_TRUE(during[0].values.empty());
  EXPECT_TRUE(during[0].errorText.empty());
  EXPECT_EQ(during[1].definition, (Header{3, 1, 200, 2}));
  // The next cycle polls the window again and reads the value back.
  const auto next = host_->EventsOf(w + 1);
  ASSERT_GE(next.size(), 1u);
  EXPECT_EQ(Steps({next[0]}), (std::vector<std::string>{"0 poll ok"}));
  auto expected = PeerValues(3, 50, 3);
  expected[1] = 0xBEEF;
  EXPECT_EQ(next[0].values, expected);
}

TEST_F(PollingEngineTest, AFailedWriteIsReportedWithItsText) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, 50, 3});
  host_->scanRate = 30;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(1));
  // Exception 2 from the peer: the exception fault band answers writes normally, so the fault
  // comes from the address. A write to unit 1 at a valid address first, then a failing one.
  host_->SetWrite(0, WriteRequest{6, 1, 51, 1, {7, 0, 0, 0}});
  ASSERT_TRUE(host_->WaitForEvent([](const Event& e) { return e.IsWrite(); }));
  host_->SetWrite(0, WriteRequest{16, 1, 65535, 2, {1, 2, 0, 0}});
  ASSERT_TRUE(
      host_->WaitForEvent([](const Event& e) { return e.IsWrite() && e.result != ReplyOk; }));
  std::vector<Event> writes;
  for (const Event& e : host_->Events()) {
    if (e.IsWrite()) writes.push_back(e);
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].result, ReplyOk);
  EXPECT_TRUE(writes[0].errorText.empty());
  EXPECT_NE(writes[1].result, ReplyOk);
  EXPECT_EQ(writes[1].errorText, ResultText(writes[1].result));
  EXPECT_EQ(writes[1].write, (Header{16, 1, 65535, 2}));
}

TEST_F(PollingEngineTest, FailedPollsCarryTheirResultAndText) {
  struct Case {
    PollDefinition poll;
    int32_t result;
    ReplyFlaw::Kind flaw;
    bool replied;
  };
  const Case cases[] = {
      {{3, 1, QUELBY_PEER_SILENT, 2}, ReplyTimeout, ReplyFlaw::None, false},
      {{3, 1, QUELBY_PEER_WRONG_UNIT, 2}, ReplyInvalid, ReplyFlaw::Unit, true},
      {{3, 1, QUELBY_PEER_EXCEPTION_ADDRESS(2), 2}, ExceptionResult(2), ReplyFlaw::None, true},
      {{3, 1, 0, 200}, RequestTooLong, ReplyFlaw::None, false},
  };
  MakeEngine(std::size(cases));
  for (int32_t slot = 0; slot < std::ssize(cases); ++slot) host_->SetWindow(slot, cases[slot].poll);
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(2));

  const auto events = host_->EventsOf(1);
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "slot " << i);
    const Event& e = events[i];
    EXPECT_EQ(e.slot, static_cast<int32_t>(i));
    EXPECT_TRUE(e.IsPoll());
    EXPECT_EQ(e.result, cases[i].result);
    EXPECT_EQ(e.flaw.kind, cases[i].flaw);
    // An invalid reply's text names its cause.
    EXPECT_EQ(e.errorText, ResultText(e.result, e.flaw));
    EXPECT_FALSE(e.errorText.empty());
    EXPECT_TRUE(e.values.empty()) << "no values from a failed poll";
    EXPECT_EQ(e.definition, HeaderOf(cases[i].poll));
    EXPECT_EQ(e.responseMicros >= 0, cases[i].replied);
  }
}

TEST_F(PollingEngineTest, LostLinkIsShownWithItsTextWithoutSpinningAndPollingResumes) {
  const uint16_t port = peer_->Port();
  peer_->Stop();
  MakeEngine(2);
  host_->SetWindow(0, PollDefinition{3, 1, 0, 2});
  host_->SetWindow(1, PollDefinition{4, 1, 5, 2});
  host_->scanRate = 0;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(4));

  const std::string text =
      "No connection to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    const auto events = host_->EventsOf(cycle);
    ASSERT_EQ(Steps(events), (std::vector<std::string>{"0 poll " + std::to_string(LinkDown),
                                                       "1 poll " + std::to_string(LinkDown)}));
    for (const Event& e : events) {
      EXPECT_EQ(e.errorText, text);
      EXPECT_EQ(e.responseMicros, -1);
    }
  }
  // A scan rate of 0 does not make a dead link spin: a cycle with no link at all pauses as
  // long as the link waits between attempts to connect.
  const auto starts = host_->CycleStarts();
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], ReconnectInterval) << "cycle " << i;
  }
  EXPECT_EQ(connection_->Counters().TxFrames.load(), 0u) << "nothing was sent";

  auto back = test::TestPeer::StartTcp({.port = port});
  ASSERT_TRUE(
      host_->WaitForEvent([](const Event& e) { return e.result == ReplyOk && e.slot == 1; }));
  EXPECT_TRUE(
      host_->WaitForEvent([](const Event& e) { return e.result == ReplyOk && e.slot == 0; }));
  engine_.reset();
}

TEST_F(PollingEngineTest, AnInterruptedPollCountsAsAPollAndAnInterruptedWriteIsReported) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, QUELBY_PEER_SILENT, 2});
  host_->scanRate = 20;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForTakes(1));
  // As Disconnect does: the exchange under way, and every one after it, ends at once.
  connection_->Interrupt();
  ASSERT_TRUE(host_->WaitForEvents(1));
  const Event poll = host_->Events()[0];
  EXPECT_EQ(Steps({poll}), (std::vector<std::string>{"0 poll " + std::to_string(ExchangeStopped)}));
  EXPECT_TRUE(poll.errorText.empty()) << "a stopped poll has nothing to show";
  EXPECT_TRUE(poll.values.empty());
  EXPECT_EQ(poll.definition, (Header{3, 1, QUELBY_PEER_SILENT, 2}));

  // A write that vanished without a word would leave the user believing it was done.
  host_->SetWrite(0, WriteRequest{6, 1, 51, 1, {7, 0, 0, 0}});
  ASSERT_TRUE(host_->WaitForEvent([](const Event& e) { return e.IsWrite(); }));
  for (const Event& e : host_->Events()) {
    if (!e.IsWrite()) continue;
    EXPECT_EQ(e.result, ExchangeStopped);
    EXPECT_EQ(e.errorText, ResultText(ExchangeStopped));
    EXPECT_EQ(e.write, (Header{6, 1, 51, 1}));
  }
}

TEST_F(PollingEngineTest, StopIsAcknowledgedAfterTheWholeCycleAndStartPollsAgain) {
  constexpr int32_t Scan = 300;
  MakeEngine(2);
  host_->SetWindow(0, PollDefinition{3, 1, QUELBY_PEER_DELAY_ADDRESS(100), 4});
  host_->SetWindow(1, PollDefinition{3, 1, 10, 4});
  host_->scanRate = Scan;
  // The stop comes in the middle of the first cycle, as window 0's request goes out.
  host_->onTake = [this](int cycle, int32_t slot, bool) {
    if (cycle == 1 && slot == 0) engine_->StopRequest = true;
  };
  engine_->Start();
  ASSERT_TRUE(host_->WaitForParks(1));
  EXPECT_FALSE(engine_->Running());
  EXPECT_FALSE(engine_->StopRequest.load()) << "cleared by the acknowledgement";

  const auto events = host_->Events();
  ASSERT_EQ(Steps(events), (std::vector<std::string>{"0 poll ok", "1 poll ok"}));
  EXPECT_EQ(events[0].definition, (Header{3, 1, QUELBY_PEER_DELAY_ADDRESS(100), 4}));
  EXPECT_EQ(events[1].values, PeerValues(3, 10, 4));
  EXPECT_GE(host_->Parks()[0] - events.back().at, std::chrono::milliseconds(Scan))
      << "the ScanRate pause comes before the park";

  // Parked: nothing more happens until the next start. An absence needs a period to watch; an
  // engine that went on would start its next cycle at once (its pause lies behind it), well
  // inside this one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host_->Events().size(), 2u);
  EXPECT_EQ(host_->CycleStarts().size(), 1u);

  host_->scanRate = 0;
  engine_->Start();
  EXPECT_TRUE(engine_->Running());
  ASSERT_TRUE(host_->WaitForEvents(4));
  const Event resumed = host_->Events()[2];
  EXPECT_EQ(Steps({resumed}), (std::vector<std::string>{"0 poll ok"}));
  EXPECT_EQ(resumed.cycle, 2);

  // It parks again on the next stop.
  engine_->StopRequest = true;
  ASSERT_TRUE(host_->WaitForParks(2));
}

TEST_F(PollingEngineTest, StartBeforeTheStopIsAcknowledgedResumesAfterThePark) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, 0, 2});
  host_->scanRate = 100;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(1));
  engine_->StopRequest = true;
  engine_->Start();  // while the engine is still in its ScanRate pause
  ASSERT_TRUE(host_->WaitForParks(1));
  ASSERT_TRUE(host_->WaitForCycles(3)) << "polling resumed without another start";
  EXPECT_EQ(host_->Parks().size(), 1u);
}

TEST_F(PollingEngineTest, QuitDuringAnExchangeEndsForGoodWithoutItsOutcome) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, QUELBY_PEER_SILENT, 2});
  engine_->Start();
  ASSERT_TRUE(host_->WaitForTakes(1));
  host_->destroying = true;
  engine_->Quit();
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(host_->callsAfterDestroying.load(), 0) << "the cut-short poll is not delivered";
  EXPECT_FALSE(connection_->Interrupted()) << "the connection serves the next engine";

  // For good: neither a second Quit nor a Start brings it back.
  engine_->Quit();
  engine_->Start();
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(host_->Takes().size(), 1u);
}

TEST_F(PollingEngineTest, DestructorEndsTheThreadPromptlyInEveryState) {
  struct Case {
    const char* name;
    std::function<void()> bringInto;
  };
  const Case cases[] = {
      {"never started", [] {}},
      {"in a long ScanRate pause",
       [this] {
         host_->scanRate = 5000;
         engine_->Start();
         ASSERT_TRUE(host_->WaitForCycles(1));
       }},
      {"in a long pause between windows",
       [this] {
         host_->SetWindow(0, PollDefinition{3, 1, 0, 2});
         engine_->DelayBetweenPolls = 5000;
         engine_->Start();
         ASSERT_TRUE(host_->WaitForEvents(1));
       }},
      {"parked",
       [this] {
         engine_->Start();
         engine_->StopRequest = true;
         ASSERT_TRUE(host_->WaitForParks(1));
       }},
      {"waiting for a silent slave",
       [this] {
         host_->SetWindow(0, PollDefinition{3, 1, QUELBY_PEER_SILENT, 2});
         engine_->Start();
         ASSERT_TRUE(host_->WaitForTakes(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine(1);
    c.bringInto();
    FakeHost& host = *host_;
    EXPECT_LT(DestroyEngine(), HangBound);
    // The silent slave's exchange is cut short after the destructor began: it must not be shown.
    EXPECT_EQ(host.callsAfterDestroying.load(), 0);
  }
}

TEST_F(PollingEngineTest, OutcomesComeOneAtATimeInOrderAndNeedNothingButDeliverReturning) {
  constexpr int Slots = 3;
  constexpr int Cycles = 10;
  // Slot s polls from address 10 * s: small enough for any slot here.
  const auto addressOf = [](int slot) { return static_cast<uint16_t>(10 * slot); };
  MakeEngine(Slots);
  for (int slot = 0; slot < Slots; ++slot) {
    host_->SetWindow(slot, PollDefinition{3, 1, addressOf(slot), 2});
  }
  // The first outcome holds the polling thread inside Deliver until the test lets it go.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  host_->onDeliver = [gate](const Event& e) {
    if (e.cycle != 1 || e.slot != 0) return;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
  };
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host_->Takes().size(), 1u) << "the next exchange waits for Deliver to return";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();

  // From here the host only records: the engine goes on with nothing else from it.
  ASSERT_TRUE(host_->WaitForEvents(Slots * Cycles));
  engine_.reset();
  const auto events = host_->Events();
  EXPECT_EQ(host_->overlaps.load(), 0);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "outcome " << i);
    EXPECT_EQ(events[i].cycle, 1 + static_cast<int>(i) / Slots);
    const int slot = static_cast<int>(i % Slots);
    EXPECT_EQ(events[i].slot, slot);
    EXPECT_EQ(events[i].values, PeerValues(3, addressOf(slot), 2));
  }
}

// Tries it on a short-lived thread, because the raised priority would otherwise stay with the
// test's own thread. The join comes before the result is read.
bool CanRaiseThreadPriority() {
  bool can = false;
  std::thread([&] {
    can = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0;
  }).join();
  return can;
}

TEST_F(PollingEngineTest, HigherPriorityReachesThePollingThreadWhenItIsAllowed) {
  // The expectations below are the absolute nice values 0 and -1, so they hold only if the process
  // starts at 0.
  if (getpriority(PRIO_PROCESS, 0) != 0 || !CanRaiseThreadPriority()) {
    GTEST_SKIP() << "needs a process at normal priority that may raise a thread's priority";
  }
  // Asked before the thread exists: applied when it starts.
  MakeEngine(0);
  engine_->SetHigherPriority();
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(1));
  // The first reading is taken in the first cycle, so the priority must already be in place by
  // then.
  EXPECT_EQ(host_->Nices()[0], -1);

  // Asked while it runs.
  MakeEngine(0);
  // Keeps the cycles coming, so that a later one can show the change.
  host_->scanRate = 20;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(1));
  EXPECT_EQ(host_->Nices()[0], 0);
  engine_->SetHigherPriority();
  // Counted after the request, so waiting for one more reading gives at least one from a cycle
  // that began after it. An earlier reading could still show 0.
  const size_t seen = host_->Nices().size();
  ASSERT_TRUE(host_->WaitForCycles(static_cast<int>(seen) + 1));
  EXPECT_EQ(host_->Nices().back(), -1);
}

}  // namespace
}  // namespace quelby
