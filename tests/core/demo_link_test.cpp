// The demo device polled through a connection, as Connect makes it: every table read, writes
// read back, the device's exceptions, and the Modbus TCP frames the log and monitor see.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "demo/demo_device.h"
#include "modbus/connection.h"
#include "protocol/codec.h"
#include "protocol/write_values.h"
#include "recording_log.h"
#include "transport/link_kinds.h"
#include "write_read_back.h"

namespace quelby {
namespace {

using test::Bytes;

// Read fills the whole buffer with this value first, so a position that still holds it afterwards
// was not written by the reply.
constexpr uint16_t Sentinel = 0xA5A5;

class DemoLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    connection_.Frames().Subscribe(log_);
    Connect();
  }
  void TearDown() override { connection_.Frames().Unsubscribe(log_); }

  // Also called in the middle of a test, where it opens the same connection_ again; the log stays
  // subscribed from SetUp. A failed ASSERT here leaves just this function, so a test that calls it
  // goes on to its next line.
  void Connect() {
    ConnectionSettings settings;
    settings.Protocol = "Demo";
    settings.Timeout = 200;
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
  }

  int32_t Transact(uint8_t function, uint8_t unit, uint16_t address, uint16_t count,
                   std::span<uint16_t> values) {
    const int32_t result = connection_.ModbusTransaction(function, unit, address, count, values);
    // Recover runs after failures as well as good replies, and the result is taken before it, so
    // the tests compare what the transaction itself returned.
    connection_.Recover();
    return result;
  }
  int32_t Read(uint8_t function, uint16_t address, uint16_t count) {
    values_.fill(Sentinel);
    return Transact(function, 1, address, count, values_);
  }

  // Declared before connection_ and so destroyed after it: the connection does not outlive the log
  // subscribed to its frames.
  test::RecordingLog log_;
  Connection connection_;
  std::array<uint16_t, MaxReadBits> values_{};
};

TEST_F(DemoLinkTest, IsAKindOfLinkWithoutPortOrAddress) {
  const LinkKind* kind = FindLinkKind("Demo");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->DisplayName, "Demo device");
  EXPECT_FALSE(kind->Uses(SerialLineSettings));
  EXPECT_FALSE(kind->Uses(NetworkSettings));
  EXPECT_EQ(connection_.Link()->Description(), "Demo device");
}

TEST_F(DemoLinkTest, ReadsEveryTable) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
    // A plain function pointer, so the lambdas below must stay without captures.
    uint16_t (*expected)(uint16_t address);
  };
  const auto bitPattern = [](uint16_t a) -> uint16_t { return demo::BitPattern(a) ? 1 : 0; };
  // Bits of 0x1234 from address 16 up, lowest first: address 18 gives (0x1234 >> 2) & 1 = 1,
  // address 16 gives 0. Good for addresses 16 to 31, which is just what its case reads.
  const auto word1234 = [](uint16_t a) -> uint16_t { return (0x1234 >> (a - 16)) & 1; };
  const auto holding = [](uint16_t a) { return demo::HoldingRegisterPattern(a); };
  const auto input = [](uint16_t a) { return demo::InputRegisterPattern(a); };
  // The largest reads Modbus allows, and the last addresses of the map.
  for (const Case& c :
       {Case{1, 1000, 2000, bitPattern}, Case{1, 9990, 10, bitPattern}, Case{2, 16, 16, word1234},
        Case{2, 100, 37, bitPattern}, Case{3, 3, 125, holding}, Case{3, 9990, 10, holding},
        Case{4, 100, 125, input}, Case{4, 9999, 1, input}}) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.function) << " at " << c.address);
    ASSERT_EQ(Read(c.function, c.address, c.count), ReplyOk);
    for (uint16_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(values_[i], c.expected(static_cast<uint16_t>(c.address + i))) << "position " << i;
    }
    // A read that fills the buffer has no position after it, and indexing there would run past the
    // array.
    if (c.count < values_.size()) {
      EXPECT_EQ(values_[c.count], Sentinel) << "nothing is written past the count";
    }
  }
  // The two words make 0x40490FDB, pi as a single-precision float, with the high word at the lower
  // address.
  ASSERT_EQ(Read(4, demo::PiSwFloat, 2), ReplyOk);
  EXPECT_EQ(values_[0], 0x4049);
  EXPECT_EQ(values_[1], 0x0FDB);
}

TEST_F(DemoLinkTest, ExchangesModbusTcpFrames) {
  ASSERT_EQ(Read(3, 0, 4), ReplyOk);
  ASSERT_EQ(Read(3, 0, 4), ReplyOk);
  const auto frames = log_.Frames();
  // Two reads give request, reply, request, reply, in that order.
  ASSERT_EQ(frames.size(), 4u);
  // Each request carries a new transaction identifier and its reply the same one.
  EXPECT_EQ(frames[0], (test::LoggedFrame{true, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4}}));
  // The length 11 counts the unit, the function, the byte count and 8 data bytes. The registers
  // come high byte first: 0x03E8 is 1000, 0x0064 is 100 and 0x9C44 is 40004.
  EXPECT_EQ(
      frames[1],
      (test::LoggedFrame{
          false, {0, 1, 0, 0, 0, 11, 1, 3, 8, 0x03, 0xE8, 0x00, 0x64, 0x00, 0x64, 0x9C, 0x44}}));
  // Byte 1 is the low half of the transaction identifier, 2 for the second exchange.
  EXPECT_EQ(frames[2].bytes[1], 2);
  EXPECT_EQ(frames[3].bytes[1], 2);
  EXPECT_EQ(connection_.Counters().RxFrames.load(), 2u);
}

TEST_F(DemoLinkTest, WritesAreReadBackWhileConnected) {
  test::ExpectWritesReadBack([this](uint8_t f, uint8_t u, uint16_t a, uint16_t n,
                                    std::span<uint16_t> v) { return Transact(f, u, a, n, v); },
                             values_);

  // A broadcast is carried out, and unanswered.
  uint16_t word = 7;
  // Unit 0 addresses all units. ReplyOk comes without a reply here, so it is the read through unit
  // 1 below that proves the write.
  ASSERT_EQ(Transact(6, 0, 51, 1, std::span(&word, 1)), ReplyOk);
  ASSERT_EQ(Read(3, 51, 1), ReplyOk);
  EXPECT_EQ(values_[0], 7);

  // The next Connect makes a new device.
  Connect();
  ASSERT_EQ(Read(3, 50, 1), ReplyOk);
  EXPECT_EQ(values_[0], demo::HoldingRegisterPattern(50));
}

TEST_F(DemoLinkTest, AddressesBeyondTheMapAreException2) {
  // Each range ends beyond 9999, the last address: 9999 with 2 reaches 10000, and so does 9000
  // with 1001. For 65535 with 1 the end is 65536, which would wrap to 0 in 16 bits and seem to
  // fit.
  for (const auto& [function, address, count] :
       {std::array<uint16_t, 3>{3, 9999, 2}, {4, 10000, 1}, {1, 9000, 1001}, {2, 65535, 1}}) {
    SCOPED_TRACE(testing::Message() << "function " << function << " at " << address);
    EXPECT_EQ(Read(static_cast<uint8_t>(function), address, count), ExceptionResult(2));
    EXPECT_EQ(values_[0], Sentinel);
  }
  uint16_t word = 1;
  EXPECT_EQ(Transact(6, 1, 10000, 1, std::span(&word, 1)), ExceptionResult(2));
  EXPECT_EQ(Read(3, 9999, 1), ReplyOk) << "the link is in step after an exception";
}

}  // namespace
}  // namespace quelby
