#include <algorithm>
#include <stdexcept>

#include "cli/cli.h"
#include "platform/textconv.h"
#include "protocol/codec.h"
#include "transport/connection_settings.h"
#include "transport/link_kinds.h"
#include "transport/serial_link.h"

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
constexpr NameValue Outputs[] = {{"text", int(OutputFormat::Text)},
                                 {"csv", int(OutputFormat::Csv)},
                                 {"json", int(OutputFormat::Json)}};

template <std::size_t N>
std::optional<int> Lookup(const NameValue (&table)[N], const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

int32_t Number(const std::string& what, const std::string& text, int32_t min, int32_t max) {
  const std::optional<int32_t> value = TryStrToInt(text);
  if (!value || *value < min || *value > max) {
    throw UsageError(what + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return *value;
}

// HOST, HOST:PORT, [IPV6]:PORT, or a bare IPv6 address.
void SplitHostPort(const std::string& text, Options& options, int32_t lowestPort = 1) {
  options.port = "502";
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
  Number("the port", options.port, lowestPort, 65535);
}

// Where serve listens: PORT alone on 127.0.0.1, or HOST:PORT ([IPV6]:PORT); port 0 lets the
// system choose.
void ServeAddress(Options& options) {
  const std::string& text = options.linkAddress;
  if (text.find(':') == std::string::npos && text.find('[') == std::string::npos) {
    options.host = "127.0.0.1";
    options.port = text;
  } else {
    SplitHostPort(text, options, 0);
  }
  Number("the port", options.port, 0, 65535);
}

void SetDevice(Options& o, const std::string& value) { o.device = value; }
void SetHostPort(Options& o, const std::string& value) { SplitHostPort(value, o); }

// "-" and a digit, a point or "$" starts a negative number ("-1.5", "-$FF", a 64-bit one), not an
// option.
bool IsOption(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '-') return false;
  const char next = arg[1];
  return !((next >= '0' && next <= '9') || next == '.' || next == '$');
}

// One option: its name, the name of its value (none for a flag), its help line and what it sets.
// An option with `link` chooses that kind of link (a LinkKind's id), then sets its address;
// `serves` is what `serve` runs with it.
struct Option {
  const char* name;
  const char* value;
  const char* help;
  void (*apply)(Options& options, const std::string& value);
  const char* link = nullptr;
  Server serves = Server::None;
};

// Every option but --help, in the order the help lists them.
const Option OptionTable[] = {
    {"--version", nullptr, nullptr, [](Options& o, const std::string&) { o.version = true; }},
    {"--tcp", "HOST[:PORT]",
     "Modbus TCP slave; IPv6 as [ADDRESS]:PORT (port 502 by\n"
     "default)",
     SetHostPort, "ModbusTCP", Server::Tcp},
    {"--rtu", "DEVICE",
     "Modbus RTU on a serial device: COM1 (/dev/ttyS0),\n"
     "ttyUSB0, /dev/...",
     SetDevice, "ModbusRTU", Server::Rtu},
    {"--ascii", "DEVICE",
     "Modbus ASCII on a serial device (--ascii 1, 2 or 2sw\n"
     "is --chars)",
     SetDevice, "ModbusASCII"},
    {"--rtu-over-tcp", "HOST[:PORT]", "Modbus RTU frames over TCP (a serial gateway)", SetHostPort,
     "ModbusRTUoverTCP"},
    {"--udp", "HOST[:PORT]", "Modbus UDP slave", SetHostPort, "ModbusUDP"},
    {"--rtu-over-udp", "HOST[:PORT]", "Modbus RTU frames over UDP", SetHostPort,
     "ModbusRTUoverUDP"},
    {"--demo", nullptr, "the demo device inside the program (no slave)",
     [](Options&, const std::string&) {}, "Demo"},
    {"--baud", "N", "bit rate (115200)",
     [](Options& o, const std::string& v) {
       o.baud = v;
       if (!IsSupportedBitrate(Number("--baud", v, 1, 4000000))) {
         throw UsageError("--baud " + v +
                          " is not a rate a serial port can be set to (e.g. 9600, 19200, 115200)");
       }
     }},
    {"--parity", "P", "NONE, ODD, EVEN, MARK or SPACE (NONE)",
     [](Options& o, const std::string& v) {
       o.parity = v;
       if (!Lookup(Parities, v)) throw UsageError("unknown parity '" + v + "'");
     }},
    {"--stop-bits", "S", "1, 1.5 (sent as 2) or 2 (1)",
     [](Options& o, const std::string& v) {
       o.stopBits = v;
       if (!Lookup(StopBitTexts, v)) {
         throw UsageError("stop bits must be 1, 1.5 or 2, not '" + v + "'");
       }
     }},
    {"--data-bits", "7|8", "Modbus ASCII: data bits (8)",
     [](Options& o, const std::string& v) {
       o.dataBits = DataBitsFromText(v);
       if (o.dataBits < 0) throw UsageError("data bits must be 7 or 8, not '" + v + "'");
     }},
    {"--char-timeout", "MS",
     "Modbus ASCII: a silence within a frame that ends it,\n"
     "in milliseconds (1000)",
     [](Options& o, const std::string& v) {
       o.charTimeoutMs = Number("--char-timeout", v, 0, 600000);
     }},
    {"--unit", "ID",
     "slave (unit) identifier, 0 to 255 (1); serve:\n"
     "the only unit answered (every one)",
     [](Options& o, const std::string& v) {
       o.unit = static_cast<uint8_t>(Number("--unit", v, 0, 255));
       o.unitGiven = true;
     }},
    {"--timeout", "MS", "reply timeout in milliseconds (1000; scan: 100 a probe)",
     [](Options& o, const std::string& v) {
       o.timeoutMs = Number("--timeout", v, 1, 600000);
       o.timeoutGiven = true;
     }},
    {"--send-pause", "MS",
     "network links: pause after each request before its\n"
     "reply is read, in milliseconds; 0 for none, to\n"
     "load-test a slave (1)",
     [](Options& o, const std::string& v) { o.sendPauseMs = Number("--send-pause", v, 0, 60000); }},
    {"--guard-time", "MS",
     "RTU and ASCII: after a timeout or an invalid reply,\n"
     "the next request waits until the line has been silent\n"
     "this long (the timeout), so a late reply is not taken\n"
     "for its answer; also the pause after a broadcast",
     [](Options& o, const std::string& v) {
       o.guardTimeMs = Number("--guard-time", v, 0, 600000);
     }},
    {"--log", "FILE", "write every frame to FILE, as the transmission log does",
     [](Options& o, const std::string& v) { o.logFile = v; }},
    {"--log-size-limit", "MB",
     "when FILE reaches MB megabytes it becomes FILE.1\n"
     "(replacing an older one) and FILE starts again; 0 for\n"
     "no limit (100)",
     [](Options& o, const std::string& v) {
       o.logSizeLimitMb = Number("--log-size-limit", v, 0, 1000000);
     }},
    {"--repeat", "N",
     "run the command N times (1); errors then name their\n"
     "round, and a summary of the rounds ends the run",
     [](Options& o, const std::string& v) { o.repeat = Number("--repeat", v, 1, 1000000000); }},
    {"--interval", "MS",
     "pause between repeats in milliseconds (1000);\n"
     "run: the scan rate, the pause after each round",
     [](Options& o, const std::string& v) {
       o.intervalMs = Number("--interval", v, 0, 86400000);
       o.intervalGiven = true;
     }},
    {"--stats", nullptr,
     "at the end, the outcomes of the exchanges and their response times (min, mean,\n"
     "95th percentile, max), as the data window's statistics show them, over the\n"
     "last 100000 rounds",
     [](Options& o, const std::string&) { o.stats = true; }},
    {"--units", "A-B", nullptr, SetScanUnits},
    {"--bauds", "LIST", nullptr, SetScanBitrates},
    {"--parities", "LIST", nullptr, SetScanParities},
    {"--probe", "P", nullptr, SetScanProbe},
    {"--hosts", "LIST", nullptr, SetScanHosts},
    {"--ports", "LIST", nullptr, SetScanPorts},
    {"--discover", "TABLE", nullptr,
     [](Options& o, const std::string& v) {
       const std::size_t colon = v.find(':');
       const auto table = Lookup(Tables, v.substr(0, colon));
       if (!table) {
         throw UsageError("--discover must be coils, inputs, holding or input-registers, not '" +
                          v + "'");
       }
       o.scan.discover = static_cast<uint8_t>(*table);
       o.scan.discoverFirst = 0;
       o.scan.discoverLast = 65535;
       if (colon == std::string::npos) return;
       const std::string range = v.substr(colon + 1);
       const std::size_t dash = range.find('-');
       o.scan.discoverFirst =
           static_cast<uint16_t>(Number("--discover", range.substr(0, dash), 0, 65535));
       o.scan.discoverLast =
           dash == std::string::npos
               ? o.scan.discoverFirst
               : static_cast<uint16_t>(Number("--discover", range.substr(dash + 1), 0, 65535));
       if (o.scan.discoverLast < o.scan.discoverFirst) {
         throw UsageError("--discover " + v + ": the first address is above the last");
       }
     }},
    {"--output", "text|csv|json",
     "how read, write, run and scan print their results:\n"
     "text, CSV with a header row, or JSON Lines (text)",
     [](Options& o, const std::string& v) {
       const auto output = Lookup(Outputs, v);
       if (!output) throw UsageError("--output must be text, csv or json, not '" + v + "'");
       o.output = static_cast<OutputFormat>(*output);
     }},
    {"--pcap", "FILE", "write every frame to FILE as a capture (pcapng) file",
     [](Options& o, const std::string& v) { o.pcapFile = v; }},
    {"--count", "N", "run: end after N polls of every window",
     [](Options& o, const std::string& v) { o.pollCount = Number("--count", v, 1, 1000000000); }},
    {"--duration", "S", "run: end after S seconds",
     [](Options& o, const std::string& v) {
       o.durationMs = int64_t{Number("--duration", v, 1, 31536000)} * 1000;
     }},
    {"--verbose", nullptr, "serve: print every request and its reply",
     [](Options& o, const std::string&) { o.verbose = true; }},
    {"--idle-timeout", "SECONDS",
     "serve --tcp: close a client that has held an\n"
     "incomplete request, or left its replies unread,\n"
     "this long; 0 for never (5)",
     [](Options& o, const std::string& v) {
       o.idleTimeoutS = Number("--idle-timeout", v, 0, 86400);
     }},
    {"--max-clients", "N",
     "serve --tcp: clients connected at once; one more\n"
     "is closed as it comes (100)",
     [](Options& o, const std::string& v) { o.maxClients = Number("--max-clients", v, 1, 10000); }},
    {"--format", "F", nullptr,
     [](Options& o, const std::string& v) {
       if (const auto format = Lookup(Formats, v)) {
         o.format = static_cast<DisplayFormat>(*format);
         o.number.reset();
       } else if (const std::optional<NumberType> type = ParseNumberType(v)) {
         o.format = DisplayFormat::Decimal;
         o.number = NumberFormat{*type, WordOrder::ABCD};
       } else {
         throw UsageError("unknown format '" + v + "'");
       }
     }},
    {"--order", "O", nullptr,
     [](Options& o, const std::string& v) {
       o.order = ParseWordOrder(v);
       if (!o.order) throw UsageError("--order must be ABCD, CDAB, BADC or DCBA, not '" + v + "'");
     }},
    {"--chars", "A", nullptr,
     [](Options& o, const std::string& v) {
       const auto mode = Lookup(AsciiModes, v);
       if (!mode) throw UsageError("--chars must be 1, 2 or 2sw, not '" + v + "'");
       o.ascii = static_cast<AsciiMode>(*mode);
     }},
};

const Option* FindOption(const std::string& name) {
  for (const Option& option : OptionTable) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

Options Parse(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  bool formatGiven = false;
  bool charsGiven = false;
  std::string linkOption;  // the option that chose the link
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    const Option* option = FindOption(arg);
    if (option == nullptr) {
      if (IsOption(arg)) throw UsageError("unknown option '" + arg + "'");
      positional.push_back(arg);
      continue;
    }
    const auto chooseLink = [&](const std::string& value) {
      if (option->link == nullptr) return;
      // The last one winning would poll a slave the user did not mean.
      if (options.linkGiven) {
        throw UsageError("one link only: " + linkOption + " and " + option->name);
      }
      linkOption = option->name;
      options.link = option->link;
      options.linkGiven = true;
      options.linkAddress = value;
      options.server = option->serves;
    };
    if (option->value == nullptr) {
      chooseLink({});
      option->apply(options, {});
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    const std::string& value = args[++i];
    // --ascii 1, 2 and 2sw showed the registers' characters before --ascii named a device.
    if (arg == "--ascii" && Lookup(AsciiModes, value)) option = FindOption("--chars");
    chooseLink(value);
    option->apply(options, value);
    formatGiven = formatGiven || arg == "--format";
    charsGiven = charsGiven || std::string_view(option->name) == "--chars";
  }
  if (options.help || options.version) return options;
  if (positional.empty()) throw UsageError("no command given");
  if (options.order) {
    if (!options.number) {
      throw UsageError(
          "--order goes with --format int16, uint16, int32, uint32, int64, uint64, "
          "float32 or float64");
    }
    options.number->Order = *options.order;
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
    const std::string format =
        options.number ? NumberTypeName(options.number->Type) : DisplayFormatName(options.format);
    // Bits have no bytes to show in another format: a coil would read as 0.0000 or 0001.
    if (options.function < 3 && (options.number || options.format != DisplayFormat::Decimal)) {
      throw UsageError("--format " + format + " reads registers");
    }
    if (options.function < 3 && charsGiven) throw UsageError("--chars reads registers");
    // A value cut off by the end of the read would print nothing, or half of it.
    const int width = RegistersPerValue(WindowFormat{options.format, options.number});
    if (options.count % width != 0) {
      throw UsageError(format + " values take " + std::to_string(width) +
                       " registers: the count must be a multiple of " + std::to_string(width));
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
  } else if (command == "serve") {
    expect(1);
    options.command = Command::Serve;
    if (options.server == Server::Tcp) {
      ServeAddress(options);
    } else if (options.server != Server::Rtu) {
      throw UsageError("serve needs --tcp [HOST:]PORT or --rtu DEVICE");
    }
  } else if (command == "scan") {
    expect(1);
    options.command = Command::Scan;
  } else if (command == "run") {
    if (positional.size() < 2)
      throw UsageError("run needs window (.qpf) or window set (.qps) files");
    options.command = Command::Run;
    options.files.assign(positional.begin() + 1, positional.end());
  } else {
    throw UsageError("unknown command '" + command + "'");
  }
  if ((options.pollCount > 0 || options.durationMs > 0) && options.command != Command::Run) {
    throw UsageError("--count and --duration go with run");
  }
  // Said rather than ignored: run, serve and scan keep no rounds and no statistics.
  if ((options.stats || options.repeat > 1) &&
      (options.command == Command::Run || options.command == Command::Serve ||
       options.command == Command::Scan)) {
    throw UsageError("--stats and --repeat go with read and write");
  }
  const bool targets = !options.scan.hosts.empty() || !options.scan.ports.empty();
  if ((targets || options.scan.discover != 0) && options.command != Command::Scan) {
    throw UsageError("--hosts, --ports and --discover go with scan");
  }
  if (const LinkKind* kind = FindLinkKind(options.link);
      targets && (kind == nullptr || !kind->Uses(NetworkSettings))) {
    throw UsageError("--hosts and --ports scan a network: a serial line has none");
  }
  if (const LinkKind* kind = FindLinkKind(options.link);
      kind != nullptr && kind->Uses(SerialLineSettings) && options.device.empty()) {
    throw UsageError("no serial device given");
  }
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

std::string HelpText() {
  std::string text = R"(Usage: quelby-cli [CONNECTION] COMMAND [OPTIONS]

Runs Modbus exchanges as a master and prints their results, or serves the demo
device as a slave.

  --help                   show this help and exit
  --version                show the version number and exit

Connection (Modbus TCP to 127.0.0.1:502 when none is given):
)";
  // The options with their help lines, from the one table.
  constexpr std::size_t HelpColumn = 30;
  for (const Option& option : OptionTable) {
    if (option.help == nullptr) continue;
    std::string line = std::string("  ") + option.name;
    if (option.value != nullptr) line += std::string(" ") + option.value;
    line.resize(std::max(line.size() + 1, HelpColumn), ' ');
    for (const char* c = option.help; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line += std::string(HelpColumn, ' ');
    }
    text += line + "\n";
  }
  text += R"(
Commands:
  read TABLE ADDRESS COUNT [--format F [--order O]] [--chars A]
      TABLE is coils, inputs, holding or input-registers; ADDRESS counts from 0.
      COUNT is at most 2000 coils or inputs, or 125 registers; the range may not
      go past address 65535. A read from unit 0 is refused: nobody answers it.
      Prints one line per position: its address, a tab, and the text the data
      window shows in format F (decimal, integer, hex, binary, float, swfloat,
      double, swdouble; decimal by default). --chars 1, 2 or 2sw appends the
      register's bytes as characters to the 16-bit formats (control bytes as
      '.'). Float formats show their value at the first position of each pair or
      group of four, so COUNT must be a multiple of 2 or 4. Coils and inputs
      show as decimal only.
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
  run FILE... [--count N] [--duration S]
      Polls the data windows of window files (.qpf) and window set files (.qps)
      as the application does, in turn, one result row per poll, until every
      window was polled N times, S seconds have passed or Ctrl+C (SIGINT) comes;
      the last row is always whole. Without a connection option the connection
      (and the scan rate and delay between polls) is the settings file's, as
      the application's Connect reads it; --interval sets the scan rate.
  serve
      Serves the demo device as a Modbus slave until Ctrl+C (SIGINT) or SIGTERM:
      --tcp [HOST:]PORT (on 127.0.0.1 when no HOST is given; up to
      --max-clients at once) or --rtu DEVICE with the serial options. It
      answers every unit, or only --unit; --verbose prints each request and its
      reply. Over TCP a client that leaves 16 KB of replies unread is not read
      from until it takes them, and is closed after --idle-timeout; out of file
      descriptors, new clients wait until one leaves. On a serial line each
      request is as long as its function makes it: what follows it before the
      line falls silent is the next request, or noise that is dropped.
  scan [--units A-B] [--bauds LIST] [--parities LIST] [--probe P]
       [--hosts LIST] [--ports LIST] [--discover TABLE]
      Asks every unit from A to B (1-247; one unit: --units A) and prints a
      line for each slave that answers: its unit, a tab, the link's settings
      (bit rate and parity on a serial line), a tab, the response time, a tab,
      and what it answered. On a serial line it tries each bit rate of LIST
      (e.g. 9600,19200) with each parity of LIST (NONE, ODD, EVEN, MARK,
      SPACE), --baud and --parity when not given. P is holding:ADDRESS (read
      one holding register, address 0 by default), id (read device
      identification, function 43/14) or report (report server ID, function
      17). An exception reply counts as an answer. --timeout is each probe's
      (100 ms by default).
      On a network --hosts LIST scans each host of a comma list of names and
      IPv4 addresses, an address perhaps a range of its last octet
      (10.0.0.1-20), at each port of --ports LIST (502,5020-5022; the link's
      port when not given), 8 at a time; a host and port that cannot be
      connected to is named on standard error and skipped. --discover TABLE
      (coils, inputs, holding or input-registers; TABLE:A-B for addresses A to
      B only, else all) then finds the addresses of TABLE each slave found
      answers, by reads as long as it takes, each refused one split in halves
      (2000 reads at most), and adds them to its line ("holding registers
      0-99, 200-209"). --output csv and json print the slaves found as rows
      and JSON Lines.

Output (--output):
  text  read: one line per value (ADDRESS, tab, value); write: nothing; run:
        time, window, unit, table, address and the values, tab-separated.
  csv   a header row, then one row per exchange: Time (ISO 8601, local, with
        milliseconds and the UTC offset), Unit, Function, Address, Result ("ok"
        or the error), then the values as text shows them, one column each
        (read: named by their address; write: Value, the value written; run:
        Window first, the values in Value1, Value2, ...).
  json  one object per exchange a line: "time", "unit", "function", "address",
        "values" (numbers in the numeric formats, strings in hex, binary and
        with --chars) and "result": "ok" or {"error": TEXT, "code": the exit
        status below, "exception": CODE for an exception reply}; a write has
        "value" for "values", run adds "window".

Numbers may be decimal, or hexadecimal after "$" or "0x".

Exit status:
  0  success                     4  invalid reply, or a serial line that never falls silent
  1  other failure (a file)      5  exception reply (its code and name are printed)
  2  usage error                 6  request refused before sending (too long, out of range,
  3  timeout                        a read from unit 0)
                                 7  port cannot be opened, no connection, or the link was lost
                                 8  scan: no slave answered
serve ends with 0 on SIGINT or SIGTERM, 7 when it cannot listen or open its
device.
run ends with 0 when it polled until stopped, whatever the polls' results, 1 when
a file cannot be read.
With --repeat, 0 means every exchange succeeded; otherwise the status of the last
one that failed. SIGINT or SIGTERM cuts the exchange under way short and ends it,
with the summary of the rounds before it.
Any command ends with 1 when its output, --log or --pcap file did not get all it
was given (a full disk). Those files are regular files of their own: a symbolic
link, a device or the same file for both is refused.
)";
  return text;
}

}  // namespace quelby::cli
