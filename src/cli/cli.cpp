#include "cli/cli.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>

#include "modbus/codec.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_client.h"
#include "modbus/transaction.h"
#include "modbus/write_values.h"
#include "platform/textconv.h"
#include "platform/version.h"
#include "traffic/exchange_stats.h"
#include "traffic/transmission_log_writer.h"

namespace quelby::cli {

namespace {

// Room for the largest read the protocol allows.
constexpr std::size_t PollValues = MaxReadBits;

struct NameValue {
  const char* name;
  int value;
};

constexpr NameValue Tables[] = {
    {"coils", 1}, {"inputs", 2}, {"holding", 3}, {"input-registers", 4}};
constexpr NameValue Formats[] = {
    {"decimal", int(DisplayFormat::Decimal)}, {"integer", int(DisplayFormat::Integer)},
    {"hex", int(DisplayFormat::Hexadecimal)}, {"binary", int(DisplayFormat::Binary)},
    {"float", int(DisplayFormat::Float)},     {"swfloat", int(DisplayFormat::SwFloat)},
    {"double", int(DisplayFormat::Double)},   {"swdouble", int(DisplayFormat::SwDouble)}};
constexpr NameValue AsciiModes[] = {{"1", int(AsciiMode::OneChar)},
                                    {"2", int(AsciiMode::TwoChar)},
                                    {"2sw", int(AsciiMode::TwoCharSwapped)}};
constexpr NameValue Parities[] = {{"NONE", 0}, {"ODD", 1}, {"EVEN", 2}, {"MARK", 3}, {"SPACE", 4}};
constexpr NameValue StopBitTexts[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};

template <std::size_t N>
std::optional<int> Lookup(const NameValue (&table)[N], const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int32_t Number(const std::string& what, const std::string& text, int32_t min, int32_t max) {
  const std::optional<int32_t> value = TryStrToInt(text);
  if (!value || *value < min || *value > max) {
    throw UsageError(what + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return *value;
}

// HOST, HOST:PORT, [IPV6]:PORT, or a bare IPv6 address.
void SplitHostPort(const std::string& text, Options& options) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw UsageError("missing ']' in '" + text + "'");
    options.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw UsageError("bad address '" + text + "'");
      options.port = text.substr(close + 2);
    }
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    options.host = text.substr(0, colon);
    options.port = text.substr(colon + 1);
  } else {
    options.host = text;
  }
  if (options.host.empty()) throw UsageError("no host in '" + text + "'");
  Number("the TCP port", options.port, 1, 65535);
}

// "-" and a digit, a point or "$" starts a negative number ("-1.5", "-$FF", a 64-bit one), not an
// option.
bool IsOption(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '-') return false;
  const char next = arg[1];
  return !((next >= '0' && next <= '9') || next == '.' || next == '$');
}

Options Parse(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  bool formatGiven = false;
  std::optional<WordOrder> order;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--tcp") {
      options.tcp = true;
      SplitHostPort(next(), options);
    } else if (arg == "--rtu") {
      options.tcp = false;
      options.device = next();
    } else if (arg == "--baud") {
      options.baud = next();
      if (!IsSupportedBitrate(Number("--baud", options.baud, 1, 4000000))) {
        throw UsageError("--baud " + options.baud +
                         " is not a rate a serial port can be set to (e.g. 9600, 19200, 115200)");
      }
    } else if (arg == "--parity") {
      options.parity = next();
      if (!Lookup(Parities, options.parity))
        throw UsageError("unknown parity '" + options.parity + "'");
    } else if (arg == "--stop-bits") {
      options.stopBits = next();
      if (!Lookup(StopBitTexts, options.stopBits)) {
        throw UsageError("stop bits must be 1, 1.5 or 2, not '" + options.stopBits + "'");
      }
    } else if (arg == "--unit") {
      options.unit = static_cast<uint8_t>(Number("--unit", next(), 0, 255));
    } else if (arg == "--timeout") {
      options.timeoutMs = Number("--timeout", next(), 1, 600000);
    } else if (arg == "--guard-time") {
      options.guardTimeMs = Number("--guard-time", next(), 0, 600000);
    } else if (arg == "--log") {
      options.logFile = next();
    } else if (arg == "--log-size-limit") {
      options.logSizeLimitMb = Number("--log-size-limit", next(), 0, 1000000);
    } else if (arg == "--repeat") {
      options.repeat = Number("--repeat", next(), 1, 1000000000);
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--interval") {
      options.intervalMs = Number("--interval", next(), 0, 86400000);
    } else if (arg == "--format") {
      const std::string& name = next();
      if (const auto format = Lookup(Formats, name)) {
        options.format = static_cast<DisplayFormat>(*format);
        options.number.reset();
      } else if (const std::optional<NumberType> type = ParseNumberType(name)) {
        options.format = DisplayFormat::Decimal;
        options.number = NumberFormat{*type, order.value_or(WordOrder::ABCD)};
      } else {
        throw UsageError("unknown format '" + name + "'");
      }
      formatGiven = true;
    } else if (arg == "--order") {
      const std::string& name = next();
      order = ParseWordOrder(name);
      if (!order) throw UsageError("--order must be ABCD, CDAB, BADC or DCBA, not '" + name + "'");
      if (options.number) options.number->Order = *order;
    } else if (arg == "--ascii") {
      const std::string& name = next();
      const auto mode = Lookup(AsciiModes, name);
      if (!mode) throw UsageError("--ascii must be 1, 2 or 2sw, not '" + name + "'");
      options.ascii = static_cast<AsciiMode>(*mode);
    } else if (IsOption(arg)) {
      throw UsageError("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (options.help || options.version) return options;
  if (positional.empty()) throw UsageError("no command given");
  if (order && !options.number) {
    throw UsageError(
        "--order goes with --format int16, uint16, int32, uint32, int64, uint64, "
        "float32 or float64");
  }

  const std::string& command = positional[0];
  auto expect = [&](std::size_t n) {
    if (positional.size() != n) throw UsageError("wrong number of arguments for " + command);
  };
  if (command == "read") {
    expect(4);
    const auto table = Lookup(Tables, positional[1]);
    if (!table) throw UsageError("unknown table '" + positional[1] + "'");
    options.command = Command::Read;
    options.function = static_cast<uint8_t>(*table);
    options.address = static_cast<uint16_t>(Number("the address", positional[2], 0, 65535));
    options.count = static_cast<uint16_t>(Number("the count", positional[3], 1, 65535));
    if (options.number) {
      const std::string type = NumberTypeName(options.number->Type);
      if (options.function < 3) throw UsageError("--format " + type + " reads registers");
      const int width = RegisterCount(options.number->Type);
      if (options.count % width != 0) {
        throw UsageError(type + " values take " + std::to_string(width) +
                         " registers: the count must be a multiple of " + std::to_string(width));
      }
    }
  } else if (command == "write-coil") {
    expect(3);
    options.command = Command::WriteCoil;
    options.function = 5;
    options.address = static_cast<uint16_t>(Number("the address", positional[1], 0, 65535));
    options.value = positional[2];
    if (options.value != "on" && options.value != "off") {
      throw UsageError("the coil value must be on or off, not '" + options.value + "'");
    }
  } else if (command == "write-register") {
    expect(3);
    options.command = Command::WriteRegister;
    options.address = static_cast<uint16_t>(Number("the address", positional[1], 0, 65535));
    options.value = positional[2];
    if (formatGiven && !options.number && options.format == DisplayFormat::Binary) {
      throw UsageError("write-register does not take --format binary");
    }
  } else {
    throw UsageError("unknown command '" + command + "'");
  }
  if (!options.tcp && options.device.empty()) throw UsageError("--rtu needs a device");
  return options;
}

}  // namespace

std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string& error) {
  try {
    return Parse(args);
  } catch (const UsageError& e) {
    error = e.what();
    return std::nullopt;
  }
}

const char* HelpText() {
  return R"(Usage: quelby-cli [CONNECTION] COMMAND [OPTIONS]

Runs one Modbus exchange as a master and prints the result.

  --help                   show this help and exit
  --version                show the version number and exit

Connection (Modbus TCP to 127.0.0.1:502 when none is given):
  --tcp HOST[:PORT]        Modbus TCP slave; IPv6 as [ADDRESS]:PORT (port 502 by default)
  --rtu DEVICE             Modbus RTU on a serial device: COM1 (/dev/ttyS0), ttyUSB0, /dev/...
  --baud N                 bit rate (115200)
  --parity P               NONE, ODD, EVEN, MARK or SPACE (NONE)
  --stop-bits S            1, 1.5 (sent as 2) or 2 (1)
  --unit ID                slave (unit) identifier, 0 to 255 (1)
  --timeout MS             reply timeout in milliseconds (1000)
  --guard-time MS          RTU: after a timeout or an invalid reply, the next request waits
                           until the line has been silent this long (the timeout), so a
                           late reply is not taken for its answer; also the pause after a
                           broadcast
  --log FILE               write every frame to FILE, as the transmission log does
  --log-size-limit MB      when FILE reaches MB megabytes it becomes FILE.1 (replacing an
                           older one) and FILE starts again; 0 for no limit (100)
  --repeat N               run the command N times (1); errors then name their round, and
                           a summary of the rounds ends the run
  --interval MS            pause between repeats in milliseconds (1000)
  --stats                  at the end, the outcomes of the exchanges and their response
                           times (min, mean, 95th percentile, max), as the data window's
                           statistics show them, over the last 100000 rounds

Commands:
  read TABLE ADDRESS COUNT [--format F [--order O]] [--ascii A]
      TABLE is coils, inputs, holding or input-registers; ADDRESS counts from 0.
      COUNT is at most 2000 coils or inputs, or 125 registers; the range may not
      go past address 65535. A read from unit 0 is refused: nobody answers it.
      Prints one line per position: its address, a tab, and the text the data
      window shows in format F (decimal, integer, hex, binary, float, swfloat,
      double, swdouble; decimal by default). --ascii 1, 2 or 2sw appends the
      register's bytes as characters to the 16-bit formats. Float formats show
      their value at the first position of each pair or group of four.
      F may also be a number type: int16, uint16 (one register), int32, uint32,
      float32 (two), int64, uint64, float64 (four), in the byte order O:
        ABCD  registers in address order, each high byte first (the default)
        CDAB  registers in reverse order, each high byte first
        BADC  registers in address order, each low byte first
        DCBA  registers in reverse order, each low byte first
      Then one line per value, at the address of its first register; COUNT
      must be a multiple of the registers a value takes.
  write-coil ADDRESS on|off
      Function 5.
  write-register ADDRESS VALUE [--format F [--order O]]
      F is decimal, integer or hex (function 6, one register; a hex VALUE may
      omit its $ or 0x prefix), or float, swfloat, double, swdouble (function
      16, two or four registers; "sw" puts the most significant word first),
      or a number type in byte order O as for read (function 6 for int16 and
      uint16, else 16; an integer VALUE may be hexadecimal, the type's bits).
      A VALUE that does not fit the register(s) is a usage error naming the
      range.
  A write to --unit 0 is a broadcast: it is sent and no reply is awaited.

Numbers may be decimal, or hexadecimal after "$" or "0x".

Exit status:
  0  success                     4  invalid reply, or a serial line that never falls silent
  1  other failure (log file)    5  exception reply (its code and name are printed)
  2  usage error                 6  request refused before sending (too long, out of range,
  3  timeout                        a read from unit 0)
                                 7  port cannot be opened, no connection, or the link was lost
With --repeat, 0 means every exchange succeeded; otherwise the status of the last
one that failed.
)";
}

int StatusOf(int32_t result) {
  if (result == ReplyOk) return ExitOk;
  if (result == ReplyTimeout) return ExitTimeout;
  if (result == ReplyInvalid || result == LineBusy) return ExitInvalid;
  if (IsExceptionResult(result)) return ExitException;
  if (IsRefusedResult(result)) return ExitRefused;
  if (result == LinkDown) return ExitNoConnection;
  return ExitFailure;
}

void RoundTally::Add(int32_t result) {
  ++rounds_;
  Kind kind = Other;
  if (result == ReplyOk) {
    kind = Ok;
  } else if (result == ReplyTimeout) {
    kind = Timeout;
  } else if (result == ReplyInvalid) {
    kind = Invalid;
  } else if (IsExceptionResult(result)) {
    kind = Exception;
  } else if (IsRefusedResult(result)) {
    kind = Refused;
  } else if (result == LinkDown) {
    kind = NoConnection;
  } else if (result == LineBusy) {
    kind = Busy;
  }
  ++counts_[kind];
}

std::string RoundTally::Summary() const {
  struct Name {
    const char* one;
    const char* many;
  };
  static constexpr Name Names[KindCount] = {{"ok", "ok"},
                                            {"timeout", "timeouts"},
                                            {"invalid reply", "invalid replies"},
                                            {"exception", "exceptions"},
                                            {"refused", "refused"},
                                            {"without connection", "without connection"},
                                            {"busy line", "busy line"},
                                            {"other error", "other errors"}};
  std::string text = std::to_string(rounds_) + (rounds_ == 1 ? " round" : " rounds");
  for (int kind = 0; kind < KindCount; ++kind) {
    if (counts_[kind] == 0 && kind != Ok) continue;
    text += ", " + std::to_string(counts_[kind]) + " " +
            (counts_[kind] == 1 ? Names[kind].one : Names[kind].many);
  }
  return text;
}

namespace {

// The transports without a user interface: an open failure is printed, status texts dropped.
// Frames go to the log writer only when there is a log file.
struct Session {
  explicit Session(bool logging) : frameLog(logging ? &log : nullptr) {}
  ~Session() {
    if (logFd >= 0) {
      log.StopLogging();
      CloseLogFile(logFd);
      if (const uint64_t dropped = log.DroppedFrames(); dropped > 0) {
        std::fprintf(stderr, "quelby-cli: %llu frames were not logged: the log fell behind\n",
                     static_cast<unsigned long long>(dropped));
      }
    }
  }

  TrafficCounters counters;
  TransmissionLogWriter log;
  FrameLog* frameLog;
  TransportHooks hooks;
  SerialPort serial{counters, frameLog, hooks};
  TcpClient tcp{counters, frameLog, hooks};
  ModbusMaster master{serial, tcp};
  int logFd = -1;
};

int Connect(const Options& options, Session& session) {
  if (!options.logFile.empty()) {
    session.logFd = CreateLogFile(options.logFile);
    if (session.logFd < 0) {
      std::fprintf(stderr, "quelby-cli: cannot create the log file '%s'\n",
                   options.logFile.c_str());
      return ExitFailure;
    }
    session.log.SetLogFile(session.logFd, options.logFile,
                           uint64_t(options.logSizeLimitMb) * 1024 * 1024);
    session.log.StartLogging();
  }
  session.master.GuardTime = options.guardTimeMs;
  if (options.tcp) {
    session.master.ProtocolMode = ModbusTcp;
    session.tcp.RemoteHost = options.host;
    session.tcp.RemotePort = options.port;
    session.tcp.Timeout = options.timeoutMs;
    // A failure is not final: the exchange reports it (LinkDown, with the reason) and later
    // rounds of a repeated command try again.
    session.tcp.Connect();
    return ExitOk;
  }
  session.master.ProtocolMode = ModbusRtu;
  SerialSettings settings;
  settings.PortName = PortDevicePath(options.device);
  settings.Bitrate = BitrateFromText(options.baud);
  settings.Parity = ParityFromText(options.parity);
  settings.StopBits = StopBitsFromText(options.stopBits);
  settings.Timeout = options.timeoutMs;
  session.hooks.ShowOpenError = [&session, port = settings.PortName](std::string_view message) {
    std::fprintf(stderr, "quelby-cli: %.*s (%s)\nquelby-cli: %s\n", int(message.size()),
                 message.data(), port.c_str(), session.serial.OpenFailureText().c_str());
  };
  return session.serial.OpenSerialPort(settings) == 0 ? ExitOk : ExitNoConnection;
}

// `micros`: how long the exchange took.
int32_t RunOnce(const Options& options, Session& session, std::array<uint16_t, PollValues>& values,
                const RegisterWrite& write, int64_t& micros) {
  const auto start = std::chrono::steady_clock::now();
  const auto timed = [&](int32_t result) {
    micros = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    return result;
  };
  switch (options.command) {
    case Command::Read: {
      const int32_t result = timed(session.master.ModbusTransaction(
          options.function, options.unit, options.address, options.count, values));
      if (result == ReplyOk) {
        const std::span<const uint16_t> polled(values.data(), options.count);
        // A number type: one line per value, at the address of its first register.
        const uint32_t step = options.number ? RegisterCount(options.number->Type) : 1;
        for (uint32_t i = 0; i < options.count; i += step) {
          std::string text;
          if (!options.number) {
            text = CellText(polled, i, options.format, options.ascii, '.');
          } else if (const std::optional<NumberValue> value =
                         DecodeNumber(polled, i, *options.number)) {
            text = NumberText(*value, '.');
            if (step == 1) text += AsciiSuffix(polled[i], options.ascii);
          }
          std::printf("%u\t%s\n", static_cast<unsigned>((options.address + i) & 0xFFFF),
                      text.c_str());
        }
        std::fflush(stdout);
      }
      return result;
    }
    case Command::WriteCoil: {
      uint16_t value = options.value == "on" ? 1 : 0;
      return timed(session.master.ModbusTransaction(5, options.unit, options.address, 1,
                                                    std::span(&value, 1)));
    }
    case Command::WriteRegister: {
      std::array<uint16_t, 4> words = write.Values;
      return timed(session.master.ModbusTransaction(write.Function, options.unit, options.address,
                                                    write.Count, words));
    }
  }
  return RequestUnsupported;
}

}  // namespace

int RunCli(int argc, char** argv) {
  std::string error;
  const std::optional<Options> parsed =
      ParseArgs(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!parsed) {
    std::fprintf(stderr, "quelby-cli: %s\nTry 'quelby-cli --help'.\n", error.c_str());
    return ExitUsage;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return ExitOk;
  }
  if (options.version) {
    std::printf("quelby-cli %s\n", ProgramVersion);
    return ExitOk;
  }

  RegisterWrite write;
  if (options.command == Command::WriteRegister) {
    try {
      write = options.number ? EncodeNumber(options.value, *options.number, '.')
                             : EncodeRegisterWrite(options.value, options.format, '.');
    } catch (const ValueRangeError& error) {
      std::fprintf(stderr, "quelby-cli: %s\n", error.what());
      return ExitUsage;
    } catch (const ConversionError&) {
      std::fprintf(stderr, "quelby-cli: '%s' is not a valid value for this format\n",
                   options.value.c_str());
      return ExitUsage;
    }
  }

  Session session(!options.logFile.empty());
  if (const int status = Connect(options, session); status != ExitOk) return status;

  std::array<uint16_t, PollValues> values{};
  int status = ExitOk;
  RoundTally tally;
  ExchangeStatistics statistics(options.stats ? std::min(options.repeat, 100000) : 1);
  const bool repeated = options.repeat > 1;
  for (int32_t round = 1; round <= options.repeat; ++round) {
    if (round > 1) std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
    int64_t micros = 0;
    const int32_t result = RunOnce(options, session, values, write, micros);
    tally.Add(result);
    if (options.stats) statistics.AddResult(result, micros);
    if (result != ReplyOk) {
      const std::string text = session.master.ErrorText(result);
      if (repeated) {
        std::fprintf(stderr, "quelby-cli: round %d: %s\n", round, text.c_str());
      } else {
        std::fprintf(stderr, "quelby-cli: %s\n", text.c_str());
      }
      status = StatusOf(result);
    }
  }
  // A reply still on its way down the line must not answer whoever uses it next.
  session.master.Settle();
  if (repeated) std::fprintf(stderr, "quelby-cli: %s\n", tally.Summary().c_str());
  if (options.stats) {
    std::fprintf(stderr, "quelby-cli: %s\n", statistics.SummaryText('.').c_str());
  }
  return status;
}

}  // namespace quelby::cli
