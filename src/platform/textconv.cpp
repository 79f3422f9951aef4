#include "platform/textconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace quelby {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

// The exact decimal expansion of a finite, non-zero double: its significant digits (no leading
// zero) and the number of them that stand before the decimal point (0 or less below 1).
struct DecimalDigits {
  std::string digits;
  int integerDigits = 0;
};

DecimalDigits ExactDigits(double magnitude) {
  // 767 significant digits are enough for any double (the smallest subnormal needs 751), so this
  // precision gives the exact value and later rounding happens only once.
  constexpr int ExactPrecision = 780;
  char buffer[ExactPrecision + 16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                    std::chars_format::scientific, ExactPrecision);
  const std::string_view text(buffer, result.ptr - buffer);  // "d.ddd...e+XX"
  const std::size_t e = text.find('e');
  DecimalDigits out;
  out.digits.reserve(ExactPrecision + 1);
  out.digits.push_back(text[0]);
  out.digits.append(text.substr(2, e - 2));
  int exponent = 0;
  const char* first = text.data() + e + 1;
  if (*first == '+') ++first;
  std::from_chars(first, text.data() + text.size(), exponent);
  out.integerDigits = exponent + 1;
  return out;
}

// Rounds to `keep` significant digits, halves away from zero. keep may be 0 or negative (the
// rounding position lies before the first digit); a result of zero has empty digits.
void RoundDigits(DecimalDigits& number, int keep) {
  std::string& d = number.digits;
  if (keep < 0) {
    d.clear();
    return;
  }
  if (static_cast<std::size_t>(keep) >= d.size()) return;
  const bool roundUp = d[keep] >= '5';
  d.resize(keep);
  if (!roundUp) return;
  int i = keep - 1;
  while (i >= 0 && d[i] == '9') d[i--] = '0';
  if (i >= 0) {
    ++d[i];
  } else {
    d.insert(d.begin(), '1');
    ++number.integerDigits;
  }
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int HexByteValue(char high, char low) {
  const int h = HexDigitValue(high), l = HexDigitValue(low);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

std::optional<IntegerText> ScanInteger(std::string_view text, bool bareHex) {
  std::size_t i = SkipBlanks(text, 0);
  IntegerText out;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    out.Negative = text[i] == '-';
    out.SignGiven = true;
    ++i;
  }
  out.Hex = bareHex;
  if (i < text.size() && text[i] == '$') {
    out.Hex = true;
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    out.Hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;
  const unsigned base = out.Hex ? 16 : 10;
  for (; i < text.size(); ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    if (out.Huge) continue;
    if (__builtin_mul_overflow(out.Magnitude, base, &out.Magnitude) ||
        __builtin_add_overflow(out.Magnitude, static_cast<uint64_t>(digit), &out.Magnitude)) {
      out.Huge = true;
      out.Magnitude = 0;
    }
  }
  return out;
}

std::optional<int32_t> TryStrToInt(std::string_view text) {
  const std::optional<IntegerText> scanned = ScanInteger(text);
  if (!scanned || scanned->Huge) return std::nullopt;
  // Hexadecimal may use all 32 bits; decimal stays within int32, one more for the minus side.
  const uint64_t limit =
      scanned->Hex ? 0xFFFFFFFFull : (scanned->Negative ? 2147483648ull : 2147483647ull);
  if (scanned->Magnitude > limit) return std::nullopt;
  uint32_t bits = static_cast<uint32_t>(scanned->Magnitude);
  if (scanned->Negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

int32_t StrToInt(std::string_view text) {
  if (const auto value = TryStrToInt(text)) return *value;
  throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
}

std::optional<double> TryStrToFloat(std::string_view text, char decimalSeparator) {
  std::size_t i = SkipBlanks(text, 0);
  std::size_t end = text.size();
  while (end > i && text[end - 1] == ' ') --end;

  // Rebuilt in the one form from_chars reads regardless of locale: "-int.frac" plus exponent.
  std::string normal;
  normal.reserve(end - i + 4);
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') normal.push_back('-');
    ++i;
  }
  const std::size_t intStart = i;
  while (i < end && IsDigit(text[i])) ++i;
  const std::string_view intDigits = text.substr(intStart, i - intStart);
  std::string_view fracDigits;
  if (i < end && text[i] == decimalSeparator) {
    const std::size_t fracStart = ++i;
    while (i < end && IsDigit(text[i])) ++i;
    fracDigits = text.substr(fracStart, i - fracStart);
  }
  if (intDigits.empty() && fracDigits.empty()) return std::nullopt;
  normal.append(intDigits.empty() ? std::string_view("0") : intDigits);
  normal.push_back('.');
  normal.append(fracDigits.empty() ? std::string_view("0") : fracDigits);

  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    normal.push_back('e');
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) normal.push_back(text[i++]);
    const std::size_t expStart = i;
    while (i < end && IsDigit(text[i])) ++i;
    if (i == expStart) return std::nullopt;
    normal.append(text.substr(expStart, i - expStart));
  }
  if (i != end) return std::nullopt;

  double value = 0;
  const auto result = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow like overflow. Only overflow is an error; a value too small
    // for a double is zero. The decimal exponent of the first significant digit tells them apart:
    // out of range needs it beyond about +-300, so its sign settles the question.
    const std::size_t point = normal.find('.');
    const std::size_t mantissaEnd = std::min(normal.find('e'), normal.size());
    const std::size_t firstNonZero = normal.find_first_of("123456789");
    if (firstNonZero >= mantissaEnd) return normal[0] == '-' ? -0.0 : 0.0;
    long long exponent = 0;
    bool exponentNegative = false;
    std::size_t j = mantissaEnd + 1;
    if (j < normal.size() && (normal[j] == '+' || normal[j] == '-')) {
      exponentNegative = normal[j++] == '-';
    }
    for (; j < normal.size(); ++j) {
      exponent = std::min(exponent * 10 + (normal[j] - '0'), 1LL << 40);
    }
    if (exponentNegative) exponent = -exponent;
    const long long position = firstNonZero < point
                                   ? static_cast<long long>(point - firstNonZero) - 1
                                   : -static_cast<long long>(firstNonZero - point);
    if (exponent + position >= 0) return std::nullopt;
    return normal[0] == '-' ? -0.0 : 0.0;
  }
  if (result.ec != std::errc() || result.ptr != normal.data() + normal.size()) return std::nullopt;
  return value;
}

double StrToFloat(std::string_view text, char decimalSeparator) {
  if (const auto value = TryStrToFloat(text, decimalSeparator)) return *value;
  throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
}

std::string FloatToStrF(double value, int precision, int digits, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  precision = std::clamp(precision, 1, 18);
  digits = std::clamp(digits, 0, 18);

  DecimalDigits number;
  if (value != 0) {
    number = ExactDigits(std::fabs(value));
    // One rounding only: at the coarser of the last significant digit and the last decimal.
    RoundDigits(number, std::min(precision, number.integerDigits + digits));
  }
  const std::string& d = number.digits;
  const int n = static_cast<int>(d.size());
  std::string out;
  if (value < 0 && !d.empty()) out.push_back('-');

  if (!d.empty() && number.integerDigits > precision) {
    const std::size_t last = d.find_last_not_of('0');
    out.push_back(d[0]);
    if (last > 0) {
      out.push_back(decimalSeparator);
      out.append(d, 1, last);
    }
    const int exponent = number.integerDigits - 1;
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const std::string expText = std::to_string(std::abs(exponent));
    if (expText.size() < 2) out.push_back('0');
    out.append(expText);
    return out;
  }

  const auto digitAt = [&](int index) { return index >= 0 && index < n ? d[index] : '0'; };
  if (number.integerDigits <= 0 || d.empty()) {
    out.push_back('0');
  } else {
    for (int k = 0; k < number.integerDigits; ++k) out.push_back(digitAt(k));
  }
  if (digits > 0) {
    out.push_back(decimalSeparator);
    for (int k = 0; k < digits; ++k) out.push_back(digitAt(number.integerDigits + k));
  }
  return out;
}

namespace {

template <typename T>
std::string ShortestFloatText(T value, int typeDigits, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  constexpr int MinDecimals = 4;
  // Room for any fixed text shown: at most 17 integer digits, or a first digit by the fourth
  // decimal and at most 17 significant ones.
  char buffer[64];
  std::string text;
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value,
                                        std::chars_format::scientific);  // "-d.ddde-XX"
  const std::string_view sci(buffer, scientific.ptr - buffer);
  const std::size_t e = sci.find('e');
  int exponent = 0;
  const char* first = sci.data() + e + 1;
  if (*first == '+') ++first;
  std::from_chars(first, sci.data() + sci.size(), exponent);
  const int integerDigits = exponent + 1;
  if (value != 0 && (integerDigits > typeDigits || exponent < -MinDecimals)) {
    text.assign(sci.substr(0, e));
    text += exponent < 0 ? "E-" : "E+";
    const std::string exponentText = std::to_string(std::abs(exponent));
    if (exponentText.size() < 2) text.push_back('0');
    text += exponentText;
  } else {
    // The shortest text's decimals, or four where the type's digits reach that far; the value
    // rounded there is at least as close to it as the shortest text, so it reads back too.
    const auto shortest =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    const std::string_view fixed(buffer, shortest.ptr - buffer);
    const std::size_t point = fixed.find('.');
    const int shortestDecimals =
        point == std::string_view::npos ? 0 : static_cast<int>(fixed.size() - point - 1);
    const int decimals =
        std::max(shortestDecimals, std::min(MinDecimals, typeDigits - std::max(integerDigits, 0)));
    const auto rounded =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    text.assign(buffer, rounded.ptr);
  }
  std::replace(text.begin(), text.end(), '.', decimalSeparator);
  return text;
}

}  // namespace

std::string FloatText(float value, char decimalSeparator) {
  return ShortestFloatText(value, 9, decimalSeparator);
}

std::string FloatText(double value, char decimalSeparator) {
  return ShortestFloatText(value, 17, decimalSeparator);
}

}  // namespace quelby
