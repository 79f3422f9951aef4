// quelby-cli's read and write in CSV and JSON, its capture files, and run, against the test
// peer and the demo device. JSON is read back by Python's json module, captures by tshark.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "peer_process.h"
#include "protocol/value_format.h"
#include "temp_dir.h"
#include "tshark.h"

namespace quelby {
namespace {

using test::CommandResult;
using test::RunCommand;

// Splits at LF only and leaves a CR on the line, which lets CsvWithoutTime check the CR LF
// endings. A final LF adds no empty line, and text after the last LF still counts as one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each JSON line as Python reads it, written back with sorted keys and without "time", which
// must be ISO 8601 with an offset from UTC.
std::vector<std::string> PythonJson(const TempDir& dir, const std::string& jsonLines) {
#ifdef QUELBY_PYTHON
  const std::string file = dir.Put("out.json", jsonLines);
  // The script is the check itself: a line that is not JSON, a missing "time" or a time without an
  // offset raises, Python exits non-zero and the status check below fails. Sorted keys and fixed
  // separators make the result independent of the order in which the program writes its fields.
  const CommandResult python =
      RunCommand({QUELBY_PYTHON, "-c",
                  "import json, sys, datetime\n"
                  "for line in open(sys.argv[1], encoding='utf-8'):\n"
                  "    o = json.loads(line)\n"
                  "    t = datetime.datetime.fromisoformat(o.pop('time'))\n"
                  "    assert t.utcoffset() is not None\n"
                  "    print(json.dumps(o, sort_keys=True, separators=(',', ':')))\n",
                  file},
                 20000);
  EXPECT_EQ(python.status, 0) << python.err;
  return Lines(python.out);
#else
  (void)dir;
  (void)jsonLines;
  // Without Python the result is empty and proves nothing, so callers ask HavePython first and
  // skip.
  return {};
#endif
}

bool HavePython() {
#ifdef QUELBY_PYTHON
  return true;
#else
  return false;
#endif
}

// Drops the time field of CSV rows: "TIME,1,3,..." -> "1,3,...", after checking its form.
std::vector<std::string> CsvWithoutTime(const std::string& csv, int timeColumn = 0) {
  static const std::regex Time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  std::vector<std::string> rows;
  for (std::string line : Lines(csv)) {
    EXPECT_EQ(line.back(), '\r') << "CSV lines end in CR LF";
    line.pop_back();
    if (rows.empty()) {  // the header
      rows.push_back(line);
      continue;
    }
    // Steps over timeColumn commas to the start of the time, then cuts it out with the comma after
    // it. With column 1, "a.qpf,TIME,3,7" has start 6 and becomes "a.qpf,3,7". This counts bare
    // commas, so the fields before the time must not contain any.
    std::size_t start = 0;
    for (int i = 0; i < timeColumn; ++i) start = line.find(',', start) + 1;
    const std::size_t end = line.find(',', start);
    EXPECT_TRUE(std::regex_match(line.substr(start, end - start), Time)) << line;
    rows.push_back(line.erase(start, end - start + 1));
  }
  return rows;
}

// Each test has its own fixture object, and with it a peer started in SetUp and a folder for its
// files. Cli asks the peer for its port, so it cannot be called before SetUp.
class CliCommandsTest : public testing::Test {
 protected:
  void SetUp() override { peer_ = test::TestPeer::StartTcp(); }

  CommandResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(peer_->Port())});
    return RunCommand(args, 20000);
  }

  std::unique_ptr<test::TestPeer> peer_;
  TempDir dir_;
};

TEST_F(CliCommandsTest, ReadAndWriteInCsv) {
  const CommandResult read =
      Cli({"read", "holding", "7", "3", "--output", "csv", "--repeat", "2", "--interval", "0"});
  ASSERT_EQ(read.status, 0) << read.err;
  const std::string values = std::to_string(quelby_peer_holding_register(7)) + "," +
                             std::to_string(quelby_peer_holding_register(8)) + "," +
                             std::to_string(quelby_peer_holding_register(9));
  EXPECT_EQ(CsvWithoutTime(read.out),
            (std::vector<std::string>{"Time,Unit,Function,Address,Result,7,8,9",
                                      "1,3,7,ok," + values, "1,3,7,ok," + values}));

  // A failed exchange has its row too, with the error and empty values.
  const CommandResult failed =
      Cli({"read", "input-registers", std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)), "2",
           "--output", "csv", "--unit", "9"});
  // Exit status 5 stands for a Modbus exception; the JSON test finds the same number in "code".
  EXPECT_EQ(failed.status, 5);
  // Two registers were asked for, so the row ends in two empty fields and keeps the header's
  // column count. Unit 9 comes from --unit; the other rows show the default, 1.
  EXPECT_EQ(CsvWithoutTime(failed.out),
            (std::vector<std::string>{"Time,Unit,Function,Address,Result," +
                                          std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)) + "," +
                                          std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2) + 1),
                                      "9,4," + std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)) +
                                          ",Modbus exception 2: Illegal data address,,"}));

  const CommandResult write = Cli({"write-coil", "4", "on", "--output", "csv"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(CsvWithoutTime(write.out),
            (std::vector<std::string>{"Time,Unit,Function,Address,Result,Value", "1,5,4,ok,on"}));
}

TEST_F(CliCommandsTest, ReadAndWriteInJson) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  std::string out;
  // Each entry is a separate run of the program against the same peer, so order counts: the float
  // read at 10 expects the 1.5 that the write before it stored. The outputs are joined and go
  // through Python once.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", "coils", "2", "3"},
        {"read", "holding", "1", "2", "--format", "hex"},
        {"write-register", "10", "1.5", "--format", "float"},
        {"read", "holding", "10", "2", "--format", "float"},
        {"read", "holding", std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(3)), "1"},
        {"read", "holding", std::to_string(QUELBY_PEER_SILENT), "1", "--timeout", "200"}}) {
    std::vector<std::string> json = args;
    json.insert(json.end(), {"--output", "json"});
    out += Cli(json).out;
  }
  // Hex values are JSON strings, padded to four digits. With quotes and terminator that is 7
  // characters, which fit in the 8 of the buffer.
  const auto hex = [](uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "\"%04X\"", value);
    return std::string(text);
  };
  // A float fills two registers: the write uses function 16, and the read gives 1.5 at the first
  // register and null at the second, which holds the rest of the value. A failed read keeps its
  // line, with an empty values array and an object as result; the timeout has code 3 and no
  // "exception" field.
  EXPECT_EQ(PythonJson(dir_, out),
            (std::vector<std::string>{
                R"({"address":2,"function":1,"result":"ok","unit":1,"values":[0,1,0]})",
                R"({"address":1,"function":3,"result":"ok","unit":1,"values":[)" +
                    hex(quelby_peer_holding_register(1)) + "," +
                    hex(quelby_peer_holding_register(2)) + "]}",
                R"({"address":10,"function":16,"result":"ok","unit":1,"value":"1.5"})",
                R"({"address":10,"function":3,"result":"ok","unit":1,"values":[1.5,null]})",
                R"({"address":)" + std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(3)) +
                    R"(,"function":3,"result":{"code":5,"error":"Modbus exception 3: Illegal )"
                    R"(data value","exception":3},"unit":1,"values":[]})",
                R"({"address":)" + std::to_string(QUELBY_PEER_SILENT) +
                    R"(,"function":3,"result":{"code":3,"error":"Modbus message timeout"},)"
                    R"("unit":1,"values":[]})"}));
}

TEST_F(CliCommandsTest, CaptureFileReadsInTshark) {
  if (!test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = dir_.FilePath("cli.pcap");
  ASSERT_EQ(
      Cli({"read", "holding", "5", "2", "--pcap", pcap, "--repeat", "2", "--interval", "0"}).status,
      0);
  bool ok = false;
  std::string error;
  // The Modbus packets only: the connection's handshake and close are packets of their own.
  const test::TsharkRows rows = test::Tshark(
      pcap, {"ip.dst", "tcp.srcport", "tcp.dstport", "modbus.func_code", "modbus.regval_uint16"},
      {"-o", "mbtcp.tcp.port:" + std::to_string(peer_->Port()), "-Y", "modbus"}, ok, error);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(rows.size(), 4u);
  const std::string port = std::to_string(peer_->Port());
  const std::string local = rows[0][1];  // the master's own port, as the link had it
  const std::string values = std::to_string(quelby_peer_holding_register(5)) + "," +
                             std::to_string(quelby_peer_holding_register(6));
  const std::vector<std::string> request{"127.0.0.1", local, port, "3", ""};
  const std::vector<std::string> reply{"127.0.0.1", port, local, "3", values};
  EXPECT_EQ(rows, (test::TsharkRows{request, reply, request, reply}));

  // The demo device's frames are Modbus TCP to port 502, which tshark decodes by itself.
  const std::string demo = dir_.FilePath("demo.pcap");
  ASSERT_EQ(
      RunCommand({QUELBY_CLI, "--demo", "--pcap", demo, "read", "holding", "0", "2"}, 20000).status,
      0);
  const test::TsharkRows demoRows =
      test::Tshark(demo, {"modbus.func_code", "modbus.regval_uint16"}, {"-Y", "modbus"}, ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(demoRows, (test::TsharkRows{{"3", ""}, {"3", "1000,100"}}));
}

// The packets of a pcapng capture file, its blocks walked by their lengths; -1 when the file is
// cut short.
// Whether a captured packet holds bytes above its IP and TCP or UDP headers; a packet that is not
// IP (a serial frame) always does.
bool HoldsFrame(const std::string& packet) {
  if (packet.empty()) return false;
  const auto byte = [&](std::size_t at) {
    return at < packet.size() ? static_cast<uint8_t>(packet[at]) : uint8_t{0};
  };
  std::size_t header = 0;
  uint8_t protocol = 0;
  if (byte(0) >> 4 == 4) {
    header = static_cast<std::size_t>(byte(0) & 0x0F) * 4;
    protocol = byte(9);
  } else if (byte(0) >> 4 == 6) {
    header = 40;
    protocol = byte(6);
  } else {
    return true;
  }
  if (protocol == 6) header += static_cast<std::size_t>(byte(header + 12) >> 4) * 4;
  if (protocol == 17) header += 8;
  return packet.size() > header;
}

int PcapRecords(const std::string& path) {
  const std::string bytes = TempDir::Contents(path);
  const auto word = [&](std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  int records = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 12) return -1;
    const uint32_t length = word(at + 4);
    if (length < 12 || length > bytes.size() - at) return -1;
    // An enhanced packet block that carries a frame: a TCP packet of the handshake or the close
    // carries none.
    if (word(at) == 6 && length >= 28 && HoldsFrame(bytes.substr(at + 28, word(at + 20)))) {
      ++records;
    }
    at += length;
  }
  return at == 0 ? -1 : records;
}

TEST_F(CliCommandsTest, OwnFilesThatCannotBeWrittenEndItWithStatus1) {
  const std::string pcap = dir_.FilePath("full.pcap"), log = dir_.FilePath("full.log");
  struct Case {
    const char* option;
    std::string path;
  };
  for (const Case& c : {Case{"--pcap", pcap}, Case{"--log", log}}) {
    SCOPED_TRACE(c.option);
    CommandResult result;
    {
      // Room for the file's start only: later rounds find the disk full.
      const test::FileSizeLimit disk(200);
      result =
          Cli({"read", "holding", "5", "2", c.option, c.path, "--repeat", "10", "--interval", "0"});
    }
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("Unable to write to " + c.path + ": File too large"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Lines(result.out).size(), 20u) << "the reads themselves went on";
  }
  // Rows that do not reach stdout are as lost as a capture's.
  const CommandResult full =
      RunCommand({"sh", "-c", "exec \"$0\" --tcp \"$1\" read holding 5 2 >/dev/full", QUELBY_CLI,
                  "127.0.0.1:" + std::to_string(peer_->Port())},
                 20000);
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_EQ(full.err, "quelby-cli: Unable to write the output: No space left on device\n");

  // Not a regular file, or a link planted where the file goes: refused before any exchange, the
  // link's target untouched.
  const std::string target = dir_.Put("precious", "keep me");
  std::filesystem::create_symlink(target, dir_.FilePath("link"));
  for (const char* option : {"--pcap", "--log"}) {
    for (const std::string& path : {std::string("/dev/full"), dir_.FilePath("link")}) {
      const CommandResult result = Cli({"read", "holding", "5", "1", option, path});
      EXPECT_EQ(result.status, 1) << option << " " << path;
      EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_EQ(TempDir::Contents(target), "keep me");

  // --log and --pcap on one file would write both into it, by any name.
  const std::string both = dir_.Put("both", "old");
  std::filesystem::create_hard_link(both, dir_.FilePath("other name"));
  for (const std::string& name :
       {both, dir_.Path().string() + "/./both", dir_.FilePath("other name")}) {
    const CommandResult result = Cli({"read", "holding", "5", "1", "--log", both, "--pcap", name});
    EXPECT_EQ(result.status, 2) << name;
    EXPECT_NE(result.err.find("--log and --pcap name the same file"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(TempDir::Contents(both), "old");
  // Nor may the capture stand where the log's rotation puts the log's older part.
  const CommandResult rotated =
      Cli({"read", "holding", "5", "1", "--log", both, "--pcap", both + ".1"});
  EXPECT_EQ(rotated.status, 2);
  EXPECT_NE(rotated.err.find("where the log keeps its older part"), std::string::npos)
      << rotated.err;
  EXPECT_EQ(Cli({"read", "holding", "5", "1", "--log", both, "--pcap", both + ".1",
                 "--log-size-limit", "0"})
                .status,
            0);
}

TEST_F(CliCommandsTest, StopSignalsEndARepeatAfterItsRoundWithFilesAndSummary) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string pcap = dir_.FilePath("stop.pcap"), log = dir_.FilePath("stop.log");
    test::RunningCommand read({QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(peer_->Port()),
                               "read", "holding", "5", "1", "--repeat", "100000", "--interval",
                               "20", "--pcap", pcap, "--log", log});
    ASSERT_NE(read.AwaitOutput("5\t", 10000).find("5\t"), std::string::npos);
    read.Signal(signal);
    const CommandResult result = read.Wait(20000);
    EXPECT_EQ(result.status, 0) << result.err;
    // "quelby-cli: N rounds, N ok": every round began is a whole one, in both files.
    const std::size_t at = result.err.rfind("quelby-cli: ");
    ASSERT_NE(at, std::string::npos) << result.err;
    int rounds = 0;
    ASSERT_EQ(std::sscanf(result.err.c_str() + at, "quelby-cli: %d round", &rounds), 1)
        << result.err;
    EXPECT_EQ(result.err.substr(at), "quelby-cli: " + std::to_string(rounds) +
                                         (rounds == 1 ? " round, " : " rounds, ") +
                                         std::to_string(rounds) + " ok\n");
    EXPECT_LT(rounds, 100000);
    EXPECT_EQ(static_cast<int>(Lines(result.out).size()), rounds);
    // A signal that came during an exchange cut it short: its request went out, no reply came.
    const int frames = PcapRecords(pcap);
    EXPECT_TRUE(frames == 2 * rounds || frames == 2 * rounds + 1) << frames;
    EXPECT_EQ(static_cast<int>(Lines(TempDir::Contents(log)).size()), frames);
  }
}

TEST_F(CliCommandsTest, StopSignalsCutASilentRoundShort) {
  // A minute's timeout: the stop ends the round under way at once; that first round read
  // nothing, so it counts as failed.
  test::RunningCommand read({QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(peer_->Port()),
                             "--timeout", "60000", "read", "holding",
                             std::to_string(QUELBY_PEER_SILENT), "1", "--repeat", "3", "--stats"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  read.Signal(SIGINT);
  const CommandResult result = read.Wait(30000);
  EXPECT_EQ(result.status, 1) << "-1: still running after the bound; " << result.err;
  // Nor does the statistics count it against the slave.
  EXPECT_EQ(result.err,
            "quelby-cli: round 1: Exchange stopped\nquelby-cli: 1 round, 0 ok, 1 other error\n"
            "quelby-cli: no exchanges\n");
}

TEST(CliCaptureTest, SerialFramesReadInTsharksRtuDissector) {
  if (!test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  // Declared before the peer, so it is destroyed after it and the terminal pair outlives its user.
  // The peer takes one end as its serial line, the program the other.
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  TempDir dir;
  const std::string pcap = dir.FilePath("rtu.pcap");
  const CommandResult read = RunCommand(
      {QUELBY_CLI, "--rtu", pty.MasterPath(), "--pcap", pcap, "read", "input-registers", "3", "2"},
      20000);
  ASSERT_EQ(read.status, 0) << read.err;
  bool ok = false;
  std::string error;
  const test::TsharkRows rows = test::Tshark(
      pcap, {"mbrtu.unit_id", "modbus.func_code", "modbus.regval_uint16"}, {}, ok, error);
  ASSERT_TRUE(ok) << error;
  const std::string values = std::to_string(quelby_peer_input_register(3)) + "," +
                             std::to_string(quelby_peer_input_register(4));
  EXPECT_EQ(rows, (test::TsharkRows{{"1", "4", ""}, {"1", "4", values}}));
}

// Two windows on two units in a set, and a third window file beside it.
class CliRunTest : public CliCommandsTest {
 protected:
  void SetUp() override {
    // Comes first, because Cli reads the port from peer_, which the base sets.
    CliCommandsTest::SetUp();
    const std::string a = dir_.Put("a.qpf",
                                   "[DataDefinition]\r\nDeviceID=3\r\nAddress=7\r\nLength=2\r\n"
                                   "Function=3\r\n");
    // Four registers read as uint32 make two values, so both windows print two although their
    // lengths differ.
    dir_.Put("b.qpf",
             "[DataDefinition]\r\nDeviceID=4\r\nAddress=20\r\nLength=4\r\nFunction=4\r\n"
             "[Window]\r\nNumberFormat=uint32 CDAB\r\n");
    set_ = dir_.Put("pumps.qps", "[Scene]\r\nFile0=" + a + "\r\nFile1=" + dir_.FilePath("b.qpf") +
                                     "\r\nNumOfFiles=2\r\n");
  }

  // The count is of rounds over the set, not of single polls: 2 gives the rows a, b, a, b.
  CommandResult Run(const std::string& output) {
    return Cli({"run", set_, "--count", "2", "--interval", "0", "--output", output});
  }

  // Window a's two registers, window b's two uint32 values, low word first.
  static std::string Value(int window, int index) {
    if (window == 0) return std::to_string(quelby_peer_holding_register(7 + index));
    // Value index 1 of window b lies in registers 22 and 23. In CDAB order the lower address holds
    // the low word: low 0x5678 and high 0x1234 give 0x12345678, printed as 305419896.
    const uint32_t low = quelby_peer_input_register(20 + 2 * index);
    const uint32_t high = quelby_peer_input_register(21 + 2 * index);
    return std::to_string(high << 16 | low);
  }

  std::string set_;
};

TEST_F(CliRunTest, PollsEveryWindowInTurnInEveryOutput) {
  const std::string a = dir_.FilePath("a.qpf"), b = dir_.FilePath("b.qpf");

  const CommandResult text = Run("text");
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> rows;
  // Drops the leading time up to the first tab. On a line without a tab, npos + 1 wraps to 0 and
  // the line stays whole.
  for (const std::string& line : Lines(text.out)) rows.push_back(line.substr(line.find('\t') + 1));
  const std::string rowA = a + "\tunit 3\tholding\t7\t" + Value(0, 0) + "\t" + Value(0, 1);
  const std::string rowB = b + "\tunit 4\tinput-registers\t20\t" + Value(1, 0) + "\t" + Value(1, 1);
  EXPECT_EQ(rows, (std::vector<std::string>{rowA, rowB, rowA, rowB}));

  const CommandResult csv = Run("csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::string csvA = a + ",3,3,7,ok," + Value(0, 0) + "," + Value(0, 1);
  const std::string csvB = b + ",4,4,20,ok," + Value(1, 0) + "," + Value(1, 1);
  // The time is in column 1 here, after the window. The windows start at different addresses, so
  // the header says Value1 and Value2 instead of addresses.
  EXPECT_EQ(CsvWithoutTime(csv.out, 1),
            (std::vector<std::string>{"Window,Time,Unit,Function,Address,Result,Value1,Value2",
                                      csvA, csvB, csvA, csvB}));

  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const CommandResult json = Run("json");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string jsonA = R"({"address":7,"function":3,"result":"ok","unit":3,"values":[)" +
                            Value(0, 0) + "," + Value(0, 1) + R"(],"window":")" + a + "\"}";
  const std::string jsonB = R"({"address":20,"function":4,"result":"ok","unit":4,"values":[)" +
                            Value(1, 0) + "," + Value(1, 1) + R"(],"window":")" + b + "\"}";
  EXPECT_EQ(PythonJson(dir_, json.out), (std::vector<std::string>{jsonA, jsonB, jsonA, jsonB}));
}

TEST_F(CliRunTest, StopsOnSigintAfterAWholeRow) {
  test::RunningCommand run({QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(peer_->Port()),
                            "run", set_, "--interval", "5", "--output", "csv"});
  // Some rows, then the signal while polling goes on.
  const std::string early = run.AwaitOutput("ok", 10000);
  // Proves that a data row was begun before the signal, since the header contains no "ok".
  ASSERT_NE(early.find("ok"), std::string::npos);
  run.Signal(SIGINT);
  const CommandResult result = run.Wait(10000);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> rows = Lines(result.out);
  ASSERT_GE(rows.size(), 2u);
  // A row cut off by the signal would lack this ending; the loop below also wants the seven commas
  // of eight columns in each line. SIGINT counts as a normal end, hence status 0.
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "\r\n");
  for (const std::string& row : rows) {
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 7) << row;
  }
}

TEST_F(CliRunTest, AStopCutsASilentExchangeShort) {
  // A slave that never answers, a timeout of a minute: --duration, SIGINT and SIGTERM end the
  // run within seconds all the same, over TCP and over a serial line (whose owed guard time, as
  // long as the timeout, is not waited for either). The bound is far below the timeout.
  const std::string silent = dir_.Put("silent.qpf", "[DataDefinition]\r\nDeviceID=1\r\nAddress=" +
                                                        std::to_string(QUELBY_PEER_SILENT) +
                                                        "\r\nLength=1\r\nFunction=3\r\n");
  test::PtyPair pty;
  auto rtuPeer = test::TestPeer::StartRtu(pty.SlavePath());
  const std::vector<std::string> tcp = {"--tcp", "127.0.0.1:" + std::to_string(peer_->Port())};
  const std::vector<std::string> rtu = {"--rtu", pty.MasterPath()};
  constexpr int kBoundMs = 30000;
  for (const auto* link : {&tcp, &rtu}) {
    std::vector<std::string> args = {QUELBY_CLI};
    args.insert(args.end(), link->begin(), link->end());
    args.insert(args.end(), {"--timeout", "60000", "run", silent});
    SCOPED_TRACE(link->front());

    std::vector<std::string> timed = args;
    timed.insert(timed.end(), {"--duration", "2"});
    const CommandResult ended = RunCommand(timed, kBoundMs);
    EXPECT_EQ(ended.status, 0) << "-1: still running after the bound; " << ended.err;
    EXPECT_EQ(ended.out, "") << "an exchange cut short prints no row";

    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(signal);
      test::RunningCommand run(args);
      // Let the request go out; a signal that comes before it must end the run as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run.Signal(signal);
      const CommandResult stopped = run.Wait(kBoundMs);
      EXPECT_EQ(stopped.status, 0) << "-1: still running after the bound; " << stopped.err;
    }
  }
}

TEST_F(CliRunTest, DurationBeyondThirtyTwoBitsOfMillisecondsDoesNotEndTheRunEarly) {
  // 4294968 s is 4294968000 ms, 704 ms once cut to 32 bits: the run would end before its polls.
  const CommandResult result = Cli({"run", dir_.FilePath("a.qpf"), "--duration", "4294968",
                                    "--count", "4", "--interval", "300"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Lines(result.out).size(), 4u) << result.out;
}

TEST_F(CliRunTest, TakesTheConnectionFromTheSettingsFile) {
  // The settings file beside the program, where a program in a folder of the user's keeps it.
  const std::string cli = dir_.FilePath("quelby-cli");
  // Runs a copy, so that the settings file can lie beside the program in the test's own folder. No
  // --tcp is passed below: the address and port have to come from the file.
  std::filesystem::copy_file(QUELBY_CLI, cli);
  dir_.Put("QuPlovane.ini",
           "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\n"
           "IPAddress=127.0.0.1\r\nTCPPort=" +
               std::to_string(peer_->Port()) + "\r\n");
  const CommandResult result =
      RunCommand({cli, "run", dir_.FilePath("a.qpf"), "--count", "1", "--output", "csv"}, 20000);
  ASSERT_EQ(result.status, 0) << result.err;
  // Row 0 is the header. If the data row is missing, at(1) throws, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(CsvWithoutTime(result.out, 1).at(1),
            dir_.FilePath("a.qpf") + ",3,3,7,ok," + Value(0, 0) + "," + Value(0, 1));
}

// In the build tree the application is built in ui/ beside quelby-cli's cli/, with its settings
// file beside it: run takes that one.
TEST_F(CliRunTest, TakesTheApplicationsSettingsFileInTheBuildTree) {
  const std::filesystem::path cli = dir_.Path() / "src" / "cli", ui = dir_.Path() / "src" / "ui";
  std::filesystem::create_directories(cli);
  std::filesystem::create_directories(ui);
  std::filesystem::copy_file(QUELBY_CLI, cli / "quelby-cli");
  dir_.Put("src/ui/quelby", "the application");
  dir_.Put("src/ui/QuPlovane.ini",
           "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\n"
           "IPAddress=127.0.0.1\r\nTCPPort=" +
               std::to_string(peer_->Port()) + "\r\n");
  const CommandResult result =
      RunCommand({(cli / "quelby-cli").string(), "run", dir_.FilePath("a.qpf"), "--count", "1",
                  "--output", "csv"},
                 20000);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(CsvWithoutTime(result.out, 1).at(1),
            dir_.FilePath("a.qpf") + ",3,3,7,ok," + Value(0, 0) + "," + Value(0, 1));
}

TEST_F(CliRunTest, SaysWhichLinkItUsesWithoutASettingsFile) {
  const std::string cli = dir_.FilePath("quelby-cli");
  std::filesystem::copy_file(QUELBY_CLI, cli);
  // A log that cannot be opened ends it before the link opens: no serial port of this machine
  // is touched.
  const CommandResult result =
      RunCommand({cli, "run", dir_.FilePath("a.qpf"), "--count", "1", "--log", "/dev/null"}, 20000);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("quelby-cli: no settings file " + dir_.FilePath("QuPlovane.ini") +
                            ": using Modbus RTU on /dev/ttyS0, the application's default"),
            std::string::npos)
      << result.err;
}

// A window file that names a write, or a number that would wrap to another unit, address or
// length, is refused before anything is sent: the holding registers the set's second entry
// would have written keep their values.
TEST_F(CliRunTest, RefusedWindowFileEndsTheRunBeforeAnythingIsSent) {
  const std::string write = dir_.Put(
      "write.qpf", "[DataDefinition]\r\nDeviceID=1\r\nAddress=0\r\nLength=5\r\nFunction=16\r\n");
  const std::string set = dir_.Put("writes.qps", "[Scene]\r\nFile0=" + dir_.FilePath("a.qpf") +
                                                     "\r\nFile1=" + write + "\r\nNumOfFiles=2\r\n");
  const CommandResult run = Cli({"run", set, "--count", "3", "--interval", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quelby-cli: Cannot open File1 (" + write + ") of the window set " + set +
                         ": '16' is out of range: Function in " + write + " takes 1 to 4\n");
  EXPECT_TRUE(run.out.empty()) << run.out;

  const CommandResult read = Cli({"read", "holding", "0", "5", "--output", "csv"});
  ASSERT_EQ(read.status, 0) << read.err;
  std::string untouched = "1,3,0,ok";
  for (int i = 0; i < 5; ++i) untouched += "," + std::to_string(quelby_peer_holding_register(i));
  EXPECT_EQ(CsvWithoutTime(read.out).at(1), untouched);
}

// A set names the files beside it, from wherever it is run; the display format and the ASCII
// option saved with a window are the ones its rows show.
TEST_F(CliRunTest, SetEntriesFromTheSetsFolderShownAsSaved) {
  std::filesystem::create_directory(dir_.FilePath("plant"));
  dir_.Put("plant/hex.qpf",
           "[DataDefinition]\r\nDeviceID=3\r\nAddress=7\r\nLength=2\r\nFunction=3\r\n"
           "[Display]\r\nFormat=hex\r\nASCII=1\r\nChars=2sw\r\n");
  const std::string set = dir_.Put("plant/all.qps", "[Scene]\r\nFile0=hex.qpf\r\nNumOfFiles=1\r\n");
  const CommandResult run = Cli({"run", set, "--count", "1", "--output", "csv"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string row = dir_.FilePath("plant") + "/hex.qpf,3,3,7,ok";
  for (int i = 0; i < 2; ++i) {
    const uint16_t word = quelby_peer_holding_register(7 + i);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", word);
    row += "," + std::string(hex) + AsciiSuffix(word, AsciiMode::TwoCharSwapped);
  }
  EXPECT_EQ(CsvWithoutTime(run.out, 1).at(1), row);
}

TEST(CliRunFilesTest, WindowFilesOutOfRangeOrNoWindowFileAreRefused) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* names;  // what the message must hold
  };
  for (const Case& c : {
           Case{"[DataDefinition]\r\nDeviceID=257\r\n", "DeviceID in "},
           Case{"[DataDefinition]\r\nDeviceID=-1\r\n", "DeviceID in "},
           Case{"[DataDefinition]\r\nAddress=70000\r\n", "Address in "},
           Case{"[DataDefinition]\r\nLength=65546\r\n", "Length in "},
           Case{"[DataDefinition]\r\nFunction=261\r\n", "Function in "},
           Case{"root:x:0:0:root:/root:/bin/bash\n", "is not a window file"},
       }) {
    SCOPED_TRACE(c.text);
    const std::string file = dir.Put("w.qpf", c.text);
    const CommandResult result = RunCommand({QUELBY_CLI, "--demo", "run", file}, 20000);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(file), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST(CliRunFilesTest, FilesThatCannotBeReadEndIt) {
  TempDir dir;
  const std::string bad = dir.Put("bad.qpf", "[DataDefinition]\r\nDeviceID=x\r\n");
  // One path does not exist, the other file has a DeviceID that is no number. With --demo no peer
  // is needed, so the failure comes from the file and not from a connection.
  for (const std::string& file : {dir.FilePath("missing.qpf"), bad}) {
    const CommandResult result = RunCommand({QUELBY_CLI, "--demo", "run", file}, 20000);
    EXPECT_EQ(result.status, 1) << file;
    EXPECT_NE(result.err.find("'"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
  }
}

}  // namespace
}  // namespace quelby
