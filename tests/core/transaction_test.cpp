// Whole exchanges of our master against the libmodbus test peer, over TCP loopback and over a
// pseudo-terminal pair (RTU), including every fault mode the peer has.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "modbus/codec.h"
#include "modbus/transaction.h"
#include "modbus/write_values.h"
#include "peer_process.h"
#include "recording_log.h"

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
    master_.reset();
    tcp_.reset();
    serial_.reset();
    peer_.reset();
    pty_.reset();
    serial_ = std::make_unique<SerialPort>(counters_, &log_, hooks_);
    tcp_ = std::make_unique<TcpClient>(counters_, &log_);
    master_ = std::make_unique<ModbusMaster>(*serial_, *tcp_);
    if (GetParam() == Protocol::Tcp) {
      peer_ = test::TestPeer::StartTcp(options);
      tcp_->RemotePort = std::to_string(peer_->Port());
      tcp_->Timeout = TimeoutMs;
      ASSERT_TRUE(tcp_->Connect());
      master_->ProtocolMode = ModbusTcp;
    } else {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::StartRtu(pty_->SlavePath(), options);
      SerialSettings settings;
      settings.PortName = pty_->MasterPath();
      settings.Timeout = TimeoutMs;
      ASSERT_EQ(serial_->OpenSerialPort(settings), 0);
      master_->ProtocolMode = ModbusRtu;
    }
  }

  bool Tcp() const { return GetParam() == Protocol::Tcp; }

  int32_t Read(uint8_t function, uint16_t address, uint16_t count, uint8_t unit = 1) {
    return master_->ModbusTransaction(function, unit, address, count, values_);
  }

  // values_[0..count) must hold the peer's initial values from `first` on.
  void ExpectInitialValues(uint8_t function, uint32_t first, uint16_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(values_[i], quelby_peer_initial_value(function, first + i)) << "position " << i;
    }
  }

  TrafficCounters counters_;
  RecordingLog log_;
  TransportHooks hooks_;
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  std::unique_ptr<SerialPort> serial_;
  std::unique_ptr<TcpClient> tcp_;
  std::unique_ptr<ModbusMaster> master_;
  std::array<uint16_t, 1100> values_{};
};

INSTANTIATE_TEST_SUITE_P(Protocols, TransactionTest,
                         testing::Values(Protocol::Rtu, Protocol::Tcp), Name);

TEST_P(TransactionTest, ReadsEveryTable) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
  };
  for (const Case& c : {Case{1, 100, 37}, Case{2, 7, 20}, Case{3, 1000, 10}, Case{4, 65530, 6},
                        Case{3, 0, static_cast<uint16_t>(Tcp() ? 123 : 125)}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " count " << c.count);
    values_.fill(Sentinel);
    ASSERT_EQ(Read(c.function, c.address, c.count), ReplyOk);
    ExpectInitialValues(c.function, c.address, c.count);
    EXPECT_EQ(values_[c.count], Sentinel) << "nothing is written past the count";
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
  EXPECT_EQ(counters_.TxFrames.load(), 1u);
  EXPECT_EQ(counters_.RxFrames.load(), 1u);
  EXPECT_EQ(counters_.TxBytes.load(), entries[0].bytes.size());
  EXPECT_EQ(counters_.RxBytes.load(), entries[1].bytes.size());
}

TEST_P(TransactionTest, WritesAreReadBack) {
  uint16_t word = 0xBEEF;
  ASSERT_EQ(master_->ModbusTransaction(6, 1, 50, 1, std::span(&word, 1)), ReplyOk);
  ASSERT_EQ(Read(3, 50, 1), ReplyOk);
  EXPECT_EQ(values_[0], 0xBEEF);

  for (uint16_t on : {1, 0}) {
    uint16_t coil = on;
    ASSERT_EQ(master_->ModbusTransaction(5, 1, 19, 1, std::span(&coil, 1)), ReplyOk);
    ASSERT_EQ(Read(1, 19, 1), ReplyOk);
    EXPECT_EQ(values_[0], on);
  }

  auto words = DoubleToWords(1.5, false);
  ASSERT_EQ(master_->ModbusTransaction(16, 1, 200, 4, words), ReplyOk);
  ASSERT_EQ(Read(3, 200, 4), ReplyOk);
  EXPECT_EQ((std::array<uint16_t, 4>{values_[0], values_[1], values_[2], values_[3]}),
            (std::array<uint16_t, 4>{0, 0, 0, 0x3FF8}));

  std::array<uint16_t, 10> coils{1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  ASSERT_EQ(master_->ModbusTransaction(15, 1, 300, 10, coils), ReplyOk);
  ASSERT_EQ(Read(1, 300, 10), ReplyOk);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(values_[i], coils[i]) << "coil " << i;
}

TEST_P(TransactionTest, ExceptionReplyCarriesItsCode) {
  for (uint8_t code : {2, 11, 255}) {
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
  struct Case {
    uint16_t address;
    int32_t rtu, tcp;
  };
  const Case cases[] = {
      {QUELBY_PEER_BAD_CRC, ReplyInvalid, ReplyOk},  // TCP has no CRC: a plain reply
      {QUELBY_PEER_SHORT_ADDRESS(3), ReplyInvalid, ReplyTimeout},  // TCP: incomplete frame
      {QUELBY_PEER_WRONG_UNIT, ReplyInvalid, ReplyInvalid},
      {QUELBY_PEER_WRONG_FUNCTION, ReplyInvalid, ReplyInvalid},
      {QUELBY_PEER_MBAP_LENGTH_0, ReplyOk, ReplyInvalid},  // RTU: a plain reply
      {QUELBY_PEER_MBAP_LENGTH_300, ReplyOk, ReplyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address " << c.address);
    values_.fill(Sentinel);
    const int32_t expected = Tcp() ? c.tcp : c.rtu;
    EXPECT_EQ(Read(3, c.address, 10), expected);
    if (expected != ReplyOk) {
      EXPECT_EQ(values_[0], Sentinel);
    }
    ASSERT_EQ(Read(3, 400, 10), ReplyOk) << "the next exchange is in step";
    ExpectInitialValues(3, 400, 10);
  }
}

TEST_P(TransactionTest, ByteCountBeyondTheFrameTakesOnlyWhatTheFrameHolds) {
  values_.fill(Sentinel);
  // Byte count 255 with 10 registers of data: only those 10 are taken.
  ASSERT_EQ(Read(3, QUELBY_PEER_BIG_BYTE_COUNT, 10), ReplyOk);
  ExpectInitialValues(3, 0, 10);
  for (std::size_t i = 10; i < 130; ++i) ASSERT_EQ(values_[i], Sentinel) << "position " << i;
}

TEST_P(TransactionTest, RefusesRequestsThatCannotFitBeforeSending) {
  struct Case {
    uint8_t function;
    uint16_t count;
    int32_t result;
  };
  const uint16_t maxRegisters = Tcp() ? 123 : 125;
  const Case cases[] = {
      {3, static_cast<uint16_t>(maxRegisters + 1), RequestTooLong},
      {4, 2000, RequestTooLong},
      {1, 1101, RequestTooLong},  // more coils than the 1100-word poll buffer
      {7, 1, RequestUnsupported},
      {0, 1, RequestUnsupported},
      {16, 124, RequestTooLong},  // the request itself would not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " count " << c.count);
    EXPECT_EQ(master_->ModbusTransaction(c.function, 1, 0, c.count, values_), c.result);
    EXPECT_TRUE(IsRefusedResult(c.result));
  }
  EXPECT_TRUE(log_.Frames().empty()) << "nothing was sent";
  EXPECT_EQ(counters_.TxFrames.load(), 0u);
  EXPECT_EQ(Read(1, 0, 1100), ReplyOk) << "the largest coil read still goes out";
  ExpectInitialValues(1, 0, 1100);
  EXPECT_EQ(Read(3, 0, maxRegisters), ReplyOk);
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

TEST(TcpTransactionTest, ConnectionClosedBySlaveIsRenewed) {
  TrafficCounters counters;
  RecordingLog log;
  TransportHooks hooks;
  SerialPort serial(counters, &log, hooks);
  TcpClient tcp(counters, &log);
  ModbusMaster master(serial, tcp);
  master.ProtocolMode = ModbusTcp;
  auto peer = test::TestPeer::StartTcp({.closeAfter = 2});
  tcp.RemotePort = std::to_string(peer->Port());
  tcp.Timeout = TimeoutMs;
  ASSERT_TRUE(tcp.Connect());
  std::array<uint16_t, 10> values{};
  EXPECT_EQ(master.ModbusTransaction(3, 1, 0, 10, values), ReplyOk);
  EXPECT_EQ(master.ModbusTransaction(3, 1, 0, 10, values), ReplyOk);
  // The slave has closed: the request goes nowhere (without SIGPIPE), the wait fails and the
  // connection is renewed for the next exchange.
  EXPECT_EQ(master.ModbusTransaction(3, 1, 0, 10, values), ReplyTimeout);
  EXPECT_EQ(master.ModbusTransaction(3, 1, 0, 10, values), ReplyOk);
}

}  // namespace
}  // namespace quelby
