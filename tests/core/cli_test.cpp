// quelby-cli: its argument parsing, and the executable itself against the test peer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "modbus/results.h"
#include "peer_process.h"

namespace quelby::cli {
namespace {

using test::RunCommand;

std::optional<Options> Parse(std::vector<std::string> args, std::string* error = nullptr) {
  std::string message;
  auto options = ParseArgs(args, message);
  if (error) *error = message;
  return options;
}

TEST(CliParseTest, ConnectionAddresses) {
  struct Case {
    const char* arg;
    const char* host;
    const char* port;
  };
  for (const Case& c : {Case{"10.0.0.5", "10.0.0.5", "502"}, Case{"plc:1502", "plc", "1502"},
                        Case{"[::1]:1502", "::1", "1502"}, Case{"fe80::1", "fe80::1", "502"},
                        Case{"[::1]", "::1", "502"}}) {
    auto options = Parse({"--tcp", c.arg, "read", "holding", "0", "1"});
    ASSERT_TRUE(options) << c.arg;
    EXPECT_TRUE(options->tcp);
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
  }
}

TEST(CliParseTest, Commands) {
  auto read = Parse({"read", "input-registers", "0x10", "$A", "--format", "swdouble", "--ascii",
                     "2sw", "--unit", "17"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, Command::Read);
  EXPECT_EQ(read->function, 4);
  EXPECT_EQ(read->address, 16);
  EXPECT_EQ(read->count, 10);
  EXPECT_EQ(read->format, DisplayFormat::SwDouble);
  EXPECT_EQ(read->ascii, AsciiMode::TwoCharSwapped);
  EXPECT_EQ(read->unit, 17);

  auto coil = Parse({"--rtu", "COM3", "--parity", "EVEN", "--stop-bits", "1.5", "write-coil",
                     "19", "on"});
  ASSERT_TRUE(coil);
  EXPECT_FALSE(coil->tcp);
  EXPECT_EQ(coil->device, "COM3");
  EXPECT_EQ(coil->command, Command::WriteCoil);
  EXPECT_EQ(coil->value, "on");

  auto reg = Parse({"write-register", "7", "-2"});
  ASSERT_TRUE(reg) << "a negative value is a value, not an option";
  EXPECT_EQ(reg->value, "-2");
}

TEST(CliParseTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"read", "holding", "0"},
      {"read", "registers", "0", "1"},
      {"read", "holding", "65536", "1"},
      {"read", "holding", "0", "0"},
      {"read", "holding", "0", "1", "--format", "octal"},
      {"write-coil", "1", "maybe"},
      {"write-register", "1", "5", "--format", "binary"},
      {"--unit", "256", "read", "holding", "0", "1"},
      {"--parity", "none", "read", "holding", "0", "1"},
      {"--rtu"},
      {"--tcp", "[::1", "read", "holding", "0", "1"},
      {"--frobnicate", "read", "holding", "0", "1"},
      {"launch"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(Parse(args, &error)) << testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

TEST(CliParseTest, StatusPerResult) {
  EXPECT_EQ(StatusOf(ReplyOk), ExitOk);
  EXPECT_EQ(StatusOf(ReplyTimeout), ExitTimeout);
  EXPECT_EQ(StatusOf(ReplyInvalid), ExitInvalid);
  EXPECT_EQ(StatusOf(ExceptionResult(2)), ExitException);
  EXPECT_EQ(StatusOf(RequestTooLong), ExitRefused);
  EXPECT_EQ(StatusOf(RequestUnsupported), ExitRefused);
}

class CliRunTest : public testing::Test {
 protected:
  void SetUp() override { peer_ = test::TestPeer::StartTcp(); }

  test::CommandResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(peer_->Port()),
                               "--timeout", "300"});
    return RunCommand(args, 10000);
  }

  std::unique_ptr<test::TestPeer> peer_;
};

TEST_F(CliRunTest, ReadPrintsOneLinePerPosition) {
  auto result = Run({"read", "holding", "100", "3"});
  ASSERT_EQ(result.status, ExitOk) << result.err;
  std::ostringstream expected;
  for (uint32_t a = 100; a < 103; ++a) {
    expected << a << '\t' << quelby_peer_holding_register(a) << '\n';
  }
  EXPECT_EQ(result.out, expected.str());
}

TEST_F(CliRunTest, WrittenFloatReadsBackInItsFormat) {
  auto write = Run({"write-register", "40", "1.5", "--format", "swfloat"});
  ASSERT_EQ(write.status, ExitOk) << write.err;
  auto read = Run({"read", "holding", "40", "2", "--format", "swfloat"});
  ASSERT_EQ(read.status, ExitOk) << read.err;
  EXPECT_EQ(read.out, "40\t1.5000\n41\t\n");
  auto raw = Run({"read", "holding", "40", "2", "--format", "hex"});
  EXPECT_EQ(raw.out, "40\t3FC0\n41\t0000\n");

  ASSERT_EQ(Run({"write-register", "42", "ff", "--format", "hex"}).status, ExitOk);
  ASSERT_EQ(Run({"write-coil", "5", "on"}).status, ExitOk);
  EXPECT_EQ(Run({"read", "holding", "42", "1"}).out, "42\t255\n");
  EXPECT_EQ(Run({"read", "coils", "5", "1"}).out, "5\t1\n");
}

TEST_F(CliRunTest, ExitStatusTellsWhatHappened) {
  auto exception = Run({"read", "holding", std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)), "1"});
  EXPECT_EQ(exception.status, ExitException);
  EXPECT_NE(exception.err.find("Modbus exception 2: Illegal data address"), std::string::npos)
      << exception.err;

  auto timeout = Run({"read", "holding", std::to_string(QUELBY_PEER_SILENT), "1"});
  EXPECT_EQ(timeout.status, ExitTimeout);
  EXPECT_NE(timeout.err.find("Modbus message timeout"), std::string::npos);

  EXPECT_EQ(Run({"read", "holding", std::to_string(QUELBY_PEER_WRONG_UNIT), "1"}).status,
            ExitInvalid);
  EXPECT_EQ(Run({"read", "holding", "0", "124"}).status, ExitRefused);
  EXPECT_EQ(Run({"read", "holding", "0"}).status, ExitUsage);

  const uint16_t port = peer_->Port();
  peer_->Stop();
  auto refused = RunCommand({QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(port), "read",
                             "holding", "0", "1"},
                            10000);
  EXPECT_EQ(refused.status, ExitNoConnection);
}

TEST_F(CliRunTest, RepeatAndLog) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quelby-cli-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "traffic.log").string();
  auto result = Run({"--repeat", "2", "--interval", "10", "--log", log, "read", "holding", "0",
                     "1"});
  ASSERT_EQ(result.status, ExitOk) << result.err;
  EXPECT_EQ(result.out, "0\t3\n0\t3\n");
  std::ifstream in(log, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  const std::string tx = "<tx>0x00 0x00 0x00 0x00 0x00 0x06 0x01 0x03 0x00 0x00 0x00 0x01 </tx>\r\n";
  const std::string rx = "<rx>0x00 0x00 0x00 0x00 0x00 0x05 0x01 0x03 0x02 0x00 0x03 </rx>\r\n";
  EXPECT_EQ(content, tx + rx + tx + rx);
  std::filesystem::remove_all(dir);
}

TEST(CliRtuTest, ReadsOverASerialLine) {
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  auto result = RunCommand({QUELBY_CLI, "--rtu", pty.MasterPath(), "--baud", "115200",
                            "read", "input-registers", "7", "2"},
                           10000);
  ASSERT_EQ(result.status, ExitOk) << result.err;
  std::ostringstream expected;
  expected << "7\t" << quelby_peer_input_register(7) << "\n8\t" << quelby_peer_input_register(8)
           << "\n";
  EXPECT_EQ(result.out, expected.str());

  auto missing = RunCommand({QUELBY_CLI, "--rtu", pty.MasterPath() + "-missing", "read",
                             "holding", "0", "1"},
                            10000);
  EXPECT_EQ(missing.status, ExitNoConnection);
  EXPECT_NE(missing.err.find("Port opening error!"), std::string::npos);
}

}  // namespace
}  // namespace quelby::cli
