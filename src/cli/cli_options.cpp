#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "cli/cli.h"
#include "platform/textconv.h"
#include "protocol/codec.h"
#include "protocol/value_codec.h"
#include "transport/connection_settings.h"
#include "transport/link_kinds.h"
#include "transport/serial_link.h"
#include "transport/tls_certificate.h"

namespace quelby::cli {

namespace {

// Room for the largest read the protocol allows.
constexpr std::size_t PollValues = MaxReadBits;

// The value is a plain int so that a single Lookup serves tables of different enums; the caller
// casts it back to the type its table holds.
struct NameValue {
  const char* name;
  int value;
};

// The values are the Modbus function codes that read each table. Parse stores them as the function
// and relies on codes below 3 meaning single bits, not registers.
constexpr NameValue Tables[] = {
    {"coils", 1}, {"inputs", 2}, {"holding", 3}, {"input-registers", 4}};
// Display formats only. Number types such as int32 are deliberately absent: --format tries this
// table first and passes what it does not find to ParseNumberType.
constexpr NameValue Formats[] = {
    {"decimal", int(DisplayFormat::Decimal)}, {"integer", int(DisplayFormat::Integer)},
    {"hex", int(DisplayFormat::Hexadecimal)}, {"binary", int(DisplayFormat::Binary)},
    {"float", int(DisplayFormat::Float)},     {"swfloat", int(DisplayFormat::SwFloat)},
    {"double", int(DisplayFormat::Double)},   {"swdouble", int(DisplayFormat::SwDouble)}};
// Used for --chars, and also by Parse to tell `--ascii 2` from `--ascii ttyUSB0`. A name added
// here can no longer be given to --ascii as a device.
constexpr NameValue AsciiModes[] = {{"1", int(AsciiMode::OneChar)},
                                    {"2", int(AsciiMode::TwoChar)},
                                    {"2sw", int(AsciiMode::TwoCharSwapped)}};
// In this file only the presence of a name counts: --parity and --stop-bits keep the text itself
// in Options. Names are compared exactly, so a lower-case "none" is refused.
constexpr NameValue Parities[] = {{"NONE", 0}, {"ODD", 1}, {"EVEN", 2}, {"MARK", 3}, {"SPACE", 4}};
constexpr NameValue StopBitTexts[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};
constexpr NameValue Outputs[] = {{"text", int(OutputFormat::Text)},
                                 {"csv", int(OutputFormat::Csv)},
                                 {"json", int(OutputFormat::Json)}};

// The table's size is deduced from the array, so entries can be added without touching a count.
// Absence is a nullopt rather than a special number because 0 is a valid value: NONE maps to it.
template <std::size_t N>
std::optional<int> Lookup(const NameValue (&table)[N], const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

// Both bounds are inclusive, and the result is sure to lie within them, which is what makes the
// callers' casts to uint8_t and uint16_t lossless. `what` opens the message: "--unit must be a
// number from 0 to 255, not '300'".
int32_t Number(const std::string& what, const std::string& text, int32_t min, int32_t max) {
  const std::optional<int32_t> value = TryStrToInt(text);
  if (!value || *value < min || *value > max) {
    throw UsageError(what + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return *value;
}

// HOST, HOST:PORT, [IPV6]:PORT, or a bare IPv6 address; without a port, the kind's.
void SplitHostPort(const std::string& text, Options& options, int32_t lowestPort = 1) {
  const LinkKind* kind = FindLinkKind(options.link);
  options.port = kind != nullptr ? std::string(kind->DefaultPort) : "502";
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
  // Works from the text as given because --tcp has already been applied as a slave's address,
  // before the command was known. For `--tcp 1502` that made "1502" the host and 502 the port; the
  // branch below replaces both. The reference stays valid through SplitHostPort, which writes host
  // and port but not linkAddress.
  const std::string& text = options.linkAddress;
  if (text.find(':') == std::string::npos && text.find('[') == std::string::npos) {
    options.host = "127.0.0.1";
    options.port = text;
  } else {
    SplitHostPort(text, options, 0);
  }
  // Needed for a port given alone, which has not been through the check in SplitHostPort.
  Number("the port", options.port, 0, 65535);
}

// Shared by --rtu and --ascii. The setter stores only the device; which of the two protocols runs
// on it comes from the entry's `link`.
void SetDevice(Options& o, const std::string& value) { o.device = value; }
// Shared by the TCP and UDP options, which differ only in their `link`. The lowest port stays at 1
// here, since a slave's address needs a real port.
void SetHostPort(Options& o, const std::string& value) { SplitHostPort(value, o); }

// "-" and a digit, a point or "$" starts a negative number ("-1.5", "-$FF", a 64-bit one), not an
// option.
bool IsOption(const std::string& arg) {
  // A lone "-" is too short to be an option and counts as a plain argument. Parse asks this only
  // about names the table does not have, so in `write-register 10 -5` the -5 reaches the command
  // as its value.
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
    {"--tls", "HOST[:PORT]",
     "Modbus TCP Security slave: Modbus TCP inside TLS\n"
     "(port 802 by default)",
     SetHostPort, "ModbusTCPSecurity", Server::Tls},
    {"--cert", "FILE", "--tls: our certificate (PEM)",
     [](Options& o, const std::string& v) { o.tlsCert = v; }},
    {"--key", "FILE", "--tls: our certificate's private key (PEM)",
     [](Options& o, const std::string& v) { o.tlsKey = v; }},
    {"--ca", "FILE|DIR",
     "--tls: the CA certificates to trust (the system's\n"
     "by default; serve: required, and only clients with\n"
     "a certificate they signed are taken)",
     [](Options& o, const std::string& v) { o.tlsCa = v; }},
    {"--server-name", "NAME",
     "--tls: the name the server's certificate must carry\n(the host by default)",
     [](Options& o, const std::string& v) { o.tlsServerName = v; }},
    {"--pin", "SHA256",
     "--tls: trust only the server certificate of this\n"
     "SHA-256 fingerprint (a self-signed device's)",
     [](Options& o, const std::string& v) {
       const std::optional<std::string> pin = NormalizedSha256(v);
       if (!pin)
         throw UsageError("--pin takes a SHA-256 fingerprint (32 bytes in hex), not '" + v + "'");
       o.tlsPin = *pin;
     }},
    {"--key-pass-file", "FILE",
     "--tls: the key's passphrase, on the first line of\n"
     "FILE (else asked on the terminal)",
     [](Options& o, const std::string& v) { o.keyPassFile = v; }},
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
     "how the commands print their results:\n"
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
     "serve --tcp and --tls: close a client that has\n"
     "held an incomplete request, or left its replies\n"
     "unread, this long; 0 for never (5); --tls: also\n"
     "the longest handshake (10 s when 0)",
     [](Options& o, const std::string& v) {
       o.idleTimeoutS = Number("--idle-timeout", v, 0, 86400);
     }},
    {"--max-clients", "N",
     "serve --tcp and --tls: clients connected at once;\n"
     "one more is closed as it comes (100)",
     [](Options& o, const std::string& v) { o.maxClients = Number("--max-clients", v, 1, 10000); }},
    {"--roles", "FILE",
     "serve --tls: what each certificate role may read,\n"
     "write and call (every client everything without it)",
     [](Options& o, const std::string& v) { o.rolesFile = v; }},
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
    {"--set-bits", "LIST", nullptr, [](Options& o, const std::string& v) { o.setBits = v; }},
    {"--clear-bits", "LIST", nullptr, [](Options& o, const std::string& v) { o.clearBits = v; }},
    {"--chars", "A", nullptr,
     [](Options& o, const std::string& v) {
       const auto mode = Lookup(AsciiModes, v);
       if (!mode) throw UsageError("--chars must be 1, 2 or 2sw, not '" + v + "'");
       o.ascii = static_cast<AsciiMode>(*mode);
     }},
};

constexpr DiagnosticsName Diagnostics[] = {
    {"return-query-data", 0},      {"restart-comm", 1},        {"diagnostic-register", 2},
    {"change-ascii-delimiter", 3}, {"listen-only", 4},         {"clear-counters", 10},
    {"bus-messages", 11},          {"bus-comm-errors", 12},    {"bus-exceptions", 13},
    {"server-messages", 14},       {"server-no-response", 15}, {"server-nak", 16},
    {"server-busy", 17},           {"bus-char-overruns", 18},  {"clear-overrun", 20}};

constexpr NameValue DeviceIdCodes[] = {{"basic", 1}, {"regular", 2}, {"extended", 3}};

uint16_t Word(const std::string& what, const std::string& text) {
  return static_cast<uint16_t>(Number(what, text, 0, 65535));
}

// "3,5,8-11": bit numbers 0 to 15, as a mask.
uint16_t BitList(const std::string& option, const std::string& text) {
  uint16_t mask = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-', 1);
    const std::string what = option + "'s bits";
    const int32_t low = Number(what, item.substr(0, dash), 0, 15);
    const int32_t high =
        dash == std::string::npos ? low : Number(what, item.substr(dash + 1), low, 15);
    for (int32_t bit = low; bit <= high; ++bit) mask |= static_cast<uint16_t>(1u << bit);
    start = comma + 1;
  }
  return mask;
}

// --format's value.
std::string FormatName(const Options& options) {
  return options.number ? NumberTypeName(options.number->Type) : DisplayFormatName(options.format);
}

// A value cut off by the end of a read would print nothing, or half of it.
void CheckWholeValues(const Options& options) {
  const int width = RegistersPerValue(WindowFormat{options.format, options.number});
  if (options.count % width != 0) {
    throw UsageError(FormatName(options) + " values take " + std::to_string(width) +
                     " registers: the count must be a multiple of " + std::to_string(width));
  }
}

// The registers of VALUES in the format given, each value as many as its format takes.
std::vector<uint16_t> EncodeValues(const Options& options, std::span<const std::string> texts) {
  if (!options.number && options.format == DisplayFormat::Binary) {
    throw UsageError("register values do not take --format binary");
  }
  std::vector<uint16_t> words;
  for (const std::string& text : texts) {
    const RegisterWrite write = EncodeRegisterValue(options, text);
    words.insert(words.end(), write.Values.begin(), write.Values.begin() + write.Count);
  }
  return words;
}

std::string Joined(std::span<const std::string> texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

// "01 03 00 00" or "01030000": bytes in hexadecimal, spaces and colons between them as one likes.
std::vector<uint8_t> HexBytes(std::span<const std::string> texts) {
  std::string digits;
  for (const std::string& text : texts) {
    for (const char c : text) {
      if (c == ' ' || c == ':') continue;
      if (HexDigitValue(c) < 0) throw UsageError("'" + text + "' is not hexadecimal bytes");
      digits += c;
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) {
    throw UsageError("raw needs whole bytes in hexadecimal, the function code first");
  }
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexByteValue(digits[i], digits[i + 1])));
  }
  return bytes;
}

// A function subcommand's words after its name, into options.call; false for no such command.
bool ParseFunction(const std::string& command, std::span<const std::string> args,
                   Options& options) {
  FunctionArgs& call = options.call;
  const auto atLeast = [&](std::size_t n) {
    if (args.size() < n) throw UsageError("wrong number of arguments for " + command);
  };
  const auto exactly = [&](std::size_t n) {
    if (args.size() != n) throw UsageError("wrong number of arguments for " + command);
  };
  const auto address = [&](const std::string& text) { return Word("the address", text); };
  if (command == "write-coils") {
    atLeast(2);
    call.verb = Verb::WriteCoils;
    options.address = address(args[0]);
    for (const std::string& value : args.subspan(1)) {
      if (value != "on" && value != "off" && value != "1" && value != "0") {
        throw UsageError("a coil value must be on, off, 1 or 0, not '" + value + "'");
      }
      call.words.push_back(value == "on" || value == "1" ? 1 : 0);
    }
    call.written = Joined(args.subspan(1));
  } else if (command == "write-registers") {
    atLeast(2);
    call.verb = Verb::WriteRegisters;
    options.address = address(args[0]);
    call.words = EncodeValues(options, args.subspan(1));
    call.written = Joined(args.subspan(1));
  } else if (command == "mask-write") {
    call.verb = Verb::MaskWrite;
    const bool bits = !options.setBits.empty() || !options.clearBits.empty();
    exactly(bits ? 1 : 3);
    options.address = address(args[0]);
    if (bits) {
      const uint16_t set = options.setBits.empty() ? 0 : BitList("--set-bits", options.setBits);
      const uint16_t clear =
          options.clearBits.empty() ? 0 : BitList("--clear-bits", options.clearBits);
      if ((set & clear) != 0) throw UsageError("a bit is both in --set-bits and --clear-bits");
      // Kept: the bits neither set nor cleared; set: through the OR mask.
      call.andMask = static_cast<uint16_t>(~(set | clear));
      call.orMask = set;
    } else {
      call.andMask = Word("the AND mask", args[1]);
      call.orMask = Word("the OR mask", args[2]);
    }
    char masks[32];
    std::snprintf(masks, sizeof masks, "0x%04X 0x%04X", call.andMask, call.orMask);
    call.written = masks;
  } else if (command == "read-write") {
    atLeast(4);
    call.verb = Verb::ReadWrite;
    options.address = address(args[0]);
    options.count = Word("the count", args[1]);
    CheckWholeValues(options);
    call.writeAddress = Word("the write address", args[2]);
    call.words = EncodeValues(options, args.subspan(3));
    call.written = Joined(args.subspan(3));
  } else if (command == "diag") {
    atLeast(1);
    if (args.size() > 2) throw UsageError("wrong number of arguments for " + command);
    call.verb = Verb::Diagnostics;
    const auto named = std::find_if(std::begin(Diagnostics), std::end(Diagnostics),
                                    [&](const DiagnosticsName& d) { return args[0] == d.name; });
    if (named == std::end(Diagnostics) && !TryStrToInt(args[0])) {
      throw UsageError("unknown sub-function '" + args[0] + "'");
    }
    call.subFunction =
        named != std::end(Diagnostics) ? named->number : Word("the sub-function", args[0]);
    if (args.size() == 2) call.data = Word("the data", args[1]);
  } else if (command == "event-counter" || command == "event-log" || command == "report-id") {
    exactly(0);
    call.verb = command == "event-counter" ? Verb::EventCounter
                : command == "event-log"   ? Verb::EventLog
                                           : Verb::ReportId;
  } else if (command == "device-id") {
    if (args.size() > 1) throw UsageError("wrong number of arguments for " + command);
    call.verb = Verb::DeviceId;
    if (!args.empty()) {
      if (const auto code = Lookup(DeviceIdCodes, args[0])) {
        call.deviceIdCode = static_cast<uint8_t>(*code);
      } else {
        call.deviceIdCode = 4;
        call.objectId = static_cast<uint8_t>(Number("the object", args[0], 0, 255));
      }
    }
  } else if (command == "read-file") {
    if (args.empty() || args.size() % 3 != 0) {
      throw UsageError("read-file takes FILE RECORD COUNT, once for each sub-request");
    }
    call.verb = Verb::ReadFile;
    for (std::size_t i = 0; i < args.size(); i += 3) {
      call.records.push_back({Word("the file", args[i]),
                              Word("the record", args[i + 1]),
                              Word("the count", args[i + 2]),
                              {}});
    }
    options.address = call.records.front().record;
  } else if (command == "write-file") {
    atLeast(3);
    call.verb = Verb::WriteFile;
    FileRecords records{Word("the file", args[0]), Word("the record", args[1]), 0, {}};
    for (const std::string& value : args.subspan(2)) {
      records.values.push_back(Word("a record value", value));
    }
    records.count = static_cast<uint16_t>(std::min<std::size_t>(records.values.size(), 65535));
    options.address = records.record;
    call.records.push_back(std::move(records));
    call.written = Joined(args.subspan(2));
  } else if (command == "fifo") {
    exactly(1);
    call.verb = Verb::Fifo;
    options.address = address(args[0]);
  } else if (command == "raw") {
    atLeast(1);
    call.verb = Verb::Raw;
    call.pdu = HexBytes(args);
  } else {
    return false;
  }
  options.command = Command::Function;
  return true;
}

// Matches whole names only, so "--unit=5" is not found and ends as an unknown option; values have
// to be separate arguments. The pointer leads into a constant table and stays valid for the life
// of the program.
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
    const std::string format = FormatName(options);
    // Bits have no bytes to show in another format: a coil would read as 0.0000 or 0001.
    if (options.function < 3 && (options.number || options.format != DisplayFormat::Decimal)) {
      throw UsageError("--format " + format + " reads registers");
    }
    if (options.function < 3 && charsGiven) throw UsageError("--chars reads registers");
    CheckWholeValues(options);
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
    if (options.server == Server::Tcp || options.server == Server::Tls) {
      ServeAddress(options);
    } else if (options.server != Server::Rtu) {
      throw UsageError("serve needs --tcp [HOST:]PORT, --tls [HOST:]PORT or --rtu DEVICE");
    }
    if (options.server == Server::Tls &&
        (options.tlsCert.empty() || options.tlsKey.empty() || options.tlsCa.empty())) {
      throw UsageError("serve --tls needs --cert, --key and --ca");
    }
  } else if (command == "scan") {
    expect(1);
    options.command = Command::Scan;
  } else if (command == "run") {
    if (positional.size() < 2)
      throw UsageError("run needs window (.qpf) or window set (.qps) files");
    options.command = Command::Run;
    options.files.assign(positional.begin() + 1, positional.end());
  } else if (!ParseFunction(command, std::span(positional).subspan(1), options)) {
    throw UsageError("unknown command '" + command + "'");
  }
  if ((!options.setBits.empty() || !options.clearBits.empty()) &&
      !(options.command == Command::Function && options.call.verb == Verb::MaskWrite)) {
    throw UsageError("--set-bits and --clear-bits go with mask-write");
  }
  if (!options.rolesFile.empty() &&
      !(options.command == Command::Serve && options.server == Server::Tls)) {
    throw UsageError("--roles goes with serve --tls");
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
  const LinkKind* kind = FindLinkKind(options.link);
  const bool tlsGiven = !options.tlsCert.empty() || !options.tlsKey.empty() ||
                        !options.tlsCa.empty() || !options.tlsServerName.empty() ||
                        !options.tlsPin.empty() || !options.keyPassFile.empty();
  if (tlsGiven && (kind == nullptr || !kind->Uses(TlsSetting))) {
    throw UsageError("--cert, --key, --ca, --server-name, --pin and --key-pass-file go with --tls");
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    throw UsageError("--cert and --key go together");
  }
  if (!options.keyPassFile.empty() && options.tlsKey.empty()) {
    throw UsageError("--key-pass-file goes with --key");
  }
  if (kind != nullptr && kind->Uses(SerialLineSettings) && options.device.empty()) {
    throw UsageError("no serial device given");
  }
  return options;
}

}  // namespace

std::span<const DiagnosticsName> DiagnosticsNames() { return Diagnostics; }

RegisterWrite EncodeRegisterValue(const Options& options, const std::string& text) {
  try {
    return EncodeWindowWrite(text, WindowFormat{options.format, options.number}, '.');
  } catch (const ValueRangeError& range) {
    throw UsageError(range.what());
  } catch (const ConversionError&) {
    throw UsageError("'" + text + "' is not a valid value for this format");
  }
}

// Catches UsageError only; any other exception passes on to the caller. `error` is left untouched
// when parsing succeeds.
std::optional<Options> ParseArgs(const std::vector<std::string>& args, std::string& error) {
  try {
    return Parse(args);
  } catch (const UsageError& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Joins a fixed head, the list made from OptionTable, and a fixed tail with the commands, output
// and exit statuses. The defaults shown in brackets are plain text in both places, so a changed
// default in Options has to be changed there by hand.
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
  write-coils ADDRESS VALUE...
      Function 15: the coils from ADDRESS on, each on, off, 1 or 0.
  write-registers ADDRESS VALUE... [--format F [--order O]]
      Function 16: the registers from ADDRESS on, each VALUE in format F as
      write-register takes it (a float32 VALUE fills two registers).
  mask-write ADDRESS AND OR
  mask-write ADDRESS [--set-bits LIST] [--clear-bits LIST]
      Function 22: the register becomes (its value AND the AND mask) OR (the
      OR mask AND NOT the AND mask). LIST is bit numbers 0 (least significant)
      to 15, e.g. 0,3,8-11: those bits are set or cleared, the others kept.
  A write to --unit 0 is a broadcast: it is sent and no reply is awaited.
  read-write READ_ADDRESS COUNT WRITE_ADDRESS VALUE... [--format F [--order O]]
      Function 23: writes the values from WRITE_ADDRESS on, then reads COUNT
      holding registers from READ_ADDRESS, printed as read prints them.
  diag SUB [DATA]
      Function 8, sub-function SUB by number or by name, with DATA (0) in its
      data field: return-query-data (0, DATA echoed), restart-comm (1; DATA
      $FF00 also clears the event log), diagnostic-register (2),
      change-ascii-delimiter (3; DATA is the character times 256), listen-only
      (4; no reply), clear-counters (10), bus-messages (11), bus-comm-errors
      (12), bus-exceptions (13), server-messages (14), server-no-response (15),
      server-nak (16), server-busy (17), bus-char-overruns (18), clear-overrun
      (20). Prints the data or the count the slave returns.
  event-counter
      Function 11: the status word and the event counter.
  event-log
      Function 12: the status, the event and message counters and the events,
      the newest first.
  report-id
      Function 17: the server ID, the run indicator and what the slave adds.
  device-id [basic|regular|extended|OBJECT]
      Function 43/14: the identification objects of the category (basic by
      default), asked again from where the slave stopped while it says more
      follows (at most 32 requests), or the one object OBJECT (0-255); one
      line per object, by its name (VendorName, ProductCode, ...).
  read-file FILE RECORD COUNT [FILE RECORD COUNT]...
      Function 20: COUNT registers from RECORD of FILE (1-65535) in each
      sub-request; one line per register, FILE:RECORD, a tab and its value.
  write-file FILE RECORD VALUE...
      Function 21: the values into FILE from RECORD on.
  fifo ADDRESS
      Function 24: the FIFO queue at ADDRESS, its count and its values.
  raw HEX
      Sends the PDU HEX (function code first, e.g. "03 00 10 00 02") to --unit
      and prints the reply's bytes and its fields one by one.
  Each reply prints one line per field: its name, a tab and its value. A
  request past the protocol's limits is refused before sending, the limit
  named (exit status 6).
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
      --tls [HOST:]PORT serves it behind TLS (Modbus/TCP Security) with
      --cert, --key and --ca: only clients with a valid certificate the CA
      signed are taken, and --roles FILE says what each certificate role may
      read, write and call; a request its role does not allow is answered with
      exception 1 and counted. --verbose names each client's subject and role.
      The role file: a [ROLE] section for each role, with lines such as
      "read = all", "write = holding 0-99, coils 0-15" and
      "functions = 7, 8/0, 11, 17, 43" (tables: coils, inputs, holding,
      input-registers, files; "all" or "*" for every one); 23 needs its read
      and its write, 22 is a write. A role not in the file, or none, gets
      nothing.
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
        "value" for "values", run adds "window"; a reply's named fields are
        "fields", an object, and CSV's columns are named by the first reply's.

Numbers may be decimal, or hexadecimal after "$" or "0x".

Exit status:
  0  success                     4  invalid reply, or a serial line that never falls silent
  1  other failure (a file)      5  exception reply (its code and name are printed)
  2  usage error                 6  request refused before sending (too long, out of range,
  3  timeout                        a read from unit 0)
                                 7  port cannot be opened, no connection, or the link was lost
                                 8  scan: no slave answered
serve ends with 0 on SIGINT or SIGTERM, 7 when it cannot listen, open its
device or load its certificate, key or CA, 2 for a wrong role file, 9 for a
locked key without its passphrase.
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
