#include "files/csv_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::string>;

// Binary mode keeps \r\n as written. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a failed comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Lines from Python's csv.writer(lineterminator='\r\n').
TEST(CsvTest, WritesLikePythonsCsvModule) {
  // A field is quoted if it holds the separator, a quote, CR or LF, and quotes inside are doubled.
  // A record of one empty field is written as "" because an empty line would be skipped on
  // reading. Text beyond ASCII needs no quotes.
  const std::pair<Fields, const char*> cases[] = {
      {{"100", "Pump speed", "1234"}, "100,Pump speed,1234\r\n"},
      {{"a,b", "say \"hi\"", "two\nlines", "cr\rx", ""},
       "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rx\",\r\n"},
      {{"\xC3\x96lpumpe \xE2\x80\x93 Druck", "3,1416"},
       "\xC3\x96lpumpe \xE2\x80\x93 Druck,\"3,1416\"\r\n"},
      {{""}, "\"\"\r\n"},
  };
  for (const auto& [fields, line] : cases) EXPECT_EQ(CsvLine(fields), line);
  // Only the separator in use calls for quotes: with a semicolon, 3,1416 stays bare and a;b is
  // quoted.
  EXPECT_EQ(CsvLine(Fields{"3,1416", "a;b"}, ';'), "3,1416;\"a;b\"\r\n");
}

TEST(CsvTest, ReadsRecordsLikePythonsCsvModule) {
  // Python's csv.reader gives the same rows (it gives [] for an empty line, which is skipped
  // here).
  const std::pair<const char*, std::vector<Fields>> cases[] = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,\"b,c\"\n\"d\"\"e\",f", {{"a", "b,c"}, {"d\"e", "f"}}},
      {"\"multi\r\nline\",x\r\ny,z", {{"multi\r\nline", "x"}, {"y", "z"}}},
      {"a,,\r\n\r\n,\n", {{"a", "", ""}, {"", ""}}},
      {"\"\",x", {{"", "x"}}},
      {"\xEF\xBB\xBF"
       "a,b\rc",
       {{"a", "b"}, {"c"}}},  // byte order mark; old Mac line ends
  };
  for (const auto& [text, rows] : cases) {
    // Separators count, not texts: "a,," has three fields and "," has two, while a line with
    // nothing on it gives no row.
    const CsvTable table = ParseCsv(text);
    EXPECT_TRUE(table.Errors.empty()) << text;
    std::vector<Fields> fields;
    for (const CsvRow& row : table.Rows) fields.push_back(row.Fields);
    EXPECT_EQ(fields, rows) << text;
  }
  // Unlike Python's reader, blanks around a quoted field are dropped, as people type them.
  EXPECT_EQ(ParseCsv("1, \"a, b\" ,2").Rows.at(0).Fields, (Fields{"1", "a, b", "2"}));
  // Only blanks may stand between a closing quote and the next separator; the b after the blank
  // breaks the record.
  EXPECT_EQ(ParseCsv("\"a\" b").Errors.size(), 1u);
  // Each record knows its first line, quoted line ends counted.
  const CsvTable table = ParseCsv("a\n\n\"b\nc\nd\",e\nf");
  ASSERT_EQ(table.Rows.size(), 3u);
  EXPECT_EQ(table.Rows[0].Line, 1);
  EXPECT_EQ(table.Rows[1].Line, 3);
  EXPECT_EQ(table.Rows[2].Line, 6);
  // What CsvLine writes reads back.
  const Fields tricky{"a,b", "say \"hi\"", "two\r\nlines", "", " x "};
  // The field " x " must come back with its blanks, although blanks outside quotes are dropped.
  // The second record shows that one empty field survives as a row.
  const CsvTable back = ParseCsv(CsvLine(tricky) + CsvLine(Fields{""}));
  ASSERT_EQ(back.Rows.size(), 2u);
  EXPECT_EQ(back.Rows[0].Fields, tricky);
  EXPECT_EQ(back.Rows[1].Fields, Fields{""});
}

TEST(CsvTest, ReportsBrokenRecordsAndReadsOn) {
  const CsvTable table = ParseCsv(
      "ok,1\n"
      "bad\"quote,2\n"
      "\"closed\"then,3\n"
      "bad\xFF"
      "byte,4\n"
      "ok,5\n"
      "\"open,6\n"
      "never closed\n");
  ASSERT_EQ(table.Rows.size(), 2u);
  EXPECT_EQ(table.Rows[0].Fields, (Fields{"ok", "1"}));
  EXPECT_EQ(table.Rows[1].Fields, (Fields{"ok", "5"}));
  EXPECT_EQ(table.Rows[1].Line, 5);
  ASSERT_EQ(table.Errors.size(), 4u);
  EXPECT_EQ(CsvErrorText(table.Errors[0]), "line 2: quote inside an unquoted field");
  EXPECT_EQ(CsvErrorText(table.Errors[1]), "line 3: text after a closing quote");
  EXPECT_EQ(CsvErrorText(table.Errors[2]), "line 4: not UTF-8 text");
  EXPECT_EQ(CsvErrorText(table.Errors[3]), "line 6: quoted field not closed");
  // Overlong forms, surrogates and cut sequences are no UTF-8 either.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    // The last sequence has the right shape but stands for U+110000, one past the highest code
    // point. Each bad record gives one error, not one for each byte.
    EXPECT_EQ(ParseCsv(bad).Errors.size(), 1u) << bad;
  }
}

TEST(RegisterMapTest, ImportsAddressesAliasesAndFormats) {
  const RegisterMapImport map = ParseRegisterMap(
      "\xEF\xBB\xBF"
      "Address,Alias,Format\r\n"
      "100,Pump speed,decimal\r\n"
      "101, \"Flow, m\xC2\xB3/h\" ,float\r\n"
      "$66,Total,uint32 DCBA,,\r\n"
      "200,Setpoint\r\n"
      "201,,Float64:cdab\r\n"
      ",,\r\n");
  EXPECT_TRUE(map.Errors.empty());
  ASSERT_EQ(map.Entries.size(), 5u);
  EXPECT_EQ(map.Entries[0].Address, 100);
  EXPECT_EQ(map.Entries[0].Alias, "Pump speed");
  // A format lands either in Format, for the display formats, or in Number, for a type with a word
  // order. A row without a format leaves both empty.
  EXPECT_EQ(map.Entries[0].Format, DisplayFormat::Decimal);
  EXPECT_FALSE(map.Entries[0].Number);
  EXPECT_EQ(map.Entries[1].Alias, "Flow, m\xC2\xB3/h");
  EXPECT_EQ(map.Entries[1].Format, DisplayFormat::Float);
  // A leading $ marks a hexadecimal address, so $66 is 102. The two empty fields at the end of
  // this row are ignored, while a fourth field with text is an error.
  EXPECT_EQ(map.Entries[2].Address, 0x66);
  EXPECT_EQ(map.Entries[2].Number, (NumberFormat{NumberType::Uint32, WordOrder::DCBA}));
  EXPECT_FALSE(map.Entries[2].Format);
  EXPECT_EQ(map.Entries[3].Line, 5);
  EXPECT_FALSE(map.Entries[3].Format);
  EXPECT_FALSE(map.Entries[3].Number);
  // An empty alias is allowed as long as its comma is there; a row with the address alone is
  // refused in the next test.
  EXPECT_EQ(map.Entries[4].Alias, "");
  // The format is matched without regard to case, and a colon may take the place of the blank.
  EXPECT_EQ(map.Entries[4].Number, (NumberFormat{NumberType::Float64, WordOrder::CDAB}));
}

TEST(RegisterMapTest, AllOrNothingWithEveryFaultByLine) {
  const RegisterMapImport map = ParseRegisterMap(
      "100,Pump\n"
      "65536,Too far\n"
      "-1,Negative\n"
      "pump,No address\n"
      "101,Flow,flaot\n"
      "102,Level,float32 ABDC\n"
      "100,Again\n"
      "103,Too,many,fields\n"
      "104\n"
      "105,\"broken\n");
  EXPECT_TRUE(map.Entries.empty());
  std::vector<std::string> errors;
  for (const CsvError& error : map.Errors) errors.push_back(CsvErrorText(error));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "line 2: '65536' is not an address (0 to 65535)",
                        "line 3: '-1' is not an address (0 to 65535)",
                        "line 4: 'pump' is not an address (0 to 65535)",
                        "line 5: unknown format 'flaot'",
                        "line 6: unknown format 'float32 ABDC'",
                        "line 7: address 100 is already on line 1",
                        "line 8: expected address, alias and format, found 4 fields",
                        "line 9: expected address and alias",
                        "line 10: quoted field not closed",
                    }));
  // A value export reads as a map of its addresses and aliases; its values are no formats.
  const RegisterMapImport exported = ParseRegisterMap(
      "Address,Alias,Value,Raw\r\n40101,Pump,3.1416,0x0FDB 0x4049\r\n"
      "40102,,,\r\n");
  // The header names the columns, so Value and Raw are passed over. Without it the third field
  // would be taken as a format.
  EXPECT_TRUE(exported.Errors.empty());
  ASSERT_EQ(exported.Entries.size(), 2u);
  EXPECT_EQ(exported.Entries[0].Alias, "Pump");
  EXPECT_FALSE(exported.Entries[0].Format || exported.Entries[0].Number);
  EXPECT_EQ(exported.Entries[1].Address, 40102);
  // Without that header the same row is one field too many.
  EXPECT_EQ(ParseRegisterMap("40101,Pump,3.1416,0x0FDB 0x4049\r\n").Errors.size(), 1u);
  // A header anywhere but first is an error like any other row.
  EXPECT_EQ(ParseRegisterMap("1,a\naddress,alias\n").Errors.size(), 1u);
}

TEST(CsvTest, ExportAndValueLogRows) {
  EXPECT_EQ(CsvLine(ExportHeader()), "Address,Alias,Value,Raw\r\n");
  const uint16_t pi[] = {0x0FDB, 0x4049};
  EXPECT_EQ(CsvLine(ExportRow(40101, "Flow, m\xC2\xB3/h", "3,1416", pi)),
            "40101,\"Flow, m\xC2\xB3/h\",\"3,1416\",0x0FDB 0x4049\r\n");
  EXPECT_EQ(ExportRow(0, "", "", {}), (Fields{"0", "", "", ""}));

  // Python: datetime.fromtimestamp(1797426207.512999, timezone(...)).isoformat(
  // timespec='milliseconds'); milliseconds are cut, not rounded.
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1797426207512999));
  using std::chrono::minutes;
  EXPECT_EQ(Iso8601Time(time, minutes(60)), "2026-12-16T14:03:27.512+01:00");
  EXPECT_EQ(Iso8601Time(time, minutes(0)), "2026-12-16T13:03:27.512+00:00");
  EXPECT_EQ(Iso8601Time(time, minutes(-210)), "2026-12-16T09:33:27.512-03:30");
  EXPECT_EQ(Iso8601Time(time, minutes(345)), "2026-12-16T18:48:27.512+05:45");
  EXPECT_EQ(Iso8601Time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-500)),
                        minutes(0)),
            "1969-12-31T23:59:59.500+00:00");

  // The local zone, here Central European (winter +01:00, summer +02:00).
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(Iso8601LocalTime(time), "2026-12-16T14:03:27.512+01:00");
  const Fields values{"1234", "3,1416"};
  EXPECT_EQ(CsvLine(ValueLogRow(time + std::chrono::days(180), values)),
            "2027-06-14T15:03:27.512+02:00,1234,\"3,1416\"\r\n");
  EXPECT_EQ(ValueLogHeader(Fields{"Pump", "Flow"}), (Fields{"Time", "Pump", "Flow"}));
  // A log's first line starts with "#" whatever the window is called, and reads back as the
  // record it was, before the header and the rows.
  const std::string log =
      CsvLine(ValueLogTitle("Pump \"A\", north", 7, "Coil status", "Drives", "decimal")) +
      CsvLine(ValueLogHeader(Fields{"1"})) + CsvLine(ValueLogRow(time, Fields{"0"}));
  EXPECT_EQ(log.substr(0, log.find("\r\n")),
            "# Window,\"Pump \"\"A\"\", north\",Unit,7,Table,Coil status,Connection,Drives,"
            "Format,decimal");
  const CsvTable read = ParseCsv(log);
  EXPECT_TRUE(read.Errors.empty());
  ASSERT_EQ(read.Rows.size(), 3u);
  EXPECT_EQ(read.Rows[0].Fields,
            (Fields{"# Window", "Pump \"A\", north", "Unit", "7", "Table", "Coil status",
                    "Connection", "Drives", "Format", "decimal"}));
  EXPECT_EQ(read.Rows[1].Fields, (Fields{"Time", "1"}));
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

class CsvAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quelby-csv-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string. dir_ is set only
    // after it succeeds, so TearDown removes no folder that was not made here.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CsvAppenderTest, AppendsRowsAfterAHeaderAndRotatesAtItsLimit) {
  const fs::path path = dir_ / "log.csv";
  {
    // Header and two rows make 8 + 14 + 14 = 36 bytes; a third row would make 50, over the limit
    // of 40, so rows 2 and 4 each start a new file.
    CsvAppender log(path.string(), "Time,A\r\n", 40);
    EXPECT_FALSE(fs::exists(path));  // opened at the first line
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(log.Append("row " + std::to_string(i) + ",xxxxxx\r\n"));
      EXPECT_EQ(log.ErrorText(), "");
    }
  }
  // Each row is 14 bytes, the header 8: a file takes the header and two rows.
  EXPECT_EQ(ReadFile(path), "Time,A\r\nrow 4,xxxxxx\r\n");
  // The second rotation replaces the first .1 file, so rows 0 and 1 are gone by now.
  EXPECT_EQ(ReadFile(path.string() + ".1"), "Time,A\r\nrow 2,xxxxxx\r\nrow 3,xxxxxx\r\n");

  // An existing file is appended to, without a second header.
  CsvAppender again(path.string(), "Time,A\r\n");
  EXPECT_TRUE(again.Append("row 5\r\n"));
  EXPECT_EQ(ReadFile(path), "Time,A\r\nrow 4,xxxxxx\r\nrow 5\r\n");
}

// A log to a device (through a link of the test's own) writes there and never rotates: neither
// the link nor the device is moved, nothing is made in their place.
TEST_F(CsvAppenderTest, ADeviceIsWrittenToAndNeverRotated) {
  const fs::path path = dir_ / "null.csv";
  fs::create_symlink("/dev/null", path);
  CsvAppender log(path.string(), "Time,A\r\n", 40);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(log.Append("row " + std::to_string(i) + ",xxxxxx\r\n"));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
}

TEST_F(CsvAppenderTest, AFullDiskIsReportedAndNotThrown) {
  // /dev/full can be opened, but every write to it fails with ENOSPC, so no disk has to be filled.
  CsvAppender log("/dev/full", "Time,A\r\n");
  EXPECT_FALSE(log.Append("row\r\n"));
  EXPECT_EQ(log.ErrorText(), "Unable to write to /dev/full: No space left on device");
  EXPECT_FALSE(log.Append("row\r\n"));
  // Counts each refused line, not each change into the failed state.
  EXPECT_EQ(log.FailedLines(), 2u);
}

TEST_F(CsvAppenderTest, ARemovedFolderIsReportedAndTheLogResumesWhenItIsBack) {
  const fs::path folder = dir_ / "logs";
  fs::create_directory(folder);
  const fs::path path = folder / "log.csv";
  CsvAppender log(path.string(), "H\r\n");
  EXPECT_TRUE(log.Append("1\r\n"));
  fs::remove_all(folder);
  // Linux would still accept writes to the removed file through an open descriptor, and the line
  // would be lost unseen. The appender therefore has to notice that the path is gone.
  EXPECT_FALSE(log.Append("2\r\n"));
  EXPECT_EQ(log.ErrorText(), "Unable to write to " + path.string() + ": No such file or directory");
  fs::create_directory(folder);
  // The line refused before is dropped, not kept for later: the new file has the header and 3,
  // without 2.
  EXPECT_TRUE(log.Append("3\r\n"));
  EXPECT_EQ(log.ErrorText(), "");
  EXPECT_EQ(ReadFile(path), "H\r\n3\r\n");
  // A log moved away (by a user or a rotation tool) goes on in a new file at the path.
  fs::rename(path, folder / "old.csv");
  // An open descriptor follows the renamed file, so without a look at the path this line would end
  // up in old.csv.
  EXPECT_TRUE(log.Append("4\r\n"));
  EXPECT_EQ(ReadFile(path), "H\r\n4\r\n");
  EXPECT_EQ(ReadFile(folder / "old.csv"), "H\r\n3\r\n");
  // A success clears the error text but not this count.
  EXPECT_EQ(log.FailedLines(), 1u);
}

TEST_F(CsvAppenderTest, ALineThatDoesNotFitLeavesNoHalfOfItBehind) {
  // A child process limited to 40 bytes per file: the third 15-byte line is cut by the limit
  // (EFBIG after 10 bytes) and must be taken out again.
  const fs::path path = dir_ / "cut.csv";
  // The limit would hold for the whole test process, and without privileges a lowered hard limit
  // cannot be raised again, so a child takes it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process. Ignored, it lets the write fail with EFBIG, which
    // the appender can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{40, 40};
    setrlimit(RLIMIT_FSIZE, &limit);
    CsvAppender log(path.string());
    // Two lines take 30 of the 40 bytes, so 10 bytes of the third still fit. The chain stops at
    // the first step that goes wrong.
    const bool ok = log.Append("first line 01\r\n") && log.Append("second line 2\r\n") &&
                    !log.Append("third line 03\r\n") &&
                    log.ErrorText() == "Unable to write to " + path.string() + ": File too large";
    // _exit leaves without running destructors or gtest's own ending, which belong to the parent.
    // The exit code is the only result passed back.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself; one killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), "first line 01\r\nsecond line 2\r\n");
}

}  // namespace
}  // namespace quelby
