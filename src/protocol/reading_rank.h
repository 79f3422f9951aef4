// Which reading of a few registers the device most likely means, judged from the last polls: the
// decode inspector's suggestion. A reading is plausible when its value is a finite number of a
// sane magnitude (one that random bits would seldom give in its type), changes smoothly from
// poll to poll rather than jumping, and is close to the value the user says the device's own
// display shows. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/value_codec.h"

namespace quelby {

// The registers from the selected position in one poll: as many as were polled, up to four.
struct RegisterSample {
  std::array<uint16_t, 4> Words{};
  uint8_t Count = 0;
};

struct RankedReading {
  std::size_t Candidate = 0;  // its index among the candidates
  double Score = 0;           // higher is more plausible; only the order means anything
  // Why, in words: "finite in all 20 polls", "magnitude 1e3", "changes smoothly",
  // "within 0.1 % of 3.14".
  std::vector<std::string> Reasons;
};

// The candidates that every poll has the registers for, most plausible first (equal scores: the
// wider reading first, then the candidates' order). `polls` are oldest first; `expected` is the
// value the user reads off the device, if any. Nothing when there is no poll, or when every
// register is zero in every poll (zeros read zero every way).
std::vector<RankedReading> RankReadings(std::span<const NumberFormat> candidates,
                                        std::span<const RegisterSample> polls,
                                        std::optional<double> expected, char decimalSeparator);

// The value the user typed: a decimal number, or hexadecimal digits after "0x" or "$" (the
// value as an unsigned number). Blanks around are ignored; nothing when it is neither.
std::optional<double> ParseExpectedValue(std::string_view text, char decimalSeparator);

}  // namespace quelby
