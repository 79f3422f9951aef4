// The traffic monitor's building blocks at polling rates: what one exchange costs the statistics
// (Add is O(1); the figures are computed on demand, O(N) in the window), the frame ring and the
// frame summary, and one decode of the inspector.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/value_format.h"
#include "traffic/exchange_stats.h"
#include "traffic/frame_ring.h"
#include "traffic/frame_summary.h"

namespace {

using Micros = std::chrono::microseconds;

void BM_ExchangeStatisticsAdd(benchmark::State& state) {
  quelby::ExchangeStatistics stats(static_cast<std::size_t>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    stats.Add(quelby::ExchangeKind::Ok, Micros(400 + (i * i * 37) % 5000));
    ++i;
  }
}
BENCHMARK(BM_ExchangeStatisticsAdd)->Arg(1000)->Arg(100000);

void BM_ExchangeStatisticsFigures(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  quelby::ExchangeStatistics stats(window);
  for (int64_t i = 0; i < static_cast<int64_t>(window); ++i) {
    stats.Add(quelby::ExchangeKind::Ok, Micros(400 + (i * i * 37) % 5000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(stats.Responses());
}
BENCHMARK(BM_ExchangeStatisticsFigures)->Arg(1000)->Arg(100000);

void BM_FrameRingAppend(benchmark::State& state) {
  quelby::FrameRing ring(4096);
  const std::vector<uint8_t> reply(25, 0x55);
  uint64_t last = 0;
  for (auto _ : state) last = ring.AppendFrame(1, quelby::FrameDirection::Received, reply, last);
}
BENCHMARK(BM_FrameRingAppend);

void BM_SummarizeReply(benchmark::State& state) {
  const std::vector<uint8_t> request{0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
  std::vector<uint8_t> reply{0x01, 0x03, 0x14};
  for (int i = 0; i < 10; ++i) reply.insert(reply.end(), {0x00, 0x01});
  reply.insert(reply.end(), {0xB8, 0xE6});
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelby::SummarizeReply(reply, quelby::FrameFormat::Rtu, request));
  }
}
BENCHMARK(BM_SummarizeReply);

void BM_InspectorRows(benchmark::State& state) {
  const std::vector<uint16_t> words{0x4142, 0x4344, 0x4546, 0x4748};
  for (auto _ : state) benchmark::DoNotOptimize(quelby::InspectorRows(words, 0, '.'));
}
BENCHMARK(BM_InspectorRows);

}  // namespace
