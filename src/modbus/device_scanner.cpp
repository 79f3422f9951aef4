#include "modbus/device_scanner.h"

#include <algorithm>
#include <array>
#include <thread>

#include "protocol/identification.h"
#include "protocol/results.h"

namespace quelby {

namespace {

// A device's identification that says "more follows" is asked again from where it stopped, a few
// times at most: a slave that always says so must not hold the scan.
constexpr int MaxIdentificationRounds = 8;

std::string LinkTextOf(const ConnectionSettings& settings, const Connection& connection) {
  if (!settings.Kind().Uses(SerialLineSettings)) return connection.Name();
  return std::to_string(settings.Serial.Bitrate) + " " +
         std::string(ParityText(settings.Serial.Parity));
}

}  // namespace

std::vector<ConnectionSettings> ScanSteps(const ScanPlan& plan) {
  ConnectionSettings base = plan.Link;
  base.Timeout = plan.ProbeTimeout;
  base.Serial.Timeout = plan.ProbeTimeout;
  // A late reply names another unit, so it cannot pass for the next probe's answer: the silence
  // owed after a timeout only keeps it from garbling that answer, and need not outlast a probe.
  base.GuardTime = std::min(base.GuardTime, plan.ProbeTimeout);
  if (!base.Kind().Uses(SerialLineSettings)) return {base};
  const std::vector<int32_t> bitrates =
      plan.Bitrates.empty() ? std::vector<int32_t>{base.Serial.Bitrate} : plan.Bitrates;
  const std::vector<int32_t> parities =
      plan.Parities.empty() ? std::vector<int32_t>{base.Serial.Parity} : plan.Parities;
  std::vector<ConnectionSettings> steps;
  for (const int32_t bitrate : bitrates) {
    for (const int32_t parity : parities) {
      ConnectionSettings step = base;
      step.Serial.Bitrate = bitrate;
      step.Serial.Parity = parity;
      steps.push_back(step);
    }
  }
  return steps;
}

int64_t ScanProbeCount(const ScanPlan& plan) {
  if (plan.LastUnit < plan.FirstUnit) return 0;
  return int64_t{plan.LastUnit - plan.FirstUnit + 1} * static_cast<int64_t>(ScanSteps(plan).size());
}

ScanOutcome DeviceScanner::Run(Connection& connection, const FoundCallback& found,
                               const ProgressCallback& progress) {
  ScanOutcome outcome;
  const int64_t total = ScanProbeCount(plan_);
  int64_t done = 0;
  {
    const std::lock_guard lock(mutex_);
    active_ = &connection;
  }
  connection.SetKeepStreamsThroughTimeouts(true);
  for (const ConnectionSettings& step : ScanSteps(plan_)) {
    if (total == 0 || canceled_.load()) break;
    std::string failure;
    const bool opened = connection.Open(step, failure);
    // Open clears an interrupt: a Cancel that came meanwhile raises it again.
    if (canceled_.load()) connection.Interrupt();
    if (!opened) {
      outcome.Failure = failure + " (" + step.Serial.PortName + ")";
      if (const std::string& detail = connection.OpenFailureDetail(); !detail.empty()) {
        outcome.Failure += ": " + detail;
      }
      break;
    }
    for (int unit = plan_.FirstUnit; unit <= plan_.LastUnit; ++unit) {
      // Cancel is heard before and after the silence the last probe owes, which can last as
      // long as a probe: what is under way when it comes is the only wait left.
      if (canceled_.load()) break;
      connection.Settle();
      if (canceled_.load()) break;
      ScanFinding finding;
      const bool answered = Probe(connection, static_cast<uint8_t>(unit), finding);
      if (connection.LastExchange().Result == LinkDown) {
        outcome.Failure = connection.ErrorText(LinkDown);
        break;
      }
      ++done;
      if (answered && plan_.Discover) {
        const DiscoveryOutcome discovered =
            DiscoverAddresses(connection, finding.Unit, plan_.Discovery, &canceled_);
        finding.Discovered = true;
        finding.Table = plan_.Discovery.Function;
        finding.Addresses = discovered.Found;
        finding.DiscoveryStopped = discovered.Stopped;
      }
      if (answered) {
        finding.Link = step;
        finding.LinkText = LinkTextOf(step, connection);
        if (found) found(finding);
        outcome.Found.push_back(std::move(finding));
      }
      if (progress) progress(done, total);
    }
    if (!outcome.Failure.empty()) break;
  }
  connection.Close();
  connection.SetKeepStreamsThroughTimeouts(false);
  {
    const std::lock_guard lock(mutex_);
    active_ = nullptr;
  }
  outcome.Canceled = canceled_.load();
  return outcome;
}

void DeviceScanner::Cancel() {
  canceled_.store(true);
  const std::lock_guard lock(mutex_);
  if (active_ != nullptr) active_->Interrupt();
}

bool DeviceScanner::Probe(Connection& connection, uint8_t unit, ScanFinding& finding) {
  finding.Unit = unit;
  finding.Probe = plan_.Probe;
  finding.Address = plan_.Address;
  int32_t result = ReplyOk;
  switch (plan_.Probe) {
    case ScanProbe::HoldingRegister: {
      std::array<uint16_t, 1> value{};
      result = connection.ModbusTransaction(3, unit, plan_.Address, 1, value);
      if (result == ReplyOk) {
        finding.Answer =
            "holding register " + std::to_string(plan_.Address) + " = " + std::to_string(value[0]);
      }
      break;
    }
    case ScanProbe::ReportServerId: {
      result = connection.RawTransaction(ReportServerIdRequest(unit));
      if (result != ReplyOk) break;
      const auto data = DecodeReportServerId(unit, connection.LastReply());
      if (!data) return false;
      finding.Answer = "server ID " + ServerIdText(*data);
      break;
    }
    case ScanProbe::DeviceIdentification: {
      std::vector<DeviceIdObject> objects;
      uint8_t next = 0;
      for (int round = 0; round < MaxIdentificationRounds; ++round) {
        const int32_t asked =
            connection.RawTransaction(ReadDeviceIdRequest(unit, BasicDeviceIdCode, next));
        // What came first decides: a later round that fails keeps the objects already told.
        if (round == 0) result = asked;
        if (asked != ReplyOk) break;
        const auto reply = DecodeReadDeviceId(unit, BasicDeviceIdCode, connection.LastReply());
        if (!reply) {
          if (round == 0) return false;
          break;
        }
        if (round == 0) finding.ResponseMicros = connection.LastExchange().ResponseMicros;
        objects.insert(objects.end(), reply->Objects.begin(), reply->Objects.end());
        if (!reply->MoreFollows) break;
        next = reply->NextObjectId;
      }
      if (result == ReplyOk) {
        finding.Answer = DeviceIdText(objects);
        finding.Result = ReplyOk;
        return true;
      }
      break;
    }
  }
  if (result != ReplyOk && !IsExceptionResult(result)) return false;
  finding.Result = result;
  finding.ResponseMicros = connection.LastExchange().ResponseMicros;
  if (IsExceptionResult(result)) {
    const uint8_t code = ExceptionCodeOf(result);
    finding.Answer =
        "exception " + std::to_string(code) + " (" + std::string(ExceptionName(code)) + ")";
  }
  return true;
}

bool SameLink(const ConnectionSettings& a, const ConnectionSettings& b) {
  if (a.Protocol != b.Protocol) return false;
  if (a.Kind().Uses(SerialLineSettings)) {
    return a.Serial.PortName == b.Serial.PortName && a.Serial.Bitrate == b.Serial.Bitrate &&
           a.Serial.Parity == b.Serial.Parity && a.Serial.DataBits == b.Serial.DataBits &&
           a.Serial.StopBits == b.Serial.StopBits;
  }
  if (a.Kind().Uses(NetworkSettings)) return a.Host == b.Host && a.TcpPort == b.TcpPort;
  return true;
}

std::vector<ScanTarget> ScanTargetsOf(const std::vector<std::string>& hosts,
                                      const std::vector<uint16_t>& ports) {
  std::vector<ScanTarget> targets;
  for (const std::string& host : hosts) {
    for (const uint16_t port : ports) targets.push_back({host, port});
  }
  return targets;
}

TargetScanner::TargetScanner(ScanPlan plan, std::vector<ScanTarget> targets, int32_t parallel)
    : plan_(std::move(plan)), targets_(std::move(targets)), parallel_(std::max(parallel, 1)) {}

int64_t TargetScanner::ProbeCount() const {
  return ScanProbeCount(plan_) * static_cast<int64_t>(targets_.size());
}

void TargetScanner::Cancel() {
  canceled_.store(true);
  const std::lock_guard lock(mutex_);
  for (DeviceScanner* scanner : running_) scanner->Cancel();
}

ScanOutcome TargetScanner::Run(const DeviceScanner::FoundCallback& found,
                               const DeviceScanner::ProgressCallback& progress) {
  const int64_t perTarget = ScanProbeCount(plan_);
  const int64_t total = ProbeCount();
  std::vector<ScanOutcome> outcomes(targets_.size());
  std::atomic<std::size_t> next{0};
  std::mutex tellMutex;  // the callbacks, and the count they report
  int64_t done = 0;
  const auto work = [&] {
    for (std::size_t i = next++; i < targets_.size() && !canceled_.load(); i = next++) {
      ScanPlan plan = plan_;
      plan.Link.Host = targets_[i].Host;
      plan.Link.TcpPort = std::to_string(targets_[i].Port);
      plan.Link.Name.clear();  // findings name where they were found
      DeviceScanner scanner(plan);
      {
        const std::lock_guard lock(mutex_);
        if (canceled_.load()) break;
        running_.push_back(&scanner);
      }
      Connection connection;
      int64_t told = 0;  // of this target's probes
      outcomes[i] = scanner.Run(
          connection,
          [&](const ScanFinding& finding) {
            const std::lock_guard lock(tellMutex);
            if (found) found(finding);
          },
          [&](int64_t targetDone, int64_t) {
            const std::lock_guard lock(tellMutex);
            done += targetDone - told;
            told = targetDone;
            if (progress) progress(done, total);
          });
      {
        const std::lock_guard lock(mutex_);
        std::erase(running_, &scanner);
      }
      if (!outcomes[i].Failure.empty() && !canceled_.load()) {
        const std::lock_guard lock(tellMutex);
        done += perTarget - told;
        if (progress) progress(done, total);
      }
    }
  };
  std::vector<std::thread> threads;
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(parallel_), targets_.size());
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();

  ScanOutcome outcome;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    ScanOutcome& one = outcomes[i];
    for (ScanFinding& finding : one.Found) outcome.Found.push_back(std::move(finding));
    if (!one.Failure.empty()) outcome.Skipped.push_back(std::move(one.Failure));
  }
  outcome.Canceled = canceled_.load();
  return outcome;
}

}  // namespace quelby
