#include "files/value_log_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/csv_file.h"
#include "platform/ini_file.h"
#include "temp_dir.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::system_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// 2026-12-16 13:03:27.512 UTC.
const system_clock::time_point kTime{milliseconds(1797426207512)};

class ValueLogWriterTest : public ::testing::Test {
 protected:
  // Central European winter time: the rows' offset is +01:00.
  void SetUp() override {
    const char* old = getenv("TZ");
    oldTz_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  TempDir dir_;
  std::optional<std::string> oldTz_;
};

const Fields kTitle{"# Window",          "Pump",       "Unit",        "1", "Table",
                    "Holding registers", "Connection", "Connection 1"};
const std::string kTitleLine =
    "# Window,Pump,Unit,1,Table,Holding registers,Connection,Connection 1";

// Each row is in the file when Write returns: read while the writer still holds it open. A
// failed poll's row has the same fields, its values empty and its error last.
TEST_F(ValueLogWriterTest, WritesTitleHeaderAndOneRowPerPollAtOnce) {
  const std::string path = dir_.FilePath("pump.csv");
  ValueLogWriter writer(path);
  EXPECT_FALSE(fs::exists(path));  // nothing before the first row
  const Fields columns{"40001", "Flow, l/s"};
  ASSERT_TRUE(writer.Write(kTime, kTitle, columns, Fields{"1234", "3.1416"}));
  EXPECT_EQ(ReadFile(path), kTitleLine +
                                "\r\n"
                                "Time,40001,\"Flow, l/s\",Error\r\n"
                                "2026-12-16T14:03:27.512+01:00,1234,3.1416,\r\n");
  ASSERT_TRUE(writer.Write(kTime + milliseconds(250), kTitle, columns, Fields{"1235", ""}));
  EXPECT_EQ(Lines(ReadFile(path)).back(), "2026-12-16T14:03:27.762+01:00,1235,,");
  ASSERT_TRUE(writer.WriteFailure(kTime + milliseconds(500), kTitle, columns,
                                  "Invalid response: CRC error, 2 bytes"));
  EXPECT_EQ(Lines(ReadFile(path)).back(),
            "2026-12-16T14:03:28.012+01:00,,,\"Invalid response: CRC error, 2 bytes\"");
  EXPECT_EQ(writer.Rows(), 3u);
  EXPECT_FALSE(writer.Stopped());
}

// With an interval, the last poll of each interval (good or failed) with its own time, written
// once a later interval's poll comes, at Flush, or when the writer goes; Due says when.
TEST_F(ValueLogWriterTest, AnIntervalKeepsTheLastPollOfEach) {
  const system_clock::time_point second{milliseconds(1797426207000)};  // 14:03:27.000 local
  const auto at = [&](int ms) { return second + milliseconds(ms); };
  const std::string path = dir_.FilePath("slow.csv");
  const auto rows = [&] {
    auto lines = Lines(ReadFile(path));
    return lines.size() > 2 ? Fields(lines.begin() + 2, lines.end()) : Fields{};
  };
  const Fields columns{"a"};
  {
    ValueLogWriter writer(path, ValueLogWriter::DefaultSizeLimit, 0, milliseconds(1000));
    EXPECT_EQ(writer.Due(), std::nullopt);
    ASSERT_TRUE(writer.Write(at(100), kTitle, columns, Fields{"1"}));
    ASSERT_TRUE(writer.Write(at(999), kTitle, columns, Fields{"2"}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(writer.Due(), at(1000));
    ASSERT_TRUE(writer.Write(at(1000), kTitle, columns, Fields{"3"}));
    ASSERT_TRUE(writer.WriteFailure(at(1500), kTitle, columns, "Timeout"));
    EXPECT_EQ(rows(), (Fields{"2026-12-16T14:03:27.999+01:00,2,"}));
    // No poll in the next interval: the row waits for a later one.
    ASSERT_TRUE(writer.Write(at(3200), kTitle, columns, Fields{"4"}));
    EXPECT_EQ(rows().back(), "2026-12-16T14:03:28.500+01:00,,Timeout");
    ASSERT_TRUE(writer.Flush());
    EXPECT_EQ(writer.Due(), std::nullopt);
    EXPECT_EQ(rows().back(), "2026-12-16T14:03:30.200+01:00,4,");
    // Drained after its interval's row went out: left out, one row per interval.
    ASSERT_TRUE(writer.Write(at(3900), kTitle, columns, Fields{"5"}));
    EXPECT_EQ(writer.Due(), std::nullopt);
    ASSERT_TRUE(writer.Write(at(4100), kTitle, columns, Fields{"6"}));
    EXPECT_EQ(writer.Rows(), 3u);
    // Back to every poll: the row held goes first.
    writer.SetInterval(milliseconds(0));
    ASSERT_TRUE(writer.Write(at(4200), kTitle, columns, Fields{"7"}));
    writer.SetInterval(milliseconds(250));
    ASSERT_TRUE(writer.Write(at(4300), kTitle, columns, Fields{"8"}));
  }
  // The writer's end writes what it held.
  EXPECT_EQ(rows(),
            (Fields{"2026-12-16T14:03:27.999+01:00,2,", "2026-12-16T14:03:28.500+01:00,,Timeout",
                    "2026-12-16T14:03:30.200+01:00,4,", "2026-12-16T14:03:31.100+01:00,6,",
                    "2026-12-16T14:03:31.200+01:00,7,", "2026-12-16T14:03:31.300+01:00,8,"}));
}

// The values of one file of the log, after its title and header, which every file starts with.
std::vector<int> LoggedValues(const std::string& path, const std::string& header) {
  const auto lines = Lines(ReadFile(path));
  std::vector<int> values;
  EXPECT_GE(lines.size(), 2u) << path;
  if (lines.size() < 2) return values;
  EXPECT_EQ(lines[0], kTitleLine) << path;
  EXPECT_EQ(lines[1], header) << path;
  for (std::size_t i = 2; i < lines.size(); ++i)
    values.push_back(std::stoi(lines[i].substr(lines[i].find(',') + 1)));
  return values;
}

// The numbered files of a log, oldest first, then the log itself.
std::vector<std::string> Generations(const std::string& path) {
  int last = 0;
  while (fs::exists(path + "." + std::to_string(last + 1))) ++last;
  std::vector<std::string> files;
  for (int n = last; n >= 1; --n) files.push_back(path + "." + std::to_string(n));
  files.push_back(path);
  return files;
}

// At the size limit the file becomes .1, the earlier ones moving up a number: by default every
// row logged is still there, in order; with a number to keep, the newest files are, without a
// gap, and the oldest are gone.
TEST_F(ValueLogWriterTest, RotationKeepsTheGenerationsTheUserKeeps) {
  struct Case {
    int keep;
    std::size_t files;  // the numbered ones and the log
  };
  // 3 rows of 34 bytes after the title and header fit 200 bytes: 30 rows make 10 files.
  for (const Case c : {Case{0, 10}, Case{3, 4}, Case{1, 2}}) {
    SCOPED_TRACE(c.keep);
    const std::string path = dir_.FilePath("log" + std::to_string(c.keep) + ".csv");
    ValueLogWriter writer(path, 200, c.keep);
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(
          writer.Write(kTime + milliseconds(i), kTitle, Fields{"a"}, Fields{std::to_string(i)}));
    const std::vector<std::string> files = Generations(path);
    EXPECT_EQ(files.size(), c.files);
    EXPECT_FALSE(fs::exists(path + "." + std::to_string(c.files)));
    std::vector<int> logged;
    for (const std::string& file : files) {
      EXPECT_LE(fs::file_size(file), 200u) << file;
      const std::vector<int> values = LoggedValues(file, "Time,a,Error");
      logged.insert(logged.end(), values.begin(), values.end());
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), 29);
    if (c.keep == 0) {
      EXPECT_EQ(logged.front(), 0);
    }
    for (std::size_t i = 1; i < logged.size(); ++i) EXPECT_EQ(logged[i], logged[i - 1] + 1);
  }
}

// Other columns or another title (the window polls other registers, another unit) start a new
// file, the old one and the earlier ones kept; a file with the same title and header (a log
// resumed) is appended to, one with another header is put aside, not mixed into.
TEST_F(ValueLogWriterTest, AChangeOfColumnsOrTitleKeepsEveryEarlierFile) {
  const std::string path = dir_.FilePath("log.csv");
  const Fields otherUnit{"# Window",          "Pump",       "Unit",        "2", "Table",
                         "Holding registers", "Connection", "Connection 1"};
  {
    ValueLogWriter writer(path);
    ASSERT_TRUE(writer.Write(kTime, kTitle, Fields{"a"}, Fields{"1"}));
  }
  {
    ValueLogWriter resumed(path);
    ASSERT_TRUE(resumed.Write(kTime, kTitle, Fields{"a"}, Fields{"2"}));
    EXPECT_EQ(LoggedValues(path, "Time,a,Error"), (std::vector<int>{1, 2}));
    EXPECT_FALSE(fs::exists(path + ".1"));

    const std::string first = ReadFile(path);
    ASSERT_TRUE(resumed.Write(kTime, kTitle, Fields{"a", "b"}, Fields{"3", "4"}));
    const std::string second = ReadFile(path);
    ASSERT_TRUE(resumed.Write(kTime, otherUnit, Fields{"a", "b"}, Fields{"5", "6"}));
    EXPECT_EQ(ReadFile(path + ".2"), first);
    EXPECT_EQ(ReadFile(path + ".1"), second);
    EXPECT_EQ(Lines(second).at(1), "Time,a,b,Error");
    EXPECT_EQ(Lines(ReadFile(path)).front(),
              "# Window,Pump,Unit,2,Table,Holding registers,Connection,Connection 1");
  }
  {
    ValueLogWriter other(path);
    const std::string kept = ReadFile(path);
    ASSERT_TRUE(other.Write(kTime, kTitle, Fields{"c"}, Fields{"7"}));
    EXPECT_EQ(ReadFile(path + ".1"), kept);
    EXPECT_TRUE(fs::exists(path + ".3"));
    EXPECT_EQ(LoggedValues(path, "Time,c,Error"), (std::vector<int>{7}));
  }
}

// A file that cannot be put aside (its numbered name would be longer than a file name may be)
// stays as it is, rows and all, and the log stops with the reason; nothing is emptied to keep
// within the limit.
TEST_F(ValueLogWriterTest, AFileThatCannotBePutAsideIsKeptAndTheLogStops) {
  const std::string path = dir_.FilePath(std::string(250, 'v') + ".csv");  // 254 bytes
  ValueLogWriter writer(path, 200);
  int written = 0;
  while (writer.Write(kTime, kTitle, Fields{"a"}, Fields{std::to_string(written)})) ++written;
  EXPECT_EQ(written, 3);
  EXPECT_EQ(writer.ErrorText(),
            "Unable to put " + path + " aside as " + path + ".1: File name too long");
  EXPECT_EQ(LoggedValues(path, "Time,a,Error"), (std::vector<int>{0, 1, 2}));
}

// A full disk or a removed folder: one clear text, and the writer stops for good (polling goes
// on; the window shows the text once).
TEST_F(ValueLogWriterTest, StopsAtTheFirstFailureWithOneText) {
  struct Case {
    const char* name;
    std::string path;
    bool removeFolderAfterFirstRow;
    const char* error;
  };
  const std::string inFolder = (dir_.Path() / "sub" / "log.csv").string();
  fs::create_directory(dir_.Path() / "sub");
  // The full disk through a link of the test's own: whatever the writer did to the file, it
  // would do to the link, never to the device.
  const std::string full = dir_.FilePath("full.csv");
  fs::create_symlink("/dev/full", full);
  const Case cases[] = {
      {"full disk", full, false, "No space left on device"},
      {"removed folder", inFolder, true, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueLogWriter writer(c.path);
    if (c.removeFolderAfterFirstRow) {
      ASSERT_TRUE(writer.Write(kTime, kTitle, Fields{"a"}, Fields{"1"}));
      fs::remove_all(dir_.Path() / "sub");
    }
    EXPECT_FALSE(writer.Write(kTime, kTitle, Fields{"a"}, Fields{"2"}));
    EXPECT_TRUE(writer.Stopped());
    EXPECT_EQ(writer.ErrorText(), "Unable to write to " + c.path + ": " + c.error);
    // Stopped: a folder made again gets nothing more.
    if (c.removeFolderAfterFirstRow) fs::create_directory(dir_.Path() / "sub");
    EXPECT_FALSE(writer.Write(kTime, kTitle, Fields{"a"}, Fields{"3"}));
    if (c.removeFolderAfterFirstRow) {
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  // A device is written to as it is: not read for a header, not put aside.
  EXPECT_TRUE(fs::is_symlink(full));
  EXPECT_TRUE(fs::is_character_file(full));
  EXPECT_FALSE(fs::exists(full + ".1"));
}

// The number of earlier files to keep and the interval, from the settings file: anything but a
// positive number keeps them all, and logs every poll.
TEST_F(ValueLogWriterTest, GenerationsAndIntervalComeFromTheSettingsFile) {
  const std::string path = dir_.FilePath("QuPlovane.ini");
  const std::pair<const char*, int> cases[] = {
      {"", 0}, {"=5", 5}, {"= 12 ", 12}, {"=-3", 0}, {"=three", 0}, {"=99999999999", 0}, {"=", 0},
  };
  struct Key {
    const char* name;
    int (*read)(const IniFile&);
    void (*write)(IniFile&, int);
  };
  for (const Key key :
       {Key{"valuelogGENERATIONS", ReadValueLogGenerations, WriteValueLogGenerations},
        Key{"ValueLogInterval", ReadValueLogInterval, WriteValueLogInterval}}) {
    for (const auto& [line, value] : cases) {
      SCOPED_TRACE(std::string(key.name) + line);
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << "[General]\r\n"
          << (*line ? key.name + std::string(line) : "") << "\r\n";
      EXPECT_EQ(key.read(IniFile(path)), value);
    }
    IniFile settings(path);
    key.write(settings, 4);
    EXPECT_EQ(key.read(IniFile(path)), 4);
  }
  // Two keys of their own: writing one leaves the other.
  IniFile settings(path);
  WriteValueLogGenerations(settings, 7);
  EXPECT_EQ(ReadValueLogInterval(IniFile(path)), 4);
  EXPECT_EQ(ReadValueLogGenerations(IniFile(path)), 7);
}

// The chart's export: one row per time from `from` to `to` any series has a point at, the
// others' cells empty.
TEST_F(ValueLogWriterTest, SeriesTableJoinsTheSeriesByTime) {
  const int64_t t = kTime.time_since_epoch() / milliseconds(1);
  ChartSeriesBuffer pump, flow;
  pump.Append(t, 1);
  pump.Append(t + 100, 2.5);
  flow.Append(t + 100, -0.1);
  flow.Append(t + 200, 1e300);
  const Fields names{"Pump", "Flow"};
  const ChartSeriesBuffer* series[] = {&pump, &flow};
  EXPECT_EQ(SeriesTableCsv(names, series, t, t + 200),
            "Time,Pump,Flow\r\n"
            "2026-12-16T14:03:27.512+01:00,1,\r\n"
            "2026-12-16T14:03:27.612+01:00,2.5,-0.1\r\n"
            "2026-12-16T14:03:27.712+01:00,,1E+300\r\n");
  // Both ends belong to the span; what lies outside it is left out.
  EXPECT_EQ(SeriesTableCsv(names, series, t + 100, t + 100),
            "Time,Pump,Flow\r\n"
            "2026-12-16T14:03:27.612+01:00,2.5,-0.1\r\n");
  EXPECT_EQ(SeriesTableCsv(names, series, t + 201, t + 1000), "Time,Pump,Flow\r\n");
}

}  // namespace
}  // namespace quelby
