#include "protocol/requests.h"

#include <algorithm>
#include <cstdio>

#include "protocol/codec.h"

namespace quelby {

namespace {

constexpr uint8_t FileReferenceType = 6;
constexpr int32_t DeviceIdHeader = 8;  // unit, 43, 14, code, conformity, more, next, count

uint16_t WordAt(std::span<const uint8_t> bytes, std::size_t at) {
  if (at + 1 >= bytes.size()) return 0;
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void PutWord(std::vector<uint8_t>& out, uint16_t word) {
  out.push_back(HighByte(word));
  out.push_back(LowByte(word));
}

Request Refused(int32_t refusal, std::string limit) { return {{}, refusal, std::move(limit)}; }

Request BroadcastRefused() {
  return Refused(RequestBroadcastRead, "only writes go to unit 0 (broadcast)");
}

// Requests that read something: a slave at unit 0 would have nobody to answer.
Request Asking(uint8_t unit, std::vector<uint8_t> unitPdu) {
  if (unit == 0) return BroadcastRefused();
  return {std::move(unitPdu)};
}

std::string Hex2(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

std::string Hex4(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}

std::string Named(const std::string& code, const char* name) {
  return name[0] == '\0' ? code : code + " " + name;
}

std::string WordText(uint16_t word) { return std::to_string(word) + " (" + Hex4(word) + ")"; }

bool IsPublicDiagnostics(uint16_t sub) { return DiagnosticsName(sub)[0] != '\0'; }

// Sub-functions whose reply echoes the request's data word.
bool EchoesData(uint16_t sub) {
  return sub == ReturnQueryData || sub == RestartCommunications || sub == ChangeAsciiDelimiter ||
         sub == ClearCounters || sub == ClearOverrunCounter;
}

// The (file, record, length) of each read sub-request of a function 20 request; stops where the
// request's bytes do.
std::vector<FileRecordRead> ReadsOf(std::span<const uint8_t> request) {
  std::vector<FileRecordRead> reads;
  for (std::size_t at = 3; at + 7 <= request.size(); at += 7) {
    reads.push_back({WordAt(request, at + 1), WordAt(request, at + 3), WordAt(request, at + 5)});
  }
  return reads;
}

int32_t ReadFileReplyBytes(std::span<const FileRecordRead> reads) {
  int32_t bytes = 0;
  for (const FileRecordRead& read : reads) bytes += 2 + 2 * read.Length;
  return bytes;
}

// A file record's place: the numbers the protocol allows, and its end within the file.
Request FileRecordRefusal(uint16_t file, uint16_t record, int32_t length) {
  if (file == 0) return Refused(RequestOutOfRange, "file numbers 1 to 65535");
  if (record > MaxRecordNumber) return Refused(RequestOutOfRange, "record numbers 0 to 9999");
  if (length < 1) return Refused(RequestOutOfRange, "a record length of 1 or more");
  if (record + length - 1 > MaxRecordNumber) {
    return Refused(RequestOutOfRange, "the records of a file end at 9999");
  }
  return {};
}

}  // namespace

std::string RefusalText(const Request& request) {
  if (request) return {};
  if (request.Limit.empty()) return ResultText(request.Refusal);
  return "Request refused: " + request.Limit;
}

Request DataRequest(uint8_t unit, uint8_t function, uint16_t address, uint16_t count,
                    std::span<const uint16_t> values) {
  const int32_t refusal = CheckRequest(unit, function, address, count);
  if (refusal != ReplyOk) {
    const char* what = function == 1 || function == 15 ? "coils"
                       : function == 2                 ? "discrete inputs"
                                                       : "registers";
    uint16_t limit = MaxReadRegisters;
    if (function <= 2) limit = MaxReadBits;
    if (function == 15) limit = MaxWriteBits;
    if (function == 16) limit = MaxWriteRegisters;
    switch (refusal) {
      case RequestTooLong:
        return Refused(refusal, "at most " + std::to_string(limit) + " " + what);
      case RequestOutOfRange:
        return Refused(refusal, "addresses end at 65535");
      case RequestBroadcastRead:
        return BroadcastRefused();
      default:
        return Refused(refusal, {});
    }
  }
  uint8_t out[MaxUnitPduLength];
  const int32_t length = BuildRequest(unit, function, address, count, values, out);
  if (length == 0) return Refused(RequestTooLong, "a value for each coil or register written");
  return {std::vector<uint8_t>(out, out + length)};
}

Request ReadExceptionStatus(uint8_t unit) {
  return Asking(unit, {unit, ReadExceptionStatusFunction});
}

Request Diagnostics(uint8_t unit, uint16_t subFunction, uint16_t data) {
  if (!IsPublicDiagnostics(subFunction)) {
    return Refused(RequestUnsupported, "diagnostics sub-functions 0 to 4, 10 to 18 and 20");
  }
  if (subFunction == RestartCommunications && data != 0x0000 && data != 0xFF00) {
    return Refused(RequestOutOfRange, "restart communications takes 0x0000 or 0xFF00");
  }
  if (subFunction == ChangeAsciiDelimiter && LowByte(data) != 0) {
    return Refused(RequestOutOfRange, "the delimiter goes in the high byte, the low byte is 0");
  }
  if (subFunction != ReturnQueryData && subFunction != RestartCommunications &&
      subFunction != ChangeAsciiDelimiter && data != 0) {
    return Refused(RequestOutOfRange, "this sub-function takes the data 0x0000");
  }
  std::vector<uint8_t> pdu{unit, DiagnosticsFunction};
  PutWord(pdu, subFunction);
  PutWord(pdu, data);
  if (unit == 0 && !MayBroadcast(pdu)) return BroadcastRefused();
  return {std::move(pdu)};
}

Request CommEventCounter(uint8_t unit) { return Asking(unit, {unit, CommEventCounterFunction}); }

Request CommEventLog(uint8_t unit) { return Asking(unit, {unit, CommEventLogFunction}); }

Request ReportServerId(uint8_t unit) { return Asking(unit, ReportServerIdRequest(unit)); }

Request ReadFileRecord(uint8_t unit, std::span<const FileRecordRead> reads) {
  if (reads.empty()) return Refused(RequestOutOfRange, "at least one sub-request");
  if (static_cast<int32_t>(reads.size()) > MaxReadFileSubRequests) {
    return Refused(RequestTooLong, "a file record request holds at most 35 sub-requests");
  }
  std::vector<uint8_t> pdu{unit, ReadFileRecordFunction, static_cast<uint8_t>(7 * reads.size())};
  for (const FileRecordRead& read : reads) {
    if (Request refused = FileRecordRefusal(read.File, read.Record, read.Length); !refused) {
      return refused;
    }
    pdu.push_back(FileReferenceType);
    PutWord(pdu, read.File);
    PutWord(pdu, read.Record);
    PutWord(pdu, read.Length);
  }
  if (ReadFileReplyBytes(reads) > MaxReadFileBytes) {
    return Refused(RequestTooLong,
                   "a file record reply holds at most 245 bytes (2 + 2 x length "
                   "for each sub-request)");
  }
  return Asking(unit, std::move(pdu));
}

Request WriteFileRecord(uint8_t unit, std::span<const FileRecordWrite> writes) {
  if (writes.empty()) return Refused(RequestOutOfRange, "at least one sub-request");
  std::vector<uint8_t> pdu{unit, WriteFileRecordFunction, 0};
  for (const FileRecordWrite& write : writes) {
    const auto length = static_cast<int32_t>(write.Values.size());
    if (Request refused = FileRecordRefusal(write.File, write.Record, length); !refused) {
      return refused;
    }
    if (static_cast<int32_t>(pdu.size()) - 3 + 7 + 2 * length > MaxWriteFileBytes) {
      return Refused(RequestTooLong,
                     "a file record write holds at most 251 bytes (7 + 2 x length for each "
                     "sub-request)");
    }
    pdu.push_back(FileReferenceType);
    PutWord(pdu, write.File);
    PutWord(pdu, write.Record);
    PutWord(pdu, static_cast<uint16_t>(length));
    for (const uint16_t value : write.Values) PutWord(pdu, value);
  }
  pdu[2] = static_cast<uint8_t>(pdu.size() - 3);
  return {std::move(pdu)};
}

Request MaskWriteRegister(uint8_t unit, uint16_t address, uint16_t andMask, uint16_t orMask) {
  std::vector<uint8_t> pdu{unit, MaskWriteFunction};
  PutWord(pdu, address);
  PutWord(pdu, andMask);
  PutWord(pdu, orMask);
  return {std::move(pdu)};
}

Request ReadWriteRegisters(uint8_t unit, uint16_t readAddress, uint16_t readCount,
                           uint16_t writeAddress, std::span<const uint16_t> values) {
  const auto writeCount = static_cast<uint32_t>(values.size());
  if (readCount < 1 || writeCount < 1) {
    return Refused(RequestOutOfRange, "at least 1 register read and 1 written");
  }
  if (readCount > MaxReadWriteReadRegisters) {
    return Refused(RequestTooLong, "at most 125 registers read");
  }
  if (writeCount > MaxReadWriteWriteRegisters) {
    return Refused(RequestTooLong, "at most 121 registers written");
  }
  if (uint32_t{readAddress} + readCount > 65536 || writeAddress + writeCount > 65536) {
    return Refused(RequestOutOfRange, "addresses end at 65535");
  }
  std::vector<uint8_t> pdu{unit, ReadWriteRegistersFunction};
  PutWord(pdu, readAddress);
  PutWord(pdu, readCount);
  PutWord(pdu, writeAddress);
  PutWord(pdu, static_cast<uint16_t>(writeCount));
  pdu.push_back(static_cast<uint8_t>(2 * writeCount));
  for (const uint16_t value : values) PutWord(pdu, value);
  return Asking(unit, std::move(pdu));
}

Request ReadFifoQueue(uint8_t unit, uint16_t address) {
  std::vector<uint8_t> pdu{unit, ReadFifoFunction};
  PutWord(pdu, address);
  return Asking(unit, std::move(pdu));
}

Request ReadDeviceIdentification(uint8_t unit, uint8_t code, uint8_t objectId) {
  if (code < BasicDeviceIdCode || code > IndividualDeviceIdCode) {
    return Refused(RequestUnsupported, "read device ID codes 1 to 4");
  }
  return Asking(unit, ReadDeviceIdRequest(unit, code, objectId));
}

Request EncapsulatedInterface(uint8_t unit, uint8_t meiType, std::span<const uint8_t> data) {
  if (data.size() > MaxUnitPduLength - 3) {
    return Refused(RequestTooLong, "at most 251 bytes after the MEI type");
  }
  std::vector<uint8_t> pdu{unit, EncapsulatedInterfaceFunction, meiType};
  pdu.insert(pdu.end(), data.begin(), data.end());
  return Asking(unit, std::move(pdu));
}

bool MayBroadcast(std::span<const uint8_t> unitPdu) {
  if (unitPdu.size() < 2) return false;
  switch (unitPdu[1]) {
    case 5:
    case 6:
    case 15:
    case 16:
    case WriteFileRecordFunction:
    case MaskWriteFunction:
      return true;
    case DiagnosticsFunction: {
      const uint16_t sub = WordAt(unitPdu, 2);
      return unitPdu.size() >= 4 && (sub == RestartCommunications || sub == ForceListenOnly ||
                                     sub == ClearCounters || sub == ClearOverrunCounter);
    }
    default:
      return false;
  }
}

bool ExpectsReply(std::span<const uint8_t> unitPdu) {
  if (unitPdu.size() < 2 || unitPdu[0] == 0) return false;
  return !(unitPdu[1] == DiagnosticsFunction && unitPdu.size() >= 4 &&
           WordAt(unitPdu, 2) == ForceListenOnly);
}

int32_t CheckUnitPdu(std::span<const uint8_t> unitPdu) {
  if (unitPdu.size() < 2 || unitPdu.size() > static_cast<std::size_t>(MaxUnitPduLength)) {
    return RequestTooLong;
  }
  if (unitPdu[0] == 0 && !MayBroadcast(unitPdu)) return RequestBroadcastRead;
  return ReplyOk;
}

FrameSize MeasureReplyPdu(std::span<const uint8_t> unitPdu) {
  const auto have = static_cast<int32_t>(unitPdu.size());
  if (have < 2) return {FrameSize::NeedMore, 3};
  const auto fixed = [](int32_t length) { return FrameSize{FrameSize::Complete, length}; };
  // A length that fits no PDU is no frame at all.
  const auto checked = [](FrameSize size) {
    return size.length > MaxUnitPduLength ? FrameSize{FrameSize::Malformed, 0} : size;
  };
  // A byte count at [2] and that many bytes after it.
  const auto counted = [&] {
    if (have < 3) return FrameSize{FrameSize::NeedMore, 3};
    return checked(fixed(3 + unitPdu[2]));
  };
  const uint8_t function = unitPdu[1];
  if ((function & 0x80) != 0) return fixed(3);
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case CommEventLogFunction:
    case ReportServerIdFunction:
    case ReadFileRecordFunction:
    case WriteFileRecordFunction:
    case ReadWriteRegistersFunction:
      return counted();
    case ReadExceptionStatusFunction:
      return fixed(3);
    case 5:
    case 6:
    case DiagnosticsFunction:
    case CommEventCounterFunction:
    case 15:
    case 16:
      return fixed(6);
    case MaskWriteFunction:
      return fixed(8);
    case ReadFifoFunction:
      // The FIFO byte count is a word, and counts the FIFO count's two bytes too.
      if (have < 4) return {FrameSize::NeedMore, 6};
      return checked(fixed(4 + WordAt(unitPdu, 2)));
    case EncapsulatedInterfaceFunction: {
      if (have >= 3 && unitPdu[2] != ReadDeviceIdMeiType) return {FrameSize::Malformed, 0};
      if (have < DeviceIdHeader) return {FrameSize::NeedMore, DeviceIdHeader};
      int32_t at = DeviceIdHeader;
      for (int i = 0; i < unitPdu[7]; ++i) {
        if (at + 2 > have) return checked({FrameSize::NeedMore, at + 2});
        at += 2 + unitPdu[at + 1];
      }
      return checked(fixed(at));
    }
    default:
      return {FrameSize::Malformed, 0};
  }
}

int32_t ExpectedReplyPduLength(std::span<const uint8_t> request) {
  if (request.size() < 2) return 0;
  const uint16_t count = WordAt(request, 4);
  switch (request[1]) {
    case 1:
    case 2:
      return 3 + (count + 7) / 8;
    case 3:
    case 4:
    case ReadWriteRegistersFunction:
      return 3 + 2 * count;
    case ReadFileRecordFunction:
      return 3 + ReadFileReplyBytes(ReadsOf(request));
    case WriteFileRecordFunction:
      return static_cast<int32_t>(request.size());
    default: {
      // Echoes and counters are as long as any reply of their function.
      const uint8_t head[] = {request[0], request[1]};
      const FrameSize size = MeasureReplyPdu(head);
      return size.status == FrameSize::Complete ? size.length : 0;
    }
  }
}

ReplyFlaw FindFlawOfReply(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  if (request.size() < 2) return {};
  const auto size = static_cast<int32_t>(reply.size());
  const uint8_t unit = request[0];
  const uint8_t function = request[1];
  const auto lengthFlaw = [&](int32_t expected) {
    return size == expected ? ReplyFlaw{} : ReplyFlaw{ReplyFlaw::Length, size, expected};
  };
  // What a reply that is too short to show its layout should have been at least.
  const auto atLeast = [&](int32_t shortest) {
    return size < shortest ? ReplyFlaw{ReplyFlaw::Length, size, shortest} : ReplyFlaw{};
  };
  // The request's bytes from `from` on, echoed to the end of a reply of the request's length.
  const auto echo = [&](std::size_t from, int32_t length) {
    if (const ReplyFlaw flaw = lengthFlaw(length)) return flaw;
    const bool same = std::equal(reply.begin() + static_cast<std::ptrdiff_t>(from), reply.end(),
                                 request.begin() + static_cast<std::ptrdiff_t>(from));
    return same ? ReplyFlaw{} : ReplyFlaw{ReplyFlaw::Echo};
  };
  if (size < 1) return {ReplyFlaw::Length, size, 2};
  if (reply[0] != unit) return {ReplyFlaw::Unit, reply[0], unit};
  if (size < 2) return {ReplyFlaw::Length, size, 2};
  if (reply[1] == (function | 0x80)) return lengthFlaw(3);
  if (reply[1] != function) return {ReplyFlaw::Function, reply[1], function};
  if (!ExpectsReply(request)) return {ReplyFlaw::Length, size, 0};

  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
      return FindReplyFlaw(unit, function, WordAt(request, 2), WordAt(request, 4), {}, reply);
    case 5:
    case 6:
    case 15:
    case 16:
      if (request.size() < 6) return {};
      return echo(2, 6);
    case MaskWriteFunction:
      if (request.size() < 8) return {};
      return echo(2, 8);
    case WriteFileRecordFunction:
      return echo(2, static_cast<int32_t>(request.size()));
    case ReadExceptionStatusFunction:
      return lengthFlaw(3);
    case DiagnosticsFunction: {
      if (const ReplyFlaw flaw = atLeast(4)) return flaw;
      if (WordAt(reply, 2) != WordAt(request, 2)) return {ReplyFlaw::Echo};
      if (const ReplyFlaw flaw = lengthFlaw(6)) return flaw;
      if (EchoesData(WordAt(request, 2)) && WordAt(reply, 4) != WordAt(request, 4)) {
        return {ReplyFlaw::Echo};
      }
      return {};
    }
    case CommEventCounterFunction:
      if (const ReplyFlaw flaw = lengthFlaw(6)) return flaw;
      if (const uint16_t status = WordAt(reply, 2); status != 0 && status != 0xFFFF) {
        return {ReplyFlaw::Status, status};
      }
      return {};
    case CommEventLogFunction: {
      if (const ReplyFlaw flaw = atLeast(3)) return flaw;
      const int32_t bytes = reply[2];
      // Status, event count and message count, then up to 64 events.
      if (bytes < 6) return {ReplyFlaw::ByteCount, bytes, 6};
      if (bytes > 6 + MaxCommEvents) return {ReplyFlaw::ByteCount, bytes, 6 + MaxCommEvents};
      if (const ReplyFlaw flaw = lengthFlaw(3 + bytes)) return flaw;
      if (const uint16_t status = WordAt(reply, 3); status != 0 && status != 0xFFFF) {
        return {ReplyFlaw::Status, status};
      }
      return {};
    }
    case ReportServerIdFunction:
      if (const ReplyFlaw flaw = atLeast(3)) return flaw;
      return lengthFlaw(3 + reply[2]);
    case ReadFileRecordFunction: {
      const std::vector<FileRecordRead> reads = ReadsOf(request);
      const int32_t bytes = ReadFileReplyBytes(reads);
      if (const ReplyFlaw flaw = atLeast(3)) return flaw;
      if (reply[2] != bytes) return {ReplyFlaw::ByteCount, reply[2], bytes};
      if (const ReplyFlaw flaw = lengthFlaw(3 + bytes)) return flaw;
      std::size_t at = 3;
      for (const FileRecordRead& read : reads) {
        const int32_t length = 1 + 2 * read.Length;
        if (reply[at] != length) return {ReplyFlaw::ByteCount, reply[at], length};
        if (reply[at + 1] != FileReferenceType) return {ReplyFlaw::Echo};
        at += 1 + static_cast<std::size_t>(length);
      }
      return {};
    }
    case ReadWriteRegistersFunction: {
      const int32_t bytes = 2 * WordAt(request, 4);
      if (const ReplyFlaw flaw = atLeast(3)) return {ReplyFlaw::Length, size, 3 + bytes};
      if (reply[2] != bytes) return {ReplyFlaw::ByteCount, reply[2], bytes};
      return lengthFlaw(3 + bytes);
    }
    case ReadFifoFunction: {
      if (const ReplyFlaw flaw = atLeast(6)) return flaw;
      const uint16_t count = WordAt(reply, 4);
      if (count > MaxFifoCount) return {ReplyFlaw::FifoCount, count, MaxFifoCount};
      if (WordAt(reply, 2) != 2 + 2 * count) {
        return {ReplyFlaw::ByteCount, WordAt(reply, 2), 2 + 2 * count};
      }
      return lengthFlaw(6 + 2 * count);
    }
    case EncapsulatedInterfaceFunction: {
      if (request.size() < 3) return {};
      if (const ReplyFlaw flaw = atLeast(3)) return flaw;
      if (reply[2] != request[2]) return {ReplyFlaw::Echo};
      if (request[2] != ReadDeviceIdMeiType || request.size() < 5) return {};
      if (const ReplyFlaw flaw = atLeast(DeviceIdHeader)) return flaw;
      const uint8_t code = request[3];
      if (reply[3] != code) return {ReplyFlaw::Echo};
      const uint8_t more = reply[5];
      if (more != 0x00 && more != 0xFF) return {ReplyFlaw::MoreFollows, more, -1};
      if (code == IndividualDeviceIdCode && more != 0x00) return {ReplyFlaw::MoreFollows, more, 0};
      int32_t at = DeviceIdHeader;
      int32_t last = request[4];
      for (int i = 0; i < reply[7]; ++i) {
        if (at + 2 > size) return {ReplyFlaw::Length, size, at + 2};
        last = reply[at];
        at += 2 + reply[at + 1];
      }
      if (const ReplyFlaw flaw = lengthFlaw(at)) return flaw;
      if (code == IndividualDeviceIdCode &&
          (reply[7] != 1 || reply[DeviceIdHeader] != request[4])) {
        return {ReplyFlaw::Echo};
      }
      if (more == 0xFF && reply[6] <= last) return {ReplyFlaw::NextObjectId, reply[6], last};
      return {};
    }
    default:
      return {};
  }
}

namespace {

// Lays out a reply's fields one after the other, as far as its bytes go.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool Has(int32_t length) const { return at_ + length <= Size(); }
  int32_t At() const { return at_; }
  int32_t Size() const { return static_cast<int32_t>(bytes_.size()); }
  uint8_t Byte(int32_t at) const { return bytes_[static_cast<std::size_t>(at)]; }

  // The next `length` bytes as a field; false, adding nothing, when they are not all there.
  bool Add(std::string name, std::string value, int32_t length) {
    if (!Has(length)) return false;
    fields_.push_back({std::move(name), std::move(value), at_, length});
    at_ += length;
    return true;
  }
  bool AddByte(std::string name) {
    return Has(1) && Add(std::move(name), std::to_string(Byte(at_)), 1);
  }
  bool AddByte(std::string name, std::string value) {
    return Add(std::move(name), std::move(value), 1);
  }
  // A field of the next byte as `text` tells it.
  template <typename Text>
  bool AddByteAs(std::string name, Text text) {
    return Has(1) && Add(std::move(name), text(Byte(at_)), 1);
  }
  // Several fields in the bytes to come (bits of one byte), then past them.
  void AddWithin(std::string name, std::string value, int32_t offset, int32_t length) {
    fields_.push_back({std::move(name), std::move(value), offset, length});
  }
  void Skip(int32_t length) { at_ = std::min(at_ + length, Size()); }
  uint16_t Word() const { return Has(2) ? WordAt(bytes_, static_cast<std::size_t>(at_)) : 0; }
  bool AddWord(std::string name) { return Add(std::move(name), WordText(Word()), 2); }
  bool AddWord(std::string name, std::string value) { return Add(std::move(name), value, 2); }

  std::vector<ReplyField> Finish() {
    if (at_ < Size()) {
      std::string hex;
      for (int32_t i = at_; i < Size(); ++i) hex += (i == at_ ? "" : " ") + Hex2(Byte(i)).substr(2);
      fields_.push_back({"extra bytes", hex, at_, Size() - at_});
    }
    return std::move(fields_);
  }

 private:
  std::span<const uint8_t> bytes_;
  int32_t at_ = 0;
  std::vector<ReplyField> fields_;
};

const char* CounterName(uint16_t sub) {
  switch (sub) {
    case ReturnDiagnosticRegister:
      return "diagnostic register";
    case BusMessageCount:
      return "bus message count";
    case BusCommunicationErrorCount:
      return "bus communication error count";
    case BusExceptionErrorCount:
      return "bus exception error count";
    case ServerMessageCount:
      return "server message count";
    case ServerNoResponseCount:
      return "server no response count";
    case ServerNakCount:
      return "server NAK count";
    case ServerBusyCount:
      return "server busy count";
    case BusCharacterOverrunCount:
      return "bus character overrun count";
    default:  // the sub-functions that echo their data
      return "";
  }
}

std::string StatusText(uint16_t status) {
  return Hex4(status) + (status == 0xFFFF ? " busy" : status == 0 ? " ready" : "");
}

void DecodeDataReply(FieldReader& r, std::span<const uint8_t> request, uint8_t function) {
  const uint16_t address = WordAt(request, 2);
  const uint16_t count = WordAt(request, 4);
  switch (function) {
    case 1:
    case 2: {
      if (!r.AddByte("byte count")) return;
      const char* what = function == 1 ? "coil " : "input ";
      // Each coil shows the byte that holds it.
      const int32_t first = r.At();
      int32_t i = 0;
      for (; i < count && first + i / 8 < r.Size(); ++i) {
        const int32_t at = first + i / 8;
        r.AddWithin(what + std::to_string(address + i), std::to_string((r.Byte(at) >> (i % 8)) & 1),
                    at, 1);
      }
      r.Skip((i + 7) / 8);
      return;
    }
    case 3:
    case 4: {
      if (!r.AddByte("byte count")) return;
      const char* what = function == 3 ? "register " : "input register ";
      for (int32_t i = 0; i < count && r.AddWord(what + std::to_string(address + i)); ++i) {
      }
      return;
    }
    case 5:
      r.AddWord("address");
      r.AddWord("value", r.Word() == 0xFF00 ? "ON (0xFF00)"
                         : r.Word() == 0    ? "OFF (0x0000)"
                                            : Hex4(r.Word()));
      return;
    case 6:
      r.AddWord("address");
      r.AddWord("value");
      return;
    default:  // 15, 16
      r.AddWord("address");
      r.AddWord("quantity");
      return;
  }
}

void DecodeDeviceId(FieldReader& r) {
  static constexpr const char* Codes[] = {"", "basic", "regular", "extended", "one object"};
  const auto code = [](uint8_t b) { return Named(std::to_string(b), b <= 4 ? Codes[b] : ""); };
  const auto more = [](uint8_t b) {
    return Named(Hex2(b), b == 0xFF ? "yes" : b == 0 ? "no" : "");
  };
  const auto hex = [](uint8_t b) { return Hex2(b); };
  if (!r.AddByteAs("read device ID code", code) || !r.AddByteAs("conformity level", hex) ||
      !r.AddByteAs("more follows", more) || !r.AddByteAs("next object id", hex) || !r.Has(1)) {
    return;
  }
  const int objects = r.Byte(r.At());
  r.AddByte("number of objects");
  for (int i = 0; i < objects && r.Has(2); ++i) {
    const uint8_t id = r.Byte(r.At());
    const int32_t length = r.Byte(r.At() + 1);
    if (!r.Has(2 + length)) return;
    std::string value;
    for (int32_t k = 0; k < length; ++k) value += static_cast<char>(r.Byte(r.At() + 2 + k));
    r.Add(Named("object " + Hex2(id), DeviceIdObjectName(id)), QuotedText(value), 2 + length);
  }
}

}  // namespace

std::vector<ReplyField> DecodeReply(std::span<const uint8_t> request,
                                    std::span<const uint8_t> reply) {
  FieldReader r(reply);
  if (!r.AddByte("unit")) return r.Finish();
  if (!r.Has(1)) return r.Finish();
  const uint8_t function = reply[1];
  const uint8_t plain = function & 0x7F;
  r.AddByte("function", Named(Hex2(function), FunctionName(plain)));
  if ((function & 0x80) != 0) {
    r.AddByteAs("exception code",
                [](uint8_t b) { return Named(std::to_string(b), ExceptionName(b)); });
    return r.Finish();
  }
  if (IsSupportedFunction(function)) {
    DecodeDataReply(r, request, function);
    return r.Finish();
  }
  switch (function) {
    case ReadExceptionStatusFunction:
      r.AddByteAs("exception status", [](uint8_t b) { return Hex2(b); });
      break;
    case DiagnosticsFunction: {
      const uint16_t sub = r.Word();
      if (!r.AddWord("sub-function", Named(Hex4(sub), DiagnosticsName(sub)))) break;
      const char* counter = CounterName(sub);
      if (counter[0] == '\0') {
        r.AddWord("data", Hex4(r.Word()));
      } else {
        r.AddWord(counter,
                  sub == ReturnDiagnosticRegister ? Hex4(r.Word()) : std::to_string(r.Word()));
      }
      break;
    }
    case CommEventCounterFunction:
      r.AddWord("status", StatusText(r.Word()));
      r.AddWord("event count", std::to_string(r.Word()));
      break;
    case CommEventLogFunction: {
      if (!r.AddByte("byte count")) break;
      const int32_t events = reply[2] - 6;
      r.AddWord("status", StatusText(r.Word()));
      r.AddWord("event count", std::to_string(r.Word()));
      r.AddWord("message count", std::to_string(r.Word()));
      for (int32_t i = 0; i < events && r.AddByteAs("event " + std::to_string(i),
                                                    [](uint8_t b) { return Hex2(b); });
           ++i) {
      }
      break;
    }
    case ReportServerIdFunction: {
      if (!r.AddByte("byte count")) break;
      const int32_t end = std::min(r.Size(), 3 + reply[2]);
      if (end > 3) r.AddByte("server ID", Hex2(reply[3]));
      if (end > 4)
        r.AddByte("run indicator", Hex2(reply[4]) + (reply[4] == 0xFF   ? " ON"
                                                     : reply[4] == 0x00 ? " OFF"
                                                                        : ""));
      if (end > 5) r.Add("additional data", ServerIdText(reply.subspan(5, end - 5)), end - 5);
      break;
    }
    case ReadFileRecordFunction: {
      if (!r.AddByte("byte count")) break;
      for (const FileRecordRead& read : ReadsOf(request)) {
        const std::string where =
            "file " + std::to_string(read.File) + " record " + std::to_string(read.Record);
        if (!r.AddByte(where + " length") || !r.AddByte(where + " reference type")) break;
        for (int32_t k = 0;
             k < read.Length && r.AddWord("file " + std::to_string(read.File) + " record " +
                                          std::to_string(read.Record + k));
             ++k) {
        }
      }
      break;
    }
    case WriteFileRecordFunction: {
      if (!r.AddByte("request data length")) break;
      while (r.Has(7)) {
        r.AddByte("reference type");
        const uint16_t file = r.Word();
        r.AddWord("file number", std::to_string(file));
        const uint16_t record = r.Word();
        r.AddWord("record number", std::to_string(record));
        const uint16_t length = r.Word();
        r.AddWord("record length", std::to_string(length));
        for (int32_t k = 0; k < length && r.AddWord("file " + std::to_string(file) + " record " +
                                                    std::to_string(record + k));
             ++k) {
        }
      }
      break;
    }
    case MaskWriteFunction:
      r.AddWord("address");
      r.AddWord("AND mask", Hex4(r.Word()));
      r.AddWord("OR mask", Hex4(r.Word()));
      break;
    case ReadWriteRegistersFunction: {
      if (!r.AddByte("byte count")) break;
      const uint16_t address = WordAt(request, 2);
      for (int32_t i = 0;
           i < WordAt(request, 4) && r.AddWord("register " + std::to_string(address + i)); ++i) {
      }
      break;
    }
    case ReadFifoFunction: {
      r.AddWord("FIFO byte count", std::to_string(r.Word()));
      const uint16_t count = r.Word();
      if (!r.AddWord("FIFO count", std::to_string(count))) break;
      for (int32_t i = 0; i < count && r.AddWord("FIFO value " + std::to_string(i)); ++i) {
      }
      break;
    }
    case EncapsulatedInterfaceFunction: {
      if (!r.Has(1)) break;
      const uint8_t mei = reply[2];
      r.AddByte("MEI type",
                Named(Hex2(mei), mei == ReadDeviceIdMeiType ? "Read Device Identification"
                                 : mei == CanOpenMeiType    ? "CANopen General Reference"
                                                            : ""));
      if (mei == ReadDeviceIdMeiType) DecodeDeviceId(r);
      break;
    }
    default:
      break;
  }
  return r.Finish();
}

const char* FunctionName(uint8_t function) {
  switch (function) {
    case 1:
      return "Read Coils";
    case 2:
      return "Read Discrete Inputs";
    case 3:
      return "Read Holding Registers";
    case 4:
      return "Read Input Registers";
    case 5:
      return "Write Single Coil";
    case 6:
      return "Write Single Register";
    case 7:
      return "Read Exception Status";
    case 8:
      return "Diagnostics";
    case 11:
      return "Get Comm Event Counter";
    case 12:
      return "Get Comm Event Log";
    case 15:
      return "Write Multiple Coils";
    case 16:
      return "Write Multiple Registers";
    case 17:
      return "Report Server ID";
    case 20:
      return "Read File Record";
    case 21:
      return "Write File Record";
    case 22:
      return "Mask Write Register";
    case 23:
      return "Read/Write Multiple Registers";
    case 24:
      return "Read FIFO Queue";
    case 43:
      return "Encapsulated Interface Transport";
    default:
      return "";
  }
}

const char* DiagnosticsName(uint16_t subFunction) {
  switch (subFunction) {
    case ReturnQueryData:
      return "Return Query Data";
    case RestartCommunications:
      return "Restart Communications Option";
    case ReturnDiagnosticRegister:
      return "Return Diagnostic Register";
    case ChangeAsciiDelimiter:
      return "Change ASCII Input Delimiter";
    case ForceListenOnly:
      return "Force Listen Only Mode";
    case ClearCounters:
      return "Clear Counters and Diagnostic Register";
    case BusMessageCount:
      return "Return Bus Message Count";
    case BusCommunicationErrorCount:
      return "Return Bus Communication Error Count";
    case BusExceptionErrorCount:
      return "Return Bus Exception Error Count";
    case ServerMessageCount:
      return "Return Server Message Count";
    case ServerNoResponseCount:
      return "Return Server No Response Count";
    case ServerNakCount:
      return "Return Server NAK Count";
    case ServerBusyCount:
      return "Return Server Busy Count";
    case BusCharacterOverrunCount:
      return "Return Bus Character Overrun Count";
    case ClearOverrunCounter:
      return "Clear Overrun Counter and Flag";
    default:
      return "";
  }
}

const char* DeviceIdObjectName(uint8_t objectId) {
  static constexpr const char* Names[] = {"VendorName",         "ProductCode", "MajorMinorRevision",
                                          "VendorUrl",          "ProductName", "ModelName",
                                          "UserApplicationName"};
  return objectId < 7 ? Names[objectId] : "";
}

DeviceIdStream::DeviceIdStream(uint8_t unit, uint8_t code, int32_t maxRounds)
    : unit_(unit), code_(code), maxRounds_(maxRounds) {}

std::vector<uint8_t> DeviceIdStream::Request() const {
  return ReadDeviceIdRequest(unit_, code_, next_);
}

DeviceIdStream::State DeviceIdStream::Take(std::span<const uint8_t> reply) {
  if (state_ != Reading) return state_;
  const std::vector<uint8_t> request = Request();
  const std::optional<DeviceIdReply> decoded = DecodeReadDeviceId(unit_, code_, reply);
  if (FindFlawOfReply(request, reply) || !decoded) return state_ = Invalid;
  ++rounds_;
  conformity_ = decoded->Conformity;
  objects_.insert(objects_.end(), decoded->Objects.begin(), decoded->Objects.end());
  if (!decoded->MoreFollows) return state_ = Done;
  // A device that starts again where it began, or never ends, is not asked on.
  if (decoded->NextObjectId <= next_ || rounds_ >= maxRounds_) return state_ = Looping;
  next_ = decoded->NextObjectId;
  return state_;
}

}  // namespace quelby
