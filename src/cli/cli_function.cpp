#include "cli/cli_function.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "protocol/codec.h"
#include "protocol/identification.h"
#include "protocol/results.h"

namespace quelby::cli {

namespace {

constexpr uint8_t FunctionCodes[] = {15, 16, 22, 23, 8, 11, 12, 17, 43, 20, 21, 24, 0};

// device-id follows "more follows" this many requests at most: a slave that keeps saying more
// must not hold the command forever.
constexpr int MaxDeviceIdRequests = 32;

std::string Hex16(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", word);
  return text;
}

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

// ---- Until the codec's request builders, checker and DecodeReply land: the requests and the
// ---- replies of the functions it does not build yet, with the protocol's limits.

struct Built {
  std::vector<uint8_t> unitPdu;
  int32_t refusal = ReplyOk;
  std::string why;  // the limit a refusal names
};

void PutWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(HighByte(word));
  out.push_back(LowByte(word));
}

Built Refused(int32_t result, std::string why) { return {{}, result, std::move(why)}; }

Built BuildRequest(uint8_t unit, const Options& options) {
  const FunctionArgs& call = options.call;
  std::vector<uint8_t> out{unit, FunctionOf(call)};
  switch (call.verb) {
    case Verb::MaskWrite:
      PutWord(out, options.address);
      PutWord(out, call.andMask);
      PutWord(out, call.orMask);
      break;
    case Verb::ReadWrite:
      if (options.count < 1 || options.count > 125) {
        return Refused(RequestTooLong, "a read of 1 to 125 registers");
      }
      if (call.words.empty() || call.words.size() > 121) {
        return Refused(RequestTooLong, "a write of 1 to 121 registers");
      }
      if (options.address + options.count > 65536 ||
          call.writeAddress + call.words.size() > 65536) {
        return Refused(RequestOutOfRange, "");
      }
      PutWord(out, options.address);
      PutWord(out, options.count);
      PutWord(out, call.writeAddress);
      PutWord(out, static_cast<uint16_t>(call.words.size()));
      out.push_back(static_cast<uint8_t>(call.words.size() * 2));
      for (const uint16_t word : call.words) PutWord(out, word);
      break;
    case Verb::Diagnostics:
      PutWord(out, call.subFunction);
      PutWord(out, call.data);
      break;
    case Verb::DeviceId:
      out = ReadDeviceIdRequest(unit, call.deviceIdCode, call.objectId);
      break;
    case Verb::ReadFile: {
      if (call.records.size() > 35) return Refused(RequestTooLong, "at most 35 sub-requests");
      std::size_t replyBytes = 0;
      out.push_back(static_cast<uint8_t>(call.records.size() * 7));
      for (const FileRecords& r : call.records) {
        if (r.file == 0) return Refused(RequestOutOfRange, "files count from 1");
        if (r.record > 9999 || r.count == 0 || r.record + r.count > 10000) {
          return Refused(RequestOutOfRange, "records 0 to 9999, at least one");
        }
        replyBytes += 2 + 2 * std::size_t{r.count};
        out.push_back(6);
        PutWord(out, r.file);
        PutWord(out, r.record);
        PutWord(out, r.count);
      }
      if (replyBytes > 245) return Refused(RequestTooLong, "a reply of at most 245 data bytes");
      break;
    }
    case Verb::WriteFile: {
      const FileRecords& r = call.records.front();
      if (r.file == 0) return Refused(RequestOutOfRange, "files count from 1");
      if (r.values.size() > 122) return Refused(RequestTooLong, "at most 122 registers");
      if (r.record > 9999 || r.record + r.values.size() > 10000) {
        return Refused(RequestOutOfRange, "records 0 to 9999");
      }
      out.push_back(static_cast<uint8_t>(7 + 2 * r.values.size()));
      out.push_back(6);
      PutWord(out, r.file);
      PutWord(out, r.record);
      PutWord(out, static_cast<uint16_t>(r.values.size()));
      for (const uint16_t word : r.values) PutWord(out, word);
      break;
    }
    case Verb::Fifo:
      PutWord(out, options.address);
      break;
    case Verb::Raw:
      if (call.pdu.size() > 253) return Refused(RequestTooLong, "a PDU of at most 253 bytes");
      out.assign(1, unit);
      out.insert(out.end(), call.pdu.begin(), call.pdu.end());
      break;
    case Verb::EventCounter:
    case Verb::EventLog:
    case Verb::ReportId:
    case Verb::WriteCoils:
    case Verb::WriteRegisters:
      break;
  }
  return {std::move(out), ReplyOk, {}};
}

struct Decoded {
  ReplyFlaw flaw;
  std::vector<ShownValue> fields;
};

Decoded Flawed(ReplyFlaw::Kind kind, std::size_t found, std::size_t expected) {
  return {ReplyFlaw{kind, static_cast<int32_t>(found), static_cast<int32_t>(expected)}, {}};
}

const char* SubFunctionName(uint16_t number) {
  for (const DiagnosticsName& d : DiagnosticsNames()) {
    if (d.number == number) return d.name;
  }
  return nullptr;
}

const char* ObjectName(uint8_t id) {
  static constexpr const char* Names[] = {
      "vendor",     "product-code",         "revision", "vendor-url", "product-name",
      "model-name", "user-application-name"};
  return id < std::size(Names) ? Names[id] : nullptr;
}

// The reply's fields, once its length and echoes are what the request makes them. Unit and
// function are the connection's checks.
Decoded DecodeReply(const Options& options, std::span<const uint8_t> request,
                    std::span<const uint8_t> reply) {
  const FunctionArgs& call = options.call;
  const auto length = [&](std::size_t expected) -> std::optional<Decoded> {
    if (reply.size() == expected) return std::nullopt;
    return Flawed(ReplyFlaw::Length, reply.size(), expected);
  };
  const auto byteCount = [&](std::size_t at, std::size_t expected) -> std::optional<Decoded> {
    if (reply.size() <= at) return Flawed(ReplyFlaw::Length, reply.size(), at + 1);
    if (reply[at] != expected) return Flawed(ReplyFlaw::ByteCount, reply[at], expected);
    return length(at + 1 + expected);
  };
  switch (call.verb) {
    case Verb::MaskWrite:
    case Verb::WriteFile: {
      if (auto bad = length(request.size())) return *bad;
      if (!std::equal(reply.begin(), reply.end(), request.begin())) {
        return Flawed(ReplyFlaw::Echo, 0, 0);
      }
      return {};
    }
    case Verb::ReadWrite: {
      if (auto bad = byteCount(2, 2 * std::size_t{options.count})) return *bad;
      std::vector<uint16_t> words;
      for (std::size_t i = 3; i < reply.size(); i += 2) words.push_back(WordAt(reply, i));
      return {{}, ShowValues(words, options.address, FormatOf(options), options.ascii)};
    }
    case Verb::Diagnostics: {
      if (reply.size() < 6 || reply.size() % 2 != 0) {
        return Flawed(ReplyFlaw::Length, reply.size(), 6);
      }
      if (WordAt(reply, 2) != call.subFunction) {
        return Flawed(ReplyFlaw::Echo, WordAt(reply, 2), call.subFunction);
      }
      std::vector<ShownValue> fields;
      const char* name = SubFunctionName(call.subFunction);
      fields.push_back(Field("sub-function", name ? name : std::to_string(call.subFunction)));
      if (call.subFunction >= 11 && call.subFunction <= 18) {
        if (auto bad = length(6)) return *bad;
        fields.push_back(Count("count", WordAt(reply, 4)));
      } else {
        std::string data;
        for (std::size_t i = 4; i < reply.size(); i += 2) {
          data += (data.empty() ? "" : " ") + Hex16(WordAt(reply, i));
        }
        fields.push_back(Field("data", data));
      }
      return {{}, std::move(fields)};
    }
    case Verb::EventCounter:
      if (auto bad = length(6)) return *bad;
      return {{},
              {Field("status", Hex16(WordAt(reply, 2))), Count("event-count", WordAt(reply, 4))}};
    case Verb::EventLog: {
      if (reply.size() < 9) return Flawed(ReplyFlaw::Length, reply.size(), 9);
      if (auto bad = byteCount(2, reply.size() - 3); bad || reply[2] < 6 || reply[2] > 70) {
        return Flawed(ReplyFlaw::ByteCount, reply[2],
                      std::clamp<std::size_t>(reply.size() - 3, 6, 70));
      }
      return {
          {},
          {Field("status", Hex16(WordAt(reply, 3))), Count("event-count", WordAt(reply, 5)),
           Count("message-count", WordAt(reply, 7)), Field("events", HexBytes(reply.subspan(9)))}};
    }
    case Verb::ReportId: {
      const auto data = DecodeReportServerId(options.unit, reply);
      if (!data || data->empty())
        return Flawed(ReplyFlaw::ByteCount, reply.size() > 2 ? reply[2] : 0,
                      reply.size() > 3 ? reply.size() - 3 : 1);
      return {{}, {Field("server-id", ServerIdText(*data))}};
    }
    case Verb::ReadFile: {
      std::size_t expected = 0;
      for (const FileRecords& r : call.records) expected += 2 + 2 * std::size_t{r.count};
      if (auto bad = byteCount(2, expected)) return *bad;
      std::vector<ShownValue> fields;
      std::size_t at = 3;
      for (const FileRecords& r : call.records) {
        if (reply[at] != 1 + 2 * r.count)
          return Flawed(ReplyFlaw::ByteCount, reply[at], 1 + 2 * r.count);
        if (reply[at + 1] != 6) return Flawed(ReplyFlaw::Echo, reply[at + 1], 6);
        for (uint16_t i = 0; i < r.count; ++i) {
          fields.push_back(Count(std::to_string(r.file) + ":" + std::to_string(r.record + i),
                                 WordAt(reply, at + 2 + 2 * i)));
        }
        at += 2 + 2 * std::size_t{r.count};
      }
      return {{}, std::move(fields)};
    }
    case Verb::Fifo: {
      if (reply.size() < 6) return Flawed(ReplyFlaw::Length, reply.size(), 6);
      const uint16_t bytes = WordAt(reply, 2);
      const uint16_t count = WordAt(reply, 4);
      if (count > 31) return Flawed(ReplyFlaw::ByteCount, count, 31);
      if (bytes != 2 + 2 * count) return Flawed(ReplyFlaw::ByteCount, bytes, 2 + 2 * count);
      if (auto bad = length(6 + 2 * std::size_t{count})) return *bad;
      std::string values;
      for (std::size_t i = 6; i < reply.size(); i += 2) {
        values += (values.empty() ? "" : " ") + std::to_string(WordAt(reply, i));
      }
      return {{}, {Count("count", count), Field("values", values)}};
    }
    case Verb::Raw:
      return {{}, {Field("reply", HexBytes(reply.subspan(1)))}};
    case Verb::DeviceId:
    case Verb::WriteCoils:
    case Verb::WriteRegisters:
      break;
  }
  return {};
}

// ---- End of what the codec replaces.

// The objects of a device identification, stream access followed while the slave says more
// follows, each next request from where it stopped.
int32_t ReadDeviceId(const Options& options, Connection& connection,
                     std::vector<ShownValue>& fields, ReplyFlaw& flaw) {
  const FunctionArgs& call = options.call;
  uint8_t next = call.objectId;
  std::vector<DeviceIdObject> objects;
  uint8_t conformity = 0;
  for (int request = 0;; ++request) {
    if (request == MaxDeviceIdRequests) {
      flaw = {ReplyFlaw::Length, request, MaxDeviceIdRequests};
      return ReplyInvalid;
    }
    const std::vector<uint8_t> unitPdu = ReadDeviceIdRequest(options.unit, call.deviceIdCode, next);
    const int32_t result = connection.RawTransaction(unitPdu);
    if (result != ReplyOk) return result;
    const auto reply = DecodeReadDeviceId(options.unit, call.deviceIdCode, connection.LastReply());
    if (!reply) {
      flaw = {ReplyFlaw::Length, static_cast<int32_t>(connection.LastReply().size()), 0};
      return ReplyInvalid;
    }
    conformity = reply->Conformity;
    objects.insert(objects.end(), reply->Objects.begin(), reply->Objects.end());
    // Stream access only; a next object that does not move on would ask the same again.
    if (!reply->MoreFollows || call.deviceIdCode == IndividualDeviceIdCode) break;
    if (reply->NextObjectId <= next) {
      flaw = {ReplyFlaw::Echo, reply->NextObjectId, next + 1};
      return ReplyInvalid;
    }
    next = reply->NextObjectId;
  }
  char conformityText[8];
  std::snprintf(conformityText, sizeof conformityText, "0x%02X", conformity);
  fields.push_back(Field("conformity", conformityText));
  for (const DeviceIdObject& object : objects) {
    const char* name = ObjectName(object.Id);
    fields.push_back(Field(name ? name : "object " + std::to_string(object.Id), object.Value));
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
  ReplyFlaw flaw;
  std::string refusal;
  if (call.verb == Verb::WriteCoils || call.verb == Verb::WriteRegisters) {
    std::vector<uint16_t> words = call.words;
    const uint16_t count = static_cast<uint16_t>(std::min<std::size_t>(words.size(), 65535));
    row.result =
        connection.ModbusTransaction(row.function, options.unit, options.address, count, words);
  } else if (call.verb == Verb::DeviceId) {
    row.result = ReadDeviceId(options, connection, row.values, flaw);
  } else {
    const Built built = BuildRequest(options.unit, options);
    if (built.refusal != ReplyOk) {
      row.result = built.refusal;
      refusal = built.why;
    } else {
      row.result = connection.RawTransaction(built.unitPdu);
      // listen-only is answered by nothing: the slave has stopped answering.
      if (call.verb == Verb::Diagnostics && call.subFunction == 4 && row.result == ReplyTimeout) {
        row.result = ReplyOk;
      } else if (row.result == ReplyOk) {
        Decoded decoded = DecodeReply(options, built.unitPdu, connection.LastReply());
        flaw = decoded.flaw;
        if (flaw) {
          row.result = ReplyInvalid;
        } else {
          row.values = std::move(decoded.fields);
        }
      }
    }
  }
  row.time = std::chrono::system_clock::now();
  if (row.result == ReplyInvalid && flaw) {
    row.errorText = ResultText(ReplyInvalid, flaw);
  } else if (row.result != ReplyOk) {
    row.errorText = connection.ErrorText(row.result);
    if (!refusal.empty()) row.errorText += " (" + refusal + ")";
  }
  return row;
}

}  // namespace quelby::cli
