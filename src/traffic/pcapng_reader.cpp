#include "traffic/pcapng_reader.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "protocol/codec.h"

namespace quelby {

namespace {

constexpr uint32_t BlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t BlockInterface = 1;
constexpr uint32_t BlockEnhancedPacket = 6;
constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t OptionIfName = 2;
constexpr uint16_t OptionIfDescription = 3;
constexpr uint16_t OptionIfTsResol = 9;
constexpr uint16_t OptionEpbFlags = 2;
constexpr uint16_t LinktypeRawIp = 101;
constexpr uint16_t LinktypeUpperPdu = 252;
constexpr uint16_t LinktypeIpv4 = 228;
constexpr uint16_t LinktypeIpv6 = 229;

// Bounds-checked reads of one block's bytes, in the section's byte order.
struct Cursor {
  std::span<const uint8_t> bytes;
  bool big = false;
  bool Has(std::size_t at, std::size_t n) const {
    return at <= bytes.size() && n <= bytes.size() - at;
  }
  uint16_t U16(std::size_t at) const {
    return big ? uint16_t(bytes[at] << 8 | bytes[at + 1])
               : uint16_t(bytes[at + 1] << 8 | bytes[at]);
  }
  uint32_t U32(std::size_t at) const {
    return big ? uint32_t(U16(at)) << 16 | U16(at + 2) : uint32_t(U16(at + 2)) << 16 | U16(at);
  }
};

uint16_t Be16(std::span<const uint8_t> b, std::size_t at) {
  return uint16_t(b[at] << 8 | b[at + 1]);
}

struct Interface {
  uint16_t linkType = 0;
  int64_t ticksPerSecond = 1000000;  // if_tsresol: microseconds unless told
};

// Calls `option(code, value)` for each option from `at` to the block's end.
template <typename Each>
void Options(const Cursor& c, std::size_t at, Each option) {
  while (c.Has(at, 4)) {
    const uint16_t code = c.U16(at), length = c.U16(at + 2);
    if (code == 0 || !c.Has(at + 4, length)) return;
    option(code, c.bytes.subspan(at + 4, length));
    at += 4 + (length + 3u) / 4 * 4;
  }
}

// An RTU frame's unit and PDU when its CRC holds.
std::optional<std::vector<uint8_t>> RtuUnitPdu(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  const std::size_t n = frame.size() - 2;
  const uint16_t crc = CalcCrc16(frame.data(), static_cast<int32_t>(n));
  if (frame[n] != uint8_t(crc) || frame[n + 1] != uint8_t(crc >> 8)) return std::nullopt;
  return std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
}

// The frames a TCP or UDP payload holds: MBAP ADUs, else one RTU frame with a good CRC.
void PayloadFrames(std::span<const uint8_t> payload, CapturedFrame frame, CaptureContents& out) {
  std::size_t at = 0;
  bool mbap = false;
  while (payload.size() - at >= 8 && Be16(payload, at + 2) == 0) {
    const std::size_t length = Be16(payload, at + 4);
    if (length < 2 || payload.size() - at - 6 < length) break;
    frame.TransactionId = Be16(payload, at);
    const auto adu = payload.subspan(at + 6, length);
    frame.UnitPdu.assign(adu.begin(), adu.end());
    out.Frames.push_back(frame);
    at += 6 + length;
    mbap = true;
  }
  if (mbap) {
    if (at != payload.size()) ++out.Skipped;
    return;
  }
  if (auto unitPdu = RtuUnitPdu(payload)) {
    frame.UnitPdu = std::move(*unitPdu);
    out.Frames.push_back(std::move(frame));
  } else {
    ++out.Skipped;
  }
}

// An IPv4 or IPv6 packet carrying TCP or UDP; a packet without flags says its direction by its
// ports (the slave's is the lower one, as the well-known 502 is).
void IpFrames(std::span<const uint8_t> p, CapturedFrame frame, bool flagged, CaptureContents& out) {
  if (p.empty()) return void(++out.Skipped);
  std::size_t header = 0;
  uint8_t protocol = 0;
  if (p[0] >> 4 == 4 && p.size() >= 20) {
    header = (p[0] & 0x0Fu) * 4u;
    protocol = p[9];
    const std::size_t total = Be16(p, 2);
    if (total >= header && total <= p.size()) p = p.first(total);
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    header = 40;  // extension headers are not followed: this program writes none
    protocol = p[6];
  }
  if (header < 20 || header > p.size()) return void(++out.Skipped);
  const auto segment = p.subspan(header);
  std::size_t offset = 0;
  if (protocol == 6 && segment.size() >= 20) {
    offset = std::max<std::size_t>((segment[12] >> 4) * 4u, 20);
  } else if (protocol == 17 && segment.size() >= 8) {
    offset = 8;
  }
  if (offset < 8 || offset > segment.size()) return void(++out.Skipped);
  const auto payload = segment.subspan(offset);
  if (payload.empty()) return void(++out.Skipped);
  if (!flagged) {
    frame.Direction =
        Be16(segment, 0) > Be16(segment, 2) ? FrameDirection::Sent : FrameDirection::Received;
  }
  PayloadFrames(payload, std::move(frame), out);
}

// A Wireshark export PDU: its tags (big-endian, whatever the section's order), then the frame.
void UpperPduFrame(std::span<const uint8_t> p, CapturedFrame frame, bool flagged,
                   CaptureContents& out) {
  std::size_t at = 0;
  bool rtu = false;
  for (;;) {
    if (p.size() - at < 4) return void(++out.Skipped);
    const uint16_t tag = Be16(p, at), length = Be16(p, at + 2);
    at += 4;
    if (tag == 0) break;
    if (p.size() - at < length) return void(++out.Skipped);
    const auto value = p.subspan(at, length);
    if (tag == 12)
      rtu = std::string_view(reinterpret_cast<const char*>(value.data()), value.size())
                .substr(0, 5) == "mbrtu";
    if (tag == 35 && length == 4 && !flagged) {
      frame.Direction = value[3] == 0 ? FrameDirection::Sent : FrameDirection::Received;
    }
    at += length;
  }
  auto unitPdu = rtu ? RtuUnitPdu(p.subspan(at)) : std::nullopt;
  if (!unitPdu) return void(++out.Skipped);
  frame.UnitPdu = std::move(*unitPdu);
  out.Frames.push_back(std::move(frame));
}

}  // namespace

CaptureContents ReadPcapng(std::span<const uint8_t> file) {
  CaptureContents out;
  std::vector<Interface> section;  // this section's interfaces
  uint32_t base = 0;               // the index of the section's first in out.Interfaces
  bool big = false;
  std::size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 12)
      return out.Error = "a block is cut short at byte " + std::to_string(at), out;
    const auto rest = file.subspan(at);
    uint32_t type = Cursor{rest, big}.U32(0);
    if (type == BlockSectionHeader) {
      const uint32_t magic = Cursor{rest, false}.U32(8);
      if (magic == ByteOrderMagic) {
        big = false;
      } else if (magic == 0x4D3C2B1A) {
        big = true;
      } else {
        return out.Error = "not a pcapng file (a wrong byte-order magic at byte " +
                           std::to_string(at) + ")",
               out;
      }
    } else if (at == 0) {
      return out.Error = "not a pcapng file (no section header)", out;
    }
    const Cursor head{rest, big};
    const uint32_t length = head.U32(4);
    if (length < 12 || length % 4 != 0 || length > rest.size()) {
      return out.Error = "a block's length (" + std::to_string(length) +
                         ") runs past the file at byte " + std::to_string(at),
             out;
    }
    const Cursor block{rest.first(length), big};
    if (block.U32(length - 4) != length) {
      return out.Error = "a block's lengths differ at byte " + std::to_string(at), out;
    }
    if (type == BlockSectionHeader) {
      base = static_cast<uint32_t>(out.Interfaces.size());
      section.clear();
    } else if (type == BlockInterface && block.Has(8, 8) && length >= 20) {
      Interface interface;
      interface.linkType = block.U16(8);
      CapturedInterface captured;
      captured.LinkType = interface.linkType;
      Options(block, 16, [&](uint16_t code, std::span<const uint8_t> value) {
        const std::string text(value.begin(), value.end());
        if (code == OptionIfName) captured.Name = text;
        if (code == OptionIfDescription) captured.Description = text;
        if (code == OptionIfTsResol && value.size() == 1 && (value[0] & 0x7Fu) <= 9 &&
            !(value[0] & 0x80u)) {
          interface.ticksPerSecond = 1;
          for (int i = 0; i < (value[0] & 0x7F); ++i) interface.ticksPerSecond *= 10;
        }
      });
      section.push_back(interface);
      out.Interfaces.push_back(std::move(captured));
    } else if (type == BlockEnhancedPacket && length >= 32) {
      const uint32_t index = block.U32(8);
      const uint32_t captured = block.U32(20);
      if (index >= section.size()) {
        return out.Error = "a packet of an interface not described at byte " + std::to_string(at),
               out;
      }
      if (!block.Has(28, captured) || 28 + captured > length - 4) {
        return out.Error = "a packet runs past its block at byte " + std::to_string(at), out;
      }
      const Interface& interface = section[index];
      CapturedFrame frame;
      frame.Interface = base + index;
      const uint64_t ticks = uint64_t(block.U32(12)) << 32 | block.U32(16);
      // Unsigned, so that a hostile time stamp wraps rather than overflows.
      const auto perSecond = static_cast<uint64_t>(interface.ticksPerSecond);
      const uint64_t micros = ticks / perSecond * 1000000 + ticks % perSecond * 1000000 / perSecond;
      frame.Time = FrameRecord::WallTime(std::chrono::microseconds(static_cast<int64_t>(micros)));
      bool flagged = false;
      Options(block, 28 + (captured + 3u) / 4 * 4,
              [&](uint16_t code, std::span<const uint8_t> value) {
                if (code != OptionEpbFlags || value.size() != 4) return;
                const uint32_t flags = Cursor{value, big}.U32(0) & 3u;
                if (flags == 0) return;
                flagged = true;
                frame.Direction = flags == 1 ? FrameDirection::Received : FrameDirection::Sent;
              });
      const auto packet = block.bytes.subspan(28, captured);
      switch (interface.linkType) {
        case LinktypeRawIp:
        case LinktypeIpv4:
        case LinktypeIpv6:
          IpFrames(packet, std::move(frame), flagged, out);
          break;
        case LinktypeUpperPdu:
          UpperPduFrame(packet, std::move(frame), flagged, out);
          break;
        default:
          ++out.Skipped;
      }
    }
    at += length;
  }
  return out;
}

CaptureContents ReadPcapngFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CaptureContents out;
    out.Error = "cannot open " + path;
    return out;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    CaptureContents out;
    out.Error = "cannot read " + path;
    return out;
  }
  return ReadPcapng(bytes);
}

}  // namespace quelby
