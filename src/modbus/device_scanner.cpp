#include "modbus/device_scanner.h"

#include <algorithm>
#include <array>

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
  for (const ConnectionSettings& step : ScanSteps(plan_)) {
    if (total == 0 || canceled_.load()) break;
    std::string failure;
    if (!connection.Open(step, failure)) {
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
  outcome.Canceled = canceled_.load();
  return outcome;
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

}  // namespace quelby
