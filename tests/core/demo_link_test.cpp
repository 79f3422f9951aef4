// The demo device polled through a connection, as Connect makes it: every table read, writes
// read back, the device's exceptions, and the Modbus TCP frames the log and monitor see.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "demo/demo_device.h"
#include "demo_checks.h"
#include "modbus/connection.h"
#include "protocol/codec.h"
#include "protocol/value_codec.h"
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

  // With the device the program keeps for the connection, or none: a device of the link's own.
  void Connect(bool keptDevice = true) {
    ConnectionSettings settings;
    settings.Protocol = "Demo";
    settings.Timeout = 200;
    if (keptDevice) settings.Demo = device_;
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
  }

  int32_t Transact(uint8_t function, uint8_t unit, uint16_t address, uint16_t count,
                   std::span<uint16_t> values) {
    const int32_t result = connection_.ModbusTransaction(function, unit, address, count, values);
    connection_.Recover();
    return result;
  }
  auto Transactor() {
    return [this](uint8_t f, uint8_t u, uint16_t a, uint16_t n, std::span<uint16_t> v) {
      return Transact(f, u, a, n, v);
    };
  }
  int32_t Read(uint8_t function, uint16_t address, uint16_t count) {
    values_.fill(Sentinel);
    return Transact(function, 1, address, count, values_);
  }

  std::shared_ptr<DemoDevice> device_ = std::make_shared<DemoDevice>("test");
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

TEST_F(DemoLinkTest, ReadsEveryTable) { test::ExpectDemoTables(Transactor(), values_); }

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

TEST_F(DemoLinkTest, WritesAreReadBackAndOutlastDisconnect) {
  test::ExpectWritesReadBack(Transactor(), values_);

  // A broadcast is carried out, and unanswered.
  uint16_t word = 7;
  ASSERT_EQ(Transact(6, 0, 51, 1, std::span(&word, 1)), ReplyOk);
  ASSERT_EQ(Read(3, 51, 1), ReplyOk);
  EXPECT_EQ(values_[0], 7);

  // A holding register and a coil written, then Disconnect and Connect: the device is the
  // connection's, and keeps them.
  word = 0x1234;
  ASSERT_EQ(Transact(6, 1, 50, 1, std::span(&word, 1)), ReplyOk);
  uint16_t off = 0;
  ASSERT_EQ(Transact(5, 1, 7, 1, std::span(&off, 1)), ReplyOk);
  connection_.Close();
  Connect();
  ASSERT_EQ(Read(3, 50, 2), ReplyOk);
  EXPECT_EQ(values_[0], 0x1234);
  EXPECT_EQ(values_[1], 7);
  ASSERT_EQ(Read(1, 7, 1), ReplyOk);
  EXPECT_EQ(values_[0], 0);  // coil 7 is ON until written

  // A link given no device starts from the map.
  Connect(false);
  ASSERT_EQ(Read(3, 50, 1), ReplyOk);
  EXPECT_EQ(values_[0], demo::HoldingRegisterPattern(50));
}

TEST_F(DemoLinkTest, AddressesBeyondTheMapAreException2) {
  test::ExpectDemoExceptions(Transactor(), values_);
}

}  // namespace
}  // namespace quelby
