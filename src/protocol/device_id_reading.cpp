#include "protocol/device_id_reading.h"

#include <algorithm>
#include <cstdio>

#include "protocol/identification.h"
#include "protocol/results.h"

namespace quelby {

namespace {

constexpr uint8_t RegularFirstObject = 0x03;
constexpr uint8_t ExtendedFirstObject = 0x80;

std::string Plural(std::size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

std::string DeviceIdObjectName(uint8_t id) {
  static constexpr const char* Names[] = {"VendorName",         "ProductCode", "MajorMinorRevision",
                                          "VendorUrl",          "ProductName", "ModelName",
                                          "UserApplicationName"};
  if (id < std::size(Names)) return Names[id];
  return (id >= ExtendedFirstObject ? "Private object " : "Reserved object ") + ObjectIdText(id);
}

std::string ObjectIdText(uint8_t id) {
  char text[5];
  std::snprintf(text, sizeof(text), "0x%02X", id);
  return text;
}

std::string ConformityText(uint8_t level) {
  static constexpr const char* Levels[] = {"basic", "regular", "extended"};
  const uint8_t category = level & 0x7F;
  if (category < 1 || category > 3) return ObjectIdText(level) + " (unknown)";
  return ObjectIdText(level) + " (" + Levels[category - 1] +
         ((level & 0x80) != 0 ? ", individual access too)" : ")");
}

std::string RunIndicatorText(std::span<const uint8_t> serverId) {
  if (serverId.size() < 2) return {};
  if (serverId[1] == 0xFF) return "ON";
  if (serverId[1] == 0x00) return "OFF";
  return {};
}

DeviceIdReading::DeviceIdReading(uint8_t unit) { report_.Unit = unit; }

std::optional<std::vector<uint8_t>> DeviceIdReading::Next() const {
  switch (stage_) {
    case Stage::Basic:
      return ReadDeviceIdRequest(report_.Unit, BasicDeviceIdCode, object_);
    case Stage::Regular:
      return ReadDeviceIdRequest(report_.Unit, RegularDeviceIdCode, object_);
    case Stage::Extended:
      return ReadDeviceIdRequest(report_.Unit, ExtendedDeviceIdCode, object_);
    case Stage::ServerId:
      return ReportServerIdRequest(report_.Unit);
    case Stage::Finished:
      break;
  }
  return std::nullopt;
}

void DeviceIdReading::Advance(Stage next) {
  stage_ = next;
  object_ = next == Stage::Regular ? RegularFirstObject
                                   : (next == Stage::Extended ? ExtendedFirstObject : 0);
}

void DeviceIdReading::Take(int32_t result, std::span<const uint8_t> reply,
                           std::string_view errorText) {
  const std::optional<std::vector<uint8_t>> request = Next();
  if (!request) return;
  static constexpr const char* StageNames[] = {"Basic", "Regular", "Extended"};
  DeviceIdStep step;
  step.Request = *request;
  step.What = stage_ == Stage::ServerId ? "Report server ID"
                                        : std::string(StageNames[static_cast<int>(stage_)]) +
                                              " from object " + ObjectIdText(object_);
  if (result != ReplyOk) {
    step.Text = errorText.empty() ? ResultText(result) : std::string(errorText);
    if (result == LinkDown || result == ExchangeStopped) {
      Advance(Stage::Finished);
    } else if (stage_ == Stage::ServerId) {
      Advance(Stage::Finished);
    } else if (stage_ == Stage::Basic || result == ExceptionResult(1)) {
      // Every slave with function 43 has the basic objects: without them it has none of the
      // others either.
      Advance(Stage::ServerId);
    } else {
      Advance(static_cast<Stage>(static_cast<int>(stage_) + 1));
    }
  } else if (stage_ == Stage::ServerId) {
    report_.ServerId = DecodeReportServerId(report_.Unit, reply);
    step.Ok = report_.ServerId.has_value();
    step.Text = step.Ok ? Plural(report_.ServerId->size(), "byte")
                        : "invalid reply: not a report server ID";
    Advance(Stage::Finished);
  } else {
    TakeStream(reply, step);
  }
  report_.Steps.push_back(std::move(step));
}

void DeviceIdReading::TakeStream(std::span<const uint8_t> reply, DeviceIdStep& step) {
  const uint8_t code = (*Next())[3];
  const Stage next = static_cast<Stage>(static_cast<int>(stage_) + 1);
  const std::optional<DeviceIdReply> decoded = DecodeReadDeviceId(report_.Unit, code, reply);
  if (!decoded) {
    step.Text = "invalid reply: not a device identification of code " + std::to_string(code);
    Advance(next);
    return;
  }
  report_.Conformity = decoded->Conformity;
  for (const DeviceIdObject& object : decoded->Objects) report_.Objects[object.Id] = object.Value;
  step.Ok = true;
  step.Text = Plural(decoded->Objects.size(), "object");
  if (!decoded->MoreFollows) {
    Advance(next);
  } else if (decoded->Objects.empty() || decoded->NextObjectId <= object_) {
    // A stream that does not move on would be asked for ever.
    step.Ok = false;
    step.Text += ", more follows from " + ObjectIdText(decoded->NextObjectId) +
                 ": stopped, it goes no " + "further than " + ObjectIdText(object_);
    Advance(next);
  } else {
    step.Text += ", more follows from " + ObjectIdText(decoded->NextObjectId);
    object_ = decoded->NextObjectId;
  }
}

std::string DeviceIdReportText(const DeviceIdReport& report, std::string_view title) {
  std::string text = std::string(title) + "\n";
  text += "Conformity level: " +
          (report.Conformity ? ConformityText(*report.Conformity) : std::string("none")) + "\n\n";
  if (report.Objects.empty()) {
    text += "No objects\n";
  } else {
    text += "Id    Name                  Value\n";
    for (const auto& [id, value] : report.Objects) {
      std::string name = DeviceIdObjectName(id);
      name.resize(std::max<std::size_t>(name.size() + 1, 22), ' ');
      text += ObjectIdText(id) + "  " + name + QuotedBytes(value) + "\n";
    }
  }
  text += "\nServer ID: ";
  if (report.ServerId) {
    text += ServerIdText(*report.ServerId) + "\n";
    const std::string run = RunIndicatorText(*report.ServerId);
    text += "Run indicator: " + (run.empty() ? std::string("unknown") : run) + "\n";
  } else {
    text += "none\n";
  }
  text += "\nRequests:\n";
  for (const DeviceIdStep& step : report.Steps) text += step.What + ": " + step.Text + "\n";
  return text;
}

}  // namespace quelby
