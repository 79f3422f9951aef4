#include "cli/cli_function.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "protocol/codec.h"
#include "protocol/identification.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace quelby::cli {

namespace {

// By Verb; raw's is its PDU's.
constexpr uint8_t FunctionCodes[] = {15,
                                     16,
                                     MaskWriteFunction,
                                     ReadWriteRegistersFunction,
                                     DiagnosticsFunction,
                                     CommEventCounterFunction,
                                     CommEventLogFunction,
                                     ReportServerIdFunction,
                                     EncapsulatedInterfaceFunction,
                                     ReadFileRecordFunction,
                                     WriteFileRecordFunction,
                                     ReadFifoFunction,
                                     0};

// device-id follows "more follows" this many requests at most: a slave that keeps saying more
// must not hold the command forever.
constexpr int MaxDeviceIdRequests = 32;

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  char byte[4];
  for (const uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(byte);
  }
  return text;
}

uint16_t WordAt(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

ShownValue Field(std::string name, std::string text, bool numeric = false) {
  ShownValue value;
  value.name = std::move(name);
  value.text = std::move(text);
  value.numeric = numeric;
  return value;
}

ShownValue Count(std::string name, uint16_t count) {
  return Field(std::move(name), std::to_string(count), true);
}

// The request the options describe, built by the codec (refused with the limit named).
Request BuildRequest(const Options& options) {
  const FunctionArgs& call = options.call;
  const uint8_t unit = options.unit;
  const auto count = static_cast<uint16_t>(std::min<std::size_t>(call.words.size(), 65535));
  switch (call.verb) {
    case Verb::WriteCoils:
    case Verb::WriteRegisters:
      return DataRequest(unit, FunctionOf(call), options.address, count, call.words);
    case Verb::MaskWrite:
      return MaskWriteRegister(unit, options.address, call.andMask, call.orMask);
    case Verb::ReadWrite:
      return ReadWriteRegisters(unit, options.address, options.count, call.writeAddress,
                                call.words);
    case Verb::Diagnostics:
      return Diagnostics(unit, call.subFunction, call.data);
    case Verb::EventCounter:
      return CommEventCounter(unit);
    case Verb::EventLog:
      return CommEventLog(unit);
    case Verb::ReportId:
      return ReportServerId(unit);
    case Verb::ReadFile: {
      std::vector<FileRecordRead> reads;
      for (const FileRecords& r : call.records) reads.push_back({r.file, r.record, r.count});
      return ReadFileRecord(unit, reads);
    }
    case Verb::WriteFile: {
      std::vector<FileRecordWrite> writes;
      for (const FileRecords& r : call.records) writes.push_back({r.file, r.record, r.values});
      return WriteFileRecord(unit, writes);
    }
    case Verb::Fifo:
      return ReadFifoQueue(unit, options.address);
    case Verb::DeviceId:
      return ReadDeviceIdentification(unit, call.deviceIdCode, call.objectId);
    case Verb::Raw:
      break;
  }
  Request raw;
  raw.UnitPdu.resize(1 + call.pdu.size());
  raw.UnitPdu[0] = unit;
  std::copy(call.pdu.begin(), call.pdu.end(), raw.UnitPdu.begin() + 1);
  return raw;
}

// The fields of a reply the codec has checked, as it decodes them; `framing`: with the unit,
// the function and the byte counts, which raw shows and the others leave out.
std::vector<ShownValue> DecodedFields(std::span<const uint8_t> request,
                                      std::span<const uint8_t> reply, bool framing) {
  std::vector<ShownValue> fields;
  for (const ReplyField& field : DecodeReply(request, reply)) {
    if (!framing && (field.Name == "unit" || field.Name == "function" ||
                     field.Name.ends_with("byte count") || field.Name.ends_with("length"))) {
      continue;
    }
    fields.push_back(Field(field.Name, field.Value, IsJsonNumber(field.Value)));
  }
  return fields;
}

// The fields of a checked reply: the registers of a read/write as read shows them, each record
// of a file read by FILE:RECORD, else the codec's fields.
std::vector<ShownValue> ReplyFields(const Options& options, std::span<const uint8_t> request,
                                    std::span<const uint8_t> reply) {
  const FunctionArgs& call = options.call;
  if (call.verb == Verb::ReadWrite) {
    std::vector<uint16_t> words;
    for (std::size_t i = 3; i + 1 < reply.size(); i += 2) words.push_back(WordAt(reply, i));
    return ShowValues(words, options.address, FormatOf(options), options.ascii);
  }
  if (call.verb == Verb::ReadFile) {
    std::vector<ShownValue> fields;
    std::size_t at = 3;  // the first sub-response's length
    for (const FileRecords& r : call.records) {
      for (uint16_t i = 0; i < r.count; ++i) {
        fields.push_back(Count(std::to_string(r.file) + ":" + std::to_string(r.record + i),
                               WordAt(reply, at + 2 + 2 * std::size_t{i})));
      }
      at += 2 + 2 * std::size_t{r.count};
    }
    return fields;
  }
  if (call.verb == Verb::Raw) {
    std::vector<ShownValue> fields{Field("reply", HexBytes(reply.subspan(1)))};
    for (ShownValue& field : DecodedFields(request, reply, true))
      fields.push_back(std::move(field));
    return fields;
  }
  return DecodedFields(request, reply, false);
}

// The objects of a device identification, stream access followed while the slave says more
// follow, each next request from where it stopped, for a bounded number of rounds.
int32_t ReadDeviceId(const Options& options, Connection& connection,
                     std::vector<ShownValue>& fields, std::string& why) {
  const FunctionArgs& call = options.call;
  uint8_t conformity = 0;
  std::vector<DeviceIdObject> objects;
  if (call.deviceIdCode == IndividualDeviceIdCode) {
    const Request request = BuildRequest(options);
    const int32_t result = connection.RequestTransaction(request.UnitPdu);
    if (result != ReplyOk) return result;
    // Checked by the exchange already: this only takes its objects apart.
    const auto reply = DecodeReadDeviceId(options.unit, call.deviceIdCode, connection.LastReply());
    if (!reply) return ReplyInvalid;
    conformity = reply->Conformity;
    objects = reply->Objects;
  } else {
    DeviceIdStream stream(options.unit, call.deviceIdCode, MaxDeviceIdRequests);
    while (stream.Current() == DeviceIdStream::Reading) {
      const int32_t result = connection.RequestTransaction(stream.Request());
      if (result != ReplyOk) return result;
      stream.Take(connection.LastReply());
    }
    if (stream.Current() != DeviceIdStream::Done) {
      why = "more follows, and again, past " + std::to_string(MaxDeviceIdRequests) +
            " requests or from no further object";
      return ReplyInvalid;
    }
    conformity = stream.Conformity();
    objects = stream.Objects();
  }
  char level[8];
  std::snprintf(level, sizeof level, "0x%02X", conformity);
  fields.push_back(Field("conformity level", level));
  for (const DeviceIdObject& object : objects) {
    const char* name = DeviceIdObjectName(object.Id);
    char id[8];
    std::snprintf(id, sizeof id, "0x%02X", object.Id);
    fields.push_back(Field(*name != '\0' ? name : std::string("object ") + id, object.Value));
  }
  return ReplyOk;
}

}  // namespace

bool WritesOnly(const FunctionArgs& call) {
  return call.verb == Verb::WriteCoils || call.verb == Verb::WriteRegisters ||
         call.verb == Verb::MaskWrite || call.verb == Verb::WriteFile;
}

uint8_t FunctionOf(const FunctionArgs& call) {
  if (call.verb == Verb::Raw) return call.pdu.empty() ? 0 : call.pdu.front();
  return FunctionCodes[static_cast<int>(call.verb)];
}

std::vector<std::string> FunctionColumns(const Options& options) {
  if (WritesOnly(options.call)) return {"Value"};
  std::vector<std::string> columns;
  if (options.call.verb == Verb::ReadWrite) {
    const std::vector<uint16_t> zeros(options.count);
    for (const ShownValue& value :
         ShowValues(zeros, options.address, FormatOf(options), options.ascii)) {
      columns.push_back(std::to_string(value.address));
    }
  }
  return columns;
}

ExchangeRow RunFunctionOnce(const Options& options, Connection& connection) {
  const FunctionArgs& call = options.call;
  ExchangeRow row;
  row.unit = options.unit;
  row.function = FunctionOf(call);
  row.address = options.address;
  if (WritesOnly(call)) row.written = call.written;
  std::string why;  // of an invalid stream of replies
  if (call.verb == Verb::DeviceId) {
    row.result = ReadDeviceId(options, connection, row.values, why);
  } else if (const Request request = BuildRequest(options); !request) {
    row.result = request.Refusal;
    row.errorText = RefusalText(request);
  } else {
    row.result = connection.RequestTransaction(request.UnitPdu);
    if (row.result == ReplyOk && !WritesOnly(call) && !connection.LastReply().empty()) {
      row.values = ReplyFields(options, request.UnitPdu, connection.LastReply());
    }
  }
  row.time = std::chrono::system_clock::now();
  if (row.result == ReplyInvalid && !why.empty()) {
    row.errorText = ResultText(ReplyInvalid) + ": " + why;
  } else if (row.result != ReplyOk && row.errorText.empty()) {
    row.errorText = connection.ErrorText(row.result);
  }
  return row;
}

}  // namespace quelby::cli
