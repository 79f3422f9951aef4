#include "traffic/pcapng_file.h"

#include <algorithm>

#include "protocol/codec.h"

namespace quelby {

namespace {

constexpr uint32_t BlockSectionHeader = 0x0A0D0D0A;
constexpr uint32_t BlockInterface = 1;
constexpr uint32_t BlockEnhancedPacket = 6;
constexpr uint16_t OptionEnd = 0;
constexpr uint16_t OptionComment = 1;
constexpr uint16_t OptionShbUserApplication = 4;
constexpr uint16_t OptionIfName = 2;
constexpr uint16_t OptionIfDescription = 3;
constexpr uint16_t OptionEpbFlags = 2;
constexpr uint32_t SnapLength = 65535;

// Tags of Wireshark's export PDU header (epan/exported_pdu.h), big-endian type and length, the
// value padded to 4 bytes.
constexpr uint16_t TagEnd = 0;
constexpr uint16_t TagDissectorName = 12;
constexpr uint16_t TagIpv4Source = 20;
constexpr uint16_t TagIpv4Destination = 21;
constexpr uint16_t TagDirection = 35;  // 0 sent, 1 received

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), (4 - bytes.size() % 4) % 4, 0);
}
std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
void PutOption(std::vector<uint8_t>& out, uint16_t code, std::span<const uint8_t> value) {
  if (value.empty()) return;
  Put16(out, code);
  Put16(out, static_cast<uint16_t>(value.size()));
  PutBytes(out, value);
}

// Closes a block begun at `start` (its type written, its length a placeholder): the end of
// options, the trailing length, and the length at the front.
void EndBlock(std::vector<uint8_t>& out, std::size_t start, bool options) {
  if (options) {
    Put16(out, OptionEnd);
    Put16(out, 0);
  }
  const auto length = static_cast<uint32_t>(out.size() - start + 4);
  Put32(out, length);
  for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
}
std::size_t BeginBlock(std::vector<uint8_t>& out, uint32_t type) {
  const std::size_t start = out.size();
  Put32(out, type);
  Put32(out, 0);
  return start;
}

void PutTag(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  const std::size_t padded = (value.size() + 3) / 4 * 4;
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(padded >> 8));
  out.push_back(static_cast<uint8_t>(padded));
  PutBytes(out, value);
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An ASCII frame's bytes (unit, PDU, LRC); nullopt when it is not ":", hex digit pairs, CR LF.
std::optional<std::vector<uint8_t>> AsciiBytes(std::span<const uint8_t> frame) {
  if (frame.size() < 7 || frame.front() != ':' || frame[frame.size() - 2] != '\r' ||
      frame.back() != '\n' || frame.size() % 2 != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  for (std::size_t i = 1; i + 2 < frame.size(); i += 2) {
    const int high = HexDigit(frame[i]), low = HexDigit(frame[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// The export PDU of a serial frame: for the RTU dissector (an ASCII frame in RTU's form), or
// as text when it is no ASCII frame. The addresses keep each connection's exchanges apart.
std::vector<uint8_t> SerialPdu(uint16_t connectionId, FrameFormat format, FrameDirection direction,
                               std::span<const uint8_t> frame) {
  std::vector<uint8_t> rtu;
  if (format == FrameFormat::Ascii) {
    if (auto bytes = AsciiBytes(frame)) {
      rtu.assign(bytes->begin(), bytes->end() - 1);
      const uint16_t crc = CalcCrc16(rtu.data(), static_cast<int32_t>(rtu.size()));
      rtu.push_back(static_cast<uint8_t>(crc));
      rtu.push_back(static_cast<uint8_t>(crc >> 8));
    }
  }
  const bool text = format == FrameFormat::Ascii && rtu.empty();
  std::vector<uint8_t> pdu;
  PutTag(pdu, TagDissectorName, BytesOf(text ? "data-text-lines" : "mbrtu"));
  // The master is 10.255.0.0, the connection's slave 10.255.x.y by its id.
  const uint8_t master[4] = {10, 255, 0, 0};
  const uint8_t slave[4] = {10, 255, static_cast<uint8_t>(connectionId >> 8),
                            static_cast<uint8_t>(connectionId + 1)};
  const bool sent = direction == FrameDirection::Sent;
  PutTag(pdu, TagIpv4Source, sent ? master : slave);
  PutTag(pdu, TagIpv4Destination, sent ? slave : master);
  const uint8_t dir[4] = {0, 0, 0, sent ? uint8_t{0} : uint8_t{1}};
  PutTag(pdu, TagDirection, dir);
  pdu.insert(pdu.end(), {0, TagEnd, 0, 0});
  if (rtu.empty()) {
    pdu.insert(pdu.end(), frame.begin(), frame.end());
  } else {
    pdu.insert(pdu.end(), rtu.begin(), rtu.end());
  }
  return pdu;
}

// A numeric address as it is, else the loopback address (a name: which address it had is not
// recorded).
PcapEndpoint EndpointOf(std::string_view host, uint16_t port) {
  if (auto endpoint = PcapEndpoint::Parse(host, port)) return *endpoint;
  return *PcapEndpoint::Parse("127.0.0.1", port);
}

}  // namespace

std::vector<uint8_t> PcapngSectionHeader() {
  std::vector<uint8_t> out;
  const std::size_t start = BeginBlock(out, BlockSectionHeader);
  Put32(out, 0x1A2B3C4D);  // byte-order magic
  Put16(out, 1);           // version 1.0
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);  // section length: not known
  Put32(out, 0xFFFFFFFF);
  PutOption(out, OptionShbUserApplication, BytesOf("Quelby"));
  EndBlock(out, start, true);
  return out;
}

std::vector<uint8_t> PcapngInterface(uint16_t linkType, std::string_view name,
                                     std::string_view description) {
  std::vector<uint8_t> out;
  const std::size_t start = BeginBlock(out, BlockInterface);
  Put16(out, linkType);
  Put16(out, 0);
  Put32(out, SnapLength);
  PutOption(out, OptionIfName, BytesOf(name));
  PutOption(out, OptionIfDescription, BytesOf(description));
  EndBlock(out, start, true);
  return out;
}

std::vector<uint8_t> PcapngPacket(uint32_t interface, FrameRecord::WallTime time,
                                  FrameDirection direction, std::span<const uint8_t> packet,
                                  std::size_t originalLength, std::string_view comment) {
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 64 + comment.size());
  const std::size_t start = BeginBlock(out, BlockEnhancedPacket);
  const auto micros = static_cast<uint64_t>(std::max<int64_t>(time.time_since_epoch().count(), 0));
  Put32(out, interface);
  Put32(out, static_cast<uint32_t>(micros >> 32));
  Put32(out, static_cast<uint32_t>(micros));
  Put32(out, static_cast<uint32_t>(packet.size()));
  Put32(out, static_cast<uint32_t>(std::max(originalLength, packet.size())));
  PutBytes(out, packet);
  PutOption(out, OptionComment, BytesOf(comment));
  // Bits 0-1 of epb_flags: 1 inbound, 2 outbound.
  const uint8_t flags[4] = {direction == FrameDirection::Received ? uint8_t{1} : uint8_t{2}, 0, 0,
                            0};
  PutOption(out, OptionEpbFlags, flags);
  EndBlock(out, start, true);
  return out;
}

void PcapngEncoder::Describe(uint16_t connectionId, CaptureConnection connection) {
  Link& link = LinkOf(connectionId);
  link.connection = std::move(connection);
  if (link.connection.Carrier != CaptureCarrier::Serial && !link.stream) {
    Endpoints(connectionId, link, link.connection.Host, link.connection.Port, 0);
  }
}

PcapngEncoder::Link& PcapngEncoder::LinkOf(uint16_t connectionId) {
  auto found = links_.find(connectionId);
  if (found != links_.end()) return found->second;
  Link& link = links_[connectionId];
  link.connection.Name = "connection " + std::to_string(connectionId);
  return link;
}

void PcapngEncoder::Endpoints(uint16_t connectionId, Link& link, std::string_view peerHost,
                              uint16_t peerPort, uint16_t localPort) {
  link.slave = EndpointOf(peerHost, peerPort);
  // The local address is not reported: the slave's own when it is a loopback one, else the
  // unspecified address; the port, when not known, an ephemeral one per connection.
  link.client = *PcapEndpoint::Parse(link.slave->Ipv6 ? "::" : "0.0.0.0",
                                     localPort != 0 ? localPort : uint16_t(49152 + connectionId));
  const bool loopback = link.slave->Ipv6 ? link.slave->Address[15] == 1 &&
                                               std::all_of(link.slave->Address.begin(),
                                                           link.slave->Address.begin() + 15,
                                                           [](uint8_t b) { return b == 0; })
                                         : link.slave->Address[0] == 127;
  if (loopback) link.client->Address = link.slave->Address;
  link.stream.reset();
  if (link.connection.Carrier == CaptureCarrier::Stream)
    link.stream.emplace(*link.client, *link.slave);
}

void PcapngEncoder::BeginSection(std::vector<uint8_t>& out) {
  const std::vector<uint8_t> header = PcapngSectionHeader();
  out.insert(out.end(), header.begin(), header.end());
  for (auto& [id, link] : links_) link.interface.reset();
  interfaces_ = 0;
}

uint32_t PcapngEncoder::InterfaceOf(uint16_t connectionId, Link& link, std::vector<uint8_t>& out) {
  (void)connectionId;
  if (link.interface) return *link.interface;
  const bool serial = link.connection.Carrier == CaptureCarrier::Serial;
  const std::vector<uint8_t> block = PcapngInterface(
      serial ? LinktypeWiresharkUpperPdu : LinktypeRaw, link.connection.Name, link.connection.Kind);
  out.insert(out.end(), block.begin(), block.end());
  link.interface = interfaces_++;
  return *link.interface;
}

void PcapngEncoder::Frame(uint16_t connectionId, FrameRecord::WallTime time,
                          FrameDirection direction, std::span<const uint8_t> bytes,
                          std::size_t originalLength, std::vector<uint8_t>& out) {
  if (bytes.empty()) return;
  Link& link = LinkOf(connectionId);
  const uint32_t interface = InterfaceOf(connectionId, link, out);
  const std::size_t missing = std::max(originalLength, bytes.size()) - bytes.size();
  std::vector<uint8_t> packet;
  std::string_view comment;
  switch (link.connection.Carrier) {
    case CaptureCarrier::Serial:
      packet = SerialPdu(connectionId, link.connection.Format, direction, bytes);
      if (link.connection.Format == FrameFormat::Ascii) {
        comment = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r')) {
          comment.remove_suffix(1);
        }
      }
      break;
    case CaptureCarrier::Stream:
      if (!link.stream) link.stream.emplace(*link.client, *link.slave);
      packet = link.stream->Segment(direction, bytes, originalLength);
      break;
    case CaptureCarrier::Datagram: {
      const bool sent = direction == FrameDirection::Sent;
      packet = PcapUdpDatagram(sent ? *link.client : *link.slave, sent ? *link.slave : *link.client,
                               bytes, link.ipIdentification++, originalLength);
      break;
    }
  }
  const std::vector<uint8_t> block =
      PcapngPacket(interface, time, direction, packet, packet.size() + missing, comment);
  out.insert(out.end(), block.begin(), block.end());
}

void PcapngEncoder::Event(const LinkEvent& event, std::vector<uint8_t>& out) {
  Link& link = LinkOf(event.ConnectionId);
  if (link.connection.Carrier == CaptureCarrier::Serial) return;
  const auto time = std::chrono::time_point_cast<std::chrono::microseconds>(event.Time);
  const auto put = [&](FrameDirection from, uint8_t flags) {
    const std::vector<uint8_t> packet = link.stream->Control(from, flags);
    const std::vector<uint8_t> block =
        PcapngPacket(InterfaceOf(event.ConnectionId, link, out), time, from, packet);
    out.insert(out.end(), block.begin(), block.end());
  };
  switch (event.Kind) {
    case LinkEventKind::Connected:
      Endpoints(event.ConnectionId, link,
                event.PeerHost.empty() ? std::string_view(link.connection.Host) : event.PeerHost,
                event.PeerPort != 0 ? event.PeerPort : link.connection.Port, event.LocalPort);
      if (!link.stream) return;
      put(FrameDirection::Sent, TcpFlagSyn);
      put(FrameDirection::Received, TcpFlagSyn | TcpFlagAck);
      put(FrameDirection::Sent, TcpFlagAck);
      break;
    case LinkEventKind::ClosedByUs:
    case LinkEventKind::ClosedByPeer: {
      if (!link.stream) return;
      const FrameDirection closer =
          event.Kind == LinkEventKind::ClosedByUs ? FrameDirection::Sent : FrameDirection::Received;
      const FrameDirection other =
          closer == FrameDirection::Sent ? FrameDirection::Received : FrameDirection::Sent;
      put(closer, TcpFlagFin | TcpFlagAck);
      put(other, TcpFlagFin | TcpFlagAck);
      put(closer, TcpFlagAck);
      // Frames before the next Connected (none expected) go on a stream of their own.
      link.stream.reset();
      break;
    }
    case LinkEventKind::Reconnecting:
      break;
  }
}

PcapngWriter::PcapngWriter(const std::string& path) : out_(path) {
  encoder_.BeginSection(buffer_);
  Flush();
}

void PcapngWriter::Flush() {
  out_.Write(buffer_);
  buffer_.clear();
}

void PcapngWriter::Frame(uint16_t connectionId, FrameRecord::WallTime time,
                         FrameDirection direction, std::span<const uint8_t> bytes,
                         std::size_t originalLength) {
  encoder_.Frame(connectionId, time, direction, bytes, originalLength, buffer_);
  Flush();
}

void PcapngWriter::Event(const LinkEvent& event) {
  encoder_.Event(event, buffer_);
  Flush();
}

}  // namespace quelby
