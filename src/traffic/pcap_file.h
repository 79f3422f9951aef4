// Frames written as a classic libpcap capture file (microsecond time stamps) that Wireshark and
// tshark decode as Modbus without hand-editing the file.
//
// Two kinds of file:
// - RawIp (LINKTYPE_RAW): Modbus TCP only, as TCP segments in IPv4 or IPv6 packets between the
//   master's address and port and the slave's, with correct lengths and checksums and sequence
//   and acknowledgement numbers that advance per direction. Every pcap tool reads it. Wireshark
//   decodes port 502 as Modbus/TCP by itself; for another port it needs the slave's port in the
//   Modbus/TCP preferences (tshark: -o mbtcp.tcp.port:1502). "Decode As" decodes the frames
//   too, but cannot tell requests from replies, as the dissector tells them by that port.
// - WiresharkPdu (LINKTYPE_WIRESHARK_UPPER_PDU): every packet names the Wireshark dissector for
//   its bytes, so one file holds any mix of connections: Modbus TCP as the same IP packets (the
//   "ip" dissector), RTU frames as they went over the line for the Modbus RTU dissector
//   ("mbrtu", no setting needed, CRC shown unverified unless its preference is on), ASCII frames
//   as their text line (Wireshark has no Modbus ASCII dissector) under the protocol name
//   "Modbus/ASCII". Serial frames carry their direction (sent or received).
// Wireshark's RTU dissector cannot tell a function 5 or 6 request from its echo: those show
// as "unknown" query or response; the direction column says which is which.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/frame_ring.h"
#include "traffic/frame_summary.h"

namespace quelby {

enum class PcapFormat : uint8_t { RawIp, WiresharkPdu };

// TCP header flags, for PcapTcpStream::Control.
inline constexpr uint8_t TcpFlagFin = 0x01;
inline constexpr uint8_t TcpFlagSyn = 0x02;
inline constexpr uint8_t TcpFlagPsh = 0x08;
inline constexpr uint8_t TcpFlagAck = 0x10;

// The 24-byte file header.
std::vector<uint8_t> PcapFileHeader(PcapFormat format);

// An IP address and TCP port.
struct PcapEndpoint {
  std::array<uint8_t, 16> Address{};  // IPv4: the first four bytes
  bool Ipv6 = false;
  uint16_t Port = 0;

  // A numeric IPv4 ("192.168.1.10") or IPv6 ("::1") address; nullopt for anything else.
  static std::optional<PcapEndpoint> Parse(std::string_view address, uint16_t port);
};

// One TCP connection between the master (client) and a slave: each Segment is the IP packet of
// one frame, its sequence number where the direction's previous one ended and its
// acknowledgement where the other direction's did.
class PcapTcpStream {
 public:
  // Both addresses of the same family (std::invalid_argument otherwise).
  PcapTcpStream(const PcapEndpoint& client, const PcapEndpoint& slave);

  // The packet carrying `payload` from the master (Sent) or from the slave (Received).
  // `originalLength` above payload.size(): the frame was longer and is kept cut; the headers
  // count it whole and the TCP checksum is left 0 (it cannot be computed).
  std::vector<uint8_t> Segment(FrameDirection direction, std::span<const uint8_t> payload,
                               std::size_t originalLength = 0);
  // A packet without payload from that side: the handshake (SYN, SYN ACK, ACK) or the close
  // (FIN ACK). SYN and FIN advance the side's sequence number by one.
  std::vector<uint8_t> Control(FrameDirection direction, uint8_t flags);

 private:
  std::vector<uint8_t> Packet(FrameDirection direction, uint8_t flags,
                              std::span<const uint8_t> payload, std::size_t originalLength);

  PcapEndpoint client_, slave_;
  uint32_t clientSequence_, slaveSequence_;
  uint16_t ipIdentification_ = 0;
};

// The IP packet of one UDP datagram, with correct lengths and checksums; `originalLength` as
// for PcapTcpStream::Segment. Both addresses of the same family (std::invalid_argument).
std::vector<uint8_t> PcapUdpDatagram(const PcapEndpoint& source, const PcapEndpoint& destination,
                                     std::span<const uint8_t> payload, uint16_t identification,
                                     std::size_t originalLength = 0);

// Thrown by PcapWriter; what() is "Unable to write to <path>: <reason>".
class PcapWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a capture file on their way to disk, by one thread.
class CaptureOutput {
 public:
  // Creates or truncates `path`. Throws PcapWriteError for a file that cannot be created, a
  // symbolic link or anything but a regular file (OpenOutputFile).
  explicit CaptureOutput(const std::string& path);
  ~CaptureOutput();  // closes; call Close() to learn whether everything reached the file
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  void Write(std::span<const uint8_t> bytes);  // throws PcapWriteError, closing the file
  // Flushes and closes the file; throws PcapWriteError when something was not written.
  void Close();

 private:
  [[noreturn]] void Fail(int error);

  std::string path_;
  std::FILE* file_ = nullptr;
};

// A capture file being written, by one thread.
class PcapWriter {
 public:
  // Creates or truncates `path` and writes the file header. Throws PcapWriteError for a file
  // that cannot be created, a symbolic link or anything but a regular file (OpenOutputFile).
  PcapWriter(const std::string& path, PcapFormat format);
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // A Modbus TCP frame (MBAP header and PDU) of `stream` at `time`. Any format.
  void WriteTcp(PcapTcpStream& stream, FrameRecord::WallTime time, FrameDirection direction,
                std::span<const uint8_t> frame, std::size_t originalLength = 0);
  // An RTU or ASCII frame as it went over the line. WiresharkPdu files only (std::logic_error in
  // a RawIp file).
  void WriteSerial(FrameRecord::WallTime time, FrameFormat framing, FrameDirection direction,
                   std::span<const uint8_t> frame, std::size_t originalLength = 0);

  // Flushes and closes the file; throws PcapWriteError when something was not written.
  void Close() { out_.Close(); }

 private:
  void WriteRecord(FrameRecord::WallTime time, std::span<const uint8_t> packet,
                   std::size_t originalLength);

  CaptureOutput out_;
  PcapFormat format_;
};

}  // namespace quelby
