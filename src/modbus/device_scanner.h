// Finding the slaves on a link: one probe for every unit identifier of a range, on a network
// link, or on a serial line at every bit rate and parity of a list, the port opened anew for
// each. A probe is one exchange on a Connection with its own short timeout: a read of one holding
// register, a report server ID (function 17) or a read device identification (function 43 / 14,
// the basic objects). A slave that answers with an exception is there all the same.
//
// On a network link the connection outlives the probes no slave answers: each probe has its own
// transaction identifier, and a late reply is dropped by it (Connection::
// SetKeepStreamsThroughTimeouts), so an absent unit costs its probe timeout and no reconnect.
// Over RTU framing on TCP, which has no identifier, the silence owed after a timeout is waited
// out on the same connection instead, as on a serial line.
//
// A TargetScanner scans many hosts and ports of a network, a few at a time, each on its own
// connection and thread.
//
// Threads: Run on one thread (a worker's, or the command line's only one), which also hears the
// callbacks; Cancel from any thread, which cuts the probe under way short.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/address_discovery.h"
#include "modbus/connection.h"
#include "transport/connection_settings.h"

namespace quelby {

enum class ScanProbe : uint8_t { HoldingRegister, ReportServerId, DeviceIdentification };

struct ScanPlan {
  // The kind of link and its settings; the timeout becomes ProbeTimeout.
  ConnectionSettings Link;
  uint8_t FirstUnit = 1;
  uint8_t LastUnit = 247;
  // Serial lines: each bit rate with each parity. Empty: the link's own.
  std::vector<int32_t> Bitrates;
  std::vector<int32_t> Parities;
  ScanProbe Probe = ScanProbe::HoldingRegister;
  uint16_t Address = 0;        // of the holding register the probe reads
  int32_t ProbeTimeout = 100;  // ms
  // The addresses each slave found serves in Discovery's table, when set.
  bool Discover = false;
  DiscoveryPlan Discovery;
};

// The link settings the plan goes through, in order: the link's own on a network, the bit rates
// (outer) by the parities (inner) on a serial line.
std::vector<ConnectionSettings> ScanSteps(const ScanPlan& plan);
// Units by steps: the probes a whole scan sends.
int64_t ScanProbeCount(const ScanPlan& plan);

struct ScanFinding {
  uint8_t Unit = 0;
  ScanProbe Probe = ScanProbe::HoldingRegister;
  uint16_t Address = 0;  // the plan's
  ConnectionSettings Link;
  std::string LinkText;  // "19200 EVEN" on a serial line, where the link goes on a network
  int64_t ResponseMicros = 0;
  int32_t Result = 0;  // ReplyOk, or the exception the slave answered with
  // "holding register 0 = 17", "server ID B4 FF \"LMB3.1.6\"",
  // "vendor \"Quelby\", product \"QDEMO\", revision \"1.2\"", "exception 2 (Illegal data address)"
  std::string Answer;
  // With the plan's Discover: the addresses that answered, and why the discovery stopped short.
  bool Discovered = false;
  uint8_t Table = 0;  // the read function of the table
  std::vector<AddressRange> Addresses;
  std::string DiscoveryStopped;
};

struct ScanOutcome {
  std::vector<ScanFinding> Found;
  bool Canceled = false;
  // Why the scan stopped short: a port that does not open, a network link that cannot connect.
  std::string Failure;
  // Why a TargetScanner's hosts and ports could not be had, one each ("No connection to
  // 127.0.0.1:5020: Connection refused").
  std::vector<std::string> Skipped;
};

class DeviceScanner {
 public:
  using FoundCallback = std::function<void(const ScanFinding&)>;
  using ProgressCallback = std::function<void(int64_t done, int64_t total)>;

  explicit DeviceScanner(ScanPlan plan) : plan_(std::move(plan)) {}

  // Scans on `connection` (opened for each step and closed at the end), telling each finding
  // and the progress after each probe as they come.
  ScanOutcome Run(Connection& connection, const FoundCallback& found = {},
                  const ProgressCallback& progress = {});
  void Cancel();
  bool Canceled() const { return canceled_.load(); }

  const ScanPlan& Plan() const { return plan_; }

 private:
  // One probe of `unit`; true when a slave answered, with `finding` filled.
  bool Probe(Connection& connection, uint8_t unit, ScanFinding& finding);

  ScanPlan plan_;
  std::atomic<bool> canceled_{false};
  std::mutex mutex_;              // Cancel against the connection's coming and going
  Connection* active_ = nullptr;  // under mutex_
};

// Whether two settings go to the same slaves the same way: the kind of link and its serial port
// and line settings, or its host and port. Timeouts and names do not count.
bool SameLink(const ConnectionSettings& a, const ConnectionSettings& b);

struct ScanTarget {
  std::string Host;
  uint16_t Port = 502;
  friend bool operator==(const ScanTarget&, const ScanTarget&) = default;
};

// Every host with every port, hosts outer.
std::vector<ScanTarget> ScanTargetsOf(const std::vector<std::string>& hosts,
                                      const std::vector<uint16_t>& ports);

// Hosts and ports scanned at once at most, each on its own thread.
inline constexpr int32_t DefaultParallelScans = 8;

class TargetScanner {
 public:
  // `plan`'s link (a network kind) with each target's host and port in turn.
  TargetScanner(ScanPlan plan, std::vector<ScanTarget> targets,
                int32_t parallel = DefaultParallelScans);

  // Scans the targets, `parallel` at a time; a target that cannot be connected to is skipped.
  // The callbacks come one at a time, from the scans' threads; progress counts the probes of
  // every target (a skipped one's all at once). Found in the targets' order, then the units'.
  ScanOutcome Run(const DeviceScanner::FoundCallback& found = {},
                  const DeviceScanner::ProgressCallback& progress = {});
  void Cancel();

  // The targets a plan makes; ScanProbeCount of the plan times the targets.
  int64_t ProbeCount() const;

 private:
  ScanPlan plan_;
  std::vector<ScanTarget> targets_;
  int32_t parallel_;
  std::atomic<bool> canceled_{false};
  std::mutex mutex_;
  std::vector<DeviceScanner*> running_;  // under mutex_
};

}  // namespace quelby
