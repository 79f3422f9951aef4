// Reading all a slave says of itself: its basic, regular and extended identification objects
// (function 43, MEI type 14, each code by stream access: DeviceIdStream) and its report server ID
// (function 17), one request after the other, and the text of what came. Pure: the caller sends
// each request and hands its result back, so the application (between polls) and the command line
// (a plain exchange) drive it alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/requests.h"

namespace quelby {

// DeviceIdObjectName for objects 0 to 6 ("VendorName" .. "UserApplicationName"), "Private object
// 0x80" for 0x80 and above, "Reserved object 0x07" between.
std::string DeviceIdObjectLabel(uint8_t id);
// "0x83 (extended, individual access too)"; "(unknown)" after a level the protocol does not
// define.
std::string ConformityText(uint8_t level);
// "0x8A": an object id as the window and the text show it.
std::string ObjectIdText(uint8_t id);

// How one request of a reading ended.
struct DeviceIdStep {
  std::string What;              // "Basic from object 0x00", "Report server ID"
  std::vector<uint8_t> Request;  // unit + PDU
  bool Ok = false;
  std::string Text;  // "3 objects", "Modbus exception 1: Illegal function", "invalid reply: ..."
};

struct DeviceIdReport {
  uint8_t Unit = 0;
  std::optional<uint8_t> Conformity;
  std::map<uint8_t, std::string> Objects;        // by id, the bytes as they came
  std::optional<std::vector<uint8_t>> ServerId;  // what follows the byte count
  std::vector<DeviceIdStep> Steps;
};

// The run indicator of a report-server-ID reply's data, taking the common one-byte server ID:
// "ON", "OFF", or empty when the byte after it is neither 0xFF nor 0x00.
std::string RunIndicatorText(std::span<const uint8_t> serverId);

class DeviceIdReading {
 public:
  explicit DeviceIdReading(uint8_t unit);

  // The next request (unit + PDU), or nullopt when the reading is done.
  std::optional<std::vector<uint8_t>> Next() const;
  // How the request Next gave ended: a TransactionResult, the reply's unit + PDU when one came,
  // and the error text of a result other than ReplyOk.
  void Take(int32_t result, std::span<const uint8_t> reply, std::string_view errorText);
  bool Done() const { return stage_ == Stage::Finished; }

  const DeviceIdReport& Report() const { return report_; }

 private:
  enum class Stage : uint8_t { Basic, Regular, Extended, ServerId, Finished };
  void Advance(Stage next);
  void TakeStream(std::span<const uint8_t> reply, DeviceIdStep& step);

  Stage stage_ = Stage::Basic;
  // The objects of the stage's code, while it is one of the three.
  std::optional<DeviceIdStream> stream_;
  DeviceIdReport report_;
};

// The report as the window's Copy and Save give it: `title` first, then the conformity level,
// the objects one a line (id, name, value), the server ID and run indicator, each request's
// result. Lines end in "\n".
std::string DeviceIdReportText(const DeviceIdReport& report, std::string_view title);

}  // namespace quelby
