#include "traffic/frame_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelby {
namespace {

using Bytes = std::vector<uint8_t>;

// "01 03 00 64" as bytes; a text starting with ':' is an ASCII frame, taken as its characters
// with CR LF added.
Bytes Frame(const std::string& text) {
  if (!text.empty() && text[0] == ':') {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
    return bytes;
  }
  Bytes bytes;
  // Each byte takes three characters, two digits and a space, and the bound lets the last pair do
  // without its space: "01 03" is read at 0 and 3. An empty text gives an empty frame.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// RTU CRCs and ASCII LRCs below were computed in Python from the definitions of the Modbus over
// Serial Line guide, independently of our codec. Among them: the common read
// 01 03 00 00 00 0A C5 CD, that guide's ASCII example :F7031389000A60 and
// libmodbus's exception reply 01 83 02 C0 F1.
struct RequestCase {
  // One request and what its summary should say. A unit or function of -1 means that it could not
  // be taken from the frame.
  FrameFormat framing;
  const char* frame;
  const char* text;
  FrameCheck check;
  int unit, function;
};
const RequestCase RequestCases[] = {
    {FrameFormat::Rtu, "01 03 00 00 00 0A C5 CD", "read holding 0 ×10", FrameCheck::Ok, 1, 3},
    {FrameFormat::Rtu, "01 03 00 64 00 0A 84 12", "read holding 100 ×10", FrameCheck::Ok, 1, 3},
    {FrameFormat::Rtu, "01 01 00 00 00 0A BC 0D", "read coils 0 ×10", FrameCheck::Ok, 1, 1},
    {FrameFormat::Rtu, "01 02 00 00 00 10 79 C6", "read inputs 0 ×16", FrameCheck::Ok, 1, 2},
    {FrameFormat::Rtu, "01 04 00 64 00 02 30 14", "read input-registers 100 ×2", FrameCheck::Ok, 1,
     4},
    {FrameFormat::Rtu, "11 05 00 13 FF 00 7F 6F", "write coil 19 on", FrameCheck::Ok, 17, 5},
    {FrameFormat::Rtu, "11 05 00 13 12 34 33 E8", "write coil 19 invalid value 0x1234",
     FrameCheck::BadFrame, 17, 5},
    {FrameFormat::Rtu, "01 06 00 0A 12 34 A4 BF", "write register 10 = 4660", FrameCheck::Ok, 1, 6},
    {FrameFormat::Rtu, "01 10 00 0A 00 02 04 00 01 00 02 A3 D1", "write registers 10 ×2",
     FrameCheck::Ok, 1, 16},
    {FrameFormat::Rtu, "01 0F 00 00 00 10 02 FF 00 A3 D0", "write coils 0 ×16", FrameCheck::Ok, 1,
     15},
    // The mask write of the Modbus application protocol's example; one cut before its OR mask.
    {FrameFormat::Rtu, "01 16 00 04 00 F2 00 25 67 EE",
     "mask write register 4 and 0x00F2 or 0x0025", FrameCheck::Ok, 1, 22},
    {FrameFormat::Rtu, "01 16 00 04 00 F2 88 4D", "bad length", FrameCheck::BadLength, 1, 22},
    // Identification, and another encapsulated interface.
    {FrameFormat::Rtu, "01 2B 0E 01 00 70 77", "read device identification", FrameCheck::Ok, 1,
     0x2B},
    {FrameFormat::Rtu, "01 11 C0 2C", "report server ID", FrameCheck::Ok, 1, 0x11},
    {FrameFormat::Rtu, "01 2B 0D 01 00 80 77", "encapsulated interface, MEI type 13",
     FrameCheck::Ok, 1, 0x2B},
    // The other public functions; 20 and 23 are the application protocol's own examples.
    {FrameFormat::Tcp, "00 07 00 00 00 02 01 07", "read exception status", FrameCheck::Ok, 1, 7},
    {FrameFormat::Tcp, "00 07 00 00 00 03 01 07 00", "bad length", FrameCheck::BadLength, 1, 7},
    {FrameFormat::Tcp, "00 07 00 00 00 06 01 08 00 00 A5 37", "diagnostics 0 return query data",
     FrameCheck::Ok, 1, 8},
    {FrameFormat::Tcp, "00 07 00 00 00 02 01 0B", "get comm event counter", FrameCheck::Ok, 1, 11},
    {FrameFormat::Tcp, "00 07 00 00 00 11 01 14 0E 06 00 04 00 01 00 02 06 00 03 00 09 00 02",
     "read file 4 record 1 ×2 (+1 more)", FrameCheck::Ok, 1, 20},
    {FrameFormat::Tcp, "00 07 00 00 00 11 01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
     "read/write registers: read 3 ×6, write 14 ×3", FrameCheck::Ok, 1, 23},
    {FrameFormat::Tcp, "00 07 00 00 00 04 01 18 04 DE", "read FIFO queue 1246", FrameCheck::Ok, 1,
     24},
    // One bit of the CRC flipped; a frame cut short; too short to carry a CRC; nothing at all.
    {FrameFormat::Rtu, "01 03 00 64 00 0A 84 13", "CRC error", FrameCheck::ChecksumError, 1, 3},
    {FrameFormat::Rtu, "01 03 00 64 00 0A", "CRC error", FrameCheck::ChecksumError, 1, 3},
    {FrameFormat::Rtu, "01 03 00", "bad length", FrameCheck::BadLength, 1, 3},
    {FrameFormat::Rtu, "", "empty", FrameCheck::Empty, -1, -1},
    // A function 16 request whose byte count disagrees with its quantity (CRC right).
    {FrameFormat::Rtu, "01 10 00 0A 00 02 61 CA", "bad length", FrameCheck::BadLength, 1, 16},
    {FrameFormat::Tcp, "00 07 00 00 00 06 01 03 00 64 00 0A", "read holding 100 ×10",
     FrameCheck::Ok, 1, 3},
    {FrameFormat::Tcp, "00 07 00 00 00 0B 01 10 00 0A 00 02 04 00 01 00 02",
     "write registers 10 ×2", FrameCheck::Ok, 1, 16},
    // The MBAP length says 7 bytes follow, 6 do; a protocol identifier other than 0; no PDU.
    {FrameFormat::Tcp, "00 07 00 00 00 07 01 03 00 64 00 0A", "bad length", FrameCheck::BadLength,
     1, 3},
    {FrameFormat::Tcp, "00 07 00 01 00 06 01 03 00 64 00 0A", "bad protocol id 1",
     FrameCheck::BadFrame, 1, 3},
    {FrameFormat::Tcp, "00 07 00 00 00 01 01", "bad length", FrameCheck::BadLength, 1, -1},
    // Not Modbus at all: its length field means nothing then.
    {FrameFormat::Tcp, "00 07 00 01 00 09 01 03 00 64 00 0A", "bad protocol id 1",
     FrameCheck::BadFrame, 1, 3},
    {FrameFormat::Ascii, ":F7031389000A60", "read holding 5001 ×10", FrameCheck::Ok, 0xF7, 3},
    {FrameFormat::Ascii, ":11050013FF00D8", "write coil 19 on", FrameCheck::Ok, 17, 5},
    {FrameFormat::Ascii, ":0110000A00020400010002DC", "write registers 10 ×2", FrameCheck::Ok, 1,
     16},
    {FrameFormat::Ascii, ":f7031389000a60", "read holding 5001 ×10", FrameCheck::Ok, 0xF7, 3},
    {FrameFormat::Ascii, ":F7031389000A61", "LRC error", FrameCheck::ChecksumError, 0xF7, 3},
    {FrameFormat::Ascii, ":F7031389000G60", "bad frame", FrameCheck::BadFrame, -1, -1},
    {FrameFormat::Ascii, ":F7031389000A6", "bad frame", FrameCheck::BadFrame, -1, -1},
    {FrameFormat::Ascii, ":F709", "bad length", FrameCheck::BadLength, 0xF7, 9},
};

TEST(FrameSummaryTest, Requests) {
  for (const RequestCase& c : RequestCases) {
    const Bytes frame = Frame(c.frame);
    const FrameSummary summary = SummarizeRequest(frame, c.framing);
    // The frame's text is printed with each failure, as the loop alone would not tell which case
    // it was.
    EXPECT_EQ(summary.Text, c.text) << c.frame;
    EXPECT_EQ(summary.Check, c.check) << c.frame;
    EXPECT_EQ(summary.UnitId, c.unit) << c.frame;
    EXPECT_EQ(summary.FunctionCode, c.function) << c.frame;
    // Requests carry no exception code, so the field stays at -1.
    EXPECT_EQ(summary.ExceptionCode, -1) << c.frame;
  }
  // An ASCII frame without its CR LF, or without its colon.
  const std::string noEnd = ":F7031389000A60";
  // Built from the characters directly, because Frame would add the CR LF that has to be missing
  // here.
  EXPECT_EQ(SummarizeRequest(Bytes(noEnd.begin(), noEnd.end()), FrameFormat::Ascii).Text,
            "bad frame");
  Bytes noColon = Frame(":F7031389000A60");
  // The colon is taken off after the conversion; without it Frame would read the text as hex
  // pairs.
  noColon.erase(noColon.begin());
  EXPECT_EQ(SummarizeRequest(noColon, FrameFormat::Ascii).Text, "bad frame");
  // The transaction id is the first two bytes of a TCP frame, high byte first: 00 07 is 7.
  EXPECT_EQ(SummarizeRequest(Frame("00 07 00 00 00 06 01 03 00 64 00 0A"), FrameFormat::Tcp)
                .TransactionId,
            7);
}

TEST(FrameSummaryTest, AddressesFollowTheUsersCount) {
  // The last argument is added to the address in the text: 0x0064 is 100 in the frame and 101 for
  // someone who counts from 1. The calls without it show the frame's own number.
  EXPECT_EQ(SummarizeRequest(Frame("01 03 00 64 00 0A 84 12"), FrameFormat::Rtu, 1).Text,
            "read holding 101 ×10");
  EXPECT_EQ(SummarizeRequest(Frame("11 05 00 13 FF 00 7F 6F"), FrameFormat::Rtu, 1).Text,
            "write coil 20 on");
}

struct ReplyCase {
  FrameFormat framing;
  const char* frame;
  const char* request;  // "" when unknown
  const char* text;
  FrameCheck check;
  int exception;
};
const ReplyCase ReplyCases[] = {
    {FrameFormat::Rtu, "01 11 03 B4 FF 51 3D A7", "01 11 C0 2C", "server ID", FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 2B 0E 01 01 00 00 01 00 06 51 75 65 6C 62 79 39 7A",
     "01 2B 0E 01 00 70 77", "device identification", FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 B8 E6",
     "01 03 00 64 00 0A 84 12", "10 registers", FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 B8 E6",
     "", "10 registers", FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 04 04 00 01 00 02 2B 85", "01 04 00 64 00 02 30 14", "2 registers",
     FrameCheck::Ok, -1},
    // Ten coils in two bytes: the request says ten, without it all 16 bits count.
    {FrameFormat::Rtu, "01 01 02 CD 01 2C AC", "01 01 00 00 00 0A BC 0D", "10 coils",
     FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 01 02 CD 01 2C AC", "", "16 coils", FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 02 02 CD 01 2C E8", "01 02 00 00 00 10 79 C6", "16 inputs",
     FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "11 05 00 13 FF 00 7F 6F", "11 05 00 13 FF 00 7F 6F", "echo", FrameCheck::Ok,
     -1},
    {FrameFormat::Rtu, "01 06 00 0A 12 34 A4 BF", "01 06 00 0A 12 34 A4 BF", "echo", FrameCheck::Ok,
     -1},
    {FrameFormat::Rtu, "01 06 00 0A 12 35 65 7F", "01 06 00 0A 12 34 A4 BF", "wrong echo",
     FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "01 10 00 0A 00 02 61 CA", "01 10 00 0A 00 02 04 00 01 00 02 A3 D1", "ok",
     FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 16 00 04 00 F2 00 25 67 EE", "01 16 00 04 00 F2 00 25 67 EE", "echo",
     FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 16 00 04 00 F2 00 24 A6 2E", "01 16 00 04 00 F2 00 25 67 EE",
     "wrong echo", FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "01 16 00 04 00 F2 00 25 67 EE", "01 06 00 0A 12 34 A4 BF",
     "wrong function 0x16", FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "01 0F 00 00 00 10 54 07", "01 0F 00 00 00 10 02 FF 00 A3 D0", "ok",
     FrameCheck::Ok, -1},
    {FrameFormat::Rtu, "01 0F 00 00 00 10 54 07", "01 10 00 0A 00 02 04 00 01 00 02 A3 D1",
     "wrong function 0x0F", FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "01 83 02 C0 F1", "01 03 00 64 00 0A 84 12",
     "exception 2 Illegal data address", FrameCheck::Ok, 2},
    {FrameFormat::Rtu, "01 83 02 C0 F1", "01 04 00 64 00 02 30 14", "wrong function 0x83",
     FrameCheck::WrongReply, 2},
    {FrameFormat::Rtu, "01 AB 01 9E F0", "", "exception 1 Illegal function", FrameCheck::Ok, 1},
    // Eight registers where ten were asked; another unit's reply; a reply cut short.
    {FrameFormat::Rtu, "01 03 10 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 93 B4",
     "01 03 00 64 00 0A 84 12", "8 registers (10 asked)", FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "03 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 21 9F",
     "01 03 00 64 00 0A 84 12", "wrong unit 3", FrameCheck::WrongReply, -1},
    {FrameFormat::Rtu, "01 03 14 00 01 00 01 B8 E6", "01 03 00 64 00 0A 84 12", "CRC error",
     FrameCheck::ChecksumError, -1},
    {FrameFormat::Rtu, "", "01 03 00 64 00 0A 84 12", "empty", FrameCheck::Empty, -1},
    // The byte count says 20, 16 data bytes follow (CRC over what came is right).
    {FrameFormat::Rtu, "01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 D1 75", "",
     "bad length", FrameCheck::BadLength, -1},
    {FrameFormat::Rtu, "01 83 02 00 F1 50", "", "bad length", FrameCheck::BadLength, -1},
    {FrameFormat::Tcp,
     "00 07 00 00 00 17 01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01",
     "00 07 00 00 00 06 01 03 00 64 00 0A", "10 registers", FrameCheck::Ok, -1},
    {FrameFormat::Tcp,
     "00 08 00 00 00 17 01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01",
     "00 07 00 00 00 06 01 03 00 64 00 0A", "wrong transaction id 8", FrameCheck::WrongReply, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 13 01 03 14 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01",
     "00 07 00 00 00 06 01 03 00 64 00 0A", "bad length", FrameCheck::BadLength, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 03 01 83 02", "00 07 00 00 00 06 01 03 00 64 00 0A",
     "exception 2 Illegal data address", FrameCheck::Ok, 2},
    {FrameFormat::Tcp, "00 07 00 00 00 04 01 83 02 00", "", "bad length", FrameCheck::BadLength,
     -1},
    {FrameFormat::Ascii, ":0103140001000100010001000100010001000100010001DE", ":01030064000A8E",
     "10 registers", FrameCheck::Ok, -1},
    {FrameFormat::Ascii, ":0183027A", ":01030064000A8E", "exception 2 Illegal data address",
     FrameCheck::Ok, 2},
    {FrameFormat::Ascii, ":0106000A1234A9", ":0106000A1234A9", "echo", FrameCheck::Ok, -1},
    {FrameFormat::Ascii, ":0183027B", ":01030064000A8E", "LRC error", FrameCheck::ChecksumError,
     -1},
    // The other public functions, checked against their requests; 23 and 24 are the application
    // protocol's own examples.
    {FrameFormat::Tcp, "00 07 00 00 00 03 01 07 6D", "00 07 00 00 00 02 01 07", "status 0x6D",
     FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 03 01 0B 6D", "00 07 00 00 00 02 01 07",
     "wrong function 0x0B", FrameCheck::WrongReply, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 06 01 08 00 00 A5 37", "00 07 00 00 00 06 01 08 00 00 A5 37",
     "echo", FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 06 01 0B FF FF 01 08", "00 07 00 00 00 02 01 0B",
     "event count 264", FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 0F 01 17 0C 00 FE 0A CD 00 01 00 03 00 0D 00 FF",
     "00 07 00 00 00 11 01 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", "6 registers",
     FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 0A 01 18 00 06 00 02 01 B8 12 84",
     "00 07 00 00 00 04 01 18 04 DE", "2 queued registers", FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 0A 01 18 00 06 00 02 01 B8 12 84", "", "2 queued registers",
     FrameCheck::Ok, -1},
    {FrameFormat::Tcp, "00 07 00 00 00 0B 01 18 00 06 00 02 01 B8 12 84 00", "", "bad length",
     FrameCheck::BadLength, -1},
};

TEST(FrameSummaryTest, Replies) {
  for (const ReplyCase& c : ReplyCases) {
    // An empty request text becomes an empty request, which stands for "unknown".
    const Bytes frame = Frame(c.frame), request = Frame(c.request);
    const FrameSummary summary = SummarizeReply(frame, c.framing, request);
    EXPECT_EQ(summary.Text, c.text) << c.frame << " / " << c.request;
    EXPECT_EQ(summary.Check, c.check) << c.frame << " / " << c.request;
    EXPECT_EQ(summary.ExceptionCode, c.exception) << c.frame << " / " << c.request;
  }
}

// A request has to be whole before anything is taken from it. The first one differs from a good
// request for ten coils only in its last CRC byte, 0E for 0D; its count is ignored and the reply's
// two data bytes count as 16 coils. The second has a unit, a function and a CRC but no address or
// value that the reply could contradict, so the reply passes as an echo.
TEST(FrameSummaryTest, ABrokenRequestIsNoRequestToCompareWith) {
  // The request's CRC is wrong: the reply is summarised as if the request were unknown.
  EXPECT_EQ(SummarizeReply(Frame("01 01 02 CD 01 2C AC"), FrameFormat::Rtu,
                           Frame("01 01 00 00 00 0A BC 0E"))
                .Text,
            "16 coils");
  // A request of two bytes: nothing to take a count or echo from.
  EXPECT_EQ(
      SummarizeReply(Frame("01 06 00 0A 12 34 A4 BF"), FrameFormat::Rtu, Frame("01 06 C3 E1")).Text,
      "echo");
}

// Incomplete frames must still give a summary, and an RTU or TCP frame cut short must not pass as
// a good one.
TEST(FrameSummaryTest, NoFrameIsReadPastItsEnd) {
  // Every prefix of every frame of the tables: sanitizer builds catch a read past the end.
  for (const ReplyCase& c : ReplyCases) {
    const Bytes frame = Frame(c.frame), request = Frame(c.request);
    // Runs from the empty frame up to and including the whole one.
    for (std::size_t n = 0; n <= frame.size(); ++n) {
      // Copied into a vector of exactly n bytes. A view into the whole frame would hide an
      // overrun, since the bytes past n would still be valid memory.
      const Bytes cut(frame.begin(), frame.begin() + n);
      // Steps of three keep the number of combinations down; an RTU request of 8 bytes is tried at
      // 0, 3 and 6.
      for (std::size_t m = 0; m <= request.size(); m += 3) {
        const Bytes cutRequest(request.begin(), request.begin() + m);
        const FrameSummary summary = SummarizeReply(cut, c.framing, cutRequest);
        // Even an empty frame has a text, "empty", so a summary can be shown without testing for a
        // blank.
        EXPECT_FALSE(summary.Text.empty());
        // A cut RTU frame fails on its length or CRC, a cut TCP frame on its length. The whole
        // frame is left out because it may well be good, and ASCII prefixes are only required to
        // give some text.
        if (n < frame.size() && c.framing != FrameFormat::Ascii) {
          EXPECT_NE(summary.Check, FrameCheck::Ok) << c.frame << " cut to " << n;
        }
      }
      // The same prefixes go through the request side too, which thereby meets replies, frames of
      // a shape it does not expect.
      EXPECT_FALSE(SummarizeRequest(cut, c.framing).Text.empty());
    }
  }
}

TEST(FrameSummaryTest, EveryReplyFlawHasItsCheck) {
  using F = ReplyFlaw;
  const struct {
    ReplyFlaw::Kind kind;
    FrameCheck check;
  } cases[] = {
      {F::None, FrameCheck::Ok},
      {F::CrcError, FrameCheck::ChecksumError},
      {F::LrcError, FrameCheck::ChecksumError},
      {F::Length, FrameCheck::BadLength},
      {F::MbapLength, FrameCheck::BadLength},
      {F::ByteCount, FrameCheck::BadLength},
      {F::Incomplete, FrameCheck::BadLength},
      {F::BadFrame, FrameCheck::BadFrame},
      {F::ProtocolId, FrameCheck::BadFrame},
      {F::UnknownFunction, FrameCheck::UnknownFunction},
      {F::Unit, FrameCheck::WrongReply},
      {F::Function, FrameCheck::WrongReply},
      {F::TransactionId, FrameCheck::WrongReply},
      {F::Echo, FrameCheck::WrongReply},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOf({c.kind, 7, 3}), c.check) << ReplyFlawText({c.kind, 7, 3});
  }
}

}  // namespace
}  // namespace quelby
