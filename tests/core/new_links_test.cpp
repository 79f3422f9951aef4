// The kinds of link beyond the original two, each against the test peer speaking it: Modbus
// ASCII on a pseudo-terminal pair, Modbus RTU over TCP, Modbus UDP and Modbus RTU over UDP.
// libmodbus answers every request that is not a fault mode (peer_protocol.h).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/codec.h"
#include "protocol/value_codec.h"
#include "recording_log.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using test::PeerWire;

constexpr int32_t TimeoutMs = 300;
constexpr uint16_t Sentinel = 0xA5A5;

struct Kind {
  const char* protocol;  // the LinkKind's id
  PeerWire wire;
};

std::string Name(const testing::TestParamInfo<Kind>& info) { return info.param.protocol; }

class NewLinkTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    connection_.Frames().Subscribe(log_);
    const Kind& kind = GetParam();
    ConnectionSettings settings;
    if (kind.wire == PeerWire::Ascii) {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::Start(kind.wire, pty_->SlavePath(), {.dataBits = 7});
      settings = test::SerialLinkSettings(pty_->MasterPath(), TimeoutMs, kind.protocol);
      settings.Serial.DataBits = 7;
    } else {
      peer_ = test::TestPeer::Start(kind.wire);
      settings = test::NetworkLinkSettings(peer_->Port(), TimeoutMs, kind.protocol);
    }
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
    ASSERT_TRUE(connection_.Link()->IsOpen());
  }

  // An exchange followed by the recovery step, as the polling engine does it.
  int32_t Transact(uint8_t function, uint16_t address, uint16_t count, std::span<uint16_t> values,
                   uint8_t unit = 1) {
    const int32_t result = connection_.ModbusTransaction(function, unit, address, count, values);
    connection_.Recover();
    return result;
  }
  int32_t Read(uint8_t function, uint16_t address, uint16_t count) {
    return Transact(function, address, count, values_);
  }
  void ExpectInitialValues(uint8_t function, uint32_t first, uint16_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(values_[i], quelby_peer_initial_value(function, first + i)) << "position " << i;
    }
  }
  bool Is(PeerWire wire) const { return GetParam().wire == wire; }

  test::RecordingLog log_;
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  Connection connection_;
  std::array<uint16_t, MaxReadBits> values_{};
};

INSTANTIATE_TEST_SUITE_P(Kinds, NewLinkTest,
                         testing::Values(Kind{"ModbusASCII", PeerWire::Ascii},
                                         Kind{"ModbusRTUoverTCP", PeerWire::RtuOverTcp},
                                         Kind{"ModbusUDP", PeerWire::Udp},
                                         Kind{"ModbusRTUoverUDP", PeerWire::RtuOverUdp}),
                         Name);

TEST_P(NewLinkTest, ReadsEveryTable) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
  };
  // With the largest reads: 125 registers are an ASCII line of 511 characters.
  for (const Case& c : {Case{1, 100, 37}, Case{2, 7, 20}, Case{3, 1000, 10}, Case{4, 65530, 6},
                        Case{3, 0, 125}, Case{1, 0, 2000}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " count " << c.count);
    values_.fill(Sentinel);
    ASSERT_EQ(Read(c.function, c.address, c.count), ReplyOk);
    ExpectInitialValues(c.function, c.address, c.count);
    if (c.count < values_.size()) {
      EXPECT_EQ(values_[c.count], Sentinel) << "nothing is written past the count";
    }
  }
}

TEST_P(NewLinkTest, WritesAreReadBack) {
  uint16_t word = 0xBEEF;
  ASSERT_EQ(Transact(6, 50, 1, std::span(&word, 1)), ReplyOk);
  uint16_t coil = 1;
  ASSERT_EQ(Transact(5, 19, 1, std::span(&coil, 1)), ReplyOk);
  auto words = EncodeNumber("1.5", {NumberType::Float64, WordOrder::CDAB}, '.').Values;
  ASSERT_EQ(Transact(16, 200, 4, words), ReplyOk);
  ASSERT_EQ(Read(3, 50, 1), ReplyOk);
  EXPECT_EQ(values_[0], 0xBEEF);
  ASSERT_EQ(Read(1, 18, 2), ReplyOk);
  EXPECT_EQ(values_[1], 1);
  ASSERT_EQ(Read(3, 200, 4), ReplyOk);
  EXPECT_EQ(values_[3], 0x3FF8);
}

TEST_P(NewLinkTest, ExceptionReplyCarriesItsCode) {
  values_.fill(Sentinel);
  EXPECT_EQ(Read(3, QUELBY_PEER_EXCEPTION_ADDRESS(2), 10), ExceptionResult(2));
  EXPECT_EQ(values_[0], Sentinel);
  EXPECT_EQ(Read(3, 0, 10), ReplyOk) << "the link is still in step";
}

TEST_P(NewLinkTest, SilentSlaveTimesOutAndTheNextExchangeWorks) {
  values_.fill(Sentinel);
  const auto start = Clock::now();
  EXPECT_EQ(Read(3, QUELBY_PEER_SILENT, 10), ReplyTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(TimeoutMs));
  EXPECT_EQ(values_[0], Sentinel);
  ASSERT_EQ(Read(3, 30, 10), ReplyOk);
  ExpectInitialValues(3, 30, 10);
}

TEST_P(NewLinkTest, CorruptedFramesAreRejectedAndLeaveTheValues) {
  struct Case {
    const char* what;
    uint16_t address;
    int32_t result;
  };
  // A frame cut short is a timeout on a stream (the rest may still come, so the connection is
  // renewed), invalid where a line's silence or a datagram's end closed it.
  const int32_t cut = Is(PeerWire::RtuOverTcp) ? ReplyTimeout : ReplyInvalid;
  // MBAP carries no checksum: the peer's "bad CRC" reply is a plain one there.
  const int32_t badChecksum = Is(PeerWire::Udp) ? ReplyOk : ReplyInvalid;
  const Case cases[] = {
      {"bad CRC or LRC", QUELBY_PEER_BAD_CRC, badChecksum},
      {"3 bytes short", QUELBY_PEER_SHORT_ADDRESS(3), cut},
      {"byte count too big", QUELBY_PEER_BIG_BYTE_COUNT, ReplyInvalid},
      {"byte count too small", QUELBY_PEER_SHORT_BYTE_COUNT, ReplyInvalid},
      {"another unit", QUELBY_PEER_WRONG_UNIT, ReplyInvalid},
      {"another function", QUELBY_PEER_WRONG_FUNCTION, ReplyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    values_.fill(Sentinel);
    const int32_t result = Read(3, c.address, 10);
    EXPECT_EQ(result, c.result);
    if (result != ReplyOk) {
      EXPECT_EQ(values_[0], Sentinel);
    }
    if (Is(PeerWire::Udp) && c.address == QUELBY_PEER_SHORT_ADDRESS(3)) {
      // A datagram shorter than its (right) length field: 29 bytes of reply, 3 missing.
      EXPECT_EQ(connection_.ErrorText(result),
                ResultText(ReplyInvalid) + ": incomplete frame: 26 of 29 bytes");
    }
    ASSERT_EQ(Read(3, 400, 10), ReplyOk) << "the next exchange is in step";
    ExpectInitialValues(3, 400, 10);
  }
}

TEST_P(NewLinkTest, AWrongByteCountIsNamedAsSuch) {
  // The peer's CRC (or LRC, or datagram) fits the bytes it sent, not the byte count: read by the
  // byte count, the frame would fail its checksum.
  struct Case {
    uint16_t address;
    const char* cause;
  };
  for (const Case& c : {Case{QUELBY_PEER_SHORT_BYTE_COUNT, "byte count 19 (expected 20)"},
                        Case{QUELBY_PEER_BIG_BYTE_COUNT, "byte count 255 (expected 20)"}}) {
    SCOPED_TRACE(c.cause);
    const int32_t result = Read(3, c.address, 10);
    EXPECT_EQ(connection_.ErrorText(result), ResultText(ReplyInvalid) + ": " + c.cause);
    ASSERT_EQ(Read(3, 400, 10), ReplyOk) << "the next exchange is in step";
  }
}

TEST_P(NewLinkTest, ACutReplyIsNamedByHowMuchOfItCame) {
  // On a stream the rest may still come: a timeout, which the transaction's tests cover.
  if (Is(PeerWire::RtuOverTcp)) GTEST_SKIP();
  // A read of 10 registers: 25 bytes of RTU frame, 29 of MBAP, 51 characters of ASCII.
  const int whole = Is(PeerWire::Ascii) ? 51 : Is(PeerWire::Udp) ? 29 : 25;
  for (const int came : {whole - 3, 2}) {
    SCOPED_TRACE(came);
    // At most 11700 + 49: an address.
    const int32_t result =
        Read(3, static_cast<uint16_t>(QUELBY_PEER_SHORT_ADDRESS(whole - came)), 10);
    EXPECT_EQ(connection_.ErrorText(result), ResultText(ReplyInvalid) +
                                                 ": incomplete frame: " + std::to_string(came) +
                                                 " of " + std::to_string(whole) + " bytes");
    ASSERT_EQ(Read(3, 400, 10), ReplyOk) << "the next exchange is in step";
  }
}

TEST_P(NewLinkTest, LateReplyNeverAnswersTheNextRequest) {
  // The late reply carries the values of addresses 0..9; the next request asks for 500..509.
  ASSERT_EQ(Read(3, QUELBY_PEER_DELAY_ADDRESS(TimeoutMs + 150), 10), ReplyTimeout);
  ASSERT_EQ(Read(3, 500, 10), ReplyOk);
  ExpectInitialValues(3, 500, 10);
}

TEST_P(NewLinkTest, FramesAreLoggedAsTheyWentOverTheLink) {
  ASSERT_EQ(Read(3, 0, 10), ReplyOk);
  const auto frames = log_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  const Bytes rtu = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  if (Is(PeerWire::Ascii)) {
    const std::string line = ":01030000000AF2\r\n";
    EXPECT_EQ(frames[0].bytes, Bytes(line.begin(), line.end()));
    EXPECT_EQ(frames[1].bytes.size(), 51u);
  } else if (Is(PeerWire::Udp)) {
    // Datagrams count their transaction identifiers from 1.
    EXPECT_EQ(frames[0].bytes, (Bytes{0, 1, 0, 0, 0, 6, 0x01, 0x03, 0, 0, 0, 0x0A}));
    EXPECT_EQ(frames[1].bytes.size(), 29u);
  } else {
    EXPECT_EQ(frames[0].bytes, rtu);
    EXPECT_EQ(frames[1].bytes.size(), 25u);
  }
  EXPECT_EQ(connection_.Counters().TxBytes.load(), frames[0].bytes.size());
  EXPECT_EQ(connection_.Counters().RxBytes.load(), frames[1].bytes.size());
}

TEST(UdpLinkTest, StaleReplyIsDroppedAndTheCurrentOneStillTaken) {
  auto peer = test::TestPeer::Start(PeerWire::Udp);
  test::RecordingLog log;
  Connection connection;
  connection.Frames().Subscribe(log);
  std::string failure;
  ASSERT_TRUE(
      connection.Open(test::NetworkLinkSettings(peer->Port(), TimeoutMs, "ModbusUDP"), failure));
  std::array<uint16_t, 10> values{};
  // The first reply comes 100 ms after its deadline, while the second request waits for its own
  // (200 ms after it went). Both carry the values of addresses 0.., 10 and 5 of them: were the
  // late one taken, its byte count would not match.
  EXPECT_EQ(
      connection.ModbusTransaction(3, 1, QUELBY_PEER_DELAY_ADDRESS(TimeoutMs + 100), 10, values),
      ReplyTimeout);
  values.fill(Sentinel);
  EXPECT_EQ(connection.ModbusTransaction(3, 1, QUELBY_PEER_DELAY_ADDRESS(200), 5, values), ReplyOk);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], quelby_peer_holding_register(i));
  EXPECT_EQ(values[5], Sentinel);
  // Both replies came and are traffic: the late one first, with the first request's identifier.
  const auto received = log.ReceivedFrames();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].size(), 29u);
  EXPECT_EQ((Bytes{received[0][0], received[0][1]}), (Bytes{0, 1}));
  EXPECT_EQ(received[1].size(), 19u);
  EXPECT_EQ((Bytes{received[1][0], received[1][1]}), (Bytes{0, 2}));

  // A reply whose identifier never matches is waited past until the deadline.
  EXPECT_EQ(connection.ModbusTransaction(3, 1, QUELBY_PEER_WRONG_TRANSACTION, 10, values),
            ReplyTimeout);
}

TEST(RtuOverTcpLinkTest, FrameCutShortRenewsTheConnection) {
  auto peer = test::TestPeer::Start(PeerWire::RtuOverTcp);
  Connection connection;
  std::string failure;
  ASSERT_TRUE(connection.Open(
      test::NetworkLinkSettings(peer->Port(), TimeoutMs, "ModbusRTUoverTCP"), failure));
  std::array<uint16_t, 10> values{};
  EXPECT_EQ(connection.ModbusTransaction(3, 1, QUELBY_PEER_SHORT_ADDRESS(3), 10, values),
            ReplyTimeout);
  EXPECT_EQ(connection.LastExchange().Fault, ReplyFault::Incomplete);
  // Pause, disconnect, pause, connect, pause.
  const auto start = Clock::now();
  connection.Recover();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(connection.Link()->IsOpen());
  EXPECT_EQ(connection.ModbusTransaction(3, 1, 0, 10, values), ReplyOk);
}

// What a serial line shows of a read that got nothing, for Modbus RTU as the original does it
// and for Modbus ASCII alike: "TIMEOUT" in the status, an empty received frame in the log, no
// frame counted; the next reply puts the connection text back.
TEST(SerialLineStatusTest, SilentSlaveShowsTimeoutAndLogsAnEmptyRead) {
  for (const Kind kind : {Kind{"ModbusRTU", PeerWire::Rtu}, Kind{"ModbusASCII", PeerWire::Ascii}}) {
    SCOPED_TRACE(kind.protocol);
    test::PtyPair pty;
    auto peer = test::TestPeer::Start(kind.wire, pty.SlavePath());
    test::RecordingLog log;
    std::vector<std::string> texts;
    Connection connection;
    connection.Frames().Subscribe(log);
    connection.SetStatusCallback([&](std::string_view text) { texts.emplace_back(text); });
    std::string failure;
    ASSERT_TRUE(connection.Open(
        test::SerialLinkSettings(pty.MasterPath(), TimeoutMs, kind.protocol, "ttyUSB7"), failure));
    EXPECT_EQ(connection.StatusText(), "ttyUSB7 115200");
    std::array<uint16_t, 10> values{};
    EXPECT_EQ(connection.ModbusTransaction(3, 1, QUELBY_PEER_SILENT, 10, values), ReplyTimeout);
    EXPECT_EQ(texts, std::vector<std::string>{"TIMEOUT"});
    EXPECT_EQ(log.ReceivedFrames(), std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(connection.Counters().RxFrames.load(), 0u);
    EXPECT_EQ(connection.Counters().RxBytes.load(), 0u);
    EXPECT_EQ(connection.ModbusTransaction(3, 1, 0, 10, values), ReplyOk);
    EXPECT_EQ(texts, (std::vector<std::string>{"TIMEOUT", "ttyUSB7 115200"}));
    EXPECT_EQ(connection.Counters().RxFrames.load(), 1u);
  }
}

TEST(FrameFormatTest, EveryKindOfLinkNamesTheFramesItCarries) {
  // As the kinds of link are documented: MBAP over TCP, UDP and to the demo device, RTU frames
  // on a line and through a gateway, ASCII lines.
  const std::pair<const char*, FrameFormat> kinds[] = {
      {"ModbusRTU", FrameFormat::Rtu}, {"ModbusASCII", FrameFormat::Ascii},
      {"ModbusTCP", FrameFormat::Tcp}, {"ModbusRTUoverTCP", FrameFormat::Rtu},
      {"ModbusUDP", FrameFormat::Tcp}, {"ModbusRTUoverUDP", FrameFormat::Rtu},
      {"Demo", FrameFormat::Tcp},      {"NoSuchKind", FrameFormat::Rtu},
  };
  for (const auto& [protocol, format] : kinds) {
    EXPECT_EQ(FrameFormatOf(protocol), format) << protocol;
  }
}

}  // namespace
}  // namespace quelby
