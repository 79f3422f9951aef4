/*
 * Turns the number an exchange ends with into a sentence for the user. ResultText first splits off
 * the exception range, takes the slave's code out of it and asks ExceptionName for the wording;
 * other results map to fixed sentences. No state is kept, and a number neither switch knows still
 * gets a text.
 */
#include "protocol/results.h"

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

std::string ResultText(int32_t result) {
  // Exceptions fill a range, 256 to 511, so they are tested before the switch on single results:
  // 258 gives code 2 and "Modbus exception 2: Illegal data address".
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
    default:
      return "Modbus error " + std::to_string(result);
  }
}

}  // namespace quelby
