#include "cli/cli_scan.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "cli/cli.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "files/csv_file.h"
#include "modbus/device_scanner.h"
#include "modbus/scan_targets.h"
#include "platform/textconv.h"
#include "protocol/results.h"
#include "transport/serial_link.h"
#include "transport/serial_settings.h"

namespace quelby::cli {

namespace {

// Accepts 1 to 255, which lets callers narrow the result to uint8_t without loss. Zero passes the
// range test so that it gets a message of its own.
int32_t Unit(const std::string& text) {
  const std::optional<int32_t> unit = TryStrToInt(text);
  if (!unit || *unit < 0 || *unit > 255) {
    throw UsageError("a unit must be a number from 1 to 255, not '" + text + "'");
  }
  if (*unit == 0) throw UsageError("unit 0 is the broadcast address: no slave answers it");
  return *unit;
}

// Empty items between commas are kept for the caller to judge: "9600,,19200" gives three items. A
// trailing comma adds none, and an empty text throws.
std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  if (items.empty()) throw UsageError("an empty list");
  return items;
}

std::string Milliseconds(int64_t micros, bool unit = true) {
  char text[32];
  std::snprintf(text, sizeof(text), unit ? "%.1f ms" : "%.1f",
                static_cast<double>(micros) / 1000.0);
  return text;
}

bool OnNetwork(const ScanFinding& found) { return found.Link.Kind().Uses(NetworkSettings); }

std::string Discovered(const ScanFinding& found) {
  std::string text = DiscoveryText(found.Table, found.Addresses);
  if (!found.DiscoveryStopped.empty()) text += " (stopped: " + found.DiscoveryStopped + ")";
  return text;
}

}  // namespace

void SetScanUnits(Options& options, const std::string& value) {
  // Without a dash, substr takes the whole text and the range is one unit: "7" gives 7 to 7,
  // "1-32" gives 1 to 32. Both ends are checked before either is stored.
  const std::size_t dash = value.find('-');
  const int32_t first = Unit(value.substr(0, dash));
  const int32_t last = dash == std::string::npos ? first : Unit(value.substr(dash + 1));
  if (last < first) throw UsageError("--units " + value + ": the first unit is above the last");
  options.scan.firstUnit = static_cast<uint8_t>(first);
  options.scan.lastUnit = static_cast<uint8_t>(last);
}

void SetScanBitrates(Options& options, const std::string& value) {
  // Clearing first makes the given list replace the rates held before instead of adding to them.
  options.scan.bitrates.clear();
  for (const std::string& item : Items(value)) {
    const std::optional<int32_t> rate = TryStrToInt(item);
    if (!rate || !IsSupportedBitrate(*rate)) {
      throw UsageError("--bauds: '" + item +
                       "' is not a rate a serial port can be set to (e.g. 9600, 19200, 115200)");
    }
    options.scan.bitrates.push_back(*rate);
  }
}

void SetScanParities(Options& options, const std::string& value) {
  options.scan.parities.clear();
  for (const std::string& item : Items(value)) {
    const int32_t parity = ParityFromText(item);
    if (parity < 0) throw UsageError("--parities: unknown parity '" + item + "'");
    options.scan.parities.push_back(parity);
  }
}

void SetScanProbe(Options& options, const std::string& value) {
  if (value == "id") {
    options.scan.probe = ScanProbeOption::Id;
  } else if (value == "report") {
    options.scan.probe = ScanProbeOption::Report;
  } else if (value == "holding" || value.starts_with("holding:")) {
    options.scan.probe = ScanProbeOption::Holding;
    // Plain "holding" means address 0, also when an earlier value had set another.
    options.scan.address = 0;
    if (value != "holding") {
      // Skips the 8 characters of "holding:", so "holding:100" reads 100.
      const std::optional<int32_t> address = TryStrToInt(value.substr(8));
      if (!address || *address < 0 || *address > 65535) {
        throw UsageError("--probe " + value + ": the address must be a number from 0 to 65535");
      }
      options.scan.address = static_cast<uint16_t>(*address);
    }
  } else {
    throw UsageError("--probe must be holding:ADDRESS, id or report, not '" + value + "'");
  }
}

void SetScanHosts(Options& options, const std::string& value) {
  std::string error;
  std::optional<std::vector<std::string>> hosts = ParseScanHosts(value, error);
  if (!hosts) throw UsageError("--hosts: " + error);
  options.scan.hosts = std::move(*hosts);
}

void SetScanPorts(Options& options, const std::string& value) {
  std::string error;
  std::optional<std::vector<uint16_t>> ports = ParseScanPorts(value, error);
  if (!ports) throw UsageError("--ports: " + error);
  options.scan.ports = std::move(*ports);
}

std::string ScanTextLine(const ScanFinding& found) {
  std::string line = std::to_string(found.Unit) + "\t" + found.LinkText + "\t" +
                     Milliseconds(found.ResponseMicros) + "\t" + found.Answer;
  if (found.Discovered) line += "\t" + Discovered(found);
  return line + "\n";
}

std::string ScanCsvHeader(bool discover) {
  std::vector<std::string> fields{"Unit", "Link", "Host", "Port", "Time ms", "Result", "Answer"};
  if (discover) fields.emplace_back("Addresses");
  return CsvLine(fields);
}

std::string ScanCsvRow(const ScanFinding& found, bool discover) {
  const bool network = OnNetwork(found);
  std::vector<std::string> fields{std::to_string(found.Unit),
                                  found.LinkText,
                                  network ? found.Link.Host : "",
                                  network ? found.Link.TcpPort : "",
                                  Milliseconds(found.ResponseMicros, false),
                                  found.Result == ReplyOk ? "ok" : ResultText(found.Result),
                                  found.Answer};
  if (discover) fields.push_back(found.Discovered ? Discovered(found) : "");
  return CsvLine(fields);
}

std::string ScanJsonRow(const ScanFinding& found) {
  std::string json =
      "{\"unit\":" + std::to_string(found.Unit) + ",\"link\":" + JsonString(found.LinkText);
  if (OnNetwork(found)) {
    json += ",\"host\":" + JsonString(found.Link.Host) + ",\"port\":" + found.Link.TcpPort;
  }
  json += ",\"ms\":" + Milliseconds(found.ResponseMicros, false) + ",\"result\":";
  json += found.Result == ReplyOk
              ? std::string("\"ok\"")
              : "{\"exception\":" + std::to_string(ExceptionCodeOf(found.Result)) + "}";
  json += ",\"answer\":" + JsonString(found.Answer);
  if (found.Discovered) {
    json += ",\"table\":" + JsonString(TableName(found.Table)) + ",\"addresses\":[";
    for (std::size_t i = 0; i < found.Addresses.size(); ++i) {
      if (i > 0) json += ',';
      json += "[" + std::to_string(found.Addresses[i].First) + "," +
              std::to_string(found.Addresses[i].Last) + "]";
    }
    json += ']';
    if (!found.DiscoveryStopped.empty())
      json += ",\"stopped\":" + JsonString(found.DiscoveryStopped);
  }
  return json + "}\n";
}

int RunScan(const Options& options) {
  static constexpr ScanProbe Probes[] = {
      ScanProbe::HoldingRegister, ScanProbe::DeviceIdentification, ScanProbe::ReportServerId};
  ScanPlan plan;
  plan.Link = SettingsOf(options);
  plan.FirstUnit = options.scan.firstUnit;
  plan.LastUnit = options.scan.lastUnit;
  plan.Bitrates = options.scan.bitrates;
  plan.Parities = options.scan.parities;
  plan.Probe = Probes[static_cast<int>(options.scan.probe)];
  plan.Address = options.scan.address;
  plan.ProbeTimeout = options.timeoutGiven ? options.timeoutMs : DefaultScanTimeoutMs;

  plan.Discover = options.scan.discover != 0;
  plan.Discovery.Function = options.scan.discover;
  plan.Discovery.First = options.scan.discoverFirst;
  plan.Discovery.Last = options.scan.discoverLast;

  Session session;
  if (const int status = session.OpenFiles(options, plan.Link); status != ExitOk) return status;
  const bool showProgress = isatty(STDERR_FILENO) == 1;
  const bool discover = plan.Discover;
  if (options.output == OutputFormat::Csv) std::fputs(ScanCsvHeader(discover).c_str(), stdout);
  const auto found = [&](const ScanFinding& finding) {
    if (showProgress) std::fputs("\r\033[K", stderr);
    const std::string row = options.output == OutputFormat::Csv    ? ScanCsvRow(finding, discover)
                            : options.output == OutputFormat::Json ? ScanJsonRow(finding)
                                                                   : ScanTextLine(finding);
    std::fputs(row.c_str(), stdout);
    std::fflush(stdout);
  };
  const auto progress = [&](int64_t done, int64_t total) {
    if (showProgress)
      std::fprintf(stderr, "\rscanning: %lld of %lld", (long long)done, (long long)total);
  };
  ScanOutcome outcome;
  if (options.scan.hosts.empty() && options.scan.ports.empty()) {
    DeviceScanner scanner(plan);
    outcome = scanner.Run(session.connection, found, progress);
  } else {
    // The link's own host or port where only the other is listed.
    const std::vector<std::string> hosts =
        options.scan.hosts.empty() ? std::vector<std::string>{plan.Link.Host} : options.scan.hosts;
    std::vector<uint16_t> ports = options.scan.ports;
    if (ports.empty())
      ports.push_back(static_cast<uint16_t>(TryStrToInt(plan.Link.TcpPort).value_or(502)));
    const std::vector<ScanTarget> targets = ScanTargetsOf(hosts, ports);
    TargetScanner scanner(plan, targets);
    outcome = scanner.Run(found, progress);
    if (showProgress) std::fputs("\r\033[K", stderr);
    for (const std::string& skipped : outcome.Skipped) {
      std::fprintf(stderr, "quelby-cli: skipped: %s\n", skipped.c_str());
    }
    if (outcome.Skipped.size() == targets.size()) {
      outcome.Failure = "none of the hosts and ports could be connected to";
    }
  }
  if (showProgress) std::fputs("\r\033[K", stderr);
  if (!outcome.Failure.empty()) {
    std::fprintf(stderr, "quelby-cli: %s\n", outcome.Failure.c_str());
    return session.Close(ExitNoConnection);
  }
  if (outcome.Found.empty()) {
    std::fprintf(stderr, "quelby-cli: no slave answered\n");
    return session.Close(ExitNoDevice);
  }
  return session.Close(ExitOk);
}

}  // namespace quelby::cli
