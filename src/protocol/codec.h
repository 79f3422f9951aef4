// Modbus frame codec: request building, the RTU CRC, expected reply lengths and reply checks.
// Pure functions over caller-owned buffers; no state, no I/O, no allocation. Safe from any
// thread.
//
// What the codec builds and checks is the part RTU and TCP share: the unit identifier followed
// by the PDU. The transaction adds the CRC (RTU) or the MBAP header (TCP).
#pragma once

#include <cstdint>
#include <span>

#include "protocol/results.h"

namespace quelby {

// The largest RTU frame (ADU): unit, PDU of at most 253 bytes, CRC.
inline constexpr int32_t FrameBufferSize = 256;

// The quantities one request may carry, as the Modbus application protocol sets them: they keep
// every PDU within 253 bytes.
inline constexpr uint16_t MaxReadBits = 2000;       // functions 1 and 2
inline constexpr uint16_t MaxReadRegisters = 125;   // functions 3 and 4
inline constexpr uint16_t MaxWriteBits = 1968;      // function 15
inline constexpr uint16_t MaxWriteRegisters = 123;  // function 16

inline constexpr uint8_t HighByte(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
inline constexpr uint8_t LowByte(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }

// Mask write register: the slave sets the register to (current AND values[0]) OR (values[1] AND
// NOT values[0]), so one bit changes without a read before the write.
inline constexpr uint8_t MaskWriteFunction = 22;

// True for the eight function codes the program speaks: 1 to 6, 15 and 16.
bool IsSupportedFunction(uint8_t function);

// CRC-16/MODBUS: polynomial 0x8005 reflected (0xA001), initial value 0xFFFF, no final XOR;
// "123456789" gives 0x4B37. A length of 0 or less gives 0xFFFF.
uint16_t CalcCrc16(const uint8_t* bytes, int32_t length);

// Writes the CRC of the first `length` bytes at buffer[length] (low byte) and
// buffer[length + 1] (high byte), then adds 2 to length. The buffer must have room.
void AppendCrc(uint8_t* buffer, int32_t& length);

// Whether Modbus allows the request, before anything is built or sent: ReplyOk, or
// RequestUnsupported (not one of the eight functions), RequestBroadcastRead (a read from unit 0,
// which no slave answers), RequestTooLong (a count over the protocol's limit for the function)
// or RequestOutOfRange (the addresses would run past 65535). Functions 5, 6 and 22 ignore
// `count`.
int32_t CheckRequest(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count);

// Builds unit identifier + PDU into `out` and returns its length. Returns 0, writing nothing,
// for an unsupported function code, when function 15 or 16 has fewer `values` than `count`,
// when 5 or 6 has no value, when 22 has fewer than its two masks (values[0] AND, values[1] OR),
// or when the request would not fit `out`. Functions 5, 6 and 22 ignore `count`.
int32_t BuildRequest(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                     std::span<const uint16_t> values, std::span<uint8_t> out);

// Length of the complete RTU reply, CRC included; 0 for an unsupported function code.
int32_t ExpectedReplyLength(uint8_t function, uint16_t count);

// Checks a reply against the request given by the same arguments as BuildRequest and, for
// reads, decodes its data into `values`. `reply` is the unit identifier and PDU as they arrived
// (no CRC, no MBAP header). Returns ReplyOk or ReplyInvalid.
//
// A reply is valid only when it answers exactly this request: the unit and function echoed; for
// reads a byte count of 2 x count (registers) or (count + 7) / 8 (bits) with that much data and
// nothing more; for writes the echo of the address and of the value (5, 6) or of the quantity
// (15, 16), or of address and both masks (22). A reply with too little data would otherwise leave
// stale values looking fresh.
//
// Never reads outside `reply` and never writes outside `values` (no more words or coils than it
// has room for). Data is written only for a reply that passes all checks.
int32_t CheckReply(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                   std::span<uint16_t> values, std::span<const uint8_t> reply);

// The first check of CheckReply's that `reply` fails, in the order unit, function, byte count,
// length (of the unit and PDU), echo; None for a reply CheckReply takes. `values` as for
// CheckReply: the data written, for the echo of 5 and 6.
ReplyFlaw FindReplyFlaw(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                        std::span<const uint16_t> values, std::span<const uint8_t> reply);

}  // namespace quelby
