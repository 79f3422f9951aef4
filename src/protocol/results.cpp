#include "protocol/results.h"

#include <cstdio>

namespace quelby {

const char* ExceptionName(uint8_t code) {
  switch (code) {
    case 1:
      return "Illegal function";
    case 2:
      return "Illegal data address";
    case 3:
      return "Illegal data value";
    case 4:
      return "Slave device failure";
    case 5:
      return "Acknowledge";
    case 6:
      return "Slave device busy";
    case 7:
      return "Negative acknowledge";
    case 8:
      return "Memory parity error";
    case 10:
      return "Gateway path unavailable";
    case 11:
      return "Gateway target device failed to respond";
    default:
      return "Unknown exception";
  }
}

namespace {

std::string Hex2(int32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value) & 0xFF);
  return text;
}

std::string Compared(const char* what, const std::string& found, const std::string& expected) {
  return std::string(what) + " " + found + " (expected " + expected + ")";
}

std::string Compared(const char* what, int32_t found, int32_t expected) {
  return Compared(what, std::to_string(found), std::to_string(expected));
}

}  // namespace

std::string ReplyFlawText(const ReplyFlaw& flaw) {
  switch (flaw.kind) {
    case ReplyFlaw::None:
      return {};
    case ReplyFlaw::CrcError:
      return "CRC error";
    case ReplyFlaw::LrcError:
      return "LRC error";
    case ReplyFlaw::BadFrame:
      return "bad frame";
    case ReplyFlaw::ProtocolId:
      return Compared("protocol identifier", flaw.found, flaw.expected);
    case ReplyFlaw::MbapLength:
      return Compared("length field", flaw.found, flaw.expected);
    case ReplyFlaw::TransactionId:
      return Compared("transaction identifier", flaw.found, flaw.expected);
    case ReplyFlaw::Unit:
      return Compared("wrong unit", flaw.found, flaw.expected);
    case ReplyFlaw::Function:
      return Compared("wrong function", Hex2(flaw.found), Hex2(flaw.expected));
    case ReplyFlaw::ByteCount:
      return Compared("byte count", flaw.found, flaw.expected);
    case ReplyFlaw::Length:
      return Compared("length", flaw.found, flaw.expected);
    case ReplyFlaw::Incomplete:
      return "incomplete frame: " + std::to_string(flaw.found) + " of " +
             std::to_string(flaw.expected) + " bytes";
    case ReplyFlaw::Echo:
      return "wrong echo";
    case ReplyFlaw::UnknownFunction:
      return "unknown function " + Hex2(flaw.found);
    case ReplyFlaw::MoreFollows:
      // One object by individual access: nothing may follow it.
      return Compared("more follows", Hex2(flaw.found),
                      flaw.expected < 0 ? "0x00 or 0xFF" : Hex2(flaw.expected));
    case ReplyFlaw::NextObjectId:
      return Compared("next object id", Hex2(flaw.found), "above " + Hex2(flaw.expected));
    case ReplyFlaw::FifoCount:
      return Compared("FIFO count", std::to_string(flaw.found),
                      "at most " + std::to_string(flaw.expected));
    case ReplyFlaw::Status: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(flaw.found) & 0xFFFF);
      return Compared("status", text, "0x0000 or 0xFFFF");
    }
  }
  return {};
}

std::string ResultText(int32_t result, const ReplyFlaw& flaw) {
  std::string text = ResultText(result);
  if (result == ReplyInvalid && flaw) text += ": " + ReplyFlawText(flaw);
  return text;
}

std::string ResultText(int32_t result) {
  if (IsExceptionResult(result)) {
    const uint8_t code = ExceptionCodeOf(result);
    return "Modbus exception " + std::to_string(code) + ": " + ExceptionName(code);
  }
  switch (result) {
    case ReplyOk:
      return {};
    case ReplyInvalid:
      return "Invalid response to Modbus message";
    case ReplyTimeout:
      return "Modbus message timeout";
    case RequestTooLong:
      return "Request refused: length too large for one request";
    case RequestUnsupported:
      return "Request refused: unsupported function code";
    case LinkDown:
      return "No connection";
    case RequestOutOfRange:
      return "Request refused: the range goes past address 65535";
    case RequestBroadcastRead:
      return "Request refused: a read from unit 0 (broadcast) gets no reply";
    case LineBusy:
      return "Line busy: it never fell silent after a bad reply";
    case ExchangeStopped:
      return "Exchange stopped";
    default:
      return "Modbus error " + std::to_string(result);
  }
}

}  // namespace quelby
