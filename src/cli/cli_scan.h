// quelby-cli scan: finds the slaves on a link (modbus/device_scanner.h) and prints one line per
// slave that answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

// The probes' timeout when --timeout is not given, ms: most slaves answer within a few.
inline constexpr int32_t DefaultScanTimeoutMs = 100;

// The option values; each throws UsageError for a value it cannot take.
void SetScanUnits(Options& options, const std::string& value);     // --units A-B or A
void SetScanBitrates(Options& options, const std::string& value);  // --bauds 9600,19200
void SetScanParities(Options& options, const std::string& value);  // --parities NONE,EVEN
void SetScanProbe(Options& options, const std::string& value);     // --probe holding:ADDR|id|report

// Scans as the options say. Standard output: one line per slave found, "UNIT<tab>LINK<tab>TIME
// ms<tab>ANSWER"; progress on standard error only when it is a terminal. Returns ExitOk when a
// slave answered, ExitNoDevice when none did, ExitNoConnection when the link could not be had.
int RunScan(const Options& options);

}  // namespace quelby::cli
