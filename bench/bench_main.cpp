// make bench: our Modbus transaction against libmodbus's own client, both talking to the same
// test peer in the same run, over a socat pseudo-terminal pair (RTU) and TCP loopback; then the
// CRC throughput and the heap allocations of one transaction.

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link_settings.h"
#include "modbus/connection.h"
#include "peer_process.h"
#include "protocol/codec.h"
#include "traffic/transmission_log_writer.h"

// Every heap allocation of the process, whichever thread makes it: operator new, and the C
// library's own users, all end in malloc.
static std::atomic<uint64_t> g_allocations{0};

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr double RunSeconds = 2.0;
constexpr int Registers = 10;

struct Rate {
  double perSecond = 0;
  long count = 0;
  long failures = 0;
};

// Runs `one` until RunSeconds have passed; `one` returns whether the exchange succeeded.
Rate Measure(const std::function<bool()>& one) {
  for (int i = 0; i < 20; ++i) one();  // warm up
  Rate rate;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(RunSeconds);
  while (Clock::now() < end) {
    if (!one()) ++rate.failures;
    ++rate.count;
  }
  rate.perSecond = rate.count / std::chrono::duration<double>(Clock::now() - start).count();
  return rate;
}

struct Ours {
  quelby::TransmissionLogWriter log;
  quelby::Connection connection;
  std::array<uint16_t, 1100> values{};
  std::string logPath;
  int logFd = -1;

  // The transmission log runs, as in the application.
  Ours() {
    logPath = (std::filesystem::temp_directory_path() /
               ("quelby-bench-" + std::to_string(getpid()) + ".log"))
                  .string();
    logFd = quelby::CreateLogFile(logPath);
    log.SetLogFile(logFd);
    log.StartLogging();
    connection.Frames().Subscribe(log);
  }
  ~Ours() {
    connection.Frames().Unsubscribe(log);
    log.StopLogging();
    quelby::CloseLogFile(logFd);
    std::remove(logPath.c_str());
  }
  bool Open(const quelby::ConnectionSettings& settings) {
    std::string failure;
    return connection.Open(settings, failure) && connection.Link()->IsOpen();
  }
  bool Poll() {
    const bool ok = connection.ModbusTransaction(3, 1, 0, Registers, values) == quelby::ReplyOk;
    connection.Recover();
    return ok;
  }
};

Rate LibmodbusLoop(modbus_t* ctx) {
  uint16_t regs[Registers];
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus: cannot connect: %s\n", modbus_strerror(errno));
    return {};
  }
  Rate rate = Measure([&] { return modbus_read_registers(ctx, 0, Registers, regs) == Registers; });
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

void PrintRate(const char* what, const Rate& rate) {
  std::printf("  %-36s %10.0f transactions/s  (%ld in %.0f s, %ld failed)\n", what, rate.perSecond,
              rate.count, RunSeconds, rate.failures);
}

void CompareRtu() {
  quelby::test::PtyPair pty;
  auto peer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  Rate ours;
  {
    Ours o;
    if (!o.Open(quelby::test::SerialLinkSettings(pty.MasterPath(), 1000))) {
      std::fprintf(stderr, "cannot open %s\n", pty.MasterPath().c_str());
      return;
    }
    ours = Measure([&] { return o.Poll(); });
  }
  const Rate theirs = LibmodbusLoop(modbus_new_rtu(pty.MasterPath().c_str(), 115200, 'N', 8, 1));
  std::printf("Modbus RTU, 10 holding registers, socat pseudo-terminal pair:\n");
  PrintRate("quelby ModbusTransaction", ours);
  PrintRate("libmodbus modbus_read_registers", theirs);
  std::printf("  ratio quelby / libmodbus: %.3f (target >= 1.0)\n\n",
              ours.perSecond / theirs.perSecond);
}

void CompareTcp() {
  auto peer = quelby::test::TestPeer::StartTcp();
  Rate ours;
  {
    Ours o;
    if (!o.Open(quelby::test::NetworkLinkSettings(peer->Port(), 1000))) {
      std::fprintf(stderr, "cannot connect to the peer\n");
      return;
    }
    ours = Measure([&] { return o.Poll(); });
  }
  const Rate theirs = LibmodbusLoop(modbus_new_tcp("127.0.0.1", peer->Port()));
  // The design pauses 1 ms after every TCP send; the best it can do is one transaction per
  // (1 ms + what the exchange itself costs, as libmodbus does it).
  const double bound = 1.0 / (0.001 + 1.0 / theirs.perSecond);
  std::printf("Modbus TCP, 10 holding registers, loopback:\n");
  PrintRate("quelby ModbusTransaction", ours);
  PrintRate("libmodbus modbus_read_registers", theirs);
  std::printf("  bound with the 1 ms pause: %.0f transactions/s\n", bound);
  std::printf("  ratio quelby / bound: %.3f (target >= 0.95)\n\n", ours.perSecond / bound);
}

void CountAllocations() {
  auto peer = quelby::test::TestPeer::StartTcp();
  quelby::test::PtyPair pty;
  auto rtuPeer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  Ours o;
  constexpr int N = 500;
  std::printf("Heap allocations per transaction (whole process, transmission log running):\n");
  for (const bool tcp : {false, true}) {
    if (!o.Open(tcp ? quelby::test::NetworkLinkSettings(peer->Port(), 1000)
                    : quelby::test::SerialLinkSettings(pty.MasterPath(), 1000))) {
      return;
    }
    for (int i = 0; i < 20; ++i) o.Poll();
    const uint64_t before = g_allocations.load();
    int ok = 0;
    for (int i = 0; i < N; ++i) ok += o.Poll();
    const uint64_t after = g_allocations.load();
    std::printf("  %s: %.3f  (%d of %d exchanges succeeded)\n", tcp ? "TCP" : "RTU",
                double(after - before) / N, ok, N);
  }
  std::printf("\n");
}

void BM_CalcCrc16(benchmark::State& state) {
  std::vector<uint8_t> frame(state.range(0));
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelby::CalcCrc16(frame.data(), static_cast<int32_t>(frame.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_CalcCrc16)->Arg(8)->Arg(256)->Arg(65536);

void BM_BuildAndCheckReply(benchmark::State& state) {
  uint8_t request[256];
  uint8_t reply[] = {1, 3, 20, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10};
  std::array<uint16_t, 10> values{};
  for (auto _ : state) {
    int32_t n = quelby::BuildRequest(1, 3, 0, 10, values, request);
    quelby::AppendCrc(request, n);
    benchmark::DoNotOptimize(quelby::CheckReply(1, 3, 0, 10, values, reply));
  }
}
BENCHMARK(BM_BuildAndCheckReply);

}  // namespace

int main(int argc, char** argv) {
  std::printf("quelby benchmarks (each loop runs %.0f s)\n\n", RunSeconds);
  CompareRtu();
  CompareTcp();
  CountAllocations();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
