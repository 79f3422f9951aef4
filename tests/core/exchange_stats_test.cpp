/*
 * Feeds exchanges of known outcome and duration into an ExchangeStatistics and compares its
 * counts, response figures and summary text with values worked out beforehand. The object keeps a
 * window of the last N exchanges, so each addition to a full window also takes the oldest one's
 * kind, time and exception code out of the figures. Exchanges without a time count by kind but not
 * among the samples. The last test covers the mapping from transaction results to the kinds that
 * are counted.
 */
#include "traffic/exchange_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "protocol/results.h"

namespace quelby {
namespace {

using Micros = std::chrono::microseconds;
using K = ExchangeKind;

TEST(ExchangeStatisticsTest, CountsAndFiguresOverTheLastExchanges) {
  ExchangeStatistics stats(10);
  EXPECT_EQ(stats.SummaryText('.'), "no exchanges");
  EXPECT_EQ(stats.Responses().Samples, 0u);

  // Worked by hand: the timed ones sorted are 410 450 490 500 520 600 800 3100, mean 858.75;
  // the nearest rank of the 95th percentile of 8 is the 8th.
  stats.Add(K::Ok, Micros(410));
  stats.Add(K::Ok, Micros(520));
  stats.Add(K::Timeout, std::nullopt);
  stats.Add(K::Ok, Micros(800));
  // The third argument is the exception code; it is counted per code and shown in the summary as
  // "exception 2". The reply's time still counts among the responses.
  stats.Add(K::Exception, Micros(450), 2);
  stats.Add(K::Ok, Micros(3100));
  stats.Add(K::InvalidReply, Micros(600));
  stats.Add(K::Ok, Micros(500));
  stats.Add(K::NoConnection, std::nullopt);
  stats.Add(K::Ok, Micros(490));
  EXPECT_EQ(stats.SummaryText('.'),
            "10 exchanges: 6 ok, 1 timeout, 1 invalid reply, 1 × exception 2, 1 without "
            "connection; response min 0.41 ms, mean 0.86 ms, p95 3.10 ms, max 3.10 ms");
  EXPECT_EQ(stats.CountOfException(2), 1u);

  // Three more push out 410, 520 and the timeout: 450 490 500 600 800 1000 1000 1000 3100,
  // mean 993.3.
  for (int i = 0; i < 3; ++i) stats.Add(K::Ok, Micros(1000));
  EXPECT_EQ(stats.Count(), 10u);
  // Count stops at the window's capacity of 10, while Total goes on counting since the last reset:
  // 10 + 3.
  EXPECT_EQ(stats.Total(), 13u);
  EXPECT_EQ(stats.CountOf(K::Ok), 7u);
  EXPECT_EQ(stats.CountOf(K::Timeout), 0u);
  const auto r = stats.Responses();
  EXPECT_EQ(r.Samples, 9u);
  EXPECT_EQ(r.Min, Micros(450));
  // Means are whole microseconds: 8940 / 9 = 993.3 gives 993.
  EXPECT_EQ(r.Mean, Micros(993));
  EXPECT_EQ(r.P95, Micros(3100));
  EXPECT_EQ(r.Max, Micros(3100));
  EXPECT_EQ(stats.SummaryText(','),
            "10 exchanges: 7 ok, 1 invalid reply, 1 × exception 2, 1 without connection; "
            "response min 0,45 ms, mean 0,99 ms, p95 3,10 ms, max 3,10 ms");

  // Pushing the exception out forgets its code too.
  for (int i = 0; i < 2; ++i) stats.Add(K::Refused, std::nullopt);
  // After the three additions above, the oldest exchanges held are the 800 µs reply and then the
  // exception, so two more are just enough to reach it.
  EXPECT_EQ(stats.CountOfException(2), 0u);
  EXPECT_EQ(stats.CountOf(K::Exception), 0u);
  EXPECT_EQ(stats.CountOf(K::Refused), 2u);

  stats.Reset();
  EXPECT_EQ(stats.Count(), 0u);
  EXPECT_EQ(stats.Total(), 0u);
  EXPECT_EQ(stats.CountOf(K::Ok), 0u);
  EXPECT_EQ(stats.SummaryText('.'), "no exchanges");
  stats.Add(K::Timeout, std::nullopt);
  // With no timed exchange the response part is left out, and a single exchange is written in the
  // singular.
  EXPECT_EQ(stats.SummaryText('.'), "1 exchange: 1 timeout");
}

TEST(ExchangeStatisticsTest, ALongRunAgreesWithPython) {
  // Python: t = [100 + (i*i*37) % 5000 for i in 1..2500], every 10th a timeout; of the last
  // 1000, 900 are timed: min 108, mean round(2622.x) = 2622, nearest-rank p95 4857, max 5097.
  ExchangeStatistics stats(1000);
  // The window ends up holding i = 1501 to 2500. Its nearest-rank p95 is the 855th of 900 sorted
  // times.
  for (int64_t i = 1; i <= 2500; ++i) {
    if (i % 10 == 0) {
      stats.Add(K::Timeout, std::nullopt);
    } else {
      stats.Add(K::Ok, Micros(100 + (i * i * 37) % 5000));
    }
  }
  const auto r = stats.Responses();
  EXPECT_EQ(r.Samples, 900u);
  EXPECT_EQ(r.Min, Micros(108));
  EXPECT_EQ(r.Mean, Micros(2622));
  EXPECT_EQ(r.P95, Micros(4857));
  EXPECT_EQ(r.Max, Micros(5097));
  EXPECT_EQ(stats.CountOf(K::Timeout), 100u);
  EXPECT_EQ(stats.CountOf(K::Ok), 900u);
}

TEST(ExchangeStatisticsTest, KindsOfTransactionResults) {
  const std::pair<int32_t, ExchangeKind> cases[] = {
      {ReplyOk, K::Ok},
      {ReplyInvalid, K::InvalidReply},
      {ReplyTimeout, K::Timeout},
      {RequestTooLong, K::Refused},
      {RequestUnsupported, K::Refused},
      {RequestOutOfRange, K::Refused},
      {RequestBroadcastRead, K::Refused},
      {LinkDown, K::NoConnection},
      {LineBusy, K::LineBusy},
      {ExceptionResult(2), K::Exception},
      {ExceptionResult(255), K::Exception},
  };
  for (const auto& [result, kind] : cases) EXPECT_EQ(ExchangeKindOf(result), kind) << result;
  // The reply's summary tells a checksum error among the invalid replies.
  EXPECT_EQ(ExchangeKindOf(ReplyInvalid, FrameCheck::ChecksumError), K::ChecksumError);
  EXPECT_EQ(ExchangeKindOf(ReplyInvalid, FrameCheck::WrongReply), K::InvalidReply);
  // The frame check only refines an invalid reply; a timeout stays a timeout whatever it says.
  EXPECT_EQ(ExchangeKindOf(ReplyTimeout, FrameCheck::ChecksumError), K::Timeout);
  EXPECT_EQ(ExchangeKindOf(ReplyOk, FrameCheck::Ok), K::Ok);
}

}  // namespace
}  // namespace quelby
