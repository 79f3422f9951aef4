// quelby-cli's function commands end to end: against the demo device served over TCP, against
// libmodbus's test peer, over an RTU line, and their rows in text, CSV and JSON.

#include <gtest/gtest.h>
#include <modbus.h>

#include <regex>
#include <string>
#include <vector>

#include "peer_process.h"
#include "platform/version.h"

namespace quelby {
namespace {

using test::CommandResult;
using test::RunCommand;

struct Step {
  std::vector<std::string> args;
  int status;
  std::string out;  // stdout as it must be
};

// Runs the steps in order over one link, each a quelby-cli of its own. The timeout is well above
// the half second libmodbus waits before it answers a function it cannot measure.
void ExpectSteps(const std::vector<std::string>& link, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    std::vector<std::string> argv{QUELBY_CLI, "--timeout", "2000"};
    argv.insert(argv.end(), link.begin(), link.end());
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    const CommandResult result = RunCommand(argv, 20000);
    EXPECT_EQ(result.status, step.status) << testing::PrintToString(step.args) << result.err;
    EXPECT_EQ(result.out, step.out) << testing::PrintToString(step.args);
  }
}

std::string Version() { return ProgramVersion; }

// Private object 0x80 of the demo device's identification.
std::string DemoRegisterMap() {
  return "Input registers: 0 seconds, 1 polls, 2 sine, 3 ramp, 4 random walk, 10-29 their float "
         "copies, 30-51 constants, 60-69 text. Holding registers 0-2: sine amplitude, sine period, "
         "ramp period.";
}

TEST(CliFunctionsTest, EveryFunctionAgainstTheDemoDevice) {
  test::DemoServer server({});
  const std::vector<std::string> tcp{"--tcp", "127.0.0.1:" + std::to_string(server.port)};
  ExpectSteps(
      tcp,
      {
          // 15, read back.
          {{"write-coils", "100", "on", "off", "1"}, 0, ""},
          {{"read", "coils", "100", "3"}, 0, "100\t1\n101\t0\n102\t1\n"},
          // 16, with a float of two registers.
          {{"write-registers", "200", "0x1234", "0x0007"}, 0, ""},
          {{"raw", "03 00 C8 00 02"},
           0,
           "reply\t03 04 12 34 00 07\nunit\t1\nfunction\t0x03 Read Holding Registers\nbyte "
           "count\t4\nregister 200\t4660 (0x1234)\nregister 201\t7 (0x0007)\n"},
          // 22: 0x8002 with bits 0 and 3 set and 15 cleared is 0x000B.
          {{"write-register", "10", "0x8002"}, 0, ""},
          {{"mask-write", "10", "--set-bits", "0,3", "--clear-bits", "15"}, 0, ""},
          {{"read", "holding", "10", "1"}, 0, "10\t11\n"},
          // (0x00FF AND 0xF2) OR (0x25 AND NOT 0xF2) = 0xF2 | 0x05.
          {{"write-register", "11", "0x00FF"}, 0, ""},
          {{"mask-write", "11", "0xF2", "0x25"}, 0, ""},
          {{"read", "holding", "11", "1", "--format", "hex"}, 0, "11\t00F7\n"},
          // 23: the write comes first and is read back at once.
          {{"write-registers", "20", "1", "2", "3"}, 0, ""},
          {{"read-write", "20", "3", "21", "5", "6"}, 0, "20\t1\n21\t5\n22\t6\n"},
          // 8: the echo, the counters after a clear (a request counts itself), exceptions.
          {{"diag", "return-query-data", "$A537"},
           0,
           "sub-function\t0x0000 Return Query Data\ndata\t0xA537\n"},
          {{"diag", "clear-counters"},
           0,
           "sub-function\t0x000A Clear Counters and Diagnostic Register\ndata\t0x0000\n"},
          {{"diag", "bus-messages"},
           0,
           "sub-function\t0x000B Return Bus Message Count\nbus message count\t1\n"},
          {{"diag", "server-nak"},
           0,
           "sub-function\t0x0010 Return Server NAK Count\nserver NAK count\t0\n"},
          // What the codec refuses to send, sent anyway: the device's own exceptions.
          {{"diag", "diagnostic-register", "5"}, 6, ""},
          {{"raw", "08 00 02 00 05"}, 5, ""},
          {{"diag", "19"}, 6, ""},
          {{"raw", "08 00 13 00 00"}, 5, ""},
          // 17 and 43/14: the extended objects take two replies.
          {{"report-id"},
           0,
           "server ID\t0x51\nrun indicator\t0xFF ON\nadditional data\t\"Quelby QDEMO " + Version() +
               "\"\n"},
          {{"device-id"},
           0,
           "conformity level\t0x83\nVendorName\tQuelby\nProductCode\tQDEMO\nMajorMinorRevision\t" +
               Version() + "\n"},
          {{"device-id", "5"}, 0, "conformity level\t0x83\nModelName\tDemo\n"},
          {{"device-id", "0x81"},
           0,
           "conformity level\t0x83\nobject 0x81\tFiles 1-4, 100 records; FIFOs at 100, 101\n"},
          {{"device-id", "0x90"}, 5, ""},
          // 20 and 21: record r of file f starts at 1000 f + r.
          {{"read-file", "1", "0", "2", "4", "99", "1"}, 0, "1:0\t1000\n1:1\t1001\n4:99\t4099\n"},
          {{"write-file", "2", "5", "7", "0x08"}, 0, ""},
          {{"read-file", "2", "5", "2"}, 0, "2:5\t7\n2:6\t8\n"},
          {{"read-file", "5", "0", "1"}, 5, ""},
          // 24: a pointer address with no queue.
          {{"fifo", "7"}, 5, ""},
          // 43/13: no CANopen side.
          {{"raw", "2B 0D 00"}, 5, ""},
          // Listen only: nothing answers until communications restart, which is unanswered too.
          {{"diag", "listen-only"}, 0, ""},
          {{"event-counter"}, 3, ""},
          {{"diag", "restart-comm"}, 3, ""},
          {{"event-counter"}, 0, "status\t0x0000 ready\nevent count\t0\n"},
          {{"diag", "return-query-data", "1"},
           0,
           "sub-function\t0x0000 Return Query Data\ndata\t0x0001\n"},
      });

  // The varying parts: how many events so far, what the queue holds.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tcp.begin(), tcp.end());
    args.insert(args.begin(), QUELBY_CLI);
    return RunCommand(args, 20000);
  };
  const CommandResult counter = run({"event-counter"});
  EXPECT_EQ(counter.status, 0) << counter.err;
  EXPECT_TRUE(
      std::regex_match(counter.out, std::regex("status\t0x0000 ready\nevent count\t\\d+\n")))
      << counter.out;
  const CommandResult log = run({"event-log"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_TRUE(std::regex_match(
      log.out, std::regex("status\t0x0000 ready\nevent count\t\\d+\nmessage count\t\\d+\n"
                          "(event \\d+\t0x[0-9A-F]{2}\n)*")))
      << log.out;
  const CommandResult fifo = run({"fifo", "100"});
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_TRUE(std::regex_match(
      fifo.out, std::regex("FIFO count\t\\d+\n(FIFO value \\d+\t\\d+ \\(0x[0-9A-F]{4}\\)\n)*")))
      << fifo.out;
}

// A request past the protocol's limits goes nowhere: refused with the limit named.
TEST(CliFunctionsTest, RequestsPastTheLimitsAreRefused) {
  test::DemoServer server({});
  const std::vector<std::string> tcp{"--tcp", "127.0.0.1:" + std::to_string(server.port)};
  std::vector<std::string> many{"write-registers", "0"};
  many.resize(2 + 124, "1");
  std::vector<std::string> rw{"read-write", "0", "1", "0"};
  rw.resize(4 + 122, "1");
  struct Case {
    std::vector<std::string> args;
    const char* limit;
  };
  for (const Case& c :
       {Case{many, "at most 123 registers"}, Case{{"read-write", "0", "126", "0", "1"}, "125"},
        Case{rw, "121"}, Case{{"read-file", "0", "0", "1"}, "file numbers 1 to 65535"},
        Case{{"read-file", "1", "9999", "2"}, "9999"},
        Case{{"write-registers", "65535", "1", "2"}, "65535"}}) {
    std::vector<std::string> argv{QUELBY_CLI};
    argv.insert(argv.end(), tcp.begin(), tcp.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult result = RunCommand(argv, 20000);
    EXPECT_EQ(result.status, 6) << c.args[0] << result.err;
    EXPECT_NE(result.err.find(c.limit), std::string::npos) << result.err;
  }
}

// libmodbus answers 15, 16, 17, 22 and 23 and none of the others.
TEST(CliFunctionsTest, AgainstTheTestPeer) {
  auto peer = test::TestPeer::StartTcp();
  const auto holding = [](uint32_t a) { return std::to_string(quelby_peer_holding_register(a)); };
  ExpectSteps({"--tcp", "127.0.0.1:" + std::to_string(peer->Port())},
              {
                  {{"write-coils", "1", "off", "on"}, 0, ""},
                  {{"read", "coils", "0", "3"}, 0, "0\t1\n1\t0\n2\t1\n"},
                  {{"write-registers", "30", "7", "-1"}, 0, ""},
                  {{"read-write", "29", "4", "40", "9"},
                   0,
                   "29\t" + holding(29) + "\n30\t7\n31\t65535\n32\t" + holding(32) + "\n"},
                  {{"mask-write", "31", "0x00F0", "0x0003"}, 0, ""},
                  {{"read", "holding", "31", "1", "--format", "hex"}, 0, "31\t00F3\n"},
                  {{"report-id"},
                   0,
                   "server ID\t0xB4\nrun indicator\t0xFF ON\nadditional "
                   "data\t\"LMB" LIBMODBUS_VERSION_STRING "\"\n"},
                  {{"raw", "03 00 1E 00 01"},
                   0,
                   "reply\t03 02 00 07\nunit\t1\nfunction\t0x03 Read Holding Registers\nbyte "
                   "count\t2\nregister 30\t7 (0x0007)\n"},
                  {{"event-counter"}, 5, ""},
                  {{"event-log"}, 5, ""},
                  {{"diag", "return-query-data"}, 5, ""},
                  {{"device-id"}, 5, ""},
                  {{"read-file", "1", "0", "1"}, 5, ""},
                  {{"write-file", "1", "0", "1"}, 5, ""},
                  {{"fifo", "0"}, 5, ""},
              });
}

// Over a serial line: the demo device served in RTU, its replies measured by their functions.
TEST(CliFunctionsTest, OverAnRtuLine) {
  test::PtyPair pty;
  test::RunningCommand server({QUELBY_CLI, "serve", "--rtu", pty.SlavePath()});
  ASSERT_NE(server.AwaitOutput("serving", 5000, true).find("serving"), std::string::npos);
  ExpectSteps(
      {"--rtu", pty.MasterPath()},
      {
          {{"write-registers", "5", "300", "301"}, 0, ""},
          {{"read", "holding", "5", "2"}, 0, "5\t300\n6\t301\n"},
          {{"mask-write", "5", "0x00FF", "0x0100"}, 0, ""},
          {{"read-file", "3", "7", "1", "2", "99", "1"}, 0, "3:7\t3007\n2:99\t2099\n"},
          {{"diag", "return-query-data", "0x1234"},
           0,
           "sub-function\t0x0000 Return Query Data\ndata\t0x1234\n"},
          {{"read", "holding", "5", "2"}, 0, "5\t300\n6\t301\n"},
          {{"device-id", "extended"},
           0,
           "conformity level\t0x83\nVendorName\tQuelby\nProductCode\tQDEMO\nMajorMinorRevision\t" +
               Version() +
               "\nVendorUrl\thttps://quelby.example/\nProductName\tQuelby demo "
               "device\nModelName\tDemo\nUserApplicationName\tDemo register map\n"
               "object 0x80\t" +
               DemoRegisterMap() + "\nobject 0x81\tFiles 1-4, 100 records; FIFOs at 100, 101\n"},
      });
}

// The time of each row, in ISO 8601's form, replaced by TIME.
std::string WithoutTimes(const std::string& text) {
  static const std::regex Time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  return std::regex_replace(text, Time, "TIME");
}

// A reading function's and a writing one's rows, as scripts read them.
TEST(CliFunctionsTest, RowsInTextCsvAndJson) {
  auto peer = test::TestPeer::StartTcp();
  const std::vector<std::string> tcp{"--tcp", "127.0.0.1:" + std::to_string(peer->Port())};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string h3 = std::to_string(quelby_peer_holding_register(3));
  const Case cases[] = {
      {{"read-write", "2", "2", "4", "-2", "--format", "int16"},
       "2\t" + std::to_string(quelby_peer_holding_register(2)) + "\n3\t" + h3 + "\n"},
      {{"read-write", "3", "2", "4", "9", "--output", "csv"},
       "Time,Unit,Function,Address,Result,3,4\r\nTIME,1,23,3,ok," + h3 + ",9\r\n"},
      // Holding register 3 holds 3 * 7 + 3.
      {{"read-write", "3", "2", "4", "0xFFFF", "--format", "hex", "--output", "json"},
       "{\"time\":\"TIME\",\"unit\":1,\"function\":23,\"address\":3,\"values\":[\"0018\","
       "\"FFFF\"],\"result\":\"ok\"}\n"},
      {{"mask-write", "7", "--set-bits", "1"}, ""},
      {{"mask-write", "7", "--clear-bits", "0-3", "--output", "csv"},
       "Time,Unit,Function,Address,Result,Value\r\nTIME,1,22,7,ok,0xFFF0 0x0000\r\n"},
      {{"mask-write", "7", "0xFF00", "0x0012", "--output", "json", "--unit", "9"},
       "{\"time\":\"TIME\",\"unit\":9,\"function\":22,\"address\":7,\"value\":\"0xFF00 "
       "0x0012\",\"result\":\"ok\"}\n"},
      // A reply's fields by their names; CSV's columns are those of the first reply.
      {{"report-id", "--output", "json"},
       "{\"time\":\"TIME\",\"unit\":1,\"function\":17,\"address\":0,\"fields\":{\"server ID\":"
       "\"0xB4\",\"run indicator\":\"0xFF ON\",\"additional "
       "data\":\"\\\"LMB" LIBMODBUS_VERSION_STRING "\\\"\"},\"result\":\"ok\"}\n"},
      {{"report-id", "--output", "csv", "--repeat", "2", "--interval", "0"},
       "Time,Unit,Function,Address,Result,server ID,run indicator,additional data\r\n"
       "TIME,1,17,0,ok,0xB4,0xFF ON,\"\"\"LMB" LIBMODBUS_VERSION_STRING "\"\"\"\r\n"
       "TIME,1,17,0,ok,0xB4,0xFF ON,\"\"\"LMB" LIBMODBUS_VERSION_STRING "\"\"\"\r\n"},
      // A failed exchange: nothing in text, a row with the error in CSV and JSON.
      {{"event-counter", "--output", "csv"},
       "Time,Unit,Function,Address,Result\r\nTIME,1,11,0,Modbus exception 1: Illegal "
       "function\r\n"},
      // A broadcast is sent, and no reply awaited; a read cannot be one.
      {{"mask-write", "7", "0", "0", "--output", "json", "--unit", "0"},
       "{\"time\":\"TIME\",\"unit\":0,\"function\":22,\"address\":7,\"value\":\"0x0000 "
       "0x0000\",\"result\":\"ok\"}\n"},
      {{"event-counter", "--output", "json", "--unit", "0"},
       "{\"time\":\"TIME\",\"unit\":0,\"function\":11,\"address\":0,\"values\":[],\"result\":{"
       "\"error\":\"Request refused: only writes go to unit 0 (broadcast)\",\"code\":6}}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{QUELBY_CLI};
    argv.insert(argv.end(), tcp.begin(), tcp.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult result = RunCommand(argv, 20000);
    EXPECT_EQ(WithoutTimes(result.out), c.out) << testing::PrintToString(c.args) << result.err;
  }
}

}  // namespace
}  // namespace quelby
