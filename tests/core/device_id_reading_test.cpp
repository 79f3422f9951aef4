// Reading a slave's identification as a sequence of requests: canned replies in, the requests
// the reading asks and the report it gives out. The frames are written out by hand from the
// layout of the Modbus application protocol.
#include "protocol/device_id_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_bytes.h"
#include "protocol/results.h"

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Hex;

// What the slave is asked and how the exchange ends.
struct Exchange {
  Exchange(Bytes request, int32_t result, Bytes reply, std::string error = {})
      : Request(std::move(request)),
        Result(result),
        Reply(std::move(reply)),
        Error(std::move(error)) {}
  Bytes Request;
  int32_t Result;
  Bytes Reply;
  std::string Error;
};

// Drives a reading of `unit` through `exchanges`; it must ask exactly these, in order, and end.
DeviceIdReport Read(uint8_t unit, const std::vector<Exchange>& exchanges) {
  DeviceIdReading reading(unit);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const std::optional<Bytes> request = reading.Next();
    EXPECT_TRUE(request.has_value()) << "ended before exchange " << i;
    if (!request) break;
    EXPECT_EQ(*request, exchanges[i].Request) << "exchange " << i;
    reading.Take(exchanges[i].Result, exchanges[i].Reply, exchanges[i].Error);
  }
  EXPECT_TRUE(reading.Done());
  EXPECT_FALSE(reading.Next().has_value());
  return reading.Report();
}

const Exchange Timeout17{{0x01, 0x11}, ReplyTimeout, {}, "Modbus message timeout"};

TEST(DeviceIdReadingTest, StreamOverTwoRepliesThenRefusedCategoriesAndServerId) {
  const DeviceIdReport report = Read(
      1, {{{0x01, 0x2B, 0x0E, 0x01, 0x00},
           ReplyOk,
           Hex("01 2B 0E 01 81 FF 02 02 00 06 'Quelby' 01 05 'QDEMO'")},
          {{0x01, 0x2B, 0x0E, 0x01, 0x02}, ReplyOk, Hex("01 2B 0E 01 81 00 00 01 02 04 '1.2' 01")},
          {{0x01, 0x2B, 0x0E, 0x02, 0x00},
           ExceptionResult(2),
           {0x01, 0xAB, 0x02},
           "Modbus exception 2: Illegal data address"},
          {{0x01, 0x2B, 0x0E, 0x03, 0x00}, ExceptionResult(3), {0x01, 0xAB, 0x03}, ""},
          {{0x01, 0x11}, ReplyOk, Hex("01 11 08 2A FF 'QDEMO1'")}});
  EXPECT_EQ(DeviceIdReportText(report, "Unit 1 on Connection 1"),
            "Unit 1 on Connection 1\n"
            "Conformity level: 0x81 (basic, individual access too)\n"
            "\n"
            "Id    Name                  Value\n"
            "0x00  VendorName            \"Quelby\"\n"
            "0x01  ProductCode           \"QDEMO\"\n"
            "0x02  MajorMinorRevision    \"1.2\\x01\"\n"
            "\n"
            "Server ID: 2A FF \"QDEMO1\"\n"
            "Run indicator: ON\n"
            "\n"
            "Requests:\n"
            "Basic from object 0x00: 2 objects, more follows from 0x02\n"
            "Basic from object 0x02: 1 object\n"
            "Regular from object 0x00: Modbus exception 2: Illegal data address\n"
            "Extended from object 0x00: Modbus exception 3: Illegal data value\n"
            "Report server ID: 8 bytes\n");
  ASSERT_EQ(report.Steps.size(), 5u);
  EXPECT_TRUE(report.Steps[1].Ok);
  EXPECT_FALSE(report.Steps[2].Ok);
}

TEST(DeviceIdReadingTest, RegularAndExtendedStreamsAddTheirObjects) {
  // Each code's stream starts at the first object: what an earlier code gave again is kept once.
  const DeviceIdReport report = Read(
      5, {{{0x05, 0x2B, 0x0E, 0x01, 0x00}, ReplyOk, Hex("05 2B 0E 01 03 00 00 01 00 01 'V'")},
          {{0x05, 0x2B, 0x0E, 0x02, 0x00}, ReplyOk, Hex("05 2B 0E 02 03 00 00 02 03 01 'u' 06 00")},
          {{0x05, 0x2B, 0x0E, 0x03, 0x00},
           ReplyOk,
           Hex("05 2B 0E 03 03 00 00 02 00 01 'V' 80 02 00 FF")},
          {{0x05, 0x11}, ExceptionResult(1), {0x05, 0x91, 0x01}, ""}});
  const std::map<uint8_t, std::string> objects{
      {0x00, "V"}, {0x03, "u"}, {0x06, ""}, {0x80, std::string("\0\xFF", 2)}};
  EXPECT_EQ(report.Objects, objects);
  EXPECT_EQ(report.Conformity, 0x03);
  EXPECT_FALSE(report.ServerId.has_value());
  EXPECT_EQ(report.Steps.back().Text, "Modbus exception 1: Illegal function");
  const std::string text = DeviceIdReportText(report, "t");
  EXPECT_NE(text.find("0x06  UserApplicationName   \"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0x80  Private object 0x80   \"\\x00\\xFF\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nServer ID: none\n"), std::string::npos) << text;
}

TEST(DeviceIdReadingTest, AStreamThatDoesNotMoveOnIsStopped) {
  // The second reply says more follows from the object just asked: it is not asked again.
  const DeviceIdReport report =
      Read(1, {{{0x01, 0x2B, 0x0E, 0x01, 0x00}, ReplyOk, Hex("01 2B 0E 01 01 FF 01 01 00 01 'V'")},
               {{0x01, 0x2B, 0x0E, 0x01, 0x01}, ReplyOk, Hex("01 2B 0E 01 01 FF 01 01 01 01 'P'")},
               // Illegal function: the other categories are not asked.
               {{0x01, 0x2B, 0x0E, 0x02, 0x00}, ExceptionResult(1), {0x01, 0xAB, 0x01}, ""},
               Timeout17});
  ASSERT_EQ(report.Steps.size(), 4u);
  EXPECT_FALSE(report.Steps[1].Ok);
  EXPECT_EQ(report.Steps[1].Text, "invalid reply: next object id 0x01 (expected above 0x01)");
  EXPECT_EQ(report.Objects.size(), 1u);
  EXPECT_EQ(report.Steps[3].Text, "Modbus message timeout");

  // A device whose stream moves on by one object a reply and never ends is stopped after a
  // bounded number of replies, with what it gave.
  std::vector<Exchange> endless;
  for (uint8_t id = 0; id < 32; ++id) {
    const auto next = static_cast<uint8_t>(id + 1);
    endless.push_back({{0x01, 0x2B, 0x0E, 0x01, id},
                       ReplyOk,
                       {0x01, 0x2B, 0x0E, 0x01, 0x01, 0xFF, next, 0x01, id, 0x01, 'x'}});
  }
  endless.push_back({{0x01, 0x2B, 0x0E, 0x02, 0x00}, ReplyTimeout, {}, ""});
  endless.push_back({{0x01, 0x2B, 0x0E, 0x03, 0x00}, ReplyTimeout, {}, ""});
  endless.push_back(Timeout17);
  const DeviceIdReport stopped = Read(1, endless);
  EXPECT_EQ(stopped.Objects.size(), 32u);
  EXPECT_TRUE(stopped.Steps[30].Ok);
  EXPECT_FALSE(stopped.Steps[31].Ok);
  EXPECT_EQ(stopped.Steps[31].Text,
            "1 object, more follows: stopped, the device goes no further than 0x1F");
}

TEST(DeviceIdReadingTest, FailuresAndInvalidRepliesEndWhatTheyMust) {
  const DeviceIdReport report =
      Read(1, {{{0x01, 0x2B, 0x0E, 0x01, 0x00},
                ReplyOk,
                // The code echoed is 2, not the 1 asked.
                {0x01, 0x2B, 0x0E, 0x02, 0x01, 0x00, 0x00, 0x00}},
               {{0x01, 0x2B, 0x0E, 0x02, 0x00}, LinkDown, {}, "No connection to 127.0.0.1:1502"}});
  ASSERT_EQ(report.Steps.size(), 2u);
  EXPECT_EQ(report.Steps[0].Text, "invalid reply: wrong echo");
  EXPECT_EQ(report.Steps[1].Text, "No connection to 127.0.0.1:1502");
  EXPECT_FALSE(report.Conformity.has_value());

  // A slave silent to the basic objects is not asked for the others.
  const DeviceIdReport silent =
      Read(1, {{{0x01, 0x2B, 0x0E, 0x01, 0x00}, ReplyTimeout, {}, ""}, Timeout17});
  EXPECT_EQ(silent.Steps.size(), 2u);
}

TEST(DeviceIdReadingTest, NamesAndIndicators) {
  const std::pair<uint8_t, const char*> names[] = {
      {0x00, "VendorName"},           {0x06, "UserApplicationName"}, {0x07, "Reserved object 0x07"},
      {0x7F, "Reserved object 0x7F"}, {0x80, "Private object 0x80"}, {0xFF, "Private object 0xFF"}};
  for (const auto& [id, name] : names) EXPECT_EQ(DeviceIdObjectLabel(id), name) << int(id);
  const std::pair<uint8_t, const char*> levels[] = {
      {0x01, "0x01 (basic)"},
      {0x02, "0x02 (regular)"},
      {0x83, "0x83 (extended, individual access too)"},
      {0x00, "0x00 (unknown)"},
      {0x8A, "0x8A (unknown)"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(ConformityText(level), text) << int(level);
  const std::pair<Bytes, const char*> runs[] = {
      {{0x01, 0xFF, 'x'}, "ON"}, {{0x01, 0x00}, "OFF"}, {{0x01, 0x05}, ""}, {{0x01}, ""}};
  for (const auto& [data, text] : runs) EXPECT_EQ(RunIndicatorText(data), text);
}

}  // namespace
}  // namespace quelby
