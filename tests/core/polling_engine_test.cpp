// The polling engine against the libmodbus test peer over TCP loopback, with a host that records
// every call the engine makes and runs the result calls inline on the polling thread.

#include "modbus/polling_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int32_t TimeoutMs = 200;
// Generous bound for anything the engine must do on its own; only a hang exceeds it.
constexpr auto HangBound = 3s;

struct Header {
  uint8_t function = 0;
  uint8_t device = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  bool operator==(const Header&) const = default;
};

Header HeaderOf(const PollBufferRecord& buffer) {
  return {buffer.Function, buffer.DeviceID, buffer.Address, buffer.Count};
}

// One result call as the host saw it.
struct Event {
  ResultCall call;
  int32_t slot;
  int cycle;  // 1 for the first cycle
  Header header;
  int32_t result;
  std::vector<uint16_t> values;  // the polled values, at ShowValues only
  Clock::time_point at;
  int32_t writeResult = ReplyOk;  // at ShowWriteResult only
  std::string errorText;          // after a failure
};

// A slot's start: the engine takes the scan rate first thing for every slot.
struct SlotStart {
  int cycle;
  int32_t slot;
  Header header;  // PollBuffer's header at that moment: what the previous exchange left there
  Clock::time_point at;
};

class FakeHost final : public PollHost {
 public:
  explicit FakeHost(int slots = 0) : windows_(slots), writes_(slots) {}

  void Attach(const PollingEngine& engine) { engine_ = &engine; }

  // Main thread: the table as the engine will find it.
  void SetWindow(int32_t slot, std::optional<PollDefinition> poll) {
    std::lock_guard lock(mutex_);
    windows_[slot] = poll;
  }
  void SetWrite(int32_t slot, const WriteRequest& write) {
    std::lock_guard lock(mutex_);
    writes_[slot] = write;
  }

  std::atomic<int32_t> scanRate{0};
  // Called on the polling thread after each recorded result call.
  std::function<void(const Event&)> onCall;
  // Set by a test just before it destroys the engine.
  std::atomic<bool> destroying{false};
  std::atomic<int> callsAfterDestroying{0};

  int32_t DataWindowCount() override {
    std::lock_guard lock(mutex_);
    cycleStarts_.push_back(Clock::now());
    nices_.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
    changed_.notify_all();
    return static_cast<int32_t>(windows_.size());
  }

  bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                  bool& writePending) override {
    std::lock_guard lock(mutex_);
    if (slot < 0 || slot >= static_cast<int32_t>(windows_.size()) || !windows_[slot]) {
      return false;
    }
    poll = *windows_[slot];
    writePending = writes_[slot].has_value();
    if (writePending) {
      write = *writes_[slot];
      writes_[slot].reset();
      writeCycles_.push_back(CycleLocked());
    }
    return true;
  }

  int32_t ScanRate() override {
    std::lock_guard lock(mutex_);
    slotStarts_.push_back({CycleLocked(), engine_->CurrentWindow.load(),
                           HeaderOf(engine_->PollBuffer), Clock::now()});
    return scanRate.load();
  }

  void Synchronize(ResultCall call) override {
    if (destroying) ++callsAfterDestroying;
    const PollBufferRecord& buffer = engine_->PollBuffer;
    Event event{call,
                engine_->CurrentWindow.load(),
                0,
                HeaderOf(buffer),
                buffer.Result,
                {},
                Clock::now(),
                ReplyOk,
                {}};
    if (call == ResultCall::ShowValues) {
      event.values.assign(buffer.Values.begin(), buffer.Values.begin() + buffer.Count);
    }
    if (call == ResultCall::ShowWriteResult) event.writeResult = buffer.WriteResult;
    if (call == ResultCall::ShowError || call == ResultCall::ShowWriteResult) {
      event.errorText = buffer.ErrorText;
    }
    {
      std::lock_guard lock(mutex_);
      event.cycle = CycleLocked();
      events_.push_back(event);
      changed_.notify_all();
    }
    if (onCall) onCall(event);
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
  std::vector<Clock::time_point> CycleStarts() const { return Copy(cycleStarts_); }
  std::vector<Clock::time_point> Parks() const { return Copy(parks_); }
  std::vector<int> Nices() const { return Copy(nices_); }
  std::vector<int> WriteCycles() const { return Copy(writeCycles_); }

 private:
  int CycleLocked() const { return static_cast<int>(cycleStarts_.size()); }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  const PollingEngine* engine_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<PollDefinition>> windows_;
  std::vector<std::optional<WriteRequest>> writes_;
  std::vector<Clock::time_point> cycleStarts_;
  std::vector<int> nices_;
  std::vector<SlotStart> slotStarts_;
  std::vector<Event> events_;
  std::vector<Clock::time_point> parks_;
  std::vector<int> writeCycles_;
};

std::vector<std::pair<int32_t, ResultCall>> Calls(const std::vector<Event>& events) {
  std::vector<std::pair<int32_t, ResultCall>> calls;
  for (const Event& e : events) calls.emplace_back(e.slot, e.call);
  return calls;
}

const SlotStart* FindSlotStart(const std::vector<SlotStart>& starts, int cycle, int32_t slot) {
  for (const SlotStart& s : starts) {
    if (s.cycle == cycle && s.slot == slot) return &s;
  }
  return nullptr;
}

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
    connection_ = std::make_unique<Connection>();
    std::string failure;
    ASSERT_TRUE(connection_->Open(test::NetworkLinkSettings(peer_->Port(), TimeoutMs), failure));
    ASSERT_TRUE(connection_->Link()->IsOpen());
  }

  // A new engine over a host with `slots` slots, all empty; any earlier engine goes first.
  void MakeEngine(int slots) {
    engine_.reset();
    host_ = std::make_unique<FakeHost>(slots);
    engine_ = std::make_unique<PollingEngine>(*connection_, *host_);
    host_->Attach(*engine_);
  }

  // Destroys the engine; returns how long the destructor took.
  Clock::duration DestroyEngine() {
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
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(3));  // cycles 1 and 2 are complete

  const auto starts = host_->SlotStarts();
  const auto cycleStarts = host_->CycleStarts();
  for (int cycle : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    const auto events = host_->EventsOf(cycle);
    ASSERT_EQ(Calls(events), (std::vector<std::pair<int32_t, ResultCall>>{
                                 {0, ResultCall::CountPoll},
                                 {0, ResultCall::ShowValues},
                                 {2, ResultCall::CountPoll},
                                 {2, ResultCall::ShowValues},
                             }));
    EXPECT_EQ(events[0].header, (Header{3, 1, 100, 10}));
    EXPECT_EQ(events[1].header, (Header{3, 1, 100, 10}));
    EXPECT_EQ(events[1].result, ReplyOk);
    EXPECT_EQ(events[1].values, PeerValues(3, 100, 10));
    EXPECT_EQ(events[3].header, (Header{4, 7, 7, 5}));
    EXPECT_EQ(events[3].values, PeerValues(4, 7, 5));

    // The pause follows each window served, and only those: a pause for the empty slot would
    // by itself last Delay.
    const SlotStart* slot1 = FindSlotStart(starts, cycle, 1);
    const SlotStart* slot2 = FindSlotStart(starts, cycle, 2);
    ASSERT_TRUE(slot1 && slot2);
    EXPECT_GE(slot1->at - events[1].at, std::chrono::milliseconds(Delay));
    EXPECT_LT(slot2->at - slot1->at, std::chrono::milliseconds(Delay));
    EXPECT_GE(cycleStarts[cycle] - events[3].at, std::chrono::milliseconds(Delay));
  }
}

TEST_F(PollingEngineTest, PendingWriteReplacesThePollOfItsCycle) {
  MakeEngine(2);
  host_->SetWindow(0, PollDefinition{3, 1, 50, 3});
  host_->SetWindow(1, PollDefinition{3, 1, 200, 2});
  host_->scanRate = 30;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(2));
  ASSERT_EQ(host_->Events()[1].values, PeerValues(3, 50, 3));

  host_->SetWrite(0, WriteRequest{6, 1, 51, 1, {0xBEEF, 0, 0, 0}});
  ASSERT_TRUE(host_->WaitForEvent([](const Event& e) {
    return e.slot == 0 && e.call == ResultCall::ShowValues && e.values[1] == 0xBEEF;
  }));
  const auto writeCycles = host_->WriteCycles();
  ASSERT_EQ(writeCycles.size(), 1u);
  const int w = writeCycles[0];

  // In the write's cycle window 0 is not polled (no CountPoll) but told the write's outcome;
  // window 1 is polled.
  EXPECT_EQ(Calls(host_->EventsOf(w)), (std::vector<std::pair<int32_t, ResultCall>>{
                                           {0, ResultCall::ShowWriteResult},
                                           {1, ResultCall::CountPoll},
                                           {1, ResultCall::ShowValues},
                                       }));
  // The write's exchange set PollBuffer's header.
  const auto starts = host_->SlotStarts();
  const SlotStart* after = FindSlotStart(starts, w, 1);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->header, (Header{6, 1, 51, 1}));
  // The next cycle polls the window again and reads the value back.
  const auto next = host_->EventsOf(w + 1);
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[0].slot, 0);
  EXPECT_EQ(next[0].call, ResultCall::CountPoll);
  EXPECT_EQ(next[1].call, ResultCall::ShowValues);
  auto expected = PeerValues(3, 50, 3);
  expected[1] = 0xBEEF;
  EXPECT_EQ(next[1].values, expected);
}

TEST_F(PollingEngineTest, AFailedWriteIsReportedWithItsText) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, 50, 3});
  host_->scanRate = 30;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(2));
  // Exception 2 from the peer: the exception fault band answers writes normally, so the fault
  // comes from the address. A write to unit 1 at a valid address first, then a failing one.
  host_->SetWrite(0, WriteRequest{6, 1, 51, 1, {7, 0, 0, 0}});
  ASSERT_TRUE(
      host_->WaitForEvent([](const Event& e) { return e.call == ResultCall::ShowWriteResult; }));
  host_->SetWrite(0, WriteRequest{16, 1, 65535, 2, {1, 2, 0, 0}});
  ASSERT_TRUE(host_->WaitForEvent([](const Event& e) {
    return e.call == ResultCall::ShowWriteResult && e.writeResult != ReplyOk;
  }));
  std::vector<Event> writes;
  for (const Event& e : host_->Events()) {
    if (e.call == ResultCall::ShowWriteResult) writes.push_back(e);
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].writeResult, ReplyOk);
  EXPECT_NE(writes[1].writeResult, ReplyOk);
  EXPECT_EQ(writes[1].errorText, ResultText(writes[1].writeResult));
}

TEST_F(PollingEngineTest, FailedPollsAreCountedAndShownByTheirResult) {
  struct Case {
    PollDefinition poll;
    ResultCall shown;
    int32_t result;
  };
  const Case cases[] = {
      {{3, 1, QUELBY_PEER_SILENT, 2}, ResultCall::ShowTimeout, ReplyTimeout},
      {{3, 1, QUELBY_PEER_WRONG_UNIT, 2}, ResultCall::ShowInvalidResponse, ReplyInvalid},
      {{3, 1, QUELBY_PEER_EXCEPTION_ADDRESS(2), 2}, ResultCall::ShowError, ExceptionResult(2)},
      {{3, 1, 0, 200}, ResultCall::ShowError, RequestTooLong},
  };
  MakeEngine(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) host_->SetWindow(i, cases[i].poll);
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(2));

  const auto events = host_->EventsOf(1);
  ASSERT_EQ(events.size(), 3 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "slot " << i);
    const Event* e = &events[3 * i];
    const int32_t slot = static_cast<int32_t>(i);
    EXPECT_EQ(Calls({e[0], e[1], e[2]}), (std::vector<std::pair<int32_t, ResultCall>>{
                                             {slot, ResultCall::CountPoll},
                                             {slot, ResultCall::CountError},
                                             {slot, cases[i].shown},
                                         }));
    EXPECT_EQ(e[1].result, cases[i].result);
    EXPECT_EQ(e[2].result, cases[i].result);
    EXPECT_EQ(e[2].header.address, cases[i].poll.Address);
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
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < events.size(); i += 3) {
      EXPECT_EQ(events[i + 1].call, ResultCall::CountError);
      EXPECT_EQ(events[i + 2].call, ResultCall::ShowError);
      EXPECT_EQ(events[i + 2].result, LinkDown);
      EXPECT_EQ(events[i + 2].errorText, text);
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
  ASSERT_TRUE(host_->WaitForEvent(
      [](const Event& e) { return e.call == ResultCall::ShowValues && e.slot == 1; }));
  EXPECT_TRUE(host_->WaitForEvent(
      [](const Event& e) { return e.call == ResultCall::ShowValues && e.slot == 0; }));
  engine_.reset();
}

TEST_F(PollingEngineTest, StopIsAcknowledgedAfterTheWholeCycleAndStartPollsAgain) {
  constexpr int32_t Scan = 300;
  MakeEngine(2);
  host_->SetWindow(0, PollDefinition{3, 1, QUELBY_PEER_DELAY_ADDRESS(100), 4});
  host_->SetWindow(1, PollDefinition{3, 1, 10, 4});
  host_->scanRate = Scan;
  // The stop comes in the middle of the first cycle, while window 0's request is under way.
  host_->onCall = [this](const Event& e) {
    if (e.cycle == 1 && e.slot == 0 && e.call == ResultCall::CountPoll) engine_->StopRequest = true;
  };
  engine_->Start();
  ASSERT_TRUE(host_->WaitForParks(1));
  EXPECT_FALSE(engine_->Running());
  EXPECT_FALSE(engine_->StopRequest.load()) << "cleared by the acknowledgement";

  const auto events = host_->Events();
  ASSERT_EQ(Calls(events), (std::vector<std::pair<int32_t, ResultCall>>{
                               {0, ResultCall::CountPoll},
                               {0, ResultCall::ShowValues},
                               {1, ResultCall::CountPoll},
                               {1, ResultCall::ShowValues},
                           }));
  EXPECT_GE(host_->Parks()[0] - events.back().at, std::chrono::milliseconds(Scan))
      << "the ScanRate pause comes before the park";

  // Parked: nothing more happens until the next start. An absence needs a period to watch; an
  // engine that went on would start its next cycle at once (its pause lies behind it), well
  // inside this one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host_->Events().size(), 4u);
  EXPECT_EQ(host_->CycleStarts().size(), 1u);

  host_->onCall = nullptr;
  host_->scanRate = 0;
  engine_->Start();
  EXPECT_TRUE(engine_->Running());
  ASSERT_TRUE(host_->WaitForEvents(8));
  EXPECT_EQ(host_->Events()[4].call, ResultCall::CountPoll);
  EXPECT_EQ(host_->Events()[4].cycle, 2);

  // It parks again on the next stop.
  engine_->StopRequest = true;
  ASSERT_TRUE(host_->WaitForParks(2));
}

TEST_F(PollingEngineTest, StartBeforeTheStopIsAcknowledgedResumesAfterThePark) {
  MakeEngine(1);
  host_->SetWindow(0, PollDefinition{3, 1, 0, 2});
  host_->scanRate = 100;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForEvents(2));
  engine_->StopRequest = true;
  engine_->Start();  // while the engine is still in its ScanRate pause
  ASSERT_TRUE(host_->WaitForParks(1));
  ASSERT_TRUE(host_->WaitForCycles(3)) << "polling resumed without another start";
  EXPECT_EQ(host_->Parks().size(), 1u);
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
         ASSERT_TRUE(host_->WaitForEvents(2));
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
         ASSERT_TRUE(host_->WaitForEvents(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine(1);
    c.bringInto();
    FakeHost& host = *host_;
    EXPECT_LT(DestroyEngine(), HangBound);
    // The silent slave's time-out ends after the destructor began: it must not be shown.
    EXPECT_EQ(host.callsAfterDestroying.load(), 0);
  }
}

bool CanRaiseThreadPriority() {
  bool can = false;
  std::thread([&] {
    can = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0;
  }).join();
  return can;
}

TEST_F(PollingEngineTest, HigherPriorityReachesThePollingThreadWhenItIsAllowed) {
  if (getpriority(PRIO_PROCESS, 0) != 0 || !CanRaiseThreadPriority()) {
    GTEST_SKIP() << "needs a process at normal priority that may raise a thread's priority";
  }
  // Asked before the thread exists: applied when it starts.
  MakeEngine(0);
  engine_->SetHigherPriority();
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(1));
  EXPECT_EQ(host_->Nices()[0], -1);

  // Asked while it runs.
  MakeEngine(0);
  host_->scanRate = 20;
  engine_->Start();
  ASSERT_TRUE(host_->WaitForCycles(1));
  EXPECT_EQ(host_->Nices()[0], 0);
  engine_->SetHigherPriority();
  const size_t seen = host_->Nices().size();
  ASSERT_TRUE(host_->WaitForCycles(static_cast<int>(seen) + 1));
  EXPECT_EQ(host_->Nices().back(), -1);
}

}  // namespace
}  // namespace quelby
