// quelby-cli: its argument parsing, and the executable itself against the test peer.

#include "cli/cli.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "peer_process.h"
#include "platform/version.h"
#include "protocol/results.h"

namespace quelby::cli {
namespace {

using test::RunCommand;

// What `read input-registers FIRST COUNT` prints.
std::string InputRegisterLines(uint32_t first, uint32_t count) {
  // The values come from the peer's own function, so the expected text follows the peer if its
  // table changes.
  std::ostringstream lines;
  for (uint32_t a = first; a < first + count; ++a) {
    lines << a << '\t' << quelby_peer_input_register(a) << '\n';
  }
  return lines.str();
}

// Takes the list by value so that calls can pass braces, and drops the message unless the caller
// asks for it. A given `error` is overwritten on success too, so an old message does not linger.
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
  // A port is split off after a single colon or after a closing bracket. fe80::1 has more than one
  // colon, so it is a host as a whole and gets 502, Modbus's registered port; an IPv6 address with
  // a port needs brackets.
  for (const Case& c : {Case{"10.0.0.5", "10.0.0.5", "502"}, Case{"plc:1502", "plc", "1502"},
                        Case{"[::1]:1502", "::1", "1502"}, Case{"fe80::1", "fe80::1", "502"},
                        Case{"[::1]", "::1", "502"}}) {
    auto options = Parse({"--tcp", c.arg, "read", "holding", "0", "1"});
    ASSERT_TRUE(options) << c.arg;
    EXPECT_EQ(options->link, "ModbusTCP");
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
  }
}

TEST(CliParseTest, Commands) {
  auto read = Parse({"read", "input-registers", "0x10", "$C", "--format", "swdouble", "--ascii",
                     "2sw", "--unit", "17"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, Command::Read);
  EXPECT_EQ(read->function, 4);
  EXPECT_EQ(read->address, 16);
  EXPECT_EQ(read->count, 12);
  EXPECT_EQ(read->format, DisplayFormat::SwDouble);
  EXPECT_EQ(read->ascii, AsciiMode::TwoCharSwapped);
  EXPECT_EQ(read->unit, 17);

  auto coil =
      Parse({"--rtu", "COM3", "--parity", "EVEN", "--stop-bits", "1.5", "write-coil", "19", "on"});
  ASSERT_TRUE(coil);
  EXPECT_EQ(coil->link, "ModbusRTU");
  EXPECT_EQ(coil->device, "COM3");
  EXPECT_EQ(coil->command, Command::WriteCoil);
  EXPECT_EQ(coil->value, "on");

  // A negative value is a value, not an option, also where it is no 32-bit integer.
  for (const char* negative : {"-2", "-1.5", "-.5", "-$FF", "-1234567890123456789"}) {
    auto reg = Parse({"write-register", "7", negative, "--format", "double"});
    ASSERT_TRUE(reg) << negative;
    EXPECT_EQ(reg->value, negative);
  }

  auto guarded = Parse({"--rtu", "ttyUSB0", "--baud", "9600", "--guard-time", "2500", "--log",
                        "x.log", "--log-size-limit", "0", "read", "coils", "0", "2000"});
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->baud, "9600");
  EXPECT_EQ(guarded->guardTimeMs, 2500);
  EXPECT_EQ(guarded->logSizeLimitMb, 0);
  EXPECT_EQ(Parse({"read", "holding", "0", "1"})->guardTimeMs, -1) << "the timeout by default";
  EXPECT_EQ(Parse({"read", "holding", "0", "1"})->logSizeLimitMb, 100);
}

TEST(CliParseTest, NumberTypesAndOrders) {
  struct Case {
    std::vector<std::string> args;
    std::optional<NumberFormat> number;
    DisplayFormat format;
  };
  const Case cases[] = {
      {{"read", "holding", "0", "2", "--format", "int32"},
       NumberFormat{NumberType::Int32, WordOrder::ABCD},
       DisplayFormat::Decimal},
      // The order may come first, and names ignore case.
      {{"--order", "cdab", "read", "holding", "0", "4", "--format", "Float64"},
       NumberFormat{NumberType::Float64, WordOrder::CDAB},
       DisplayFormat::Decimal},
      {{"write-register", "0", "-1", "--format", "uint16", "--order", "DCBA"},
       NumberFormat{NumberType::Uint16, WordOrder::DCBA},
       DisplayFormat::Decimal},
      // The last --format holds: the window's names keep their meaning.
      {{"read", "holding", "0", "2", "--format", "int32", "--format", "swfloat"},
       std::nullopt,
       DisplayFormat::SwFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto options = Parse(c.args);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->number, c.number);
    EXPECT_EQ(options->format, c.format);
  }

  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  const Refused refused[] = {
      {{"read", "holding", "0", "3", "--format", "int32"},
       "int32 values take 2 registers: the count must be a multiple of 2"},
      {{"read", "coils", "0", "4", "--format", "int64"}, "--format int64 reads registers"},
      // The window's formats too: bits show as decimal only, a float needs its whole pair.
      {{"read", "coils", "0", "4", "--format", "float"}, "--format float reads registers"},
      {{"read", "inputs", "0", "4", "--format", "hex"}, "--format hex reads registers"},
      {{"read", "coils", "0", "4", "--chars", "2"}, "--chars reads registers"},
      {{"read", "inputs", "0", "4", "--ascii", "1"}, "--chars reads registers"},
      {{"read", "holding", "20", "1", "--format", "float"},
       "float values take 2 registers: the count must be a multiple of 2"},
      {{"read", "holding", "20", "6", "--format", "swdouble"},
       "swdouble values take 4 registers: the count must be a multiple of 4"},
      {{"read", "holding", "20", "2", "--format", "float64"},
       "float64 values take 4 registers: the count must be a multiple of 4"},
      {{"read", "holding", "0", "2", "--format", "int32", "--order", "ABDC"},
       "--order must be ABCD, CDAB, BADC or DCBA, not 'ABDC'"},
      {{"read", "holding", "0", "2", "--format", "float", "--order", "CDAB"},
       "--order goes with --format int16, uint16, int32, uint32, int64, uint64, float32 or "
       "float64"},
      {{"write-register", "0", "1", "--order", "CDAB"},
       "--order goes with --format int16, uint16, int32, uint32, int64, uint64, float32 or "
       "float64"},
  };
  for (const Refused& c : refused) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << testing::PrintToString(c.args);
    EXPECT_EQ(error, c.message);
  }
}

TEST(CliParseTest, KindsOfLinkAndTheirSettings) {
  struct Case {
    std::vector<std::string> args;
    const char* link;
    const char* host;
    const char* port;
    const char* device;
  };
  const Case cases[] = {
      {{"--ascii", "ttyUSB0"}, "ModbusASCII", "127.0.0.1", "502", "ttyUSB0"},
      {{"--rtu-over-tcp", "gw:4001"}, "ModbusRTUoverTCP", "gw", "4001", ""},
      {{"--udp", "10.0.0.5"}, "ModbusUDP", "10.0.0.5", "502", ""},
      {{"--rtu-over-udp", "[::1]:1502"}, "ModbusRTUoverUDP", "::1", "1502", ""},
      {{"--demo"}, "Demo", "127.0.0.1", "502", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"read", "holding", "0", "1"});
    auto options = Parse(args);
    ASSERT_TRUE(options) << testing::PrintToString(c.args);
    EXPECT_EQ(options->link, c.link);
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->device, c.device);
  }
  auto ascii = Parse({"--ascii", "COM2", "--data-bits", "7", "--char-timeout", "500",
                      "--send-pause", "0", "read", "holding", "0", "1", "--chars", "2"});
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->dataBits, 7);
  EXPECT_EQ(ascii->charTimeoutMs, 500);
  EXPECT_EQ(ascii->sendPauseMs, 0);
  EXPECT_EQ(ascii->ascii, AsciiMode::TwoChar);
  EXPECT_EQ(Parse({"read", "holding", "0", "1"})->sendPauseMs, 1) << "the original's 1 ms";
  // Before --ascii named a device, --ascii 1, 2 and 2sw showed characters; they still do.
  auto chars = Parse({"--ascii", "1", "read", "holding", "0", "1"});
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->link, "ModbusTCP");
  EXPECT_EQ(chars->ascii, AsciiMode::OneChar);
}

TEST(CliParseTest, OneLinkOnly) {
  const std::vector<std::string> read = {"read", "holding", "0", "1"};
  struct Case {
    std::vector<std::string> links;
    const char* message;
  };
  const Case cases[] = {
      {{"--tcp", "a:1502", "--udp", "b"}, "one link only: --tcp and --udp"},
      {{"--tcp", "plc", "--demo"}, "one link only: --tcp and --demo"},
      {{"--rtu", "ttyUSB0", "--rtu", "ttyUSB1"}, "one link only: --rtu and --rtu"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.links;
    args.insert(args.end(), read.begin(), read.end());
    std::string error;
    EXPECT_FALSE(Parse(args, &error)) << testing::PrintToString(args);
    EXPECT_EQ(error, c.message);
  }
  // --ascii with a character mode is --chars, not a second link.
  const auto chars = Parse({"--rtu", "ttyUSB0", "--ascii", "2sw", "read", "holding", "0", "1"});
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->link, "ModbusRTU");
  EXPECT_EQ(chars->ascii, AsciiMode::TwoCharSwapped);
}

TEST(CliParseTest, ServeAndRun) {
  struct Case {
    std::vector<std::string> args;
    const char* link;
    const char* host;
    const char* port;
  };
  // A port alone is served on 127.0.0.1 only; 0 lets the system choose.
  for (const Case& c :
       {Case{{"--tcp", "15020"}, "ModbusTCP", "127.0.0.1", "15020"},
        Case{{"--tcp", "0"}, "ModbusTCP", "127.0.0.1", "0"},
        Case{{"--tcp", "0.0.0.0:502"}, "ModbusTCP", "0.0.0.0", "502"},
        Case{{"--tcp", "[::]:1502"}, "ModbusTCP", "::", "1502"},
        Case{{"--rtu", "ttyUSB1", "--baud", "9600"}, "ModbusRTU", "127.0.0.1", "502"},
        Case{{"--tls", "8020", "--cert", "s.pem", "--key", "s.key", "--ca", "ca.pem"},
             "ModbusTCPSecurity",
             "127.0.0.1",
             "8020"},
        Case{{"--tls", "[::]", "--cert", "s.pem", "--key", "s.key", "--ca", "ca.pem", "--roles",
              "roles.ini"},
             "ModbusTCPSecurity",
             "::",
             "802"}}) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"serve", "--verbose"});
    const auto options = Parse(args);
    ASSERT_TRUE(options) << testing::PrintToString(c.args);
    EXPECT_EQ(options->command, Command::Serve);
    EXPECT_EQ(options->link, c.link);
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_TRUE(options->verbose);
    EXPECT_FALSE(options->unitGiven);
  }

  const auto run = Parse({"run", "set.qps", "extra.qpf", "--count", "5", "--duration", "60",
                          "--output", "json", "--pcap", "run.pcap"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->command, Command::Run);
  EXPECT_EQ(run->files, (std::vector<std::string>{"set.qps", "extra.qpf"}));
  EXPECT_EQ(run->pollCount, 5);
  EXPECT_EQ(run->durationMs, 60000);
  EXPECT_EQ(run->output, OutputFormat::Json);
  EXPECT_EQ(run->pcapFile, "run.pcap");
  EXPECT_FALSE(run->linkGiven) << "run then takes the settings file's connection";
  EXPECT_TRUE(Parse({"--demo", "run", "a.qpf"})->linkGiven);
}

TEST(CliParseTest, HelpListsEveryKindOfLink) {
  const std::string help = HelpText();
  // Each option is looked for together with its operand, so a changed operand in the help fails
  // here. The two spaces before run and serve match their own entries rather than a mention in
  // running text.
  for (const char* option :
       {"--tcp HOST[:PORT]", "--rtu DEVICE", "--ascii DEVICE", "--rtu-over-tcp HOST[:PORT]",
        "--udp HOST[:PORT]", "--rtu-over-udp HOST[:PORT]", "--send-pause MS", "--data-bits 7|8",
        "--demo", "--output text|csv|json", "--pcap FILE", "--count N", "--duration S", "--verbose",
        "  run FILE...", "  serve"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

TEST(CliParseTest, BaudRateThePortCannotSetIsAUsageError) {
  std::string error;
  EXPECT_FALSE(Parse({"--rtu", "COM1", "--baud", "12345", "read", "holding", "0", "1"}, &error));
  // The message has to name the refused rate, as the user may have given several numbers.
  EXPECT_NE(error.find("12345"), std::string::npos) << error;
  for (const char* rate : {"1200", "9600", "19200", "115200", "230400"}) {
    EXPECT_TRUE(Parse({"--rtu", "COM1", "--baud", rate, "read", "holding", "0", "1"})) << rate;
  }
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
      {"--rtu", "COM1", "--baud", "12345", "read", "holding", "0", "1"},
      {"--guard-time", "-1", "read", "holding", "0", "1"},
      {"--log-size-limit", "ten", "read", "holding", "0", "1"},
      {"--data-bits", "6", "read", "holding", "0", "1"},
      {"--send-pause", "-1", "read", "holding", "0", "1"},
      {"--udp", ":502", "read", "holding", "0", "1"},
      {"--chars", "3", "read", "holding", "0", "1"},
      {"--rtu-over-tcp"},
      {"--ascii", "", "read", "holding", "0", "1"},
      {"--output", "xml", "read", "holding", "0", "1"},
      {"serve"},
      {"--udp", "1502", "serve"},
      {"--demo", "serve"},
      {"--tcp", "70000", "serve"},
      {"--tcp", "host:port", "serve"},
      {"--tcp", "1502", "serve", "now"},
      {"--tls", "8020", "--cert", "s.pem", "--key", "s.key", "serve"},
      {"--tcp", "1502", "--roles", "roles.ini", "serve"},
      {"--tls", "plc", "--roles", "roles.ini", "read", "holding", "0", "1"},
      {"--demo", "run"},
      {"--count", "3", "read", "holding", "0", "1"},
      {"--demo", "run", "a.qpf", "--count", "0"},
      {"--demo", "run", "a.qpf", "--duration", "x"},
      {"--demo", "run", "a.qpf", "--stats"},
      {"--demo", "run", "a.qpf", "--repeat", "3"},
      {"--demo", "scan", "--units", "1-2", "--stats"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(Parse(args, &error)) << testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

// Each function command's words as they reach the request: the registers a value becomes, the
// masks of the bits, the sub-requests.
TEST(CliParseTest, FunctionCommands) {
  struct Case {
    std::vector<std::string> args;
    Verb verb;
    uint16_t address;
    std::vector<uint16_t> words;
    std::string written;
  };
  const Case cases[] = {
      {{"write-coils", "$10", "on", "off", "1", "0"},
       Verb::WriteCoils,
       16,
       {1, 0, 1, 0},
       "on off 1 0"},
      {{"write-registers", "3", "1", "-1", "0x8000"},
       Verb::WriteRegisters,
       3,
       {1, 0xFFFF, 0x8000},
       "1 -1 0x8000"},
      // 1.5 is 0x3FC00000 as a float32: its low word first, or its high word with "sw".
      {{"write-registers", "0", "1.5", "-2", "--format", "float"},
       Verb::WriteRegisters,
       0,
       {0x0000, 0x3FC0, 0x0000, 0xC000},
       "1.5 -2"},
      {{"write-registers", "0", "1.5", "--format", "swfloat"},
       Verb::WriteRegisters,
       0,
       {0x3FC0, 0x0000},
       "1.5"},
      {{"write-registers", "0", "0x12345678", "--format", "uint32", "--order", "DCBA"},
       Verb::WriteRegisters,
       0,
       {0x7856, 0x3412},
       "0x12345678"},
      {{"write-registers", "0", "FF", "--format", "hex"}, Verb::WriteRegisters, 0, {0x00FF}, "FF"},
      {{"read-write", "100", "4", "200", "7", "8"}, Verb::ReadWrite, 100, {7, 8}, "7 8"},
      {{"mask-write", "4", "0xF2", "0x25"}, Verb::MaskWrite, 4, {}, "0x00F2 0x0025"},
      // Bits 0 and 3 set (0x0009), 15 cleared: neither of them kept.
      {{"mask-write", "4", "--set-bits", "0,3", "--clear-bits", "15"},
       Verb::MaskWrite,
       4,
       {},
       "0x7FF6 0x0009"},
      {{"mask-write", "4", "--clear-bits", "4-7,9"}, Verb::MaskWrite, 4, {}, "0xFD0F 0x0000"},
      {{"mask-write", "4", "--set-bits", "15"}, Verb::MaskWrite, 4, {}, "0x7FFF 0x8000"},
      {{"fifo", "0x04DE"}, Verb::Fifo, 0x04DE, {}, ""},
      {{"event-counter"}, Verb::EventCounter, 0, {}, ""},
      {{"event-log"}, Verb::EventLog, 0, {}, ""},
      {{"report-id"}, Verb::ReportId, 0, {}, ""},
  };
  for (const Case& c : cases) {
    const auto options = Parse(c.args);
    ASSERT_TRUE(options) << testing::PrintToString(c.args);
    EXPECT_EQ(options->command, Command::Function);
    EXPECT_EQ(options->call.verb, c.verb) << testing::PrintToString(c.args);
    EXPECT_EQ(options->address, c.address) << testing::PrintToString(c.args);
    EXPECT_EQ(options->call.words, c.words) << testing::PrintToString(c.args);
    EXPECT_EQ(options->call.written, c.written) << testing::PrintToString(c.args);
  }
  const auto rw = Parse({"read-write", "100", "4", "200", "7"});
  EXPECT_EQ(rw->count, 4);
  EXPECT_EQ(rw->call.writeAddress, 200);

  struct Sub {
    std::vector<std::string> args;
    uint16_t number;
    uint16_t data;
  };
  for (const Sub& c :
       {Sub{{"diag", "return-query-data", "$A537"}, 0, 0xA537},
        Sub{{"diag", "restart-comm", "0xFF00"}, 1, 0xFF00}, Sub{{"diag", "clear-counters"}, 10, 0},
        Sub{{"diag", "bus-char-overruns"}, 18, 0}, Sub{{"diag", "clear-overrun"}, 20, 0},
        Sub{{"diag", "14"}, 14, 0}}) {
    const auto options = Parse(c.args);
    ASSERT_TRUE(options) << testing::PrintToString(c.args);
    EXPECT_EQ(options->call.verb, Verb::Diagnostics);
    EXPECT_EQ(options->call.subFunction, c.number) << testing::PrintToString(c.args);
    EXPECT_EQ(options->call.data, c.data) << testing::PrintToString(c.args);
  }
  // Every name --help lists is taken.
  for (const DiagnosticsName& name : DiagnosticsNames()) {
    EXPECT_NE(HelpText().find(name.name), std::string::npos) << name.name;
    EXPECT_EQ(Parse({"diag", name.name})->call.subFunction, name.number);
  }

  struct Identification {
    std::vector<std::string> args;
    uint8_t code;
    uint8_t object;
  };
  for (const Identification& c :
       {Identification{{"device-id"}, 1, 0}, Identification{{"device-id", "regular"}, 2, 0},
        Identification{{"device-id", "extended"}, 3, 0},
        Identification{{"device-id", "0x80"}, 4, 0x80}}) {
    const auto options = Parse(c.args);
    ASSERT_TRUE(options) << testing::PrintToString(c.args);
    EXPECT_EQ(options->call.deviceIdCode, c.code);
    EXPECT_EQ(options->call.objectId, c.object);
  }

  const auto read = Parse({"read-file", "4", "1", "2", "3", "9", "1"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->call.records.size(), 2u);
  EXPECT_EQ(read->call.records[1].file, 3);
  EXPECT_EQ(read->call.records[1].record, 9);
  EXPECT_EQ(read->call.records[1].count, 1);
  const auto write = Parse({"write-file", "4", "7", "0x06AF", "0x04BE"});
  ASSERT_TRUE(write);
  EXPECT_EQ(write->call.records[0].values, (std::vector<uint16_t>{0x06AF, 0x04BE}));
  EXPECT_EQ(write->call.records[0].record, 7);

  for (const auto& raw : {std::vector<std::string>{"raw", "08 00 00 a5 37"},
                          std::vector<std::string>{"raw", "0800", "00A537"},
                          std::vector<std::string>{"raw", "08:00:00:A5:37"}}) {
    const auto options = Parse(raw);
    ASSERT_TRUE(options) << testing::PrintToString(raw);
    EXPECT_EQ(options->call.pdu, (std::vector<uint8_t>{0x08, 0x00, 0x00, 0xA5, 0x37}));
  }
}

TEST(CliParseTest, FunctionCommandUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"write-coils", "1"}, "wrong number of arguments for write-coils"},
      {{"write-coils", "1", "on", "maybe"}, "a coil value must be on, off, 1 or 0, not 'maybe'"},
      {{"write-registers", "1", "70000"}, "a 16-bit register takes"},
      {{"write-registers", "1", "x"}, "'x' is not a valid value for this format"},
      {{"write-registers", "1", "5", "--format", "binary"}, "--format binary"},
      {{"write-registers", "65536", "5"}, "the address must be a number from 0 to 65535"},
      {{"mask-write", "1", "0xF2"}, "wrong number of arguments for mask-write"},
      {{"mask-write", "1", "0x1FFFF", "0"}, "the AND mask must be a number from 0 to 65535"},
      {{"mask-write", "1", "--set-bits", "16"}, "--set-bits's bits must be a number from 0 to 15"},
      {{"mask-write", "1", "--set-bits", "3", "--clear-bits", "1-4"}, "both in --set-bits and"},
      {{"mask-write", "1", "0", "0", "--set-bits", "3"}, "wrong number of arguments"},
      {{"read", "holding", "0", "1", "--clear-bits", "3"}, "go with mask-write"},
      {{"read-write", "1", "2", "3"}, "wrong number of arguments for read-write"},
      {{"read-write", "1", "3", "3", "1", "--format", "float32"},
       "float32 values take 2 registers: the count must be a multiple of 2"},
      {{"diag"}, "wrong number of arguments for diag"},
      {{"diag", "restart", "1"}, "unknown sub-function 'restart'"},
      {{"diag", "0", "1", "2"}, "wrong number of arguments for diag"},
      {{"diag", "0", "65536"}, "the data must be a number from 0 to 65535"},
      {{"event-counter", "1"}, "wrong number of arguments for event-counter"},
      {{"device-id", "full"}, "the object must be a number from 0 to 255, not 'full'"},
      {{"device-id", "basic", "1"}, "wrong number of arguments for device-id"},
      {{"read-file", "4", "1"}, "read-file takes FILE RECORD COUNT"},
      {{"read-file", "4", "1", "2", "5"}, "read-file takes FILE RECORD COUNT"},
      {{"write-file", "4", "1"}, "wrong number of arguments for write-file"},
      {{"write-file", "4", "1", "65536"}, "a record value must be a number from 0 to 65535"},
      {{"fifo"}, "wrong number of arguments for fifo"},
      {{"raw"}, "wrong number of arguments for raw"},
      {{"raw", "030"}, "whole bytes"},
      {{"raw", "03", "0g"}, "'0g' is not hexadecimal bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << testing::PrintToString(c.args);
    EXPECT_NE(error.find(c.error), std::string::npos)
        << testing::PrintToString(c.args) << ": " << error;
  }
}

TEST(CliParseTest, StatusPerResult) {
  // Scripts see fewer kinds than the program does. A busy line shares its status with an invalid
  // reply, and the four ways to refuse a request before it is sent share one. Each exception
  // number gives the same status, and the number itself stands in the message.
  EXPECT_EQ(StatusOf(ReplyOk), ExitOk);
  EXPECT_EQ(StatusOf(ReplyTimeout), ExitTimeout);
  EXPECT_EQ(StatusOf(ReplyInvalid), ExitInvalid);
  EXPECT_EQ(StatusOf(LineBusy), ExitInvalid);
  EXPECT_EQ(StatusOf(ExceptionResult(2)), ExitException);
  EXPECT_EQ(StatusOf(RequestTooLong), ExitRefused);
  EXPECT_EQ(StatusOf(RequestUnsupported), ExitRefused);
  EXPECT_EQ(StatusOf(RequestOutOfRange), ExitRefused);
  EXPECT_EQ(StatusOf(RequestBroadcastRead), ExitRefused);
  EXPECT_EQ(StatusOf(LinkDown), ExitNoConnection);
}

TEST(CliParseTest, RoundSummary) {
  RoundTally tally;
  // Eight of the ten are ReplyOk. Kinds that did not occur are left out of the summary, and a
  // count of one takes the singular.
  for (int32_t result : {ReplyOk, ReplyTimeout, ReplyOk, ReplyInvalid, ReplyOk, ReplyOk, ReplyOk,
                         ReplyOk, ReplyOk, ReplyOk}) {
    tally.Add(result);
  }
  EXPECT_EQ(tally.Summary(), "10 rounds, 8 ok, 1 timeout, 1 invalid reply");

  RoundTally mixed;
  // Every kind in one tally: the counts after ok add up to the nine rounds. ok is printed even at
  // 0. The busy line has its own entry here, although StatusOf gives it the status of an invalid
  // reply. The element type is written out, so the constants and ExceptionResult need not have one
  // common type.
  for (int32_t result : std::initializer_list<int32_t>{
           ReplyTimeout, ReplyTimeout, ExceptionResult(2), RequestTooLong, LinkDown, LinkDown,
           LineBusy, ReplyInvalid, ReplyInvalid}) {
    mixed.Add(result);
  }
  EXPECT_EQ(mixed.Summary(),
            "9 rounds, 0 ok, 2 timeouts, 2 invalid replies, 1 exception, 1 refused, "
            "2 without connection, 1 busy line");
}

// googletest builds the fixture anew for each test, so each gets its own peer, and registers
// written in one test do not reach the next.
class CliRunTest : public testing::Test {
 protected:
  void SetUp() override { peer_ = test::TestPeer::StartTcp(); }

  // Puts the program, the link and the timeout in front, so a test gives only its command and the
  // options it is about. The 300 ms timeout keeps tests with a silent slave short. The port is
  // asked of the peer on every call, so this works only while the peer runs.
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
  // Expected values come from the peer's function, one line per address with a tab between.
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
  // The same registers read as plain words: 1.5 is 0x3FC00000, and swfloat puts its high word
  // first. A write and a read that were wrong in the same way would agree with each other, but not
  // with these words.
  auto raw = Run({"read", "holding", "40", "2", "--format", "hex"});
  EXPECT_EQ(raw.out, "40\t3FC0\n41\t0000\n");

  // In hex format the digits need no prefix: ff is 255, as the decimal read below shows.
  ASSERT_EQ(Run({"write-register", "42", "ff", "--format", "hex"}).status, ExitOk);
  ASSERT_EQ(Run({"write-coil", "5", "on"}).status, ExitOk);
  EXPECT_EQ(Run({"read", "holding", "42", "1"}).out, "42\t255\n");
  EXPECT_EQ(Run({"read", "coils", "5", "1"}).out, "5\t1\n");
}

// Every type in every order, written by the command line and read back by libmodbus's own client:
// the words are struct.pack's bytes of the value, placed by the order.
TEST_F(CliRunTest, NumberTypesWriteAndReadInEveryOrder) {
  constexpr const char* Orders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
  struct Case {
    const char* type;
    const char* value;
    const char* shown;               // what a read in the same format prints
    std::vector<uint16_t> words[4];  // in the orders above
  };
  const Case cases[] = {
      {"int16", "-12345", "-12345", {{0xCFC7}, {0xCFC7}, {0xC7CF}, {0xC7CF}}},
      {"uint16", "48879", "48879", {{0xBEEF}, {0xBEEF}, {0xEFBE}, {0xEFBE}}},
      {"int32",
       "-123456789",
       "-123456789",
       {{0xF8A4, 0x32EB}, {0x32EB, 0xF8A4}, {0xA4F8, 0xEB32}, {0xEB32, 0xA4F8}}},
      {"uint32",
       "4000000000",
       "4000000000",
       {{0xEE6B, 0x2800}, {0x2800, 0xEE6B}, {0x6BEE, 0x0028}, {0x0028, 0x6BEE}}},
      {"int64",
       "-1234567890123456789",
       "-1234567890123456789",
       {{0xEEDD, 0xEF0B, 0x8216, 0x7EEB},
        {0x7EEB, 0x8216, 0xEF0B, 0xEEDD},
        {0xDDEE, 0x0BEF, 0x1682, 0xEB7E},
        {0xEB7E, 0x1682, 0x0BEF, 0xDDEE}}},
      {"uint64",
       "18000000000000000000",
       "18000000000000000000",
       {{0xF9CC, 0xD8A1, 0xC508, 0x0000},
        {0x0000, 0xC508, 0xD8A1, 0xF9CC},
        {0xCCF9, 0xA1D8, 0x08C5, 0x0000},
        {0x0000, 0x08C5, 0xA1D8, 0xCCF9}}},
      {"float32",
       "-1.5",
       "-1.5000",
       {{0xBFC0, 0x0000}, {0x0000, 0xBFC0}, {0xC0BF, 0x0000}, {0x0000, 0xC0BF}}},
      {"float64",
       "6.02214076e23",
       "6.02214076E+23",  // as typed
       {{0x44DF, 0xE185, 0xCA57, 0xC517},
        {0xC517, 0xCA57, 0xE185, 0x44DF},
        {0xDF44, 0x85E1, 0x57CA, 0x17C5},
        {0x17C5, 0x57CA, 0x85E1, 0xDF44}}},
  };
  modbus_t* reader = modbus_new_tcp("127.0.0.1", peer_->Port());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(modbus_connect(reader), 0);
  int address = 200;
  for (const Case& c : cases) {
    for (int o = 0; o < 4; ++o) {
      SCOPED_TRACE(std::string(c.type) + " " + Orders[o]);
      const std::string at = std::to_string(address);
      const std::vector<uint16_t>& words = c.words[o];
      const auto count = static_cast<int>(words.size());
      auto write = Run({"write-register", at, c.value, "--format", c.type, "--order", Orders[o]});
      ASSERT_EQ(write.status, ExitOk) << write.err;
      // One register further: a write of the value's registers alone leaves it as it was.
      std::vector<uint16_t> onPeer(count + 1);
      ASSERT_EQ(modbus_read_registers(reader, address, count + 1, onPeer.data()), count + 1);
      EXPECT_EQ(std::vector<uint16_t>(onPeer.begin(), onPeer.begin() + count), words);
      EXPECT_EQ(onPeer[count], quelby_peer_holding_register(address + count));
      auto read = Run(
          {"read", "holding", at, std::to_string(count), "--order", Orders[o], "--format", c.type});
      ASSERT_EQ(read.status, ExitOk) << read.err;
      EXPECT_EQ(read.out, at + "\t" + c.shown + "\n");
      address += 5;
    }
  }
  modbus_close(reader);
  modbus_free(reader);

  // Several values: one line each, at its first register; the 16-bit types take --ascii.
  ASSERT_EQ(Run({"write-register", "300", "0x41424344", "--format", "uint32"}).status, ExitOk);
  ASSERT_EQ(Run({"write-register", "302", "-2", "--format", "int32", "--order", "BADC"}).status,
            ExitOk);
  EXPECT_EQ(Run({"read", "holding", "300", "4", "--format", "int32", "--order", "BADC"}).out,
            "300\t1111573571\n302\t-2\n");
  EXPECT_EQ(Run({"read", "holding", "300", "2", "--format", "uint16", "--order", "BADC", "--ascii",
                 "2sw"})
                .out,
            "300\t16961  'AB'\n301\t17475  'CD'\n");
}

TEST_F(CliRunTest, NumberOutOfItsTypesRangeIsAUsageErrorNamingTheRange) {
  // 70000 is past both ends of what 16 bits can mean, and the message gives the signed range
  // because the type is int16.
  auto tooBig = Run({"write-register", "3", "70000", "--format", "int16"});
  EXPECT_EQ(tooBig.status, ExitUsage);
  EXPECT_EQ(tooBig.err, "quelby-cli: '70000' is out of range: an int16 takes -32768 to 32767\n");
  // The range belongs to the type alone: the order given here does not change it.
  auto negative = Run({"write-register", "3", "-1", "--format", "uint64", "--order", "DCBA"});
  EXPECT_EQ(negative.status, ExitUsage);
  EXPECT_EQ(negative.err,
            "quelby-cli: '-1' is out of range: a uint64 takes 0 to 18446744073709551615\n");
  // The largest float32 is about 3.4E+38, so 1e39 has no finite value in it. pi is no number at
  // all. Both end with the same status.
  EXPECT_EQ(Run({"write-register", "3", "1e39", "--format", "float32"}).status, ExitUsage);
  EXPECT_EQ(Run({"write-register", "3", "pi", "--format", "float64"}).status, ExitUsage);
  // Nothing was written: the register keeps its value.
  EXPECT_EQ(Run({"read", "holding", "3", "1"}).out,
            "3\t" + std::to_string(quelby_peer_holding_register(3)) + "\n");
}

TEST_F(CliRunTest, ExitStatusTellsWhatHappened) {
  auto exception = Run({"read", "holding", std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)), "1"});
  EXPECT_EQ(exception.status, ExitException);
  EXPECT_NE(exception.err.find("Modbus exception 2: Illegal data address"), std::string::npos)
      << exception.err;

  auto timeout = Run({"read", "holding", std::to_string(QUELBY_PEER_SILENT), "1"});
  EXPECT_EQ(timeout.status, ExitTimeout);
  EXPECT_NE(timeout.err.find("Modbus message timeout"), std::string::npos);

  // An invalid reply says why.
  auto wrongUnit = Run({"read", "holding", std::to_string(QUELBY_PEER_WRONG_UNIT), "1"});
  EXPECT_EQ(wrongUnit.status, ExitInvalid);
  EXPECT_EQ(wrongUnit.err,
            "quelby-cli: Invalid response to Modbus message: wrong unit 2 (expected 1)\n");
  // A byte count that does not match the request would show stale values as fresh.
  auto shortCount = Run({"read", "holding", std::to_string(QUELBY_PEER_SHORT_BYTE_COUNT), "4"});
  EXPECT_EQ(shortCount.status, ExitInvalid);
  EXPECT_EQ(shortCount.out, "");
  EXPECT_EQ(shortCount.err,
            "quelby-cli: Invalid response to Modbus message: byte count 7 (expected 8)\n");
  EXPECT_EQ(Run({"read", "holding", std::to_string(QUELBY_PEER_WRONG_TRANSACTION), "1"}).status,
            ExitInvalid);
  EXPECT_EQ(Run({"read", "holding", "0", "126"}).status, ExitRefused);
  EXPECT_EQ(Run({"read", "holding", "0"}).status, ExitUsage);

  // What Modbus forbids is refused with its reason; what it allows goes out.
  auto wrap = Run({"read", "holding", "65535", "10"});
  EXPECT_EQ(wrap.status, ExitRefused);
  EXPECT_NE(wrap.err.find("Request refused: the range goes past address 65535"), std::string::npos)
      << wrap.err;
  EXPECT_EQ(Run({"--unit", "0", "read", "holding", "0", "1"}).status, ExitRefused);
  EXPECT_EQ(Run({"read", "holding", "0", "125"}).status, ExitOk);
  auto coils = Run({"read", "coils", "0", "2000"});
  EXPECT_EQ(coils.status, ExitOk);
  EXPECT_EQ(std::count(coils.out.begin(), coils.out.end(), '\n'), 2000);

  const uint16_t port = peer_->Port();
  peer_->Stop();
  auto refused = RunCommand(
      {QUELBY_CLI, "--tcp", "127.0.0.1:" + std::to_string(port), "read", "holding", "0", "1"},
      10000);
  EXPECT_EQ(refused.status, ExitNoConnection);
  EXPECT_EQ(refused.err, "quelby-cli: No connection to 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused\n");
}

TEST_F(CliRunTest, ValueTheRegisterCannotHoldIsAUsageError) {
  // Without a format the number is decimal and the register ends at 65535.
  auto tooBig = Run({"write-register", "3", "70000"});
  EXPECT_EQ(tooBig.status, ExitUsage);
  EXPECT_NE(tooBig.err.find("'70000' is out of range"), std::string::npos) << tooBig.err;
  // As hex, 10000 is 65536, one more than the register holds, although the same digits would fit
  // as a decimal.
  EXPECT_EQ(Run({"write-register", "3", "10000", "--format", "hex"}).status, ExitUsage);
  // Nothing was written: the register keeps its value.
  EXPECT_EQ(Run({"read", "holding", "3", "1"}).out,
            "3\t" + std::to_string(quelby_peer_holding_register(3)) + "\n");
}

TEST_F(CliRunTest, BroadcastWriteIsSentWithoutWaitingForAReply) {
  // Slaves carry out a broadcast but do not answer it, so a program that waited would end with a
  // timeout here.
  auto broadcast = Run({"--unit", "0", "write-register", "9", "1234"});
  EXPECT_EQ(broadcast.status, ExitOk) << broadcast.err;
  // A second run reads the register as an ordinary unit, to show that the request reached the peer
  // and was carried out.
  EXPECT_EQ(Run({"read", "holding", "9", "1"}).out, "9\t1234\n");
}

TEST_F(CliRunTest, RepeatedRunNamesTheRoundOfEachErrorAndSumsUp) {
  // Rounds are counted from 1 and go on after an error. With each one timed out, the exit status
  // is that of a timeout, and the summary comes after the last round. The interval of 0 leaves the
  // timeouts as the main cost of the test.
  auto silent = Run({"--repeat", "3", "--interval", "0", "read", "holding",
                     std::to_string(QUELBY_PEER_SILENT), "1"});
  EXPECT_EQ(silent.status, ExitTimeout);
  EXPECT_EQ(silent.err,
            "quelby-cli: round 1: Modbus message timeout\n"
            "quelby-cli: round 2: Modbus message timeout\n"
            "quelby-cli: round 3: Modbus message timeout\n"
            "quelby-cli: 3 rounds, 0 ok, 3 timeouts\n");

  auto fine = Run({"--repeat", "2", "--interval", "0", "read", "holding", "0", "1"});
  EXPECT_EQ(fine.status, ExitOk);
  // Good rounds print no line of their own on standard error; the summary is all there is.
  EXPECT_EQ(fine.err, "quelby-cli: 2 rounds, 2 ok\n");
  EXPECT_EQ(Run({"read", "holding", "0", "1"}).err, "") << "one round needs no summary";
}

TEST_F(CliRunTest, StatsSumUpOutcomesAndResponseTimes) {
  struct Case {
    std::string address;
    const char* pattern;  // the last line of stderr
  };
  const std::string millis = "[0-9]+\\.[0-9]{2} ms";
  const std::string times =
      "; response min " + millis + ", mean " + millis + ", p95 " + millis + ", max " + millis;
  // A time is measured when a reply arrives, and an exception is a reply, so the exception case
  // has response times like the good one. A silent slave gives no sample, so its line ends after
  // the count.
  const Case cases[] = {
      {"0", "4 exchanges: 4 ok"},
      {std::to_string(QUELBY_PEER_SILENT), "4 exchanges: 4 timeouts"},
      {std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)), "4 exchanges: 4 × exception 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto result =
        Run({"--repeat", "4", "--interval", "0", "--stats", "read", "holding", c.address, "1"});
    // The lines for each round start with the same prefix, so the search runs from the end to find
    // the summary.
    const std::string last = result.err.substr(result.err.rfind("quelby-cli: "));
    const bool timed = c.address != std::to_string(QUELBY_PEER_SILENT);
    // The whole line must match, so response times after the silent case would fail as surely as
    // none after the other two.
    EXPECT_TRUE(std::regex_match(
        last, std::regex(std::string("quelby-cli: ") + c.pattern + (timed ? times : "") + "\n")))
        << result.err;
  }
  // The delay shows in the times: a 50 ms reply cannot have a mean below that.
  auto slow = Run({"--repeat", "2", "--interval", "0", "--stats", "read", "holding",
                   std::to_string(QUELBY_PEER_DELAY_ADDRESS(50)), "1"});
  std::smatch mean;
  ASSERT_TRUE(std::regex_search(slow.err, mean, std::regex("mean ([0-9]+)\\.")));
  // The pattern catches the digits before the point, so the mean is compared in whole
  // milliseconds, rounded down: 50.90 counts as 50 and passes.
  EXPECT_GE(std::stoi(mean[1]), 50);
  EXPECT_EQ(Run({"--repeat", "2", "--interval", "0", "read", "holding", "0", "1"}).err,
            "quelby-cli: 2 rounds, 2 ok\n")
      << "no statistics unless asked for";
}

TEST_F(CliRunTest, RepeatAndLog) {
  // The process number in the name keeps test programs that run at the same time out of each
  // other's log.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quelby-cli-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "traffic.log").string();
  auto result =
      Run({"--repeat", "2", "--interval", "10", "--log", log, "read", "holding", "0", "1"});
  ASSERT_EQ(result.status, ExitOk) << result.err;
  EXPECT_EQ(result.out, "0\t3\n0\t3\n");
  // Opened as binary so that the \r\n at the end of each log line is compared as written.
  std::ifstream in(log, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  // Transaction 0, protocol 0, six bytes to follow, then unit 1, function 3, address 0 and one
  // register. The reply below has five bytes to follow: unit, function, a byte count of 2 and the
  // value 3, the same 3 that standard output shows.
  const std::string tx =
      "<tx>0x00 0x00 0x00 0x00 0x00 0x06 0x01 0x03 0x00 0x00 0x00 0x01 </tx>\r\n";
  const std::string rx = "<rx>0x00 0x00 0x00 0x00 0x00 0x05 0x01 0x03 0x02 0x00 0x03 </rx>\r\n";
  // Two rounds give the same two lines twice, so the transaction number is 0 in both and each
  // reply stands right behind its request.
  EXPECT_EQ(content, tx + rx + tx + rx);
  std::filesystem::remove_all(dir);
}

// Each later kind of link, against the peer that speaks it, with its frames in the log.
TEST(CliLinkTest, ReadsOverEveryLaterKindOfLink) {
  struct Case {
    const char* option;
    test::PeerWire wire;
    const char* firstSent;  // the log line's first bytes
  };
  // All four send function 4, address 7, two registers, and differ in the wrapping. ASCII starts
  // with a colon and sends each byte as two characters, so 01 04 becomes 30 31 30 34. UDP has the
  // TCP header, here with transaction 1. The two RTU kinds have no header and start with the unit.
  const Case cases[] = {
      {"--ascii", test::PeerWire::Ascii, "<tx>0x3A 0x30 0x31 0x30 0x34 "},  // ":0104"
      {"--rtu-over-tcp", test::PeerWire::RtuOverTcp, "<tx>0x01 0x04 0x00 0x07 0x00 0x02 "},
      {"--udp", test::PeerWire::Udp, "<tx>0x00 0x01 0x00 0x00 0x00 0x06 0x01 0x04 "},
      {"--rtu-over-udp", test::PeerWire::RtuOverUdp, "<tx>0x01 0x04 0x00 0x07 0x00 0x02 "},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("quelby-cli-links-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Declared before the peer so that it is destroyed after it: the peer uses the slave end until
    // it goes.
    std::unique_ptr<test::PtyPair> pty;
    std::unique_ptr<test::TestPeer> peer;
    std::string where;
    // ASCII is the one serial kind here, so it needs a terminal pair, with the peer on one end and
    // the program on the other. The rest need a port on this machine.
    if (c.wire == test::PeerWire::Ascii) {
      pty = std::make_unique<test::PtyPair>();
      peer = test::TestPeer::Start(c.wire, pty->SlavePath());
      where = pty->MasterPath();
    } else {
      peer = test::TestPeer::Start(c.wire);
      where = "127.0.0.1:" + std::to_string(peer->Port());
    }
    // All cases write to the same path, and the check below wants this case's frame at the very
    // start, so it also relies on each run beginning the file anew.
    const std::string log = (dir / "traffic.log").string();
    auto result = RunCommand({QUELBY_CLI, c.option, where, "--timeout", "300", "--log", log, "read",
                              "input-registers", "7", "2"},
                             10000);
    ASSERT_EQ(result.status, ExitOk) << result.err;
    EXPECT_EQ(result.out, InputRegisterLines(7, 2));
    std::ifstream in(log, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.rfind(c.firstSent, 0), 0u) << content;
    EXPECT_NE(content.find("<rx>"), std::string::npos) << content;

    // An exception has to be told from a broken reply in each wrapping, so every kind of link is
    // tried with one as well.
    auto exception = RunCommand({QUELBY_CLI, c.option, where, "--timeout", "300", "read", "holding",
                                 std::to_string(QUELBY_PEER_EXCEPTION_ADDRESS(2)), "1"},
                                10000);
    EXPECT_EQ(exception.status, ExitException) << exception.err;
  }
  std::filesystem::remove_all(dir);
}

// A UDP slave whose port is closed answers with ICMP port unreachable: no connection, told at
// once, not a timeout. A later round tries again and still finds none.
TEST(CliLinkTest, ClosedUdpPortIsNoConnection) {
  for (const auto& [option, wire] : {std::pair{"--udp", test::PeerWire::Udp},
                                     std::pair{"--rtu-over-udp", test::PeerWire::RtuOverUdp}}) {
    SCOPED_TRACE(option);
    auto peer = test::TestPeer::Start(wire);
    const std::string where = "127.0.0.1:" + std::to_string(peer->Port());
    peer->Stop();
    auto result = RunCommand({QUELBY_CLI, option, where, "--timeout", "30000", "--repeat", "2",
                              "--interval", "0", "read", "holding", "0", "1"},
                             20000);
    EXPECT_EQ(result.status, ExitNoConnection) << result.err;
    EXPECT_NE(result.err.find("round 2: No connection to " + where + ": Connection refused\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("2 rounds, 0 ok, 2 without connection"), std::string::npos)
        << result.err;
  }
}

TEST(CliRtuTest, ReadsOverASerialLine) {
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  auto result = RunCommand({QUELBY_CLI, "--rtu", pty.MasterPath(), "--baud", "115200", "read",
                            "input-registers", "7", "2"},
                           10000);
  ASSERT_EQ(result.status, ExitOk) << result.err;
  // The same lines as over the network links: what is printed does not depend on the link.
  EXPECT_EQ(result.out, InputRegisterLines(7, 2));

  // The path has an ending added, so there is no such device and opening fails before anything is
  // sent. That counts as no connection, as a refused TCP connection does.
  auto missing = RunCommand(
      {QUELBY_CLI, "--rtu", pty.MasterPath() + "-missing", "read", "holding", "0", "1"}, 10000);
  EXPECT_EQ(missing.status, ExitNoConnection);
  EXPECT_NE(missing.err.find("Port opening error!"), std::string::npos);
  // The reason follows, in words.
  EXPECT_NE(missing.err.find("quelby-cli: " + pty.MasterPath() + "-missing does not exist."),
            std::string::npos)
      << missing.err;
}

// --version and --help answer before anything else is looked at, even a bad command line.
TEST(CliRunInfoTest, VersionAndHelp) {
  // nothing is no table, and the address and count are absent, yet the status must be that of
  // success.
  auto version = RunCommand({QUELBY_CLI, "read", "nothing", "--version"}, 10000);
  EXPECT_EQ(version.status, ExitOk) << version.err;
  EXPECT_EQ(version.out, std::string("quelby-cli ") + ProgramVersion + "\n");
  auto help = RunCommand({QUELBY_CLI, "--help"}, 10000);
  EXPECT_EQ(help.status, ExitOk);
  EXPECT_NE(help.out.find("  --version "), std::string::npos);
}

TEST(CliRtuTest, LateReplyOfOneRunDoesNotAnswerTheNext) {
  // The slave answers 150 ms after the timeout: the first run times out, and the next run's
  // request, sent at once, must not get that reply (the values of addresses 0..9) as its own.
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  const std::vector<std::string> line = {QUELBY_CLI, "--rtu", pty.MasterPath(), "--timeout", "300"};
  // Both runs get the same device and timeout, each in a process of its own, so nothing the first
  // one knows about the late reply can help the second.
  auto withLine = [&](std::vector<std::string> args) {
    args.insert(args.begin(), line.begin(), line.end());
    return RunCommand(args, 10000);
  };
  // 450 ms is the timeout of 300 plus 150, so the reply is still to come when this run ends.
  auto late = withLine({"read", "holding", std::to_string(QUELBY_PEER_DELAY_ADDRESS(450)), "10"});
  EXPECT_EQ(late.status, ExitTimeout);
  // Asks for another address and another count than the first run, so a late reply taken as its
  // own would show in the status or in the values.
  auto next = withLine({"read", "holding", "50", "2"});
  ASSERT_EQ(next.status, ExitOk) << next.err;
  EXPECT_EQ(next.out, "50\t" + std::to_string(quelby_peer_holding_register(50)) + "\n51\t" +
                          std::to_string(quelby_peer_holding_register(51)) + "\n");
}

TEST(CliRtuTest, VanishedDeviceEndsWithNoConnection) {
  test::PtyPair pty;
  auto peer = test::TestPeer::StartRtu(pty.SlavePath());
  test::CommandResult result;
  // RunCommand returns only when the program has ended, so it runs in a thread while this one
  // pulls the device.
  std::thread run([&] {
    result = RunCommand({QUELBY_CLI, "--rtu", pty.MasterPath(), "--timeout", "200", "--repeat",
                         "30", "--interval", "50", "read", "holding", "0", "1"},
                        20000);
  });
  // The 29 pauses of 50 ms between 30 rounds take 1450 ms by themselves, so after 400 ms the
  // program is still in the middle of its rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  pty.Unplug();
  // The thread writes `result`, so it may be read only after the join.
  run.join();
  EXPECT_EQ(result.status, ExitNoConnection);
  EXPECT_NE(result.err.find(": Serial port " + pty.MasterPath() + " is gone\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("timeout"), std::string::npos) << "a vanished device is no timeout";
  // The summary counts the rounds after the loss under a heading of their own, so the exit status
  // and the tally tell the same story.
  EXPECT_NE(result.err.find(" without connection\n"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quelby::cli
