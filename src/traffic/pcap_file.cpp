#include "traffic/pcap_file.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/output_file.h"

namespace quelby {

namespace {

// The link type stands once in the file header and applies to every record, so the two kinds of
// packet cannot share a file.
constexpr uint32_t LinktypeRaw = 101;
constexpr uint32_t LinktypeWiresharkUpperPdu = 252;
constexpr uint32_t SnapLength = 65535;

// Tags of Wireshark's export PDU header (epan/exported_pdu.h): type and length, both 16 bits
// big-endian, then the value padded to a multiple of 4 bytes, the length counting the padding.
constexpr uint16_t TagEnd = 0;
constexpr uint16_t TagDissectorName = 12;
constexpr uint16_t TagProtocolColumn = 33;
constexpr uint16_t TagDirection = 35;  // 0 sent, 1 received

constexpr uint8_t IpProtocolTcp = 6;
constexpr uint8_t IpProtocolUdp = 17;
constexpr uint8_t TcpFlagsPushAck = TcpFlagPsh | TcpFlagAck;
constexpr uint16_t TcpWindow = 65535;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
void Put32LittleEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites bytes already in place; used for checksums, which are known only after the data they
// cover.
void Set16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// The Internet checksum (RFC 1071) of several pieces, as if they were one run of bytes; the
// pieces here all have even lengths except possibly the last.
uint16_t InternetChecksum(std::initializer_list<std::span<const uint8_t>> pieces) {
  uint64_t sum = 0;
  for (const auto piece : pieces) {
    std::size_t i = 0;
    for (; i + 1 < piece.size(); i += 2) sum += uint32_t(piece[i]) << 8 | piece[i + 1];
    // An odd last byte counts as the high half of a word padded with zero, which is right only at
    // the very end of the data.
    if (i < piece.size()) sum += uint32_t(piece[i]) << 8;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding may take two rounds: 0x1FFFF becomes 0x10000 and then 1, so the result is 0xFFFE.
  return static_cast<uint16_t>(~sum);
}

// "mbrtu" has 5 bytes, so the length field says 8 and three zero bytes follow.
void PutTag(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  const std::size_t padded = (value.size() + 3) / 4 * 4;
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(padded));
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), padded - value.size(), 0);
}
void PutTag(std::vector<uint8_t>& out, uint16_t type, std::string_view text) {
  PutTag(out, type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The export PDU header of a packet for `dissector`, ready for its payload.
std::vector<uint8_t> PduHeader(std::string_view dissector) {
  // Left open so that the caller can add more tags; EndPduHeader must follow before the payload.
  std::vector<uint8_t> out;
  PutTag(out, TagDissectorName, dissector);
  return out;
}
void EndPduHeader(std::vector<uint8_t>& out) {
  Put16(out, TagEnd);
  Put16(out, 0);
}

// The IPv4 or IPv6 header of a packet carrying `transportLength` bytes of `protocol`.
std::vector<uint8_t> IpHeader(const PcapEndpoint& source, const PcapEndpoint& destination,
                              uint8_t protocol, uint16_t transportLength, uint16_t identification) {
  const std::size_t addressBytes = source.Ipv6 ? 16 : 4;
  std::vector<uint8_t> packet;
  packet.reserve((source.Ipv6 ? 40 : 20) + transportLength);
  if (source.Ipv6) {
    Put32(packet, 0x60000000);  // version 6, no traffic class or flow label
    Put16(packet, transportLength);
    packet.push_back(protocol);
    packet.push_back(64);  // hop limit
  } else {
    packet.push_back(0x45);  // version 4, 20-byte header
    packet.push_back(0);
    Put16(packet, static_cast<uint16_t>(20 + transportLength));
    Put16(packet, identification);
    Put16(packet, 0x4000);  // don't fragment
    packet.push_back(64);   // time to live
    packet.push_back(protocol);
    Put16(packet, 0);  // header checksum, below
  }
  packet.insert(packet.end(), source.Address.begin(), source.Address.begin() + addressBytes);
  packet.insert(packet.end(), destination.Address.begin(),
                destination.Address.begin() + addressBytes);
  if (!source.Ipv6) Set16(packet, 10, InternetChecksum({std::span(packet)}));
  return packet;
}

// Sets the TCP or UDP checksum (at `checksumAt` in the transport header that starts at
// `ipLength`), over the pseudo-header of the addresses, the protocol and the transport length
// (RFC 793, RFC 768, RFC 8200 8.1).
void SetTransportChecksum(std::vector<uint8_t>& packet, std::size_t ipLength,
                          const PcapEndpoint& source, std::size_t checksumAt) {
  const std::size_t addressBytes = source.Ipv6 ? 16 : 4;
  const auto addresses = std::span(packet).subspan(source.Ipv6 ? 8 : 12, 2 * addressBytes);
  const uint8_t protocol = packet[source.Ipv6 ? 6 : 9];
  const auto length = static_cast<uint32_t>(packet.size() - ipLength);
  std::vector<uint8_t> pseudo;
  if (source.Ipv6) {
    Put32(pseudo, length);
    Put32(pseudo, protocol);
  } else {
    pseudo.push_back(0);
    pseudo.push_back(protocol);
    Put16(pseudo, static_cast<uint16_t>(length));
  }
  Set16(packet, ipLength + checksumAt,
        InternetChecksum({addresses, std::span(pseudo), std::span(packet).subspan(ipLength)}));
}

}  // namespace

std::vector<uint8_t> PcapFileHeader(PcapFormat format) {
  std::vector<uint8_t> out;
  // Written little-endian: a reader tells the byte order by the magic number.
  Put32LittleEndian(out, 0xA1B2C3D4);    // microsecond time stamps
  // Two 16-bit fields in one write: the bytes come out as 02 00 04 00, major before minor.
  Put32LittleEndian(out, 2 | 4u << 16);  // version 2.4
  Put32LittleEndian(out, 0);             // time zone: UTC
  Put32LittleEndian(out, 0);             // accuracy
  Put32LittleEndian(out, SnapLength);
  Put32LittleEndian(out, format == PcapFormat::RawIp ? LinktypeRaw : LinktypeWiresharkUpperPdu);
  return out;
}

std::optional<PcapEndpoint> PcapEndpoint::Parse(std::string_view address, uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  PcapEndpoint endpoint;
  endpoint.Port = port;
  if (inet_pton(AF_INET, text.c_str(), endpoint.Address.data()) == 1) return endpoint;
  if (inet_pton(AF_INET6, text.c_str(), endpoint.Address.data()) == 1) {
    endpoint.Ipv6 = true;
    return endpoint;
  }
  return std::nullopt;
}

// Initial sequence numbers: any will do; Wireshark shows them relative to the first.
PcapTcpStream::PcapTcpStream(const PcapEndpoint& client, const PcapEndpoint& slave)
    : client_(client), slave_(slave), clientSequence_(0x10000000), slaveSequence_(0x20000000) {
  // Segment takes the header form and address size from the source alone, so mixed families would
  // give a malformed packet.
  if (client.Ipv6 != slave.Ipv6) {
    throw std::invalid_argument("PcapTcpStream: an IPv4 and an IPv6 address");
  }
}

std::vector<uint8_t> PcapTcpStream::Segment(FrameDirection direction,
                                            std::span<const uint8_t> payload,
                                            std::size_t originalLength) {
  return Packet(direction, TcpFlagsPushAck, payload, originalLength);
}

std::vector<uint8_t> PcapTcpStream::Control(FrameDirection direction, uint8_t flags) {
  return Packet(direction, flags, {}, 0);
}

std::vector<uint8_t> PcapTcpStream::Packet(FrameDirection direction, uint8_t flags,
                                           std::span<const uint8_t> payload,
                                           std::size_t originalLength) {
  const bool fromClient = direction == FrameDirection::Sent;
  const PcapEndpoint& source = fromClient ? client_ : slave_;
  const PcapEndpoint& destination = fromClient ? slave_ : client_;
  uint32_t& sequence = fromClient ? clientSequence_ : slaveSequence_;
  // A SYN acknowledges nothing yet; the other side's SYN already counts in its sequence.
  const uint32_t acknowledged =
      (flags & TcpFlagAck) != 0 ? (fromClient ? slaveSequence_ : clientSequence_) : 0;
  const std::size_t wholeLength = std::max(originalLength, payload.size());
  const auto tcpLength = static_cast<uint16_t>(20 + wholeLength);

  std::vector<uint8_t> packet =
      IpHeader(source, destination, IpProtocolTcp, tcpLength, ipIdentification_++);
  const std::size_t ipLength = packet.size();
  Put16(packet, source.Port);
  Put16(packet, destination.Port);
  Put32(packet, sequence);
  Put32(packet, acknowledged);
  packet.push_back(5 << 4);  // 20-byte header
  packet.push_back(flags);
  Put16(packet, TcpWindow);
  Put16(packet, 0);  // checksum, below
  Put16(packet, 0);  // urgent pointer
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (wholeLength == payload.size()) SetTransportChecksum(packet, ipLength, source, 16);
  // SYN and FIN each take a sequence number of their own.
  sequence += static_cast<uint32_t>(wholeLength) + ((flags & (TcpFlagSyn | TcpFlagFin)) ? 1 : 0);
  return packet;
}

std::vector<uint8_t> PcapUdpDatagram(const PcapEndpoint& source, const PcapEndpoint& destination,
                                     std::span<const uint8_t> payload, uint16_t identification,
                                     std::size_t originalLength) {
  if (source.Ipv6 != destination.Ipv6) {
    throw std::invalid_argument("PcapUdpDatagram: an IPv4 and an IPv6 address");
  }
  const std::size_t wholeLength = std::max(originalLength, payload.size());
  const auto udpLength = static_cast<uint16_t>(8 + wholeLength);
  std::vector<uint8_t> packet =
      IpHeader(source, destination, IpProtocolUdp, udpLength, identification);
  const std::size_t ipLength = packet.size();
  Put16(packet, source.Port);
  Put16(packet, destination.Port);
  Put16(packet, udpLength);
  Put16(packet, 0);  // checksum, below
  packet.insert(packet.end(), payload.begin(), payload.end());
  if (wholeLength == payload.size()) {
    SetTransportChecksum(packet, ipLength, source, 6);
    // 0 means "none" in UDP over IPv4 and is not allowed over IPv6: a sum of 0 is sent as all
    // ones (RFC 768, RFC 8200 8.1).
    if (packet[ipLength + 6] == 0 && packet[ipLength + 7] == 0) Set16(packet, ipLength + 6, 0xFFFF);
  }
  return packet;
}

CaptureOutput::CaptureOutput(const std::string& path) : path_(path) {
  std::string reason;
  const int fd = OpenOutputFile(path, false, reason);
  if (fd < 0) throw PcapWriteError("Unable to write to " + path_ + ": " + reason);
  if (::ftruncate(fd, 0) != 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
    const int error = errno;
    ::close(fd);
    Fail(error);
  }
}

CaptureOutput::~CaptureOutput() {
  if (file_ != nullptr) std::fclose(file_);
}

void CaptureOutput::Fail(int error) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  throw PcapWriteError("Unable to write to " + path_ + ": " + std::strerror(error));
}

void CaptureOutput::Write(std::span<const uint8_t> bytes) {
  if (file_ == nullptr) throw PcapWriteError("Unable to write to " + path_ + ": closed");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) Fail(errno);
}

void CaptureOutput::Close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  // What the disk refuses only at the end (a full disk behind the page cache, a quota) shows
  // in fsync.
  int error = 0;
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) throw PcapWriteError("Unable to write to " + path_ + ": " + std::strerror(error));
}

PcapWriter::PcapWriter(const std::string& path, PcapFormat format) : out_(path), format_(format) {
  out_.Write(PcapFileHeader(format));
}

void PcapWriter::WriteRecord(FrameRecord::WallTime time, std::span<const uint8_t> packet,
                             std::size_t originalLength) {
  const int64_t micros = std::max<int64_t>(time.time_since_epoch().count(), 0);
  std::vector<uint8_t> header;
  Put32LittleEndian(header, static_cast<uint32_t>(micros / 1000000));
  Put32LittleEndian(header, static_cast<uint32_t>(micros % 1000000));
  Put32LittleEndian(header, static_cast<uint32_t>(packet.size()));
  Put32LittleEndian(header, static_cast<uint32_t>(std::max(originalLength, packet.size())));
  header.insert(header.end(), packet.begin(), packet.end());
  out_.Write(header);
}

void PcapWriter::WriteTcp(PcapTcpStream& stream, FrameRecord::WallTime time,
                          FrameDirection direction, std::span<const uint8_t> frame,
                          std::size_t originalLength) {
  // The stream advances here, before the write, and stays advanced if the write throws.
  const std::vector<uint8_t> segment = stream.Segment(direction, frame, originalLength);
  // The bytes cut off: 260 original with 100 kept gives 160. Taking the maximum first avoids
  // unsigned wrap when originalLength is 0.
  const std::size_t missing = std::max(originalLength, frame.size()) - frame.size();
  if (format_ == PcapFormat::RawIp) {
    WriteRecord(time, segment, segment.size() + missing);
    return;
  }
  std::vector<uint8_t> pdu = PduHeader("ip");
  EndPduHeader(pdu);
  pdu.insert(pdu.end(), segment.begin(), segment.end());
  WriteRecord(time, pdu, pdu.size() + missing);
}

void PcapWriter::WriteSerial(FrameRecord::WallTime time, FrameFormat framing,
                             FrameDirection direction, std::span<const uint8_t> frame,
                             std::size_t originalLength) {
  // Raw IP records have no place for a serial frame, and TCP frames need the addresses that
  // WriteTcp gets from its stream.
  if (format_ != PcapFormat::WiresharkPdu || framing == FrameFormat::Tcp) {
    throw std::logic_error("PcapWriter::WriteSerial: a serial frame in a file without them");
  }
  std::vector<uint8_t> pdu = PduHeader(framing == FrameFormat::Rtu ? "mbrtu" : "data-text-lines");
  if (framing == FrameFormat::Ascii) PutTag(pdu, TagProtocolColumn, "Modbus/ASCII");
  // A 32-bit big-endian value; at four bytes it needs no padding.
  const uint8_t dir[4] = {0, 0, 0, direction == FrameDirection::Sent ? uint8_t{0} : uint8_t{1}};
  PutTag(pdu, TagDirection, dir);
  EndPduHeader(pdu);
  pdu.insert(pdu.end(), frame.begin(), frame.end());
  WriteRecord(time, pdu, pdu.size() + (std::max(originalLength, frame.size()) - frame.size()));
}

}  // namespace quelby
