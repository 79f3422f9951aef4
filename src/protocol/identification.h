// Asking a slave who it is: report server ID (function 17) and read device identification
// (function 43, MEI type 14). Neither is polled; the device scanner sends them to find and name
// slaves. Pure functions; the decoders accept a reply only when it is exactly what the layout
// of the Modbus application protocol describes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelby {

inline constexpr uint8_t ReportServerIdFunction = 17;
inline constexpr uint8_t EncapsulatedInterfaceFunction = 43;
inline constexpr uint8_t ReadDeviceIdMeiType = 14;
// Read device ID codes: the basic objects (vendor, product code, revision) by stream access, and
// one object by individual access.
inline constexpr uint8_t BasicDeviceIdCode = 1;
inline constexpr uint8_t IndividualDeviceIdCode = 4;

// Unit identifier + PDU of each request.
std::vector<uint8_t> ReportServerIdRequest(uint8_t deviceId);
std::vector<uint8_t> ReadDeviceIdRequest(uint8_t deviceId, uint8_t code, uint8_t objectId);

// The bytes after the byte count of a report-server-ID reply (unit + PDU): the server ID, the run
// indicator and what the device adds. Nullopt for any other reply, or a byte count that does not
// match the bytes that follow.
std::optional<std::vector<uint8_t>> DecodeReportServerId(uint8_t deviceId,
                                                         std::span<const uint8_t> reply);

struct DeviceIdObject {
  uint8_t Id = 0;
  std::string Value;  // the bytes as they came
};

struct DeviceIdReply {
  uint8_t Code = 0;
  uint8_t Conformity = 0;
  bool MoreFollows = false;
  uint8_t NextObjectId = 0;
  std::vector<DeviceIdObject> Objects;
};

// A read-device-identification reply (unit + PDU) to the request with `code`. Nullopt unless the
// unit, function, MEI type and code are echoed, "more follows" is 00 or FF and exactly the
// number of objects announced fills the rest.
std::optional<DeviceIdReply> DecodeReadDeviceId(uint8_t deviceId, uint8_t code,
                                                std::span<const uint8_t> reply);

// The bytes between double quotes, a quote or backslash escaped with a backslash and bytes that
// are not printable as \xNN.
std::string QuotedText(std::string_view bytes);
// "B4 FF \"LMB3.1.6\"": the bytes in hexadecimal, but the longest printable run at the end quoted
// as text.
std::string ServerIdText(std::span<const uint8_t> data);
// "vendor \"Quelby\", product \"QDEMO\", revision \"1.2\"": the basic objects by their names,
// others as "object N"; bytes that are not printable as \xNN.
std::string DeviceIdText(const std::vector<DeviceIdObject>& objects);

}  // namespace quelby
