/*
 * The functions here answer with constants whatever their arguments, except AppendCrc, which adds
 * 2 to the caller's length and leaves the buffer alone: 6 becomes 8.
 */
#include "modbus/codec.h"

namespace quelby {
// Placeholder bodies; being written.
bool IsSupportedFunction(uint8_t) { return false; }
uint16_t CalcCrc16(const uint8_t*, int32_t) { return 0xFFFF; }
void AppendCrc(uint8_t*, int32_t& length) { length += 2; }
int32_t BuildRequest(uint8_t, uint8_t, uint16_t, uint16_t, std::span<const uint16_t>,
                     std::span<uint8_t>) { return 0; }
int32_t ExpectedReplyLength(uint8_t, uint16_t) { return 0; }
int32_t CheckReply(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint16_t>,
                   std::span<const uint8_t>) { return 128; }
}  // namespace quelby
