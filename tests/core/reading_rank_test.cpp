#include "protocol/reading_rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "protocol/value_format.h"

namespace quelby {
namespace {

// The decode inspector's numeric readings, as it ranks them.
struct Candidates {
  std::vector<NumberFormat> formats;
  std::vector<std::string> labels;
  Candidates() {
    for (const InspectorReading& reading : InspectorReadings()) {
      if (reading.Format.Base != Radix::Decimal) continue;
      formats.push_back(reading.Format);
      labels.push_back(reading.Label);
    }
  }
};
const Candidates& Readings() {
  static const Candidates candidates;
  return candidates;
}

RegisterSample Sample(std::vector<uint16_t> words) {
  RegisterSample sample;
  std::copy(words.begin(), words.end(), sample.Words.begin());
  sample.Count = static_cast<uint8_t>(words.size());
  return sample;
}

std::vector<RankedReading> Rank(const std::vector<RegisterSample>& polls,
                                std::optional<double> expected = std::nullopt) {
  return RankReadings(Readings().formats, polls, expected, '.');
}

std::string Top(const std::vector<RankedReading>& ranked) {
  return ranked.empty() ? std::string("none") : Readings().labels[ranked.front().Candidate];
}

const RankedReading* Find(const std::vector<RankedReading>& ranked, const std::string& label) {
  for (const RankedReading& reading : ranked) {
    if (Readings().labels[reading.Candidate] == label) return &reading;
  }
  return nullptr;
}

bool Says(const RankedReading& reading, const std::string& reason) {
  return std::find(reading.Reasons.begin(), reading.Reasons.end(), reason) != reading.Reasons.end();
}

// The demo device's constants, as a window polling from them reads them in every poll: the
// registers from the selected one on, as many as the window polls there. Words are Python
// struct's: struct.pack('>f', math.pi) is 40 49 0F DB, '>d' 40 09 21 FB 54 44 2D 18,
// '>i' -1 FF FF FF FF, '>I' 0x12345678 12 34 56 78 and '<I' 78 56 34 12.
TEST(RankReadingsTest, DemoConstantsInEveryOrder) {
  struct Case {
    const char* what;
    std::vector<uint16_t> words;
    std::optional<double> expected;
    const char* top;
  };
  const Case cases[] = {
      // pi as float32 low word first (input registers 40-41), then 42-43 follow.
      {"pi f32 CDAB", {0x0FDB, 0x4049}, std::nullopt, "float32 CDAB"},
      {"pi f32 CDAB, 4 polled", {0x0FDB, 0x4049, 0x4049, 0x0FDB}, std::nullopt, "float32 CDAB"},
      {"pi f32 ABCD", {0x4049, 0x0FDB, 0x2D18, 0x5444}, std::nullopt, "float32 ABCD"},
      {"pi f32 ABCD, shown 3.14", {0x4049, 0x0FDB, 0x2D18, 0x5444}, 3.14, "float32 ABCD"},
      {"pi f32 BADC", {0x4940, 0xDB0F}, std::nullopt, "float32 BADC"},
      {"pi f32 DCBA", {0xDB0F, 0x4940}, std::nullopt, "float32 DCBA"},
      // pi as float64 lowest word first (44-47), highest first (48-51).
      {"pi f64 CDAB", {0x2D18, 0x5444, 0x21FB, 0x4009}, std::nullopt, "float64 CDAB"},
      {"pi f64 ABCD", {0x4009, 0x21FB, 0x5444, 0x2D18}, std::nullopt, "float64 ABCD"},
      {"pi f64 ABCD, shown 3.1416", {0x4009, 0x21FB, 0x5444, 0x2D18}, 3.1416, "float64 ABCD"},
      {"pi f64 BADC", {0x0940, 0xFB21, 0x4454, 0x182D}, std::nullopt, "float64 BADC"},
      {"pi f64 DCBA", {0x182D, 0x4454, 0xFB21, 0x0940}, std::nullopt, "float64 DCBA"},
      // -1 as int32 (34-35), then 0x12345678 follows: the pair, not a wider reading.
      {"-1 i32", {0xFFFF, 0xFFFF}, std::nullopt, "int32 ABCD"},
      {"-1 i32, 4 polled", {0xFFFF, 0xFFFF, 0x1234, 0x5678}, -1.0, "int32 ABCD"},
      // 0xFFFF (30) alone: the register is -1.
      {"-1 i16", {0xFFFF}, std::nullopt, "int16"},
      {"-1 i16, shown -1", {0xFFFF}, -1.0, "int16"},
      // 0x12345678 (36-37 high word first, 38-39 low word first, and the two byte-swapped
      // orders): a large number only the display tells from its halves.
      {"0x12345678 ABCD", {0x1234, 0x5678}, 305419896.0, "int32 ABCD"},
      {"0x12345678 CDAB", {0x5678, 0x1234}, 305419896.0, "int32 CDAB"},
      {"0x12345678 BADC", {0x3412, 0x7856}, 305419896.0, "int32 BADC"},
      {"0x12345678 DCBA", {0x7856, 0x3412}, 305419896.0, "int32 DCBA"},
      {"0x12345678 CDAB, 4 polled", {0x5678, 0x1234, 0x7856, 0x3412}, 305419896.0, "int32 CDAB"},
      // Small 16-bit values side by side are 16-bit values, not one wide one.
      {"5 and 3", {0x0005, 0x0003}, std::nullopt, "int16"},
      // 1.5 as float32 low word first: the zero register says nothing for int16.
      {"1.5 f32 CDAB", {0x0000, 0x3FC0}, std::nullopt, "float32 CDAB"},
  };
  for (const Case& c : cases) {
    const std::vector<RankedReading> ranked = Rank({Sample(c.words), Sample(c.words)}, c.expected);
    EXPECT_EQ(Top(ranked), c.top) << c.what;
    // Every reading that fits is ranked, and only those.
    const auto fits = std::count_if(
        Readings().formats.begin(), Readings().formats.end(),
        [&](const NumberFormat& f) { return RegisterCount(f.Type) <= int(c.words.size()); });
    EXPECT_EQ(static_cast<long>(ranked.size()), fits) << c.what;
  }
}

TEST(RankReadingsTest, ReasonsInWords) {
  std::vector<RegisterSample> polls(20, Sample({0x0FDB, 0x4049}));
  const std::vector<RankedReading> ranked = Rank(polls, 3.14);
  ASSERT_EQ(Top(ranked), "float32 CDAB");
  EXPECT_EQ(ranked.front().Reasons,
            (std::vector<std::string>{"finite in all 20 polls", "magnitude 1e0",
                                      "constant in all 20 polls", "within 0.1 % of 3.14"}));
  // The halves as integers, and the float that is not one.
  const RankedReading* int16 = Find(ranked, "int16");
  ASSERT_NE(int16, nullptr);
  EXPECT_EQ(int16->Reasons, (std::vector<std::string>{"magnitude 1e3", "constant in all 20 polls",
                                                      "far from 3.14"}));
  const RankedReading* tiny = Find(ranked, "float32 ABCD");  // 0x0FDB4049, 2.2e-29
  ASSERT_NE(tiny, nullptr);
  EXPECT_TRUE(Says(*tiny, "magnitude 1e-29, implausibly small"));

  // A NaN is ranked last, however the rest reads; the decimal separator is the user's.
  const std::vector<RankedReading> nan = RankReadings(
      Readings().formats, std::vector<RegisterSample>(4, Sample({0xFFFF, 0xFFFF})), 2.5, ',');
  const RankedReading& last = nan.back();
  EXPECT_EQ(Readings().labels[last.Candidate].substr(0, 7), "float32");
  EXPECT_EQ(last.Reasons, std::vector<std::string>{"not a number in 4 of 4 polls"});
  EXPECT_TRUE(Says(nan.front(), "far from 2,5"));
}

// The demo device's sine (amplitude 1000, period 10 s) as a float32, polled every 100 ms from
// 3 s on: Python's struct.pack('>f', 1000 * math.sin(2 * math.pi * (0.3 + i * 0.1) / 10)).
const uint16_t Sine[20][2] = {
    {0x433B, 0x619E}, {0x4378, 0xB09C}, {0x439A, 0x822D}, {0x43B8, 0x0FF1}, {0x43D4, 0xE3C0},
    {0x43F0, 0xE078}, {0x4405, 0xF4EA}, {0x4412, 0xF242}, {0x441F, 0x5B23}, {0x442B, 0x2304},
    {0x4436, 0x3DFE}, {0x4440, 0xA0D9}, {0x444A, 0x4116}, {0x4453, 0x14FD}, {0x445B, 0x13A1},
    {0x4462, 0x34EE}, {0x4468, 0x71B2}, {0x446D, 0xC39E}, {0x4472, 0x2553}, {0x4475, 0x9262},
};

TEST(RankReadingsTest, MovingValueIsTheSmoothReading) {
  std::vector<RegisterSample> lowFirst, highFirst;
  for (const auto& words : Sine) {
    lowFirst.push_back(Sample({words[1], words[0]}));
    highFirst.push_back(Sample({words[0], words[1]}));
  }
  // Low word first, the int16 reading is the mantissa's low half, which jumps from poll to
  // poll; the float32 readings in the other orders jump as well.
  const std::vector<RankedReading> ranked = Rank(lowFirst);
  ASSERT_EQ(Top(ranked), "float32 CDAB");
  EXPECT_TRUE(Says(ranked.front(), "changes smoothly"));
  EXPECT_TRUE(Says(ranked.front(), "magnitude 1e2"));
  for (const char* jumping : {"int16", "uint16", "float32 ABCD", "float32 BADC"}) {
    const RankedReading* reading = Find(ranked, jumping);
    ASSERT_NE(reading, nullptr) << jumping;
    EXPECT_FALSE(Says(*reading, "changes smoothly")) << jumping;
    EXPECT_LT(reading->Score, ranked.front().Score) << jumping;
  }
  // High word first the int16 reading changes smoothly too, with the float's exponent: the
  // float is still the likelier, and the display's value, the last poll's, settles it.
  EXPECT_EQ(Top(Rank(highFirst)), "float32 ABCD");
  const std::vector<RankedReading> shown = Rank(highFirst, 980.0);
  EXPECT_EQ(Top(shown), "float32 ABCD");
  EXPECT_TRUE(Says(shown.front(), "within 1 % of 980"));

  // One poll has no motion to judge.
  const std::vector<RankedReading> once = Rank({lowFirst.front()});
  EXPECT_EQ(Top(once), "float32 CDAB");
  EXPECT_EQ(once.front().Reasons,
            (std::vector<std::string>{"finite in the last poll", "magnitude 1e2"}));
}

TEST(RankReadingsTest, NothingToRank) {
  EXPECT_TRUE(Rank({}).empty());
  EXPECT_TRUE(Rank({Sample({0, 0, 0, 0}), Sample({0, 0, 0, 0})}, 0.0).empty());
  // Zero in one poll and not in the other is a value like any.
  EXPECT_FALSE(Rank({Sample({0, 0}), Sample({0, 1})}).empty());
}

TEST(ParseExpectedValueTest, DecimalOrHexadecimal) {
  struct Case {
    const char* text;
    char separator;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"3.14", '.', 3.14},         {" -1 ", '.', -1.0},
      {"3,5", ',', 3.5},           {"0x12345678", '.', 305419896.0},
      {"$FFFF", '.', 65535.0},     {"0XfF", '.', 255.0},
      {"", '.', std::nullopt},     {"0x", '.', std::nullopt},
      {"$12G", '.', std::nullopt}, {"abc", '.', std::nullopt},
      {"3.14", ',', std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseExpectedValue(c.text, c.separator), c.value) << c.text;
}

}  // namespace
}  // namespace quelby
