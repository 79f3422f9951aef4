// Response times and outcomes of the last N exchanges of a window or a connection: counts of
// each outcome, and the minimum, mean, 95th percentile and maximum of the response times. Not
// thread-safe: one owner adds and reads (the main thread, fed by the engine's results).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "traffic/frame_summary.h"

namespace quelby {

enum class ExchangeKind : uint8_t {
  Ok,
  Timeout,
  InvalidReply,   // a reply that is not the answer (length, unit, function, echo)
  ChecksumError,  // a reply with a wrong CRC or LRC
  Exception,      // the slave answered with an exception; its code is counted too
  Refused,        // not sent: a request Modbus does not allow
  NoConnection,   // not sent: no link
  LineBusy,       // not sent: the line never fell silent after a bad exchange (the last kind)
};

// The kind of a transaction result (TransactionResult). A CRC or LRC error is ReplyInvalid there;
// the second form tells it by the reply's frame summary.
ExchangeKind ExchangeKindOf(int32_t result);
ExchangeKind ExchangeKindOf(int32_t result, FrameCheck replyCheck);

// Nearest rank: the ceil(percent / 100 × n)-th smallest of `values` (not empty), which it
// reorders.
int64_t NearestRank(std::vector<int64_t>& values, std::size_t percent);

class ExchangeStatistics {
 public:
  using Micros = std::chrono::microseconds;

  // Over the last `window` exchanges (at least 1).
  explicit ExchangeStatistics(std::size_t window = 1000);

  // One exchange. `responseTime`: from the request's last byte sent to the reply's last byte
  // received, for exchanges that got a reply (Ok, InvalidReply, ChecksumError, Exception);
  // nullopt for the others. `exceptionCode` counts only with Exception. O(1), no allocation.
  void Add(ExchangeKind kind, std::optional<Micros> responseTime, uint8_t exceptionCode = 0);
  // One exchange by its transaction result (TransactionResult); `replyCheck` tells a CRC or LRC
  // error among invalid replies. `responseMicros` counts only for a result that came with a
  // reply (negative: not known).
  void AddResult(int32_t result, int64_t responseMicros, FrameCheck replyCheck = FrameCheck::Ok);
  void Reset();

  std::size_t Window() const { return kinds_.size(); }
  // Exchanges counted now (at most Window()), and ever added since the last Reset.
  std::size_t Count() const { return count_; }
  uint64_t Total() const { return total_; }
  std::size_t CountOf(ExchangeKind kind) const { return byKind_[static_cast<std::size_t>(kind)]; }
  std::size_t CountOfException(uint8_t code) const { return byException_[code]; }

  struct ResponseFigures {
    std::size_t Samples = 0;  // exchanges with a response time among the counted ones
    Micros Min{0}, Mean{0}, P95{0}, Max{0};
  };
  // Computed on demand from a copy of the counted response times: O(N) (nth_element), where N
  // is Window(). The 95th percentile is the nearest rank: the smallest time that at least 95 %
  // of the times do not exceed. All zero when no exchange had a response time.
  ResponseFigures Responses() const;

  // "1000 exchanges: 998 ok, 2 timeouts; response min 0.41 ms, mean 0.52 ms, p95 0.80 ms, max
  // 3.10 ms". Counts that are zero are left out; exceptions are counted by code ("3 × exception
  // 2"); "no exchanges" before the first.
  std::string SummaryText(char decimalSeparator) const;

 private:
  static constexpr int64_t NoTime = -1;

  // Rings of the counted exchanges, oldest at next_ once full.
  std::vector<ExchangeKind> kinds_;
  std::vector<uint8_t> exceptions_;
  std::vector<int64_t> times_;  // microseconds, NoTime for none
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  uint64_t total_ = 0;

  std::array<std::size_t, static_cast<std::size_t>(ExchangeKind::LineBusy) + 1> byKind_{};
  std::array<std::size_t, 256> byException_{};
  std::size_t timed_ = 0;  // counted exchanges with a time
  int64_t timeSum_ = 0;
  mutable std::vector<int64_t> scratch_;
};

}  // namespace quelby
