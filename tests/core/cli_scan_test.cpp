// quelby-cli scan: its options, and the executable against the test peer.

#include <gtest/gtest.h>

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
  // 247 is the highest address Modbus gives to a single slave.
  EXPECT_EQ(plain->scan.lastUnit, 247);
  EXPECT_EQ(plain->scan.probe, ScanProbeOption::Holding);
  // Tells a timeout named on the command line from the default one, which the value alone could
  // not show.
  EXPECT_FALSE(plain->timeoutGiven);

  auto full = Parse({"--rtu", "ttyUSB0", "scan", "--units", "0x10-20", "--bauds", "9600,19200",
                     "--parities", "NONE,EVEN", "--probe", "holding:$100", "--timeout", "50"},
                    error);
  ASSERT_TRUE(full);
  // Each end of the range is read on its own, so the two may differ in base: 0x10 is 16 and a
  // plain 20 is twenty. In the same way $100 in the probe is 256.
  EXPECT_EQ(full->scan.firstUnit, 16);
  EXPECT_EQ(full->scan.lastUnit, 20);
  EXPECT_EQ(full->scan.bitrates, (std::vector<int32_t>{9600, 19200}));
  EXPECT_EQ(full->scan.parities, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(full->scan.address, 256);
  EXPECT_TRUE(full->timeoutGiven);

  struct Case {
    const char* probe;
    ScanProbeOption kind;
  } const probes[] = {
      {"id", ScanProbeOption::Id},
      {"report", ScanProbeOption::Report},
      {"holding", ScanProbeOption::Holding},
  };
  for (const Case& c : probes) {
    // A single unit is a range of one: 5 gives both first and last.
    auto options = Parse({"scan", "--units", "5", "--probe", c.probe}, error);
    ASSERT_TRUE(options) << c.probe;
    EXPECT_EQ(options->scan.probe, c.kind);
    EXPECT_EQ(options->scan.firstUnit, 5);
    EXPECT_EQ(options->scan.lastUnit, 5);
  }
}

TEST(CliScanParseTest, UsageErrors) {
  // The range must rise and stay within 1 to 255: unit 0 is Modbus's broadcast address, which no
  // slave answers. An empty list or address counts as an error rather than as the default, and so
  // does a rate the port cannot set.
  const std::vector<std::vector<std::string>> cases = {
      {"scan", "--units", "0-10"},     {"scan", "--units", "10-5"},
      {"scan", "--units", "1-256"},    {"scan", "--units", "1-"},
      {"scan", "--units", "x"},        {"scan", "--bauds", "9600,12345"},
      {"scan", "--bauds", ""},         {"scan", "--parities", "EVEN,even"},
      {"scan", "--probe", "holding:"}, {"scan", "--probe", "holding:65536"},
      {"scan", "--probe", "coils"},    {"scan", "extra"},
      {"--rtu", "", "scan"},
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

}  // namespace
}  // namespace quelby::cli
