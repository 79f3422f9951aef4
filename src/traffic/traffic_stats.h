// The traffic totals and rates of the status bar, refreshed by the main window's timer. Main
// thread only; reads the counters that the polling thread writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "traffic/counters.h"

namespace quelby {

class TrafficStatistics {
 public:
  // One timer tick: the texts of status panels 1 to 4 ("Tx : ...", "Rx : ...",
  // "Requests : ...", "Responses : ..."). Rates are the change since the previous tick over the
  // timer's configured interval, not the measured time.
  std::array<std::string, 4> Tick(const TrafficCounters& counters, int intervalMs,
                                  char decimalSeparator);

  std::string TxRateText, RxRateText, TxFrameRateText, RxFrameRateText;

 private:
  uint32_t PrevTxBytes = 0, PrevRxBytes = 0, PrevTxFrames = 0, PrevRxFrames = 0;
};

}  // namespace quelby
