// What one request costs the demo device: Handle() alone, on the steady clock, with no
// transport. A TCP or RTU exchange with the test peer takes tens of microseconds, so a serve
// loop around the device spends its time in the transport.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "demo/demo_device.h"

namespace {

using Pdu = std::vector<uint8_t>;

quelby::DemoDevice& Device() {
  static quelby::DemoDevice device("bench");
  return device;
}

void Serve(benchmark::State& state, const Pdu& request) {
  std::array<uint8_t, quelby::DemoDevice::MaxPduSize> reply{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Device().Handle(1, request, reply));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DemoReadHolding10(benchmark::State& state) { Serve(state, {3, 0, 100, 0, 10}); }
BENCHMARK(BM_DemoReadHolding10);
BENCHMARK(BM_DemoReadHolding10)->Threads(2);

// The live block with the sine and every float copy.
void BM_DemoReadLive30(benchmark::State& state) { Serve(state, {4, 0, 0, 0, 30}); }
BENCHMARK(BM_DemoReadLive30);

void BM_DemoReadInput125(benchmark::State& state) { Serve(state, {4, 0, 100, 0, 125}); }
BENCHMARK(BM_DemoReadInput125);

void BM_DemoReadCoils2000(benchmark::State& state) { Serve(state, {1, 0, 0, 0x07, 0xD0}); }
BENCHMARK(BM_DemoReadCoils2000);

void BM_DemoWriteRegisters10(benchmark::State& state) {
  Pdu request{16, 0, 100, 0, 10, 20};
  request.resize(request.size() + 20, 0x5A);
  Serve(state, request);
}
BENCHMARK(BM_DemoWriteRegisters10);

}  // namespace
