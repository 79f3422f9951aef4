#include "modbus/address_discovery.h"

#include <algorithm>

#include "modbus/connection.h"
#include "protocol/codec.h"
#include "protocol/results.h"

namespace quelby {

namespace {

bool ReadsBits(uint8_t function) { return function == 1 || function == 2; }

int32_t SizeOf(const AddressRange& range) { return int32_t{range.Last} - range.First + 1; }

}  // namespace

AddressDiscovery::AddressDiscovery(const DiscoveryPlan& plan)
    : plan_(plan),
      chunk_(ReadsBits(plan.Function) ? MaxReadBits : MaxReadRegisters),
      nextStart_(plan.First) {
  if (plan.Last < plan.First) nextStart_ = int32_t{plan.Last} + 1;
}

std::optional<AddressRange> AddressDiscovery::Next() {
  asked_.reset();
  if (!stopped_.empty()) return std::nullopt;
  if (pending_.empty()) {
    if (nextStart_ > plan_.Last) return std::nullopt;
    const int32_t last = std::min<int32_t>(nextStart_ + chunk_ - 1, plan_.Last);
    pending_.push_back({static_cast<uint16_t>(nextStart_), static_cast<uint16_t>(last)});
    nextStart_ = last + 1;
  }
  if (probes_ >= plan_.MaxProbes) {
    Stop("after " + std::to_string(probes_) + " reads, at address " +
         std::to_string(pending_.back().First));
    return std::nullopt;
  }
  asked_ = pending_.back();
  pending_.pop_back();
  return asked_;
}

void AddressDiscovery::Stop(std::string why) {
  stopped_ = std::move(why);
  pending_.clear();
}

void AddressDiscovery::Tell(int32_t result) {
  if (!asked_) return;
  const AddressRange asked = *asked_;
  asked_.reset();
  ++probes_;
  timeoutsInARow_ = result == ReplyTimeout ? timeoutsInARow_ + 1 : 0;
  if (result == ReplyOk) {
    largestAnswered_ = std::max(largestAnswered_, SizeOf(asked));
    if (!found_.empty() && int32_t{found_.back().Last} + 1 == asked.First) {
      found_.back().Last = asked.Last;
    } else {
      found_.push_back(asked);
    }
    return;
  }
  if (result == ExceptionResult(1)) {
    Stop("the slave does not serve this table (exception 1)");
    return;
  }
  if (timeoutsInARow_ >= plan_.MaxTimeouts) {
    Stop("no answer " + std::to_string(timeoutsInARow_) + " times, at address " +
         std::to_string(asked.First));
    return;
  }
  const int32_t size = SizeOf(asked);
  // Illegal data value to a long read: the count is more than the slave takes at once.
  // The largest read that answered below that is the size to go on with.
  if (result == ExceptionResult(3) && size > 1) {
    const int32_t taken = largestAnswered_ < size ? std::max(size / 2, largestAnswered_) : size / 2;
    chunk_ = std::min(chunk_, taken);
  }
  if (size == 1) return;
  const auto middle = static_cast<uint16_t>(asked.First + size / 2 - 1);
  pending_.push_back({static_cast<uint16_t>(middle + 1), asked.Last});
  pending_.push_back({asked.First, middle});
}

std::string_view DiscoveryTableName(uint8_t function) {
  switch (function) {
    case 1:
      return "coils";
    case 2:
      return "discrete inputs";
    case 4:
      return "input registers";
    default:
      return "holding registers";
  }
}

std::string DiscoveryText(uint8_t function, std::span<const AddressRange> ranges) {
  std::string text(DiscoveryTableName(function));
  if (ranges.empty()) return text + ": none";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    text += i == 0 ? " " : ", ";
    text += std::to_string(ranges[i].First);
    if (ranges[i].Last != ranges[i].First) text += "-" + std::to_string(ranges[i].Last);
  }
  return text;
}

DiscoveryOutcome DiscoverAddresses(Connection& connection, uint8_t unit, const DiscoveryPlan& plan,
                                   const std::atomic<bool>* canceled) {
  AddressDiscovery discovery(plan);
  std::vector<uint16_t> values(MaxReadBits);
  DiscoveryOutcome outcome;
  while (const std::optional<AddressRange> read = discovery.Next()) {
    if (canceled != nullptr && canceled->load()) {
      outcome.Stopped = "canceled";
      break;
    }
    const int32_t result = connection.ModbusTransaction(
        plan.Function, unit, read->First, static_cast<uint16_t>(SizeOf(*read)), values);
    if (result == LinkDown || result == ExchangeStopped) {
      outcome.Stopped = result == LinkDown ? connection.ErrorText(result) : "canceled";
      break;
    }
    discovery.Tell(result);
  }
  outcome.Found = discovery.Found();
  outcome.Probes = discovery.Probes();
  if (outcome.Stopped.empty()) outcome.Stopped = discovery.Stopped();
  return outcome;
}

}  // namespace quelby
