#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "protocol/results.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;

// Reference CRC-16/MODBUS, one bit at a time, to check the table against.
uint16_t BitwiseCrc(const uint8_t* bytes, int32_t length) {
  // The register starts at all ones, so an empty input yields 0xFFFF rather than 0.
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) {
    // Only the low byte of the register takes the new byte, because this CRC consumes bits from
    // the low end. Starting at 0xFFFF, byte 0x01 gives 0xFFFE; its first shift gives 0x7FFF, and
    // the second, with a 1 falling out, gives 0x3FFF ^ 0xA001 = 0x9FFE.
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

TEST(CrcTest, KnownValues) {
  const char* check = "123456789";
  // 0x4B37 is the published check value for CRC-16/MODBUS over these nine digits. The explicit
  // length keeps the terminating zero out of the sum.
  EXPECT_EQ(CalcCrc16(reinterpret_cast<const uint8_t*>(check), 9), 0x4B37);
  const uint8_t readRequest[] = {0x01, 0x03};
  EXPECT_EQ(CalcCrc16(readRequest, 2), 0x2140);
  // With nothing to sum the starting value comes back. A negative length counts as empty, and a
  // null pointer is accepted when the length is 0.
  EXPECT_EQ(CalcCrc16(readRequest, 0), 0xFFFF);
  EXPECT_EQ(CalcCrc16(readRequest, -5), 0xFFFF);
  EXPECT_EQ(CalcCrc16(nullptr, 0), 0xFFFF);
}

TEST(CrcTest, TableMatchesBitwiseComputation) {
  // A fixed seed makes a failing round reproducible with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 256);
  std::vector<uint8_t> buffer;
  for (int round = 0; round < 400; ++round) {
    buffer.resize(length(random));
    for (auto& b : buffer) b = static_cast<uint8_t>(byte(random));
    const int32_t n = static_cast<int32_t>(buffer.size());
    // ASSERT stops at the first mismatch instead of reporting up to 400 failures with the same
    // cause.
    ASSERT_EQ(CalcCrc16(buffer.data(), n), BitwiseCrc(buffer.data(), n)) << "round " << round;
  }
  // Every single byte value reaches every table entry at least once.
  for (int b = 0; b < 256; ++b) {
    const uint8_t one = static_cast<uint8_t>(b);
    // The register's low byte is 0xFF at the start, so a bytewise table lookup uses index 0xFF ^
    // b, which takes 256 different values as b runs over its range.
    ASSERT_EQ(CalcCrc16(&one, 1), BitwiseCrc(&one, 1)) << b;
  }
}

TEST(CrcTest, AppendCrcStoresLowByteFirstAndFrameChecksToZero) {
  // The last two bytes are room for the CRC. They hold 0xEE beforehand, so the checks below can
  // tell that both were overwritten.
  uint8_t frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xEE, 0xEE};
  int32_t length = 6;
  // The length is updated in place, here from 6 to 8, so it must be a variable and the buffer
  // needs two spare bytes beyond it.
  AppendCrc(frame, length);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(frame[6], 0xC5);
  EXPECT_EQ(frame[7], 0xCD);
  // Running the CRC over a frame including its own CRC gives 0 only because the low byte comes
  // first. A receiver can therefore check a whole frame in one pass.
  EXPECT_EQ(CalcCrc16(frame, 8), 0);

  uint8_t pair[4] = {0x01, 0x03};
  length = 2;
  AppendCrc(pair, length);
  EXPECT_EQ(length, 4);
  // The CRC of 01 03 is 0x2140, so 0x40 is stored before 0x21.
  EXPECT_EQ(pair[2], 0x40);
  EXPECT_EQ(pair[3], 0x21);
}

TEST(CodecTest, SupportedFunctions) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int f = 0; f < 256; ++f) {
    const bool expected = (f >= 1 && f <= 6) || f == 15 || f == 16;
    EXPECT_EQ(IsSupportedFunction(static_cast<uint8_t>(f)), expected) << f;
  }
}

// One request and the exact bytes it must produce. The name becomes part of the test's name, so it
// must be unique and use only characters that GoogleTest allows there. The values may outnumber
// count, and for functions 5 and 6 only the first one matters.
struct RequestCase {
  const char* name;
  uint8_t device;
  uint8_t function;
  uint16_t address;
  uint16_t count;
  std::vector<uint16_t> values;
  Bytes expected;
};

class BuildRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(BuildRequestTest, BuildsGoldenFrame) {
  const RequestCase& c = GetParam();
  std::array<uint8_t, FrameBufferSize> out;
  // The 0xAA fill makes the byte just after the request recognisable as unwritten.
  out.fill(0xAA);
  const int32_t n = BuildRequest(c.device, c.function, c.address, c.count, c.values, out);
  // This has to be an ASSERT, since n is used below as an iterator offset and as an index.
  ASSERT_EQ(n, static_cast<int32_t>(c.expected.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.expected);
  EXPECT_EQ(out[n], 0xAA) << "wrote past the request";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BuildRequestTest,
    testing::Values(
        RequestCase{"ReadCoils", 1, 1, 0, 10, {}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x0A}},
        RequestCase{
            "ReadInputs", 0x22, 2, 0xABCD, 0x0102, {}, {0x22, 0x02, 0xAB, 0xCD, 0x01, 0x02}},
        RequestCase{"ReadHolding", 1, 3, 0, 10, {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}},
        RequestCase{
            "ReadInputRegisters", 247, 4, 0x1000, 125, {}, {0xF7, 0x04, 0x10, 0x00, 0x00, 0x7D}},
        RequestCase{"CoilOn", 17, 5, 0x13, 0, {1}, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x00}},
        RequestCase{"CoilOff", 17, 5, 0x13, 0, {0}, {0x11, 0x05, 0x00, 0x13, 0x00, 0x00}},
        RequestCase{
            "CoilAnyNonZeroIsOn", 17, 5, 0x13, 7, {0x8000}, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x00}},
        RequestCase{
            "WriteRegister", 1, 6, 0x0102, 0, {0xBEEF}, {0x01, 0x06, 0x01, 0x02, 0xBE, 0xEF}},
        RequestCase{"WriteRegisters",
                    1,
                    16,
                    1,
                    2,
                    {0x1234, 0x5678},
                    {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78}},
        RequestCase{"WriteRegistersExtraValuesIgnored",
                    2,
                    16,
                    0,
                    1,
                    {0x00FF, 0x1111},
                    {0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xFF}},
        RequestCase{"WriteCoils",
                    1,
                    15,
                    0x0013,
                    10,
                    {1, 0, 1, 1, 0, 0, 1, 1, 1, 0},
                    {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
        // Only exactly 1 sets a coil bit in function 15.
        RequestCase{"WriteCoilsOnlyOneIsOn",
                    1,
                    15,
                    0,
                    9,
                    {1, 2, 0xFFFF, 1, 0, 0, 0, 1, 1},
                    {0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x02, 0x89, 0x01}},
        // The Modbus application protocol's own example: register 4, AND 0x00F2, OR 0x0025.
        RequestCase{"MaskWrite",
                    1,
                    22,
                    4,
                    0,
                    {0x00F2, 0x0025},
                    {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
        RequestCase{"MaskWriteIgnoresCount",
                    0,
                    22,
                    0xFFFF,
                    500,
                    {0xFFFE, 0x0001, 0x7777},
                    {0x00, 0x16, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x01}},
        RequestCase{"WriteCoilsFullByte",
                    1,
                    15,
                    0,
                    8,
                    {1, 1, 1, 1, 1, 1, 1, 1},
                    {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xFF}}),
    [](const testing::TestParamInfo<RequestCase>& test) { return test.param.name; });

TEST(BuildRequestRefusalTest, WritesNothingAndReturnsZero) {
  struct Refusal {
    const char* why;
    uint8_t function;
    uint16_t count;
    std::vector<uint16_t> values;
    std::size_t outSize;
  };
  const Refusal refusals[] = {
      {"function 0", 0, 1, {1}, FrameBufferSize},
      {"function 7", 7, 1, {1}, FrameBufferSize},
      {"function 0x83", 0x83, 1, {1}, FrameBufferSize},
      {"function 17", 17, 1, {1}, FrameBufferSize},
      {"fn 16 fewer values than count", 16, 3, {1, 2}, FrameBufferSize},
      {"fn 15 fewer values than count", 15, 9, {1, 1, 1, 1, 1, 1, 1, 1}, FrameBufferSize},
      {"fn 5 without value", 5, 1, {}, FrameBufferSize},
      {"fn 6 without value", 6, 1, {}, FrameBufferSize},
      {"fn 22 without the OR mask", 22, 1, {0x00F2}, FrameBufferSize},
      {"fn 22 longer than out", 22, 1, {0x00F2, 0x0025}, 7},
      {"read longer than out", 3, 10, {}, 5},
      {"fn 16 just too long", 16, 2, {1, 2}, 10},
      {"fn 16 beyond any buffer", 16, 200, std::vector<uint16_t>(200, 7), FrameBufferSize},
      {"fn 15 just too long", 15, 10, std::vector<uint16_t>(10, 1), 8},
  };
  for (const Refusal& r : refusals) {
    std::vector<uint8_t> out(r.outSize, 0xAA);
    EXPECT_EQ(BuildRequest(1, r.function, 0, r.count, r.values, out), 0) << r.why;
    EXPECT_EQ(out, std::vector<uint8_t>(r.outSize, 0xAA)) << r.why;
  }
}

TEST(BuildRequestRefusalTest, ExactFitIsAccepted) {
  std::vector<uint8_t> out(11);
  const uint16_t values[] = {1, 2};
  // Seven header bytes plus two registers of two bytes fill all 11 bytes.
  EXPECT_EQ(BuildRequest(1, 16, 0, 2, values, out), 11);
  std::vector<uint8_t> six(6);
  // Room is judged by the 6-byte request, not by the much longer reply that 125 registers will
  // bring.
  EXPECT_EQ(BuildRequest(1, 3, 0, 125, {}, six), 6);
}

TEST(CodecTest, ExpectedReplyLengths) {
  struct Case {
    uint8_t function;
    uint16_t count;
    int32_t length;
  };
  const Case cases[] = {
      {1, 10, 7},    {2, 1, 6},  {1, 8, 6},    {2, 9, 7},     {1, 0, 5},   {3, 10, 25},
      {4, 125, 255}, {3, 1, 7},  {5, 99, 8},   {6, 0, 8},     {15, 10, 8}, {16, 4, 8},
      {0, 10, 0},    {7, 10, 0}, {0x83, 1, 0}, {3, 100, 205}, {22, 0, 10}, {22, 999, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpectedReplyLength(c.function, c.count), c.length)
        << "function " << int(c.function) << " count " << c.count;
  }
}

TEST(CheckRequestTest, TheProtocolsLimitsAndAddressRange) {
  struct Case {
    uint8_t unit;
    uint8_t function;
    uint16_t address;
    uint16_t count;
    int32_t result;
  };
  // The quantities of the Modbus application protocol: 0x7D0 bits and 0x7D registers read,
  // 0x7B0 bits and 0x7B registers written.
  const Case cases[] = {
      {1, 1, 0, 2000, ReplyOk},
      {1, 1, 0, 2001, RequestTooLong},
      {1, 2, 0, 2000, ReplyOk},
      {1, 2, 0, 2001, RequestTooLong},
      {1, 3, 0, 125, ReplyOk},
      {1, 3, 0, 126, RequestTooLong},
      {1, 4, 0, 125, ReplyOk},
      {1, 4, 0, 126, RequestTooLong},
      {1, 15, 0, 1968, ReplyOk},
      {1, 15, 0, 1969, RequestTooLong},
      {1, 16, 0, 123, ReplyOk},
      {1, 16, 0, 124, RequestTooLong},
      {1, 3, 65535, 1, ReplyOk},
      {1, 3, 65535, 2, RequestOutOfRange},
      {1, 3, 65526, 10, ReplyOk},
      {1, 3, 65527, 10, RequestOutOfRange},
      {1, 1, 64000, 2000, RequestOutOfRange},
      {1, 16, 65534, 4, RequestOutOfRange},
      {1, 15, 65535, 1, ReplyOk},
      {1, 5, 65535, 0, ReplyOk},  // one coil: the count plays no part
      {1, 6, 65535, 999, ReplyOk},
      {0, 3, 0, 1, RequestBroadcastRead},
      {0, 1, 0, 1, RequestBroadcastRead},
      {0, 5, 0, 1, ReplyOk},
      {0, 6, 0, 1, ReplyOk},
      {0, 15, 0, 8, ReplyOk},
      {0, 16, 0, 2, ReplyOk},
      {1, 22, 65535, 0, ReplyOk},  // one register: the count plays no part
      {1, 22, 65535, 9999, ReplyOk},
      {0, 22, 0, 1, ReplyOk},
      {1, 7, 0, 1, RequestUnsupported},
      {1, 0, 0, 1, RequestUnsupported},
      {0, 0x83, 0, 1, RequestUnsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRequest(c.unit, c.function, c.address, c.count), c.result)
        << "unit " << int(c.unit) << " function " << int(c.function) << " address " << c.address
        << " count " << c.count;
  }
}

// A reply check with the values area pre-filled, so untouched entries are visible.
struct Checked {
  int32_t result;
  std::vector<uint16_t> values;
};

// Runs CheckReply on a fresh values area and returns both the result and the area afterwards. For
// functions 5 and 6 the preset supplies the value that was sent, which the echo is compared with.
// The preset must not be longer than valueSlots, because the copy does no bounds check.
Checked Check(uint8_t device, uint8_t function, uint16_t address, uint16_t count, Bytes reply,
              std::size_t valueSlots = 16, std::vector<uint16_t> preset = {}) {
  std::vector<uint16_t> values(valueSlots, 0xEEEE);
  std::copy(preset.begin(), preset.end(), values.begin());
  const int32_t result = CheckReply(device, function, address, count, values, reply);
  return {result, values};
}

// Must equal the fill value used in Check, or the comparisons for unwritten slots fail.
constexpr uint16_t Untouched = 0xEEEE;

TEST(CheckReplyTest, ReadRegisters) {
  auto r = Check(1, 3, 0, 2, {0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD}, 4);
  EXPECT_EQ(r.result, ReplyOk);
  // Registers arrive high byte first, so 12 34 becomes 0x1234. Slots beyond the two requested keep
  // the marker.
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0x1234, 0xABCD, Untouched, Untouched}));

  r = Check(9, 4, 0, 1, {0x09, 0x04, 0x02, 0xFF, 0xFE}, 2);
  EXPECT_EQ(r.result, ReplyOk);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0xFFFE, Untouched}));
}

TEST(CheckReplyTest, ByteCountAndDataMustMatchTheRequest) {
  // A reply that answers a different quantity would leave stale values looking fresh.
  Bytes twentyBytes;
  for (int i = 0; i < 20; ++i) twentyBytes.push_back(static_cast<uint8_t>(i));
  auto registers = [&](uint8_t byteCount, std::size_t dataBytes) {
    Bytes reply(3 + dataBytes);
    reply[0] = 0x01;
    reply[1] = 0x03;
    reply[2] = byteCount;
    std::copy_n(twentyBytes.begin(), dataBytes, reply.begin() + 3);
    return reply;
  };
  struct Bad {
    const char* why;
    uint8_t function;
    uint16_t count;
    Bytes reply;
    const char* flaw;  // FindReplyFlaw's, in the user's words (lengths of unit and PDU)
  };
  const Bad bad[] = {
      {"byte count 0 for 10 registers", 3, 10, registers(0, 0), "byte count 0 (expected 20)"},
      {"byte count 18 before 20 data bytes", 3, 10, registers(18, 20),
       "byte count 18 (expected 20)"},
      {"byte count 255 before 20 data bytes", 3, 10, registers(255, 20),
       "byte count 255 (expected 20)"},
      {"byte count 5 for 2 registers", 3, 2, registers(5, 5), "byte count 5 (expected 4)"},
      {"more registers than asked for", 3, 1, registers(4, 4), "byte count 4 (expected 2)"},
      {"byte count right, data short", 3, 2, registers(4, 3), "length 6 (expected 7)"},
      {"byte count right, data beyond it", 3, 2, registers(4, 5), "length 8 (expected 7)"},
      {"1 byte for 10 coils", 1, 10, {0x01, 0x01, 0x01, 0xCD, 0x01}, "byte count 1 (expected 2)"},
      {"byte count 3 before one byte of 20 coils",
       1,
       20,
       {0x01, 0x01, 0x03, 0x81},
       "length 4 (expected 6)"},
      {"byte count 9 for 3 inputs", 2, 3, {0x01, 0x02, 0x09, 0x06}, "byte count 9 (expected 1)"},
      {"no data for 8 inputs", 2, 8, {0x01, 0x02, 0x00}, "byte count 0 (expected 1)"},
      {"another unit", 3, 1, {0x02, 0x03, 0x02, 0x00, 0x01}, "wrong unit 2 (expected 1)"},
      {"an exception", 3, 1, {0x01, 0x83, 0x02}, "wrong function 0x83 (expected 0x03)"},
      {"a write echoing another value", 6, 1, {0x01, 0x06, 0x00, 0x00, 0xEE, 0xEF}, "wrong echo"},
      {"a write echo cut short", 16, 2, {0x01, 0x10, 0x00, 0x00, 0x00}, "length 5 (expected 6)"},
  };
  for (const Bad& b : bad) {
    const auto r = Check(1, b.function, 0, b.count, b.reply, 16);
    EXPECT_EQ(r.result, ReplyInvalid) << b.why;
    EXPECT_EQ(r.values, std::vector<uint16_t>(16, Untouched)) << b.why;
    const std::vector<uint16_t> values(16, Untouched);
    EXPECT_EQ(ReplyFlawText(FindReplyFlaw(1, b.function, 0, b.count, values, b.reply)), b.flaw)
        << b.why;
  }
  // The largest reads: 125 registers and 2000 bits.
  Bytes full = {0x01, 0x04, 250};
  full.resize(3 + 250, 0x5A);
  EXPECT_EQ(Check(1, 4, 0, 125, full, 125).result, ReplyOk);
  Bytes bits = {0x01, 0x01, 250};
  bits.resize(3 + 250, 0xFF);
  EXPECT_EQ(Check(1, 1, 0, 2000, bits, 2000).values, std::vector<uint16_t>(2000, 1));
}

TEST(CheckReplyTest, ValuesSpanLimitsTheWordsWritten) {
  // The reply is validated against the four registers requested, while the span's size only caps
  // how many are stored. A short span is therefore not an error.
  std::vector<uint16_t> storage(6, Untouched);
  const Bytes reply = {0x01, 0x03, 0x08, 0, 1, 0, 2, 0, 3, 0, 4};
  // Only the first two slots are handed over; the rest of the storage must stay.
  EXPECT_EQ(CheckReply(1, 3, 0, 4, std::span(storage).first(2), reply), ReplyOk);
  EXPECT_EQ(storage, (std::vector<uint16_t>{1, 2, Untouched, Untouched, Untouched, Untouched}));

  std::vector<uint16_t> coils(5, Untouched);
  EXPECT_EQ(CheckReply(1, 1, 0, 16, std::span(coils).first(3), Bytes{0x01, 0x01, 0x02, 0xFF, 0xFF}),
            ReplyOk);
  EXPECT_EQ(coils, (std::vector<uint16_t>{1, 1, 1, Untouched, Untouched}));
}

TEST(CheckReplyTest, ReadCoils) {
  // 10 coils: 0xCD = 1100 1101, 0x01; bit 0 of each byte first.
  auto r = Check(1, 1, 0, 10, {0x01, 0x01, 0x02, 0xCD, 0x01}, 12);
  EXPECT_EQ(r.result, ReplyOk);
  // The second byte, 0x01, supplies coil 8 as 1 and coil 9 as 0.
  EXPECT_EQ(r.values, (std::vector<uint16_t>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0, Untouched, Untouched}));

  // Function 2 decodes the same way; bits beyond the count in the last byte are ignored.
  r = Check(3, 2, 0, 3, {0x03, 0x02, 0x01, 0xFE}, 4);
  EXPECT_EQ(r.result, ReplyOk);
  // 0xFE has bit 0 clear and the rest set, so the three inputs read 0, 1, 1.
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0, 1, 1, Untouched}));
}

TEST(CheckReplyTest, WriteEchoes) {
  // Function 5: the address and the state sent (FF 00 for ON, 00 00 for OFF) are echoed; a
  // slave that echoes another state did not do what was asked.
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x00}, 1, {1}).result, ReplyOk);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0x00, 0x00}, 1, {0}).result, ReplyOk);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0x00, 0x00}, 1, {1}).result,
            ReplyInvalid);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x00}, 1, {0}).result,
            ReplyInvalid);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x14, 0xFF, 0x00}).result, ReplyInvalid);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x01, 0x13, 0xFF, 0x00}).result, ReplyInvalid);
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x01}).result, ReplyInvalid);
  // With an empty values span there is no sent state to compare the echo with, so even a
  // well-formed echo is rejected. Function 6 behaves the same way below.
  EXPECT_EQ(Check(17, 5, 0x13, 0, {0x11, 0x05, 0x00, 0x13, 0xFF, 0x00}, 0).result, ReplyInvalid);

  // Function 6: address and value compared with values[0].
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x01, 0x02, 0xBE, 0xEF}, 1, {0xBEEF}).result,
            ReplyOk);
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x01, 0x02, 0xBE, 0xEE}, 1, {0xBEEF}).result,
            ReplyInvalid);
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x01, 0x02, 0xBF, 0xEF}, 1, {0xBEEF}).result,
            ReplyInvalid);
  // The right value with its bytes swapped is still a mismatch.
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x01, 0x02, 0xEF, 0xBE}, 1, {0xBEEF}).result,
            ReplyInvalid);
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x02, 0x01, 0xBE, 0xEF}, 1, {0xBEEF}).result,
            ReplyInvalid);
  EXPECT_EQ(Check(1, 6, 0x0102, 0, {0x01, 0x06, 0x01, 0x02, 0xBE, 0xEF}, 0).result, ReplyInvalid);

  // Functions 15 and 16: address and quantity echoed.
  EXPECT_EQ(Check(1, 16, 1, 2, {0x01, 0x10, 0x00, 0x01, 0x00, 0x02}).result, ReplyOk);
  EXPECT_EQ(Check(1, 15, 0x1234, 1968, {0x01, 0x0F, 0x12, 0x34, 0x07, 0xB0}).result, ReplyOk);
  EXPECT_EQ(Check(1, 16, 1, 2, {0x01, 0x10, 0x99, 0x99, 0x77, 0x77}).result, ReplyInvalid);
  EXPECT_EQ(Check(1, 16, 1, 2, {0x01, 0x10, 0x00, 0x02, 0x00, 0x02}).result, ReplyInvalid);
  EXPECT_EQ(Check(1, 16, 1, 2, {0x01, 0x10, 0x00, 0x01, 0x00, 0x01}).result, ReplyInvalid);
  EXPECT_EQ(Check(1, 15, 0, 10, {0x01, 0x0F, 0x00, 0x00, 0x00, 0x09}).result, ReplyInvalid);
  EXPECT_EQ(Check(1, 15, 0, 10, {0x01, 0x0F, 0x00, 0x00, 0x00}).result, ReplyInvalid);
}

TEST(CheckReplyTest, MaskWriteEchoesAddressAndBothMasks) {
  struct Case {
    const char* what;
    Bytes reply;
    ReplyFlaw::Kind flaw;
  };
  // The request of the protocol's example, unit 1: register 4, AND 0x00F2, OR 0x0025.
  const Case cases[] = {
      {"the echo", {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, ReplyFlaw::None},
      {"another address", {0x01, 0x16, 0x00, 0x05, 0x00, 0xF2, 0x00, 0x25}, ReplyFlaw::Echo},
      {"another AND mask", {0x01, 0x16, 0x00, 0x04, 0x01, 0xF2, 0x00, 0x25}, ReplyFlaw::Echo},
      {"another OR mask", {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x24}, ReplyFlaw::Echo},
      {"masks swapped", {0x01, 0x16, 0x00, 0x04, 0x00, 0x25, 0x00, 0xF2}, ReplyFlaw::Echo},
      {"a 16's echo length", {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2}, ReplyFlaw::Length},
      {"a byte more", {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25, 0x00}, ReplyFlaw::Length},
      {"another unit", {0x02, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, ReplyFlaw::Unit},
      {"an exception", {0x01, 0x96, 0x02}, ReplyFlaw::Function},
  };
  const std::vector<uint16_t> masks{0x00F2, 0x0025};
  for (const Case& c : cases) {
    EXPECT_EQ(FindReplyFlaw(1, 22, 4, 1, masks, c.reply).kind, c.flaw) << c.what;
    EXPECT_EQ(Check(1, 22, 4, 1, c.reply, 2, masks).result,
              c.flaw == ReplyFlaw::None ? ReplyOk : ReplyInvalid)
        << c.what;
  }
  // Without both masks there is nothing to compare the echo with.
  EXPECT_EQ(FindReplyFlaw(1, 22, 4, 1, std::vector<uint16_t>{0x00F2}, cases[0].reply).kind,
            ReplyFlaw::Echo);
}

TEST(CheckReplyTest, WriteEchoLeavesValuesAlone) {
  const auto r = Check(1, 6, 5, 0, {0x01, 0x06, 0x00, 0x05, 0x00, 0x2A}, 3, {0x002A, 7, 8});
  EXPECT_EQ(r.result, ReplyOk);
  // For a write, values is input: the echoed 0x002A is compared with the first slot and nothing is
  // stored.
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0x002A, 7, 8}));
}

TEST(CheckReplyTest, InvalidRepliesWriteNothing) {
  struct Bad {
    const char* why;
    uint8_t function;
    Bytes reply;
  };
  // An exception reply repeats the function code with its top bit set, so 3 comes back as 0x83 and
  // fails as a wrong function. The truncated cases stop before a field that has to be read, so the
  // length must be checked before indexing.
  const Bad bad[] = {
      {"exception reply", 3, {0x01, 0x83, 0x02}},
      {"wrong unit", 3, {0x02, 0x03, 0x02, 0x00, 0x01}},
      {"wrong function", 3, {0x01, 0x04, 0x02, 0x00, 0x01}},
      {"coil exception", 1, {0x01, 0x81, 0x02}},
      {"empty", 3, {}},
      {"unit only", 3, {0x01}},
      {"no byte count", 3, {0x01, 0x03}},
      {"coils without byte count", 1, {0x01, 0x01}},
      {"fn 5 echo too short", 5, {0x01, 0x05, 0x00, 0x00, 0xFF}},
      {"fn 6 echo too short", 6, {0x01, 0x06, 0x00, 0x00}},
      {"fn 16 unit only", 16, {0x01}},
      {"unsupported function", 7, {0x01, 0x07, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Bad& b : bad) {
    const auto r = Check(1, b.function, 0, 1, b.reply, 4);
    EXPECT_EQ(r.result, ReplyInvalid) << b.why;
    // A rejected reply leaves the caller's old values in place, so the result must be looked at
    // before the values are used.
    EXPECT_EQ(r.values, std::vector<uint16_t>(4, Untouched)) << b.why;
  }
}

}  // namespace
}  // namespace quelby
