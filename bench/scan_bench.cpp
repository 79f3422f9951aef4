// A scan of units 1-247 over Modbus TCP with one slave there (unit 1) and a 100 ms probe timeout:
// the time it takes, against 246 absent units at 100 ms each, the least it can take. Each absent
// unit costing a reconnect would show as a ratio far above 1. Figures only.

#include <chrono>
#include <cstdio>

#include "link_settings.h"
#include "modbus/device_scanner.h"
#include "peer_process.h"

void TimeTcpScan() {
  quelby::test::PeerOptions options;
  options.answerUnits = {1};
  const auto peer = quelby::test::TestPeer::StartTcp(options);
  quelby::ScanPlan plan;
  plan.Link = quelby::test::NetworkLinkSettings(peer->Port(), 1000);
  plan.FirstUnit = 1;
  plan.LastUnit = 247;
  plan.ProbeTimeout = 100;
  quelby::DeviceScanner scanner(plan);
  quelby::Connection connection;
  const auto start = std::chrono::steady_clock::now();
  const quelby::ScanOutcome outcome = scanner.Run(connection);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double floor = 246 * 0.1;
  std::printf("Scan of units 1-247 over Modbus TCP, one slave, 100 ms probe timeout:\n");
  std::printf("  %.2f s, %zu found%s; ratio to 246 x 100 ms: %.3f (target <= 1.2)\n\n", seconds,
              outcome.Found.size(), outcome.Failure.empty() ? "" : " (failed)", seconds / floor);
}
