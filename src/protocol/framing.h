// How a unit identifier and PDU travel on a link: the ADU around them. RTU appends a CRC, MBAP
// (Modbus TCP and UDP) puts a 7-byte header in front whose unit byte is the unit identifier,
// ASCII sends ":" and the bytes in hexadecimal with an LRC and CR LF. A master wraps requests
// and reads replies; the framing tells how long a reply is from its first bytes, so a stream is
// read exactly one ADU at a time.
//
// Framings are pure and hold no state: one object serves any number of links and threads.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/results.h"

namespace quelby {

// Room for the longest ADU of any framing (ASCII: ":" + 255 bytes in hex + CR LF = 513).
inline constexpr int32_t MaxAduLength = 513;
// The longest unit identifier + PDU: 1 + 253.
inline constexpr int32_t MaxUnitPduLength = 254;

// What the bytes received so far say about the length of the ADU they begin.
struct FrameSize {
  enum Status : uint8_t {
    Complete,   // the ADU is `length` bytes long (possibly more than have arrived yet)
    NeedMore,   // it is at least `length` bytes long; look again when they are there
    Malformed,  // no ADU of this framing begins so: its length cannot be known
  };
  Status status = NeedMore;
  int32_t length = 0;
};

// A complete ADU taken apart.
struct Unwrapped {
  bool intact = false;               // checksum, header and envelope are right
  uint16_t transactionId = 0;        // MBAP's; 0 for framings without one
  std::span<const uint8_t> unitPdu;  // unit identifier and PDU (empty when not intact)
  ReplyFlaw flaw{};                  // what is wrong when it is not intact
  // What the frame's layout carries from the unit identifier on, whatever the checks found (a
  // checksum's bytes included): the fields a broken frame shows. ASCII's are decoded, once the
  // line has its form; MBAP's transaction identifier is there once its two bytes are (else -1).
  std::span<const uint8_t> carried;
  int32_t carriedTransactionId = -1;
};

// How a framing puts a unit and PDU on the wire: what the traffic monitor, the statistics and
// the capture files read frames by.
enum class FrameFormat : uint8_t {
  Rtu,    // unit, PDU, CRC (low byte first)
  Tcp,    // MBAP header (transaction, protocol 0, length, unit), PDU
  Ascii,  // ':', unit and PDU and LRC in upper-case hex digit pairs, CR LF
};

class Framing {
 public:
  virtual ~Framing() = default;

  virtual FrameFormat Format() const = 0;

  // The ADU's longest length in this framing.
  virtual int32_t MaxLength() const = 0;
  // Whether ADUs carry a transaction identifier, which tells a late reply from the current one.
  virtual bool HasTransactionId() const = 0;

  // Writes the ADU of `unitPdu` into `out` and returns its length; 0 when it does not fit.
  // `transactionId` is used only by framings that carry one.
  virtual int32_t Wrap(std::span<const uint8_t> unitPdu, uint16_t transactionId,
                       std::span<uint8_t> out) const = 0;

  // The length of the reply ADU (as a slave sends it to a master) that begins at bytes[0],
  // judging from `bytes`, the part of it that has arrived.
  virtual FrameSize MeasureReply(std::span<const uint8_t> bytes) const = 0;

  // The length of the whole ADU of a normal reply to a request of `function` for `count`
  // coils or registers; 0 for an unsupported function.
  virtual int32_t ExpectedReplyLength(uint8_t function, uint16_t count) const = 0;
  // The length of the ADU that carries `unitPduLength` bytes of unit identifier and PDU.
  virtual int32_t AduLength(int32_t unitPduLength) const = 0;

  // Checks the envelope of a complete ADU and gives its unit identifier and PDU. `scratch`
  // (MaxUnitPduLength bytes or more) takes the decoded bytes of framings that are not binary;
  // the span points into `adu` or `scratch`.
  virtual Unwrapped Unwrap(std::span<const uint8_t> adu, std::span<uint8_t> scratch) const = 0;
};

// The framing of a format; framings hold no state, so one of each serves every caller.
const Framing& FramingOf(FrameFormat format);

}  // namespace quelby
