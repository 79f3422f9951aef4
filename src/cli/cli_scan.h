// quelby-cli scan: finds the slaves on a link (modbus/device_scanner.h) and prints one line per
// slave that answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/device_scanner.h"

namespace quelby::cli {

struct Options;

enum class ScanProbeOption : uint8_t { Holding, Id, Report };

struct ScanOptions {
  uint8_t firstUnit = 1;
  uint8_t lastUnit = 247;
  std::vector<int32_t> bitrates;  // serial: empty for --baud's
  std::vector<int32_t> parities;  // serial: empty for --parity's
  ScanProbeOption probe = ScanProbeOption::Holding;
  uint16_t address = 0;
  // A network: the hosts and ports to scan, each host with each port; empty for the link's own.
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  uint8_t discover = 0;  // the read function of the table whose addresses to find; 0 none
  uint16_t discoverFirst = 0;
  uint16_t discoverLast = 65535;
};

// The probes' timeout when --timeout is not given, ms: most slaves answer within a few.
inline constexpr int32_t DefaultScanTimeoutMs = 100;

// The option values; each throws UsageError for a value it cannot take.
void SetScanUnits(Options& options, const std::string& value);     // --units A-B or A
void SetScanBitrates(Options& options, const std::string& value);  // --bauds 9600,19200
void SetScanParities(Options& options, const std::string& value);  // --parities NONE,EVEN
void SetScanProbe(Options& options, const std::string& value);     // --probe holding:ADDR|id|report
void SetScanHosts(Options& options, const std::string& value);     // --hosts 10.0.0.1-20,plc
void SetScanPorts(Options& options, const std::string& value);     // --ports 502,5020-5022

// The lines scan prints for a slave found. Text: "UNIT<tab>LINK<tab>TIME ms<tab>ANSWER", and
// with a discovery a tab and its DiscoveryText (and why it stopped short, in brackets).
std::string ScanTextLine(const ScanFinding& found);
// CSV: "Unit", "Link", "Host", "Port", "Time ms", "Result", "Answer" (and "Addresses").
std::string ScanCsvHeader(bool discover);
std::string ScanCsvRow(const ScanFinding& found, bool discover);
// JSON Lines: "unit", "link", "host" and "port" on a network, "ms", "result" ("ok" or
// {"exception": CODE}), "answer", and with a discovery "table", "addresses" ([[first, last],
// ...]) and "stopped" when it stopped short.
std::string ScanJsonRow(const ScanFinding& found);

// Scans as the options say, several hosts and ports at a time with --hosts or --ports (a
// target that cannot be connected to is named on standard error and skipped). Standard output:
// one row per slave found, in --output's form; progress on standard error only when it is a
// terminal. Returns ExitOk when a slave answered, ExitNoDevice when none did, ExitNoConnection when
// the link could not be had.
int RunScan(const Options& options);

}  // namespace quelby::cli
