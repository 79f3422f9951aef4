#include "protocol/identification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_bytes.h"
#include "protocol/ascii_framing.h"
#include "protocol/codec.h"
#include "protocol/rtu_framing.h"

namespace quelby {
namespace {

using test::Bytes;
using test::Concat;
using test::DeviceIdExample;
using test::Text;

TEST(IdentificationTest, RequestsAreTheDocumentedPdus) {
  EXPECT_EQ(ReportServerIdRequest(7), (Bytes{0x07, 0x11}));
  EXPECT_EQ(ReadDeviceIdRequest(1, BasicDeviceIdCode, 0), (Bytes{0x01, 0x2B, 0x0E, 0x01, 0x00}));
  // 0xF7 is 247, the highest address a single slave can have; code and object number are passed on
  // as the last two bytes.
  EXPECT_EQ(ReadDeviceIdRequest(0xF7, IndividualDeviceIdCode, 2),
            (Bytes{0xF7, 0x2B, 0x0E, 0x04, 0x02}));
}

TEST(IdentificationTest, ReportServerIdTakesExactlyTheCountedBytes) {
  // What libmodbus answers: its server ID 0xB4, run indicator ON, "LMB" and its version.
  const Bytes reply = Concat({{0x05, 0x11, 0x0A, 0xB4, 0xFF}, Text("LMB3.1.6")});
  // The count 0x0A covers the ID, the run indicator and eight characters. Unit, function and count
  // are stripped from the result.
  const auto data = DecodeReportServerId(5, reply);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Concat({{0xB4, 0xFF}, Text("LMB3.1.6")}));
  EXPECT_EQ(ServerIdText(*data), "B4 FF \"LMB3.1.6\"");

  // A count of 0 is a valid reply: the result holds a value, and that value is empty. Callers must
  // tell this from a refusal, which holds none.
  const Bytes empty = {0x05, 0x11, 0x00};
  ASSERT_TRUE(DecodeReportServerId(5, empty));
  EXPECT_TRUE(DecodeReportServerId(5, empty)->empty());

  // The count must match the remaining bytes exactly, so both one too many and one too few are
  // refused, as is a reply that ends before its count.
  struct Case {
    const char* what;
    Bytes reply;
  } const bad[] = {
      {"another unit", {0x06, 0x11, 0x01, 0xB4}},
      {"another function", {0x05, 0x03, 0x02, 0x00, 0x01}},
      {"count over the data", {0x05, 0x11, 0x03, 0xB4, 0xFF}},
      {"count under the data", {0x05, 0x11, 0x01, 0xB4, 0xFF}},
      {"no count", {0x05, 0x11}},
  };
  for (const Case& c : bad) EXPECT_FALSE(DecodeReportServerId(5, c.reply)) << c.what;
}

TEST(IdentificationTest, DeviceIdentificationObjectsAndTheirText) {
  // The eight header bytes end with conformity, more follows, next object and the number of
  // objects; then each object brings its number, its length and its characters.
  const auto reply = DecodeReadDeviceId(1, BasicDeviceIdCode, DeviceIdExample);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Conformity, 0x01);
  EXPECT_FALSE(reply->MoreFollows);
  ASSERT_EQ(reply->Objects.size(), 3u);
  EXPECT_EQ(reply->Objects[2].Id, 2);
  EXPECT_EQ(reply->Objects[2].Value, "V2.11");
  EXPECT_EQ(DeviceIdText(reply->Objects),
            "vendor \"Company identification\", product \"Product code XX\", revision \"V2.11\"");

  // A reply cut short by the device: more follows from object 2.
  const Bytes partial = {0x01, 0x2B, 0x0E, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00, 0x02, 'A', 'B'};
  const auto first = DecodeReadDeviceId(1, BasicDeviceIdCode, partial);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->MoreFollows);
  // The next object number counts only while more follows is set; it is where the following
  // request has to start.
  EXPECT_EQ(first->NextObjectId, 2);
  EXPECT_EQ(DeviceIdText(first->Objects), "vendor \"AB\"");

  // The length is given because the string holds a control character. Object 128 has no name and
  // is shown by its number, the quote is escaped and the byte 0x01 is written as \x01.
  EXPECT_EQ(DeviceIdText({{0x80, std::string("a\"\x01", 3)}}), "object 128 \"a\\\"\\x01\"");
}

TEST(IdentificationTest, DeviceIdentificationRefusesWhatDoesNotAddUp) {
  // Works on a copy with one byte replaced, so each row breaks a single rule and the shared
  // example stays intact.
  auto with = [](std::size_t at, uint8_t value) {
    Bytes reply = DeviceIdExample;
    reply[at] = value;
    return reply;
  };
  Bytes trailing = DeviceIdExample;
  trailing.push_back(0x00);
  // Without its last byte the third object announces 5 characters and only 4 are left.
  const Bytes cut(DeviceIdExample.begin(), DeviceIdExample.end() - 1);
  struct Case {
    const char* what;
    Bytes reply;
  } const bad[] = {
      {"another unit", with(0, 0x02)},
      {"another MEI type", with(2, 0x0D)},
      {"another code", with(3, 0x02)},
      {"more follows neither 00 nor FF", with(5, 0x01)},
      {"more objects announced than sent", with(7, 0x04)},
      {"fewer objects announced than sent", with(7, 0x02)},
      {"an object longer than the reply", cut},
      {"bytes after the last object", trailing},
      {"header only in part", Bytes(DeviceIdExample.begin(), DeviceIdExample.begin() + 7)},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(DecodeReadDeviceId(1, BasicDeviceIdCode, c.reply)) << c.what;
  }
}

TEST(IdentificationTest, ServerIdText) {
  // Only a printable run that reaches the last byte is shown as text. In 01 61 02 the letter is
  // followed by 02 and stays hexadecimal, and 0x51 stays so too, though it is a letter, because
  // 0xFF follows it.
  struct Case {
    Bytes data;
    const char* text;
  } const cases[] = {
      {{0x51, 0xFF}, "51 FF"},  // text only where it runs to the end
      {Concat({{0x51, 0xFF}, Text("Quelby")}), "51 FF \"Quelby\""},
      {{0x00, 0xFF}, "00 FF"},
      {{}, ""},
      {Concat({{0x01}, Text("a\"b")}), "01 \"a\\\"b\""},
      {{0x01, 'a', 0x02}, "01 61 02"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerIdText(c.data), c.text);
}

// The RTU framing measures the replies from their first bytes, as they arrive.
TEST(IdentificationTest, RtuFramingMeasuresIdentificationReplies) {
  const RtuFraming rtu;
  auto withCrc = [](Bytes unitPdu) {
    // The length is taken before the resize: the CRC covers just these bytes and goes into the two
    // added behind them.
    int32_t length = static_cast<int32_t>(unitPdu.size());
    unitPdu.resize(unitPdu.size() + 2);
    AppendCrc(unitPdu.data(), length);
    return unitPdu;
  };
  for (const Bytes& frame : {withCrc(DeviceIdExample), withCrc({0x01, 0x11, 0x02, 0xB4, 0xFF})}) {
    // Tries every incomplete start of the frame, the empty one included, so a cut inside an object
    // or between two objects is covered as well.
    for (std::size_t have = 0; have < frame.size(); ++have) {
      const FrameSize size = rtu.MeasureReply(std::span(frame).first(have));
      ASSERT_NE(size.status, FrameSize::Malformed) << have;
      // Never asks past the frame's end, and knows it once it is whole.
      ASSERT_LE(size.length, static_cast<int32_t>(frame.size())) << have;
      // A receiver reads until it has the length asked for. Were that no more than it already has,
      // it would never get further.
      if (size.status == FrameSize::NeedMore) {
        ASSERT_GT(size.length, int32_t(have)) << have;
      }
    }
    const FrameSize whole = rtu.MeasureReply(frame);
    EXPECT_EQ(whole.status, FrameSize::Complete);
    EXPECT_EQ(whole.length, static_cast<int32_t>(frame.size()));
    // RTU bytes need no conversion, so an empty scratch buffer is enough here, unlike for ASCII.
    const Unwrapped unwrapped = rtu.Unwrap(frame, {});
    EXPECT_TRUE(unwrapped.intact);
  }
  EXPECT_EQ(rtu.MeasureReply(Bytes{0x01, 0x2B, 0x0D}).status, FrameSize::Malformed);
  // 255 objects of 255 bytes cannot fit a frame.
  EXPECT_EQ(rtu.MeasureReply(Bytes{0x01, 0x2B, 0x0E, 1, 1, 0, 0, 0xFF, 0, 0xFF}).status,
            FrameSize::Malformed);

  // ASCII: the line's end tells.
  const AsciiFraming ascii;
  uint8_t adu[MaxAduLength];
  const Bytes serverId = {0x01, 0x11, 0x02, 0xB4, 0xFF};
  const int32_t length = ascii.Wrap(serverId, 0, adu);
  // Seven characters are the colon, unit, function and byte count. The length could be worked out
  // from them, 1 + 2 * (5 + 1) + 2 = 15, yet only the line end completes an ASCII frame.
  const FrameSize part = ascii.MeasureReply(std::span<const uint8_t>(adu, 7));
  EXPECT_EQ(part.status, FrameSize::NeedMore);
  const FrameSize whole = ascii.MeasureReply(std::span<const uint8_t>(adu, length));
  EXPECT_EQ(whole.status, FrameSize::Complete);
  EXPECT_EQ(whole.length, length);
}

}  // namespace
}  // namespace quelby
