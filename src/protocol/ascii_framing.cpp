#include "protocol/ascii_framing.h"

#include <algorithm>

#include "platform/textconv.h"
#include "protocol/codec.h"
#include "protocol/requests.h"

namespace quelby {

namespace {

constexpr char Digits[] = "0123456789ABCDEF";
// ":", unit, function, one more byte and the LRC in hexadecimal, CR LF.
constexpr int32_t Shortest = 11;

// The byte whose two digits begin at text[at]; -1 when they are not both hexadecimal.
int ByteAt(std::span<const uint8_t> text, std::size_t at) {
  return HexByteValue(static_cast<char>(text[at]), static_cast<char>(text[at + 1]));
}

// Characters of an ADU that carries `bytes` bytes of unit identifier and PDU.
constexpr int32_t AsciiLength(int32_t bytes) { return 1 + 2 * (bytes + 1) + 2; }

}  // namespace

uint8_t CalcLrc(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

int32_t AsciiFraming::Wrap(std::span<const uint8_t> unitPdu, uint16_t,
                           std::span<uint8_t> out) const {
  const auto size = static_cast<int32_t>(unitPdu.size());
  if (size == 0 || size > MaxUnitPduLength ||
      AsciiLength(size) > static_cast<int32_t>(out.size())) {
    return 0;
  }
  int32_t at = 0;
  out[at++] = ':';
  const auto put = [&](uint8_t b) {
    out[at++] = static_cast<uint8_t>(Digits[b >> 4]);
    out[at++] = static_cast<uint8_t>(Digits[b & 0x0F]);
  };
  for (const uint8_t b : unitPdu) put(b);
  put(CalcLrc(unitPdu));
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

FrameSize AsciiFraming::MeasureReply(std::span<const uint8_t> bytes) const {
  const auto size = static_cast<int32_t>(bytes.size());
  if (size == 0) return {FrameSize::NeedMore, Shortest};
  if (bytes[0] != ':') return {FrameSize::Malformed, 0};
  for (int32_t i = 1; i < size; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i - 1] != '\r') return {FrameSize::Malformed, 0};
    return {FrameSize::Complete, i + 1};
  }
  if (size >= MaxLength()) return {FrameSize::Malformed, 0};

  // Until the line ends, what the function and byte count announce says how much to wait for.
  int32_t announced = Shortest;
  for (int32_t i = 1; i < size; ++i) {
    const bool lineEndBegun = i == size - 1 && bytes[i] == '\r';
    if (!lineEndBegun && HexDigitValue(static_cast<char>(bytes[i])) < 0)
      return {FrameSize::Malformed, 0};
  }
  // The whole bytes so far, by the function's layout: an LRC among them is read as data, but the
  // measure needs only what comes before it.
  uint8_t unitPdu[MaxUnitPduLength];
  const auto pairs = std::min<int32_t>((size - 1) / 2, MaxUnitPduLength);
  int32_t decoded = 0;
  for (; decoded < pairs; ++decoded) {
    const int b = ByteAt(bytes, 1 + 2 * static_cast<std::size_t>(decoded));
    if (b < 0) break;  // the CR that ends the line
    unitPdu[decoded] = static_cast<uint8_t>(b);
  }
  if (decoded >= 2) {
    const FrameSize pdu = MeasureReplyPdu(std::span<const uint8_t>(unitPdu, decoded));
    // An encapsulated reply of another MEI type tells no length, but its line's end does.
    if (pdu.status == FrameSize::Malformed && unitPdu[1] != EncapsulatedInterfaceFunction) {
      return {FrameSize::Malformed, 0};
    }
    if (pdu.status != FrameSize::Malformed) announced = AsciiLength(pdu.length);
  }
  // A line longer than announced still ends only at its CR LF.
  return {FrameSize::NeedMore, std::min(std::max(announced, size + 1), MaxLength())};
}

int32_t AsciiFraming::ExpectedReplyLength(uint8_t function, uint16_t count) const {
  const int32_t rtu = quelby::ExpectedReplyLength(function, count);
  return rtu == 0 ? 0 : 2 * rtu + 1;
}

Unwrapped AsciiFraming::Unwrap(std::span<const uint8_t> adu, std::span<uint8_t> scratch) const {
  const std::size_t size = adu.size();
  Unwrapped unwrapped;
  unwrapped.flaw = {ReplyFlaw::BadFrame};
  // ":", pairs of hexadecimal digits, CR LF.
  if (size < 3 || adu[0] != ':' || adu[size - 2] != '\r' || adu[size - 1] != '\n' ||
      (size - 3) % 2 != 0) {
    return unwrapped;
  }
  const std::size_t bytes = (size - 3) / 2;
  // The LRC is kept only where there is room: it is summed, never handed on.
  const std::size_t kept = std::min(bytes, scratch.size());
  uint8_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const int b = ByteAt(adu, 1 + 2 * i);
    if (b < 0) return unwrapped;
    if (i < kept) scratch[i] = static_cast<uint8_t>(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  unwrapped.carried = scratch.first(kept);
  if (bytes < 3) {
    // A line of the right form, too short for unit, function and LRC.
    unwrapped.flaw = {ReplyFlaw::Length, static_cast<int32_t>(size), AsciiLength(2)};
  } else if (bytes - 1 > scratch.size()) {
    unwrapped.flaw = {ReplyFlaw::Length, static_cast<int32_t>(size), MaxLength()};
  } else if (sum != 0) {
    unwrapped.flaw = {ReplyFlaw::LrcError};
  } else {
    unwrapped.intact = true;
    unwrapped.flaw = {};
    unwrapped.unitPdu = scratch.first(bytes - 1);
  }
  return unwrapped;
}

}  // namespace quelby
