#include "cli/cli_scan.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "cli/cli.h"
#include "cli/cli_session.h"
#include "modbus/device_scanner.h"
#include "platform/textconv.h"
#include "transport/serial_link.h"
#include "transport/serial_settings.h"

namespace quelby::cli {

namespace {

int32_t Unit(const std::string& text) {
  const std::optional<int32_t> unit = TryStrToInt(text);
  if (!unit || *unit < 0 || *unit > 255) {
    throw UsageError("a unit must be a number from 1 to 255, not '" + text + "'");
  }
  if (*unit == 0) throw UsageError("unit 0 is the broadcast address: no slave answers it");
  return *unit;
}

std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  if (items.empty()) throw UsageError("an empty list");
  return items;
}

std::string Milliseconds(int64_t micros) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

}  // namespace

void SetScanUnits(Options& options, const std::string& value) {
  const std::size_t dash = value.find('-');
  const int32_t first = Unit(value.substr(0, dash));
  const int32_t last = dash == std::string::npos ? first : Unit(value.substr(dash + 1));
  if (last < first) throw UsageError("--units " + value + ": the first unit is above the last");
  options.scan.firstUnit = static_cast<uint8_t>(first);
  options.scan.lastUnit = static_cast<uint8_t>(last);
}

void SetScanBitrates(Options& options, const std::string& value) {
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
    options.scan.address = 0;
    if (value != "holding") {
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

  Session session;
  if (const int status = session.OpenFiles(options, plan.Link); status != ExitOk) return status;
  const bool showProgress = isatty(STDERR_FILENO) == 1;
  DeviceScanner scanner(plan);
  const ScanOutcome outcome = scanner.Run(
      session.connection,
      [&](const ScanFinding& found) {
        if (showProgress) std::fputs("\r\033[K", stderr);
        std::printf("%u\t%s\t%s\t%s\n", found.Unit, found.LinkText.c_str(),
                    Milliseconds(found.ResponseMicros).c_str(), found.Answer.c_str());
        std::fflush(stdout);
      },
      [&](int64_t done, int64_t total) {
        if (showProgress)
          std::fprintf(stderr, "\rscanning: %lld of %lld", (long long)done, (long long)total);
      });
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
