#include "protocol/mbap_framing.h"

#include <algorithm>

#include "protocol/codec.h"

namespace quelby {

int32_t MbapFraming::Wrap(std::span<const uint8_t> unitPdu, uint16_t transactionId,
                          std::span<uint8_t> out) const {
  const auto size = static_cast<int32_t>(unitPdu.size());
  if (size == 0 || size > MaxUnitPduLength ||
      MbapHeaderLength + size > static_cast<int32_t>(out.size())) {
    return 0;
  }
  out[0] = HighByte(transactionId);
  out[1] = LowByte(transactionId);
  out[2] = out[3] = 0;
  out[4] = HighByte(static_cast<uint16_t>(size));
  out[5] = LowByte(static_cast<uint16_t>(size));
  std::copy(unitPdu.begin(), unitPdu.end(), out.begin() + MbapHeaderLength);
  return MbapHeaderLength + size;
}

FrameSize MbapFraming::MeasureReply(std::span<const uint8_t> bytes) const {
  if (bytes.size() < MbapHeaderLength) return {FrameSize::NeedMore, MbapHeaderLength};
  const int32_t length = bytes[4] << 8 | bytes[5];
  if (length == 0 || length > MaxLength() - MbapHeaderLength) return {FrameSize::Malformed, 0};
  return {FrameSize::Complete, MbapHeaderLength + length};
}

int32_t MbapFraming::ExpectedReplyLength(uint8_t function, uint16_t count) const {
  const int32_t rtu = quelby::ExpectedReplyLength(function, count);
  // Two CRC bytes go and six header bytes come: 25 for ten registers becomes 29. An unsupported
  // function stays 0 instead of turning into 4.
  return rtu == 0 ? 0 : rtu + 4;
}

Unwrapped MbapFraming::Unwrap(std::span<const uint8_t> adu, std::span<uint8_t>) const {
  const auto size = static_cast<int32_t>(adu.size());
  Unwrapped unwrapped;
  if (size >= 2) unwrapped.carriedTransactionId = adu[0] << 8 | adu[1];
  if (size < MbapHeaderLength) {
    unwrapped.flaw = {ReplyFlaw::Length, size, MbapHeaderLength + 2};
    return unwrapped;
  }
  unwrapped.carried = adu.subspan(MbapHeaderLength);
  // The length field counts the unit identifier and what follows it, never nothing.
  const int32_t length = adu[4] << 8 | adu[5];
  if (adu[2] != 0 || adu[3] != 0) {
    unwrapped.flaw = {ReplyFlaw::ProtocolId, adu[2] << 8 | adu[3], 0};
  } else if (length == 0 || length != size - MbapHeaderLength) {
    unwrapped.flaw = {ReplyFlaw::MbapLength, length, size - MbapHeaderLength};
  } else {
    unwrapped.intact = true;
    unwrapped.transactionId = static_cast<uint16_t>(unwrapped.carriedTransactionId);
    unwrapped.unitPdu = unwrapped.carried;
  }
  return unwrapped;
}

}  // namespace quelby
