#include "protocol/value_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace quelby {

namespace {

constexpr NumberType AllTypes[] = {NumberType::Int16,   NumberType::Uint16, NumberType::Int32,
                                   NumberType::Uint32,  NumberType::Int64,  NumberType::Uint64,
                                   NumberType::Float32, NumberType::Float64};
constexpr WordOrder AllOrders[] = {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC,
                                   WordOrder::DCBA};

template <typename T, std::size_t N, typename NameOf>
std::optional<T> FindByName(const T (&all)[N], NameOf nameOf, std::string_view name) {
  for (const T item : all) {
    if (EqualIgnoringCase(nameOf(item), name)) return item;
  }
  return std::nullopt;
}

bool ReversesWords(WordOrder order) { return order == WordOrder::CDAB || order == WordOrder::DCBA; }
bool SwapsBytes(WordOrder order) { return order == WordOrder::BADC || order == WordOrder::DCBA; }
uint16_t SwapBytes(uint16_t w) { return static_cast<uint16_t>(w << 8 | w >> 8); }

// Register k of n holds the value's 16-bit word of significance n - 1 - k in address order
// (ABCD, BADC), word k when the order is reversed (CDAB, DCBA).
std::size_t WordIndex(std::size_t reg, std::size_t n, WordOrder order) {
  return ReversesWords(order) ? reg : n - 1 - reg;
}

int BitWidth(NumberType type) { return 16 * RegisterCount(type); }

uint64_t Mask(NumberType type) {
  return BitWidth(type) == 64 ? ~uint64_t{0} : (uint64_t{1} << BitWidth(type)) - 1;
}

// The range of an integer type, in a type wide enough for every bound.
__int128 MinOf(NumberType type) {
  return NumberValue{type, 0}.IsSigned() ? -(__int128{1} << (BitWidth(type) - 1)) : 0;
}
__int128 MaxOf(NumberType type) {
  return NumberValue{type, 0}.IsSigned() ? (__int128{1} << (BitWidth(type) - 1)) - 1
                                         : __int128{Mask(type)};
}

std::string Int128Text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : value;
  std::string digits;
  for (; magnitude != 0; magnitude /= 10) digits.insert(digits.begin(), char('0' + magnitude % 10));
  return negative ? "-" + digits : digits;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

float SingleOf(uint64_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
double DoubleOf(uint64_t bits) { return std::bit_cast<double>(bits); }

// The type's bits as `digitBits`-bit digits (4: hexadecimal, 1: binary), every digit of its
// width written.
std::string DigitsText(NumberValue value, int digitBits) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  const int count = BitWidth(value.Type) / digitBits;
  const uint64_t digitMask = (uint64_t{1} << digitBits) - 1;
  std::string text(static_cast<std::size_t>(count), '0');
  uint64_t bits = value.Bits;
  for (int i = count - 1; i >= 0; --i, bits >>= digitBits) text[i] = Digits[bits & digitMask];
  return text;
}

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

// Windows-1252 code points of the bytes 0x80 to 0x9F. The five bytes the set leaves undefined
// keep their own value, as the Windows conversion functions do.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

void AppendCp1252(std::string& out, uint8_t byte) {
  const char32_t code = (byte >= 0x80 && byte <= 0x9F) ? Cp1252High[byte - 0x80] : byte;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// What a range message says takes the range: "a 16-bit register" for either view, else the
// type ("an int16").
std::string RangeOwner(const NumberFormat& format) {
  if (format.Style.EitherSign)
    return "a " + std::to_string(BitWidth(format.Type)) + "-bit register";
  return (NumberValue{format.Type, 0}.IsSigned() ? "an " : "a ") +
         std::string(NumberTypeName(format.Type));
}

[[noreturn]] void ThrowOutOfRange(std::string_view text, const NumberFormat& format,
                                  const std::string& low, const std::string& high) {
  throw ValueRangeError(Quoted(text) + " is out of range: " + RangeOwner(format) + " takes " + low +
                        " to " + high);
}

[[noreturn]] void ThrowNotInteger(std::string_view text) {
  throw ConversionError(Quoted(text) + " is not a valid integer value");
}

// Decimal (or "$"/"0x" hexadecimal) integers. Either view: the platform's conversion, from the
// signed type's least to the unsigned one's greatest. Otherwise the type's own range, where
// hexadecimal digits are the type's bits (two's complement for a signed type) unless a sign
// stands before them.
uint64_t DecimalBits(std::string_view text, const NumberFormat& format) {
  const NumberType type = format.Type;
  if (format.Style.EitherSign) {
    const int64_t value = StrToInt(text);
    const __int128 low = -(__int128{1} << (BitWidth(type) - 1)), high = Mask(type);
    if (value < low || value > high)
      ThrowOutOfRange(text, format, Int128Text(low), Int128Text(high));
    return static_cast<uint64_t>(value) & Mask(type);
  }
  const std::optional<IntegerText> scanned = ScanInteger(text);
  if (!scanned) ThrowNotInteger(text);
  const auto outOfRange = [&] {
    ThrowOutOfRange(text, format, Int128Text(MinOf(type)), Int128Text(MaxOf(type)));
  };
  if (scanned->Huge) outOfRange();
  if (scanned->Hex && !scanned->SignGiven) {
    if (scanned->Magnitude > Mask(type)) outOfRange();
    return scanned->Magnitude;
  }
  const __int128 magnitude = scanned->Magnitude;
  const __int128 value = scanned->Negative ? -magnitude : magnitude;
  if (value < MinOf(type) || value > MaxOf(type)) outOfRange();
  return static_cast<uint64_t>(value) & Mask(type);
}

// Hexadecimal digits, with or without "$" or "0x": the window shows hex without a prefix, so
// what is typed there is hex too.
uint64_t HexBits(std::string_view text, const NumberFormat& format) {
  const std::optional<IntegerText> scanned = ScanInteger(text, true);
  if (!scanned || scanned->SignGiven) ThrowNotInteger(text);
  if (scanned->Huge || scanned->Magnitude > Mask(format.Type)) {
    ThrowOutOfRange(text, format, "0", DigitsText({format.Type, Mask(format.Type)}, 4));
  }
  return scanned->Magnitude;
}

// "0b" followed by 1 to the type's count of binary digits, blanks allowed before it.
std::optional<uint64_t> TryBinaryBits(std::string_view text, NumberType type) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  if (trimmed.size() < 3 || trimmed[0] != '0' || (trimmed[1] != 'b' && trimmed[1] != 'B')) {
    return std::nullopt;
  }
  const std::string_view digits = trimmed.substr(2);
  if (digits.size() > static_cast<std::size_t>(BitWidth(type))) ThrowNotInteger(text);
  uint64_t value = 0;
  for (const char digit : digits) {
    if (digit != '0' && digit != '1') ThrowNotInteger(text);
    value = (value << 1) | static_cast<uint64_t>(digit - '0');
  }
  return value;
}

uint64_t SingleBits(std::string_view text, char decimalSeparator) {
  const double number = StrToFloat(text, decimalSeparator);
  // From half a unit past the largest single on, rounding gives infinity: there is no single to
  // write.
  constexpr double SingleLimit = (2.0 - 0x1p-24) * 0x1p127;
  if (!(std::fabs(number) < SingleLimit)) {
    throw ValueRangeError(Quoted(text) +
                          " is out of range: a 32-bit float takes -3.4028235E+38 to "
                          "3.4028235E+38");
  }
  return std::bit_cast<uint32_t>(static_cast<float>(number));
}

}  // namespace

bool SameReading(const NumberFormat& a, const NumberFormat& b) {
  return a.Type == b.Type && a.Order == b.Order && a.Base == b.Base;
}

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

std::string NumberFormatName(const NumberFormat& format) {
  std::string name = NumberTypeName(format.Type);
  if (RegisterCount(format.Type) > 1 || format.Order != WordOrder::ABCD) {
    name += ' ';
    name += WordOrderName(format.Order);
  }
  return name;
}

std::optional<NumberFormat> ParseNumberFormat(std::string_view name) {
  const std::size_t split = name.find_first_of(" :");
  const std::optional<NumberType> type = ParseNumberType(name.substr(0, split));
  if (!type) return std::nullopt;
  if (split == std::string_view::npos) return NumberFormat{*type, WordOrder::ABCD};
  const std::optional<WordOrder> order = ParseWordOrder(name.substr(split + 1));
  if (!order) return std::nullopt;
  return NumberFormat{*type, *order};
}

bool NumberValue::IsSigned() const {
  return Type == NumberType::Int16 || Type == NumberType::Int32 || Type == NumberType::Int64 ||
         IsFloat();
}

int64_t NumberValue::AsInt64() const {
  if (IsFloat()) {
    const double d = AsDouble();
    if (std::isnan(d)) return 0;
    if (d <= -0x1p63) return std::numeric_limits<int64_t>::min();
    if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  const int width = BitWidth(Type);
  if (!IsSigned() || width == 64) return static_cast<int64_t>(Bits);
  // Sign-extend from the type's width.
  const uint64_t sign = uint64_t{1} << (width - 1);
  return static_cast<int64_t>((Bits ^ sign) - sign);
}

uint64_t NumberValue::AsUint64() const {
  if (IsFloat()) {
    const double d = AsDouble();
    if (!(d > 0)) return 0;
    if (d >= 0x1p64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return IsSigned() ? static_cast<uint64_t>(AsInt64()) : Bits;
}

double NumberValue::AsDouble() const {
  switch (Type) {
    case NumberType::Float32:
      return SingleOf(Bits);
    case NumberType::Float64:
      return DoubleOf(Bits);
    default:
      return IsSigned() ? static_cast<double>(AsInt64()) : static_cast<double>(Bits);
  }
}

std::optional<NumberValue> DecodeNumber(std::span<const uint16_t> words, std::size_t position,
                                        const NumberFormat& format) {
  const std::size_t n = RegisterCount(format.Type);
  if (position >= words.size() || words.size() - position < n) return std::nullopt;
  uint64_t bits = 0;
  for (std::size_t reg = 0; reg < n; ++reg) {
    const uint16_t w = words[position + reg];
    const uint64_t word = SwapsBytes(format.Order) ? SwapBytes(w) : w;
    bits |= word << (16 * WordIndex(reg, n, format.Order));
  }
  return NumberValue{format.Type, bits};
}

std::array<uint16_t, 4> NumberWords(NumberValue value, WordOrder order) {
  const std::size_t n = RegisterCount(value.Type);
  std::array<uint16_t, 4> words{};
  for (std::size_t reg = 0; reg < n; ++reg) {
    const auto w = static_cast<uint16_t>(value.Bits >> (16 * WordIndex(reg, n, order)));
    words[reg] = SwapsBytes(order) ? SwapBytes(w) : w;
  }
  return words;
}

std::string ValueText(NumberValue value, const NumberFormat& format, char decimalSeparator) {
  const bool shortest = format.Style.Floats == FloatDigits::Shortest;
  if (value.Type == NumberType::Float32) {
    const float single = SingleOf(value.Bits);
    return shortest ? ShortestText(single, decimalSeparator) : FloatText(single, decimalSeparator);
  }
  if (value.Type == NumberType::Float64) {
    const double d = DoubleOf(value.Bits);
    return shortest ? ShortestText(d, decimalSeparator) : FloatText(d, decimalSeparator);
  }
  switch (format.Base) {
    case Radix::Hexadecimal:
      return DigitsText(value, 4);
    case Radix::Binary:
      return DigitsText(value, 1);
    case Radix::Decimal:
      break;
  }
  return value.IsSigned() ? std::to_string(value.AsInt64()) : std::to_string(value.Bits);
}

std::string AsciiSuffix(uint16_t word, AsciiMode mode) {
  uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  int taken = 2;
  switch (mode) {
    case AsciiMode::Off:
      return {};
    case AsciiMode::OneChar:
      taken = 1;
      break;
    case AsciiMode::TwoChar:
      break;
    case AsciiMode::TwoCharSwapped:
      std::swap(bytes[0], bytes[1]);
      break;
  }
  std::string suffix = "  '";
  // A zero byte shows nothing, and hides nothing after it: 0x0041 is 'A' high byte first too.
  for (int i = 0; i < taken; ++i) {
    if (bytes[i] != 0) AppendCp1252(suffix, bytes[i]);
  }
  suffix.push_back('\'');
  return suffix;
}

std::string CellText(std::span<const uint16_t> words, std::size_t position,
                     const NumberFormat& format, AsciiMode ascii, char decimalSeparator) {
  const auto width = static_cast<std::size_t>(RegisterCount(format.Type));
  if (position % width != 0) return {};
  std::string text = ReadingText(words, position, format, decimalSeparator);
  if (!text.empty() && width == 1 && format.Base != Radix::Binary) {
    text += AsciiSuffix(words[position], ascii);
  }
  return text;
}

std::string ReadingText(std::span<const uint16_t> words, std::size_t position,
                        const NumberFormat& format, char decimalSeparator) {
  const std::optional<NumberValue> value = DecodeNumber(words, position, format);
  return value ? ValueText(*value, format, decimalSeparator) : std::string();
}

std::string EditText(std::span<const uint16_t> words, std::size_t position,
                     const NumberFormat& format, char decimalSeparator) {
  const std::string text = ReadingText(words, position, format, decimalSeparator);
  // Without its prefix a binary text would read as decimal.
  const bool binary = format.Base == Radix::Binary && !NumberValue{format.Type, 0}.IsFloat();
  return binary && !text.empty() ? "0b" + text : text;
}

RegisterWrite EncodeNumber(std::string_view text, const NumberFormat& format,
                           char decimalSeparator) {
  NumberValue value{format.Type, 0};
  if (format.Type == NumberType::Float32) {
    value.Bits = SingleBits(text, decimalSeparator);
  } else if (format.Type == NumberType::Float64) {
    value.Bits = std::bit_cast<uint64_t>(StrToFloat(text, decimalSeparator));
  } else if (format.Base == Radix::Hexadecimal) {
    value.Bits = HexBits(text, format);
  } else if (const std::optional<uint64_t> bits =
                 format.Base == Radix::Binary ? TryBinaryBits(text, format.Type) : std::nullopt) {
    value.Bits = *bits;
  } else {
    value.Bits = DecimalBits(text, format);
  }
  RegisterWrite write;
  write.Count = static_cast<uint16_t>(RegisterCount(format.Type));
  write.Function = write.Count == 1 ? 6 : 16;
  write.Values = NumberWords(value, format.Order);
  return write;
}

}  // namespace quelby
