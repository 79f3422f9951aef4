// The MBAP framing of Modbus TCP and Modbus UDP: transaction identifier, protocol identifier 0,
// length of what follows (unit identifier and PDU), all high byte first, then the unit
// identifier and the PDU. No checksum: the link below has its own. The longest ADU is 260 bytes.
#pragma once

#include "protocol/framing.h"

namespace quelby {

inline constexpr int32_t MbapHeaderLength = 6;  // before the unit identifier

class MbapFraming final : public Framing {
 public:
  int32_t MaxLength() const override { return 260; }
  FrameFormat Format() const override { return FrameFormat::Tcp; }
  bool HasTransactionId() const override { return true; }
  int32_t Wrap(std::span<const uint8_t> unitPdu, uint16_t transactionId,
               std::span<uint8_t> out) const override;
  // By the length field, once the 6-byte header is there; a length of 0 or over 254 is
  // malformed.
  FrameSize MeasureReply(std::span<const uint8_t> bytes) const override;
  // The RTU length with the 6-byte header in place of the 2 CRC bytes.
  int32_t ExpectedReplyLength(uint8_t function, uint16_t count) const override;
  int32_t AduLength(int32_t unitPduLength) const override { return unitPduLength + 6; }
  // Intact when the protocol identifier is 0 and the length field counts what follows it.
  Unwrapped Unwrap(std::span<const uint8_t> adu, std::span<uint8_t> scratch) const override;
};

}  // namespace quelby
