#include "traffic/exchange_stats.h"

#include <algorithm>

#include "protocol/results.h"

namespace quelby {

namespace {

// Hundredths of a millisecond, rounded half up: "0.41 ms".
std::string MillisecondsText(int64_t micros, char decimalSeparator) {
  // 415 µs gives 42 and so "0.42 ms"; 414 µs gives 41.
  const int64_t hundredths = (micros + 5) / 10;
  std::string fraction = std::to_string(hundredths % 100);
  if (fraction.size() < 2) fraction.insert(fraction.begin(), '0');
  return std::to_string(hundredths / 100) + decimalSeparator + fraction + " ms";
}

std::string Counted(std::size_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace

ExchangeKind ExchangeKindOf(int32_t result) {
  // Both tests come before the switch, whose default takes every code not named there as an
  // invalid reply.
  if (IsExceptionResult(result)) return ExchangeKind::Exception;
  if (IsRefusedResult(result)) return ExchangeKind::Refused;
  switch (result) {
    case ReplyOk:
      return ExchangeKind::Ok;
    case ReplyTimeout:
      return ExchangeKind::Timeout;
    case LinkDown:
      return ExchangeKind::NoConnection;
    case LineBusy:
      return ExchangeKind::LineBusy;
    default:
      return ExchangeKind::InvalidReply;
  }
}

ExchangeKind ExchangeKindOf(int32_t result, FrameCheck replyCheck) {
  const ExchangeKind kind = ExchangeKindOf(result);
  // Only an invalid reply is refined, so a timeout stays a timeout whatever replyCheck says.
  return kind == ExchangeKind::InvalidReply && replyCheck == FrameCheck::ChecksumError
             ? ExchangeKind::ChecksumError
             : kind;
}

void ExchangeStatistics::AddResult(int32_t result, int64_t responseMicros, FrameCheck replyCheck) {
  const ExchangeKind kind = ExchangeKindOf(result, replyCheck);
  const bool replied = kind == ExchangeKind::Ok || kind == ExchangeKind::InvalidReply ||
                       kind == ExchangeKind::ChecksumError || kind == ExchangeKind::Exception;
  // A negative time becomes nullopt, so the exchange is counted by kind but stays out of the
  // response figures.
  Add(kind, replied && responseMicros >= 0 ? std::optional(Micros(responseMicros)) : std::nullopt,
      kind == ExchangeKind::Exception ? ExceptionCodeOf(result) : 0);
}

// kinds_ is declared first, so its size is ready for the other two rings. Reserving scratch_ for
// the whole window keeps Responses from allocating.
ExchangeStatistics::ExchangeStatistics(std::size_t window)
    : kinds_(std::max<std::size_t>(window, 1)), exceptions_(kinds_.size()), times_(kinds_.size()) {
  scratch_.reserve(kinds_.size());
}

void ExchangeStatistics::Add(ExchangeKind kind, std::optional<Micros> responseTime,
                             uint8_t exceptionCode) {
  // Once full, next_ points at the entry about to be overwritten, so its share must be subtracted
  // while the old values are still there.
  if (count_ == kinds_.size()) {
    // The oldest leaves the window.
    --byKind_[static_cast<std::size_t>(kinds_[next_])];
    if (kinds_[next_] == ExchangeKind::Exception) --byException_[exceptions_[next_]];
    if (times_[next_] != NoTime) {
      --timed_;
      timeSum_ -= times_[next_];
    }
  } else {
    ++count_;
  }
  kinds_[next_] = kind;
  exceptions_[next_] = exceptionCode;
  // Clamped to 0 because -1 would be read as NoTime.
  times_[next_] = responseTime ? std::max<int64_t>(responseTime->count(), 0) : NoTime;
  ++byKind_[static_cast<std::size_t>(kind)];
  if (kind == ExchangeKind::Exception) ++byException_[exceptionCode];
  if (times_[next_] != NoTime) {
    ++timed_;
    timeSum_ += times_[next_];
  }
  next_ = (next_ + 1) % kinds_.size();
  ++total_;
}

// The rings keep their old values; with count_ at 0 they are not read, and Add overwrites them
// from index 0.
void ExchangeStatistics::Reset() {
  next_ = 0;
  count_ = 0;
  total_ = 0;
  byKind_.fill(0);
  byException_.fill(0);
  timed_ = 0;
  timeSum_ = 0;
}

int64_t NearestRank(std::vector<int64_t>& values, std::size_t percent) {
  const std::size_t rank = (percent * values.size() + 99) / 100;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

ExchangeStatistics::ResponseFigures ExchangeStatistics::Responses() const {
  ResponseFigures figures;
  if (timed_ == 0) return figures;
  // The counted entries are the first count_ of the ring until it is full, then all of them.
  scratch_.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    if (times_[i] != NoTime) scratch_.push_back(times_[i]);
  }
  const auto [min, max] = std::minmax_element(scratch_.begin(), scratch_.end());
  figures.Samples = scratch_.size();
  figures.Min = Micros(*min);
  figures.Max = Micros(*max);
  figures.Mean =
      Micros((timeSum_ + static_cast<int64_t>(timed_ / 2)) / static_cast<int64_t>(timed_));
  figures.P95 = Micros(NearestRank(scratch_, 95));
  return figures;
}

std::string ExchangeStatistics::SummaryText(char decimalSeparator) const {
  if (count_ == 0) return "no exchanges";
  std::vector<std::string> parts;
  const auto add = [&](ExchangeKind kind, const char* singular, const char* plural) {
    if (const std::size_t n = CountOf(kind)) parts.push_back(Counted(n, singular, plural));
  };
  add(ExchangeKind::Ok, "ok", "ok");
  add(ExchangeKind::Timeout, "timeout", "timeouts");
  add(ExchangeKind::InvalidReply, "invalid reply", "invalid replies");
  add(ExchangeKind::ChecksumError, "checksum error", "checksum errors");
  for (int code = 0; code < 256; ++code) {
    if (const std::size_t n = byException_[code]) {
      parts.push_back(std::to_string(n) + " × exception " + std::to_string(code));
    }
  }
  add(ExchangeKind::Refused, "refused", "refused");
  add(ExchangeKind::NoConnection, "without connection", "without connection");
  add(ExchangeKind::LineBusy, "line busy", "line busy");

  std::string text = Counted(count_, "exchange", "exchanges") + ":";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : " ") + parts[i];
  if (timed_ > 0) {
    const ResponseFigures r = Responses();
    text += "; response min " + MillisecondsText(r.Min.count(), decimalSeparator) + ", mean " +
            MillisecondsText(r.Mean.count(), decimalSeparator) + ", p95 " +
            MillisecondsText(r.P95.count(), decimalSeparator) + ", max " +
            MillisecondsText(r.Max.count(), decimalSeparator);
  }
  return text;
}

}  // namespace quelby
