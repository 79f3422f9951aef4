#include "protocol/codec.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "protocol/results.h"

namespace quelby {

namespace {

// Runs each byte value through eight shift steps, low bit first, so that CalcCrc16 needs one
// lookup per byte. 0xA001 is the reflected polynomial, hence the right shifts; table[1] comes out
// as 0xC0C1.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> CrcTable = MakeCrcTable();

// Request length for a supported function, or 0. Wide enough that count 65535 cannot overflow.
int32_t RequestLength(uint8_t function, uint16_t count) {
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return 6;
    case 15:
      return 7 + (count + 7) / 8;
    case 16:
      return 7 + 2 * count;
    case MaskWriteFunction:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

bool IsSupportedFunction(uint8_t function) {
  return (function >= 1 && function <= 6) || function == 15 || function == 16;
}

int32_t CheckRequest(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count) {
  uint16_t limit = 0;
  switch (function) {
    case 1:
    case 2:
      limit = MaxReadBits;
      break;
    case 3:
    case 4:
      limit = MaxReadRegisters;
      break;
    case 5:
    case 6:
    case MaskWriteFunction:
      return ReplyOk;  // one coil or register at the address itself
    case 15:
      limit = MaxWriteBits;
      break;
    case 16:
      limit = MaxWriteRegisters;
      break;
    default:
      return RequestUnsupported;
  }
  if (function <= 4 && deviceId == 0) return RequestBroadcastRead;
  if (count > limit) return RequestTooLong;
  if (uint32_t{address} + count > 65536) return RequestOutOfRange;
  return ReplyOk;
}

uint16_t CalcCrc16(const uint8_t* bytes, int32_t length) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < length; ++i) {
    // The low byte of crc is combined with the new byte to pick the table entry, while the high
    // byte moves down.
    crc = static_cast<uint16_t>((crc >> 8) ^ CrcTable[(crc ^ bytes[i]) & 0xFF]);
  }
  return crc;
}

void AppendCrc(uint8_t* buffer, int32_t& length) {
  const uint16_t crc = CalcCrc16(buffer, length);
  buffer[length] = LowByte(crc);
  buffer[length + 1] = HighByte(crc);
  length += 2;
}

int32_t BuildRequest(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                     std::span<const uint16_t> values, std::span<uint8_t> out) {
  const int32_t length = RequestLength(function, count);
  if (length == 0 || static_cast<std::size_t>(length) > out.size()) return 0;
  if ((function == 5 || function == 6) && values.empty()) return 0;
  if ((function == 15 || function == 16) && values.size() < count) return 0;
  if (function == MaskWriteFunction && values.size() < 2) return 0;

  out[0] = deviceId;
  out[1] = function;
  out[2] = HighByte(address);
  out[3] = LowByte(address);
  switch (function) {
    case 5:
      out[4] = values[0] > 0 ? 0xFF : 0x00;
      out[5] = 0x00;
      break;
    case 6:
      out[4] = HighByte(values[0]);
      out[5] = LowByte(values[0]);
      break;
    case 15: {
      out[4] = HighByte(count);
      out[5] = LowByte(count);
      const int32_t byteCount = (count + 7) / 8;
      out[6] = static_cast<uint8_t>(byteCount);
      std::fill(out.begin() + 7, out.begin() + 7 + byteCount, uint8_t{0});
      for (int32_t i = 0; i < count; ++i) {
        // Only exactly 1 means ON here, unlike function 5.
        if (values[i] == 1) out[7 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      break;
    }
    case 16:
      out[4] = HighByte(count);
      out[5] = LowByte(count);
      out[6] = LowByte(static_cast<uint16_t>(2 * count));
      for (int32_t i = 0; i < count; ++i) {
        out[7 + 2 * i] = HighByte(values[i]);
        out[8 + 2 * i] = LowByte(values[i]);
      }
      break;
    case MaskWriteFunction:
      out[4] = HighByte(values[0]);
      out[5] = LowByte(values[0]);
      out[6] = HighByte(values[1]);
      out[7] = LowByte(values[1]);
      break;
    default:  // 1 to 4
      out[4] = HighByte(count);
      out[5] = LowByte(count);
      break;
  }
  return length;
}

int32_t ExpectedReplyLength(uint8_t function, uint16_t count) {
  switch (function) {
    case 1:
    case 2:
      return 5 + (count + 7) / 8;
    case 3:
    case 4:
      return 5 + 2 * count;
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    case MaskWriteFunction:
      return 10;
    default:
      return 0;
  }
}

ReplyFlaw FindReplyFlaw(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                        std::span<const uint16_t> values, std::span<const uint8_t> reply) {
  const auto size = static_cast<int32_t>(reply.size());
  const auto lengthFlaw = [&](int32_t expected) {
    return size == expected ? ReplyFlaw{} : ReplyFlaw{ReplyFlaw::Length, size, expected};
  };
  if (size < 1) return {ReplyFlaw::Length, size, 2};
  if (reply[0] != deviceId) return {ReplyFlaw::Unit, reply[0], deviceId};
  if (size < 2) return {ReplyFlaw::Length, size, 2};
  // An exception reply has bit 7 set in the function byte and so fails here as well.
  if (reply[1] != function) return {ReplyFlaw::Function, reply[1], function};

  // The writes echo four bytes after unit and function.
  const auto echo = [&](uint16_t first, uint16_t second) {
    if (const ReplyFlaw flaw = lengthFlaw(6)) return flaw;
    const bool same = reply[2] == HighByte(first) && reply[3] == LowByte(first) &&
                      reply[4] == HighByte(second) && reply[5] == LowByte(second);
    return same ? ReplyFlaw{} : ReplyFlaw{ReplyFlaw::Echo};
  };
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      const int32_t bytes = function <= 2 ? (int32_t{count} + 7) / 8 : 2 * int32_t{count};
      if (size < 3) return {ReplyFlaw::Length, size, 3 + bytes};
      if (reply[2] != bytes) return {ReplyFlaw::ByteCount, reply[2], bytes};
      return lengthFlaw(3 + bytes);
    }
    case 5:
      // The coil must have taken the state that was sent, as BuildRequest encoded it.
      if (values.empty()) return {ReplyFlaw::Echo};
      return echo(address, values[0] > 0 ? 0xFF00 : 0x0000);
    case 6:
      if (values.empty()) return {ReplyFlaw::Echo};
      return echo(address, values[0]);
    case 15:
    case 16:
      return echo(address, count);
    case MaskWriteFunction: {
      // The whole request comes back: address, AND mask, OR mask.
      if (values.size() < 2) return {ReplyFlaw::Echo};
      if (const ReplyFlaw flaw = lengthFlaw(8)) return flaw;
      const bool same = reply[2] == HighByte(address) && reply[3] == LowByte(address) &&
                        reply[4] == HighByte(values[0]) && reply[5] == LowByte(values[0]) &&
                        reply[6] == HighByte(values[1]) && reply[7] == LowByte(values[1]);
      return same ? ReplyFlaw{} : ReplyFlaw{ReplyFlaw::Echo};
    }
    default:
      return {ReplyFlaw::UnknownFunction, function};
  }
}

int32_t CheckReply(uint8_t deviceId, uint8_t function, uint16_t address, uint16_t count,
                   std::span<uint16_t> values, std::span<const uint8_t> reply) {
  if (FindReplyFlaw(deviceId, function, address, count, values, reply)) return ReplyInvalid;
  switch (function) {
    case 1:
    case 2: {
      const std::size_t coils = std::min(static_cast<std::size_t>(count), values.size());
      for (std::size_t i = 0; i < coils; ++i) {
        values[i] = static_cast<uint16_t>((reply[3 + i / 8] >> (i % 8)) & 1);
      }
      return ReplyOk;
    }
    case 3:
    case 4: {
      const std::size_t words = std::min(static_cast<std::size_t>(count), values.size());
      for (std::size_t i = 0; i < words; ++i) {
        values[i] = static_cast<uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
      }
      return ReplyOk;
    }
    default:
      return ReplyOk;
  }
}

}  // namespace quelby
