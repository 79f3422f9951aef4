// quelby-cli scan: its options, and the executable against the test peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cli/cli.h"
#include "peer_process.h"

namespace quelby::cli {
namespace {

using test::RunCommand;

// Parsed, or nullopt with the usage error in `error`.
std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error) {
  return ParseArgs(args, error);
}

TEST(CliScanParseTest, OptionsAndTheirDefaults) {
  std::string error;
  auto plain = Parse({"scan"}, error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->command, Command::Scan);
  EXPECT_EQ(plain->scan.firstUnit, 1);
  EXPECT_EQ(plain->scan.lastUnit, 247);
  EXPECT_EQ(plain->scan.probe, ScanProbeOption::Holding);
  EXPECT_FALSE(plain->timeoutGiven);

  auto full = Parse({"--rtu", "ttyUSB0", "scan", "--units", "0x10-20", "--bauds", "9600,19200",
                     "--parities", "NONE,EVEN", "--probe", "holding:$100", "--timeout", "50"},
                    error);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scan.firstUnit, 16);
  EXPECT_EQ(full->scan.lastUnit, 20);
  EXPECT_EQ(full->scan.bitrates, (std::vector<int32_t>{9600, 19200}));
  EXPECT_EQ(full->scan.parities, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(full->scan.address, 256);
  EXPECT_TRUE(full->timeoutGiven);

  auto wide = Parse({"scan", "--hosts", "10.0.0.1-3,plc", "--ports", "502,5020-5021", "--discover",
                     "input-registers"},
                    error);
  ASSERT_TRUE(wide) << error;
  EXPECT_EQ(wide->scan.hosts,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "plc"}));
  EXPECT_EQ(wide->scan.ports, (std::vector<uint16_t>{502, 5020, 5021}));
  EXPECT_EQ(wide->scan.discover, 4);
  for (const auto& [table, function] : {std::pair{"coils", 1}, {"inputs", 2}, {"holding", 3}}) {
    auto options = Parse({"--rtu", "ttyUSB0", "scan", "--discover", table}, error);
    ASSERT_TRUE(options) << table;
    EXPECT_EQ(options->scan.discover, function);
  }

  struct Case {
    const char* probe;
    ScanProbeOption kind;
  } const probes[] = {
      {"id", ScanProbeOption::Id},
      {"report", ScanProbeOption::Report},
      {"holding", ScanProbeOption::Holding},
  };
  for (const Case& c : probes) {
    auto options = Parse({"scan", "--units", "5", "--probe", c.probe}, error);
    ASSERT_TRUE(options) << c.probe;
    EXPECT_EQ(options->scan.probe, c.kind);
    EXPECT_EQ(options->scan.firstUnit, 5);
    EXPECT_EQ(options->scan.lastUnit, 5);
  }
}

TEST(CliScanParseTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"scan", "--units", "0-10"},
      {"scan", "--units", "10-5"},
      {"scan", "--units", "1-256"},
      {"scan", "--units", "1-"},
      {"scan", "--units", "x"},
      {"scan", "--bauds", "9600,12345"},
      {"scan", "--bauds", ""},
      {"scan", "--parities", "EVEN,even"},
      {"scan", "--probe", "holding:"},
      {"scan", "--probe", "holding:65536"},
      {"scan", "--probe", "coils"},
      {"scan", "extra"},
      {"--rtu", "", "scan"},
      {"scan", "--hosts", "10.0.0.9-1"},
      {"scan", "--hosts", "10.0.0.1,"},
      {"scan", "--ports", "0"},
      {"scan", "--ports", "502-70000"},
      {"scan", "--discover", "registers"},
      {"scan", "--discover", "holding:20-10"},
      {"scan", "--discover", "holding:"},
      {"--rtu", "ttyUSB0", "scan", "--hosts", "10.0.0.1"},
      {"--demo", "scan", "--ports", "502"},
      {"read", "holding", "0", "1", "--hosts", "10.0.0.1"},
      {"read", "holding", "0", "1", "--discover", "coils"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(Parse(args, error)) << testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

// One line per slave: unit, link, response time, answer.
void ExpectLines(const std::string& out, const std::vector<std::string>& linePatterns) {
  // The strings are regular expressions, and regex_match wants the whole output to fit, so a slave
  // too many or in another order fails as well.
  std::string pattern;
  for (const std::string& line : linePatterns) pattern += line + "\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << out;
}

TEST(CliScanRunTest, PrintsTheSlavesThatAnswerAndSaysWhenNoneDid) {
  test::PeerOptions options;
  // Two units with gaps around them, so the first scan has to pass over silent ones before,
  // between and after the slaves.
  options.answerUnits = {3, 7};
  const auto peer = test::TestPeer::StartTcp(options);
  const std::string where = "127.0.0.1:" + std::to_string(peer->Port());
  const std::string time = "[0-9]+\\.[0-9] ms";

  auto found = RunCommand({QUELBY_CLI, "--tcp", where, "scan", "--units", "1-10"}, 20000);
  EXPECT_EQ(found.status, ExitOk) << found.err;
  ExpectLines(found.out, {"3\t" + where + "\t" + time + "\tholding register 0 = 3",
                          "7\t" + where + "\t" + time + "\tholding register 0 = 3"});
  EXPECT_EQ(found.err, "");  // no progress where standard error is no terminal

  // Units 4 to 6 lie between the two that answer. The connection stands but no slave replies,
  // which has a status of its own, apart from the failed connection below.
  auto none = RunCommand({QUELBY_CLI, "--tcp", where, "scan", "--units", "4-6"}, 20000);
  EXPECT_EQ(none.status, ExitNoDevice);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quelby-cli: no slave answered\n");

  // Taken before Stop, so that the message can still be checked against it once the peer is gone.
  const uint16_t port = peer->Port();
  peer->Stop();
  auto gone = RunCommand({QUELBY_CLI, "--tcp", where, "scan"}, 20000);
  EXPECT_EQ(gone.status, ExitNoConnection);
  EXPECT_NE(gone.err.find("No connection to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << gone.err;
}

TEST(CliScanRunTest, TriesEachRateAndParityOnASerialLine) {
  test::PtyPair pty;
  test::PeerOptions options;
  options.unit = 2;
  const auto peer = test::TestPeer::StartRtu(pty.SlavePath(), options);
  // The peer holds the slave end and the scan opens the master end. A pseudo-terminal passes bytes
  // whatever rate is set, so the one unit answers at both rates and is listed twice, in the order
  // of --bauds.
  auto result = RunCommand({QUELBY_CLI, "--rtu", pty.MasterPath(), "scan", "--units", "1-3",
                            "--bauds", "9600,19200", "--parities", "EVEN", "--probe", "report"},
                           20000);
  EXPECT_EQ(result.status, ExitOk) << result.err;
  // The digits after LMB are matched loosely, so the test does not hang on one version string.
  const std::string answer = "\tserver ID B4 FF \"LMB[0-9.]+\"";
  ExpectLines(result.out,
              {"2\t9600 EVEN\t[0-9.]+ ms" + answer, "2\t19200 EVEN\t[0-9.]+ ms" + answer});
}

// Hosts and ports: each slave named by where it was found, the ports that refuse skipped and
// told; every output names host, port and unit.
TEST(CliScanRunTest, ScansHostsAndPortsInEachOutput) {
  test::PeerOptions options;
  options.answerUnits = {2};
  const auto peer = test::TestPeer::StartTcp(options);
  const std::string port = std::to_string(peer->Port());
  uint16_t closed = 0;
  {
    const auto gone = test::TestPeer::StartTcp();
    closed = gone->Port();
  }
  const std::vector<std::string> scan = {QUELBY_CLI, "scan",
                                         "--hosts",  "127.0.0.1,127.0.0.2",
                                         "--ports",  port + "," + std::to_string(closed),
                                         "--units",  "1-3"};
  const std::string where = "127.0.0.1:" + port;
  struct Case {
    const char* output;
    std::vector<std::string> lines;
  } const cases[] = {
      {"text", {"2\t" + where + "\t[0-9.]+ ms\tholding register 0 = 3"}},
      {"csv",
       {"Unit,Link,Host,Port,Time ms,Result,Answer\r",
        "2," + where + ",127.0.0.1," + port + ",[0-9.]+,ok,holding register 0 = 3\r"}},
      {"json",
       {"\\{\"unit\":2,\"link\":\"" + where + "\",\"host\":\"127.0.0.1\",\"port\":" + port +
        ",\"ms\":[0-9.]+,\"result\":\"ok\",\"answer\":\"holding register 0 = 3\"\\}"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = scan;
    args.insert(args.end(), {"--output", c.output});
    const auto result = RunCommand(args, 20000);
    EXPECT_EQ(result.status, ExitOk) << result.err;
    ExpectLines(result.out, c.lines);
    // Three of the four hosts and ports refuse; each is told once.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
    EXPECT_NE(result.err.find("skipped: No connection to 127.0.0.2:" + port), std::string::npos)
        << result.err;
  }
  const auto none =
      RunCommand({QUELBY_CLI, "scan", "--hosts", "127.0.0.2", "--ports", port}, 20000);
  EXPECT_EQ(none.status, ExitNoConnection) << none.err;
}

// Discovery adds the addresses each slave serves: the demo device serves 0-9999 of each table.
TEST(CliScanRunTest, DiscoversTheAddressesOfATable) {
  const auto text = RunCommand(
      {QUELBY_CLI, "--demo", "scan", "--units", "1", "--discover", "coils:9000-10099"}, 20000);
  EXPECT_EQ(text.status, ExitOk) << text.err;
  ExpectLines(text.out,
              {"1\tDemo device\t[0-9.]+ ms\tholding register 0 = [0-9]+\tcoils 9000-9999"});
  const auto json = RunCommand({QUELBY_CLI, "--demo", "scan", "--units", "1", "--discover",
                                "holding:10-20", "--output", "json"},
                               20000);
  EXPECT_EQ(json.status, ExitOk) << json.err;
  EXPECT_NE(json.out.find("\"link\":\"Demo device\",\"ms\":"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(",\"table\":\"holding\",\"addresses\":[[10,20]]}"), std::string::npos)
      << json.out;
  // The whole table, and more absent addresses than the reads allow: it says where it stopped.
  const auto whole =
      RunCommand({QUELBY_CLI, "--demo", "scan", "--units", "1", "--discover", "inputs"}, 20000);
  EXPECT_NE(whole.out.find("\tdiscrete inputs 0-9999 (stopped: after 2000 reads, at address "),
            std::string::npos)
      << whole.out;
}

}  // namespace
}  // namespace quelby::cli
