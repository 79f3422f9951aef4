#include "traffic/frame_summary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "protocol/codec.h"
#include "protocol/framing.h"
#include "protocol/identification.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/rtu_framing.h"

namespace quelby {

FrameCheck CheckOf(const ReplyFlaw& flaw) {
  switch (flaw.kind) {
    case ReplyFlaw::None:
      return FrameCheck::Ok;
    case ReplyFlaw::CrcError:
    case ReplyFlaw::LrcError:
      return FrameCheck::ChecksumError;
    case ReplyFlaw::Length:
    case ReplyFlaw::MbapLength:
    case ReplyFlaw::ByteCount:
    case ReplyFlaw::Incomplete:
    case ReplyFlaw::FifoCount:
      return FrameCheck::BadLength;
    case ReplyFlaw::BadFrame:
    case ReplyFlaw::ProtocolId:
      return FrameCheck::BadFrame;
    case ReplyFlaw::UnknownFunction:
      return FrameCheck::UnknownFunction;
    case ReplyFlaw::Unit:
    case ReplyFlaw::Function:
    case ReplyFlaw::TransactionId:
    case ReplyFlaw::Echo:
    case ReplyFlaw::MoreFollows:
    case ReplyFlaw::NextObjectId:
    case ReplyFlaw::Status:
      return FrameCheck::WrongReply;
  }
  return FrameCheck::BadFrame;
}

namespace {

// The unit identifier and PDU of a frame, its framing taken off.
struct Body {
  std::array<uint8_t, MaxUnitPduLength> scratch{};  // ASCII frames are decoded here
  std::span<const uint8_t> bytes;
  uint16_t transactionId = 0;
};

// Big-endian, as Modbus sends it: 0x01 0xF4 gives 500. The caller makes sure that `at + 1` is
// inside the span.
uint16_t Word(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string Hex2(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

std::string Counted(unsigned count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// Leaves the header fields alone, so a broken frame can still be filtered by what was read from
// it.
void Fail(FrameSummary& summary, FrameCheck check, std::string text) {
  summary.Check = check;
  summary.Text = std::move(text);
}

// The shortest frame of a framing that carries a unit identifier and a function code.
int32_t ShortestFrame(const Framing& framing) {
  const uint8_t unitAndFunction[2] = {};
  uint8_t frame[MaxAduLength];
  return framing.Wrap(unitAndFunction, 0, frame);
}

// Takes the framing off `frame` into `body` and fills the header fields; false (with the
// summary's check and text set) when the framing is broken.
bool Unframe(std::span<const uint8_t> frame, FrameFormat format, Body& body,
             FrameSummary& summary) {
  if (frame.empty()) {
    Fail(summary, FrameCheck::Empty, "empty");
    return false;
  }
  const Framing& framing = FramingOf(format);
  const Unwrapped unwrapped = framing.Unwrap(frame, body.scratch);
  if (unwrapped.carried.size() >= 1) summary.UnitId = unwrapped.carried[0];
  if (unwrapped.carried.size() >= 2) summary.FunctionCode = unwrapped.carried[1];
  summary.TransactionId = unwrapped.carriedTransactionId;
  if (unwrapped.intact) {
    body.bytes = unwrapped.unitPdu;
    body.transactionId = unwrapped.transactionId;
    return true;
  }
  const ReplyFlaw& flaw = unwrapped.flaw;
  // Too short for a unit and a function: whatever its checksum or header says, the length is
  // what is wrong. Not so a frame whose form is not the framing's at all.
  if (flaw.kind != ReplyFlaw::BadFrame &&
      static_cast<int32_t>(frame.size()) < ShortestFrame(framing)) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return false;
  }
  switch (flaw.kind) {
    case ReplyFlaw::CrcError:
      Fail(summary, CheckOf(flaw), "CRC error");
      break;
    case ReplyFlaw::LrcError:
      Fail(summary, CheckOf(flaw), "LRC error");
      break;
    case ReplyFlaw::ProtocolId:
      Fail(summary, CheckOf(flaw), "bad protocol id " + std::to_string(flaw.found));
      break;
    case ReplyFlaw::BadFrame:
      Fail(summary, CheckOf(flaw), "bad frame");
      break;
    default:
      Fail(summary, FrameCheck::BadLength, "bad length");
      break;
  }
  return false;
}

const char* ReadTableName(uint8_t function) {
  switch (function) {
    case 1:
      return "coils";
    case 2:
      return "inputs";
    case 3:
      return "holding";
    default:
      return "input-registers";
  }
}

// The device scanner's questions (unit + PDU): true when `b` is one, its text set.
bool DescribeIdentification(std::span<const uint8_t> b, bool reply, FrameSummary& summary) {
  if (b[1] == ReportServerIdFunction) {
    if (reply ? DecodeReportServerId(b[0], b).has_value() : b.size() == 2) {
      summary.Text = reply ? "server ID" : "report server ID";
    } else {
      Fail(summary, FrameCheck::BadLength, "bad length");
    }
    return true;
  }
  if (b[1] != EncapsulatedInterfaceFunction || b.size() < 3 || b[2] != ReadDeviceIdMeiType) {
    return false;
  }
  if (reply ? b.size() >= 4 && DecodeReadDeviceId(b[0], b[3], b).has_value() : b.size() == 5) {
    summary.Text = reply ? "device identification" : "read device identification";
  } else {
    Fail(summary, FrameCheck::BadLength, "bad length");
  }
  return true;
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// A mask write (unit + PDU), request or reply: true when `b` is one, its text set. The reply
// echoes the request whole.
bool DescribeMaskWrite(std::span<const uint8_t> b, bool reply, std::span<const uint8_t> request,
                       int addressBase, FrameSummary& summary) {
  if (b[1] != MaskWriteFunction) return false;
  if (reply && request.size() >= 2 && request[1] != MaskWriteFunction) {
    Fail(summary, FrameCheck::WrongReply, "wrong function " + Hex2(b[1]));
  } else if (b.size() != 8) {
    Fail(summary, FrameCheck::BadLength, "bad length");
  } else if (!reply) {
    summary.Text = "mask write register " + std::to_string(Word(b, 2) + addressBase) + " and " +
                   Hex4(Word(b, 4)) + " or " + Hex4(Word(b, 6));
  } else if (request.size() == 8 && !std::equal(b.begin(), b.end(), request.begin())) {
    Fail(summary, FrameCheck::WrongReply, "wrong echo");
  } else {
    summary.Text = "echo";
  }
  return true;
}

// The protocol's names as the monitor's texts write them: "get comm event log".
std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The functions beside reads, writes and the scanner's questions (unit + PDU), request or reply:
// true when `b` is one, its text set. Their form is the codec's: a request's length as its
// function lays it out, a reply's as it answers its request (or, without one, as it measures).
bool DescribeOtherFunction(std::span<const uint8_t> b, bool reply, std::span<const uint8_t> request,
                           int addressBase, FrameSummary& summary) {
  const uint8_t function = b[1];
  switch (function) {
    case ReadExceptionStatusFunction:
    case DiagnosticsFunction:
    case CommEventCounterFunction:
    case CommEventLogFunction:
    case ReadFileRecordFunction:
    case WriteFileRecordFunction:
    case ReadWriteRegistersFunction:
    case ReadFifoFunction:
      break;
    case EncapsulatedInterfaceFunction:  // another MEI type than device identification
      if (b.size() < 3) {
        Fail(summary, FrameCheck::BadLength, "bad length");
      } else {
        summary.Text = (reply ? "encapsulated interface reply, MEI type "
                              : "encapsulated interface, MEI type ") +
                       std::to_string(b[2]);
      }
      return true;
    default:
      return false;
  }
  const auto where = [&](std::size_t at) { return std::to_string(Word(b, at) + addressBase); };
  if (!reply) {
    static const RtuFraming rtu;
    // The RTU frame's measure is the unit and PDU's and its two CRC bytes.
    uint8_t framed[MaxUnitPduLength + 2] = {};
    const std::size_t n = std::min<std::size_t>(b.size(), MaxUnitPduLength);
    std::copy_n(b.begin(), n, framed);
    const FrameSize size = rtu.MeasureRequest(std::span<const uint8_t>(framed, n + 2));
    if (size.status != FrameSize::Complete ||
        static_cast<std::size_t>(size.length) != b.size() + 2) {
      Fail(summary, FrameCheck::BadLength, "bad length");
      return true;
    }
    switch (function) {
      case DiagnosticsFunction: {
        const uint16_t sub = Word(b, 2);
        const std::string name = Lowercase(DiagnosticsName(sub));
        summary.Text = "diagnostics " + std::to_string(sub) + (name.empty() ? "" : " " + name);
        return true;
      }
      case ReadFileRecordFunction:
      case WriteFileRecordFunction: {
        const bool read = function == ReadFileRecordFunction;
        // The first sub-request: reference type, file, record, length; then how many more.
        int more = -1;
        for (std::size_t at = 3; at + 7 <= b.size();) {
          ++more;
          at += 7 + (read ? 0 : 2u * Word(b, at + 5));
        }
        summary.Text = std::string(read ? "read file " : "write file ") +
                       std::to_string(Word(b, 4)) + " record " + std::to_string(Word(b, 6)) + " ×" +
                       std::to_string(Word(b, 8)) +
                       (more > 0 ? " (+" + std::to_string(more) + " more)" : "");
        return true;
      }
      case ReadWriteRegistersFunction:
        summary.Text = "read/write registers: read " + where(2) + " ×" +
                       std::to_string(Word(b, 4)) + ", write " + where(6) + " ×" +
                       std::to_string(Word(b, 8));
        return true;
      case ReadFifoFunction:
        summary.Text = "read FIFO queue " + where(2);
        return true;
      default:
        summary.Text = Lowercase(FunctionName(function));
        return true;
    }
  }
  if (request.size() >= 2 && request[1] != function) {
    Fail(summary, FrameCheck::WrongReply, "wrong function " + Hex2(function));
    return true;
  }
  if (request.size() >= 2) {
    if (const ReplyFlaw flaw = FindFlawOfReply(request, b)) {
      const FrameCheck check = CheckOf(flaw);
      Fail(summary, check,
           check == FrameCheck::BadLength ? "bad length"
           : flaw.kind == ReplyFlaw::Echo ? "wrong echo"
                                          : "wrong reply");
      return true;
    }
  } else if (const FrameSize size = MeasureReplyPdu(b);
             size.status != FrameSize::Complete ||
             static_cast<std::size_t>(size.length) != b.size()) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return true;
  }
  switch (function) {
    case ReadExceptionStatusFunction:
      summary.Text = "status " + Hex2(b[2]);
      return true;
    case DiagnosticsFunction:
      summary.Text = request.size() == b.size() && std::equal(b.begin(), b.end(), request.begin())
                         ? "echo"
                         : "value " + std::to_string(Word(b, 4));
      return true;
    case CommEventCounterFunction:
      summary.Text = "event count " + std::to_string(Word(b, 4));
      return true;
    case CommEventLogFunction:
      summary.Text = Counted(b[2] >= 6 ? b[2] - 6u : 0u, "event", "events");
      return true;
    case ReadWriteRegistersFunction:
      summary.Text = Counted(b[2] / 2u, "register", "registers");
      return true;
    case ReadFifoFunction:
      summary.Text =
          Counted(b.size() >= 6 ? Word(b, 4) : 0u, "queued register", "queued registers");
      return true;
    case WriteFileRecordFunction:
      summary.Text = "echo";
      return true;
    default:  // read file record
      summary.Text = std::to_string(b[2]) + " bytes of records";
      return true;
  }
}

// Unit identifier and PDU of a request: its length for the function, and the text.
void DescribeRequest(std::span<const uint8_t> b, int addressBase, FrameSummary& summary) {
  const uint8_t function = b[1];
  if (DescribeIdentification(b, false, summary)) return;
  if (DescribeMaskWrite(b, false, {}, addressBase, summary)) return;
  if (DescribeOtherFunction(b, false, {}, addressBase, summary)) return;
  if (!IsSupportedFunction(function)) {
    Fail(summary, FrameCheck::UnknownFunction, "unknown function " + Hex2(function));
    return;
  }
  const bool multiple = function == 15 || function == 16;
  // Fixed part: unit, function, address, count or value (and the byte count of 15 and 16).
  if (b.size() < (multiple ? 7u : 6u)) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return;
  }
  const uint16_t address = Word(b, 2), quantity = Word(b, 4);
  const std::string where = std::to_string(address + addressBase);
  if (multiple) {
    const std::size_t byteCount = b[6];
    const std::size_t wanted = function == 15 ? (quantity + 7u) / 8u : 2u * quantity;
    if (b.size() != 7 + byteCount || byteCount != wanted) {
      Fail(summary, FrameCheck::BadLength, "bad length");
      return;
    }
    summary.Text = std::string(function == 15 ? "write coils " : "write registers ") + where +
                   " ×" + std::to_string(quantity);
    return;
  }
  if (b.size() != 6) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return;
  }
  switch (function) {
    case 5:
      if (quantity != 0xFF00 && quantity != 0x0000) {
        // Modbus allows only FF 00 and 00 00; a slave answers anything else with exception 3.
        Fail(summary, FrameCheck::BadFrame,
             "write coil " + where + " invalid value " + Hex4(quantity));
        return;
      }
      summary.Text = "write coil " + where + (quantity ? " on" : " off");
      return;
    case 6:
      summary.Text = "write register " + where + " = " + std::to_string(quantity);
      return;
    default:
      summary.Text = std::string("read ") + ReadTableName(function) + " " + where + " ×" +
                     std::to_string(quantity);
      return;
  }
}

void DescribeReply(std::span<const uint8_t> b, std::span<const uint8_t> request,
                   FrameSummary& summary) {
  const uint8_t function = b[1];
  if (function & 0x80) {
    if (b.size() != 3) {
      Fail(summary, FrameCheck::BadLength, "bad length");
      return;
    }
    summary.ExceptionCode = b[2];
    if (!request.empty() && request[1] != (function & 0x7F)) {
      Fail(summary, FrameCheck::WrongReply, "wrong function " + Hex2(function));
      return;
    }
    summary.Text = "exception " + std::to_string(b[2]) + " " + ExceptionName(b[2]);
    return;
  }
  if ((request.empty() || request[1] == function) && DescribeIdentification(b, true, summary)) {
    return;
  }
  if (DescribeMaskWrite(b, true, request, 0, summary)) return;
  if (DescribeOtherFunction(b, true, request, 0, summary)) return;
  if (!IsSupportedFunction(function)) {
    Fail(summary, FrameCheck::UnknownFunction, "unknown function " + Hex2(function));
    return;
  }
  if (!request.empty() && request[1] != function) {
    Fail(summary, FrameCheck::WrongReply, "wrong function " + Hex2(function));
    return;
  }
  if (function <= 4) {
    const bool bits = function <= 2;
    if (b.size() < 3 || b.size() != 3u + b[2] || (!bits && b[2] % 2 != 0)) {
      Fail(summary, FrameCheck::BadLength, "bad length");
      return;
    }
    const unsigned count = bits ? 8u * b[2] : b[2] / 2u;
    const char* singular = function == 1 ? "coil" : function == 2 ? "input" : "register";
    const char* plural = function == 1 ? "coils" : function == 2 ? "inputs" : "registers";
    if (request.size() < 6) {
      summary.Text = Counted(count, singular, plural);
      return;
    }
    const uint16_t asked = Word(request, 4);
    if (b[2] != (bits ? (asked + 7u) / 8u : 2u * asked)) {
      Fail(summary, FrameCheck::WrongReply,
           Counted(count, singular, plural) + " (" + std::to_string(asked) + " asked)");
      return;
    }
    // The byte count rounds coils up to whole bytes; the request says how many there are.
    summary.Text = Counted(bits ? asked : count, singular, plural);
    return;
  }
  if (b.size() != 6) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return;
  }
  // 5 and 6 echo the whole request; 15 and 16 its first six bytes (unit to quantity).
  const bool matches = request.size() < 6 || std::equal(b.begin(), b.end(), request.begin());
  if (!matches) {
    Fail(summary, FrameCheck::WrongReply, "wrong echo");
    return;
  }
  summary.Text = function <= 6 ? "echo" : "ok";
}

FrameSummary Summarize(std::span<const uint8_t> frame, FrameFormat framing, bool reply,
                       std::span<const uint8_t> request, int addressBase) {
  FrameSummary summary;
  Body body;
  if (!Unframe(frame, framing, body, summary)) return summary;
  if (body.bytes.size() < 2) {
    Fail(summary, FrameCheck::BadLength, "bad length");
    return summary;
  }
  if (!reply) {
    DescribeRequest(body.bytes, addressBase, summary);
    return summary;
  }
  // The request counts only when its own framing is intact.
  FrameSummary requestSummary;
  Body requestBody;
  if (request.empty() || !Unframe(request, framing, requestBody, requestSummary) ||
      requestBody.bytes.size() < 2) {
    requestBody.bytes = {};
  }
  if (!requestBody.bytes.empty()) {
    if (FramingOf(framing).HasTransactionId() && body.transactionId != requestBody.transactionId) {
      Fail(summary, FrameCheck::WrongReply,
           "wrong transaction id " + std::to_string(summary.TransactionId));
      return summary;
    }
    if (body.bytes[0] != requestBody.bytes[0]) {
      Fail(summary, FrameCheck::WrongReply, "wrong unit " + std::to_string(body.bytes[0]));
      return summary;
    }
  }
  DescribeReply(body.bytes, requestBody.bytes, summary);
  return summary;
}

}  // namespace

FrameSummary SummarizeRequest(std::span<const uint8_t> frame, FrameFormat framing,
                              int addressBase) {
  return Summarize(frame, framing, false, {}, addressBase);
}

// The base is 0 because reply texts show no addresses.
FrameSummary SummarizeReply(std::span<const uint8_t> frame, FrameFormat framing,
                            std::span<const uint8_t> request) {
  return Summarize(frame, framing, true, request, 0);
}

}  // namespace quelby
