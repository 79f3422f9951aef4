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
  ExchangeStopped = 136,       // cut short by a stop (Disconnect, a signal, the end of a run):
                               // the request may have gone out, its reply was not awaited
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

// What made a reply invalid, as the check found it: small and without allocation, so that the
// exchange can carry it and the text is built only when someone shows it.
struct ReplyFlaw {
  enum Kind : uint8_t {
    None,
    CrcError,         // the RTU frame's CRC is wrong
    LrcError,         // the ASCII frame's LRC is wrong
    BadFrame,         // not the framing's form (ASCII characters, CR LF)
    ProtocolId,       // MBAP: found, expected 0
    MbapLength,       // MBAP length field: found, expected (the bytes that follow it)
    TransactionId,    // found, expected
    Unit,             // found, expected
    Function,         // found, expected
    ByteCount,        // found, expected
    Length,           // the frame's bytes: found, expected
    Incomplete,       // the line fell silent after `found` of `expected` bytes
    Echo,             // a write's echo is not the request's
    UnknownFunction,  // a function code the framing cannot measure: found
    MoreFollows,      // device identification's "more follows": found, expected (-1: 00 or FF)
    NextObjectId,     // "more follows" with a next object id not above the last one: found, last
    FifoCount,        // a FIFO count over 31: found, expected (the most)
    Status,           // a comm event status neither 0000 nor FFFF: found
  };
  Kind kind = None;
  int32_t found = 0;
  int32_t expected = 0;

  explicit operator bool() const { return kind != None; }
  bool operator==(const ReplyFlaw&) const = default;
};

// The cause in the user's words: "CRC error", "wrong unit 2 (expected 1)", "transaction
// identifier 7 (expected 0)", "byte count 255 (expected 20)"; empty for None.
std::string ReplyFlawText(const ReplyFlaw& flaw);

// Standard name of a Modbus exception code ("Illegal data address" for 2); "Unknown exception"
// for codes the standard does not define.
const char* ExceptionName(uint8_t code);

// The error text of a result: "Modbus message timeout", "Invalid response to Modbus message",
// "Modbus exception 2: Illegal data address", "Request refused: ..."; empty for ReplyOk.
// LinkDown gives only "No connection": the link's text ("No connection to 127.0.0.1:502:
// Connection refused") says more and is shown in its place where it is known.
std::string ResultText(int32_t result);
// The same, for an invalid reply with its cause after the text: "Invalid response to Modbus
// message: CRC error". Other results, and an invalid reply of unknown cause, as ResultText.
std::string ResultText(int32_t result, const ReplyFlaw& flaw);

}  // namespace quelby
