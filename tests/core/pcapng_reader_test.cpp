// Captures read back into frames, and the answers a recording gives.
#include "traffic/pcapng_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "traffic/answer_book.h"
#include "traffic/pcapng_file.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes WithCrc(Bytes frame) {
  const uint16_t crc = CalcCrc16(frame.data(), static_cast<int32_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}
FrameRecord::WallTime At(int64_t micros) { return FrameRecord::WallTime(microseconds(micros)); }

constexpr auto Sent = FrameDirection::Sent;
constexpr auto Received = FrameDirection::Received;

// A TCP link (handshake, two exchanges, close), an RTU line, an ASCII line and a UDP link, by
// the program's own encoder.
Bytes OwnCapture() {
  PcapngEncoder encoder;
  Bytes out;
  encoder.BeginSection(out);
  encoder.Describe(1, {"127.0.0.1:1502", "Modbus TCP", CaptureCarrier::Stream, FrameFormat::Rtu,
                       "127.0.0.1", 1502});
  encoder.Describe(
      2, {"/dev/ttyUSB0 19200", "Modbus RTU", CaptureCarrier::Serial, FrameFormat::Rtu, "", 0});
  encoder.Describe(
      3, {"/dev/ttyUSB1 9600", "Modbus ASCII", CaptureCarrier::Serial, FrameFormat::Ascii, "", 0});
  encoder.Describe(
      4, {"[::1]:502", "Modbus UDP", CaptureCarrier::Datagram, FrameFormat::Rtu, "::1", 502});
  const auto time = [](int64_t micros) {
    return std::chrono::system_clock::time_point(microseconds(micros));
  };
  encoder.Event(
      {1, LinkEventKind::Connected, "127.0.0.1:1502", time(1000), "127.0.0.1", 1502, 40000}, out);
  encoder.Frame(1, At(2000), Sent, Hex("00 07 00 00 00 06 11 03 00 10 00 01"), 0, out);
  encoder.Frame(1, At(2500), Received, Hex("00 07 00 00 00 05 11 03 02 12 34"), 0, out);
  encoder.Frame(2, At(3000), Sent, Hex("01 03 00 00 00 02 C4 0B"), 0, out);
  encoder.Frame(2, At(3100), Received, WithCrc(Hex("01 03 04 00 0A 00 0B")), 0, out);
  encoder.Frame(2, At(3200), Received, Hex("01 03 04 00 0A 00 0B 00 00"), 0, out);  // bad CRC
  encoder.Frame(3, At(4000), Sent, Text(":010300000002FA\r\n"), 0, out);
  encoder.Frame(4, At(5000), Sent, Hex("00 09 00 00 00 06 02 04 00 00 00 01"), 0, out);
  encoder.Frame(4, At(5750), Received, Hex("00 09 00 00 00 05 02 04 02 00 2A"), 0, out);
  encoder.Frame(1, At(6000), Sent, Hex("00 08 00 00 00 06 11 03 00 10 00 01"), 0, out);
  encoder.Frame(1, At(6400), Received, Hex("00 08 00 00 00 05 11 03 02 56 78"), 0, out);
  encoder.Event({1, LinkEventKind::ClosedByUs, "Disconnect", time(7000), "", 0, 0}, out);
  return out;
}

struct Expected {
  uint32_t interface;
  FrameDirection direction;
  int64_t micros;
  std::string unitPdu;
  std::optional<uint16_t> transaction;
};

void ExpectFrames(const CaptureContents& got, const std::vector<Expected>& expected) {
  ASSERT_EQ(got.Frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const CapturedFrame& frame = got.Frames[i];
    EXPECT_EQ(frame.Interface, expected[i].interface);
    EXPECT_EQ(frame.Direction, expected[i].direction);
    EXPECT_EQ(frame.Time, At(expected[i].micros));
    EXPECT_EQ(frame.UnitPdu, Hex(expected[i].unitPdu));
    EXPECT_EQ(frame.TransactionId, expected[i].transaction);
  }
}

const std::vector<Expected> OwnFrames = {
    {0, Sent, 2000, "11 03 00 10 00 01", 7},
    {0, Received, 2500, "11 03 02 12 34", 7},
    {1, Sent, 3000, "01 03 00 00 00 02", std::nullopt},
    {1, Received, 3100, "01 03 04 00 0A 00 0B", std::nullopt},
    {2, Sent, 4000, "01 03 00 00 00 02", std::nullopt},
    {3, Sent, 5000, "02 04 00 00 00 01", 9},
    {3, Received, 5750, "02 04 02 00 2A", 9},
    {0, Sent, 6000, "11 03 00 10 00 01", 8},
    {0, Received, 6400, "11 03 02 56 78", 8},
};

TEST(PcapngReaderTest, ReadsBackWhatTheWriterWrote) {
  std::string pattern = (fs::temp_directory_path() / "quelby-pcapng-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "traffic.pcapng";
  {
    PcapngWriter writer(file.string());
    writer.Describe(
        9, {"/dev/ttyS0 9600", "Modbus RTU", CaptureCarrier::Serial, FrameFormat::Rtu, "", 0});
    writer.Frame(9, At(100), Sent, Hex("01 03 00 00 00 02 C4 0B"));
    writer.Close();
  }
  CaptureContents got = ReadPcapngFile(file.string());
  fs::remove_all(pattern);
  EXPECT_EQ(got.Error, "");
  ASSERT_EQ(got.Interfaces.size(), 1u);
  EXPECT_EQ(got.Interfaces[0].Name, "/dev/ttyS0 9600");
  EXPECT_EQ(got.Interfaces[0].Description, "Modbus RTU");
  ExpectFrames(got, {{0, Sent, 100, "01 03 00 00 00 02", std::nullopt}});

  got = ReadPcapng(OwnCapture());
  EXPECT_EQ(got.Error, "");
  ASSERT_EQ(got.Interfaces.size(), 4u);
  EXPECT_EQ(got.Interfaces[0].LinkType, LinktypeRaw);
  EXPECT_EQ(got.Interfaces[2].LinkType, LinktypeWiresharkUpperPdu);
  EXPECT_EQ(got.Interfaces[2].Description, "Modbus ASCII");
  ExpectFrames(got, OwnFrames);
  EXPECT_EQ(got.Skipped, 7u);  // three packets to open the stream, three to close it, a bad CRC

  Bytes twice = OwnCapture();
  const Bytes again = OwnCapture();
  twice.insert(twice.end(), again.begin(), again.end());
  got = ReadPcapng(twice);
  ASSERT_EQ(got.Frames.size(), 2 * OwnFrames.size());
  EXPECT_EQ(got.Frames[OwnFrames.size()].Interface, 4u);
}

// Blocks laid out by hand, by another program's rules: big-endian, nanosecond time stamps,
// packets without epb_flags (the direction from the ports), an interface of a link type that
// holds no Modbus, an unknown block, Modbus TCP in one segment with two ADUs.
TEST(PcapngReaderTest, ReadsAForeignCapture) {
  const Bytes file = Hex(
      // Section header, big-endian: type, length 28, magic, version 1.0, length -1, length.
      "0A 0D 0D 0A 00 00 00 1C 1A 2B 3C 4D 00 01 00 00 FF FF FF FF FF FF FF FF 00 00 00 1C "
      // Interface: Ethernet (skipped), length 20.
      "00 00 00 01 00 00 00 14 00 01 00 00 00 00 FF FF 00 00 00 14 "
      // Interface: raw IP, if_tsresol 9, end of options; length 32.
      "00 00 00 01 00 00 00 20 00 65 00 00 00 00 FF FF 00 09 00 01 09 00 00 00 00 00 00 00 "
      "00 00 00 20 "
      // A custom block of 16 bytes, passed over.
      "00 00 0B AD 00 00 00 10 DE AD BE EF 00 00 00 10 "
      // Packet on interface 1 at 1.5 ms (1500000 ns): IPv4/TCP 40000 -> 502, two requests.
      "00 00 00 06 00 00 00 60 00 00 00 01 00 00 00 00 00 16 E3 60 00 00 00 40 00 00 00 40 "
      "45 00 00 40 00 00 40 00 40 06 00 00 7F 00 00 01 7F 00 00 01 "
      "9C 40 01 F6 00 00 00 00 00 00 00 00 50 18 FF FF 00 00 00 00 "
      "00 01 00 00 00 06 05 03 00 00 00 01 00 02 00 00 00 06 05 01 00 08 00 10 "
      "00 00 00 60 "
      // Packet on interface 1 at 2 ms: IPv4/TCP 502 -> 40000, the first reply.
      "00 00 00 06 00 00 00 54 00 00 00 01 00 00 00 00 00 1E 84 80 00 00 00 33 00 00 00 33 "
      "45 00 00 33 00 00 40 00 40 06 00 00 7F 00 00 01 7F 00 00 01 "
      "01 F6 9C 40 00 00 00 00 00 00 00 00 50 18 FF FF 00 00 00 00 "
      "00 01 00 00 00 05 05 03 02 00 63 00 "
      "00 00 00 54 "
      // Packet on interface 0 (Ethernet): skipped.
      "00 00 00 06 00 00 00 24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 04 "
      "AA BB CC DD 00 00 00 24");
  const CaptureContents got = ReadPcapng(file);
  EXPECT_EQ(got.Error, "");
  ASSERT_EQ(got.Interfaces.size(), 2u);
  EXPECT_EQ(got.Interfaces[1].LinkType, 101);
  ExpectFrames(got, {{1, Sent, 1500, "05 03 00 00 00 01", 1},
                     {1, Sent, 1500, "05 01 00 08 00 10", 2},
                     {1, Received, 2000, "05 03 02 00 63", 1}});
  EXPECT_EQ(got.Skipped, 1u);
}

TEST(PcapngReaderTest, ABrokenFileGivesAnError) {
  const Bytes good = OwnCapture();
  const auto at32 = [](Bytes bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
  };
  const uint32_t shb = good[4] | good[5] << 8;  // the section header's length
  const std::size_t idb = shb, packet = shb + (good[idb + 4] | good[idb + 5] << 8);
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a wrong magic", at32(good, 8, 0x12345678), "not a pcapng file (a wrong byte-order magic"},
      {"no section header", Bytes(good.begin() + shb, good.end()), "not a pcapng file (no section"},
      {"a length past the end", at32(good, idb + 4, static_cast<uint32_t>(good.size())),
       "a block's length ("},
      {"a huge length", at32(good, packet + 4, 0xFFFFFFF0), "a block's length (4294967280)"},
      {"lengths that differ", at32(good, idb + 4, 40), "a block's lengths differ"},
      {"a packet past its block", at32(good, packet + 20, 0x7FFFFFFF), "a packet runs past"},
      {"an interface not described", at32(good, packet + 8, 7), "a packet of an interface"},
      {"a block cut short", Bytes(good.begin(), good.begin() + shb + 6), "a block is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadPcapng(c.file).Error.substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(ReadPcapngFile("no such directory/traffic.pcapng").Error.substr(0, 11), "cannot open");

  // Cut anywhere, a file gives the frames of its whole blocks, and an error unless it was cut
  // between blocks.
  std::vector<bool> between(good.size());
  for (std::size_t at = 0; at < good.size(); at += good[at + 4] | good[at + 5] << 8) {
    between[at] = true;
  }
  const CaptureContents whole = ReadPcapng(good);
  for (std::size_t size = 1; size < good.size(); ++size) {
    const CaptureContents got = ReadPcapng(std::span(good).first(size));
    ASSERT_EQ(got.Error.empty(), bool(between[size])) << size;
    ASSERT_LE(got.Frames.size(), whole.Frames.size());
    for (std::size_t i = 0; i < got.Frames.size(); ++i) {
      ASSERT_EQ(got.Frames[i].UnitPdu, whole.Frames[i].UnitPdu) << size;
    }
  }
}

TEST(AnswerBookTest, AnswersAsTheRecordingDid) {
  AnswerBook book = AnswerBook::FromFrames(ReadPcapng(OwnCapture()).Frames);
  // The TCP link's two exchanges, the RTU one, the UDP one; the ASCII request had no reply.
  EXPECT_EQ(book.Answers(), 4u);
  EXPECT_EQ(book.Requests(), 3u);

  const Bytes request = Hex("11 03 00 10 00 01");
  const RecordedAnswer* latest = book.Answer(request, ReplayOrder::Latest);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->UnitPdu, Hex("11 03 02 56 78"));
  EXPECT_EQ(latest->ResponseTime, microseconds(400));
  EXPECT_EQ(book.Answer(request, ReplayOrder::Latest), latest);

  // In order, starting over after the last.
  for (const char* expected : {"11 03 02 12 34", "11 03 02 56 78", "11 03 02 12 34"}) {
    const RecordedAnswer* answer = book.Answer(request, ReplayOrder::InOrder);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->UnitPdu, Hex(expected));
  }
  const RecordedAnswer* udp = book.Answer(Hex("02 04 00 00 00 01"), ReplayOrder::InOrder);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->ResponseTime, microseconds(750));

  // Never seen: another unit, address, quantity or function, or no request at all.
  for (const char* unseen : {"12 03 00 10 00 01", "11 03 00 11 00 01", "11 03 00 10 00 02",
                             "11 04 00 10 00 01", "11", ""}) {
    SCOPED_TRACE(unseen);
    EXPECT_EQ(book.Answer(Hex(unseen), ReplayOrder::Latest), nullptr);
  }
}

TEST(AnswerBookTest, PairsEachRequestWithItsOwnReply) {
  const auto frame = [](uint32_t interface, FrameDirection direction, int64_t micros,
                        const char* unitPdu, std::optional<uint16_t> transaction = {}) {
    return CapturedFrame{interface, direction, At(micros), Hex(unitPdu), transaction};
  };
  const int64_t earliest = std::numeric_limits<int64_t>::min() + 5;
  const std::vector<CapturedFrame> frames = {
      frame(0, Sent, 100, "01 03 00 00 00 01"),  // no reply: the next request comes first
      frame(0, Sent, 200, "01 03 00 05 00 01"),
      frame(1, Received, 210, "01 03 02 00 09"),  // another connection's
      frame(0, Received, 230, "02 03 02 00 08"),  // another unit's
      frame(0, Received, 250, "01 03 02 00 07"),
      frame(0, Received, 260, "01 03 02 00 06"),  // a second reply: no request left
      frame(2, Sent, 300, "01 04 00 00 00 01", 3),
      frame(2, Received, 310, "01 04 02 00 01", 4),  // another transaction's
      frame(2, Received, 290, "01 04 02 00 02", 3),  // stamped before its request
      frame(3, Sent, earliest, "01 02 00 00 00 01"),
      frame(3, Received, 5, "01 02 01 01"),
  };
  AnswerBook book = AnswerBook::FromFrames(frames);
  EXPECT_EQ(book.Answers(), 3u);
  EXPECT_EQ(book.Answer(Hex("01 03 00 00 00 01"), ReplayOrder::Latest), nullptr);
  struct Case {
    const char* request;
    const char* reply;
    int64_t micros;
  };
  const Case cases[] = {{"01 03 00 05 00 01", "01 03 02 00 07", 50},
                        {"01 04 00 00 00 01", "01 04 02 00 02", 0},
                        {"01 02 00 00 00 01", "01 02 01 01", std::numeric_limits<int64_t>::max()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const RecordedAnswer* answer = book.Answer(Hex(c.request), ReplayOrder::Latest);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->UnitPdu, Hex(c.reply));
    EXPECT_EQ(answer->ResponseTime, microseconds(c.micros));
  }
}

TEST(AnswerBookTest, KnowsARequestByWhatDecidesItsAnswer) {
  struct Case {
    const char* request;
    const char* key;
  };
  const Case cases[] = {
      {"01 01 00 13 00 25", "01 01 00 13 00 25"},
      {"01 10 00 01 00 02 04 00 0A 01 02", "01 10 00 01 00 02"},
      {"01 0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A"},
      {"01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", "01 17 00 03 00 06"},
      {"01 06 00 01 00 03", "01 06 00 01 00 03"},  // the echo holds the value
      {"01 05 00 AC FF 00", "01 05 00 AC FF 00"},
      {"01 2B 0E 01 00", "01 2B 0E 01 00"},
      {"01 08 00 00 A5 37", "01 08 00 00 A5 37"},
      {"01 03 00 01", "01 03 00 01"},  // too short for a range: as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(AnswerKey(Hex(c.request)), Hex(c.key));
  }

  // Writes of other values get the recorded answer of the same range.
  AnswerBook book;
  book.Add(Hex("01 10 00 01 00 02 04 00 0A 01 02"), {Hex("01 10 00 01 00 02"), microseconds(5)});
  book.Add(Hex("01 06 00 01 00 03"), {Hex("01 06 00 01 00 03"), microseconds(5)});
  EXPECT_NE(book.Answer(Hex("01 10 00 01 00 02 04 FF FF FF FF"), ReplayOrder::Latest), nullptr);
  EXPECT_EQ(book.Answer(Hex("01 06 00 01 00 04"), ReplayOrder::Latest), nullptr);
}

}  // namespace
}  // namespace quelby
