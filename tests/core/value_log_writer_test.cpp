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

// Each row is in the file when Write returns: read while the writer still holds it open.
TEST_F(ValueLogWriterTest, WritesHeaderAndOneRowPerPollAtOnce) {
  const std::string path = dir_.FilePath("pump.csv");
  ValueLogWriter writer(path);
  EXPECT_FALSE(fs::exists(path));  // nothing before the first row
  const Fields columns{"40001", "Flow, l/s"};
  ASSERT_TRUE(writer.Write(kTime, columns, Fields{"1234", "3.1416"}));
  EXPECT_EQ(ReadFile(path),
            "Time,40001,\"Flow, l/s\"\r\n"
            "2026-12-16T14:03:27.512+01:00,1234,3.1416\r\n");
  ASSERT_TRUE(writer.Write(kTime + milliseconds(250), columns, Fields{"1235", ""}));
  EXPECT_EQ(Lines(ReadFile(path)).back(), "2026-12-16T14:03:27.762+01:00,1235,");
  EXPECT_EQ(writer.Rows(), 2u);
  EXPECT_FALSE(writer.Stopped());
}

// At the size limit the file becomes .1 and a new one starts with the header; other columns
// (the window polls other registers) start a new file too, and a file with the same header
// (a log resumed) is appended to.
TEST_F(ValueLogWriterTest, RotatesAtTheLimitAndWhenTheColumnsChange) {
  const std::string path = dir_.FilePath("log.csv");
  const Fields columns{"a"};
  {
    ValueLogWriter writer(path, 200);
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(writer.Write(kTime + milliseconds(i), columns, Fields{std::to_string(i)}));
    const auto current = Lines(ReadFile(path));
    const auto previous = Lines(ReadFile(path + ".1"));
    EXPECT_LE(fs::file_size(path), 200u);
    EXPECT_EQ(current.front(), "Time,a");
    EXPECT_EQ(previous.front(), "Time,a");
    EXPECT_EQ(current.back(), "2026-12-16T14:03:27.523+01:00,11");
    // The rows of .1 end where the current file's begin.
    const std::string lastPut = previous.back();
    EXPECT_EQ(std::stoi(lastPut.substr(lastPut.find(',') + 1)) + 1,
              std::stoi(current[1].substr(current[1].find(',') + 1)));
  }
  {
    ValueLogWriter resumed(path);
    const auto before = Lines(ReadFile(path)).size();
    ASSERT_TRUE(resumed.Write(kTime, columns, Fields{"x"}));
    EXPECT_EQ(Lines(ReadFile(path)).size(), before + 1);

    const std::string kept = ReadFile(path);
    ASSERT_TRUE(resumed.Write(kTime, Fields{"a", "b"}, Fields{"1", "2"}));
    EXPECT_EQ(ReadFile(path + ".1"), kept);
    EXPECT_EQ(ReadFile(path), "Time,a,b\r\n2026-12-16T14:03:27.512+01:00,1,2\r\n");
  }
  {
    // Another header at the start: the old file is put aside, not mixed into.
    ValueLogWriter other(path);
    const std::string kept = ReadFile(path);
    ASSERT_TRUE(other.Write(kTime, Fields{"c"}, Fields{"3"}));
    EXPECT_EQ(ReadFile(path + ".1"), kept);
    EXPECT_EQ(Lines(ReadFile(path)).front(), "Time,c");
  }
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
      ASSERT_TRUE(writer.Write(kTime, Fields{"a"}, Fields{"1"}));
      fs::remove_all(dir_.Path() / "sub");
    }
    EXPECT_FALSE(writer.Write(kTime, Fields{"a"}, Fields{"2"}));
    EXPECT_TRUE(writer.Stopped());
    EXPECT_EQ(writer.ErrorText(), "Unable to write to " + c.path + ": " + c.error);
    // Stopped: a folder made again gets nothing more.
    if (c.removeFolderAfterFirstRow) fs::create_directory(dir_.Path() / "sub");
    EXPECT_FALSE(writer.Write(kTime, Fields{"a"}, Fields{"3"}));
    if (c.removeFolderAfterFirstRow) {
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  // A device is written to as it is: not read for a header, not put aside.
  EXPECT_TRUE(fs::is_symlink(full));
  EXPECT_TRUE(fs::is_character_file(full));
  EXPECT_FALSE(fs::exists(full + ".1"));
}

// The chart's export: one row per time any series has a point at, the others' cells empty.
TEST_F(ValueLogWriterTest, SeriesTableJoinsTheSeriesByTime) {
  const int64_t t = kTime.time_since_epoch() / milliseconds(1);
  ChartSeriesBuffer pump, flow;
  pump.Append(t, 1);
  pump.Append(t + 100, 2.5);
  flow.Append(t + 100, -0.1);
  flow.Append(t + 200, 1e300);
  const Fields names{"Pump", "Flow"};
  const ChartSeriesBuffer* series[] = {&pump, &flow};
  EXPECT_EQ(SeriesTableCsv(names, series),
            "Time,Pump,Flow\r\n"
            "2026-12-16T14:03:27.512+01:00,1,\r\n"
            "2026-12-16T14:03:27.612+01:00,2.5,-0.1\r\n"
            "2026-12-16T14:03:27.712+01:00,,1E+300\r\n");
}

}  // namespace
}  // namespace quelby
