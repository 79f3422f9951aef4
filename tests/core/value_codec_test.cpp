#include "protocol/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/value_format.h"

namespace quelby {
namespace {

using Words = std::vector<uint16_t>;

// The format with floats in the shortest text that reads back.
NumberFormat Shortest(NumberFormat format) {
  format.Style.Floats = FloatDigits::Shortest;
  return format;
}

std::vector<uint16_t> WriteWords(const RegisterWrite& write) {
  return {write.Values.begin(), write.Values.begin() + write.Count};
}

// Registers from Python: ABCD is struct.pack('>...'), DCBA struct.pack('<...'), each split into
// 16-bit words high byte first; CDAB and BADC are the ABCD words reversed and byte-swapped.
struct Golden {
  NumberType type;
  const char* text;  // the value, as ValueText shows it
  Words abcd, cdab, badc, dcba;
};
const Golden Goldens[] = {
    {NumberType::Int16, "-2", {0xFFFE}, {0xFFFE}, {0xFEFF}, {0xFEFF}},
    {NumberType::Uint16, "43981", {0xABCD}, {0xABCD}, {0xCDAB}, {0xCDAB}},
    {NumberType::Int32,
     "-123456789",
     {0xF8A4, 0x32EB},
     {0x32EB, 0xF8A4},
     {0xA4F8, 0xEB32},
     {0xEB32, 0xA4F8}},
    {NumberType::Uint32,
     "3735928559",
     {0xDEAD, 0xBEEF},
     {0xBEEF, 0xDEAD},
     {0xADDE, 0xEFBE},
     {0xEFBE, 0xADDE}},
    {NumberType::Int64,
     "-1234567890123456789",
     {0xEEDD, 0xEF0B, 0x8216, 0x7EEB},
     {0x7EEB, 0x8216, 0xEF0B, 0xEEDD},
     {0xDDEE, 0x0BEF, 0x1682, 0xEB7E},
     {0xEB7E, 0x1682, 0x0BEF, 0xDDEE}},
    {NumberType::Uint64,
     "18364758544493064720",
     {0xFEDC, 0xBA98, 0x7654, 0x3210},
     {0x3210, 0x7654, 0xBA98, 0xFEDC},
     {0xDCFE, 0x98BA, 0x5476, 0x1032},
     {0x1032, 0x5476, 0x98BA, 0xDCFE}},
    {NumberType::Float32,
     "3.1415927",
     {0x4049, 0x0FDB},
     {0x0FDB, 0x4049},
     {0x4940, 0xDB0F},
     {0xDB0F, 0x4940}},
    {NumberType::Float64,
     "-2.718281828459045",
     {0xC005, 0xBF0A, 0x8B14, 0x5769},
     {0x5769, 0x8B14, 0xBF0A, 0xC005},
     {0x05C0, 0x0ABF, 0x148B, 0x6957},
     {0x6957, 0x148B, 0x0ABF, 0x05C0}},
};

TEST(ValueCodecTest, DecodesAndEncodesEveryTypeInEveryOrder) {
  for (const Golden& g : Goldens) {
    const std::pair<WordOrder, const Words*> orders[] = {{WordOrder::ABCD, &g.abcd},
                                                         {WordOrder::CDAB, &g.cdab},
                                                         {WordOrder::BADC, &g.badc},
                                                         {WordOrder::DCBA, &g.dcba}};
    for (const auto& [order, words] : orders) {
      const NumberFormat format{g.type, order};
      const std::string name = NumberFormatName(format);
      // Decoded at position 1 of a longer buffer: the position counts.
      Words buffer{0x1111};
      buffer.insert(buffer.end(), words->begin(), words->end());
      buffer.push_back(0x2222);
      const auto value = DecodeNumber(buffer, 1, format);
      ASSERT_TRUE(value) << name;
      EXPECT_EQ(ValueText(*value, format, '.'), g.text) << name;

      const auto spread = NumberWords(*value, order);
      EXPECT_EQ(Words(spread.begin(), spread.begin() + words->size()), *words) << name;

      // The full text writes back the same registers: function 6 for one, 16 for more.
      const RegisterWrite write =
          EncodeNumber(ValueText(*value, Shortest(format), '.'), format, '.');
      EXPECT_EQ(WriteWords(write), *words) << name;
      EXPECT_EQ(write.Function, words->size() == 1 ? 6 : 16) << name;
    }
  }
}

TEST(ValueCodecTest, TheWindowsFloatFormatsAreFloatsInCdabAndAbcd) {
  // Pi as the window shows it: 0x0FDB 0x4049 in "32bit float", 0x4049 0x0FDB in "32bit sw.
  // float".
  const Words words[] = {{0x0FDB, 0x4049},
                         {0x4049, 0x0FDB},
                         {0x0000, 0x3FC0},
                         {0x0000, 0x0000, 0x0000, 0x3FF8},
                         {0x3FF8, 0x0000, 0x0000, 0x0000},
                         {0xFFFF, 0x7FFF},
                         {0x0000, 0x7F80},
                         {0x0001, 0x0000},
                         {0x9999, 0x999A, 0x3FB9, 0x9999},
                         {0x1234, 0x5678, 0x4123, 0x4567}};
  for (const DisplayFormat display :
       {DisplayFormat::Float, DisplayFormat::SwFloat, DisplayFormat::Double,
        DisplayFormat::SwDouble, DisplayFormat::Decimal, DisplayFormat::Integer}) {
    const NumberFormat& preset = DisplayPreset(display);
    // The same type and order under "More:".
    const NumberFormat plain{preset.Type, preset.Order};
    for (const Words& w : words) {
      if (!DecodeNumber(w, 0, plain)) continue;  // a double needs four registers
      EXPECT_EQ(CellText(w, 0, plain, AsciiMode::TwoChar, ','),
                CellText(w, 0, preset, AsciiMode::TwoChar, ','))
          << DisplayFormatName(display) << " " << w[0];
      // The write dialog starts from what the cell shows.
      EXPECT_EQ(EditText(w, 0, plain, ','), EditText(w, 0, preset, ','))
          << DisplayFormatName(display) << " " << w[0];
    }
  }
  EXPECT_EQ(ValueText(*DecodeNumber(Words{0x0FDB, 0x4049}, 0, DisplayPreset(DisplayFormat::Float)),
                      Shortest(DisplayPreset(DisplayFormat::Float)), '.'),
            "3.1415927");
  // The write dialog's examples: 1.5 as "32bit float" and "64bit sw. float".
  EXPECT_EQ(WriteWords(EncodeNumber("1.5", DisplayPreset(DisplayFormat::Float), '.')),
            (Words{0x0000, 0x3FC0}));
  EXPECT_EQ(WriteWords(EncodeNumber("1.5", DisplayPreset(DisplayFormat::SwDouble), '.')),
            (Words{0x3FF8, 0x0000, 0x0000, 0x0000}));
}

// Any integer type in any order shows in each radix: its bits, every digit of its width. Texts
// from Python: format(struct.unpack(...) & mask, '08X' / '032b').
TEST(ValueCodecTest, EveryRadixOverAnyType) {
  struct Case {
    NumberFormat format;
    Words words;
    const char* decimal;
    const char* hex;
    const char* binary;
  };
  const Case cases[] = {
      {{NumberType::Int32, WordOrder::ABCD},
       {0xFFFF, 0xFFFE},
       "-2",
       "FFFFFFFE",
       "11111111111111111111111111111110"},
      {{NumberType::Uint64, WordOrder::CDAB},
       {0x3210, 0x7654, 0xBA98, 0xFEDC},
       "18364758544493064720",
       "FEDCBA9876543210",
       "1111111011011100101110101001100001110110010101000011001000010000"},
      {{NumberType::Int16, WordOrder::BADC}, {0x0180}, "-32767", "8001", "1000000000000001"},
  };
  for (const Case& c : cases) {
    for (const auto& [radix, text] :
         {std::pair{Radix::Decimal, c.decimal}, std::pair{Radix::Hexadecimal, c.hex},
          std::pair{Radix::Binary, c.binary}}) {
      NumberFormat format = c.format;
      format.Base = radix;
      EXPECT_EQ(CellText(c.words, 0, format, AsciiMode::Off, '.'), text);
      // What the write dialog starts from writes back the same registers.
      const std::string edit = EditText(c.words, 0, format, '.');
      EXPECT_EQ(edit, radix == Radix::Binary ? std::string("0b") + text : text);
      EXPECT_EQ(WriteWords(EncodeNumber(edit, format, '.')), c.words) << edit;
    }
  }
  // Hexadecimal digits are the type's bits, and no more of them than it holds.
  const NumberFormat hex32{NumberType::Uint32, WordOrder::ABCD, Radix::Hexadecimal};
  EXPECT_EQ(WriteWords(EncodeNumber("0xdeadBEEF", hex32, '.')), (Words{0xDEAD, 0xBEEF}));
  try {
    EncodeNumber("1FFFFFFFF", hex32, '.');
    ADD_FAILURE() << "33 bits accepted";
  } catch (const ValueRangeError& error) {
    EXPECT_STREQ(error.what(), "'1FFFFFFFF' is out of range: a uint32 takes 0 to FFFFFFFF");
  }
  // A 16-bit value shows its register's characters unless in binary.
  const NumberFormat uint16Hex{NumberType::Uint16, WordOrder::ABCD, Radix::Hexadecimal};
  EXPECT_EQ(CellText(Words{0x4142}, 0, uint16Hex, AsciiMode::TwoChar, '.'), "4142  'BA'");
  const NumberFormat swappedBinary{NumberType::Uint16, WordOrder::BADC, Radix::Binary};
  EXPECT_EQ(CellText(Words{0x4142}, 0, swappedBinary, AsciiMode::TwoChar, '.'), "0100001001000001");
}

TEST(ValueCodecTest, DecodeNeedsEveryRegister) {
  const Words words{1, 2, 3};
  EXPECT_FALSE(DecodeNumber(words, 0, {NumberType::Int64, WordOrder::ABCD}));
  EXPECT_FALSE(DecodeNumber(words, 2, {NumberType::Float32, WordOrder::ABCD}));
  EXPECT_FALSE(DecodeNumber(words, 3, {NumberType::Int16, WordOrder::ABCD}));
  EXPECT_FALSE(DecodeNumber(words, SIZE_MAX, {NumberType::Int16, WordOrder::ABCD}));
  ASSERT_TRUE(DecodeNumber(words, 1, {NumberType::Uint32, WordOrder::ABCD}));
  EXPECT_EQ(DecodeNumber(words, 1, {NumberType::Uint32, WordOrder::ABCD})->Bits, 0x00020003u);
}

TEST(ValueCodecTest, ValuesAsNumbersForChartsAndThresholds) {
  struct Case {
    NumberValue value;
    int64_t asInt;
    uint64_t asUint;
    double asDouble;
  };
  const Case cases[] = {
      {{NumberType::Int16, 0x8000}, -32768, uint64_t(-32768), -32768.0},
      {{NumberType::Uint16, 0x8000}, 32768, 32768, 32768.0},
      {{NumberType::Int32, 0xFFFFFFFF}, -1, uint64_t(-1), -1.0},
      {{NumberType::Uint32, 0xFFFFFFFF}, 4294967295, 4294967295, 4294967295.0},
      {{NumberType::Int64, 0x8000000000000000}, INT64_MIN, 0x8000000000000000, -0x1p63},
      {{NumberType::Uint64, ~0ull}, -1, ~0ull, 0x1p64},
      {{NumberType::Float32, 0xC0200000}, -2, 0, -2.5},  // -2.5f
      {{NumberType::Float64, 0x43F0000000000000}, INT64_MAX, ~0ull, 0x1p64},
      {{NumberType::Float64, 0x7FF8000000000000}, 0, 0, std::nan("")},  // NaN
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.AsInt64(), c.asInt) << c.value.Bits;
    EXPECT_EQ(c.value.AsUint64(), c.asUint) << c.value.Bits;
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(c.value.AsDouble()));
    } else {
      EXPECT_EQ(c.value.AsDouble(), c.asDouble) << c.value.Bits;
    }
  }
}

TEST(ValueCodecTest, EncodesIntegerTextsInTheTypesRange) {
  struct Case {
    const char* text;
    NumberFormat format;
    Words words;
  };
  const Case cases[] = {
      {"32767", {NumberType::Int16, WordOrder::ABCD}, {0x7FFF}},
      {"-32768", {NumberType::Int16, WordOrder::BADC}, {0x0080}},
      {"$FFFF", {NumberType::Int16, WordOrder::ABCD}, {0xFFFF}},  // the bits: -1
      {"0xffff", {NumberType::Uint16, WordOrder::ABCD}, {0xFFFF}},
      {"  +65535", {NumberType::Uint16, WordOrder::ABCD}, {0xFFFF}},
      {"-$8000", {NumberType::Int16, WordOrder::ABCD}, {0x8000}},
      {"-2147483648", {NumberType::Int32, WordOrder::CDAB}, {0x0000, 0x8000}},
      {"4294967295", {NumberType::Uint32, WordOrder::ABCD}, {0xFFFF, 0xFFFF}},
      {"$12345678", {NumberType::Uint32, WordOrder::DCBA}, {0x7856, 0x3412}},
      {"9223372036854775807",
       {NumberType::Int64, WordOrder::ABCD},
       {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"-9223372036854775808",
       {NumberType::Int64, WordOrder::CDAB},
       {0x0000, 0x0000, 0x0000, 0x8000}},
      {"0xFFFFFFFFFFFFFFFF",
       {NumberType::Int64, WordOrder::ABCD},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"18446744073709551615",
       {NumberType::Uint64, WordOrder::BADC},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"0", {NumberType::Uint64, WordOrder::ABCD}, {0, 0, 0, 0}},
      {"-0", {NumberType::Uint32, WordOrder::ABCD}, {0, 0}},
      // Python: struct.pack('>f', 1e-45) (the smallest subnormal) and '>d' of -0.0.
      {"1e-45", {NumberType::Float32, WordOrder::ABCD}, {0x0000, 0x0001}},
      {"-0", {NumberType::Float64, WordOrder::ABCD}, {0x8000, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteWords(EncodeNumber(c.text, c.format, '.')), c.words) << c.text;
  }
}

TEST(ValueCodecTest, RefusesTextsThatDoNotFitOrAreNoNumbers) {
  struct Case {
    const char* text;
    NumberFormat format;
    const char* message;
    bool range;
  };
  const Case cases[] = {
      {"32768", NumberType::Int16, "'32768' is out of range: an int16 takes -32768 to 32767", true},
      {"-1", NumberType::Uint16, "'-1' is out of range: a uint16 takes 0 to 65535", true},
      {"$10000", NumberType::Uint16, "'$10000' is out of range: a uint16 takes 0 to 65535", true},
      {"-$8001", NumberType::Int16, "'-$8001' is out of range: an int16 takes -32768 to 32767",
       true},
      {"2147483648", NumberType::Int32,
       "'2147483648' is out of range: an int32 takes -2147483648 to 2147483647", true},
      {"4294967296", NumberType::Uint32,
       "'4294967296' is out of range: a uint32 takes 0 to 4294967295", true},
      {"9223372036854775808", NumberType::Int64,
       "'9223372036854775808' is out of range: an int64 takes -9223372036854775808 to "
       "9223372036854775807",
       true},
      {"18446744073709551616", NumberType::Uint64,
       "'18446744073709551616' is out of range: a uint64 takes 0 to 18446744073709551615", true},
      {"-99999999999999999999999", NumberType::Int64,
       "'-99999999999999999999999' is out of range: an int64 takes -9223372036854775808 to "
       "9223372036854775807",
       true},
      {"1e39", NumberType::Float32,
       "'1e39' is out of range: a 32-bit float takes -3.4028235E+38 to 3.4028235E+38", true},
      {"1.5", NumberType::Int32, "'1.5' is not a valid integer value", false},
      {"", NumberType::Uint16, "'' is not a valid integer value", false},
      {"12 ", NumberType::Uint16, "'12 ' is not a valid integer value", false},
      {"0x", NumberType::Uint32, "'0x' is not a valid integer value", false},
      {"$", NumberType::Uint32, "'$' is not a valid integer value", false},
      {"--1", NumberType::Int32, "'--1' is not a valid integer value", false},
      {"12g", NumberType::Uint64, "'12g' is not a valid integer value", false},
      {"99999999999999999999999x", NumberType::Uint64,
       "'99999999999999999999999x' is not a valid integer value", false},
      {"abc", NumberType::Float64, "'abc' is not a valid floating point value", false},
      // The display formats' 16-bit presets take either view of the register.
      {"70000", DisplayPreset(DisplayFormat::Decimal),
       "'70000' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"-70000", DisplayPreset(DisplayFormat::Integer),
       "'-70000' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"-32769", DisplayPreset(DisplayFormat::Binary),
       "'-32769' is out of range: a 16-bit register takes -32768 to 65535", true},
      {"12345", DisplayPreset(DisplayFormat::Hexadecimal),
       "'12345' is out of range: a 16-bit register takes 0 to FFFF", true},
      {"1e39", DisplayPreset(DisplayFormat::Float),
       "'1e39' is out of range: a 32-bit float takes -3.4028235E+38 to 3.4028235E+38", true},
      // Just past the largest single: rounding would give infinity.
      {"-3.4028236e38", DisplayPreset(DisplayFormat::SwFloat),
       "'-3.4028236e38' is out of range: a 32-bit float takes -3.4028235E+38 to 3.4028235E+38",
       true},
      // Beyond the platform's 32-bit conversion: not an integer at all.
      {"99999999999", DisplayPreset(DisplayFormat::Decimal),
       "'99999999999' is not a valid integer value", false},
      {"-1", DisplayPreset(DisplayFormat::Hexadecimal), "'-1' is not a valid integer value", false},
      {"12g", DisplayPreset(DisplayFormat::Hexadecimal), "'12g' is not a valid integer value",
       false},
      // The form is checked before the range.
      {"12345g", DisplayPreset(DisplayFormat::Hexadecimal), "'12345g' is not a valid integer value",
       false},
      {"", DisplayPreset(DisplayFormat::Hexadecimal), "'' is not a valid integer value", false},
      {"0b10000000000000000", DisplayPreset(DisplayFormat::Binary),
       "'0b10000000000000000' is not a valid integer value", false},
      {"0b", DisplayPreset(DisplayFormat::Binary), "'0b' is not a valid integer value", false},
      {"abc", DisplayPreset(DisplayFormat::Double), "'abc' is not a valid floating point value",
       false},
  };
  for (const Case& c : cases) {
    try {
      EncodeNumber(c.text, c.format, '.');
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

TEST(ValueCodecTest, NamesPrintAndParse) {
  for (const NumberType type :
       {NumberType::Int16, NumberType::Uint16, NumberType::Int32, NumberType::Uint32,
        NumberType::Int64, NumberType::Uint64, NumberType::Float32, NumberType::Float64}) {
    EXPECT_EQ(ParseNumberType(NumberTypeName(type)), type);
    for (const WordOrder order :
         {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC, WordOrder::DCBA}) {
      EXPECT_EQ(ParseWordOrder(WordOrderName(order)), order);
      EXPECT_EQ(ParseNumberFormat(NumberFormatName({type, order})), (NumberFormat{type, order}));
    }
  }
  EXPECT_EQ(ParseNumberType("FLOAT32"), NumberType::Float32);
  EXPECT_EQ(ParseWordOrder("cdab"), WordOrder::CDAB);
  EXPECT_EQ(NumberFormatName({NumberType::Float32, WordOrder::CDAB}), "float32 CDAB");
  EXPECT_EQ(NumberFormatName({NumberType::Int16, WordOrder::ABCD}), "int16");
  EXPECT_EQ(NumberFormatName({NumberType::Uint16, WordOrder::BADC}), "uint16 BADC");
  EXPECT_EQ(ParseNumberFormat("Int32:dcba"), (NumberFormat{NumberType::Int32, WordOrder::DCBA}));
  EXPECT_EQ(ParseNumberFormat("uint64"), (NumberFormat{NumberType::Uint64, WordOrder::ABCD}));
  for (const char* bad : {"", "int", "int8", "float32 ", "float32 XYZW", "float32  ABCD", "ABCD",
                          "int32-ABCD", "uint16 abcd x"}) {
    EXPECT_FALSE(ParseNumberFormat(bad)) << bad;
  }

  const std::pair<const char*, DisplayFormat> displays[] = {
      {"decimal", DisplayFormat::Decimal}, {"integer", DisplayFormat::Integer},
      {"hex", DisplayFormat::Hexadecimal}, {"binary", DisplayFormat::Binary},
      {"float", DisplayFormat::Float},     {"swfloat", DisplayFormat::SwFloat},
      {"double", DisplayFormat::Double},   {"swdouble", DisplayFormat::SwDouble}};
  for (const auto& [name, format] : displays) {
    EXPECT_STREQ(DisplayFormatName(format), name);
    EXPECT_EQ(ParseDisplayFormat(name), format);
  }
  EXPECT_EQ(ParseDisplayFormat("SwFloat"), DisplayFormat::SwFloat);
  EXPECT_FALSE(ParseDisplayFormat("float32"));
}

TEST(ValueCodecTest, InspectorShowsEveryReadingOfThePosition) {
  // 0x4142 0x4344 0x4546 0x4748 from position 0: "ABCDEFGH" as bytes.
  const Words words{0x4142, 0x4344, 0x4546, 0x4748};
  const auto rows = InspectorRows(words, 0, '.');
  ASSERT_EQ(rows.size(), 30u);
  const auto text = [&](const std::string& label) {
    for (const InspectorRow& row : rows) {
      if (row.Label == label) return row.Text;
    }
    ADD_FAILURE() << "no row " << label;
    return std::string();
  };
  EXPECT_EQ(text("hex"), "4142");
  EXPECT_EQ(text("binary"), "0100000101000010");
  EXPECT_EQ(text("int16"), "16706");
  EXPECT_EQ(text("uint16"), "16706");
  // Python: struct.unpack('>i', b'ABCD'), '>I' of b'CDAB', '<i' of b'ABCD' (DCBA).
  EXPECT_EQ(text("int32 ABCD"), "1094861636");
  EXPECT_EQ(text("uint32 CDAB"), "1128546626");
  EXPECT_EQ(text("int32 DCBA"), "1145258561");
  EXPECT_EQ(text("uint32 BADC"), "1111573571");
  // '>f' of b'ABCD' is 12.141422271728516: shortest single text 12.141422.
  EXPECT_EQ(text("float32 ABCD"), "12.141422");
  // '>q' of b'ABCDEFGH', '<Q' of b'ABCDEFGH' (DCBA), '>Q' of b'GHEFCDAB' (CDAB).
  EXPECT_EQ(text("int64 ABCD"), "4702394921427289928");
  EXPECT_EQ(text("uint64 DCBA"), "5208208757389214273");
  EXPECT_EQ(text("uint64 CDAB"), "5136431543094624578");
  // '>d' of b'ABCDEFGH' is 2393736.541207228.
  EXPECT_EQ(text("float64 ABCD"), "2393736.541207228");
  EXPECT_EQ(text("ASCII AB"), "AB");
  EXPECT_EQ(text("ASCII BA"), "BA");
  for (const InspectorRow& row : rows) {
    EXPECT_EQ(row.Registers, row.Label.find("64") != std::string::npos   ? 4
                             : row.Label.find("32") != std::string::npos ? 2
                                                                         : 1)
        << row.Label;
  }

  // Two registers left: the 64-bit rows are empty, the others read; past the end all are.
  for (const InspectorRow& row : InspectorRows(words, 2, '.')) {
    EXPECT_EQ(row.Text.empty(), row.Registers == 4) << row.Label;
  }
  for (const InspectorRow& row : InspectorRows(words, 4, '.')) {
    EXPECT_EQ(row.Text, "") << row.Label;
  }
  // Windows-1252 bytes; a zero byte shows nothing and hides nothing after it.
  const Words euro{0x8041, 0x0041};
  const auto euroRows = InspectorRows(euro, 0, '.');
  EXPECT_EQ(euroRows[28].Label, "ASCII AB");
  EXPECT_EQ(euroRows[28].Text,
            "\xE2\x82\xAC"
            "A");
  EXPECT_EQ(euroRows[29].Text, "A\xE2\x82\xAC");
  EXPECT_EQ(InspectorRows(euro, 1, '.')[28].Text, "A");
  EXPECT_EQ(InspectorRows(euro, 1, '.')[29].Text, "A");
}

}  // namespace
}  // namespace quelby
