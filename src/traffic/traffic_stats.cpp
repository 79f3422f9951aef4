#include "traffic/traffic_stats.h"

#include "platform/textconv.h"

namespace quelby {

namespace {

constexpr int Precision = 7;

// The amount of a byte total with its unit; the received side's MB and GB units have no
// trailing blank.
std::string Amount(uint32_t bytes, bool sent, char separator) {
  constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024;
  if (bytes < 1024) return std::to_string(bytes) + " B ";
  if (bytes < 1048576) return FloatToStrF(bytes / KB, Precision, 2, separator) + " KB ";
  if (bytes < 1073741824) {
    return FloatToStrF(bytes / MB, Precision, 2, separator) + (sent ? " MB " : " MB");
  }
  return FloatToStrF(bytes / GB, Precision, 2, separator) + (sent ? " GB " : " GB");
}

}  // namespace

std::array<std::string, 4> TrafficStatistics::Tick(const TrafficCounters& counters,
                                                   int intervalMs, char separator) {
  const uint32_t tx = counters.TxBytes.load(std::memory_order_relaxed);
  const uint32_t rx = counters.RxBytes.load(std::memory_order_relaxed);
  // Single precision, as the display has always computed it; differences wrap with the counters.
  const float txKilobytes = static_cast<float>(tx - PrevTxBytes) * (1.0f / 1024.0f);
  const float rxKilobytes = static_cast<float>(rx - PrevRxBytes) * (1.0f / 1024.0f);
  const float tick = static_cast<float>(intervalMs) * 0.001f;
  TxRateText = "   " + FloatToStrF(txKilobytes / tick, Precision, 3, separator) + " KB/s";
  RxRateText = "   " + FloatToStrF(rxKilobytes / tick, Precision, 3, separator) + " KB/s";
  PrevTxBytes = tx;
  PrevRxBytes = rx;

  std::array<std::string, 4> panels;
  panels[0] = "Tx : " + Amount(counters.TxBytes.load(std::memory_order_relaxed), true, separator) +
              TxRateText;
  panels[1] = "Rx : " +
              Amount(counters.RxBytes.load(std::memory_order_relaxed), false, separator) +
              RxRateText;

  const uint32_t txFrames = counters.TxFrames.load(std::memory_order_relaxed);
  const uint32_t rxFrames = counters.RxFrames.load(std::memory_order_relaxed);
  TxFrameRateText =
      "   " + FloatToStrF(static_cast<float>(txFrames - PrevTxFrames) / tick, Precision, 2,
                          separator) + "/s";
  RxFrameRateText =
      "   " + FloatToStrF(static_cast<float>(rxFrames - PrevRxFrames) / tick, Precision, 2,
                          separator) + "/s";
  panels[2] = "Requests : " + std::to_string(txFrames) + TxFrameRateText;
  panels[3] = "Responses : " + std::to_string(rxFrames) + RxFrameRateText;
  PrevTxFrames = counters.TxFrames.load(std::memory_order_relaxed);
  PrevRxFrames = counters.RxFrames.load(std::memory_order_relaxed);
  return panels;
}

}  // namespace quelby
