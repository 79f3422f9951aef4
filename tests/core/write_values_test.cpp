#include "protocol/write_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelby {
namespace {

// Words from Python's struct.pack('>f' / '>d'), split into 16-bit registers.
TEST(EncodeRegisterWriteTest, AcceptedTextsByFormat) {
  struct Case {
    const char* text;
    DisplayFormat format;
    uint8_t function;
    std::vector<uint16_t> words;
  };
  const Case cases[] = {
      {"65535", DisplayFormat::Decimal, 6, {0xFFFF}},
      {"-32768", DisplayFormat::Integer, 6, {0x8000}},
      {"-2", DisplayFormat::Decimal, 6, {0xFFFE}},
      {"$1F", DisplayFormat::Decimal, 6, {0x001F}},
      // The platform's integer conversion: 32 hexadecimal bits, two's complement.
      {"$FFFFFFFF", DisplayFormat::Integer, 6, {0xFFFF}},
      {"-$8000", DisplayFormat::Decimal, 6, {0x8000}},
      // What the window shows is hexadecimal, so what is typed there is too.
      {"10", DisplayFormat::Hexadecimal, 6, {0x0010}},
      {"ffff", DisplayFormat::Hexadecimal, 6, {0xFFFF}},
      {"0x7b", DisplayFormat::Hexadecimal, 6, {0x007B}},
      {" $ABCD", DisplayFormat::Hexadecimal, 6, {0xABCD}},
      {"0b1010", DisplayFormat::Binary, 6, {0x000A}},
      {"1010", DisplayFormat::Binary, 6, {1010}},
      {"1.5", DisplayFormat::Float, 16, {0x0000, 0x3FC0}},
      {"-2.25", DisplayFormat::SwFloat, 16, {0xC010, 0x0000}},
      {"3.4028235e38", DisplayFormat::SwFloat, 16, {0x7F7F, 0xFFFF}},
      {"0.1", DisplayFormat::SwDouble, 16, {0x3FB9, 0x9999, 0x9999, 0x999A}},
      {"-1e300", DisplayFormat::Double, 16, {0x759C, 0x8800, 0xE43C, 0xFE37}},
  };
  for (const Case& c : cases) {
    const RegisterWrite write = EncodeRegisterWrite(c.text, c.format, '.');
    EXPECT_EQ(write.Function, c.function) << c.text;
    ASSERT_EQ(write.Count, c.words.size()) << c.text;
    EXPECT_EQ(std::vector<uint16_t>(write.Values.begin(), write.Values.begin() + write.Count),
              c.words)
        << c.text;
  }
}

TEST(EncodeRegisterWriteTest, RefusesWhatDoesNotFitInsteadOfWrapping) {
  struct Case {
    const char* text;
    DisplayFormat format;
    const char* message;
    bool range;
  };
  const Case cases[] = {
      {"70000", DisplayFormat::Decimal,
       "'70000' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"-70000", DisplayFormat::Integer,
       "'-70000' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"-32769", DisplayFormat::Binary,
       "'-32769' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"12345", DisplayFormat::Hexadecimal,
       "'12345' is out of range: a 16-bit register takes 0 to FFFF", true},
      {"1e39", DisplayFormat::Float,
       "'1e39' is out of range: a 32-bit float takes -3.4028235E+38 to 3.4028235E+38", true},
      // Just past the largest single: rounding would give infinity.
      {"-3.4028236e38", DisplayFormat::SwFloat,
       "'-3.4028236e38' is out of range: a 32-bit float takes -3.4028235E+38 to 3.4028235E+38",
       true},
      // Beyond the platform's 32-bit conversion: not an integer at all.
      {"99999999999", DisplayFormat::Decimal, "'99999999999' is not a valid integer value", false},
      {"-1", DisplayFormat::Hexadecimal, "'-1' is not a valid integer value", false},
      {"12g", DisplayFormat::Hexadecimal, "'12g' is not a valid integer value", false},
      {"", DisplayFormat::Hexadecimal, "'' is not a valid integer value", false},
      {"0b10000000000000000", DisplayFormat::Binary,
       "'0b10000000000000000' is not a valid integer value", false},
      {"0b", DisplayFormat::Binary, "'0b' is not a valid integer value", false},
      {"abc", DisplayFormat::Double, "'abc' is not a valid floating point value", false},
  };
  for (const Case& c : cases) {
    try {
      EncodeRegisterWrite(c.text, c.format, '.');
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ValueRangeError& error) {
      EXPECT_TRUE(c.range) << c.text;
      EXPECT_STREQ(error.what(), c.message);
    } catch (const ConversionError& error) {
      EXPECT_FALSE(c.range) << c.text;
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(WriteEditTextTest, StartsFromTheShownValueAndWritesItBackUnchanged) {
  // Registers 0-1 hold pi as a float with its low word first; 0-3 as a double's words.
  const std::vector<uint16_t> words = {0x0FDB, 0x4049, 0x2D18, 0x4009, 0xFFFF};
  struct Case {
    std::size_t position;
    DisplayFormat format;
    const char* text;
  };
  // SwFloat at position 1 joins 0x4049 and 0x2D18 into 0x40492D18, about 3.1433773. Double at
  // position 2 would need words 2 to 5, but the last index is 4, so the text is empty.
  const Case cases[] = {
      {4, DisplayFormat::Decimal, "65535"},
      {4, DisplayFormat::Integer, "-1"},
      {1, DisplayFormat::Hexadecimal, "4049"},
      {0, DisplayFormat::Binary, "0b0000111111011011"},
      {0, DisplayFormat::Float, "3.1415927"},
      {1, DisplayFormat::SwFloat, "3.1433773"},  // the pair that starts at an odd position
      {0, DisplayFormat::SwDouble, "2.742632750404936E-232"},
      {4, DisplayFormat::Float, ""},  // its second word is not there
      {2, DisplayFormat::Double, ""},
  };
  for (const Case& c : cases) {
    const std::string text = WriteEditText(words, c.position, c.format, '.');
    EXPECT_EQ(text, c.text) << c.position << " format " << int(c.format);
    // Empty text means the value runs past the last word, leaving nothing to encode or compare.
    if (text.empty()) continue;
    const RegisterWrite write = EncodeRegisterWrite(text, c.format, '.');
    for (int i = 0; i < write.Count; ++i) {
      EXPECT_EQ(write.Values[i], words[c.position + i]) << text;
    }
  }
  // The last argument is the decimal separator, which the text must follow.
  EXPECT_EQ(WriteEditText(words, 0, DisplayFormat::Float, ','), "3,1415927");
}

}  // namespace
}  // namespace quelby
