// The data window's writes beyond one value: a range of cells as one request, the mask write and
// a single register by function 16; the codec's part against the libmodbus test peer, whose mask
// write is libmodbus's own.

#include "workspace/window_writes.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/codec.h"
#include "recording_log.h"

using namespace quelby;
using test::Bytes;

namespace {

constexpr WindowFormat Float{DisplayFormat::Float, std::nullopt};

TEST(SelectionWriteTest, OneRequestInTheWindowsFormat) {
  struct Case {
    const char* what;
    uint8_t table;
    WindowFormat format;
    std::vector<std::string> texts;
    uint8_t function;
    std::vector<uint16_t> values;
  };
  const Case cases[] = {
      {"coils", 1, {}, {"1", "0", "1"}, 15, {1, 0, 1}},
      {"decimal registers", 3, {}, {"1234", "65535", "$1F"}, 16, {1234, 0xFFFF, 0x1F}},
      {"one register is still 16", 3, {}, {"7"}, 16, {7}},
      // A float over two registers is one entry, its low word first in this format.
      {"floats", 3, Float, {"1.5", "-2"}, 16, {0x0000, 0x3FC0, 0x0000, 0xC000}},
      {"int32 ABCD",
       3,
       {DisplayFormat::Decimal, NumberFormat{NumberType::Int32, WordOrder::ABCD}},
       {"-1", "65536"},
       16,
       {0xFFFF, 0xFFFF, 0x0001, 0x0000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SelectionWrite w = EncodeSelectionWrite(c.table, 9, 300, c.texts, c.format, '.');
    ASSERT_EQ(w.Refusal, "");
    EXPECT_EQ(w.Request.WriteFunction, c.function);
    EXPECT_EQ(w.Request.WriteDeviceID, 9);
    EXPECT_EQ(w.Request.WriteAddress, 300);
    EXPECT_EQ(w.Request.WriteCount, c.values.size());
    EXPECT_EQ(w.Request.WriteBlock, c.values);
  }
}

TEST(SelectionWriteTest, RefusalsNameTheRowOrTheLimit) {
  struct Case {
    const char* what;
    uint8_t table;
    WindowFormat format;
    uint16_t address;
    std::vector<std::string> texts;
    std::string refusal;
  };
  const Case cases[] = {
      {"not a number", 3, {}, 0, {"1", "2", "x"}, "Row 3: 'x' is not a valid integer value"},
      {"empty, never polled", 3, {}, 0, {""}, "Row 1: '' is not a valid integer value"},
      {"out of range", 3, {}, 0, {"1", "-40000"}, "Row 2: '-40000' is out of range"},
      {"no coil state", 1, {}, 0, {"0", "2"}, "Row 2: '2' is no coil state: a coil takes 0 or 1"},
      {"float", 3, Float, 0, {"1,5"}, "Row 1: '1,5' is not a valid floating point value"},
      {"past 65535",
       3,
       Float,
       65534,
       {"1", "2"},
       "Request refused: the range goes past address 65535"},
      {"over 123 registers", 3, Float, 0, std::vector<std::string>(62, "1"),
       "Request refused: length too large for one request: one write takes 1 to 123 registers"},
      {"an input table", 4, {}, 0, {"1"}, "Only coils and holding registers can be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SelectionWrite w = EncodeSelectionWrite(c.table, 1, c.address, c.texts, c.format, '.');
    EXPECT_EQ(w.Refusal.substr(0, c.refusal.size()), c.refusal);
    EXPECT_EQ(w.Request.WriteFunction, 0) << "a refused write is no request";
  }
  // The limits themselves are taken.
  EXPECT_EQ(EncodeSelectionWrite(3, 1, 0, std::vector<std::string>(123, "1"), {}, '.').Refusal, "");
  EXPECT_EQ(EncodeSelectionWrite(1, 1, 0, std::vector<std::string>(1968, "1"), {}, '.').Refusal,
            "");
  EXPECT_NE(EncodeSelectionWrite(1, 1, 0, std::vector<std::string>(1969, "1"), {}, '.').Refusal,
            "");
}

TEST(MaskWriteTest, MasksOfTheBitsAndWhatTheyMakeOfARegister) {
  using enum BitAction;
  const auto bits = [](std::initializer_list<std::pair<int, BitAction>> changed) {
    std::array<BitAction, 16> all{};
    all.fill(Keep);
    for (const auto& [bit, action] : changed) all[static_cast<std::size_t>(bit)] = action;
    return all;
  };
  struct Case {
    const char* what;
    std::array<BitAction, 16> bits;
    RegisterMasks masks;
    uint16_t before, after;
  };
  const Case cases[] = {
      {"keep all", bits({}), {0xFFFF, 0x0000}, 0xA5A5, 0xA5A5},
      {"set bit 1", bits({{1, Set}}), {0xFFFD, 0x0002}, 0xA5A5, 0xA5A7},
      {"clear bit 15", bits({{15, Clear}}), {0x7FFF, 0x0000}, 0xA5A5, 0x25A5},
      {"set all",
       bits({{0, Set},
             {1, Set},
             {2, Set},
             {3, Set},
             {4, Set},
             {5, Set},
             {6, Set},
             {7, Set},
             {8, Set},
             {9, Set},
             {10, Set},
             {11, Set},
             {12, Set},
             {13, Set},
             {14, Set},
             {15, Set}}),
       {0x0000, 0xFFFF},
       0x1234,
       0xFFFF},
      // The bits of the Modbus application protocol's example (0x12 to 0x17); its OR mask also
      // has bit 5, which its AND mask keeps and so plays no part.
      {"the protocol's example",
       bits({{0, Set},
             {2, Set},
             {3, Clear},
             {8, Clear},
             {9, Clear},
             {10, Clear},
             {11, Clear},
             {12, Clear},
             {13, Clear},
             {14, Clear},
             {15, Clear}}),
       {0x00F2, 0x0005},
       0x0012,
       0x0017},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MasksOf(c.bits), c.masks);
    EXPECT_EQ(MaskedRegister(c.before, c.masks), c.after);
  }
  EXPECT_EQ(MaskedRegister(0x0012, {0x00F2, 0x0025}), 0x0017);
}

TEST(SingleRegisterWriteTest, SixOrSixteenAsTheWindowIsSet) {
  const RegisterWrite six =
      EncodeRegisterWrite("-2", {DisplayFormat::Integer, std::nullopt}, '.', 6);
  EXPECT_EQ(six.Function, 6);
  const RegisterWrite sixteen =
      EncodeRegisterWrite("-2", {DisplayFormat::Integer, std::nullopt}, '.', 16);
  EXPECT_EQ(sixteen.Function, 16);
  EXPECT_EQ(sixteen.Count, 1);
  EXPECT_EQ(sixteen.Values[0], 0xFFFE);
  // Several registers go as 16 anyway.
  EXPECT_EQ(EncodeRegisterWrite("1.5", Float, '.', 6).Function, 16);
  EXPECT_THROW(EncodeRegisterWrite("x", {}, '.', 16), ConversionError);
}

// Against the peer, over TCP and over an RTU line (whose reply is measured by its function).
class PeerWritesTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    connection_.Frames().Subscribe(log_);
    ConnectionSettings settings;
    if (GetParam()) {
      peer_ = test::TestPeer::StartTcp();
      settings = test::NetworkLinkSettings(peer_->Port(), 1000);
    } else {
      pty_ = std::make_unique<test::PtyPair>();
      peer_ = test::TestPeer::StartRtu(pty_->SlavePath());
      settings = test::SerialLinkSettings(pty_->MasterPath(), 1000);
    }
    std::string failure;
    ASSERT_TRUE(connection_.Open(settings, failure)) << failure;
  }

  int32_t Transact(uint8_t function, uint16_t address, uint16_t count, std::span<uint16_t> values) {
    const int32_t result = connection_.ModbusTransaction(function, 1, address, count, values);
    connection_.Recover();
    return result;
  }
  uint16_t Register(uint16_t address) {
    uint16_t word = 0;
    EXPECT_EQ(Transact(3, address, 1, std::span(&word, 1)), ReplyOk);
    return word;
  }
  // Unit and PDU of the requests sent since mark_.
  std::vector<Bytes> SentUnitPdus() {
    std::vector<Bytes> sent;
    const std::vector<test::LoggedFrame> frames = log_.Frames();
    for (std::size_t i = mark_; i < frames.size(); ++i) {
      const test::LoggedFrame& frame = frames[i];
      if (!frame.sent) continue;
      sent.push_back(GetParam() ? Bytes(frame.bytes.begin() + 6, frame.bytes.end())
                                : Bytes(frame.bytes.begin(), frame.bytes.end() - 2));
    }
    return sent;
  }

  test::RecordingLog log_;
  std::size_t mark_ = 0;
  std::unique_ptr<test::PtyPair> pty_;
  std::unique_ptr<test::TestPeer> peer_;
  Connection connection_;
};

TEST_P(PeerWritesTest, AMaskWriteChangesItsBitsAndKeepsTheOthers) {
  struct Case {
    uint16_t before;
    RegisterMasks masks;
  };
  const Case cases[] = {
      {0x0012, {0x00F2, 0x0025}},  // the protocol's example: 0x17
      {0xA5A5, MasksOf([] {
         std::array<BitAction, 16> bits{};
         bits.fill(BitAction::Keep);
         bits[1] = BitAction::Set;
         bits[7] = BitAction::Clear;
         return bits;
       }())},
  };
  for (const Case& c : cases) {
    uint16_t word = c.before;
    ASSERT_EQ(Transact(6, 40, 1, std::span(&word, 1)), ReplyOk);
    std::array<uint16_t, 2> masks{c.masks.And, c.masks.Or};
    ASSERT_EQ(Transact(MaskWriteFunction, 40, 1, masks), ReplyOk);
    EXPECT_EQ(Register(40), MaskedRegister(c.before, c.masks)) << std::hex << c.before;
  }
  EXPECT_EQ(Register(40), 0xA527);
}

TEST_P(PeerWritesTest, ASelectionIsOneRequest) {
  SelectionWrite floats =
      EncodeSelectionWrite(3, 1, 300, std::vector<std::string>{"1.5", "-2"}, Float, '.');
  ASSERT_EQ(floats.Refusal, "");
  mark_ = log_.Frames().size();
  WriteRequest& write = floats.Request;
  ASSERT_EQ(Transact(write.WriteFunction, write.WriteAddress, write.WriteCount, write.Values()),
            ReplyOk);
  EXPECT_EQ(SentUnitPdus(), (std::vector<Bytes>{{0x01, 0x10, 0x01, 0x2C, 0x00, 0x04, 0x08, 0x00,
                                                 0x00, 0x3F, 0xC0, 0x00, 0x00, 0xC0, 0x00}}));
  std::array<uint16_t, 4> read{};
  ASSERT_EQ(Transact(3, 300, 4, read), ReplyOk);
  EXPECT_EQ(read, (std::array<uint16_t, 4>{0x0000, 0x3FC0, 0x0000, 0xC000}));

  SelectionWrite coils =
      EncodeSelectionWrite(1, 1, 19, std::vector<std::string>{"0", "1", "1", "0"}, {}, '.');
  mark_ = log_.Frames().size();
  ASSERT_EQ(Transact(15, 19, 4, coils.Request.Values()), ReplyOk);
  EXPECT_EQ(SentUnitPdus(), (std::vector<Bytes>{{0x01, 0x0F, 0x00, 0x13, 0x00, 0x04, 0x01, 0x06}}));
  ASSERT_EQ(Transact(1, 19, 4, read), ReplyOk);
  EXPECT_EQ(read, (std::array<uint16_t, 4>{0, 1, 1, 0}));
}

std::string LinkName(const testing::TestParamInfo<bool>& link) {
  return link.param ? "Tcp" : "Rtu";
}

INSTANTIATE_TEST_SUITE_P(Links, PeerWritesTest, testing::Bool(), LinkName);

}  // namespace
