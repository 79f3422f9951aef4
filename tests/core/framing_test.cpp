// The framings by tables of golden frames from outside our encoder: the Modbus application
// protocol's example of reading holding registers 108 to 110 of slave 17 and its reply (with
// CRC, LRC and hexadecimal worked out by hand and checked with Python), the Modbus TCP example of
// the Modbus serial-line guide, and libmodbus's frames as the test peer's tests see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ascii_framing.h"
#include "protocol/mbap_framing.h"
#include "protocol/rtu_framing.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are the characters alone, without the literal's terminating zero, so a row's size is
// the length of the ASCII line on the link.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Read holding registers 108..110 (address 0x006B, quantity 3) of slave 17, and its reply with
// the values 0x022B, 0x0000, 0x0064.
const Bytes kRequest = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
// Nine bytes of unit and PDU, without header or checksum. The same constant is the input for
// wrapping and the expected result of unwrapping, which holds the two directions to each other.
const Bytes kReply = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64};

// The tests share these const objects, so a result must depend on the arguments alone and not on
// an earlier call; otherwise the order of the tests would matter.
const RtuFraming rtu;
const MbapFraming mbap;
const AsciiFraming ascii;
const Framing* const kFramings[] = {&rtu, &mbap, &ascii};

// Gives the framing the largest buffer a frame can need, then shrinks it to the returned length,
// so that comparing vectors checks length and content together. A refusal returns 0 and comes out
// as an empty vector.
Bytes Wrap(const Framing& framing, const Bytes& unitPdu, uint16_t transactionId = 0) {
  Bytes out(MaxAduLength);
  out.resize(framing.Wrap(unitPdu, transactionId, out));
  return out;
}

TEST(FramingTest, WrapsGoldenFrames) {
  struct Case {
    const char* what;
    const Framing& framing;
    Bytes unitPdu;
    uint16_t transactionId;
    Bytes adu;
  };
  // RTU appends its CRC low byte first. The MBAP length field counts the unit and the PDU, 6 bytes
  // here, and not the header before it. The ASCII request is given 0x1234 as well, to show that
  // the identifier leaves no trace in its line.
  const Case cases[] = {
      {"RTU, slave 1, 10 registers from 0",
       rtu,
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
       0,
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
      {"RTU reply of slave 17",
       rtu,
       kReply,
       0,
       {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBA}},
      {"MBAP, transaction 0",
       mbap,
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
       0,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}},
      {"MBAP, transaction 0x1234",
       mbap,
       kRequest,
       0x1234,
       {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}},
      {"ASCII request of slave 17", ascii, kRequest, 0x1234, Text(":1103006B00037E\r\n")},
      {"ASCII, slave 1, 10 registers from 0",
       ascii,
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
       0,
       Text(":01030000000AF2\r\n")},
      {"ASCII reply of slave 17", ascii, kReply, 0, Text(":110306022B0000006455\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Wrap(c.framing, c.unitPdu, c.transactionId), c.adu);
  }
}

TEST(FramingTest, LrcOfGoldenFrames) {
  // The LRC is the two's complement of the byte sum: 0x11 + 0x03 + 0x6B + 0x03 = 0x82, and 0x100 -
  // 0x82 = 0x7E. An empty input sums to 0 and so gives 0.
  EXPECT_EQ(CalcLrc(kRequest), 0x7E);
  EXPECT_EQ(CalcLrc(kReply), 0x55);
  EXPECT_EQ(CalcLrc(Bytes{0x01, 0x83, 0x02}), 0x7A);
  EXPECT_EQ(CalcLrc(Bytes{}), 0x00);
  EXPECT_EQ(CalcLrc(Bytes{0x80, 0x80}), 0x00) << "the sum is taken modulo 256";
}

TEST(FramingTest, RefusesWhatDoesNotFit) {
  const Bytes longest(MaxUnitPduLength, 0x01);
  for (const Framing* framing : kFramings) {
    Bytes out(MaxAduLength);
    EXPECT_EQ(framing->Wrap({}, 0, out), 0) << "nothing to send";
    EXPECT_EQ(framing->Wrap(Bytes(MaxUnitPduLength + 1, 1), 0, out), 0) << "longer than Modbus";
    // The longest unit and PDU must fill MaxLength() exactly, which makes that figure a tight
    // bound that callers can size buffers by. The buffer of the next step is one byte smaller and
    // must be refused.
    EXPECT_EQ(framing->Wrap(longest, 0, out), framing->MaxLength());
    Bytes small(framing->MaxLength() - 1);
    EXPECT_EQ(framing->Wrap(longest, 0, small), 0) << "no room";
  }
}

// What the first bytes of a reply say about its length.
TEST(FramingTest, MeasuresRepliesFromTheirFirstBytes) {
  using S = FrameSize;
  struct Case {
    const char* what;
    const Framing& framing;
    Bytes so_far;
    FrameSize::Status status;
    int32_t length;  // Complete: the length; NeedMore: at least this much
  };
  Bytes mbapHeader = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06};
  const Case cases[] = {
      {"RTU, nothing yet", rtu, {}, S::NeedMore, 5},
      {"RTU, unit only", rtu, {0x11}, S::NeedMore, 5},
      {"RTU, exception", rtu, {0x11, 0x83}, S::Complete, 5},
      {"RTU, read without its byte count", rtu, {0x11, 0x03}, S::NeedMore, 5},
      {"RTU, read of 3 registers", rtu, {0x11, 0x03, 0x06}, S::Complete, 11},
      {"RTU, read of 10 coils", rtu, {0x01, 0x01, 0x02}, S::Complete, 7},
      {"RTU, byte count beyond any frame", rtu, {0x01, 0x03, 0xFF}, S::Malformed, 0},
      {"RTU, write echo", rtu, {0x11, 0x06}, S::Complete, 8},
      {"RTU, write multiple echo", rtu, {0x11, 0x10}, S::Complete, 8},
      {"RTU, mask write echo", rtu, {0x11, 0x16}, S::Complete, 10},
      {"RTU, unknown function", rtu, {0x11, 0x09}, S::Malformed, 0},
      {"MBAP, nothing yet", mbap, {}, S::NeedMore, 6},
      {"MBAP, header cut", mbap, {0x00, 0x00, 0x00, 0x00, 0x00}, S::NeedMore, 6},
      {"MBAP, header", mbap, mbapHeader, S::Complete, 12},
      {"MBAP, length 0", mbap, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, S::Malformed, 0},
      {"MBAP, longest", mbap, {0x00, 0x01, 0x00, 0x00, 0x00, 0xFE}, S::Complete, 260},
      {"MBAP, length 255", mbap, {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF}, S::Malformed, 0},
      {"MBAP, length 300", mbap, {0x00, 0x01, 0x00, 0x00, 0x01, 0x2C}, S::Malformed, 0},
      {"ASCII, nothing yet", ascii, {}, S::NeedMore, 11},
      {"ASCII, no colon", ascii, Text("11"), S::Malformed, 0},
      {"ASCII, colon", ascii, Text(":"), S::NeedMore, 11},
      {"ASCII, read without its byte count", ascii, Text(":1103"), S::NeedMore, 11},
      {"ASCII, read of 3 registers", ascii, Text(":110306"), S::NeedMore, 23},
      {"ASCII, exception", ascii, Text(":1183"), S::NeedMore, 11},
      {"ASCII, write echo", ascii, Text(":1106"), S::NeedMore, 17},
      {"ASCII, mask write echo", ascii, Text(":1116"), S::NeedMore, 21},
      {"ASCII, announced length reached, no line end", ascii, Text(":1183027A0"), S::NeedMore, 11},
      {"ASCII, past the announced length", ascii, Text(":1183027A00"), S::NeedMore, 12},
      {"ASCII, CR of the line end", ascii, Text(":0183027A\r"), S::NeedMore, 11},
      {"ASCII, whole", ascii, Text(":1103006B00037E\r\n"), S::Complete, 17},
      {"ASCII, ended early", ascii, Text(":11\r\n"), S::Complete, 5},
      {"ASCII, LF without CR", ascii, Text(":1103\n"), S::Malformed, 0},
      {"ASCII, not hexadecimal", ascii, Text(":11G3"), S::Malformed, 0},
      {"ASCII, unknown function", ascii, Text(":1109"), S::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameSize size = c.framing.MeasureReply(c.so_far);
    EXPECT_EQ(size.status, c.status);
    if (c.status != S::Malformed) {
      EXPECT_EQ(size.length, c.length);
    }
  }
  // A line that never ends is given up at the longest frame.
  Bytes endless = Text(":110306");
  endless.resize(MaxAduLength, '0');
  EXPECT_EQ(ascii.MeasureReply(endless).status, S::Malformed);
}

// A slave on a line tells where a request ends by its function, not by where the line falls
// silent: a byte of noise after a frame must not become part of it.
TEST(FramingTest, MeasuresRtuRequestsByTheirFunction) {
  using S = FrameSize;
  struct Case {
    const char* what;
    Bytes so_far;
    FrameSize::Status status;
    int32_t length;  // Complete: the length; NeedMore: at least this much
  };
  const Case cases[] = {
      {"nothing yet", {}, S::NeedMore, 4},
      {"unit only", {0x11}, S::NeedMore, 4},
      {"read holding registers", {0x11, 0x03}, S::Complete, 8},
      {"read coils, trailing zero byte",
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xBC, 0x0D, 0x00},
       S::Complete,
       8},
      {"write single coil", {0x11, 0x05}, S::Complete, 8},
      {"write multiple registers before its byte count",
       {0x11, 0x10, 0x00, 0x01, 0x00, 0x02},
       S::NeedMore,
       9},
      {"write multiple registers, 2", {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04}, S::Complete, 13},
      {"write multiple coils, 10", {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02}, S::Complete, 11},
      {"write multiple registers, byte count beyond any frame",
       {0x11, 0x10, 0x00, 0x01, 0x00, 0x7D, 0xFA},
       S::Malformed,
       0},
      {"report server ID", {0x11, 0x11}, S::Complete, 4},
      {"device identification before its MEI type", {0x11, 0x2B}, S::NeedMore, 7},
      {"device identification", {0x11, 0x2B, 0x0E}, S::Complete, 7},
      {"another MEI type", {0x11, 0x2B, 0x0D}, S::Malformed, 0},
      {"read exception status", {0x11, 0x07}, S::Complete, 4},
      {"diagnostics", {0x11, 0x08}, S::Complete, 8},
      {"mask write register", {0x11, 0x16}, S::Complete, 10},
      {"read/write multiple registers, 6 bytes written",
       {0x11, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06},
       S::Complete,
       19},
      {"read file record", {0x11, 0x14, 0x0E}, S::Complete, 19},
      {"read FIFO queue", {0x11, 0x18}, S::Complete, 6},
      {"an exception code", {0x11, 0x83}, S::Malformed, 0},
      {"unknown function", {0x11, 0x41}, S::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameSize size = rtu.MeasureRequest(c.so_far);
    EXPECT_EQ(size.status, c.status);
    if (c.status != S::Malformed) {
      EXPECT_EQ(size.length, c.length);
    }
  }
}

TEST(FramingTest, ExpectedReplyLengths) {
  // 10 holding registers: RTU 25 bytes, Modbus TCP 29 (the original's figures); ASCII 51.
  EXPECT_EQ(rtu.ExpectedReplyLength(3, 10), 25);
  // Ten registers are 20 data bytes after unit, function and byte count, 23 in all. RTU adds 2 for
  // the CRC, MBAP 6 before the unit, and ASCII makes 1 + 2 * (23 + 1) + 2 = 51 characters.
  EXPECT_EQ(mbap.ExpectedReplyLength(3, 10), 29);
  EXPECT_EQ(ascii.ExpectedReplyLength(3, 10), 51);
  EXPECT_EQ(ascii.ExpectedReplyLength(6, 1), 17);
  EXPECT_EQ(ascii.ExpectedReplyLength(3, 3),
            static_cast<int32_t>(Text(":110306022B0000006455\r\n").size()));
  for (const Framing* framing : kFramings) {
    // Zero is no possible frame length, so it can mark a function whose reply cannot be predicted.
    EXPECT_EQ(framing->ExpectedReplyLength(7, 1), 0) << "an unsupported function";
  }
}

TEST(FramingTest, UnwrapsIntactFramesAndRefusesBrokenOnes) {
  struct Case {
    const char* what;
    const Framing& framing;
    Bytes adu;
    const char* flaw;  // what is wrong, in the user's words; empty for an intact frame
    uint16_t transactionId;
  };
  Bytes rtuReply = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBA};
  Bytes rtuBad = rtuReply;
  rtuBad[4] ^= 0x01;
  Bytes mbapReply = {0x12, 0x34, 0x00, 0x00, 0x00, 0x09};
  mbapReply.insert(mbapReply.end(), kReply.begin(), kReply.end());
  Bytes mbapProtocol1 = mbapReply;
  mbapProtocol1[3] = 1;
  Bytes mbapLengthOff = mbapReply;
  mbapLengthOff[5] = 0x08;
  const Case cases[] = {
      {"RTU", rtu, rtuReply, "", 0},
      {"RTU, a bit flipped", rtu, rtuBad, "CRC error", 0},
      {"RTU, too short for a CRC", rtu, {0x11, 0x03}, "length 2 (expected 3)", 0},
      {"MBAP", mbap, mbapReply, "", 0x1234},
      {"MBAP, protocol identifier 1", mbap, mbapProtocol1, "protocol identifier 1 (expected 0)", 0},
      {"MBAP, length field off by one", mbap, mbapLengthOff, "length field 8 (expected 9)", 0},
      {"ASCII", ascii, Text(":110306022B0000006455\r\n"), "", 0},
      {"ASCII, lower case", ascii, Text(":110306022b0000006455\r\n"), "", 0},
      {"ASCII, wrong LRC", ascii, Text(":110306022B0000006456\r\n"), "LRC error", 0},
      {"ASCII, odd number of digits", ascii, Text(":110306022B000000645\r\n"), "bad frame", 0},
      {"ASCII, no line end", ascii, Text(":110306022B0000006455"), "bad frame", 0},
      {"ASCII, not hexadecimal", ascii, Text(":110306022X0000006455\r\n"), "bad frame", 0},
      {"ASCII, too short for unit, function and LRC", ascii, Text(":0103\r\n"),
       "length 7 (expected 9)", 0},
      {"MBAP, protocol identifier 1 and length field off", mbap,
       [&] {
         Bytes both = mbapProtocol1;
         both[5] = 0x08;
         return both;
       }(),
       "protocol identifier 1 (expected 0)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t scratch[MaxUnitPduLength];
    const Unwrapped unwrapped = c.framing.Unwrap(c.adu, scratch);
    const bool intact = *c.flaw == '\0';
    EXPECT_EQ(unwrapped.intact, intact);
    EXPECT_EQ(ReplyFlawText(unwrapped.flaw), c.flaw);
    if (!intact) continue;
    EXPECT_EQ(Bytes(unwrapped.unitPdu.begin(), unwrapped.unitPdu.end()), kReply);
    EXPECT_EQ(unwrapped.transactionId, c.transactionId);
  }
}

TEST(FramingTest, EveryFrameThatIsNotIntactSaysWhy) {
  // Every prefix of the golden reply and every one of its bytes changed, in each framing.
  uint8_t scratch[MaxUnitPduLength];
  for (const Framing* framing : kFramings) {
    const Bytes adu = Wrap(*framing, kReply, 0x1234);
    std::vector<Bytes> broken;
    for (std::size_t n = 0; n < adu.size(); ++n) broken.emplace_back(adu.begin(), adu.begin() + n);
    for (std::size_t i = 0; i < adu.size(); ++i) {
      for (const uint8_t change : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Bytes changed = adu;
        changed[i] ^= change;
        broken.push_back(changed);
      }
    }
    for (const Bytes& frame : broken) {
      const Unwrapped unwrapped = framing->Unwrap(frame, scratch);
      if (!unwrapped.intact) {
        EXPECT_TRUE(unwrapped.flaw) << frame.size() << " bytes";
        EXPECT_TRUE(unwrapped.unitPdu.empty());
      }
    }
  }
}

TEST(FramingTest, TheLongestAsciiFrameUnwrapsIntoTheScratchOfAUnitAndPdu) {
  // 254 bytes of unit and PDU and the LRC: 513 characters, the longest ADU.
  Bytes unitPdu(MaxUnitPduLength, 0x11);
  const Bytes adu = Wrap(ascii, unitPdu);
  ASSERT_EQ(adu.size(), static_cast<std::size_t>(MaxAduLength));
  uint8_t scratch[MaxUnitPduLength];
  const Unwrapped unwrapped = ascii.Unwrap(adu, scratch);
  ASSERT_TRUE(unwrapped.intact) << ReplyFlawText(unwrapped.flaw);
  EXPECT_EQ(Bytes(unwrapped.unitPdu.begin(), unwrapped.unitPdu.end()), unitPdu);
}

TEST(FramingTest, BrokenFramesStillShowWhatTheyCarry) {
  uint8_t scratch[MaxUnitPduLength];
  Bytes rtuBad = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBB};
  Unwrapped unwrapped = rtu.Unwrap(rtuBad, scratch);
  EXPECT_EQ(Bytes(unwrapped.carried.begin(), unwrapped.carried.end()), rtuBad);
  EXPECT_TRUE(unwrapped.unitPdu.empty());
  EXPECT_EQ(unwrapped.carriedTransactionId, -1);

  unwrapped = ascii.Unwrap(Text(":110306022B0000006456\r\n"), scratch);
  EXPECT_EQ(ReplyFlawText(unwrapped.flaw), "LRC error");
  ASSERT_EQ(unwrapped.carried.size(), 10u);
  EXPECT_EQ(unwrapped.carried[0], 0x11);
  EXPECT_EQ(unwrapped.carried[9], 0x56);
  EXPECT_TRUE(ascii.Unwrap(Text(":1103X6\r\n"), scratch).carried.empty());

  const Bytes mbapProtocol1 = {0x12, 0x34, 0x00, 0x01, 0x00, 0x03, 0x11, 0x83, 0x02};
  unwrapped = mbap.Unwrap(mbapProtocol1, scratch);
  EXPECT_EQ(unwrapped.carriedTransactionId, 0x1234);
  EXPECT_EQ(Bytes(unwrapped.carried.begin(), unwrapped.carried.end()), (Bytes{0x11, 0x83, 0x02}));
  EXPECT_EQ(mbap.Unwrap(Bytes{0x12}, scratch).carriedTransactionId, -1);
}

TEST(FramingTest, OnlyMbapCarriesTransactionIdentifiers) {
  EXPECT_EQ(&FramingOf(FrameFormat::Tcp), &FramingOf(FrameFormat::Tcp));
  EXPECT_TRUE(FramingOf(FrameFormat::Tcp).HasTransactionId());
  EXPECT_FALSE(FramingOf(FrameFormat::Rtu).HasTransactionId());
  EXPECT_EQ(FramingOf(FrameFormat::Ascii).Format(), FrameFormat::Ascii);
  EXPECT_TRUE(mbap.HasTransactionId());
  EXPECT_FALSE(rtu.HasTransactionId());
  EXPECT_FALSE(ascii.HasTransactionId());
}

}  // namespace
}  // namespace quelby
