#include "protocol/reading_rank.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/textconv.h"

namespace quelby {

namespace {

// A value that random bits would give as seldom as 1 in 65536 is beyond doubt already.
constexpr double MostTelling = 16;

// How seldom random bits read this close to 1 in the type, in bits: integers on one 16-bit
// scale, so that a wide reading is not preferred for its width alone; floats by their exponent
// on the float32 scale, so that a float64 made of two sane float32 halves does not win by its
// longer exponent. Zero says nothing: it reads zero in many readings.
double Telling(NumberType type, double value) {
  if (value == 0) return 0;
  double bits = 0;
  if (type == NumberType::Float32 || type == NumberType::Float64) {
    bits = std::log2(256.0 / (2.0 * std::abs(std::ilogb(value)) + 1.0));
  } else {
    bits = 16.0 - std::log2(2.0 * std::abs(value) + 1.0);
  }
  return std::clamp(bits, 0.0, MostTelling);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string NumberText(double value, char decimalSeparator) {
  char text[32];
  const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
  std::string result(text, end);
  std::replace(result.begin(), result.end(), '.', decimalSeparator);
  return result;
}

std::string PollsText(std::size_t count) {
  return count == 1 ? std::string("the last poll") : "all " + std::to_string(count) + " polls";
}

struct Judgement {
  double Score = 0;
  std::vector<std::string> Reasons;
};

Judgement Judge(NumberType type, const std::vector<double>& values, std::optional<double> expected,
                char decimalSeparator) {
  Judgement judgement;
  const std::size_t polls = values.size();
  const bool isFloat = type == NumberType::Float32 || type == NumberType::Float64;
  const auto notFinite = static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }));
  if (notFinite > 0) {
    judgement.Score = -1000.0 * static_cast<double>(notFinite) / static_cast<double>(polls);
    judgement.Reasons.push_back(polls == 1 ? std::string("not a number")
                                           : "not a number in " + std::to_string(notFinite) +
                                                 " of " + std::to_string(polls) + " polls");
    return judgement;
  }
  if (isFloat) judgement.Reasons.push_back("finite in " + PollsText(polls));

  // Magnitude.
  std::vector<double> magnitudes;
  double telling = 0;
  for (const double v : values) {
    magnitudes.push_back(std::abs(v));
    telling += Telling(type, v);
  }
  judgement.Score += telling / static_cast<double>(polls);
  const double typical = Median(magnitudes);
  if (typical == 0) {
    judgement.Reasons.emplace_back("zero");
  } else {
    const int decade = static_cast<int>(std::floor(std::log10(typical)));
    std::string reason = "magnitude 1e" + std::to_string(decade);
    if (decade < -4 || decade >= 8) {
      judgement.Score -= 4;
      reason += decade < 0 ? ", implausibly small" : ", implausibly large";
    }
    judgement.Reasons.push_back(reason);
  }

  // Motion: each change measured against the values it joins, or the typical value when they
  // are near zero, so that a counter passing zero does not look like a jump.
  if (polls >= 2) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < polls; ++i) {
      const double step = std::abs(values[i] - values[i - 1]);
      if (step == 0) continue;
      steps.push_back(step / std::max({std::abs(values[i]), std::abs(values[i - 1]), typical}));
    }
    if (steps.empty()) {
      judgement.Reasons.push_back("constant in " + PollsText(polls));
    } else {
      const double step = Median(steps);
      judgement.Score += std::max(-MostTelling, 4.0 - 20.0 * std::max(0.0, step - 0.1));
      if (step <= 0.1) {
        judgement.Reasons.emplace_back("changes smoothly");
      } else if (step <= 0.5) {
        judgement.Reasons.push_back("changes by about " + std::to_string(std::lround(step * 100)) +
                                    " % between polls");
      } else {
        judgement.Reasons.emplace_back("jumps between polls");
      }
    }
  }

  // What the device's display shows weighs most: near it beats every other ground.
  if (expected) {
    const double last = values.back();
    const double off = *expected != 0 ? std::abs(last - *expected) / std::abs(*expected)
                       : last == 0    ? 0
                                      : std::numeric_limits<double>::infinity();
    const std::string shown = NumberText(*expected, decimalSeparator);
    if (off <= 0.001) {
      judgement.Score += 40;
      judgement.Reasons.push_back("within 0.1 % of " + shown);
    } else if (off <= 0.01) {
      judgement.Score += 32;
      judgement.Reasons.push_back("within 1 % of " + shown);
    } else if (off <= 0.1) {
      judgement.Score += 24;
      judgement.Reasons.push_back("within 10 % of " + shown);
    } else {
      judgement.Score += std::max(-MostTelling, 24.0 - 8.0 * std::log10(off / 0.1));
      judgement.Reasons.push_back("far from " + shown);
    }
  }
  return judgement;
}

}  // namespace

std::vector<RankedReading> RankReadings(std::span<const NumberFormat> candidates,
                                        std::span<const RegisterSample> polls,
                                        std::optional<double> expected, char decimalSeparator) {
  std::vector<RankedReading> ranked;
  // Zeros read zero every way: no reading is likelier than another.
  const bool allZero = std::all_of(polls.begin(), polls.end(), [](const RegisterSample& poll) {
    return std::all_of(poll.Words.begin(), poll.Words.begin() + poll.Count,
                       [](uint16_t word) { return word == 0; });
  });
  if (allZero) return ranked;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const NumberFormat& format = candidates[index];
    std::vector<double> values;
    for (const RegisterSample& poll : polls) {
      const std::optional<NumberValue> value =
          DecodeNumber(std::span<const uint16_t>(poll.Words.data(), poll.Count), 0, format);
      if (!value) break;
      values.push_back(value->AsDouble());
    }
    if (values.size() < polls.size()) continue;
    Judgement judgement = Judge(format.Type, values, expected, decimalSeparator);
    ranked.push_back({index, judgement.Score, std::move(judgement.Reasons)});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](const RankedReading& a, const RankedReading& b) {
                     if (a.Score != b.Score) return a.Score > b.Score;
                     return RegisterCount(candidates[a.Candidate].Type) >
                            RegisterCount(candidates[b.Candidate].Type);
                   });
  return ranked;
}

std::optional<double> ParseExpectedValue(std::string_view text, char decimalSeparator) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string_view digits;
  if (text.starts_with('$')) {
    digits = text.substr(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits = text.substr(2);
  } else {
    return TryStrToFloat(text, decimalSeparator);
  }
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return static_cast<double>(value);
}

}  // namespace quelby
