// quelby-cli's rows: the values a read shows, and each row as text, CSV and JSON.

#include "cli/cli_output.h"

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "files/csv_file.h"
#include "protocol/results.h"

namespace quelby::cli {
namespace {

using std::chrono::system_clock;

// Checks, without starting the program, how register words become shown values and how one
// finished exchange becomes a line of text, CSV or JSON. ReadRow builds a successful float read
// and FailedRow turns that same row into an exception, so the three output forms are compared on
// the same data. The instant is fixed, but rows print local time, so the expected strings take it
// from Iso8601LocalTime; a literal would hold in one time zone only.
const system_clock::time_point Time =
    system_clock::time_point(std::chrono::milliseconds(1781614407512));

std::vector<std::string> Texts(const std::vector<ShownValue>& values) {
  std::vector<std::string> texts;
  for (const ShownValue& value : values) texts.push_back(value.text);
  return texts;
}

TEST(CliOutputTest, ShowsValuesAsTheDataWindowDoes) {
  // pi as a float32 in both word orders, then a quiet NaN low word first.
  const std::vector<uint16_t> words{0x0FDB, 0x4049, 0x4049, 0x0FDB, 0x0000, 0x7FC0};
  struct Case {
    WindowFormat format;
    AsciiMode ascii;
    std::vector<uint32_t> addresses;
    std::vector<std::string> texts;
    bool numeric;
  };
  const Case cases[] = {
      {{DisplayFormat::Decimal, {}},
       AsciiMode::Off,
       {65533, 65534, 65535, 0, 1, 2},
       {"4059", "16457", "16457", "4059", "0", "32704"},
       true},
      // Characters (the low byte, as Latin-1) make a text of every format.
      {{DisplayFormat::Integer, {}},
       AsciiMode::OneChar,
       {65533, 65534, 65535, 0, 1, 2},
       {"4059  '\u00DB'", "16457  'I'", "16457  'I'", "4059  '\u00DB'", "0  ''", "32704  '\u00C0'"},
       false},
      // A float stands at the first of its two positions; the second shows nothing.
      {{DisplayFormat::Float, {}},
       AsciiMode::Off,
       {65533, 65534, 65535, 0, 1, 2},
       {"3.1415927", "", "2.1619829E-29", "", "NAN", ""},
       true},
      // A number type shows one value per value, at the address of its first register.
      {{DisplayFormat::Decimal, NumberFormat{NumberType::Float32, WordOrder::CDAB}},
       AsciiMode::Off,
       {65533, 65535, 1},
       {"3.1415927", "2.1619829E-29", "NAN"},
       true},
      {{DisplayFormat::Hexadecimal, {}},
       AsciiMode::Off,
       {65533, 65534, 65535, 0, 1, 2},
       {"0FDB", "4049", "4049", "0FDB", "0000", "7FC0"},
       false},
  };
  for (const Case& c : cases) {
    const std::vector<ShownValue> shown = ShowValues(words, 65533, c.format, c.ascii);
    std::vector<uint32_t> addresses;
    for (const ShownValue& value : shown) {
      addresses.push_back(value.address);
      EXPECT_EQ(value.numeric, c.numeric) << value.text;
    }
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(Texts(shown), c.texts);
  }
}

ExchangeRow ReadRow() {
  ExchangeRow row;
  row.time = Time;
  row.unit = 17;
  row.function = 4;
  row.address = 40;
  row.values = {
      {40, "3.1416", true, {}}, {41, "", true, {}}, {42, "NAN", true, {}}, {43, "", true, {}}};
  return row;
}

// Keeps the time, unit, function and address of the read but drops its values, as an exception
// reply carries none.
ExchangeRow FailedRow() {
  ExchangeRow row = ReadRow();
  row.result = ExceptionResult(2);
  row.errorText = "Modbus exception 2: Illegal data address";
  row.values.clear();
  return row;
}

TEST(CliOutputTest, JsonRows) {
  const std::string time = "\"time\":\"" + Iso8601LocalTime(Time) + "\"";
  // A float's second position is null; a value that is no JSON number is a string.
  EXPECT_EQ(JsonRow(ReadRow(), StatusOf),
            "{" + time +
                ",\"unit\":17,\"function\":4,\"address\":40,"
                "\"values\":[3.1416,null,\"NAN\",null],\"result\":\"ok\"}\n");
  EXPECT_EQ(JsonRow(FailedRow(), StatusOf),
            "{" + time +
                ",\"unit\":17,\"function\":4,\"address\":40,\"values\":[],"
                "\"result\":{\"error\":\"Modbus exception 2: Illegal data address\",\"code\":5,"
                "\"exception\":2}}\n");

  ExchangeRow hex = ReadRow();
  hex.values = {{40, "0FDB", false, {}}, {41, "10", false, {}}};
  hex.window = "C:\\plant\\\"pump\".qpf";
  EXPECT_EQ(JsonRow(hex, StatusOf),
            "{" + time +
                ",\"window\":\"C:\\\\plant\\\\\\\"pump\\\".qpf\",\"unit\":17,\"function\":4,"
                "\"address\":40,\"values\":[\"0FDB\",\"10\"],\"result\":\"ok\"}\n");

  ExchangeRow write;
  write.time = Time;
  write.function = 16;
  write.address = 7;
  write.written = "1.5";
  write.result = ReplyTimeout;
  write.errorText = "Timeout";
  EXPECT_EQ(JsonRow(write, StatusOf),
            "{" + time +
                ",\"unit\":1,\"function\":16,\"address\":7,\"value\":"
                "\"1.5\",\"result\":{\"error\":\"Timeout\",\"code\":3}}\n");
}

TEST(CliOutputTest, JsonStringsAndNumbers) {
  EXPECT_EQ(JsonString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
  EXPECT_EQ(JsonString("Zürich"), "\"Zürich\"");
  for (const char* number : {"0", "-1", "3.1416", "65535", "1.5E+38", "-2.5e-3", "0.0000"}) {
    EXPECT_TRUE(IsJsonNumber(number)) << number;
  }
  // These break JSON's number grammar: a leading zero or plus, no digit before or after the point,
  // an exponent without digits. The long row of binary digits fails for its leading zeros.
  for (const char* text : {"", "-", "01", "1.", ".5", "NAN", "INF", "-INF", "1e", "0x10", "1 2",
                           "+1", "0000000000000101"}) {
    EXPECT_FALSE(IsJsonNumber(text)) << text;
  }
}

TEST(CliOutputTest, CsvRows) {
  const std::string time = Iso8601LocalTime(Time);
  const std::vector<std::string> columns{"40", "41", "42", "43"};
  EXPECT_EQ(CsvHeader(false, columns), "Time,Unit,Function,Address,Result,40,41,42,43\r\n");
  // The last argument is the number of value columns. Positions 41 and 43 are empty, so the row
  // has two commas before NAN and ends in one.
  EXPECT_EQ(CsvRow(ReadRow(), false, 4), time + ",17,4,40,ok,3.1416,,NAN,\r\n");
  // A failure keeps every column.
  EXPECT_EQ(CsvRow(FailedRow(), false, 4),
            time + ",17,4,40,Modbus exception 2: Illegal data address,,,,\r\n");

  // run: the window first, fewer values than the widest window padded.
  const std::vector<std::string> run{"Value1", "Value2", "Value3", "Value4", "Value5"};
  EXPECT_EQ(CsvHeader(true, run),
            "Window,Time,Unit,Function,Address,Result,Value1,Value2,Value3,Value4,Value5\r\n");
  ExchangeRow row = ReadRow();
  row.window = "pumps, \"north\".qpf";
  // The comma and quotes in the window's name put the field in quotes, with its own quotes
  // doubled. Five columns for four values leave two commas after NAN: one for empty position 43,
  // one for the padding.
  EXPECT_EQ(CsvRow(row, true, 5),
            "\"pumps, \"\"north\"\".qpf\"," + time + ",17,4,40,ok,3.1416,,NAN,,\r\n");

  ExchangeRow write;
  write.time = Time;
  write.function = 5;
  write.address = 3;
  // Written text fills the first value column, where a read would put its first value.
  write.written = "on";
  EXPECT_EQ(CsvRow(write, false, 1), time + ",1,5,3,ok,on\r\n");
}

TEST(CliOutputTest, TextRows) {
  // An empty position keeps its line and its tab, so the output has one line per register even for
  // floats.
  EXPECT_EQ(TextValueLines(ReadRow().values), "40\t3.1416\n41\t\n42\tNAN\n43\t\n");
  ExchangeRow row = ReadRow();
  row.window = "a.qpf";
  row.values.resize(1);
  EXPECT_EQ(TextRow(row),
            Iso8601LocalTime(Time) + "\ta.qpf\tunit 17\tinput-registers\t40\t3.1416\n");
  // The assignment replaces the whole row, the window included, so the window is set again.
  row = FailedRow();
  row.window = "a.qpf";
  EXPECT_EQ(TextRow(row), Iso8601LocalTime(Time) +
                              "\ta.qpf\tunit 17\tinput-registers\t40\tModbus exception 2: Illegal "
                              "data address\n");
}

// A hostile slave's register bytes: ESC and BEL, DEL, and 0x9D (an OSC in UTF-8 once as
// Windows-1252 leaves it undefined) beside a letter.
TEST(CliOutputTest, ControlBytesAreDotsOnTheTerminalAndExactInJsonAndCsv) {
  const std::vector<uint16_t> words{0x071B, 0x417F, 0x9D42};
  const std::vector<ShownValue> shown =
      ShowValues(words, 10, {DisplayFormat::Decimal, {}}, AsciiMode::TwoChar);
  EXPECT_EQ(TextValueLines(shown), "10\t1819  '..'\n11\t16767  '.A'\n12\t40258  'B.'\n");

  ExchangeRow row = ReadRow();
  row.values = shown;
  row.window = "a\x1B]0;x\x07.qpf";
  EXPECT_EQ(TextRow(row), Iso8601LocalTime(Time) +
                              "\ta.]0;x..qpf\tunit 17\tinput-registers\t40\t1819  '..'\t"
                              "16767  '.A'\t40258  'B.'\n");
  const std::string json = JsonRow(row, StatusOf);
  EXPECT_NE(json.find("\"values\":[\"1819  '\\u001b\\u0007'\",\"16767  '\\u007fA'\","
                      "\"40258  'B\\u009d'\"]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"window\":\"a\\u001b]0;x\\u0007.qpf\""), std::string::npos) << json;
  EXPECT_EQ(CsvRow(row, false, 3), Iso8601LocalTime(Time) +
                                       ",17,4,40,ok,1819  '\x1B\x07',16767  '\x7F"
                                       "A',40258  'B\xC2\x9D'\r\n");
  // Printable text passes unchanged, UTF-8 included.
  EXPECT_EQ(TerminalText("Zürich \xE2\x82\xAC 'A'"), "Zürich \xE2\x82\xAC 'A'");
}

}  // namespace
}  // namespace quelby::cli
