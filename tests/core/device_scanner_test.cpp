#include "modbus/device_scanner.h"

#include <gtest/gtest.h>
#include <modbus-version.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "demo/demo_device.h"
#include "fake_mbap_server.h"
#include "link_settings.h"
#include "modbus/scan_targets.h"
#include "peer_process.h"
#include "platform/version.h"
#include "protocol/results.h"

namespace quelby {
namespace {

// A silent unit costs about this long, so it sets the pace of the tests: 8 silent units of 10 take
// some 0.8 s.
constexpr int32_t ProbeTimeoutMs = 100;

// Keeps order and duplicates, so a comparison also checks the order of the findings and a unit
// found at two settings appears twice.
std::vector<int> UnitsOf(const std::vector<ScanFinding>& found) {
  std::vector<int> units;
  for (const ScanFinding& finding : found) units.push_back(finding.Unit);
  return units;
}

// Both ends of the unit range are included. The link's own 1000 is well above the probe timeout,
// which is the limit meant to hold during a scan.
ScanPlan NetworkPlan(uint16_t port, uint8_t first, uint8_t last) {
  ScanPlan plan;
  plan.Link = test::NetworkLinkSettings(port, 1000);
  plan.FirstUnit = first;
  plan.LastUnit = last;
  plan.ProbeTimeout = ProbeTimeoutMs;
  return plan;
}

TEST(ScanStepsTest, SerialLineGoesThroughEveryRateAndParity) {
  ScanPlan plan;
  plan.Link = test::SerialLinkSettings("/dev/null", 1000);
  plan.FirstUnit = 1;
  plan.LastUnit = 10;
  plan.Bitrates = {9600, 19200};
  plan.Parities = {0, 2};
  const std::vector<ConnectionSettings> steps = ScanSteps(plan);
  ASSERT_EQ(steps.size(), 4u);
  // Parity changes fastest: both parities are tried at 9600 before the rate moves on to 19200.
  const std::pair<int32_t, int32_t> expected[] = {{9600, 0}, {9600, 2}, {19200, 0}, {19200, 2}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].Serial.Bitrate, expected[i].first) << i;
    EXPECT_EQ(steps[i].Serial.Parity, expected[i].second) << i;
    EXPECT_EQ(steps[i].Serial.Timeout, plan.ProbeTimeout);
    EXPECT_EQ(steps[i].GuardTime, plan.ProbeTimeout);  // capped from the link's 1000
  }
  // 4 settings times the 10 units from 1 to 10.
  EXPECT_EQ(ScanProbeCount(plan), 40);

  // A network link has one step whatever the lists say; an empty range has no probes.
  plan.Link = test::NetworkLinkSettings(502, 1000);
  // The plan still holds two rates and two parities here.
  EXPECT_EQ(ScanSteps(plan).size(), 1u);
  EXPECT_EQ(ScanSteps(plan)[0].Timeout, plan.ProbeTimeout);
  plan.FirstUnit = 11;
  // With units 11 to 10 the count is 10 - 11 + 1 = 0.
  EXPECT_EQ(ScanProbeCount(plan), 0);
}

// A gateway with slaves 3 and 7 behind it: the scan finds those two and nothing else, whatever
// the probe, and an exception reply counts as a slave that is there.
TEST(DeviceScannerTest, FindsExactlyTheUnitsThatAnswerOverTcp) {
  test::PeerOptions options;
  options.answerUnits = {3, 7};
  const auto peer = test::TestPeer::StartTcp(options);

  struct Case {
    ScanProbe probe;
    uint16_t address;
    int32_t result;
    // The server ID text is built from the version macro of the libmodbus headers, so the expected
    // answer follows the library the test is compiled with.
    std::string answer;
  } const cases[] = {
      {ScanProbe::HoldingRegister, 5, ReplyOk,
       "holding register 5 = " + std::to_string(quelby_peer_holding_register(5))},
      {ScanProbe::HoldingRegister, QUELBY_PEER_EXCEPTION_ADDRESS(2), ExceptionResult(2),
       "exception 2 (Illegal data address)"},
      {ScanProbe::ReportServerId, 0, ReplyOk,
       "server ID B4 FF \"LMB" LIBMODBUS_VERSION_STRING "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScanPlan plan = NetworkPlan(peer->Port(), 1, 10);
    plan.Probe = c.probe;
    plan.Address = c.address;
    DeviceScanner scanner(plan);
    Connection connection;
    // Findings reach the caller twice, through the callback as they come and in outcome.Found at
    // the end; both must name the same units in the same order.
    std::vector<int> heard;
    std::vector<std::pair<int64_t, int64_t>> progress;
    const ScanOutcome outcome = scanner.Run(
        connection, [&](const ScanFinding& finding) { heard.push_back(finding.Unit); },
        [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
    EXPECT_FALSE(outcome.Canceled);
    EXPECT_EQ(UnitsOf(outcome.Found), (std::vector<int>{3, 7}));
    EXPECT_EQ(heard, (std::vector<int>{3, 7}));
    // Progress is reported once per probe, silent units included, so 10 units give 10 calls and
    // the last one is 10 of 10.
    ASSERT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{10, 10}));
    for (const ScanFinding& finding : outcome.Found) {
      EXPECT_EQ(finding.Result, c.result);
      EXPECT_EQ(finding.Answer, c.answer);
      EXPECT_EQ(finding.LinkText, "127.0.0.1:" + std::to_string(peer->Port()));
      EXPECT_GE(finding.ResponseMicros, 0);
    }
    // Run leaves the connection closed, though the caller still owns it.
    EXPECT_FALSE(connection.IsOpen());
  }
}

// On a serial line the port is opened anew for every setting, and the finding names it. (A
// pseudo-terminal passes bytes at any rate, so the slave answers at both.)
TEST(DeviceScannerTest, FindsTheSlaveOnASerialLineAtEachSetting) {
  // Declared before the peer, so the terminal pair is destroyed after the peer that uses its slave
  // end. The scanner opens the master end.
  test::PtyPair pty;
  test::PeerOptions options;
  options.unit = 5;
  const auto peer = test::TestPeer::StartRtu(pty.SlavePath(), options);
  ScanPlan plan;
  plan.Link = test::SerialLinkSettings(pty.MasterPath(), 1000);
  plan.FirstUnit = 1;
  plan.LastUnit = 8;
  plan.Bitrates = {9600, 19200};
  plan.Parities = {2};
  plan.ProbeTimeout = ProbeTimeoutMs;
  for (const ScanProbe probe : {ScanProbe::HoldingRegister, ScanProbe::ReportServerId}) {
    plan.Probe = probe;
    DeviceScanner probing(plan);
    Connection connection;
    const ScanOutcome outcome = probing.Run(connection);
    EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
    // One finding per setting: the same unit at two rates is not merged. This is an ASSERT because
    // the lines below index both findings.
    ASSERT_EQ(UnitsOf(outcome.Found), (std::vector<int>{5, 5}));
    EXPECT_EQ(outcome.Found[0].LinkText, "9600 EVEN");
    EXPECT_EQ(outcome.Found[1].LinkText, "19200 EVEN");
    EXPECT_EQ(outcome.Found[1].Link.Serial.Bitrate, 19200);
  }
}

// The demo device serves both identification requests; it answers every unit.
TEST(DeviceScannerTest, IdentifiesTheDemoDevice) {
  const std::string revision(ProgramVersion);
  struct Case {
    ScanProbe probe;
    std::string answer;
  } const cases[] = {
      {ScanProbe::DeviceIdentification,
       "vendor \"Quelby\", product \"QDEMO\", revision \"" + revision + "\""},
      {ScanProbe::ReportServerId, "server ID 51 FF \"Quelby QDEMO " + revision + "\""},
  };
  for (const Case& c : cases) {
    ScanPlan plan;
    // The demo link needs neither port nor address, so the protocol name is all that is set.
    plan.Link.Protocol = "Demo";
    plan.FirstUnit = 4;
    plan.LastUnit = 5;
    plan.Probe = c.probe;
    DeviceScanner scanner(plan);
    Connection connection;
    const ScanOutcome outcome = scanner.Run(connection);
    ASSERT_EQ(UnitsOf(outcome.Found), (std::vector<int>{4, 5}));
    EXPECT_EQ(outcome.Found[1].Answer, c.answer);
    EXPECT_EQ(outcome.Found[1].Result, ReplyOk);
  }
}

TEST(DeviceScannerTest, CancelFromAnotherThreadEndsTheScanAtOnce) {
  test::PeerOptions options;
  options.answerUnits = {250};  // nobody the scan asks
  const auto peer = test::TestPeer::StartTcp(options);
  DeviceScanner scanner(NetworkPlan(peer->Port(), 1, 247));

  // Guards done, outcome and returned, which the worker and the test thread share; changed is
  // notified after each update of done and returned.
  std::mutex mutex;
  std::condition_variable changed;
  int64_t done = 0;
  ScanOutcome outcome;
  bool returned = false;
  std::thread worker([&] {
    Connection connection;
    // The result goes into a local first, because the progress callback locks the same mutex:
    // holding it around Run would deadlock at the first report.
    ScanOutcome result = scanner.Run(connection, {}, [&](int64_t n, int64_t) {
      std::lock_guard lock(mutex);
      done = n;
      changed.notify_all();
    });
    std::lock_guard lock(mutex);
    outcome = std::move(result);
    returned = true;
    changed.notify_all();
  });
  int64_t doneAtCancel = 0;
  {
    std::unique_lock lock(mutex);
    // Two finished probes show that the scan is under way, so the cancel falls in the middle of it
    // and not before its start.
    changed.wait(lock, [&] { return done >= 2; });
    doneAtCancel = done;
    // Called with the mutex held, so done cannot move on after it was copied. Cancel therefore
    // must not wait for the worker, which may be blocked on this mutex in its callback; the wait
    // below releases it.
    scanner.Cancel();
    // Generous: 247 silent units would take 25 s and more.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; }));
  }
  // The wait above is an EXPECT so that a timeout still gets here: destroying a thread that is
  // still joinable would end the program. After the join the results are read without the lock.
  worker.join();
  EXPECT_TRUE(outcome.Canceled);
  EXPECT_TRUE(outcome.Found.empty());
  // The probe under way when Cancel came may end; no other starts.
  EXPECT_LE(done, doneAtCancel + 1);
}

TEST(DeviceScannerTest, StopsWithTheReasonWhenTheLinkCannotBeHad) {
  // The port number outlives the peer, whose handle ends with the block, so that the scan meets a
  // port with no listener.
  uint16_t closedPort = 0;
  {
    const auto peer = test::TestPeer::StartTcp();
    closedPort = peer->Port();
  }
  ScanPlan network = NetworkPlan(closedPort, 1, 247);
  ScanPlan serial = network;
  serial.Link = test::SerialLinkSettings("/dev/quelby-no-such-port", 1000);
  struct Case {
    ScanPlan plan;
    std::string failure;
  } const cases[] = {
      {network, "No connection to 127.0.0.1:" + std::to_string(closedPort)},
      {serial, "Port opening error! (/dev/quelby-no-such-port)"},
  };
  for (const Case& c : cases) {
    DeviceScanner scanner(c.plan);
    Connection connection;
    int64_t probes = 0;
    const ScanOutcome outcome = scanner.Run(connection, {}, [&](int64_t, int64_t) { ++probes; });
    // Compares just the beginning, since more text may follow the expected reason.
    EXPECT_EQ(outcome.Failure.substr(0, c.failure.size()), c.failure);
    EXPECT_TRUE(outcome.Found.empty());
    EXPECT_EQ(probes, 0) << "a scan without a link goes no further";
  }
}

// Over TCP the scan keeps its one connection through the units that never answer, and a reply
// that comes after its probe gave up is dropped by its transaction identifier: unit 2 answers
// after its probe's timeout, while unit 3's probe waits for its own, later answer.
TEST(DeviceScannerTest, KeepsTheConnectionAndDropsLateRepliesOverTcp) {
  test::FakeMbapServer server({{2, 150}, {3, 90}, {6, 0}});
  ScanPlan plan = NetworkPlan(server.Port(), 1, 8);
  DeviceScanner scanner(plan);
  Connection connection;
  const ScanOutcome outcome = scanner.Run(connection);
  EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
  EXPECT_EQ(UnitsOf(outcome.Found), (std::vector<int>{3, 6}));
  for (const ScanFinding& finding : outcome.Found) {
    EXPECT_EQ(finding.Answer, "holding register 0 = " + std::to_string(finding.Unit));
  }
  EXPECT_EQ(server.Requests(), 8);
  EXPECT_EQ(server.Accepted(), 1) << "an absent unit renewed the connection";

  // Polling keeps its ways: a timeout renews the stream.
  std::string failure;
  ASSERT_TRUE(connection.Open(plan.Link, failure));
  std::array<uint16_t, 1> value{};
  EXPECT_EQ(connection.ModbusTransaction(3, 1, 0, 1, value), ReplyTimeout);
  EXPECT_EQ(connection.ModbusTransaction(3, 6, 0, 1, value), ReplyOk);
  EXPECT_EQ(server.Accepted(), 3);
}

// The connection's own events tell: over either framing on TCP the scan connects once, and
// closes only at its end.
TEST(DeviceScannerTest, ConnectsOnceOverEitherFramingOnTcp) {
  struct EventCounter final : FrameSink {
    void OnFrame(const TrafficFrame&) override {}
    void OnLinkEvent(const LinkEvent& event) override {
      if (event.Kind == LinkEventKind::Connected) ++connected;
      if (event.Kind == LinkEventKind::ClosedByUs) ++closed;
    }
    int connected = 0;
    int closed = 0;
  };
  struct Case {
    test::PeerWire wire;
    const char* protocol;
  } const cases[] = {{test::PeerWire::Tcp, "ModbusTCP"},
                     {test::PeerWire::RtuOverTcp, "ModbusRTUoverTCP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    test::PeerOptions options;
    options.unit = 5;
    options.answerUnits = {5};
    if (c.wire == test::PeerWire::RtuOverTcp) options.answerUnits.clear();
    const auto peer = test::TestPeer::Start(c.wire, {}, options);
    ScanPlan plan = NetworkPlan(peer->Port(), 1, 8);
    plan.Link.Protocol = c.protocol;
    DeviceScanner scanner(plan);
    Connection connection;
    EventCounter events;
    ASSERT_TRUE(connection.Frames().Subscribe(events));
    const ScanOutcome outcome = scanner.Run(connection);
    connection.Frames().Unsubscribe(events);
    EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
    EXPECT_EQ(UnitsOf(outcome.Found), (std::vector<int>{5}));
    EXPECT_EQ(events.connected, 1);
    EXPECT_EQ(events.closed, 1);
  }
}

// A cancel cuts the probe under way short rather than waiting out its timeout.
TEST(DeviceScannerTest, CancelInterruptsTheProbeUnderWay) {
  test::FakeMbapServer server({});
  ScanPlan plan = NetworkPlan(server.Port(), 1, 3);
  plan.ProbeTimeout = 60000;
  DeviceScanner scanner(plan);
  Connection connection;
  std::thread canceler([&] {
    while (server.Requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    scanner.Cancel();
  });
  const ScanOutcome outcome = scanner.Run(connection);
  canceler.join();
  EXPECT_TRUE(outcome.Canceled);
  EXPECT_EQ(connection.LastExchange().Result, ExchangeStopped);
  EXPECT_EQ(server.Requests(), 1);
}

// A finding's link and a connection's are the same line when the port and its line settings
// are, or the host and port; timeouts, guard times and names do not count.
TEST(ScanTargetsTest, SameLinkComparesWhereAndHowOnly) {
  const ConnectionSettings serial = test::SerialLinkSettings("/dev/ttyUSB0", 1000);
  const ConnectionSettings tcp = test::NetworkLinkSettings(502, 1000);
  const auto with = [](ConnectionSettings settings, auto change) {
    change(settings);
    return settings;
  };
  struct Case {
    const char* name;
    ConnectionSettings a, b;
    bool same;
  } const cases[] = {
      {"serial, other timeout and name", serial,
       with(serial, [](auto& s) { s.Timeout = 100, s.GuardTime = 5, s.Name = "x"; }), true},
      {"other bit rate", serial, with(serial, [](auto& s) { s.Serial.Bitrate = 19200; }), false},
      {"other parity", serial, with(serial, [](auto& s) { s.Serial.Parity = 2; }), false},
      {"other port", serial, with(serial, [](auto& s) { s.Serial.PortName = "/dev/ttyS0"; }),
       false},
      {"other kind", serial, with(serial, [](auto& s) { s.Protocol = "ModbusASCII"; }), false},
      {"network", tcp, with(tcp, [](auto& s) { s.Timeout = 100, s.Serial.Bitrate = 1200; }), true},
      {"other host", tcp, with(tcp, [](auto& s) { s.Host = "127.0.0.2"; }), false},
      {"other TCP port", tcp, with(tcp, [](auto& s) { s.TcpPort = "5020"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameLink(c.a, c.b), c.same) << c.name;
}

TEST(ScanTargetsTest, ParsesHostAndPortLists) {
  struct HostCase {
    std::string text;
    std::vector<std::string> hosts;  // empty: refused
  } const hosts[] = {
      {"127.0.0.1-3", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"10.0.0.254-10.0.0.255", {"10.0.0.254", "10.0.0.255"}},
      {"plc-1.local,192.168.1.7", {"plc-1.local", "192.168.1.7"}},
      {"10.0.0.5-10.0.0.5", {"10.0.0.5"}},
      {"10.0.0.5-4", {}},
      {"10.0.0.5-256", {}},
      {"10.0.0.5-10.0.1.9", {}},
      {"10.0.0.1,,10.0.0.2", {}},
      {"", {}},
  };
  for (const HostCase& c : hosts) {
    std::string error;
    const auto parsed = ParseScanHosts(c.text, error);
    if (c.hosts.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << error;
      EXPECT_EQ(*parsed, c.hosts) << c.text;
    }
  }
  struct PortCase {
    std::string text;
    std::vector<uint16_t> ports;
  } const ports[] = {
      {"502,5020", {502, 5020}},
      {"5020-5022,502", {5020, 5021, 5022, 502}},
      {"65535", {65535}},
      {"0", {}},
      {"65536", {}},
      {"503-502", {}},
      {"502,", {}},
      {"1-1000", {}},  // more than a scan takes
      {"x", {}},
  };
  for (const PortCase& c : ports) {
    std::string error;
    const auto parsed = ParseScanPorts(c.text, error);
    if (c.ports.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << error;
      EXPECT_EQ(*parsed, c.ports) << c.text;
    }
  }
}

// Slaves on two of three loopback hosts at one of two ports: the scan finds each by host, port
// and unit, and skips every host and port that refuses.
TEST(TargetScannerTest, ScansHostsAndPortsAndSkipsThoseThatRefuse) {
  test::FakeMbapServer first({{4, 0}}, "127.0.0.1");
  test::FakeMbapServer third({{2, 0}, {5, 0}}, "127.0.0.3", first.Port());
  uint16_t closedPort = 0;
  {
    const test::FakeMbapServer gone({}, "127.0.0.1");
    closedPort = gone.Port();
  }
  std::string error;
  const std::vector<ScanTarget> targets =
      ScanTargetsOf(*ParseScanHosts("127.0.0.1-3", error), {first.Port(), closedPort});
  ASSERT_EQ(targets.size(), 6u);
  for (const int32_t parallel : {1, 3}) {
    SCOPED_TRACE(parallel);
    TargetScanner scanner(NetworkPlan(0, 1, 6), targets, parallel);
    EXPECT_EQ(scanner.ProbeCount(), 36);
    std::vector<std::pair<int64_t, int64_t>> progress;
    int heard = 0;
    const ScanOutcome outcome =
        scanner.Run([&](const ScanFinding&) { ++heard; },
                    [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    std::vector<std::string> found;
    for (const ScanFinding& f : outcome.Found) {
      found.push_back(f.Link.Host + ":" + f.Link.TcpPort + "/" + std::to_string(f.Unit));
      EXPECT_EQ(f.LinkText, f.Link.Host + ":" + f.Link.TcpPort);
    }
    const std::string port = std::to_string(first.Port());
    EXPECT_EQ(found,
              (std::vector<std::string>{"127.0.0.1:" + port + "/4", "127.0.0.3:" + port + "/2",
                                        "127.0.0.3:" + port + "/5"}));
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(outcome.Skipped.size(), 4u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{36, 36}));
    EXPECT_FALSE(outcome.Canceled);
  }
  EXPECT_EQ(first.Accepted(), 2);
  EXPECT_EQ(third.Accepted(), 2);
}

}  // namespace
}  // namespace quelby
