// One line that says what a Modbus frame is, for the traffic monitor and its filters: "read
// holding 100 ×10", "10 registers", "exception 2 Illegal data address", "CRC error". Takes the
// frame as it went over the wire in any of the three framings, and for a reply the request it
// answers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/framing.h"
#include "protocol/results.h"

namespace quelby {

enum class FrameCheck : uint8_t {
  Ok,               // a well-formed frame; for a reply, one that answers its request
  ChecksumError,    // the CRC (RTU) or the LRC (ASCII) is wrong
  BadLength,        // too short or too long for its function, byte count or MBAP length
  BadFrame,         // not the framing's form (ASCII characters, MBAP protocol, coil value)
  UnknownFunction,  // no public function of the Modbus application protocol
  WrongReply,       // well formed, but not the answer to its request (unit, function, echo,
                    // count or transaction)
  Empty,            // no bytes (a read that timed out)
};

// The check a reply failed, by what the exchange found wrong with it.
FrameCheck CheckOf(const ReplyFlaw& flaw);

struct FrameSummary {
  FrameCheck Check = FrameCheck::Ok;
  // The fields for filtering, as the frame carries them (also when a check failed); -1 where the
  // frame is too short to carry them.
  int UnitId = -1;
  int FunctionCode = -1;   // as sent, the exception bit (0x80) included
  int ExceptionCode = -1;  // an exception reply's code
  int TransactionId = -1;  // Modbus TCP only
  std::string Text;
};

// A request as the master sent it:
//   "read coils 0 ×10", "read inputs 0 ×10", "read holding 100 ×10",
//   "read input-registers 100 ×10", "write coil 19 on", "write coil 19 off",
//   "write register 10 = 4660", "write coils 0 ×16", "write registers 10 ×2",
//   "report server ID", "read device identification", "mask write register 4 and 0x00F2 or
//   0x0025", "read exception status", "diagnostics 0 return query data", "get comm event
//   counter", "read file 4 record 1 ×2 (+1 more)", "read/write registers: read 3 ×6, write 14
//   ×3", "read FIFO queue 1246", "encapsulated interface, MEI type 13";
// or the check's text: "CRC error", "LRC error", "bad length", "bad frame",
// "bad protocol id 1", "unknown function 0x2B", "empty". Addresses are shown plus
// `addressBase` (1 where the user counts registers from 1).
FrameSummary SummarizeRequest(std::span<const uint8_t> frame, FrameFormat framing,
                              int addressBase = 0);

// A reply, and the request it answers in the same framing (empty when it is not known):
//   "10 registers", "16 coils", "16 inputs", "echo" (functions 5, 6), "ok" (15, 16),
//   "exception 2 Illegal data address", "server ID", "device identification", "status 0x6D",
//   "event count 264", "12 events", "6 registers", "2 queued registers", "14 bytes of records";
// when it does not answer `request`: "wrong unit 3", "wrong function 0x04", "wrong echo",
// "wrong transaction id 7", "8 registers (10 asked)"; or a check's text as for requests. Without
// a request a read of coils or inputs counts whole bytes ("16 coils" for a byte count of 2).
FrameSummary SummarizeReply(std::span<const uint8_t> frame, FrameFormat framing,
                            std::span<const uint8_t> request = {});

}  // namespace quelby
