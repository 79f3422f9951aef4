#include "protocol/rtu_framing.h"

#include <algorithm>

#include "protocol/codec.h"
#include "protocol/identification.h"
#include "protocol/requests.h"

namespace quelby {

int32_t RtuFraming::Wrap(std::span<const uint8_t> unitPdu, uint16_t, std::span<uint8_t> out) const {
  const auto size = static_cast<int32_t>(unitPdu.size());
  // The two bytes on top of `size` are the CRC's. A return of 0 means nothing was written to
  // `out`.
  if (size == 0 || size > MaxUnitPduLength || size + 2 > static_cast<int32_t>(out.size())) {
    return 0;
  }
  std::copy(unitPdu.begin(), unitPdu.end(), out.begin());
  int32_t length = size;
  AppendCrc(out.data(), length);
  return length;
}

FrameSize RtuFraming::MeasureReply(std::span<const uint8_t> bytes) const {
  // Every reply has at least unit, function, one more byte and the CRC.
  constexpr int32_t Shortest = 5;
  if (bytes.size() < 2) return {FrameSize::NeedMore, Shortest};
  const FrameSize pdu = MeasureReplyPdu(bytes);
  if (pdu.status == FrameSize::Malformed || pdu.length + 2 > MaxLength()) {
    return {FrameSize::Malformed, 0};
  }
  return {pdu.status, std::max(pdu.length + 2, Shortest)};
}

FrameSize RtuFraming::MeasureRequest(std::span<const uint8_t> bytes) const {
  // Unit, function and CRC at least.
  constexpr int32_t Shortest = 4;
  if (bytes.size() < 2) return {FrameSize::NeedMore, Shortest};
  // A byte count at bytes[at] with `fixed` bytes around the data it counts.
  const auto counted = [&](std::size_t at, int32_t fixed) -> FrameSize {
    if (bytes.size() <= at) return {FrameSize::NeedMore, fixed};
    const int32_t length = fixed + bytes[at];
    if (length > MaxLength()) return {FrameSize::Malformed, 0};
    return {FrameSize::Complete, length};
  };
  const uint8_t function = bytes[1];
  // Reads and single writes: an address and a quantity or value; diagnostics (8): a
  // sub-function and one data word.
  if ((function >= 1 && function <= 6) || function == 8) return {FrameSize::Complete, 8};
  switch (function) {
    case 7:   // read exception status
    case 11:  // get comm event counter
    case 12:  // get comm event log
    case ReportServerIdFunction:
      return {FrameSize::Complete, 4};
    case 15:
    case 16:
      return counted(6, 9);
    case 20:  // read file record
    case 21:  // write file record
      return counted(2, 5);
    case 22:  // mask write register
      return {FrameSize::Complete, 10};
    case 23:  // read/write multiple registers
      return counted(10, 13);
    case 24:  // read FIFO queue
      return {FrameSize::Complete, 6};
    case EncapsulatedInterfaceFunction:
      if (bytes.size() < 3) return {FrameSize::NeedMore, 7};
      if (bytes[2] != ReadDeviceIdMeiType) return {FrameSize::Malformed, 0};
      return {FrameSize::Complete, 7};
    default:
      return {FrameSize::Malformed, 0};
  }
}

int32_t RtuFraming::ExpectedReplyLength(uint8_t function, uint16_t count) const {
  return quelby::ExpectedReplyLength(function, count);
}

Unwrapped RtuFraming::Unwrap(std::span<const uint8_t> adu, std::span<uint8_t>) const {
  Unwrapped unwrapped;
  if (adu.size() < 3) {
    unwrapped.flaw = {ReplyFlaw::Length, static_cast<int32_t>(adu.size()), 3};
  } else if (CalcCrc16(adu.data(), static_cast<int32_t>(adu.size())) != 0) {
    unwrapped.flaw = {ReplyFlaw::CrcError};
  } else {
    unwrapped.intact = true;
    unwrapped.unitPdu = adu.first(adu.size() - 2);
  }
  unwrapped.carried = adu;
  return unwrapped;
}

}  // namespace quelby
