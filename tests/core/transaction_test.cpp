// Whole exchanges of a connection against the libmodbus test peer, over TCP loopback and over a
// pseudo-terminal pair (RTU), including every fault mode the peer has. Each exchange is followed
// by the recovery step, as the polling engine does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/codec.h"
#include "protocol/value_codec.h"
#include "recording_log.h"
#include "write_read_back.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int32_t TimeoutMs = 300;
constexpr uint16_t Sentinel = 0xA5A5;

using test::RecordingLog;

enum class Protocol { Rtu, Tcp };

void PrintTo(Protocol protocol, std::ostream* os) {
  *os << (protocol == Protocol::Rtu ? "RTU" : "TCP");
}

std::string Name(const testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Rtu ? "Rtu" : "Tcp";
}

class TransactionTest : public testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override { Start({}); }

  void Start(const test::PeerOptions& options) {
    connection_.reset();
    peer_.reset();
    pty_.reset();
    connection_ = std::make_unique<Connection>();
    connection_->Frames().Subscribe(log_);
    ConnectionSettings settings;
    if (GetParam() == Protocol::Tcp) {
      peer_ = test::TestPeer::StartTcp(options);
      settings = test::NetworkLinkSettings(peer_->Port(), TimeoutMs);
    } else {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::StartRtu(pty_->SlavePath(), options);
      settings = test::SerialLinkSettings(pty_->MasterPath(), TimeoutMs);
    }
    std::string failure;
    ASSERT_TRUE(connection_->Open(settings, failure)) << failure;
    ASSERT_TRUE(connection_->Link()->IsOpen());
  }

  bool Tcp() const { return GetParam() == Protocol::Tcp; }

  int32_t Transact(uint8_t function, uint8_t unit, uint16_t address, uint16_t count,
                   std::span<uint16_t> values) {
    const int32_t result = connection_->ModbusTransaction(function, unit, address, count, values);
    connection_->Recover();
    return result;
  }
  int32_t Read(uint8_t function, uint16_t address, uint16_t count, uint8_t unit = 1) {
    return Transact(function, unit, address, count, values_);
  }
  const TrafficCounters& counters() const { return connection_->Counters(); }

  // values_[0..count) must hold the peer's initial values from `first` on.
  void ExpectInitialValues(uint8_t function, uint32_t first, uint16_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(values_[i], quelby_peer_initial_value(function, first + i)) << "position " << i;
    }
  }

  RecordingLog log_;
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<Connection> connection_;
  std::array<uint16_t, MaxReadBits> values_{};
};

INSTANTIATE_TEST_SUITE_P(Protocols, TransactionTest, testing::Values(Protocol::Rtu, Protocol::Tcp),
                         Name);

TEST_P(TransactionTest, ReadsEveryTable) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
  };
  // The largest reads Modbus allows go out on either link: 125 registers (a TCP frame of 259
  // bytes) and 2000 bits, up to the last address.
  for (const Case& c :
       {Case{1, 100, 37}, Case{2, 7, 20}, Case{3, 1000, 10}, Case{4, 65530, 6}, Case{3, 0, 125},
        Case{4, 65411, 125}, Case{1, 0, 2000}, Case{2, 63536, 2000}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " count " << c.count);
    values_.fill(Sentinel);
    ASSERT_EQ(Read(c.function, c.address, c.count), ReplyOk);
    ExpectInitialValues(c.function, c.address, c.count);
    if (c.count < values_.size()) {
      EXPECT_EQ(values_[c.count], Sentinel) << "nothing is written past the count";
    }
  }
}

TEST_P(TransactionTest, PutsExactFramesOnTheWireAndCountsThem) {
  ASSERT_EQ(Read(3, 0, 10), ReplyOk);
  const auto entries = log_.Frames();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].sent);
  ASSERT_FALSE(entries[1].sent);
  if (Tcp()) {
    EXPECT_EQ(entries[0].bytes, (Bytes{0, 0, 0, 0, 0, 6, 0x01, 0x03, 0, 0, 0, 0x0A}));
    EXPECT_EQ(entries[1].bytes.size(), 29u);
  } else {
    EXPECT_EQ(entries[0].bytes, (Bytes{0x01, 0x03, 0, 0, 0, 0x0A, 0xC5, 0xCD}));
    EXPECT_EQ(entries[1].bytes.size(), 25u);
  }
  EXPECT_EQ(counters().TxFrames.load(), 1u);
  EXPECT_EQ(counters().RxFrames.load(), 1u);
  EXPECT_EQ(counters().TxBytes.load(), entries[0].bytes.size());
  EXPECT_EQ(counters().RxBytes.load(), entries[1].bytes.size());
}

TEST_P(TransactionTest, WritesAreReadBack) {
  test::ExpectWritesReadBack([this](uint8_t f, uint8_t u, uint16_t a, uint16_t n,
                                    std::span<uint16_t> v) { return Transact(f, u, a, n, v); },
                             values_);
}

TEST_P(TransactionTest, ExceptionReplyCarriesItsCode) {
  for (const uint8_t code : {uint8_t{2}, uint8_t{11}, uint8_t{255}}) {
    values_.fill(Sentinel);
    const int32_t result = Read(3, QUELBY_PEER_EXCEPTION_ADDRESS(code), 10);
    EXPECT_TRUE(IsExceptionResult(result));
    EXPECT_EQ(result, ExceptionResult(code));
    EXPECT_EQ(values_[0], Sentinel);
  }
  EXPECT_EQ(ResultText(ExceptionResult(2)), "Modbus exception 2: Illegal data address");
  EXPECT_EQ(Read(3, 0, 10), ReplyOk) << "the link is still in step after an exception";
}

TEST_P(TransactionTest, SilentSlaveTimesOutWithinItsDeadline) {
  values_.fill(Sentinel);
  const auto start = Clock::now();
  EXPECT_EQ(Read(3, QUELBY_PEER_SILENT, 10), ReplyTimeout);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(TimeoutMs));
  // TCP adds three 100 ms pauses around its reconnect; RTU waits Timeout + 25 ms.
  EXPECT_LT(elapsed, std::chrono::milliseconds(TimeoutMs + 300 + 700));
  EXPECT_EQ(values_[0], Sentinel);
  EXPECT_EQ(Read(3, 0, 10), ReplyOk) << "the next exchange works again";
}

TEST_P(TransactionTest, DelayedReplyWithinTheTimeoutIsTaken) {
  ASSERT_EQ(Read(3, QUELBY_PEER_DELAY_ADDRESS(100), 10), ReplyOk);
  ExpectInitialValues(3, 0, 10);
}

TEST_P(TransactionTest, LateReplyNeverAnswersTheNextRequest) {
  ASSERT_EQ(Read(3, QUELBY_PEER_DELAY_ADDRESS(TimeoutMs + 100), 10), ReplyTimeout);
  // Let the late reply (the values of addresses 0..9) arrive before the next request goes out.
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(Read(3, 500, 10), ReplyOk);
  ExpectInitialValues(3, 500, 10);
}

TEST_P(TransactionTest, ReplyStillOnItsWayIsNotTakenForTheNextOne) {
  // The next request follows at once: on a serial line the late reply (the values of addresses
  // 0..9) comes in the middle of its wait for an answer, unless it waits for a silent line.
  ASSERT_EQ(Read(3, QUELBY_PEER_DELAY_ADDRESS(TimeoutMs + 150), 10), ReplyTimeout);
  ASSERT_EQ(Read(3, 50, 10), ReplyOk);
  ExpectInitialValues(3, 50, 10);
  if (!Tcp()) {
    // The discarded reply is still traffic: logged as received, between the two exchanges.
    const auto received = log_.ReceivedFrames();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].size(), 25u);
  }
}

TEST_P(TransactionTest, TailOfACutReplyIsNotTakenForTheNextOne) {
  // A 5 ms pause inside the reply ends an RTU frame; the rest comes right after. (A master
  // that is itself held up longer than the pause may find both pieces there and take the
  // whole reply.)
  const int32_t result = Read(3, QUELBY_PEER_SPLIT_GAP_ADDRESS(5), 10);
  if (Tcp()) {
    EXPECT_EQ(result, ReplyOk);
  } else {
    EXPECT_TRUE(result == ReplyInvalid || result == ReplyOk) << result;
  }
  ASSERT_EQ(Read(3, 60, 10), ReplyOk);
  ExpectInitialValues(3, 60, 10);
}

TEST_P(TransactionTest, GuardTimeSetsHowLateAReplyMayBe) {
  // Twice the timeout late: beyond the default guard (one timeout), within three.
  connection_->GuardTime = 3 * TimeoutMs;
  ASSERT_EQ(Read(3, QUELBY_PEER_DELAY_ADDRESS(2 * TimeoutMs + 100), 10), ReplyTimeout);
  ASSERT_EQ(Read(3, 70, 10), ReplyOk);
  ExpectInitialValues(3, 70, 10);
}

TEST_P(TransactionTest, ReplyInTwoPieces) {
  values_.fill(Sentinel);
  const int32_t result = Read(3, QUELBY_PEER_SPLIT, 10);
  if (Tcp()) {
    // Segments of one frame are read whole by its MBAP length.
    ASSERT_EQ(result, ReplyOk);
    ExpectInitialValues(3, 0, 10);
  } else {
    // A silence inside an RTU frame ends it: the first half alone is a short reply.
    EXPECT_EQ(result, ReplyInvalid);
    EXPECT_EQ(values_[0], Sentinel);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Read(3, 700, 10), ReplyOk);
  ExpectInitialValues(3, 700, 10);
}

TEST_P(TransactionTest, TrickledReplyCannotHoldThePollPastItsDeadline) {
  // 20 ms between bytes: 25 or 29 bytes take about 500 ms, beyond the 300 ms timeout.
  const auto start = Clock::now();
  const int32_t result = Read(3, QUELBY_PEER_TRICKLE_ADDRESS(20), 10);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(result, Tcp() ? ReplyTimeout : ReplyInvalid);
  EXPECT_LT(elapsed, std::chrono::milliseconds(TimeoutMs + 300 + 700));
  std::this_thread::sleep_for(700ms);  // the rest of the trickle, for the RTU line
  ASSERT_EQ(Read(3, 900, 10), ReplyOk);
  ExpectInitialValues(3, 900, 10);
}

TEST_P(TransactionTest, QuickTrickle) {
  values_.fill(Sentinel);
  const int32_t result = Read(3, QUELBY_PEER_TRICKLE_ADDRESS(3), 10);
  if (Tcp()) {
    // Within the timeout, however it comes, the frame is read whole.
    ASSERT_EQ(result, ReplyOk);
    ExpectInitialValues(3, 0, 10);
  } else {
    // 3 ms between bytes is a silence that ends an RTU frame after its first byte.
    EXPECT_EQ(result, ReplyInvalid);
    EXPECT_EQ(values_[0], Sentinel);
  }
}

TEST_P(TransactionTest, FaultyRepliesAreRejectedAndLeaveTheValues) {
  // The error text of each, with the cause the checks found; empty where the result has no more
  // to say than its own text. A read of 10 registers: 20 data bytes, 25 bytes of RTU frame.
  struct Case {
    uint16_t address;
    int32_t rtu, tcp;
    const char* rtuCause;
    const char* tcpCause;
  };
  const Case cases[] = {
      // TCP has no CRC: a plain reply.
      {QUELBY_PEER_BAD_CRC, ReplyInvalid, ReplyOk, "CRC error", ""},
      // TCP: an incomplete frame is a timeout.
      {QUELBY_PEER_SHORT_ADDRESS(3), ReplyInvalid, ReplyTimeout, "incomplete frame: 22 of 25 bytes",
       ""},
      {QUELBY_PEER_WRONG_UNIT, ReplyInvalid, ReplyInvalid, "wrong unit 2 (expected 1)",
       "wrong unit 2 (expected 1)"},
      {QUELBY_PEER_WRONG_FUNCTION, ReplyInvalid, ReplyInvalid,
       "wrong function 0x04 (expected 0x03)", "wrong function 0x04 (expected 0x03)"},
      // RTU: a plain reply.
      {QUELBY_PEER_MBAP_LENGTH_0, ReplyOk, ReplyInvalid, "", "length field 0 (expected 23)"},
      {QUELBY_PEER_MBAP_LENGTH_300, ReplyOk, ReplyInvalid, "", "length field 300 (expected 23)"},
      {QUELBY_PEER_BIG_BYTE_COUNT, ReplyInvalid, ReplyInvalid, "byte count 255 (expected 20)",
       "byte count 255 (expected 20)"},
      {QUELBY_PEER_SHORT_BYTE_COUNT, ReplyInvalid, ReplyInvalid, "byte count 19 (expected 20)",
       "byte count 19 (expected 20)"},
      {QUELBY_PEER_PROTOCOL_ID_1, ReplyOk, ReplyInvalid, "", "protocol identifier 1 (expected 0)"},
      {QUELBY_PEER_WRONG_TRANSACTION, ReplyOk, ReplyInvalid, "",
       "transaction identifier 1 (expected 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address " << c.address);
    values_.fill(Sentinel);
    const int32_t result = Read(3, c.address, 10);
    EXPECT_EQ(result, Tcp() ? c.tcp : c.rtu);
    const std::string cause = Tcp() ? c.tcpCause : c.rtuCause;
    EXPECT_EQ(connection_->ErrorText(result),
              cause.empty() ? ResultText(result) : ResultText(ReplyInvalid) + ": " + cause);
    // By what happened, not by what the table expects: a reply taken gives its values (a
    // crafted reply carries those of addresses 0..9), a rejected one leaves them as they were.
    if (result == ReplyOk) {
      ExpectInitialValues(3, 0, 10);
    } else {
      EXPECT_EQ(values_[0], Sentinel);
      EXPECT_EQ(values_[9], Sentinel);
    }
    ASSERT_EQ(Read(3, 400, 10), ReplyOk) << "the next exchange is in step";
    ExpectInitialValues(3, 400, 10);
  }
}

TEST_P(TransactionTest, WrongByteCountOfBitsIsInvalid) {
  values_.fill(Sentinel);
  EXPECT_EQ(Read(1, QUELBY_PEER_SHORT_BYTE_COUNT, 20), ReplyInvalid);
  EXPECT_EQ(values_[0], Sentinel);
  EXPECT_EQ(values_[19], Sentinel);
}

TEST_P(TransactionTest, RefusesWhatModbusForbidsBeforeSending) {
  // One request of each kind that Modbus forbids (the codec's tests have the limits in full).
  std::vector<uint16_t> words(2000, 1);
  auto refused = [&](uint8_t unit, uint8_t function, uint16_t address, uint16_t count) {
    const bool write = function == 15 || function == 16;
    return Transact(function, unit, address, count, write ? std::span(words) : std::span(values_));
  };
  EXPECT_EQ(refused(1, 3, 0, 126), RequestTooLong);
  EXPECT_EQ(refused(1, 1, 0, 2001), RequestTooLong);
  EXPECT_EQ(refused(1, 16, 0, 124), RequestTooLong);
  EXPECT_EQ(refused(1, 15, 0, 1969), RequestTooLong);
  EXPECT_EQ(refused(1, 3, 65535, 10), RequestOutOfRange);  // would wrap to addresses 0..8
  EXPECT_EQ(refused(1, 16, 65534, 4), RequestOutOfRange);
  EXPECT_EQ(refused(0, 3, 0, 10), RequestBroadcastRead);
  EXPECT_EQ(refused(1, 7, 0, 1), RequestUnsupported);
  EXPECT_TRUE(log_.Frames().empty()) << "nothing was sent";
  EXPECT_EQ(counters().TxFrames.load(), 0u);
}

TEST_P(TransactionTest, LargestWritesGoOut) {
  std::vector<uint16_t> registers(123);
  for (std::size_t i = 0; i < registers.size(); ++i) registers[i] = static_cast<uint16_t>(i * 3);
  ASSERT_EQ(Transact(16, 1, 65413, 123, registers), ReplyOk);
  ASSERT_EQ(Read(3, 65413, 123), ReplyOk);
  for (std::size_t i = 0; i < registers.size(); ++i) EXPECT_EQ(values_[i], registers[i]) << i;

  std::vector<uint16_t> coils(1968);
  for (std::size_t i = 0; i < coils.size(); ++i) coils[i] = i % 5 == 0;
  ASSERT_EQ(Transact(15, 1, 100, 1968, coils), ReplyOk);
  ASSERT_EQ(Read(1, 100, 1968), ReplyOk);
  for (std::size_t i = 0; i < coils.size(); ++i) ASSERT_EQ(values_[i], coils[i]) << i;
}

TEST_P(TransactionTest, WriteToUnitZeroIsABroadcastWithoutReply) {
  uint16_t word = 0x0B0B;
  EXPECT_EQ(Transact(6, 0, 80, 1, std::span(&word, 1)), ReplyOk);
  std::array<uint16_t, 2> pair{0x1111, 0x2222};
  EXPECT_EQ(Transact(16, 0, 81, 2, pair), ReplyOk);
  // The slave carried them out; whatever it may have answered (a TCP slave often does) is not
  // taken for the reply to the read.
  ASSERT_EQ(Read(3, 80, 3), ReplyOk);
  EXPECT_EQ(values_[0], 0x0B0B);
  EXPECT_EQ(values_[1], 0x1111);
  EXPECT_EQ(values_[2], 0x2222);
  const auto frames = log_.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].sent);
  EXPECT_TRUE(frames[1].sent || Tcp()) << "nothing is read after a broadcast on a serial line";
}

TEST_P(TransactionTest, RequestForAnotherUnit) {
  values_.fill(Sentinel);
  if (Tcp()) {
    // A TCP gateway answers every unit id; the reply is checked against the unit asked for.
    EXPECT_EQ(Read(3, 0, 10, 7), ReplyOk);
  } else {
    // On a serial bus nobody answers.
    EXPECT_EQ(Read(3, 0, 10, 7), ReplyTimeout);
    EXPECT_EQ(values_[0], Sentinel);
  }
}

// A connection whose link is not there to start with, or goes away.
// Each frame's direction and stamps, as a capture file or the traffic monitor gets them.
class StampLog final : public FrameSink {
 public:
  struct Stamp {
    FrameDirection direction;
    std::chrono::system_clock::time_point wall;
    Clock::time_point steady;
  };
  void OnFrame(const TrafficFrame& frame) override {
    std::lock_guard lock(mutex_);
    stamps_.push_back({frame.Direction, frame.Wall, frame.Steady});
  }
  std::vector<Stamp> Stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Stamp> stamps_;
};

TEST(ResponseTimeTest, IsTheSlavesAndNeverThePauseAfterTheRequest) {
  // The reply comes during the pause after the request (ours, 500 ms): it is timed from when it
  // arrived, not from when the pause let us read it, and its frame carries that time too.
  constexpr int64_t PauseUs = 500'000;
  struct Case {
    const char* protocol;
    test::PeerWire wire;
    uint16_t address;
    int64_t atLeastUs;  // the peer's own delay, less a margin for when it saw the request
  };
  const Case cases[] = {
      {"ModbusTCP", test::PeerWire::Tcp, 0, 0},
      {"ModbusTCP", test::PeerWire::Tcp, QUELBY_PEER_DELAY_ADDRESS(100), 90'000},
      {"ModbusUDP", test::PeerWire::Udp, 0, 0},
      {"ModbusRTUoverTCP", test::PeerWire::RtuOverTcp, QUELBY_PEER_DELAY_ADDRESS(100), 90'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.protocol << " address " << c.address);
    auto peer = test::TestPeer::Start(c.wire);
    ConnectionSettings settings = test::NetworkLinkSettings(peer->Port(), 5000, c.protocol);
    settings.SendPause = static_cast<int32_t>(PauseUs / 1000);
    Connection connection;
    StampLog log;
    connection.Frames().Subscribe(log);
    std::string failure;
    ASSERT_TRUE(connection.Open(settings, failure)) << failure;
    std::array<uint16_t, 10> values{};
    ASSERT_EQ(connection.ModbusTransaction(3, 1, c.address, 10, values), ReplyOk);

    const int64_t responseUs = connection.LastExchange().ResponseMicros;
    EXPECT_LT(responseUs, PauseUs);
    EXPECT_GE(responseUs, c.atLeastUs);
    const std::vector<StampLog::Stamp> stamps = log.Stamps();
    ASSERT_EQ(stamps.size(), 2u);
    ASSERT_EQ(stamps[0].direction, FrameDirection::Sent);
    ASSERT_EQ(stamps[1].direction, FrameDirection::Received);
    using std::chrono::microseconds;
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(stamps[1].steady - stamps[0].steady).count(),
              responseUs);
    // The wall times (a capture file's) are as far apart, give or take the clocks' reading.
    const int64_t wallUs =
        std::chrono::duration_cast<microseconds>(stamps[1].wall - stamps[0].wall).count();
    EXPECT_NEAR(static_cast<double>(wallUs), static_cast<double>(responseUs), 50'000.0);
    connection.Frames().Unsubscribe(log);
  }
}

TEST(InterruptTest, CutsAnExchangeShortFromAnotherThreadUntilResumed) {
  // A slave that never answers and a timeout of a minute: the exchange ends when another thread
  // interrupts it (or the call would return ReplyTimeout a minute later), the next ones end
  // without sending, and after Resume the connection polls again.
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "RTU");
    std::unique_ptr<test::PtyPair> pty;
    std::unique_ptr<test::TestPeer> peer;
    ConnectionSettings settings;
    if (tcp) {
      peer = test::TestPeer::StartTcp();
      settings = test::NetworkLinkSettings(peer->Port(), 60000);
    } else {
      pty = std::make_unique<test::PtyPair>();
      peer = test::TestPeer::StartRtu(pty->SlavePath());
      settings = test::SerialLinkSettings(pty->MasterPath(), 60000);
    }
    settings.GuardTime = 200;  // the silence owed after the stopped exchange, on the line
    Connection connection;
    std::string failure;
    ASSERT_TRUE(connection.Open(settings, failure)) << failure;
    std::array<uint16_t, 1> values{};

    std::thread stopper([&] {
      // After the request went out; one raised before it ends the exchange all the same.
      while (connection.Counters().TxFrames.load() == 0) std::this_thread::sleep_for(1ms);
      connection.Interrupt();
    });
    EXPECT_EQ(connection.ModbusTransaction(3, 1, QUELBY_PEER_SILENT, 1, values), ExchangeStopped);
    stopper.join();
    EXPECT_EQ(connection.ErrorText(ExchangeStopped), "Exchange stopped");
    EXPECT_EQ(connection.ModbusTransaction(3, 1, 0, 1, values), ExchangeStopped);
    EXPECT_EQ(connection.Counters().TxFrames.load(), 1u) << "nothing more is sent";
    connection.Recover();  // a renewal owed waits: a connect now would only be cut short
    EXPECT_TRUE(connection.Link()->IsOpen());

    connection.Resume();
    EXPECT_EQ(connection.ModbusTransaction(3, 1, 5, 1, values), ReplyOk);
    EXPECT_EQ(values[0], quelby_peer_holding_register(5));
  }
}

struct Unconnected {
  RecordingLog log;
  std::vector<std::string> statusTexts;
  std::mutex statusLock;
  Connection connection;
  std::array<uint16_t, 10> values{};

  Unconnected() {
    connection.Frames().Subscribe(log);
    connection.SetStatusCallback([this](std::string_view text) {
      std::lock_guard lock(statusLock);
      statusTexts.emplace_back(text);
    });
  }
  // Open, and whether the link is up.
  bool Open(const ConnectionSettings& settings) {
    std::string failure;
    return connection.Open(settings, failure) && connection.Link()->IsOpen();
  }
  int32_t Read(uint16_t address = 0) {
    const int32_t result = connection.ModbusTransaction(3, 1, address, 10, values);
    connection.Recover();
    return result;
  }
  // Polls until the exchange succeeds; gives up after a bound no working link reaches.
  int32_t ReadUntilOk() {
    int32_t result = Read();
    for (const auto end = Clock::now() + 5s; result != ReplyOk && Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
      result = Read();
    }
    return result;
  }
  std::vector<std::string> StatusTexts() {
    std::lock_guard lock(statusLock);
    return statusTexts;
  }
  const TrafficCounters& counters() const { return connection.Counters(); }
};

TEST(TcpLinkTest, NobodyListeningIsNoConnectionAndNothingIsSent) {
  Unconnected m;
  uint16_t port = 0;
  {
    auto peer = test::TestPeer::StartTcp();
    port = peer->Port();
  }  // nobody listens there now
  EXPECT_FALSE(m.Open(test::NetworkLinkSettings(port, TimeoutMs)));
  const std::string text =
      "No connection to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(m.connection.LinkErrorText(), text);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Read(), LinkDown);
    EXPECT_EQ(m.connection.LinkErrorText(), text);
    EXPECT_EQ(m.connection.ErrorText(LinkDown), text);
  }
  EXPECT_TRUE(m.log.Frames().empty()) << "a frame that was not sent is not logged";
  EXPECT_EQ(m.counters().TxFrames.load(), 0u);
  EXPECT_EQ(m.counters().TxBytes.load(), 0u);

  // A slave that starts listening later is found, and the status bar hears of it.
  auto peer = test::TestPeer::StartTcp({.port = port});
  ASSERT_EQ(m.ReadUntilOk(), ReplyOk);
  EXPECT_EQ(m.connection.LinkErrorText(), "");
  const auto texts = m.StatusTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "127.0.0.1:" + std::to_string(port));
}

TEST(TcpLinkTest, ConnectionClosedBySlaveIsMadeAgainOnce) {
  Unconnected m;
  auto peer = test::TestPeer::StartTcp({.closeAfter = 2});
  ASSERT_TRUE(m.Open(test::NetworkLinkSettings(peer->Port(), TimeoutMs)));
  // Every second exchange finds the connection closed: it is made again and the request sent
  // once more, without SIGPIPE, without a timeout.
  for (int i = 0; i < 5; ++i) {
    m.values.fill(Sentinel);
    ASSERT_EQ(m.Read(static_cast<uint16_t>(100 * i)), ReplyOk) << "exchange " << i;
    EXPECT_EQ(m.values[0], quelby_peer_holding_register(100 * i));
  }

  // A slave that is gone for good: the link is down, not a timeout.
  const uint16_t port = peer->Port();
  peer->Stop();
  EXPECT_EQ(m.Read(), LinkDown);
  EXPECT_EQ(m.connection.LinkErrorText(),
            "No connection to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  const auto texts = m.StatusTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), m.connection.LinkErrorText());
}

TEST(RtuLinkTest, VanishedDeviceIsReportedAndReopenedWhenItIsBack) {
  Unconnected m;
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  ASSERT_TRUE(m.Open(test::SerialLinkSettings(pty.MasterPath(), TimeoutMs)));
  ASSERT_EQ(m.Read(), ReplyOk);

  pty.Unplug();  // the peer dies with its line
  peer->Stop();
  const auto framesBefore = m.log.Frames().size();
  const uint32_t sentBefore = m.counters().TxFrames.load();
  const std::string text = "Serial port " + pty.MasterPath() + " is gone";
  EXPECT_EQ(m.Read(), LinkDown);
  EXPECT_EQ(m.connection.ErrorText(LinkDown), text);
  EXPECT_EQ(m.Read(), LinkDown);
  EXPECT_EQ(m.log.Frames().size(), framesBefore) << "nothing went out, nothing is logged";
  EXPECT_EQ(m.counters().TxFrames.load(), sentBefore);
  ASSERT_FALSE(m.StatusTexts().empty());
  EXPECT_EQ(m.StatusTexts().back(), text);

  pty.Replug();
  {
    // Back, but another program holds it for now.
    const int holder = open(pty.MasterPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string held = "Serial port " + pty.MasterPath() + " cannot be opened again: ";
    for (const auto end = Clock::now() + 5s;
         m.connection.LinkErrorText().rfind(held, 0) != 0 && Clock::now() < end;) {
      EXPECT_EQ(m.Read(), LinkDown);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(m.connection.LinkErrorText().rfind(held, 0), 0u) << m.connection.LinkErrorText();
    close(holder);
  }
  peer = test::TestPeer::StartRtu(pty.SlavePath());
  ASSERT_EQ(m.ReadUntilOk(), ReplyOk);
  EXPECT_EQ(m.values[0], quelby_peer_holding_register(0));
  EXPECT_EQ(m.StatusTexts().back(), "ttyTEST 115200");
}

TEST(RtuLinkTest, LineThatNeverFallsSilentIsReportedWithoutHoldingTheThread) {
  Unconnected m;
  test::PtyPair pty;
  ASSERT_TRUE(m.Open(test::SerialLinkSettings(pty.MasterPath(), 100)));
  m.connection.GuardTime = 100;

  // Another device keeps talking on the line.
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  termios raw{};
  tcgetattr(other, &raw);
  cfmakeraw(&raw);
  tcsetattr(other, TCSANOW, &raw);
  std::atomic<bool> talking{true};
  std::thread chatter([&] {
    const uint8_t noise[4] = {0x55, 0xAA, 0x55, 0xAA};
    while (talking) {
      [[maybe_unused]] ssize_t n = write(other, noise, sizeof noise);
      std::this_thread::sleep_for(2ms);
    }
  });

  EXPECT_EQ(m.Read(), ReplyInvalid);  // noise where the reply should be
  const uint32_t sent = m.counters().TxFrames.load();
  EXPECT_EQ(m.Read(), LineBusy);
  EXPECT_EQ(m.counters().TxFrames.load(), sent) << "no request goes into the noise";
  EXPECT_EQ(m.connection.ErrorText(LineBusy), ResultText(LineBusy));

  talking = false;
  chatter.join();
  // Quiet again: the next request goes out (and, with nobody to answer, times out).
  EXPECT_EQ(m.Read(), ReplyTimeout);
  EXPECT_EQ(m.counters().TxFrames.load(), sent + 1);
  close(other);
}

}  // namespace
}  // namespace quelby
