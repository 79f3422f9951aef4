#include "protocol/identification.h"

#include <cstdio>

namespace quelby {

namespace {

constexpr std::size_t DeviceIdHeader = 8;  // unit, 43, 14, code, conformity, more, next, count

bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

std::string Hex(uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof(text), "%02X", b);
  return text;
}

}  // namespace

std::string QuotedText(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (!Printable(b)) {
      text += "\\x" + Hex(b);
    } else {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
  }
  return text + "\"";
}

std::vector<uint8_t> ReportServerIdRequest(uint8_t deviceId) {
  return {deviceId, ReportServerIdFunction};
}

std::vector<uint8_t> ReadDeviceIdRequest(uint8_t deviceId, uint8_t code, uint8_t objectId) {
  return {deviceId, EncapsulatedInterfaceFunction, ReadDeviceIdMeiType, code, objectId};
}

std::optional<std::vector<uint8_t>> DecodeReportServerId(uint8_t deviceId,
                                                         std::span<const uint8_t> reply) {
  if (reply.size() < 3 || reply[0] != deviceId || reply[1] != ReportServerIdFunction) {
    return std::nullopt;
  }
  // The size check above keeps size() - 3 from wrapping.
  if (reply[2] != reply.size() - 3) return std::nullopt;
  return std::vector<uint8_t>(reply.begin() + 3, reply.end());
}

std::optional<DeviceIdReply> DecodeReadDeviceId(uint8_t deviceId, uint8_t code,
                                                std::span<const uint8_t> reply) {
  if (reply.size() < DeviceIdHeader || reply[0] != deviceId ||
      reply[1] != EncapsulatedInterfaceFunction || reply[2] != ReadDeviceIdMeiType ||
      reply[3] != code || (reply[5] != 0x00 && reply[5] != 0xFF)) {
    return std::nullopt;
  }
  DeviceIdReply decoded;
  decoded.Code = reply[3];
  decoded.Conformity = reply[4];
  decoded.MoreFollows = reply[5] == 0xFF;
  decoded.NextObjectId = reply[6];
  std::size_t at = DeviceIdHeader;
  for (int i = 0; i < reply[7]; ++i) {
    // The first test makes sure the length byte at + 1 is there before the second one reads it.
    if (at + 2 > reply.size() || at + 2 + reply[at + 1] > reply.size()) return std::nullopt;
    const auto* value = reinterpret_cast<const char*>(reply.data() + at + 2);
    decoded.Objects.push_back({reply[at], std::string(value, reply[at + 1])});
    at += 2 + reply[at + 1];
  }
  if (at != reply.size()) return std::nullopt;
  return decoded;
}

std::string ServerIdText(std::span<const uint8_t> data) {
  // The text most devices end with, after their ID and run indicator.
  std::size_t textFrom = data.size();
  while (textFrom > 0 && Printable(data[textFrom - 1])) --textFrom;
  std::string text;
  for (std::size_t i = 0; i < textFrom; ++i) text += (i == 0 ? "" : " ") + Hex(data[i]);
  if (textFrom < data.size()) {
    if (!text.empty()) text += ' ';
    text += QuotedText(std::string_view(reinterpret_cast<const char*>(data.data()) + textFrom,
                                        data.size() - textFrom));
  }
  return text;
}

std::string DeviceIdText(const std::vector<DeviceIdObject>& objects) {
  static constexpr const char* BasicNames[] = {"vendor", "product", "revision"};
  std::string text;
  for (const DeviceIdObject& object : objects) {
    if (!text.empty()) text += ", ";
    text += object.Id < 3 ? BasicNames[object.Id] : "object " + std::to_string(object.Id);
    text += " " + QuotedText(object.Value);
  }
  return text;
}

}  // namespace quelby
