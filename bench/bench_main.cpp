// make bench: the transaction rates of every kind of link, measured side by side in one run.
// - Before and after: quelby-cli of an earlier commit (--baseline-cli, built by
//   bench/build-baseline) and today's, in turns against the same peer, over RTU (a socat
//   pseudo-terminal pair) and TCP (loopback): transactions per second and CPU per transaction.
// - The pause after a TCP request: what each way of waiting 1 ms costs in CPU and in time.
// - Without that pause, our connection against libmodbus's own client; the later kinds of link
//   beside libmodbus where it speaks them (RTU frames over TCP).
// - Two connections polling at once, each beside its rate alone (two_connections_bench.cpp).
// - The demo device served by quelby-cli serve over TCP beside the test peer (libmodbus).
// - quelby-cli serve --tls beside plain serve, 16 clients on each (serve_tls_bench.cpp).
// - Our master over Modbus TCP Security beside plain TCP, and a renewal that resumes the TLS
//   session (tls_bench.cpp).
// - Heap allocations of one transaction, then the micro-benchmarks.
// Figures only: nothing here fails on a slow machine.

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "link_settings.h"
#include "modbus/connection.h"
#include "modbus/send_pause.h"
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
using quelby::test::PeerWire;
constexpr double RunSeconds = 2.0;
constexpr double ChunkSeconds = 0.25;
constexpr int Registers = 10;
// Runs of each side, taken in turns, many and short, so that a machine busy with other work
// slows both sides alike. The totals count; the best run of each shows what the code does when
// nothing interferes.
constexpr int Turns = 15;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Transaction counts stay far below 2^53, so as doubles they are exact.
double Real(long count) { return static_cast<double>(count); }

struct Rate {
  double perSecond = 0;
  double cpuMicros = 0;  // CPU per transaction
  long count = 0;
  long failures = 0;
};

// Runs `one` on this thread until `seconds` have passed; `one` returns whether the exchange
// succeeded.
Rate Measure(const std::function<bool()>& one, double seconds = RunSeconds) {
  for (int i = 0; i < 20; ++i) one();  // warm up
  Rate rate;
  const double cpu = ThreadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!one()) ++rate.failures;
    ++rate.count;
  }
  rate.perSecond = Real(rate.count) / std::chrono::duration<double>(Clock::now() - start).count();
  rate.cpuMicros = (ThreadCpuSeconds() - cpu) * 1e6 / Real(rate.count);
  return rate;
}

// The runs of one side: transactions, time and CPU in all, and the best run's rate.
struct Tally {
  long count = 0;
  long failures = 0;
  double seconds = 0;
  double cpuMicros = 0;
  double best = 0;

  void Add(const Rate& run) {
    count += run.count;
    failures += run.failures;
    seconds += Real(run.count) / run.perSecond;
    cpuMicros += run.cpuMicros * Real(run.count);
    best = std::max(best, run.perSecond);
  }
  double PerSecond() const { return Real(count) / seconds; }
  void Print(const char* what) const {
    std::printf("    %-40s %9.0f %9.0f transactions/s  %6.1f us CPU each%s\n", what, PerSecond(),
                best, cpuMicros / Real(count), failures > 0 ? "  SOME FAILED" : "");
  }
};

void PrintRate(const char* what, const Rate& rate) {
  std::printf("  %-44s %9.0f transactions/s  %7.1f us CPU each  (%ld failed)\n", what,
              rate.perSecond, rate.cpuMicros, rate.failures);
}

// --- quelby-cli before and after ----------------------------------------------------------------

// One run of a quelby-cli reading `rounds` times without pause; its rate and CPU from wait4.
Rate RunCli(const std::string& cli, const std::vector<std::string>& link, int rounds) {
  std::vector<std::string> args = {cli};
  args.insert(args.end(), link.begin(), link.end());
  for (const char* a : {"--repeat", "", "--interval", "0", "read", "holding", "0", "10"}) {
    args.emplace_back(a);
  }
  args[link.size() + 2] = std::to_string(rounds);
  const auto start = Clock::now();
  const quelby::bench::ChildEnd end = quelby::bench::AwaitChild(quelby::bench::StartQuiet(args));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Rate rate;
  rate.count = rounds;
  rate.failures = end.ok ? 0 : rounds;
  rate.perSecond = rounds / seconds;
  rate.cpuMicros = end.cpuSeconds * 1e6 / rounds;
  return rate;
}

void CompareBeforeAndAfter(const std::string& baseline, const std::string& cli) {
  if (baseline.empty()) {
    std::printf("Before and after: skipped (no --baseline-cli; make bench builds one)\n\n");
    return;
  }
  std::printf("quelby-cli before (%s) and after, in turns, 10 holding registers, %d runs each:\n",
              baseline.c_str(), Turns);
  quelby::test::PtyPair pty;
  auto rtuPeer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  auto tcpPeer = quelby::test::TestPeer::StartTcp();
  struct Link {
    const char* name;
    std::vector<std::string> args;
    int rounds;
  };
  const Link links[] = {
      {"Modbus RTU, socat pseudo-terminal pair", {"--rtu", pty.MasterPath()}, 3000},
      {"Modbus TCP, loopback, 1 ms pause",
       {"--tcp", "127.0.0.1:" + std::to_string(tcpPeer->Port())},
       2000},
  };
  for (const Link& link : links) {
    Tally before, after;
    for (int turn = 0; turn < Turns; ++turn) {
      before.Add(RunCli(baseline, link.args, link.rounds));
      after.Add(RunCli(cli, link.args, link.rounds));
    }
    std::printf("  %s (all runs, best run)\n", link.name);
    before.Print("before");
    after.Print("after");
    std::printf("    ratio after / before: %.3f, best %.3f (target >= 0.97)\n",
                after.PerSecond() / before.PerSecond(), after.best / before.best);
  }
  std::printf("\n");
}

// --- the pause after a request ------------------------------------------------------------------

int64_t Nanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void SleepUntil(int64_t when) {
  const timespec until{static_cast<time_t>(when / 1'000'000'000),
                       static_cast<long>(when % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The three ways of waiting 1 ms the program has had or could have: the earlier one (sleep to
// 150 us before the end, spin the rest), a sleep alone, and today's (PauseAfterSend).
void ComparePauses() {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  struct Way {
    const char* name;
    std::function<void()> pause;
  };
  const Way ways[] = {
      {"sleep to 150 us before, then spin (before)",
       [] {
         const int64_t end = Nanos() + 1'000'000;
         SleepUntil(end - 150'000);
         while (Nanos() < end) {
         }
       }},
      {"sleep alone", [] { SleepUntil(Nanos() + 1'000'000); }},
      {"PauseAfterSend (after)", [] { quelby::PauseAfterSend(std::chrono::milliseconds(1)); }},
  };
  constexpr int Pauses = 2000;
  std::printf("Waiting 1 ms, %d times each (timer slack 1 us):\n", Pauses);
  for (const Way& way : ways) {
    for (int i = 0; i < 50; ++i) way.pause();
    const double cpu = ThreadCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < Pauses; ++i) way.pause();
    const double each =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / Pauses;
    std::printf("  %-44s %7.1f us long  %6.1f us CPU each\n", way.name, each,
                (ThreadCpuSeconds() - cpu) * 1e6 / Pauses);
  }
  std::printf("\n");
}

// --- our connection and libmodbus ---------------------------------------------------------------

struct Ours {
  quelby::TransmissionLogWriter log;
  quelby::Connection connection;
  std::array<uint16_t, quelby::MaxReadBits> values{};
  std::string logPath;
  int logFd = -1;

  // With `logging`, the transmission log runs, as in the application.
  explicit Ours(bool logging) {
    if (!logging) return;
    logPath = (std::filesystem::temp_directory_path() /
               ("quelby-bench-" + std::to_string(getpid()) + ".log"))
                  .string();
    logFd = quelby::CreateLogFile(logPath);
    log.SetLogFile(logFd);
    log.StartLogging();
    connection.Frames().Subscribe(log);
  }
  ~Ours() {
    if (logFd < 0) return;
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

Rate OursOver(const quelby::ConnectionSettings& settings, bool logging = false) {
  Ours ours(logging);
  if (!ours.Open(settings)) {
    std::fprintf(stderr, "cannot open %s\n", settings.Protocol.c_str());
    return {};
  }
  return Measure([&] { return ours.Poll(); });
}

// A libmodbus client for unit 1, connected; null when it cannot connect.
modbus_t* Libmodbus(modbus_t* ctx, bool connect = true) {
  modbus_set_slave(ctx, 1);
  if (connect && modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus: cannot connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool LibmodbusRead(modbus_t* ctx) {
  uint16_t regs[Registers];
  return modbus_read_registers(ctx, 0, Registers, regs) == Registers;
}

void CloseLibmodbus(modbus_t* ctx) {
  modbus_close(ctx);
  modbus_free(ctx);
}

Rate LibmodbusLoop(modbus_t* raw) {
  modbus_t* ctx = Libmodbus(raw);
  if (ctx == nullptr) return {};
  Rate rate = Measure([&] { return LibmodbusRead(ctx); });
  CloseLibmodbus(ctx);
  return rate;
}

// libmodbus's RTU client on a TCP connection: its RTU framing over the socket it is given.
modbus_t* LibmodbusRtuOverTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot connect to the RTU-over-TCP peer\n");
    return nullptr;
  }
  modbus_t* ctx = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
  modbus_set_socket(ctx, fd);
  return Libmodbus(ctx, false);
}

// Our connection with `settings` and the libmodbus client `theirs` (closed here) over the same
// peer, in turns of ChunkSeconds; prints both and the ratio.
void OursBesideLibmodbus(const quelby::ConnectionSettings& settings, modbus_t* theirs, int turns,
                         const char* ourName, const char* theirName, const char* target) {
  Ours ours(false);
  if (!ours.Open(settings) || theirs == nullptr) {
    if (theirs != nullptr) CloseLibmodbus(theirs);
    return;
  }
  Tally ourTally, theirTally;
  for (int turn = 0; turn < turns; ++turn) {
    theirTally.Add(Measure([&] { return LibmodbusRead(theirs); }, ChunkSeconds));
    ourTally.Add(Measure([&] { return ours.Poll(); }, ChunkSeconds));
  }
  CloseLibmodbus(theirs);
  ourTally.Print(ourName);
  theirTally.Print(theirName);
  std::printf("  ratio quelby / libmodbus: %.3f, best %.3f%s\n",
              ourTally.PerSecond() / theirTally.PerSecond(), ourTally.best / theirTally.best,
              target);
}

void CompareWithLibmodbus() {
  quelby::test::PtyPair pty;
  auto rtuPeer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  auto tcpPeer = quelby::test::TestPeer::StartTcp();
  using quelby::test::NetworkLinkSettings;
  using quelby::test::SerialLinkSettings;

  std::printf("Modbus RTU, 10 holding registers, socat pseudo-terminal pair:\n");
  const Rate rtu = OursOver(SerialLinkSettings(pty.MasterPath(), 1000), true);
  const Rate rtuTheirs = LibmodbusLoop(modbus_new_rtu(pty.MasterPath().c_str(), 115200, 'N', 8, 1));
  PrintRate("quelby, transmission log running", rtu);
  PrintRate("libmodbus modbus_read_registers", rtuTheirs);
  std::printf("  ratio quelby / libmodbus: %.3f\n\n", rtu.perSecond / rtuTheirs.perSecond);

  std::printf("Modbus TCP, 10 holding registers, loopback, %d turns of %.2f s each (all, best):\n",
              Turns, ChunkSeconds);
  quelby::ConnectionSettings tcp = NetworkLinkSettings(tcpPeer->Port(), 1000);
  quelby::ConnectionSettings loadTest = tcp;
  loadTest.SendPause = 0;
  // Without pauses on either side: runs that sleep 1 ms at a time leave the processor slow to
  // wake for a while, which would slow the runs that follow them.
  OursBesideLibmodbus(loadTest, Libmodbus(modbus_new_tcp("127.0.0.1", tcpPeer->Port())), Turns,
                      "quelby, --send-pause 0", "libmodbus modbus_read_registers",
                      " (target >= 1.0)");
  std::printf("\n");

  std::printf("The later kinds of link, 10 holding registers, no pause after a request:\n");
  auto rtuTcpPeer = quelby::test::TestPeer::Start(PeerWire::RtuOverTcp);
  quelby::ConnectionSettings rtuOverTcp =
      NetworkLinkSettings(rtuTcpPeer->Port(), 1000, "ModbusRTUoverTCP");
  rtuOverTcp.SendPause = 0;
  OursBesideLibmodbus(rtuOverTcp, LibmodbusRtuOverTcp(rtuTcpPeer->Port()), Turns / 3,
                      "quelby, Modbus RTU over TCP", "libmodbus RTU client on a TCP socket", "");
  for (const auto& [protocol, wire] : {std::pair{"ModbusUDP", PeerWire::Udp},
                                       std::pair{"ModbusRTUoverUDP", PeerWire::RtuOverUdp}}) {
    auto peer = quelby::test::TestPeer::Start(wire);
    quelby::ConnectionSettings settings = NetworkLinkSettings(peer->Port(), 1000, protocol);
    settings.SendPause = 0;
    PrintRate((std::string("quelby, ") + protocol + " (libmodbus has none)").c_str(),
              OursOver(settings));
  }
  {
    quelby::test::PtyPair asciiPty;
    auto peer = quelby::test::TestPeer::Start(PeerWire::Ascii, asciiPty.SlavePath());
    PrintRate("quelby, Modbus ASCII, pty (libmodbus has none)",
              OursOver(SerialLinkSettings(asciiPty.MasterPath(), 1000, "ModbusASCII")));
  }
  std::printf("\nModbus TCP with the 1 ms pause after each request, as the application polls:\n");
  PrintRate("quelby, transmission log running", OursOver(tcp, true));
  std::printf("\n");
}

// Our connection polling the demo device of `quelby-cli serve --tcp` and the test peer, in turns.
void CompareServedWithPeer(const std::string& cli) {
  auto peer = quelby::test::TestPeer::StartTcp();
  quelby::test::RunningCommand served({cli, "serve", "--tcp", "0"});
  const std::string ready = served.AwaitOutput("\n", 5000, true);
  const auto colon = ready.rfind(':');
  if (ready.find("serving") == std::string::npos || colon == std::string::npos) {
    std::fprintf(stderr, "quelby-cli serve did not start: %s\n", ready.c_str());
    return;
  }
  const auto port = static_cast<uint16_t>(std::atoi(ready.c_str() + colon + 1));
  Ours toServed(false), toPeer(false);
  quelby::ConnectionSettings servedSettings = quelby::test::NetworkLinkSettings(port, 1000);
  quelby::ConnectionSettings peerSettings = quelby::test::NetworkLinkSettings(peer->Port(), 1000);
  servedSettings.SendPause = peerSettings.SendPause = 0;
  if (!toServed.Open(servedSettings) || !toPeer.Open(peerSettings)) return;
  std::printf(
      "The demo device served over TCP beside the test peer, 10 holding registers, "
      "loopback, no pause, %d turns of %.2f s each (all, best):\n",
      Turns, ChunkSeconds);
  Tally servedTally, peerTally;
  for (int turn = 0; turn < Turns; ++turn) {
    peerTally.Add(Measure([&] { return toPeer.Poll(); }, ChunkSeconds));
    servedTally.Add(Measure([&] { return toServed.Poll(); }, ChunkSeconds));
  }
  servedTally.Print("quelby-cli serve --tcp (demo device)");
  peerTally.Print("test peer (libmodbus)");
  std::printf("  ratio served / peer: %.3f, best %.3f (target >= 1.0)\n\n",
              servedTally.PerSecond() / peerTally.PerSecond(), servedTally.best / peerTally.best);
}

void CountAllocations() {
  auto peer = quelby::test::TestPeer::StartTcp();
  quelby::test::PtyPair pty;
  auto rtuPeer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  Ours o(true);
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

void CompareTwoConnections();
void CompareServedTlsWithPlain(const std::string& cli);
void TimeTcpScan();
void CompareTlsWithPlain();

// quelby-bench [--baseline-cli PATH]
//              [--only before|pauses|libmodbus|connections|served|tls|tls-master|allocations|
//                      scan|micro]
//              [benchmark options]
int main(int argc, char** argv) {
  std::string baseline;
  std::string only;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline-cli") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto runs = [&](const char* section) { return only.empty() || only == section; };
  int restCount = static_cast<int>(rest.size());
  std::printf("quelby benchmarks (each loop runs %.0f s)\n\n", RunSeconds);
  // Without pauses first: runs that sleep 1 ms at a time leave the processor slow to wake for a
  // while after them.
  if (runs("libmodbus")) CompareWithLibmodbus();
  if (runs("served")) CompareServedWithPeer(QUELBY_CLI);
  if (runs("tls")) CompareServedTlsWithPlain(QUELBY_CLI);
  if (runs("tls-master")) CompareTlsWithPlain();
  if (runs("before")) CompareBeforeAndAfter(baseline, QUELBY_CLI);
  if (runs("pauses")) ComparePauses();
  if (runs("connections")) CompareTwoConnections();
  if (runs("allocations")) CountAllocations();
  if (runs("scan")) TimeTcpScan();
  if (!runs("micro")) return 0;
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
