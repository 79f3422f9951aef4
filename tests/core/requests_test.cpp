// Every request a master sends, against the examples of the Modbus application protocol (after a
// unit byte) and frames worked out by hand from its layouts.
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame_bytes.h"
#include "protocol/ascii_framing.h"
#include "protocol/rtu_framing.h"

namespace quelby {
namespace {

using test::Bytes;
using test::Concat;
using test::DeviceIdExample;
using test::Text;

const uint16_t TenCoils[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // CD 01
const uint16_t TwoRegisters[] = {0x000A, 0x0102};
const uint16_t ThreeFF[] = {0x00FF, 0x00FF, 0x00FF};
const FileRecordRead ExampleReads[] = {{4, 1, 2}, {3, 9, 2}};
const Bytes ExampleReadFile = {0x01, 0x14, 0x0E, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00,
                               0x02, 0x06, 0x00, 0x03, 0x00, 0x09, 0x00, 0x02};
const Bytes ExampleWriteFile = {0x01, 0x15, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07,
                                0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D};
const Bytes ExampleReadWrite = {0x01, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00,
                                0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};

TEST(RequestsTest, BuildsTheDocumentedRequests) {
  const FileRecordWrite write[] = {{4, 7, {0x06AF, 0x04BE, 0x100D}}};
  const uint8_t canOpen[] = {0x01, 0x02};
  struct Case {
    const char* what;
    Request built;
    Bytes expected;
  } const cases[] = {
      {"read coils", DataRequest(1, 1, 0x13, 0x13, {}), {0x01, 0x01, 0x00, 0x13, 0x00, 0x13}},
      {"read inputs", DataRequest(1, 2, 0xC4, 0x16, {}), {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}},
      {"read holding", DataRequest(1, 3, 0x6B, 3, {}), {0x01, 0x03, 0x00, 0x6B, 0x00, 0x03}},
      {"write coil", DataRequest(1, 5, 0xAC, 0, TenCoils), {0x01, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {"write coils",
       DataRequest(1, 15, 0x13, 10, TenCoils),
       {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"write registers",
       DataRequest(1, 16, 1, 2, TwoRegisters),
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"read exception status", ReadExceptionStatus(1), {0x01, 0x07}},
      {"return query data",
       Diagnostics(1, ReturnQueryData, 0xA537),
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37}},
      {"restart, clearing the log",
       Diagnostics(1, RestartCommunications, 0xFF00),
       {0x01, 0x08, 0x00, 0x01, 0xFF, 0x00}},
      {"change delimiter to LF",
       Diagnostics(1, ChangeAsciiDelimiter, 0x0A00),
       {0x01, 0x08, 0x00, 0x03, 0x0A, 0x00}},
      {"bus message count", Diagnostics(1, BusMessageCount), {0x01, 0x08, 0x00, 0x0B, 0x00, 0x00}},
      {"clear overrun counter",
       Diagnostics(1, ClearOverrunCounter),
       {0x01, 0x08, 0x00, 0x14, 0x00, 0x00}},
      {"force listen only, broadcast",
       Diagnostics(0, ForceListenOnly),
       {0x00, 0x08, 0x00, 0x04, 0x00, 0x00}},
      {"comm event counter", CommEventCounter(1), {0x01, 0x0B}},
      {"comm event log", CommEventLog(1), {0x01, 0x0C}},
      {"report server ID", ReportServerId(1), {0x01, 0x11}},
      {"read file record", ReadFileRecord(1, ExampleReads), ExampleReadFile},
      {"write file record", WriteFileRecord(1, write), ExampleWriteFile},
      {"mask write",
       MaskWriteRegister(1, 4, 0x00F2, 0x0025),
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"mask write, broadcast",
       MaskWriteRegister(0, 4, 0x00F2, 0x0025),
       {0x00, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"read/write registers", ReadWriteRegisters(1, 3, 6, 0x0E, ThreeFF), ExampleReadWrite},
      {"read FIFO", ReadFifoQueue(1, 0x04DE), {0x01, 0x18, 0x04, 0xDE}},
      {"device id, basic", ReadDeviceIdentification(1, 1, 0), {0x01, 0x2B, 0x0E, 0x01, 0x00}},
      {"device id, one object",
       ReadDeviceIdentification(1, 4, 0x81),
       {0x01, 0x2B, 0x0E, 0x04, 0x81}},
      {"CANopen reference",
       EncapsulatedInterface(1, CanOpenMeiType, canOpen),
       {0x01, 0x2B, 0x0D, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.built.Refusal, ReplyOk) << c.built.Limit;
    EXPECT_EQ(c.built.UnitPdu, c.expected);
    EXPECT_EQ(CheckUnitPdu(c.built.UnitPdu), ReplyOk);
  }
}

TEST(RequestsTest, RefusesEachLimitAndNamesIt) {
  const std::vector<uint16_t> many(300, 1);
  const std::span<const uint16_t> values(many);
  const std::vector<FileRecordRead> reads36(36, {1, 0, 1});
  const std::vector<FileRecordRead> reads35(35, {1, 0, 1});
  const FileRecordRead longRead[] = {{1, 0, 122}};
  const FileRecordRead longestRead[] = {{1, 0, 121}};
  const FileRecordWrite longWrite[] = {{1, 0, std::vector<uint16_t>(123, 0)}};
  const FileRecordWrite longestWrite[] = {{1, 0, std::vector<uint16_t>(122, 0)}};
  const FileRecordRead file0[] = {{0, 0, 1}};
  const FileRecordRead record10000[] = {{1, 10000, 1}};
  const FileRecordRead pastRecord9999[] = {{1, 9999, 2}};
  const FileRecordRead lastRecord[] = {{1, 9999, 1}};
  const FileRecordRead length0[] = {{1, 0, 0}};
  const std::vector<uint8_t> mei252(252, 0);
  const std::vector<uint8_t> mei251(251, 0);
  struct Case {
    const char* what;
    Request built;
    int32_t refusal;
    const char* limit;  // part of the limit's text
  } const cases[] = {
      {"2001 coils", DataRequest(1, 1, 0, 2001, {}), RequestTooLong, "at most 2000 coils"},
      {"126 registers", DataRequest(1, 3, 0, 126, {}), RequestTooLong, "at most 125 registers"},
      {"1969 coils written", DataRequest(1, 15, 0, 1969, values), RequestTooLong,
       "at most 1968 coils"},
      {"124 registers written", DataRequest(1, 16, 0, 124, values), RequestTooLong,
       "at most 123 registers"},
      {"past 65535", DataRequest(1, 3, 65535, 2, {}), RequestOutOfRange, "65535"},
      {"read from unit 0", DataRequest(0, 3, 0, 1, {}), RequestBroadcastRead, "unit 0"},
      {"function 9", DataRequest(1, 9, 0, 1, {}), RequestUnsupported, ""},
      {"diagnostics 5", Diagnostics(1, 5), RequestUnsupported, "sub-functions"},
      {"diagnostics 19", Diagnostics(1, 19), RequestUnsupported, "sub-functions"},
      {"restart with 0x1234", Diagnostics(1, RestartCommunications, 0x1234), RequestOutOfRange,
       "0xFF00"},
      {"delimiter in the low byte", Diagnostics(1, ChangeAsciiDelimiter, 0x000A), RequestOutOfRange,
       "high byte"},
      {"counter with data", Diagnostics(1, BusMessageCount, 1), RequestOutOfRange, "0x0000"},
      {"diagnostic register from unit 0", Diagnostics(0, ReturnDiagnosticRegister),
       RequestBroadcastRead, "unit 0"},
      {"exception status from unit 0", ReadExceptionStatus(0), RequestBroadcastRead, ""},
      {"event counter from unit 0", CommEventCounter(0), RequestBroadcastRead, ""},
      {"event log from unit 0", CommEventLog(0), RequestBroadcastRead, ""},
      {"server ID from unit 0", ReportServerId(0), RequestBroadcastRead, ""},
      {"FIFO from unit 0", ReadFifoQueue(0, 1), RequestBroadcastRead, ""},
      {"device id from unit 0", ReadDeviceIdentification(0, 1, 0), RequestBroadcastRead, ""},
      {"read/write from unit 0", ReadWriteRegisters(0, 0, 1, 0, ThreeFF), RequestBroadcastRead, ""},
      {"file read from unit 0", ReadFileRecord(0, ExampleReads), RequestBroadcastRead, ""},
      {"36 file sub-requests", ReadFileRecord(1, reads36), RequestTooLong, "35 sub-requests"},
      {"no file sub-request", ReadFileRecord(1, {}), RequestOutOfRange, "sub-request"},
      {"file reply of 246 bytes", ReadFileRecord(1, longRead), RequestTooLong, "245 bytes"},
      {"file 0", ReadFileRecord(1, file0), RequestOutOfRange, "file numbers 1 to 65535"},
      {"record 10000", ReadFileRecord(1, record10000), RequestOutOfRange, "0 to 9999"},
      {"records past 9999", ReadFileRecord(1, pastRecord9999), RequestOutOfRange, "9999"},
      {"record length 0", ReadFileRecord(1, length0), RequestOutOfRange, "length"},
      {"file write of 253 bytes", WriteFileRecord(1, longWrite), RequestTooLong, "251 bytes"},
      {"file write of nothing", WriteFileRecord(1, {}), RequestOutOfRange, "sub-request"},
      {"126 registers read", ReadWriteRegisters(1, 0, 126, 0, ThreeFF), RequestTooLong,
       "125 registers read"},
      {"122 registers written", ReadWriteRegisters(1, 0, 1, 0, values.first(122)), RequestTooLong,
       "121 registers written"},
      {"nothing read", ReadWriteRegisters(1, 0, 0, 0, ThreeFF), RequestOutOfRange, "at least"},
      {"nothing written", ReadWriteRegisters(1, 0, 1, 0, {}), RequestOutOfRange, "at least"},
      {"read past 65535", ReadWriteRegisters(1, 65535, 2, 0, ThreeFF), RequestOutOfRange, "65535"},
      {"written past 65535", ReadWriteRegisters(1, 0, 1, 65534, ThreeFF), RequestOutOfRange,
       "65535"},
      {"device id code 0", ReadDeviceIdentification(1, 0, 0), RequestUnsupported, "1 to 4"},
      {"device id code 5", ReadDeviceIdentification(1, 5, 0), RequestUnsupported, "1 to 4"},
      {"MEI data of 252 bytes", EncapsulatedInterface(1, CanOpenMeiType, mei252), RequestTooLong,
       "251 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.built.Refusal, c.refusal);
    EXPECT_TRUE(c.built.UnitPdu.empty());
    EXPECT_NE(c.built.Limit.find(c.limit), std::string::npos) << c.built.Limit;
  }
  EXPECT_EQ(RefusalText(DataRequest(1, 3, 0, 126, {})), "Request refused: at most 125 registers");

  // Each limit's own edge is still sent, and fits the largest PDU.
  const Request edges[] = {
      DataRequest(1, 3, 65535, 1, {}),
      ReadFileRecord(1, reads35),
      ReadFileRecord(1, longestRead),
      ReadFileRecord(1, lastRecord),
      WriteFileRecord(1, longestWrite),
      ReadWriteRegisters(1, 0, 125, 65415, values.first(121)),
      EncapsulatedInterface(1, CanOpenMeiType, mei251),
  };
  for (const Request& edge : edges) {
    EXPECT_EQ(edge.Refusal, ReplyOk) << edge.Limit;
    EXPECT_LE(edge.UnitPdu.size(), static_cast<std::size_t>(MaxUnitPduLength));
  }
  EXPECT_EQ(edges[4].UnitPdu.size(), 254u);
  EXPECT_EQ(edges[6].UnitPdu.size(), 254u);
}

TEST(RequestsTest, OnlyWritesAndCommandsMayBeBroadcast) {
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}), ReplyOk);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x15, 0x00}), ReplyOk);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x08, 0x00, 0x01, 0x00, 0x00}), ReplyOk);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x08, 0x00, 0x0A, 0x00, 0x00}), ReplyOk);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x08, 0x00, 0x0B, 0x00, 0x00}), RequestBroadcastRead);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x17, 0x00}), RequestBroadcastRead);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x00, 0x2B, 0x0D}), RequestBroadcastRead);
  EXPECT_EQ(CheckUnitPdu(Bytes{0x01}), RequestTooLong);
  EXPECT_EQ(CheckUnitPdu(Bytes(255, 0x01)), RequestTooLong);
  // Force listen only mode silences the slave: it never answers, even its own unit.
  EXPECT_FALSE(ExpectsReply(Bytes{0x01, 0x08, 0x00, 0x04, 0x00, 0x00}));
  EXPECT_TRUE(ExpectsReply(Bytes{0x01, 0x08, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_FALSE(ExpectsReply(Bytes{0x00, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}));
}

// Replies as their first bytes measure them, for every function; and the framings that measure
// by content (RTU, ASCII before its line ends) by the same layouts.
TEST(RequestsTest, MeasuresEveryReplyByItsFunction) {
  using S = FrameSize;
  struct Case {
    Bytes so_far;
    FrameSize::Status status;
    int32_t length;
  } const cases[] = {
      {{}, S::NeedMore, 3},
      {{0x01}, S::NeedMore, 3},
      {{0x01, 0x81}, S::Complete, 3},
      {{0x01, 0xAB}, S::Complete, 3},
      {{0x01, 0x03}, S::NeedMore, 3},
      {{0x01, 0x03, 0x06}, S::Complete, 9},
      {{0x01, 0x03, 0xFB}, S::Complete, 254},
      {{0x01, 0x03, 0xFC}, S::Malformed, 0},
      {{0x01, 0x05}, S::Complete, 6},
      {{0x01, 0x07}, S::Complete, 3},
      {{0x01, 0x08}, S::Complete, 6},
      {{0x01, 0x0B}, S::Complete, 6},
      {{0x01, 0x0C, 0x08}, S::Complete, 11},
      {{0x01, 0x10}, S::Complete, 6},
      {{0x01, 0x11}, S::NeedMore, 3},
      {{0x01, 0x11, 0x05}, S::Complete, 8},
      {{0x01, 0x14, 0x0C}, S::Complete, 15},
      {{0x01, 0x15, 0x0D}, S::Complete, 16},
      {{0x01, 0x16}, S::Complete, 8},
      {{0x01, 0x17, 0x0C}, S::Complete, 15},
      {{0x01, 0x18, 0x00}, S::NeedMore, 6},
      {{0x01, 0x18, 0x00, 0x06}, S::Complete, 10},
      {{0x01, 0x18, 0x00, 0xFB}, S::Malformed, 0},
      {{0x01, 0x2B}, S::NeedMore, 8},
      {{0x01, 0x2B, 0x0D}, S::Malformed, 0},
      {{0x01, 0x2B, 0x0E, 0x01, 0x01, 0x00}, S::NeedMore, 8},
      {Bytes(DeviceIdExample.begin(), DeviceIdExample.begin() + 9), S::NeedMore, 10},
      {Bytes(DeviceIdExample.begin(), DeviceIdExample.begin() + 10), S::NeedMore, 34},
      {DeviceIdExample, S::Complete, 56},
      {{0x01, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x00}, S::Complete, 8},
      {{0x01, 0x09}, S::Malformed, 0},
      {{0x01, 0x41}, S::Malformed, 0},
  };
  const RtuFraming rtu;
  const AsciiFraming ascii;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.so_far));
    const FrameSize size = MeasureReplyPdu(c.so_far);
    EXPECT_EQ(size.status, c.status);
    if (c.status != S::Malformed) {
      EXPECT_EQ(size.length, c.length);
    }
    // The RTU frame is the same with its CRC, and never shorter than an exception.
    const FrameSize frame = rtu.MeasureReply(c.so_far);
    const bool tooLongForRtu = size.length + 2 > rtu.MaxLength();
    EXPECT_EQ(frame.status, tooLongForRtu ? S::Malformed : c.status);
    if (frame.status != S::Malformed) {
      EXPECT_EQ(frame.length, std::max(c.length + 2, 5));
    }
  }
  // ASCII before the line ends: what the hex digits so far announce, as characters.
  EXPECT_EQ(ascii.MeasureReply(Text(":010B")).length, 17);
  EXPECT_EQ(ascii.MeasureReply(Text(":01180006")).length, 25);
  EXPECT_EQ(ascii.MeasureReply(Text(":01140C")).length, 35);
  EXPECT_EQ(ascii.MeasureReply(Text(":012B0D")).status, S::NeedMore);
  EXPECT_EQ(ascii.MeasureReply(Text(":012B0D01C7\r\n")).length, 13);
  EXPECT_EQ(ascii.MeasureReply(Text(":0109")).status, S::Malformed);
}

TEST(RequestsTest, RtuRequestsAreMeasuredAsTheyAreBuilt) {
  const RtuFraming rtu;
  const FileRecordWrite write[] = {{4, 7, {0x06AF, 0x04BE, 0x100D}}};
  const Request requests[] = {
      DataRequest(1, 3, 0, 10, {}),
      DataRequest(1, 16, 1, 2, TwoRegisters),
      ReadExceptionStatus(1),
      Diagnostics(1, ReturnQueryData, 0xA537),
      CommEventCounter(1),
      CommEventLog(1),
      ReportServerId(1),
      ReadFileRecord(1, ExampleReads),
      WriteFileRecord(1, write),
      MaskWriteRegister(1, 4, 0xF2, 0x25),
      ReadWriteRegisters(1, 3, 6, 0x0E, ThreeFF),
      ReadFifoQueue(1, 0x04DE),
      ReadDeviceIdentification(1, 2, 0),
  };
  for (const Request& request : requests) {
    uint8_t adu[256];
    const int32_t length = rtu.Wrap(request.UnitPdu, 0, adu);
    const FrameSize size = rtu.MeasureRequest(std::span<const uint8_t>(adu, length));
    EXPECT_EQ(size.status, FrameSize::Complete) << int{request.UnitPdu[1]};
    EXPECT_EQ(size.length, length) << int{request.UnitPdu[1]};
  }
}

// Request and reply pairs that are right, most from the protocol's examples.
TEST(RequestsTest, TakesTheRepliesThatAnswerTheirRequest) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  } const cases[] = {
      {"read coils", {0x01, 0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x01, 0x03, 0xCD, 0x6B, 0x05}},
      {"read inputs", {0x01, 0x02, 0x00, 0xC4, 0x00, 0x16}, {0x01, 0x02, 0x03, 0xAC, 0xDB, 0x35}},
      {"read holding",
       {0x01, 0x03, 0x00, 0x6B, 0x00, 0x03},
       {0x01, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}},
      {"read input registers",
       {0x01, 0x04, 0x00, 0x08, 0x00, 0x01},
       {0x01, 0x04, 0x02, 0x00, 0x0A}},
      {"write coil", {0x01, 0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x01, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {"write register",
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03}},
      {"exception status", {0x01, 0x07}, {0x01, 0x07, 0x6D}},
      {"return query data",
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37}},
      {"bus message count",
       {0x01, 0x08, 0x00, 0x0B, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x0B, 0x01, 0x2C}},
      {"comm event counter", {0x01, 0x0B}, {0x01, 0x0B, 0xFF, 0xFF, 0x01, 0x08}},
      {"comm event log",
       {0x01, 0x0C},
       {0x01, 0x0C, 0x08, 0x00, 0x00, 0x01, 0x08, 0x01, 0x21, 0x20, 0x00}},
      {"write coils",
       {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01},
       {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A}},
      {"write registers",
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02}},
      {"report server ID", {0x01, 0x11}, {0x01, 0x11, 0x02, 0xB4, 0xFF}},
      {"read file record",
       ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x06, 0x33, 0xCD, 0x00, 0x40}},
      {"write file record", ExampleWriteFile, ExampleWriteFile},
      {"mask write",
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"read/write registers",
       ExampleReadWrite,
       {0x01, 0x17, 0x0C, 0x00, 0xFE, 0x0A, 0xCD, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D, 0x00, 0xFF}},
      {"read FIFO",
       {0x01, 0x18, 0x04, 0xDE},
       {0x01, 0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84}},
      {"empty FIFO", {0x01, 0x18, 0x04, 0xDE}, {0x01, 0x18, 0x00, 0x02, 0x00, 0x00}},
      {"device id, basic", {0x01, 0x2B, 0x0E, 0x01, 0x00}, DeviceIdExample},
      {"device id, more follows",
       {0x01, 0x2B, 0x0E, 0x02, 0x00},
       {0x01, 0x2B, 0x0E, 0x02, 0x02, 0xFF, 0x02, 0x02, 0x00, 0x01, 0x41, 0x01, 0x01, 0x42}},
      {"device id, one object",
       {0x01, 0x2B, 0x0E, 0x04, 0x81},
       {0x01, 0x2B, 0x0E, 0x04, 0x83, 0x00, 0x00, 0x01, 0x81, 0x01, 0x43}},
      {"CANopen reference: MEI type only", {0x01, 0x2B, 0x0D, 0x01}, {0x01, 0x2B, 0x0D, 0x09}},
      {"an exception", {0x01, 0x01, 0x04, 0xA1, 0x00, 0x01}, {0x01, 0x81, 0x02}},
      {"an exception to a diagnostics", {0x01, 0x08, 0x00, 0x02, 0x00, 0x00}, {0x01, 0x88, 0x01}},
      {"unknown function: unit and function", {0x01, 0x41, 0x00}, {0x01, 0x41, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindFlawOfReply(c.request, c.reply), ReplyFlaw{});
    EXPECT_TRUE(IsValidReply(c.request, c.reply));
    const FrameSize size = MeasureReplyPdu(c.reply);
    const bool measurable = c.request[1] != 0x41 && c.request[1] != EncapsulatedInterfaceFunction;
    if (measurable || c.request[2] == ReadDeviceIdMeiType) {
      EXPECT_EQ(size.status, FrameSize::Complete);
      EXPECT_EQ(size.length, static_cast<int32_t>(c.reply.size()));
    }
    const int32_t expected = ExpectedReplyPduLength(c.request);
    if (expected > 0 && c.reply[1] < 0x80) {
      EXPECT_EQ(expected, static_cast<int32_t>(c.reply.size()));
    }
  }
}

TEST(RequestsTest, FindsWhatIsWrongWithABadReply) {
  using F = ReplyFlaw;
  const Bytes readHolding = {0x01, 0x03, 0x00, 0x6B, 0x00, 0x03};
  const Bytes deviceId = {0x01, 0x2B, 0x0E, 0x01, 0x00};
  const Bytes oneObject = {0x01, 0x2B, 0x0E, 0x04, 0x81};
  const Bytes fifo = {0x01, 0x18, 0x04, 0xDE};
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
    ReplyFlaw flaw;
  } const cases[] = {
      {"nothing", readHolding, {}, {F::Length, 0, 2}},
      {"another unit", readHolding, {0x02, 0x03, 0x02, 0x00, 0x00}, {F::Unit, 2, 1}},
      {"another function", readHolding, {0x01, 0x04, 0x02, 0x00, 0x00}, {F::Function, 4, 3}},
      {"another function's exception", readHolding, {0x01, 0x84, 0x02}, {F::Function, 0x84, 3}},
      {"a long exception", readHolding, {0x01, 0x83, 0x02, 0x00}, {F::Length, 4, 3}},
      {"byte count of 2 registers",
       readHolding,
       {0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00},
       {F::ByteCount, 4, 6}},
      {"register missing",
       readHolding,
       {0x01, 0x03, 0x06, 0x00, 0x00, 0x00, 0x00},
       {F::Length, 7, 9}},
      {"coil not echoed",
       {0x01, 0x05, 0x00, 0xAC, 0xFF, 0x00},
       {0x01, 0x05, 0x00, 0xAC, 0x00, 0x00},
       {F::Echo}},
      {"quantity not echoed",
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x01},
       {F::Echo}},
      {"write echo cut",
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
       {0x01, 0x06, 0x00, 0x01, 0x00},
       {F::Length, 5, 6}},
      {"exception status with more", {0x01, 0x07}, {0x01, 0x07, 0x6D, 0x00}, {F::Length, 4, 3}},
      {"another sub-function",
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       {0x01, 0x08, 0x00, 0x01, 0xA5, 0x37},
       {F::Echo}},
      {"query data not returned",
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x38},
       {F::Echo}},
      {"restart option not echoed",
       {0x01, 0x08, 0x00, 0x01, 0xFF, 0x00},
       {0x01, 0x08, 0x00, 0x01, 0x00, 0x00},
       {F::Echo}},
      {"counter of two words",
       {0x01, 0x08, 0x00, 0x0B, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x02},
       {F::Length, 8, 6}},
      {"an answer to listen only mode",
       {0x01, 0x08, 0x00, 0x04, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x04, 0x00, 0x00},
       {F::Length, 6, 0}},
      {"event counter status",
       {0x01, 0x0B},
       {0x01, 0x0B, 0x12, 0x34, 0x01, 0x08},
       {F::Status, 0x1234}},
      {"event counter cut", {0x01, 0x0B}, {0x01, 0x0B, 0xFF, 0xFF, 0x01}, {F::Length, 5, 6}},
      {"event log without its counts",
       {0x01, 0x0C},
       {0x01, 0x0C, 0x05, 0x00, 0x00, 0x01, 0x08, 0x01},
       {F::ByteCount, 5, 6}},
      {"event log of 65 events",
       {0x01, 0x0C},
       Concat({{0x01, 0x0C, 71}, Bytes(71, 0)}),
       {F::ByteCount, 71, 70}},
      {"event log status",
       {0x01, 0x0C},
       {0x01, 0x0C, 0x06, 0x00, 0x01, 0x01, 0x08, 0x01, 0x21},
       {F::Status, 1}},
      {"event log cut",
       {0x01, 0x0C},
       {0x01, 0x0C, 0x08, 0x00, 0x00, 0x01, 0x08, 0x01, 0x21, 0x20},
       {F::Length, 10, 11}},
      {"server ID count over its data",
       {0x01, 0x11},
       {0x01, 0x11, 0x03, 0xB4, 0xFF},
       {F::Length, 5, 6}},
      {"file reply byte count",
       ExampleReadFile,
       {0x01, 0x14, 0x0B, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x06, 0x33, 0xCD, 0x00},
       {F::ByteCount, 0x0B, 0x0C}},
      {"file reply cut",
       ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x06, 0x33, 0xCD, 0x00},
       {F::Length, 14, 15}},
      {"file sub-response of another length",
       ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x03, 0x06, 0x0D, 0xFE, 0x07, 0x06, 0x00, 0x20, 0x33, 0xCD, 0x00, 0x40},
       {F::ByteCount, 3, 5}},
      {"file reference type",
       ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x07, 0x33, 0xCD, 0x00, 0x40},
       {F::Echo}},
      {"file write not echoed",
       ExampleWriteFile,
       Concat({Bytes(ExampleWriteFile.begin(), ExampleWriteFile.end() - 1), {0x0E}}),
       {F::Echo}},
      {"file write echo cut",
       ExampleWriteFile,
       Bytes(ExampleWriteFile.begin(), ExampleWriteFile.end() - 2),
       {F::Length, 14, 16}},
      {"mask not echoed",
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x24},
       {F::Echo}},
      {"read/write byte count",
       ExampleReadWrite,
       {0x01, 0x17, 0x0A, 0x00, 0xFE, 0x0A, 0xCD, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D},
       {F::ByteCount, 10, 12}},
      {"FIFO of 32",
       fifo,
       Concat({{0x01, 0x18, 0x00, 66, 0x00, 32}, Bytes(64, 0)}),
       {F::FifoCount, 32, 31}},
      {"FIFO byte count",
       fifo,
       {0x01, 0x18, 0x00, 0x08, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84},
       {F::ByteCount, 8, 6}},
      {"FIFO with more",
       fifo,
       {0x01, 0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84, 0x00},
       {F::Length, 11, 10}},
      {"FIFO cut", fifo, {0x01, 0x18, 0x00, 0x06, 0x00}, {F::Length, 5, 6}},
      {"another MEI type", deviceId, {0x01, 0x2B, 0x0D, 0x01, 0x01, 0x00, 0x00, 0x00}, {F::Echo}},
      {"another code", deviceId, {0x01, 0x2B, 0x0E, 0x02, 0x01, 0x00, 0x00, 0x00}, {F::Echo}},
      {"more follows 01",
       deviceId,
       {0x01, 0x2B, 0x0E, 0x01, 0x01, 0x01, 0x00, 0x00},
       {F::MoreFollows, 1, -1}},
      {"more follows one object",
       oneObject,
       {0x01, 0x2B, 0x0E, 0x04, 0x83, 0xFF, 0x82, 0x01, 0x81, 0x01, 0x43},
       {F::MoreFollows, 0xFF, 0}},
      {"another object",
       oneObject,
       {0x01, 0x2B, 0x0E, 0x04, 0x83, 0x00, 0x00, 0x01, 0x82, 0x01, 0x43},
       {F::Echo}},
      {"next object id behind",
       deviceId,
       {0x01, 0x2B, 0x0E, 0x01, 0x01, 0xFF, 0x01, 0x02, 0x00, 0x01, 0x41, 0x01, 0x01, 0x42},
       {F::NextObjectId, 1, 1}},
      {"more follows with nothing",
       deviceId,
       {0x01, 0x2B, 0x0E, 0x01, 0x01, 0xFF, 0x00, 0x00},
       {F::NextObjectId, 0, 0}},
      {"object cut",
       deviceId,
       Bytes(DeviceIdExample.begin(), DeviceIdExample.end() - 1),
       {F::Length, 55, 56}},
      {"object header cut",
       deviceId,
       Bytes(DeviceIdExample.begin(), DeviceIdExample.begin() + 33),
       {F::Length, 33, 34}},
      {"bytes after the objects", deviceId, Concat({DeviceIdExample, {0x00}}), {F::Length, 57, 56}},
      {"device id header cut", deviceId, {0x01, 0x2B, 0x0E, 0x01, 0x01, 0x00}, {F::Length, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindFlawOfReply(c.request, c.reply), c.flaw)
        << ReplyFlawText(FindFlawOfReply(c.request, c.reply));
    EXPECT_FALSE(IsValidReply(c.request, c.reply));
  }
  EXPECT_EQ(ReplyFlawText({F::MoreFollows, 1, -1}), "more follows 0x01 (expected 0x00 or 0xFF)");
  EXPECT_EQ(ReplyFlawText({F::MoreFollows, 0xFF, 0}), "more follows 0xFF (expected 0x00)");
  EXPECT_EQ(ReplyFlawText({F::NextObjectId, 1, 2}), "next object id 0x01 (expected above 0x02)");
  EXPECT_EQ(ReplyFlawText({F::FifoCount, 32, 31}), "FIFO count 32 (expected at most 31)");
  EXPECT_EQ(ReplyFlawText({F::Status, 0x1234}), "status 0x1234 (expected 0x0000 or 0xFFFF)");
}

std::string Fields(const std::vector<ReplyField>& fields) {
  std::string text;
  for (const ReplyField& f : fields) {
    text += f.Name + "=" + f.Value + "@" + std::to_string(f.Offset) + "+" +
            std::to_string(f.Length) + "\n";
  }
  return text;
}

TEST(RequestsTest, DecodesRepliesFieldByField) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
    const char* fields;
  } const cases[] = {
      {"read holding",
       {0x01, 0x03, 0x00, 0x6B, 0x00, 0x03},
       {0x01, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64},
       "unit=1@0+1\nfunction=0x03 Read Holding Registers@1+1\nbyte count=6@2+1\n"
       "register 107=555 (0x022B)@3+2\nregister 108=0 (0x0000)@5+2\n"
       "register 109=100 (0x0064)@7+2\n"},
      {"ten coils, two in the last byte",
       {0x01, 0x01, 0x00, 0x13, 0x00, 0x0A},
       {0x01, 0x01, 0x02, 0xCD, 0x02},
       "unit=1@0+1\nfunction=0x01 Read Coils@1+1\nbyte count=2@2+1\ncoil 19=1@3+1\n"
       "coil 20=0@3+1\ncoil 21=1@3+1\ncoil 22=1@3+1\ncoil 23=0@3+1\ncoil 24=0@3+1\n"
       "coil 25=1@3+1\ncoil 26=1@3+1\ncoil 27=0@4+1\ncoil 28=1@4+1\n"},
      {"an exception",
       {0x01, 0x01, 0x04, 0xA1, 0x00, 0x01},
       {0x01, 0x81, 0x02},
       "unit=1@0+1\nfunction=0x81 Read Coils@1+1\nexception code=2 Illegal data address@2+1\n"},
      {"mask write",
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
       "unit=1@0+1\nfunction=0x16 Mask Write Register@1+1\naddress=4 (0x0004)@2+2\n"
       "AND mask=0x00F2@4+2\nOR mask=0x0025@6+2\n"},
      {"a counter",
       {0x01, 0x08, 0x00, 0x0B, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x0B, 0x01, 0x2C},
       "unit=1@0+1\nfunction=0x08 Diagnostics@1+1\n"
       "sub-function=0x000B Return Bus Message Count@2+2\nbus message count=300@4+2\n"},
      {"query data returned",
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
       "unit=1@0+1\nfunction=0x08 Diagnostics@1+1\n"
       "sub-function=0x0000 Return Query Data@2+2\ndata=0xA537@4+2\n"},
      {"diagnostic register",
       {0x01, 0x08, 0x00, 0x02, 0x00, 0x00},
       {0x01, 0x08, 0x00, 0x02, 0x80, 0x01},
       "unit=1@0+1\nfunction=0x08 Diagnostics@1+1\n"
       "sub-function=0x0002 Return Diagnostic Register@2+2\ndiagnostic register=0x8001@4+2\n"},
      {"event counter",
       {0x01, 0x0B},
       {0x01, 0x0B, 0xFF, 0xFF, 0x01, 0x08},
       "unit=1@0+1\nfunction=0x0B Get Comm Event Counter@1+1\nstatus=0xFFFF busy@2+2\n"
       "event count=264@4+2\n"},
      {"event log",
       {0x01, 0x0C},
       {0x01, 0x0C, 0x08, 0x00, 0x00, 0x01, 0x08, 0x01, 0x21, 0x20, 0x00},
       "unit=1@0+1\nfunction=0x0C Get Comm Event Log@1+1\nbyte count=8@2+1\n"
       "status=0x0000 ready@3+2\nevent count=264@5+2\nmessage count=289@7+2\n"
       "event 0=0x20@9+1\nevent 1=0x00@10+1\n"},
      {"server ID",
       {0x01, 0x11},
       Concat({{0x01, 0x11, 0x05, 0xB4, 0xFF}, Text("LMB")}),
       "unit=1@0+1\nfunction=0x11 Report Server ID@1+1\nbyte count=5@2+1\nserver ID=0xB4@3+1\n"
       "run indicator=0xFF ON@4+1\nadditional data=\"LMB\"@5+3\n"},
      {"read file record",
       ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x06, 0x33, 0xCD, 0x00, 0x40},
       "unit=1@0+1\nfunction=0x14 Read File Record@1+1\nbyte count=12@2+1\n"
       "file 4 record 1 length=5@3+1\nfile 4 record 1 reference type=6@4+1\n"
       "file 4 record 1=3582 (0x0DFE)@5+2\nfile 4 record 2=32 (0x0020)@7+2\n"
       "file 3 record 9 length=5@9+1\nfile 3 record 9 reference type=6@10+1\n"
       "file 3 record 9=13261 (0x33CD)@11+2\nfile 3 record 10=64 (0x0040)@13+2\n"},
      {"write file record", ExampleWriteFile, ExampleWriteFile,
       "unit=1@0+1\nfunction=0x15 Write File Record@1+1\nrequest data length=13@2+1\n"
       "reference type=6@3+1\nfile number=4@4+2\nrecord number=7@6+2\nrecord length=3@8+2\n"
       "file 4 record 7=1711 (0x06AF)@10+2\nfile 4 record 8=1214 (0x04BE)@12+2\n"
       "file 4 record 9=4109 (0x100D)@14+2\n"},
      {"read/write",
       ExampleReadWrite,
       {0x01, 0x17, 0x04, 0x00, 0xFE, 0x0A, 0xCD},
       "unit=1@0+1\nfunction=0x17 Read/Write Multiple Registers@1+1\nbyte count=4@2+1\n"
       "register 3=254 (0x00FE)@3+2\nregister 4=2765 (0x0ACD)@5+2\n"},
      {"FIFO",
       {0x01, 0x18, 0x04, 0xDE},
       {0x01, 0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84},
       "unit=1@0+1\nfunction=0x18 Read FIFO Queue@1+1\nFIFO byte count=6@2+2\n"
       "FIFO count=2@4+2\nFIFO value 0=440 (0x01B8)@6+2\nFIFO value 1=4740 (0x1284)@8+2\n"},
      {"device identification",
       {0x01, 0x2B, 0x0E, 0x01, 0x00},
       DeviceIdExample,
       "unit=1@0+1\nfunction=0x2B Encapsulated Interface Transport@1+1\n"
       "MEI type=0x0E Read Device Identification@2+1\nread device ID code=1 basic@3+1\n"
       "conformity level=0x01@4+1\nmore follows=0x00 no@5+1\nnext object id=0x00@6+1\n"
       "number of objects=3@7+1\nobject 0x00 VendorName=\"Company identification\"@8+24\n"
       "object 0x01 ProductCode=\"Product code XX\"@32+17\n"
       "object 0x02 MajorMinorRevision=\"V2.11\"@49+7\n"},
      {"private object, more follows",
       {0x01, 0x2B, 0x0E, 0x03, 0x80},
       {0x01, 0x2B, 0x0E, 0x03, 0x83, 0xFF, 0x81, 0x01, 0x80, 0x02, 0x41, 0x00},
       "unit=1@0+1\nfunction=0x2B Encapsulated Interface Transport@1+1\n"
       "MEI type=0x0E Read Device Identification@2+1\nread device ID code=3 extended@3+1\n"
       "conformity level=0x83@4+1\nmore follows=0xFF yes@5+1\nnext object id=0x81@6+1\n"
       "number of objects=1@7+1\nobject 0x80=\"A\\x00\"@8+4\n"},
      {"cut short, and bytes past the layout",
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03},
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0xAA, 0xBB},
       "unit=1@0+1\nfunction=0x06 Write Single Register@1+1\naddress=1 (0x0001)@2+2\n"
       "value=3 (0x0003)@4+2\nextra bytes=AA BB@6+2\n"},
      {"a byte count with less after it",
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x02},
       {0x01, 0x03, 0x04, 0x00, 0x01, 0x00},
       "unit=1@0+1\nfunction=0x03 Read Holding Registers@1+1\nbyte count=4@2+1\n"
       "register 0=1 (0x0001)@3+2\nextra bytes=00@5+1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Fields(DecodeReply(c.request, c.reply)), c.fields);
  }
}

// Replies cut short or spoiled anywhere: fields stay within the bytes that came.
TEST(RequestsTest, DecodingAndCheckingStayWithinTheReply) {
  const Bytes pairs[][2] = {
      {ExampleReadFile,
       {0x01, 0x14, 0x0C, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x05, 0x06, 0x33, 0xCD, 0x00, 0x40}},
      {ExampleWriteFile, ExampleWriteFile},
      {ExampleReadWrite,
       {0x01, 0x17, 0x0C, 0x00, 0xFE, 0x0A, 0xCD, 0x00, 0x01, 0x00, 0x03, 0x00, 0x0D, 0x00, 0xFF}},
      {{0x01, 0x2B, 0x0E, 0x01, 0x00}, DeviceIdExample},
      {{0x01, 0x0C}, {0x01, 0x0C, 0x08, 0x00, 0x00, 0x01, 0x08, 0x01, 0x21, 0x20, 0x00}},
      {{0x01, 0x18, 0x04, 0xDE}, {0x01, 0x18, 0x00, 0x06, 0x00, 0x02, 0x01, 0xB8, 0x12, 0x84}},
      {{0x01, 0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x01, 0x03, 0xCD, 0x6B, 0x05}},
      {{0x01, 0x11}, {0x01, 0x11, 0x02, 0xB4, 0xFF}},
  };
  std::mt19937 random(7);
  for (const auto& pair : pairs) {
    const Bytes& request = pair[0];
    for (int round = 0; round < 300; ++round) {
      Bytes reply = pair[1];
      reply.resize(std::uniform_int_distribution<std::size_t>(0, reply.size())(random));
      if (!reply.empty() && round % 2 == 1) {
        const auto at = std::uniform_int_distribution<std::size_t>(0, reply.size() - 1)(random);
        reply[at] = static_cast<uint8_t>(random());
      }
      SCOPED_TRACE(testing::PrintToString(reply));
      for (const ReplyField& field : DecodeReply(request, reply)) {
        EXPECT_GE(field.Offset, 0);
        EXPECT_LE(field.Offset + field.Length, static_cast<int32_t>(reply.size()));
      }
      // Cut short only, a reply is never taken; a spoiled byte may be data.
      const bool spoiled = round % 2 == 1;
      const bool valid = IsValidReply(request, reply);
      if (!spoiled) {
        EXPECT_EQ(valid, reply.size() == pair[1].size());
      }
      const FrameSize size = MeasureReplyPdu(reply);
      if (size.status != FrameSize::Malformed) {
        EXPECT_LE(size.length, MaxUnitPduLength);
      }
    }
  }
}

TEST(RequestsTest, NamesFunctionsSubFunctionsAndObjects) {
  EXPECT_STREQ(FunctionName(1), "Read Coils");
  EXPECT_STREQ(FunctionName(8), "Diagnostics");
  EXPECT_STREQ(FunctionName(22), "Mask Write Register");
  EXPECT_STREQ(FunctionName(9), "");
  EXPECT_STREQ(DiagnosticsName(0), "Return Query Data");
  EXPECT_STREQ(DiagnosticsName(4), "Force Listen Only Mode");
  EXPECT_STREQ(DiagnosticsName(18), "Return Bus Character Overrun Count");
  EXPECT_STREQ(DiagnosticsName(19), "");
  EXPECT_STREQ(DeviceIdObjectName(0), "VendorName");
  EXPECT_STREQ(DeviceIdObjectName(6), "UserApplicationName");
  EXPECT_STREQ(DeviceIdObjectName(7), "");
  EXPECT_STREQ(DeviceIdObjectName(0x80), "");
}

// A regular identification in two rounds, as a device splits it.
TEST(RequestsTest, DeviceIdStreamAsksOnWhileMoreFollows) {
  DeviceIdStream stream(1, 2);
  EXPECT_EQ(stream.Request(), (Bytes{0x01, 0x2B, 0x0E, 0x02, 0x00}));
  EXPECT_EQ(stream.Take(Bytes{0x01, 0x2B, 0x0E, 0x02, 0x02, 0xFF, 0x02, 0x02, 0x00, 0x01, 0x41,
                              0x01, 0x01, 0x42}),
            DeviceIdStream::Reading);
  EXPECT_EQ(stream.Request(), (Bytes{0x01, 0x2B, 0x0E, 0x02, 0x02}));
  EXPECT_EQ(stream.Take(Bytes{0x01, 0x2B, 0x0E, 0x02, 0x02, 0x00, 0x00, 0x01, 0x02, 0x01, 0x43}),
            DeviceIdStream::Done);
  ASSERT_EQ(stream.Objects().size(), 3u);
  EXPECT_EQ(stream.Objects()[2].Id, 2);
  EXPECT_EQ(stream.Objects()[2].Value, "C");
  EXPECT_EQ(stream.Conformity(), 0x02);
  // Done stays done.
  EXPECT_EQ(stream.Take(Bytes{0x01, 0x2B}), DeviceIdStream::Done);
}

TEST(RequestsTest, DeviceIdStreamStopsADeviceThatNeverEnds) {
  // Each reply starts again at object 0 whatever was asked: the next id never advances.
  DeviceIdStream restarting(1, 3);
  const Bytes fromStart = {0x01, 0x2B, 0x0E, 0x03, 0x03, 0xFF, 0x01, 0x01, 0x00, 0x01, 0x41};
  EXPECT_EQ(restarting.Take(fromStart), DeviceIdStream::Reading);
  EXPECT_EQ(restarting.Take(fromStart), DeviceIdStream::Looping);
  EXPECT_EQ(restarting.Objects().size(), 2u);

  // One object a round, for ever: stopped after the rounds allowed.
  DeviceIdStream endless(1, 3, 4);
  int32_t rounds = 0;
  while (endless.Current() == DeviceIdStream::Reading && rounds < 100) {
    const uint8_t id = endless.Request()[4];
    endless.Take(Bytes{0x01, 0x2B, 0x0E, 0x03, 0x03, 0xFF, static_cast<uint8_t>(id + 1), 0x01, id,
                       0x01, 0x41});
    ++rounds;
  }
  EXPECT_EQ(endless.Current(), DeviceIdStream::Looping);
  EXPECT_EQ(rounds, 4);

  DeviceIdStream invalid(1, 1);
  EXPECT_EQ(invalid.Take(Bytes{0x01, 0xAB, 0x02}), DeviceIdStream::Invalid);
  DeviceIdStream badMore(1, 1);
  EXPECT_EQ(badMore.Take(Bytes{0x01, 0x2B, 0x0E, 0x01, 0x01, 0x01, 0x00, 0x00}),
            DeviceIdStream::Invalid);
}

}  // namespace
}  // namespace quelby
