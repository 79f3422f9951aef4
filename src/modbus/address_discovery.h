// Which addresses of a table a slave serves: reads as large as the protocol allows over the
// range asked, each one that fails (an exception, no answer) split in halves down to single
// addresses, the reads that answer kept as ranges. The planning is pure (AddressDiscovery: it
// names the next read and hears its result); DiscoverAddresses runs it on a connection.
//
// Threads: DiscoverAddresses on the thread that does the connection's exchanges; `canceled` from
// any.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby {

class Connection;

struct AddressRange {
  uint16_t First = 0;
  uint16_t Last = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

struct DiscoveryPlan {
  uint8_t Function = 3;  // the read of the table: 1 coils, 2 inputs, 3 holding, 4 input registers
  uint16_t First = 0;
  uint16_t Last = 65535;
  // A table of sparse addresses costs two reads an address: the bound keeps a scan a scan.
  int32_t MaxProbes = 2000;
  // No answer this many times in a row: the slave is gone or will not answer such reads.
  int32_t MaxTimeouts = 3;
};

class AddressDiscovery {
 public:
  explicit AddressDiscovery(const DiscoveryPlan& plan);

  // The read to send next; none once the discovery is over.
  std::optional<AddressRange> Next();
  // The result (a TransactionResult) of the read Next named last.
  void Tell(int32_t result);

  // What answered, in address order, adjacent reads joined.
  const std::vector<AddressRange>& Found() const { return found_; }
  // Why it ended before the whole range was known; empty when it was.
  const std::string& Stopped() const { return stopped_; }
  int32_t Probes() const { return probes_; }

 private:
  void Stop(std::string why);

  DiscoveryPlan plan_;
  int32_t chunk_;                      // the largest read the slave is thought to take
  int32_t nextStart_;                  // of the range not yet asked at all
  std::vector<AddressRange> pending_;  // to ask, the next one last
  std::optional<AddressRange> asked_;
  std::vector<AddressRange> found_;
  std::string stopped_;
  int32_t probes_ = 0;
  int32_t timeoutsInARow_ = 0;
  int32_t largestAnswered_ = 0;
};

// "coils", "discrete inputs", "input registers", "holding registers".
std::string_view DiscoveryTableName(uint8_t function);
// "holding registers 0-99, 200-209", a single address alone ("coils 7"); "holding registers:
// none" when nothing answered.
std::string DiscoveryText(uint8_t function, std::span<const AddressRange> ranges);

struct DiscoveryOutcome {
  std::vector<AddressRange> Found;
  std::string Stopped;  // as AddressDiscovery's, or the link's error, or "canceled"
  int32_t Probes = 0;
};

// Runs the plan's reads of `unit` on an open connection.
DiscoveryOutcome DiscoverAddresses(Connection& connection, uint8_t unit, const DiscoveryPlan& plan,
                                   const std::atomic<bool>* canceled = nullptr);

}  // namespace quelby
