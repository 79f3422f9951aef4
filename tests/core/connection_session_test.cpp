// A connection's session driven as the application drives it: a main thread that connects,
// defines windows, queues a write and drains the workspace whenever it is woken, disconnects and
// connects again, while the session's polling thread polls the libmodbus test peer over
// 127.0.0.1. Built into the ThreadSanitizer run with the other core tests.

#include "session/connection_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_settings.h"
#include "peer_process.h"
#include "test_pki.h"
#include "transport/connection_settings.h"
#include "transport/link_kinds.h"
#include "workspace/window_document.h"
#include "workspace/workspace.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for what the polling thread must do on its own; only a hang exceeds it.
constexpr auto HangBound = 10s;
constexpr uint16_t SessionId = 3;
constexpr uint16_t OtherId = 4;

// Between the session and the workspace, as the application's sink is: counts what the session
// hands on, and notes any outcome that comes once Shutdown has returned.
class CountingSink final : public OutcomeSink {
 public:
  explicit CountingSink(WorkspaceWindows& windows) : windows_(windows) {}

  void Deliver(const ExchangeOutcome& outcome) override {
    if (closed) late = true;
    const bool stopped = outcome.Result == ExchangeStopped && !outcome.IsWrite();
    if (!stopped) ++counted;
    if (!stopped && !outcome.IsWrite() && outcome.Slot >= 0 && outcome.Slot < 4) {
      ++polls[static_cast<std::size_t>(outcome.Slot)];
      if (outcome.Slot == 0 && outcome.Result == ReplyOk) {
        std::lock_guard lock(timesLock_);
        goodPollTimes_.push_back(Clock::now());
      }
    }
    windows_.Deliver(outcome);
  }

  std::atomic<bool> closed{false};
  std::atomic<bool> late{false};
  std::atomic<uint64_t> counted{0};  // every outcome but a poll cut short
  std::array<std::atomic<uint64_t>, 4> polls{};

  // When the good polls of slot 0 came, on the steady clock.
  std::vector<Clock::time_point> GoodPollTimes() {
    std::lock_guard lock(timesLock_);
    return goodPollTimes_;
  }
  void ForgetPollTimes() {
    std::lock_guard lock(timesLock_);
    goodPollTimes_.clear();
  }

 private:
  WorkspaceWindows& windows_;
  std::mutex timesLock_;
  std::vector<Clock::time_point> goodPollTimes_;
};

// What the main thread's event loop is: woken by the workspace and by the engine's park.
class Wakes {
 public:
  void Notify() {
    {
      std::lock_guard lock(lock_);
      pending_ = true;
    }
    wake_.notify_one();
  }
  void WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(lock_);
    wake_.wait_until(lock, deadline, [this] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool pending_ = false;
};

class ConnectionSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = test::TestPeer::StartTcp();
    workspace_.SetWakeUp([this] { wakes_.Notify(); });
    session_.SetParkedCallback([this] {
      parked_ = true;
      wakes_.Notify();
    });
  }

  ConnectRequest PeerRequest() const {
    ConnectionSettings settings = test::NetworkLinkSettings(peer_->Port(), 1000);
    settings.ScanRate = 0;
    return {KeysOf(settings), "Peer", {}, {}};
  }

  // A window added as the main window adds one: stored, defined, given its connection, committed.
  void Add(WindowDocument& window, const PollDefinition& poll, uint16_t connectionId) {
    const int32_t slot = workspace_.Store(&window);
    ASSERT_GE(slot, 0);
    workspace_.Define(window, poll);
    workspace_.SetConnection(window, connectionId);
    workspace_.Commit(slot);
  }

  // The main thread's loop: drains each time it is woken until `done`; false after HangBound.
  bool DrainUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + HangBound;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      wakes_.WaitUntil(deadline);
      Drain();
    }
    return true;
  }

  // Applies each batch to its window and checks every value a good poll brought against the
  // peer's registers: their initial values, or what was written once the write's outcome has been
  // shown (a poll of the same batch may have come before the write).
  void Drain() {
    workspace_.Drain([this](WindowDocument& window, const OutcomeBatch& batch) {
      const unsigned changes = window.Apply(batch);
      if ((changes & NewValues) != 0) {
        ++valueChecks_[window.WindowIndex];
        for (int32_t i = 0; i < window.PolledCount; ++i) {
          const auto address = static_cast<uint16_t>(window.Address + i);
          const uint16_t initial = quelby_peer_initial_value(window.Function, address);
          const uint16_t value = window.RegisterValues[static_cast<std::size_t>(i)];
          const auto w = written_.find(address);
          if (window.Function != 3 || w == written_.end()) {
            EXPECT_EQ(value, initial) << "address " << address;
          } else if (writeShown_) {
            EXPECT_EQ(value, w->second) << "address " << address << ", written";
          } else {
            EXPECT_TRUE(value == initial || value == w->second) << "address " << address;
          }
        }
      }
      for (int k = 0; k < batch.RecordCount; ++k) {
        const OutcomeRecord& record = batch.Records[static_cast<std::size_t>(k)];
        if (record.IsWrite()) {
          EXPECT_EQ(record.Result, ReplyOk) << record.ErrorText;
          writeShown_ = true;
        }
      }
    });
  }

  // What the polling thread calls goes after the session, which ends it.
  std::unique_ptr<test::TestPeer> peer_;
  Wakes wakes_;
  std::atomic<bool> parked_{false};
  WindowDocument a_, b_, other_;
  Workspace workspace_;
  WorkspaceWindows windows_{workspace_, SessionId};
  CountingSink sink_{windows_};
  std::atomic<int32_t> scanRate_{1000};
  ConnectionSession session_{windows_, sink_, scanRate_, nullptr, SessionId};
  // Main thread only.
  std::map<uint16_t, uint16_t> written_;
  bool writeShown_ = false;
  std::array<int, 4> valueChecks_{};
};

TEST_F(ConnectionSessionTest, MainThreadDrivesWhilePollingThreadPolls) {
  Add(a_, {3, 1, 100, 10}, SessionId);
  Add(b_, {4, 1, 200, 5}, SessionId);
  Add(other_, {3, 1, 0, 2}, OtherId);

  ConnectResult connected = session_.Connect(PeerRequest());
  ASSERT_EQ(connected.Outcome, ConnectResult::Status::Opened) << connected.Text;
  EXPECT_TRUE(session_.Connected());
  EXPECT_EQ(scanRate_.load(), 0) << "the first connection's keys set the scan rate";
  ASSERT_TRUE(DrainUntil([&] { return valueChecks_[0] >= 5 && valueChecks_[1] >= 5; }));

  // A write queued while polling goes out in place of a poll; later polls read it back.
  written_ = {{102, 0xBEEF}, {103, 0x1234}, {104, 0x0042}};
  workspace_.QueueWrite(a_, {16, 1, 102, 3, {0xBEEF, 0x1234, 0x0042, 0}});
  const int checksBefore = valueChecks_[0];
  ASSERT_TRUE(DrainUntil([&] { return writeShown_ && valueChecks_[0] >= checksBefore + 3; }));

  // Disconnect: the engine parks at the end of its cycle, then the main thread finishes.
  ASSERT_TRUE(session_.Disconnect());
  EXPECT_TRUE(session_.Disconnecting());
  EXPECT_FALSE(session_.Disconnect()) << "one disconnect at a time";
  ASSERT_TRUE(DrainUntil([&] { return parked_.load(); }));
  session_.FinishDisconnect();
  EXPECT_FALSE(session_.Connected());
  EXPECT_FALSE(session_.Disconnecting());
  Drain();

  // Connected again, and a window redefined while it is polled.
  parked_ = false;
  connected = session_.Connect(PeerRequest());
  ASSERT_EQ(connected.Outcome, ConnectResult::Status::Opened) << connected.Text;
  workspace_.Define(b_, {4, 1, 300, 4});
  const int bChecks = valueChecks_[1];
  ASSERT_TRUE(DrainUntil([&] { return valueChecks_[1] >= bChecks + 5; }));
  EXPECT_EQ(b_.PolledCount, 4);

  // Shutdown while polling: nothing comes after it returns.
  session_.Shutdown();
  sink_.closed = true;
  Drain();
  EXPECT_FALSE(sink_.late) << "an outcome came after Shutdown";

  // Counts add up: the session's statistics saw what the sink passed on, the workspace counted
  // every poll the engine took (one may have been cut short by Shutdown), and the window of
  // another connection was never polled.
  const uint64_t polls = sink_.polls[0] + sink_.polls[1];
  EXPECT_EQ(session_.Statistics().Total(), sink_.counted.load());
  EXPECT_EQ(sink_.counted.load(), polls + 1) << "every poll and the one write";
  EXPECT_EQ(static_cast<uint64_t>(a_.OkCount), sink_.polls[0].load());
  EXPECT_LE(static_cast<uint64_t>(b_.OkCount), sink_.polls[1].load())
      << "B's polls of its old definition are not shown";
  const auto taken = static_cast<uint64_t>(a_.PollCount) + static_cast<uint64_t>(b_.PollCount);
  EXPECT_GE(taken, polls);
  EXPECT_LE(taken, polls + 1);
  EXPECT_EQ(a_.ErrorCount + b_.ErrorCount, 0);
  EXPECT_EQ(other_.PollCount, 0);
  EXPECT_EQ(sink_.polls[2].load(), 0u);
}

// Modbus TCP Security: the passphrase asked at Connect reaches the link, and a key file others may
// read is warned of; neither needs a server that answers.
TEST_F(ConnectionSessionTest, ConnectTakesTheKeysPassphraseAndWarnsOfAnOpenKeyFile) {
  test::TestPki pki;
  pki.MakeUsualSet();
  ASSERT_EQ(::chmod(pki.Key("locked").c_str(), 0644), 0);
  ConnectionSettings settings = test::NetworkLinkSettings(1, 200, "ModbusTCPSecurity");
  settings.Tls.CertFile = pki.Cert("locked");
  settings.Tls.KeyFile = pki.Key("locked");
  for (const char* passphrase : {"guess", "secret"}) {
    SCOPED_TRACE(passphrase);
    ConnectRequest request{KeysOf(settings), "Secure", {}, passphrase};
    const ConnectResult result = session_.Connect(request);
    ASSERT_EQ(result.Outcome, ConnectResult::Status::Opened) << result.Text;
    EXPECT_EQ(result.Settings.Tls.KeyPassphrase, passphrase);
    EXPECT_EQ(result.Warning, "Warning: the key file " + pki.Key("locked") +
                                  " can be read by its group or others; keep it to its owner "
                                  "(chmod 600)");
    // The right one gets as far as the socket, which nobody listens on.
    EXPECT_EQ(session_.connection.Tls()->Failure == TlsFailure::OwnCertificate,
              std::string(passphrase) == "guess");
    ASSERT_TRUE(session_.Disconnect());
    ASSERT_TRUE(DrainUntil([&] { return parked_.load(); }));
    session_.FinishDisconnect();
    parked_ = false;
  }
}

TEST_F(ConnectionSessionTest, ConnectSaysWhatHappened) {
  ConnectRequest bad = PeerRequest();
  bad.Keys.TCPPort = "70000";
  ConnectResult result = session_.Connect(bad);
  EXPECT_EQ(result.Outcome, ConnectResult::Status::BadSettings);
  EXPECT_NE(result.Text.find("TCPPort"), std::string::npos) << result.Text;
  EXPECT_FALSE(session_.Connected());
  EXPECT_EQ(scanRate_.load(), 1000) << "a bad key changes nothing";

  result = session_.Connect(test::SerialLinkSettings("/nonexistent/ttyQUELBY", 100));
  EXPECT_EQ(result.Outcome, ConnectResult::Status::NotOpened);
  EXPECT_EQ(result.Text, "Port opening error!");
  EXPECT_FALSE(result.Detail.empty());
  EXPECT_FALSE(session_.Connected());
  EXPECT_FALSE(session_.Disconnect()) << "nothing to disconnect";

  // Another connection's Connect takes the program's scan rate, not its own key.
  ConnectRequest second = PeerRequest();
  second.ScanRate = "250";
  result = session_.Connect(second);
  ASSERT_EQ(result.Outcome, ConnectResult::Status::Opened) << result.Text;
  EXPECT_EQ(scanRate_.load(), 250);
  EXPECT_EQ(session_.Connect(PeerRequest()).Outcome, ConnectResult::Status::Busy);
  EXPECT_EQ(scanRate_.load(), 250) << "a Connect while connected changes nothing";
}

// The pause after each window's poll holds on every kind of link that takes it, a gateway's
// too: N polls of one window take at least N - 1 pauses, which a busy machine cannot shorten.
TEST_F(ConnectionSessionTest, EveryKindPausesBetweenPolls) {
  constexpr int32_t Delay = 40;
  constexpr std::size_t Polls = 6;
  struct Case {
    const char* protocol;
    test::PeerWire wire;
  };
  Add(a_, {3, 1, 100, 4}, SessionId);
  for (const Case& c : {Case{"ModbusTCP", test::PeerWire::Tcp},
                        Case{"ModbusRTUoverTCP", test::PeerWire::RtuOverTcp},
                        Case{"ModbusUDP", test::PeerWire::Udp},
                        Case{"ModbusRTUoverUDP", test::PeerWire::RtuOverUdp},
                        Case{"ModbusRTU", test::PeerWire::Rtu}}) {
    SCOPED_TRACE(c.protocol);
    const LinkKind* kind = FindLinkKind(c.protocol);
    ASSERT_NE(kind, nullptr);
    EXPECT_TRUE(kind->Uses(DelayBetweenPollsSetting));
    std::unique_ptr<test::PtyPair> pty;
    std::unique_ptr<test::TestPeer> peer;
    ConnectionSettings settings;
    if (kind->Uses(SerialLineSettings)) {
      pty = std::make_unique<test::PtyPair>();
      peer = test::TestPeer::Start(c.wire, pty->SlavePath());
      settings = test::SerialLinkSettings(pty->MasterPath(), 1000, c.protocol, pty->MasterPath());
      settings.Serial.Bitrate = QUELBY_PEER_DEFAULT_BAUD;
    } else {
      peer = test::TestPeer::Start(c.wire);
      settings = test::NetworkLinkSettings(peer->Port(), 1000, c.protocol);
    }
    settings.ScanRate = 0;
    settings.DelayBetweenPolls = Delay;
    ConnectRequest request{KeysOf(settings), "Peer", {}, {}};
    sink_.ForgetPollTimes();
    parked_ = false;
    const ConnectResult connected = session_.Connect(request);
    ASSERT_EQ(connected.Outcome, ConnectResult::Status::Opened) << connected.Text;
    ASSERT_TRUE(DrainUntil([&] { return sink_.GoodPollTimes().size() >= Polls; }));
    ASSERT_TRUE(session_.Disconnect());
    ASSERT_TRUE(DrainUntil([&] { return parked_.load(); }));
    session_.FinishDisconnect();
    Drain();
    const std::vector<Clock::time_point> times = sink_.GoodPollTimes();
    EXPECT_GE(times[Polls - 1] - times[0], std::chrono::milliseconds(Delay * (Polls - 1)));
  }
}

// A request sent apart from the polls goes out between two of them, does not wait out the scan
// rate (a minute here, far beyond HangBound), brings its reply or exception back on the polling
// thread; none is taken once Disconnect has been asked for.
TEST_F(ConnectionSessionTest, RequestsGoOutBetweenPollsAndDoNotWaitForTheScanRate) {
  Add(a_, {3, 1, 100, 4}, SessionId);
  EXPECT_EQ(session_.SendRequest({1, 3, 0, 100, 0, 2}, [](RequestOutcome&&) {}), 0u)
      << "not connected";
  ConnectionSettings settings = test::NetworkLinkSettings(peer_->Port(), 1000);
  settings.ScanRate = 60000;
  const ConnectRequest request{KeysOf(settings), "Peer", {}, {}};
  const ConnectResult connected = session_.Connect(request);
  ASSERT_EQ(connected.Outcome, ConnectResult::Status::Opened) << connected.Text;
  ASSERT_TRUE(DrainUntil([&] { return a_.OkCount >= 1; }));

  std::mutex lock;
  std::vector<RequestOutcome> heard;
  const auto keep = [&](RequestOutcome&& outcome) {
    std::lock_guard guard(lock);
    heard.push_back(std::move(outcome));
    wakes_.Notify();
  };
  const auto heardCount = [&] {
    std::lock_guard guard(lock);
    return heard.size();
  };
  const uint64_t read = session_.SendRequest({1, 3, 0, 100, 0, 2}, keep);
  constexpr uint16_t Refused = QUELBY_PEER_EXCEPTION_ADDRESS(2);
  const uint64_t refused =
      session_.SendRequest({1, 3, HighByte(Refused), LowByte(Refused), 0, 1}, keep);
  // A reply whose byte count is not what was asked is checked as strictly as a poll's.
  constexpr uint16_t BigCount = QUELBY_PEER_BIG_BYTE_COUNT;
  const uint64_t invalid =
      session_.SendRequest({1, 3, HighByte(BigCount), LowByte(BigCount), 0, 1}, keep);
  ASSERT_NE(read, 0u);
  ASSERT_GT(refused, read);
  ASSERT_GT(invalid, refused);
  ASSERT_TRUE(DrainUntil([&] { return heardCount() == 3; }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(heard[0].Id, read);
    EXPECT_EQ(heard[0].Result, ReplyOk) << heard[0].ErrorText;
    const uint16_t v0 = quelby_peer_initial_value(3, 100), v1 = quelby_peer_initial_value(3, 101);
    EXPECT_EQ(heard[0].Reply, (std::vector<uint8_t>{1, 3, 4, HighByte(v0), LowByte(v0),
                                                    HighByte(v1), LowByte(v1)}));
    EXPECT_EQ(heard[0].Request, (std::vector<uint8_t>{1, 3, 0, 100, 0, 2}));
    EXPECT_GE(heard[0].ResponseMicros, 0);
    EXPECT_EQ(heard[1].Id, refused);
    EXPECT_EQ(heard[1].Result, ExceptionResult(2)) << heard[1].ErrorText;
    EXPECT_EQ(heard[1].Reply, (std::vector<uint8_t>{1, 0x83, 2}));
    EXPECT_EQ(heard[2].Id, invalid);
    EXPECT_EQ(heard[2].Result, ReplyInvalid) << heard[2].ErrorText;
    EXPECT_EQ(heard[2].Flaw.kind, ReplyFlaw::ByteCount) << heard[2].ErrorText;
  }
  EXPECT_EQ(a_.ErrorCount, 0) << "the polls were not disturbed";

  ASSERT_TRUE(session_.Disconnect());
  EXPECT_EQ(session_.SendRequest({1, 3, 0, 0, 0, 1}, keep), 0u) << "disconnecting";
}

}  // namespace
}  // namespace quelby
