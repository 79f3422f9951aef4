// quelby-cli: Modbus exchanges from the shell, over the same core as the application: one read or
// write (or a repeated one), the polls of saved data windows (`run`), and the demo device served
// as a slave (`serve`). Exit statuses are distinct per outcome so scripts can branch on them.
//
// The parts: cli_options.cpp (the one option table, parsing, help), cli.cpp (read and write),
// cli_output.* (text, CSV and JSON rows), cli_session.* (the connection with its log and
// capture), cli_run.cpp, cli_serve.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_scan.h"
#include "protocol/value_codec.h"
#include "protocol/value_format.h"
#include "workspace/window_format.h"

namespace quelby::cli {

enum ExitStatus : int {
  ExitOk = 0,
  ExitFailure = 1,  // anything else, e.g. the log file cannot be created
  ExitUsage = 2,
  ExitTimeout = 3,
  ExitInvalid = 4,
  ExitException = 5,
  ExitRefused = 6,
  ExitNoConnection = 7,  // the port cannot be opened, no connection, or the link was lost
  ExitNoDevice = 8,      // scan: no slave answered
  ExitTls = 9,           // the TLS handshake failed (Modbus TCP Security), or our key is locked
};

enum class Command { Read, WriteCoil, WriteRegister, Serve, Run, Scan, Function };

// The subcommands that speak one function each (Command::Function).
enum class Verb {
  WriteCoils,      // 15
  WriteRegisters,  // 16
  MaskWrite,       // 22
  ReadWrite,       // 23
  Diagnostics,     // 8
  EventCounter,    // 11
  EventLog,        // 12
  ReportId,        // 17
  DeviceId,        // 43/14
  ReadFile,        // 20
  WriteFile,       // 21
  Fifo,            // 24
  Raw,             // any PDU
};

// One sub-request of a file record read or write: `count` registers from `record` of `file`,
// or the `values` written there.
struct FileRecords {
  uint16_t file = 0;
  uint16_t record = 0;
  uint16_t count = 0;
  std::vector<uint16_t> values;
};

// A diagnostics sub-function: its name on the command line and its number.
struct DiagnosticsName {
  const char* name;
  uint16_t number;
};
// Every sub-function a master sends, in number order.
std::span<const DiagnosticsName> DiagnosticsNames();

// What a function subcommand asks for.
struct FunctionArgs {
  Verb verb = Verb::Raw;
  std::string written;          // the written values as given, space-separated
  std::vector<uint16_t> words;  // registers written (16, 23), coils 0 or 1 (15)
  uint16_t writeAddress = 0;    // read-write's
  uint16_t andMask = 0xFFFF;
  uint16_t orMask = 0;
  uint16_t subFunction = 0;  // diagnostics
  uint16_t data = 0;         // diagnostics' data field
  uint8_t deviceIdCode = 1;  // 1 basic, 2 regular, 3 extended, 4 one object
  uint8_t objectId = 0;
  std::vector<FileRecords> records;
  std::vector<uint8_t> pdu;  // raw
};

enum class OutputFormat { Text, Csv, Json };

// What `serve` runs for the link option given: a Modbus TCP server, one behind TLS (Modbus/TCP
// Security) or an RTU slave on a line.
enum class Server { None, Tcp, Tls, Rtu };

struct Options {
  bool help = false;
  bool version = false;
  // Connection: the kind of link (a LinkKind's id) and its settings.
  std::string link = "ModbusTCP";
  bool linkGiven = false;        // an option chose the link (else `run` reads the settings file)
  std::string linkAddress;       // the link option's value as given
  Server server = Server::None;  // what the link option given serves as
  std::string host = "127.0.0.1";
  std::string port = "502";
  // Modbus TCP Security (--tls): our certificate and key, whom we trust, whom we expect.
  std::string tlsCert, tlsKey, tlsCa, tlsServerName, tlsPin;
  std::string keyPassFile;  // the key's passphrase, on its first line
  std::string device;
  std::string baud = "115200";
  std::string parity = "NONE";
  std::string stopBits = "1";
  int32_t dataBits = 8;
  int32_t charTimeoutMs = 1000;  // Modbus ASCII's inter-character timeout
  uint8_t unit = 1;
  bool unitGiven = false;
  int32_t timeoutMs = 1000;
  bool timeoutGiven = false;
  int32_t sendPauseMs = 1;   // after each request on a network link
  int32_t guardTimeMs = -1;  // silence after a bad RTU or ASCII exchange; -1: the timeout
  std::string logFile;
  int32_t logSizeLimitMb = 100;  // 0: no limit
  int32_t repeat = 1;
  int32_t intervalMs = 1000;
  bool intervalGiven = false;
  bool stats = false;  // response times and outcomes at the end of the run
  OutputFormat output = OutputFormat::Text;
  std::string pcapFile;            // every frame as a capture file
  bool verbose = false;            // serve: one line per request
  int32_t idleTimeoutS = 5;        // serve: a client stalled this long is closed; 0: never
  int32_t maxClients = 100;        // serve: connected at once; more are refused
  std::string rolesFile;           // serve --tls: what each client's role may do
  int32_t pollCount = 0;           // run: polls per window; 0: until stopped
  int64_t durationMs = 0;          // run: how long; 0: until stopped
  std::vector<std::string> files;  // run: window and window set files
  // Command.
  Command command = Command::Read;
  uint8_t function = 3;
  uint16_t address = 0;
  uint16_t count = 1;
  std::string value;  // write-register's text, write-coil's on/off
  DisplayFormat format = DisplayFormat::Decimal;
  // --format with a number type (and --order): holds over `format` when set.
  std::optional<NumberFormat> number;
  std::optional<WordOrder> order;  // --order, wherever it stood
  AsciiMode ascii = AsciiMode::Off;
  ScanOptions scan;
  FunctionArgs call;      // Command::Function
  std::string setBits;    // mask-write's --set-bits
  std::string clearBits;  // and --clear-bits
};

// A wrong argument; its text is the message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. On a usage error returns nullopt and sets
// `error` to the message.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string& error);

std::string HelpText();

// A register VALUE in the format of --format and --order: the function (6 or 16) and the
// registers. Throws UsageError naming the range, or for a text that is no such value.
RegisterWrite EncodeRegisterValue(const Options& options, const std::string& text);

// The exit status of a transaction result.
int StatusOf(int32_t result);

// The outcomes of the rounds of a repeated command, counted by kind.
class RoundTally {
 public:
  void Add(int32_t result);
  // "10 rounds, 8 ok, 1 timeout, 1 invalid reply": every kind that occurred, in a fixed order
  // (ok first, even when 0).
  std::string Summary() const;

 private:
  enum Kind { Ok, Timeout, Invalid, Exception, Refused, NoConnection, Busy, Other, KindCount };
  int64_t rounds_ = 0;
  std::array<int64_t, KindCount> counts_{};
};

// The format read shows its values in: --format and --order.
WindowFormat FormatOf(const Options& options);

int RunCli(int argc, char** argv);

// The commands of their own files; each returns the exit status.
int Serve(const Options& options);
int RunWindows(const Options& options);

}  // namespace quelby::cli
