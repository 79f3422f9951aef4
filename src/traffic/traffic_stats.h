// The traffic totals and rates of the status bar, refreshed by the main window's timer. Main
// thread only; reads the counters that the polling thread writes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "traffic/counters.h"

namespace quelby {

class TrafficStatistics {
 public:
  using Clock = std::chrono::steady_clock;

  // The span the rates are averaged over. A poll once a second, seen at every 200 ms tick,
  // reads as its true rate instead of 0 at four ticks and five times it at the fifth.
  static constexpr std::chrono::seconds RateWindow{5};

  // One timer tick at `now`: the texts of status panels 1 to 4 ("Tx : ...", "Rx : ...",
  // "Requests : ...", "Responses : ..."). Rates are the change of the counters over the
  // measured time since the oldest tick within RateWindow (or, after a longer gap, since the
  // previous tick); 0 at the first tick.
  std::array<std::string, 4> Tick(const TrafficCounters& counters, Clock::time_point now,
                                  char decimalSeparator);

 private:
  struct Sample {
    Clock::time_point at;
    uint32_t txBytes, rxBytes, txFrames, rxFrames;
  };
  // The samples of the last RateWindow, oldest first, in a ring; 25 at the 200 ms tick.
  std::array<Sample, 64> samples_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quelby
