// Modbus RTU framing: unit identifier, PDU, CRC-16/MODBUS low byte first. The longest ADU is
// 256 bytes. There is no transaction identifier: on a line that carries RTU frames a late reply
// can be told from the current one only by waiting for silence.
#pragma once

#include "protocol/framing.h"

namespace quelby {

class RtuFraming final : public Framing {
 public:
  int32_t MaxLength() const override { return 256; }
  FrameFormat Format() const override { return FrameFormat::Rtu; }
  bool HasTransactionId() const override { return false; }
  int32_t Wrap(std::span<const uint8_t> unitPdu, uint16_t transactionId,
               std::span<uint8_t> out) const override;
  // By the function byte, as MeasureReplyPdu lays every function out, and the CRC: an exception
  // is 5 bytes, a read reply 5 + its byte count, a write echo 8; a function whose reply tells no
  // length is malformed.
  FrameSize MeasureReply(std::span<const uint8_t> bytes) const override;
  int32_t ExpectedReplyLength(uint8_t function, uint16_t count) const override;
  int32_t AduLength(int32_t unitPduLength) const override { return unitPduLength + 2; }
  // The length of the request ADU (as a master sends it) that begins at bytes[0], by its
  // function byte as a slave on a line measures it: reads and single writes 8 bytes, multiple
  // writes 9 + their byte count, report server ID 4, read device identification 7, and the
  // other public functions of the Modbus application protocol by their layout; an exception
  // code or any other function is malformed.
  FrameSize MeasureRequest(std::span<const uint8_t> bytes) const;
  // Intact when the CRC over the whole ADU, its own two bytes included, is 0.
  Unwrapped Unwrap(std::span<const uint8_t> adu, std::span<uint8_t> scratch) const override;
};

}  // namespace quelby
