#include "protocol/device_id_reading.h"

#include <algorithm>
#include <cstdio>

#include "protocol/identification.h"
#include "protocol/results.h"

namespace quelby {

namespace {

constexpr uint8_t RegularDeviceIdCode = 2;
constexpr uint8_t PrivateObjects = 0x80;

std::string InvalidText(std::span<const uint8_t> request, std::span<const uint8_t> reply,
                        const char* otherwise) {
  const ReplyFlaw flaw = FindFlawOfReply(request, reply);
  return "invalid reply: " + (flaw ? ReplyFlawText(flaw) : std::string(otherwise));
}

std::string Plural(std::size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

std::string DeviceIdObjectLabel(uint8_t id) {
  if (const char* name = DeviceIdObjectName(id); *name != '\0') return name;
  return (id >= PrivateObjects ? "Private object " : "Reserved object ") + ObjectIdText(id);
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

DeviceIdReading::DeviceIdReading(uint8_t unit) {
  report_.Unit = unit;
  Advance(Stage::Basic);
}

std::optional<std::vector<uint8_t>> DeviceIdReading::Next() const {
  if (stream_) return stream_->Request();
  if (stage_ == Stage::ServerId) return ReportServerIdRequest(report_.Unit);
  return std::nullopt;
}

void DeviceIdReading::Advance(Stage next) {
  static constexpr uint8_t Codes[] = {BasicDeviceIdCode, RegularDeviceIdCode, ExtendedDeviceIdCode};
  stage_ = next;
  stream_.reset();
  if (next < Stage::ServerId) stream_.emplace(report_.Unit, Codes[static_cast<int>(next)]);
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
                                              " from object " + ObjectIdText((*request)[4]);
  if (result != ReplyOk) {
    step.Text = errorText.empty() ? ResultText(result) : std::string(errorText);
    if (result == LinkDown || result == ExchangeStopped || stage_ == Stage::ServerId) {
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
                        : InvalidText(*request, reply, "not a report server ID");
    Advance(Stage::Finished);
  } else {
    TakeStream(reply, step);
  }
  report_.Steps.push_back(std::move(step));
}

void DeviceIdReading::TakeStream(std::span<const uint8_t> reply, DeviceIdStep& step) {
  const std::size_t before = stream_->Objects().size();
  const uint8_t from = stream_->Request()[4];
  const DeviceIdStream::State state = stream_->Take(reply);
  const Stage next = static_cast<Stage>(static_cast<int>(stage_) + 1);
  if (state == DeviceIdStream::Invalid) {
    step.Text = InvalidText(stream_->Request(), reply, "not a device identification");
    Advance(next);
    return;
  }
  report_.Conformity = stream_->Conformity();
  const std::vector<DeviceIdObject>& objects = stream_->Objects();
  for (std::size_t i = before; i < objects.size(); ++i) {
    // A stream asked from the first object may repeat some an earlier code gave: kept once.
    report_.Objects[objects[i].Id] = objects[i].Value;
  }
  step.Ok = state != DeviceIdStream::Looping;
  step.Text = Plural(objects.size() - before, "object");
  if (state == DeviceIdStream::Reading) {
    step.Text += ", more follows from " + ObjectIdText(stream_->Request()[4]);
  } else if (state == DeviceIdStream::Looping) {
    step.Text += ", more follows: stopped, the device goes no further than " + ObjectIdText(from);
  }
  if (state != DeviceIdStream::Reading) Advance(next);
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
      std::string name = DeviceIdObjectLabel(id);
      name.resize(std::max<std::size_t>(name.size() + 1, 22), ' ');
      text += ObjectIdText(id) + "  " + name + QuotedText(value) + "\n";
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
