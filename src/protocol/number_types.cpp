#include "protocol/number_types.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/textconv.h"

namespace quelby {

namespace {

// ParseNumberType finds just the types listed here, so a new type needs an entry as well as a name
// in NumberTypeName.
constexpr NumberType AllTypes[] = {NumberType::Int16,   NumberType::Uint16, NumberType::Int32,
                                   NumberType::Uint32,  NumberType::Int64,  NumberType::Uint64,
                                   NumberType::Float32, NumberType::Float64};
constexpr WordOrder AllOrders[] = {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC,
                                   WordOrder::DCBA};
constexpr DisplayFormat AllDisplayFormats[] = {DisplayFormat::Decimal,     DisplayFormat::Integer,
                                               DisplayFormat::Hexadecimal, DisplayFormat::Binary,
                                               DisplayFormat::Float,       DisplayFormat::SwFloat,
                                               DisplayFormat::Double,      DisplayFormat::SwDouble};

// Compares with the output of the function that writes the names, so that reading and writing
// share one spelling.
template <typename T, std::size_t N, typename NameOf>
std::optional<T> FindByName(const T (&all)[N], NameOf nameOf, std::string_view name) {
  for (const T item : all) {
    if (EqualIgnoringCase(nameOf(item), name)) return item;
  }
  return std::nullopt;
}

bool ReversesWords(WordOrder order) { return order == WordOrder::CDAB || order == WordOrder::DCBA; }
bool SwapsBytes(WordOrder order) { return order == WordOrder::BADC || order == WordOrder::DCBA; }
// The shift is done in int, and the cast drops what went above bit 15: 0x1234 becomes 0x3412.
uint16_t SwapBytes(uint16_t w) { return static_cast<uint16_t>(w << 8 | w >> 8); }

// Register k of n holds the value's 16-bit word of significance n - 1 - k in address order
// (ABCD, BADC), word k when the order is reversed (CDAB, DCBA).
std::size_t WordIndex(std::size_t reg, std::size_t n, WordOrder order) {
  return ReversesWords(order) ? reg : n - 1 - reg;
}

int BitWidth(NumberType type) { return 16 * RegisterCount(type); }

uint64_t Mask(NumberType type) {
  // Shifting a uint64_t by 64 is undefined, so the widest types take all ones directly.
  return BitWidth(type) == 64 ? ~uint64_t{0} : (uint64_t{1} << BitWidth(type)) - 1;
}

// The range of an integer type, in a type wide enough for every bound.
__int128 MinOf(NumberType type) {
  // For Int16 this is -(1 << 15) = -32768. The NumberValue is made just to ask whether the type is
  // signed, so its 0 has no meaning.
  return NumberValue{type, 0}.IsSigned() ? -(__int128{1} << (BitWidth(type) - 1)) : 0;
}
__int128 MaxOf(NumberType type) {
  return NumberValue{type, 0}.IsSigned() ? (__int128{1} << (BitWidth(type) - 1)) - 1
                                         : __int128{Mask(type)};
}

std::string Int128Text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Adding 1 before negating keeps the most negative __int128 from overflowing; the 1 is put back
  // in unsigned arithmetic.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : value;
  std::string digits;
  for (; magnitude != 0; magnitude /= 10) digits.insert(digits.begin(), char('0' + magnitude % 10));
  return negative ? "-" + digits : digits;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The integer conversion of the 16- to 64-bit types: as StrToInt (blanks before, a sign, decimal
// digits, or hexadecimal digits after "$" or "0x"), with the type's own range. Hexadecimal digits
// are the type's bits (two's complement for a signed type) unless a sign stands before them.
uint64_t IntegerBits(std::string_view text, NumberType type) {
  const auto notInteger = [&] {
    return ConversionError(Quoted(text) + " is not a valid integer value");
  };
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false, signGiven = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    signGiven = true;
    rest.remove_prefix(1);
  }
  int base = 10;
  if (!rest.empty() && rest.front() == '$') {
    base = 16;
    rest.remove_prefix(1);
  } else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty()) throw notInteger();
  // Digits beyond 2^64 keep being checked for form; the value is then too large for any type.
  unsigned __int128 magnitude = 0;
  bool huge = false;
  for (const char c : rest) {
    const int digit = HexDigitValue(c);
    if (digit < 0 || digit >= base) throw notInteger();
    magnitude = magnitude * base + digit;
    if (magnitude > std::numeric_limits<uint64_t>::max()) {
      huge = true;
      magnitude = 0;
    }
  }
  const auto outOfRange = [&] {
    const bool isSigned = NumberValue{type, 0}.IsSigned();
    return ValueRangeError(Quoted(text) + " is out of range: " + (isSigned ? "an " : "a ") +
                           NumberTypeName(type) + " takes " + Int128Text(MinOf(type)) + " to " +
                           Int128Text(MaxOf(type)));
  };
  if (huge) throw outOfRange();
  if (base == 16 && !signGiven) {
    if (magnitude > Mask(type)) throw outOfRange();
    return static_cast<uint64_t>(magnitude);
  }
  const __int128 value = negative ? -static_cast<__int128>(magnitude) : magnitude;
  if (value < MinOf(type) || value > MaxOf(type)) throw outOfRange();
  return static_cast<uint64_t>(value) & Mask(type);
}

float SingleOf(uint64_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
double DoubleOf(uint64_t bits) { return std::bit_cast<double>(bits); }

// The window's text functions take a float in its own format's words; float32 CDAB and float64
// CDAB are "32bit float" and "64bit float".
// The shortest text that converts back to the same value, with the caller's separator.
template <typename T>
std::string ShortestText(T value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  for (char& c : text) {
    if (c == '.') c = decimalSeparator;
    if (c == 'e') c = 'E';
  }
  return text;
}

}  // namespace

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

int RegisterCount(NumberType type) {
  switch (type) {
    case NumberType::Int16:
    case NumberType::Uint16:
      return 1;
    case NumberType::Int32:
    case NumberType::Uint32:
    case NumberType::Float32:
      return 2;
    case NumberType::Int64:
    case NumberType::Uint64:
    case NumberType::Float64:
      return 4;
  }
  return 1;
}

const char* NumberTypeName(NumberType type) {
  switch (type) {
    case NumberType::Int16:
      return "int16";
    case NumberType::Uint16:
      return "uint16";
    case NumberType::Int32:
      return "int32";
    case NumberType::Uint32:
      return "uint32";
    case NumberType::Int64:
      return "int64";
    case NumberType::Uint64:
      return "uint64";
    case NumberType::Float32:
      return "float32";
    case NumberType::Float64:
      return "float64";
  }
  return "";
}

std::optional<NumberType> ParseNumberType(std::string_view name) {
  return FindByName(AllTypes, NumberTypeName, name);
}

const char* WordOrderName(WordOrder order) {
  switch (order) {
    case WordOrder::ABCD:
      return "ABCD";
    case WordOrder::CDAB:
      return "CDAB";
    case WordOrder::BADC:
      return "BADC";
    case WordOrder::DCBA:
      return "DCBA";
  }
  return "";
}

std::optional<WordOrder> ParseWordOrder(std::string_view name) {
  return FindByName(AllOrders, WordOrderName, name);
}

std::string NumberFormatName(NumberFormat format) {
  std::string name = NumberTypeName(format.Type);
  // A plain int16 is just "int16", but one with swapped bytes is "int16 BADC". Wider types name
  // their order even when it is ABCD, because there the order matters.
  if (RegisterCount(format.Type) > 1 || format.Order != WordOrder::ABCD) {
    name += ' ';
    name += WordOrderName(format.Order);
  }
  return name;
}

std::optional<NumberFormat> ParseNumberFormat(std::string_view name) {
  // One separator is taken and the rest must be exactly an order name: "int32:cdab" is accepted,
  // "int32" with two blanks before the order is not.
  const std::size_t split = name.find_first_of(" :");
  const std::optional<NumberType> type = ParseNumberType(name.substr(0, split));
  if (!type) return std::nullopt;
  if (split == std::string_view::npos) return NumberFormat{*type, WordOrder::ABCD};
  const std::optional<WordOrder> order = ParseWordOrder(name.substr(split + 1));
  if (!order) return std::nullopt;
  return NumberFormat{*type, *order};
}

const char* DisplayFormatName(DisplayFormat format) {
  switch (format) {
    case DisplayFormat::Decimal:
      return "decimal";
    case DisplayFormat::Integer:
      return "integer";
    case DisplayFormat::Hexadecimal:
      return "hex";
    case DisplayFormat::Binary:
      return "binary";
    case DisplayFormat::Float:
      return "float";
    case DisplayFormat::SwFloat:
      return "swfloat";
    case DisplayFormat::Double:
      return "double";
    case DisplayFormat::SwDouble:
      return "swdouble";
  }
  return "";
}

std::optional<DisplayFormat> ParseDisplayFormat(std::string_view name) {
  return FindByName(AllDisplayFormats, DisplayFormatName, name);
}

// For the floats the plain name means low word first: registers 0000 3F80 are 1.0 as Float, and
// 3F80 0000 are 1.0 as SwFloat. The formats without a type of their own share the uint16 at the
// end.
NumberFormat NumberFormatOf(DisplayFormat format) {
  switch (format) {
    case DisplayFormat::Integer:
      return {NumberType::Int16, WordOrder::ABCD};
    case DisplayFormat::Float:
      return {NumberType::Float32, WordOrder::CDAB};
    case DisplayFormat::SwFloat:
      return {NumberType::Float32, WordOrder::ABCD};
    case DisplayFormat::Double:
      return {NumberType::Float64, WordOrder::CDAB};
    case DisplayFormat::SwDouble:
      return {NumberType::Float64, WordOrder::ABCD};
    case DisplayFormat::Decimal:
    case DisplayFormat::Hexadecimal:
    case DisplayFormat::Binary:
      break;
  }
  return {NumberType::Uint16, WordOrder::ABCD};
}

bool NumberValue::IsSigned() const {
  return Type == NumberType::Int16 || Type == NumberType::Int32 || Type == NumberType::Int64 ||
         IsFloat();
}

int64_t NumberValue::AsInt64() const {
  if (IsFloat()) {
    const double d = AsDouble();
    if (std::isnan(d)) return 0;
    // Casting a double outside the range of int64_t is undefined, so such values, infinities
    // included, are clamped first. Both bounds are powers of two and therefore exact as doubles.
    // What remains is cut toward zero: -2.7 gives -2.
    if (d <= -0x1p63) return std::numeric_limits<int64_t>::min();
    if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  const int width = BitWidth(Type);
  if (!IsSigned() || width == 64) return static_cast<int64_t>(Bits);
  // Sign-extend from the type's width.
  const uint64_t sign = uint64_t{1} << (width - 1);
  // For an int16 of 0xFFFE the XOR gives 0x7FFE, and subtracting 0x8000 leaves -2. For 5 it gives
  // 0x8005 and then 5 again.
  return static_cast<int64_t>((Bits ^ sign) - sign);
}

uint64_t NumberValue::AsUint64() const {
  if (IsFloat()) {
    const double d = AsDouble();
    // Written as a negation so that NaN, for which the comparison is false, also gives 0.
    if (!(d > 0)) return 0;
    if (d >= 0x1p64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  // A negative integer becomes its 64-bit two's complement, so an int16 of -1 gives 2^64 - 1,
  // unlike a negative float, which gives 0.
  return IsSigned() ? static_cast<uint64_t>(AsInt64()) : Bits;
}

double NumberValue::AsDouble() const {
  switch (Type) {
    case NumberType::Float32:
      return SingleOf(Bits);
    case NumberType::Float64:
      return DoubleOf(Bits);
    default:
      // AsInt64 calls back into AsDouble for floats alone, and those were handled above, so the
      // two do not recurse without end. Integers beyond 2^53 may be rounded.
      return IsSigned() ? static_cast<double>(AsInt64()) : static_cast<double>(Bits);
  }
}

// Puts the registers together as bits without interpreting them. Registers 1234 5678 (hexadecimal)
// read as a 32-bit type give 12345678 in ABCD, 56781234 in CDAB, 34127856 in BADC and 78563412 in
// DCBA.
std::optional<NumberValue> DecodeNumber(std::span<const uint16_t> words, std::size_t position,
                                        NumberFormat format) {
  const std::size_t n = RegisterCount(format.Type);
  // The first test has to come first: it keeps the unsigned subtraction from wrapping when
  // `position` is past the end.
  if (position >= words.size() || words.size() - position < n) return std::nullopt;
  uint64_t bits = 0;
  for (std::size_t reg = 0; reg < n; ++reg) {
    const uint16_t w = words[position + reg];
    const uint64_t word = SwapsBytes(format.Order) ? SwapBytes(w) : w;
    bits |= word << (16 * WordIndex(reg, n, format.Order));
  }
  return NumberValue{format.Type, bits};
}

// The inverse of DecodeNumber: the same WordIndex and byte swap are used, so decoding the result
// in the same order gives the same Bits. Entries beyond the type's registers stay 0.
std::array<uint16_t, 4> NumberWords(NumberValue value, WordOrder order) {
  const std::size_t n = RegisterCount(value.Type);
  std::array<uint16_t, 4> words{};
  for (std::size_t reg = 0; reg < n; ++reg) {
    const auto w = static_cast<uint16_t>(value.Bits >> (16 * WordIndex(reg, n, order)));
    words[reg] = SwapsBytes(order) ? SwapBytes(w) : w;
  }
  return words;
}

std::string NumberText(NumberValue value, char decimalSeparator) {
  if (value.Type == NumberType::Float32) {
    return FloatText(std::bit_cast<float>(static_cast<uint32_t>(value.Bits)), decimalSeparator);
  }
  if (value.Type == NumberType::Float64) {
    return FloatText(std::bit_cast<double>(value.Bits), decimalSeparator);
  }
  return value.IsSigned() ? std::to_string(value.AsInt64()) : std::to_string(value.Bits);
}

std::string NumberFullText(NumberValue value, char decimalSeparator) {
  if (value.Type == NumberType::Float32) {
    return ShortestText(std::bit_cast<float>(static_cast<uint32_t>(value.Bits)), decimalSeparator);
  }
  if (value.Type == NumberType::Float64) {
    return ShortestText(std::bit_cast<double>(value.Bits), decimalSeparator);
  }
  return NumberText(value, decimalSeparator);
}

// Brings the text into Bits first and applies the requested order once, at the end, whatever the
// type. Text that IntegerBits refuses leaves by its exception, so no half-filled write is
// returned.
RegisterWrite EncodeNumber(std::string_view text, NumberFormat format, char decimalSeparator) {
  NumberValue value{format.Type, 0};
  switch (format.Type) {
    case NumberType::Float32: {
      // The window's "32bit float" conversion, range check included, in its own order (CDAB).
      const RegisterWrite single =
          EncodeRegisterWrite(text, DisplayFormat::Float, decimalSeparator);
      // The low word comes first in CDAB, so 1.0 arrives as Values[0] = 0 and Values[1] = 0x3F80
      // and becomes 0x3F800000.
      value.Bits = uint64_t{single.Values[1]} << 16 | single.Values[0];
      break;
    }
    case NumberType::Float64:
      value.Bits = std::bit_cast<uint64_t>(StrToFloat(text, decimalSeparator));
      break;
    default:
      value.Bits = IntegerBits(text, format.Type);
      break;
  }
  RegisterWrite write;
  write.Count = static_cast<uint16_t>(RegisterCount(format.Type));
  // Function 6 writes a single register; a value of two or four registers goes out in one request
  // of function 16.
  write.Function = write.Count == 1 ? 6 : 16;
  write.Values = NumberWords(value, format.Order);
  return write;
}

// Gives the same 30 rows for whatever position is asked: 4 for one register, 6 wide types in 4
// orders, and 2 of characters. A row whose registers run past the end has empty text, so at the
// last register the one-register rows are filled and the wide ones blank.
std::vector<InspectorRow> InspectorRows(std::span<const uint16_t> words, std::size_t position,
                                        char decimalSeparator) {
  std::vector<InspectorRow> rows;
  const bool has = position < words.size();
  const uint16_t w = has ? words[position] : 0;
  const auto cell = [&](DisplayFormat format) {
    return has ? CellText(words, position, format, AsciiMode::Off, decimalSeparator)
               : std::string();
  };
  rows.push_back({"hex", cell(DisplayFormat::Hexadecimal), 1});
  rows.push_back({"binary", cell(DisplayFormat::Binary), 1});
  rows.push_back({"int16", cell(DisplayFormat::Integer), 1});
  rows.push_back({"uint16", cell(DisplayFormat::Decimal), 1});
  for (const NumberType type : {NumberType::Int32, NumberType::Uint32, NumberType::Float32,
                                NumberType::Int64, NumberType::Uint64, NumberType::Float64}) {
    for (const WordOrder order : AllOrders) {
      const NumberFormat format{type, order};
      const std::optional<NumberValue> value = DecodeNumber(words, position, format);
      rows.push_back({NumberFormatName(format),
                      value ? NumberFullText(*value, decimalSeparator) : std::string(),
                      RegisterCount(type)});
    }
  }
  // The window's ASCII suffix is "  '" + characters + "'".
  const auto characters = [&](AsciiMode mode) {
    if (!has) return std::string();
    const std::string suffix = AsciiSuffix(w, mode);
    // Takes off the three characters in front and the closing quote: a suffix of 6 characters
    // leaves 2.
    return suffix.substr(3, suffix.size() - 4);
  };
  rows.push_back({"ASCII AB", characters(AsciiMode::TwoCharSwapped), 1});
  rows.push_back({"ASCII BA", characters(AsciiMode::TwoChar), 1});
  return rows;
}

}  // namespace quelby
