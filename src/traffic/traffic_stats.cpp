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
                                                   Clock::time_point now, char separator) {
  const Sample current{now, counters.TxBytes.load(std::memory_order_relaxed),
                       counters.RxBytes.load(std::memory_order_relaxed),
                       counters.TxFrames.load(std::memory_order_relaxed),
                       counters.RxFrames.load(std::memory_order_relaxed)};
  const auto at = [this](std::size_t i) -> Sample& {
    return samples_[(first_ + i) % samples_.size()];
  };
  // Samples older than the window go, but the latest earlier one always stays: after a stall
  // of the timer the rate is the average over the stall.
  while (count_ > 1 && now - at(1).at >= RateWindow) {
    first_ = (first_ + 1) % samples_.size();
    --count_;
  }
  const Sample base = count_ > 0 ? at(0) : current;
  const double seconds = std::chrono::duration<double>(now - base.at).count();
  // Differences wrap with the counters.
  const auto rate = [seconds](uint32_t to, uint32_t from) {
    return seconds > 0 ? static_cast<double>(to - from) / seconds : 0.0;
  };
  const std::string txRateText =
      "   " + FloatToStrF(rate(current.txBytes, base.txBytes) / 1024, Precision, 3, separator) +
      " KB/s";
  const std::string rxRateText =
      "   " + FloatToStrF(rate(current.rxBytes, base.rxBytes) / 1024, Precision, 3, separator) +
      " KB/s";
  const std::string txFrameRateText =
      "   " + FloatToStrF(rate(current.txFrames, base.txFrames), Precision, 2, separator) + "/s";
  const std::string rxFrameRateText =
      "   " + FloatToStrF(rate(current.rxFrames, base.rxFrames), Precision, 2, separator) + "/s";

  if (count_ == samples_.size()) {
    first_ = (first_ + 1) % samples_.size();
    --count_;
  }
  at(count_) = current;
  ++count_;

  std::array<std::string, 4> panels;
  panels[0] = "Tx : " + Amount(current.txBytes, true, separator) + txRateText;
  panels[1] = "Rx : " + Amount(current.rxBytes, false, separator) + rxRateText;
  panels[2] = "Requests : " + std::to_string(current.txFrames) + txFrameRateText;
  panels[3] = "Responses : " + std::to_string(current.rxFrames) + rxFrameRateText;
  return panels;
}

}  // namespace quelby
