// Two connections polling at once, each with its own engine on its own thread, as the application
// runs them: Modbus TCP to a peer on loopback and Modbus RTU to a peer on a socat pseudo-terminal
// pair. Each link's poll rate beside the other is compared with its rate alone, in turns of short
// runs so that a machine busy with other work slows every side alike. Figures only.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "link_settings.h"
#include "modbus/connection.h"
#include "modbus/polling_engine.h"
#include "peer_process.h"
#include "poll_tally.h"

namespace {

using Clock = std::chrono::steady_clock;

// One window of 10 holding registers, polled without pauses; counts the good polls.
class CountingHost final : public quelby::PollHost {
 public:
  int32_t DataWindowCount() override { return 1; }
  bool TakeWindow(int32_t, quelby::PollDefinition& poll, quelby::WriteRequest&,
                  bool& writePending) override {
    poll = {3, 1, 0, 10};
    writePending = false;
    return true;
  }
  int32_t ScanRate() override { return 0; }
  void Deliver(const quelby::ExchangeOutcome& outcome) override {
    if (outcome.Result == quelby::ReplyOk) {
      good.fetch_add(1, std::memory_order_relaxed);
    } else if (outcome.Result != quelby::ExchangeStopped) {
      bad.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void Parked() override {}

  std::atomic<long> good{0};
  std::atomic<long> bad{0};
};

struct Side {
  quelby::Connection connection;
  CountingHost host;
  std::unique_ptr<quelby::PollingEngine> engine;

  Side(uint16_t id, const quelby::ConnectionSettings& settings) : connection(id) {
    std::string failure;
    if (!connection.Open(settings, failure))
      std::fprintf(stderr, "cannot open: %s\n", failure.c_str());
    engine = std::make_unique<quelby::PollingEngine>(connection, host);
  }
};

constexpr double RunSeconds = 0.5;
constexpr int Turns = 8;

using Tally = quelby::bench::PollTally;

// Lets the engines in `sides` run for one turn; each side's polls go to its tally.
void RunTurn(std::initializer_list<std::pair<Side*, Tally*>> sides) {
  for (auto [side, tally] : sides) side->engine->Start();
  // The first polls make the link and warm up the peer: not counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::pair<long, long>> before;
  for (auto [side, tally] : sides)
    before.emplace_back(side->host.good.load(), side->host.bad.load());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(RunSeconds));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t i = 0;
  for (auto [side, tally] : sides) {
    tally->polls += side->host.good.load() - before[i].first;
    tally->failures += side->host.bad.load() - before[i].second;
    tally->seconds += seconds;
    ++i;
  }
  for (auto [side, tally] : sides) side->engine->StopRequest = true;
  // Parked at the end of its cycle: one poll at most.
  for (auto [side, tally] : sides) {
    while (side->engine->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void CompareTwoConnections() {
  quelby::test::PtyPair pty;
  auto rtuPeer = quelby::test::TestPeer::StartRtu(pty.SlavePath());
  auto tcpPeer = quelby::test::TestPeer::StartTcp();
  Side tcp(1, quelby::test::NetworkLinkSettings(tcpPeer->Port(), 1000));
  Side rtu(2, quelby::test::SerialLinkSettings(pty.MasterPath(), 1000));

  std::printf("Two connections, one engine each, 10 holding registers, %d turns of %.1f s:\n",
              Turns, RunSeconds);
  Tally tcpAlone, rtuAlone, tcpTogether, rtuTogether;
  for (int turn = 0; turn < Turns; ++turn) {
    RunTurn({{&tcp, &tcpAlone}});
    RunTurn({{&rtu, &rtuAlone}});
    RunTurn({{&tcp, &tcpTogether}, {&rtu, &rtuTogether}});
  }
  const auto print = [](const char* what, const Tally& alone, const Tally& together) {
    std::printf("  %-34s alone %8.0f polls/s, beside the other %8.0f polls/s, ratio %.3f%s\n", what,
                alone.PerSecond(), together.PerSecond(),
                alone.PerSecond() > 0 ? together.PerSecond() / alone.PerSecond() : 0.0,
                alone.failures + together.failures > 0 ? "  SOME FAILED" : "");
  };
  print("Modbus TCP, loopback (1 ms pause)", tcpAlone, tcpTogether);
  print("Modbus RTU, pseudo-terminal pair", rtuAlone, rtuTogether);
  std::printf("  (target: each ratio at least 0.95)\n\n");
  tcp.engine->Quit();
  rtu.engine->Quit();
}
