// Modbus ASCII framing (as Modbus over serial line defines it): ":", then every byte of unit
// identifier, PDU and LRC as two hexadecimal digits, then CR LF. The LRC is the two's complement
// of the 8-bit sum of the bytes, so that all of them, the LRC included, sum to 0. Digits are
// sent upper-case and read in either case. The longest ADU is 513 characters. There is no
// transaction identifier.
#pragma once

#include <span>

#include "protocol/framing.h"

namespace quelby {

// The LRC of `bytes`.
uint8_t CalcLrc(std::span<const uint8_t> bytes);

class AsciiFraming final : public Framing {
 public:
  int32_t MaxLength() const override { return MaxAduLength; }
  FrameFormat Format() const override { return FrameFormat::Ascii; }
  bool HasTransactionId() const override { return false; }
  int32_t Wrap(std::span<const uint8_t> unitPdu, uint16_t transactionId,
               std::span<uint8_t> out) const override;
  // Complete at the CR LF that ends it. Before that it needs at least as many characters as its
  // function's layout announces (MeasureReplyPdu); anything but ":" first, or a digit that is not
  // hexadecimal, is malformed.
  FrameSize MeasureReply(std::span<const uint8_t> bytes) const override;
  // The RTU length L gives 2 L + 1 characters: L - 1 bytes (the LRC in place of the CRC) in
  // hexadecimal, ":" and CR LF.
  int32_t ExpectedReplyLength(uint8_t function, uint16_t count) const override;
  int32_t AduLength(int32_t unitPduLength) const override { return 2 * unitPduLength + 5; }
  // Intact when it is ":", pairs of hexadecimal digits and CR LF, and the LRC checks; decodes into
  // `scratch`.
  Unwrapped Unwrap(std::span<const uint8_t> adu, std::span<uint8_t> scratch) const override;
};

}  // namespace quelby
