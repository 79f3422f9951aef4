// The outcome of one Modbus exchange, as ModbusTransaction returns it, and the texts the user
// sees for it. The polling path returns these codes and never throws.
#pragma once

#include <cstdint>
#include <string>

namespace quelby {

enum TransactionResult : int32_t {
  ReplyOk = 0,                 // a complete, valid reply; for reads the values are taken
  ReplyInvalid = 128,          // a reply came but is not valid (CRC, unit, function, length, echo)
  ReplyTimeout = 129,          // no complete reply within the timeout
  RequestTooLong = 130,        // refused, nothing sent: the request or its reply would not fit
  RequestUnsupported = 131,    // refused, nothing sent: not one of the eight function codes
  LinkDown = 132,              // nothing sent: no connection (refused, closed, device gone); the
                               // link's own text says why
  RequestOutOfRange = 133,     // refused, nothing sent: the range goes past address 65535
  RequestBroadcastRead = 134,  // refused, nothing sent: a read to unit 0 can get no reply
  LineBusy = 135,              // nothing sent: after a bad exchange the line never fell silent for
                               // the guard time, so a reply could not be told from stray bytes
  ReplyExceptionBase = 256,    // ReplyExceptionBase + code: the slave answered with an exception
};

constexpr int32_t ExceptionResult(uint8_t code) { return ReplyExceptionBase + code; }
constexpr bool IsExceptionResult(int32_t result) {
  return result >= ReplyExceptionBase && result <= ReplyExceptionBase + 0xFF;
}
constexpr uint8_t ExceptionCodeOf(int32_t result) {
  return static_cast<uint8_t>(result - ReplyExceptionBase);
}
constexpr bool IsRefusedResult(int32_t result) {
  return result == RequestTooLong || result == RequestUnsupported || result == RequestOutOfRange ||
         result == RequestBroadcastRead;
}

// Standard name of a Modbus exception code ("Illegal data address" for 2); "Unknown exception"
// for codes the standard does not define.
const char* ExceptionName(uint8_t code);

// The error text of a result: "Modbus message timeout", "Invalid response to Modbus message",
// "Modbus exception 2: Illegal data address", "Request refused: ..."; empty for ReplyOk.
// LinkDown gives only "No connection": the link's text ("No connection to 127.0.0.1:502:
// Connection refused") says more and is shown in its place where it is known.
std::string ResultText(int32_t result);

}  // namespace quelby
