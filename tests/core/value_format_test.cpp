#include "protocol/value_format.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <vector>

namespace quelby {
namespace {

// Sixteen digits come out whatever the value, leading zeros included. 0x8001 reads the same from
// both ends, so it is 0x1234 that proves the order: bit 0 first would give 0010110001001000.
TEST(BinaryTextTest, BitFifteenFirst) {
  EXPECT_EQ(BinaryText(0x0000), "0000000000000000");
  EXPECT_EQ(BinaryText(0xFFFF), "1111111111111111");
  EXPECT_EQ(BinaryText(0x8001), "1000000000000001");
  EXPECT_EQ(BinaryText(0x1234), "0001001000110100");
}

TEST(AsciiSuffixTest, ModesAndZeroBytes) {
  struct Case {
    uint16_t word;
    AsciiMode mode;
    const char* suffix;
  };
  const Case cases[] = {
      {0x4142, AsciiMode::Off, ""},
      {0x0041, AsciiMode::OneChar, "  'A'"},
      {0x0041, AsciiMode::TwoChar, "  'A'"},
      {0x0041, AsciiMode::TwoCharSwapped, "  'A'"},  // the zero byte first hides nothing
      {0x4142, AsciiMode::OneChar, "  'B'"},
      {0x4142, AsciiMode::TwoChar, "  'BA'"},
      {0x4142, AsciiMode::TwoCharSwapped, "  'AB'"},
      {0x0000, AsciiMode::OneChar, "  ''"},
      // A zero byte shows nothing, wherever it stands.
      {0x4100, AsciiMode::TwoChar, "  'A'"},
      {0x4100, AsciiMode::OneChar, "  ''"},
      {0x4100, AsciiMode::TwoCharSwapped, "  'A'"},
      {0x3132, AsciiMode::TwoCharSwapped, "  '12'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiSuffix(c.word, c.mode), c.suffix)
        << std::hex << c.word << " mode " << static_cast<int>(c.mode);
  }
}

TEST(AsciiSuffixTest, HighBytesAreWindows1252InUtf8) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  // From 0xA0 up the byte is its own code point, so 0xE9 becomes U+00E9, in UTF-8 C3 A9. Between
  // 0x80 and 0x9F the set has its own characters, some of which need three bytes. 0x7F is plain
  // ASCII and stays one byte.
  const Case cases[] = {
      {0xE9, "\xC3\xA9"},      // é
      {0xA0, "\xC2\xA0"},      // no-break space
      {0xFF, "\xC3\xBF"},      // ÿ
      {0x80, "\xE2\x82\xAC"},  // €
      {0x92, "\xE2\x80\x99"},  // right single quotation mark
      {0x99, "\xE2\x84\xA2"},  // ™
      {0x9F, "\xC5\xB8"},      // Ÿ
      {0x83, "\xC6\x92"},      // ƒ
      {0x8A, "\xC5\xA0"},      // Š
      // Bytes the set leaves undefined keep their own code point.
      {0x81, "\xC2\x81"},
      {0x8D, "\xC2\x8D"},
      {0x8F, "\xC2\x8F"},
      {0x90, "\xC2\x90"},
      {0x9D, "\xC2\x9D"},
      {0x7F, "\x7F"},
  };
  for (const Case& c : cases) {
    // The cast to int makes a failure print the byte as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(AsciiSuffix(c.byte, AsciiMode::OneChar), std::string("  '") + c.utf8 + "'")
        << std::hex << int(c.byte);
  }
  EXPECT_EQ(AsciiSuffix(0xE941, AsciiMode::TwoChar), "  'A\xC3\xA9'");
}

TEST(CellTextTest, SixteenBitFormats) {
  struct Case {
    uint16_t word;
    DisplayFormat format;
    AsciiMode ascii;
    const char* text;
  };
  const Case cases[] = {
      {0xFFFF, DisplayFormat::Decimal, AsciiMode::Off, "65535"},
      {0xFFFF, DisplayFormat::Integer, AsciiMode::Off, "-1"},
      {0xFFFF, DisplayFormat::Hexadecimal, AsciiMode::Off, "FFFF"},
      {0xFFFF, DisplayFormat::Binary, AsciiMode::Off, "1111111111111111"},
      {0x8000, DisplayFormat::Integer, AsciiMode::Off, "-32768"},
      {0x7FFF, DisplayFormat::Integer, AsciiMode::Off, "32767"},
      {0x0000, DisplayFormat::Decimal, AsciiMode::Off, "0"},
      {0x00AB, DisplayFormat::Hexadecimal, AsciiMode::Off, "00AB"},
      {0x0041, DisplayFormat::Decimal, AsciiMode::OneChar, "65  'A'"},
      {0x0041, DisplayFormat::Decimal, AsciiMode::TwoChar, "65  'A'"},
      {0x0041, DisplayFormat::Decimal, AsciiMode::TwoCharSwapped, "65  'A'"},
      {0x4142, DisplayFormat::Decimal, AsciiMode::OneChar, "16706  'B'"},
      {0x4142, DisplayFormat::Decimal, AsciiMode::TwoChar, "16706  'BA'"},
      {0x4142, DisplayFormat::Decimal, AsciiMode::TwoCharSwapped, "16706  'AB'"},
      {0xC142, DisplayFormat::Integer, AsciiMode::TwoCharSwapped,
       "-16062  '\xC3\x81"
       "B'"},
      {0x4142, DisplayFormat::Hexadecimal, AsciiMode::TwoChar, "4142  'BA'"},
      // Binary never carries the suffix.
      {0x4142, DisplayFormat::Binary, AsciiMode::TwoChar, "0100000101000010"},
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> words = {c.word};
    EXPECT_EQ(CellText(words, 0, DisplayPreset(c.format), c.ascii, '.'), c.text)
        << std::hex << c.word << " format " << static_cast<int>(c.format);
  }
  const std::vector<uint16_t> words = {1, 2};
  EXPECT_EQ(CellText(words, 2, DisplayPreset(DisplayFormat::Decimal), AsciiMode::Off, '.'), "");
}

TEST(CellTextTest, FloatPairs) {
  const std::vector<uint16_t> pi = {0x0FDB, 0x4049};
  const std::vector<uint16_t> swappedPi = {0x4049, 0x0FDB};
  EXPECT_EQ(CellText(pi, 0, DisplayPreset(DisplayFormat::Float), AsciiMode::Off, '.'), "3.1415927");
  EXPECT_EQ(CellText(pi, 1, DisplayPreset(DisplayFormat::Float), AsciiMode::Off, '.'), "");
  EXPECT_EQ(CellText(swappedPi, 0, DisplayPreset(DisplayFormat::SwFloat), AsciiMode::Off, '.'),
            "3.1415927");
  EXPECT_EQ(CellText(swappedPi, 1, DisplayPreset(DisplayFormat::SwFloat), AsciiMode::Off, '.'), "");
  // No ASCII suffix on floats; the separator is passed through.
  EXPECT_EQ(CellText(pi, 0, DisplayPreset(DisplayFormat::Float), AsciiMode::TwoChar, ','),
            "3,1415927");

  struct Case {
    uint16_t low;
    uint16_t high;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, 0x3FC0, "1.5000"},        {0x0000, 0xC2C8, "-100.0000"},
      {0xFFFF, 0x7F7F, "3.4028235E+38"},  // largest single
      {0x5040, 0x47C3, "100000.500"},     // nine digits, not 100001.0000
      {0x522B, 0x449A, "1234.5677"},      // not 1234.5700
      {0x0000, 0x8000, "-0.0000"},        // negative zero
      {0x0000, 0x7FC0, "NAN"},           {0x0000, 0x7F80, "INF"},
      {0x0000, 0xFF80, "-INF"},
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> lowFirst = {c.low, c.high};
    const std::vector<uint16_t> highFirst = {c.high, c.low};
    EXPECT_EQ(CellText(lowFirst, 0, DisplayPreset(DisplayFormat::Float), AsciiMode::Off, '.'),
              c.text);
    EXPECT_EQ(CellText(highFirst, 0, DisplayPreset(DisplayFormat::SwFloat), AsciiMode::Off, '.'),
              c.text);
  }

  // A pair cut off by the end of the words is empty.
  const std::vector<uint16_t> three = {0, 0x3FC0, 0};
  EXPECT_EQ(CellText(three, 0, DisplayPreset(DisplayFormat::Float), AsciiMode::Off, '.'), "1.5000");
  EXPECT_EQ(CellText(three, 2, DisplayPreset(DisplayFormat::Float), AsciiMode::Off, '.'), "");
}

TEST(CellTextTest, DoubleGroups) {
  const std::vector<uint16_t> lowFirst = {0x0000, 0x0000, 0x0000, 0x3FF8};
  const std::vector<uint16_t> highFirst = {0x3FF8, 0x0000, 0x0000, 0x0000};
  EXPECT_EQ(CellText(lowFirst, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "1.5000");
  EXPECT_EQ(CellText(highFirst, 0, DisplayPreset(DisplayFormat::SwDouble), AsciiMode::Off, '.'),
            "1.5000");
  for (std::size_t p = 1; p < 4; ++p) {
    EXPECT_EQ(CellText(lowFirst, p, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'), "")
        << p;
    EXPECT_EQ(CellText(highFirst, p, DisplayPreset(DisplayFormat::SwDouble), AsciiMode::Off, '.'),
              "")
        << p;
  }

  // Pi as a double, 0x400921FB54442D18, 2490366.0039 (0x4142FFFF007FCB92) and 1234567890.5
  // (0x41D26580B4A00000) with all the digits they have.
  const std::vector<uint16_t> pi = {0x2D18, 0x5444, 0x21FB, 0x4009};
  EXPECT_EQ(CellText(pi, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "3.141592653589793");
  const std::vector<uint16_t> counter = {0xCB92, 0x007F, 0xFFFF, 0x4142};
  EXPECT_EQ(CellText(counter, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "2490366.0039");
  const std::vector<uint16_t> big = {0x0000, 0xB4A0, 0x6580, 0x41D2};
  const std::vector<uint16_t> bigSwapped = {0x41D2, 0x6580, 0xB4A0, 0x0000};
  EXPECT_EQ(CellText(big, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "1234567890.5000");
  EXPECT_EQ(CellText(bigSwapped, 0, DisplayPreset(DisplayFormat::SwDouble), AsciiMode::Off, ','),
            "1234567890,5000");

  const std::vector<uint16_t> nan = {0, 0, 0, 0x7FF8};
  const std::vector<uint16_t> minusInf = {0, 0, 0, 0xFFF0};
  EXPECT_EQ(CellText(nan, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'), "NAN");
  EXPECT_EQ(CellText(minusInf, 0, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "-INF");
}

TEST(CellTextTest, DoubleGroupSpansBlocksAndStopsAtEnd) {
  // Position 8 is near the bottom of the first block of ten; its group runs into the next.
  std::vector<uint16_t> words(12, 0);
  words[11] = 0x3FF8;
  EXPECT_EQ(CellText(words, 8, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'),
            "1.5000");
  for (std::size_t p = 9; p < 12; ++p) {
    EXPECT_EQ(CellText(words, p, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'), "")
        << p;
  }
  // A group reaching past the words is empty.
  words.resize(10);
  EXPECT_EQ(CellText(words, 8, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.'), "");
  EXPECT_EQ(CellText(words, 8, DisplayPreset(DisplayFormat::SwDouble), AsciiMode::Off, '.'), "");

  // Over three blocks only the multiples of four show a value.
  const std::vector<uint16_t> buffer(1100, 0);
  for (std::size_t p = 0; p < 30; ++p) {
    EXPECT_EQ(
        CellText(buffer, p, DisplayPreset(DisplayFormat::Double), AsciiMode::Off, '.').empty(),
        p % 4 != 0)
        << p;
  }
}

// Every display format over golden words. The texts were computed outside our encoder: Python's
// struct module for the values (struct.unpack('<f' / '>f' / '<d' / '>d' of the registers), its
// correctly rounded '%.*e' and '%.*f' for the digits.
TEST(CellTextTest, EveryFormatOverGoldenWords) {
  constexpr DisplayFormat Formats[] = {DisplayFormat::Decimal,     DisplayFormat::Integer,
                                       DisplayFormat::Hexadecimal, DisplayFormat::Binary,
                                       DisplayFormat::Float,       DisplayFormat::SwFloat,
                                       DisplayFormat::Double,      DisplayFormat::SwDouble};
  struct Case {
    std::vector<uint16_t> words;
    std::array<const char*, 8> texts;  // in the order of Formats
  };
  const Case cases[] = {
      {{0x0000, 0x0000, 0x0000, 0x0000},
       {"0", "0", "0000", "0000000000000000", "0.0000", "0.0000", "0.0000", "0.0000"}},
      {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {"65535", "-1", "FFFF", "1111111111111111", "NAN", "NAN", "NAN", "NAN"}},
      {{0x0FDB, 0x4049, 0x2D18, 0x4009},
       {"4059", "4059", "0FDB", "0000111111011011", "3.1415927", "2.1619829E-29",
        "3.147018911580728", "2.742632750404936E-232"}},
      {{0x4049, 0x0FDB, 0x5444, 0x2D18},
       {"16457", "16457", "4049", "0100000001001001", "2.1619829E-29", "3.1415927",
        "1.8661584025623906E-91", "50.12388089493669"}},
      {{0x8000, 0x0001, 0x7FFF, 0xC2C8},
       {"32768", "-32768", "8000", "1000000000000000", "1.37753E-40", "-1E-45",
        "-53876036207360.000", "-3.1829859435E-314"}},
      {{0x3FF8, 0x0000, 0x0000, 0x0000},
       {"16376", "16376", "3FF8", "0011111111111000", "2.2948E-41", "1.9375", "8.091E-320",
        "1.5000"}},
      {{0x0000, 0x0000, 0x0000, 0x3FF8},
       {"0", "0", "0000", "0000000000000000", "0.0000", "0.0000", "1.5000", "8.091E-320"}},
      {{0x00AB, 0x47C3, 0xB4A0, 0x41D2},
       {"171", "171", "00AB", "0000000010101011", "99841.3359", "1.5729613E-38",
        "1255309599.0469158", "1.9424239708794853E-305"}},
      {{0x5040, 0x47C3, 0x6580, 0x41D2},
       {"20544", "20544", "5040", "0101000001000000", "100000.500", "1.2903714E+10",
        "1234567455.051773", "3.7702657515165774E+78"}},
      {{0x0001, 0x0000, 0x0000, 0x0000},
       {"1", "1", "0001", "0000000000000001", "1E-45", "9.1835E-41", "5E-324",
        "1.390671161567E-309"}},
      {{0x1234, 0x5678, 0x9ABC, 0xDEF0},
       {"4660", "4660", "1234", "0001001000110100", "6.8189266E+13", "5.6904566E-28",
        "-2.1231564786894637E+149", "5.626349274901198E-221"}},
  };
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < std::size(Formats); ++f) {
      const DisplayFormat format = Formats[f];
      const std::string expected = c.texts[f];
      EXPECT_EQ(CellText(c.words, 0, DisplayPreset(format), AsciiMode::Off, '.'), expected)
          << std::hex << c.words[0] << " format " << f;
      // The write dialog starts from the same text ("0b" before bits), which writes back the
      // same registers.
      const std::string edit = EditText(c.words, 0, DisplayPreset(format), '.');
      EXPECT_EQ(edit, format == DisplayFormat::Binary ? "0b" + expected : expected);
      if (expected == "NAN") continue;
      const RegisterWrite write = EncodeNumber(edit, DisplayPreset(format), '.');
      EXPECT_EQ(std::vector<uint16_t>(write.Values.begin(), write.Values.begin() + write.Count),
                std::vector<uint16_t>(c.words.begin(), c.words.begin() + write.Count))
          << edit;
    }
  }
}

// Words from Python's struct.pack('>f' / '>d'), split into 16-bit registers.
TEST(DisplayPresetTest, WritesTypedTextsByFormat) {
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
    const RegisterWrite write = EncodeNumber(c.text, DisplayPreset(c.format), '.');
    EXPECT_EQ(write.Function, c.function) << c.text;
    ASSERT_EQ(write.Count, c.words.size()) << c.text;
    EXPECT_EQ(std::vector<uint16_t>(write.Values.begin(), write.Values.begin() + write.Count),
              c.words)
        << c.text;
  }
}

TEST(DisplayPresetTest, EditTextIsTheShownValueAndWritesItBackUnchanged) {
  // Registers 0-1 hold pi as a float with its low word first; 0-3 as a double's words.
  const std::vector<uint16_t> words = {0x0FDB, 0x4049, 0x2D18, 0x4009, 0xFFFF};
  struct Case {
    std::size_t position;
    DisplayFormat format;
    const char* text;
  };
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
    const std::string text = EditText(words, c.position, DisplayPreset(c.format), '.');
    EXPECT_EQ(text, c.text) << c.position << " format " << int(c.format);
    if (text.empty()) continue;
    const RegisterWrite write = EncodeNumber(text, DisplayPreset(c.format), '.');
    for (int i = 0; i < write.Count; ++i) {
      EXPECT_EQ(write.Values[i], words[c.position + i]) << text;
    }
  }
  EXPECT_EQ(EditText(words, 0, DisplayPreset(DisplayFormat::Float), ','), "3,1415927");
}

}  // namespace
}  // namespace quelby
