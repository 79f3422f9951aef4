// Every public request a master sends, built and checked as the Modbus application protocol
// lays it out: building (with the limit named when a request is refused), measuring a reply from
// its first bytes, checking a reply strictly against the request's own bytes, and decoding it
// field by field for someone to read. Pure functions; none of this is on the polling path.
//
// All of it works on the unit identifier + PDU, as the codec does; framings add the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/codec.h"  // MaskWriteFunction, the data functions
#include "protocol/framing.h"
#include "protocol/identification.h"
#include "protocol/results.h"

namespace quelby {

inline constexpr uint8_t ReadExceptionStatusFunction = 7;
inline constexpr uint8_t DiagnosticsFunction = 8;
inline constexpr uint8_t CommEventCounterFunction = 11;
inline constexpr uint8_t CommEventLogFunction = 12;
inline constexpr uint8_t ReadFileRecordFunction = 20;
inline constexpr uint8_t WriteFileRecordFunction = 21;
inline constexpr uint8_t ReadWriteRegistersFunction = 23;
inline constexpr uint8_t ReadFifoFunction = 24;
inline constexpr uint8_t CanOpenMeiType = 13;
inline constexpr uint8_t ExtendedDeviceIdCode = 3;

// Limits that follow from the PDU's 253 bytes and the protocol's own rules.
inline constexpr uint16_t MaxReadWriteReadRegisters = 125;   // function 23, read part
inline constexpr uint16_t MaxReadWriteWriteRegisters = 121;  // function 23, write part
inline constexpr int32_t MaxReadFileSubRequests = 35;        // 7 bytes each in 245
inline constexpr int32_t MaxReadFileBytes = 245;             // function 20's byte counts
inline constexpr int32_t MaxWriteFileBytes = 251;            // function 21's request data length
inline constexpr uint16_t MaxRecordNumber = 9999;            // records 0 to 9999 of a file
inline constexpr uint16_t MaxFifoCount = 31;                 // registers in one FIFO reply
inline constexpr int32_t MaxCommEvents = 64;                 // events in one comm event log

// The public diagnostics sub-functions.
enum DiagnosticsSubFunction : uint16_t {
  ReturnQueryData = 0,
  RestartCommunications = 1,
  ReturnDiagnosticRegister = 2,
  ChangeAsciiDelimiter = 3,
  ForceListenOnly = 4,
  ClearCounters = 10,
  BusMessageCount = 11,
  BusCommunicationErrorCount = 12,
  BusExceptionErrorCount = 13,
  ServerMessageCount = 14,
  ServerNoResponseCount = 15,
  ServerNakCount = 16,
  ServerBusyCount = 17,
  BusCharacterOverrunCount = 18,
  ClearOverrunCounter = 20,
};

// A request built, or refused with why.
struct Request {
  std::vector<uint8_t> UnitPdu;  // unit identifier and PDU; empty when refused
  int32_t Refusal = ReplyOk;     // a refusal result (RequestTooLong, ...) or ReplyOk
  std::string Limit{};           // the limit it broke: "at most 125 registers"

  explicit operator bool() const { return Refusal == ReplyOk; }
};

// "Request refused: length too large for one request: at most 125 registers"; empty when built.
std::string RefusalText(const Request& request);

// Functions 1 to 6, 15 and 16 by the codec's arguments (5: values[0] > 0 is ON).
Request DataRequest(uint8_t unit, uint8_t function, uint16_t address, uint16_t count,
                    std::span<const uint16_t> values);
Request ReadExceptionStatus(uint8_t unit);
// One data word, as the serial line sends it for every sub-function (return query data too: its
// echo could not be measured otherwise). Sub-function 1 takes 0x0000 or 0xFF00 (clear the event
// log), 3 the delimiter in the high byte, the others 0x0000.
Request Diagnostics(uint8_t unit, uint16_t subFunction, uint16_t data = 0);
Request CommEventCounter(uint8_t unit);
Request CommEventLog(uint8_t unit);
Request ReportServerId(uint8_t unit);

struct FileRecordRead {
  uint16_t File = 1;    // 1 to 65535
  uint16_t Record = 0;  // 0 to 9999
  uint16_t Length = 1;  // registers
};
struct FileRecordWrite {
  uint16_t File = 1;
  uint16_t Record = 0;
  std::vector<uint16_t> Values;
};
Request ReadFileRecord(uint8_t unit, std::span<const FileRecordRead> reads);
Request WriteFileRecord(uint8_t unit, std::span<const FileRecordWrite> writes);
// The register becomes (current AND andMask) OR (orMask AND NOT andMask).
Request MaskWriteRegister(uint8_t unit, uint16_t address, uint16_t andMask, uint16_t orMask);
// The write is done before the read.
Request ReadWriteRegisters(uint8_t unit, uint16_t readAddress, uint16_t readCount,
                           uint16_t writeAddress, std::span<const uint16_t> values);
Request ReadFifoQueue(uint8_t unit, uint16_t address);
// Codes 1 basic, 2 regular, 3 extended (stream access from objectId) and 4 one object.
Request ReadDeviceIdentification(uint8_t unit, uint8_t code, uint8_t objectId);
// Function 43 with another MEI type (13: CANopen general reference) and its bytes as given.
Request EncapsulatedInterface(uint8_t unit, uint8_t meiType, std::span<const uint8_t> data);

// Whether a request may go to unit 0, where no slave answers: the writes 5, 6, 15, 16, 21 and
// 22, and the diagnostics that only command (restart communications, force listen only mode,
// clear counters, clear overrun counter).
bool MayBroadcast(std::span<const uint8_t> unitPdu);
// Whether a slave answers the request at all: not a broadcast, nor force listen only mode.
bool ExpectsReply(std::span<const uint8_t> unitPdu);
// What a master may send of a unit and PDU whoever built it: ReplyOk, RequestTooLong (no PDU, or
// longer than 253 bytes), or RequestBroadcastRead (unit 0 for a request MayBroadcast refuses).
int32_t CheckUnitPdu(std::span<const uint8_t> unitPdu);

// How long the unit + PDU of a reply is, from its first bytes (unit first), by its function code:
// exceptions 3 bytes, byte counts where the function has one, fixed lengths for echoes and
// counters, device identification by walking its objects. Malformed for a function whose reply
// tells no length (unknown codes, function 43 with any MEI type but 14) or longer than 254.
FrameSize MeasureReplyPdu(std::span<const uint8_t> unitPdu);

// The length of the unit + PDU of a normal reply to `request`; 0 where only the reply can tell
// (report server ID, device identification, comm event log, FIFO, unknown functions).
int32_t ExpectedReplyPduLength(std::span<const uint8_t> request);

// What is wrong with `reply` as the answer to `request` (both unit + PDU); None for a reply that
// answers exactly this request, and for an exception reply to it (unit, function | 0x80, code),
// which is a result rather than a flaw. Unit and function first, then for each function its
// layout: byte counts against the data and what was asked, echoes, the sub-function and data of
// diagnostics, file sub-responses against their sub-requests, the FIFO count, device
// identification's MEI type, code, "more follows" (00 or FF), a next object id that advances and
// the object list. Unknown functions: unit and function only.
ReplyFlaw FindFlawOfReply(std::span<const uint8_t> request, std::span<const uint8_t> reply);
inline bool IsValidReply(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  return !FindFlawOfReply(request, reply);
}

// One field of a reply as a reader sees it, and the bytes it came from.
struct ReplyField {
  std::string Name;    // "byte count", "register 107", "object 0x01 ProductCode"
  std::string Value;   // "6", "555 (0x022B)", "\"Product code XX\""
  int32_t Offset = 0;  // into the unit + PDU
  int32_t Length = 0;
};

// A reply to `request` field by field, as far as its bytes go; what is left beyond the layout
// shows as "extra bytes". An exception reply gives unit, function and "exception code".
std::vector<ReplyField> DecodeReply(std::span<const uint8_t> request,
                                    std::span<const uint8_t> reply);

// "Read Coils", "Diagnostics", "Mask Write Register"; empty for codes without a public name.
const char* FunctionName(uint8_t function);
// "Return Query Data", "Return Bus Message Count"; empty for others.
const char* DiagnosticsName(uint16_t subFunction);
// "VendorName" for 0 up to "UserApplicationName" for 6; empty for others.
const char* DeviceIdObjectName(uint8_t objectId);

// Reads the objects of one device identification code by stream access: the request for each
// round, and what the replies say. A device that never ends ("more follows" forever, a next
// object id that does not advance) is stopped after a bounded number of rounds.
class DeviceIdStream {
 public:
  enum State : uint8_t {
    Reading,  // Request() is the next one to send
    Done,     // the last reply said no more follows
    Looping,  // a next object id that does not advance, or too many rounds
    Invalid,  // a reply that does not answer its request
  };
  DeviceIdStream(uint8_t unit, uint8_t code, int32_t maxRounds = 32);

  // The request of this round; meaningful while Reading.
  std::vector<uint8_t> Request() const;
  // Takes the reply to Request() and returns the new state.
  State Take(std::span<const uint8_t> reply);
  State Current() const { return state_; }
  const std::vector<DeviceIdObject>& Objects() const { return objects_; }
  uint8_t Conformity() const { return conformity_; }

 private:
  uint8_t unit_;
  uint8_t code_;
  int32_t maxRounds_;
  int32_t rounds_ = 0;
  uint8_t next_ = 0;
  uint8_t conformity_ = 0;
  State state_ = Reading;
  std::vector<DeviceIdObject> objects_;
};

}  // namespace quelby
