// What a side of a comparison polled, summed over its turns.
#pragma once

namespace quelby::bench {

struct PollTally {
  long polls = 0;
  long failures = 0;
  double seconds = 0;
  // Poll counts stay far below 2^53, exact as doubles.
  double PerSecond() const { return seconds > 0 ? static_cast<double>(polls) / seconds : 0; }
};

}  // namespace quelby::bench
