// Frames written as a pcapng capture, one interface per connection, so that every link keeps
// its own addresses, ports and streams and tshark pairs each reply with its own link's request.
//
// Each connection's interface is named by the connection and described by its kind of link
// ("Modbus RTU over TCP"). What its packets are:
// - a network link (Modbus TCP, RTU over TCP, UDP, RTU over UDP): IPv4 or IPv6 packets
//   (LINKTYPE_RAW) between the real addresses and ports, TCP segments with correct sequence
//   numbers and checksums or UDP datagrams. A TCP link's connection is a stream that opens with
//   SYN when the link connects and ends with FIN when it closes, so a renewal starts a new one.
//   Wireshark decodes port 502 by itself; for another port it needs the port in its
//   preferences (mbtcp.tcp.port, mbudp.udp.port, mbrtu.tcp.port, mbrtu.udp.port).
// - a serial link: Wireshark export PDUs (LINKTYPE_WIRESHARK_UPPER_PDU) for its Modbus RTU
//   dissector ("mbrtu"), with the frame's direction. There is no link type of Modbus RTU of its
//   own, and the RTU dissector is the one that reads a unit and a PDU over a line. An ASCII
//   frame is given to it in its binary form (unit, PDU and a CRC in place of the LRC), its text
//   line kept beside it as the packet's comment; a frame that is not ASCII's form goes as text.
//   Each serial connection gets addresses of its own (10.255.0.x and port 1), so that Wireshark
//   keeps their exchanges apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/frame_ring.h"
#include "traffic/frame_sink.h"
#include "traffic/pcap_file.h"

namespace quelby {

inline constexpr uint16_t LinktypeRaw = 101;
inline constexpr uint16_t LinktypeWiresharkUpperPdu = 252;

// The pcapng blocks, little-endian, each whole (type, length, body, options, length).
// The section header: version 1.0, section length unknown, the application "Quelby".
std::vector<uint8_t> PcapngSectionHeader();
// An interface: its link type, snap length 65535, microsecond time stamps (the default), and
// the name and description options.
std::vector<uint8_t> PcapngInterface(uint16_t linkType, std::string_view name,
                                     std::string_view description);
// An enhanced packet: its interface's index in the section, the time, the packet (cut from
// `originalLength` when that is larger), the direction (epb_flags: inbound for Received) and a
// comment when not empty.
std::vector<uint8_t> PcapngPacket(uint32_t interface, FrameRecord::WallTime time,
                                  FrameDirection direction, std::span<const uint8_t> packet,
                                  std::size_t originalLength = 0, std::string_view comment = {});

// How a connection's frames travel, which decides its packets.
enum class CaptureCarrier : uint8_t { Serial, Stream, Datagram };

// What a capture knows of a connection.
struct CaptureConnection {
  std::string Name;  // the interface's name: "127.0.0.1:502", "/dev/ttyUSB0 19200"
  std::string Kind;  // its description: "Modbus TCP"
  CaptureCarrier Carrier = CaptureCarrier::Serial;
  FrameFormat Format = FrameFormat::Rtu;
  std::string Host;   // a network link: the slave's address (a numeric one, else a loopback one)
  uint16_t Port = 0;  // a network link: the slave's port
};

// Turns the frames and link events of several connections into pcapng blocks, appended to a
// buffer. One thread at a time.
class PcapngEncoder {
 public:
  // Says what a connection is; frames of a connection not described are written as serial RTU
  // frames of an interface named by its id.
  void Describe(uint16_t connectionId, CaptureConnection connection);

  // A new section: the section header, and every interface anew at its next packet. TCP streams
  // go on where they were.
  void BeginSection(std::vector<uint8_t>& out);

  // An empty frame (a read that got nothing) is left out.
  void Frame(uint16_t connectionId, FrameRecord::WallTime time, FrameDirection direction,
             std::span<const uint8_t> bytes, std::size_t originalLength, std::vector<uint8_t>& out);
  // Connected opens a TCP link's stream (SYN, SYN ACK, ACK) from the event's local port to its
  // peer; ClosedByUs and ClosedByPeer close it (FIN from that side, the other's FIN, ACK).
  void Event(const LinkEvent& event, std::vector<uint8_t>& out);

 private:
  struct Link {
    CaptureConnection connection;
    std::optional<PcapEndpoint> slave, client;
    std::optional<PcapTcpStream> stream;
    std::optional<uint32_t> interface;  // its index in the current section
    uint16_t ipIdentification = 0;
  };
  Link& LinkOf(uint16_t connectionId);
  uint32_t InterfaceOf(uint16_t connectionId, Link& link, std::vector<uint8_t>& out);
  void Endpoints(uint16_t connectionId, Link& link, std::string_view peerHost, uint16_t peerPort,
                 uint16_t localPort);

  std::map<uint16_t, Link> links_;
  uint32_t interfaces_ = 0;  // in the current section
};

// A pcapng file being written, by one thread: an encoder over a file.
class PcapngWriter {
 public:
  // Creates or truncates `path` (OpenOutputFile's refusals) and writes the section header.
  // Throws PcapWriteError.
  explicit PcapngWriter(const std::string& path);

  PcapngEncoder& Encoder() { return encoder_; }
  void Describe(uint16_t connectionId, CaptureConnection connection) {
    encoder_.Describe(connectionId, std::move(connection));
  }
  void Frame(uint16_t connectionId, FrameRecord::WallTime time, FrameDirection direction,
             std::span<const uint8_t> bytes, std::size_t originalLength = 0);
  void Event(const LinkEvent& event);

  // Flushes and closes; throws PcapWriteError when something was not written.
  void Close() { out_.Close(); }

 private:
  void Flush();

  CaptureOutput out_;
  PcapngEncoder encoder_;
  std::vector<uint8_t> buffer_;
};

}  // namespace quelby
