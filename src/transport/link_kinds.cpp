#include "transport/link_kinds.h"

#include <algorithm>

#include "transport/connection_settings.h"
#include "transport/demo_link.h"
#include "transport/serial_link.h"
#include "transport/tcp_link.h"
#include "transport/tls_link.h"
#include "transport/udp_link.h"

namespace quelby {

namespace {

// "Port opening error!" is the original's box for a serial port that does not open at Connect.
constexpr std::string_view PortOpeningError = "Port opening error!";

// The bits add up: 1 and 32 give 33 here, and Modbus ASCII adds 2 and 4 for 39, so only there do
// data bits and the inter-character timeout count as used.
constexpr uint32_t SerialLine = SerialLineSettings | DelayBetweenPollsSetting;
constexpr uint32_t Network = NetworkSettings | SendPauseSetting | DelayBetweenPollsSetting;

std::unique_ptr<ByteLink> MakeSerialLink(const ConnectionSettings& s) {
  return std::make_unique<SerialLink>(s.Serial, s.Port + " " + std::to_string(s.Serial.Bitrate));
}

std::unique_ptr<ByteLink> MakeTcpLink(const ConnectionSettings& s) {
  return std::make_unique<TcpLink>(s.Host, s.TcpPort, s.Timeout);
}

std::unique_ptr<ByteLink> MakeTlsLink(const ConnectionSettings& s) {
  return std::make_unique<TlsLink>(s.Host, s.TcpPort, s.Timeout, s.Tls);
}

// The port comes from TcpPort here too, so TCP and UDP share one port setting.
std::unique_ptr<ByteLink> MakeUdpLink(const ConnectionSettings& s) {
  return std::make_unique<UdpLink>(s.Host, s.TcpPort, s.Timeout);
}

std::unique_ptr<ByteLink> MakeDemoLink(const ConnectionSettings& s) {
  return s.Demo ? std::make_unique<DemoLink>(s.Timeout, s.Demo)
                : std::make_unique<DemoLink>(s.Timeout);
}

const LinkKind Kinds[] = {
    {"ModbusRTU", "Modbus RTU", SerialLine, PortOpeningError, MakeSerialLink, FrameFormat::Rtu},
    {"ModbusTCP", "Modbus TCP", Network, {}, MakeTcpLink, FrameFormat::Tcp, LinkNature::Stream},
    {"ModbusASCII", "Modbus ASCII", SerialLine | DataBitsSetting | InterCharSetting,
     PortOpeningError, MakeSerialLink, FrameFormat::Ascii},
    {"ModbusRTUoverTCP",
     "Modbus RTU over TCP",
     Network,
     {},
     MakeTcpLink,
     FrameFormat::Rtu,
     LinkNature::Stream},
    {"ModbusUDP", "Modbus UDP", Network, {}, MakeUdpLink, FrameFormat::Tcp, LinkNature::Datagrams},
    {"ModbusRTUoverUDP",
     "Modbus RTU over UDP",
     Network,
     {},
     MakeUdpLink,
     FrameFormat::Rtu,
     LinkNature::Datagrams},
    // Modbus/TCP Security: MBAP frames inside TLS, on the port the protocol was given.
    {"ModbusTCPSecurity",
     "Modbus TCP Security",
     Network | TlsSetting,
     {},
     MakeTlsLink,
     FrameFormat::Tcp,
     LinkNature::Stream,
     "802"},
    // A simulated slave inside the program; its frames are Modbus TCP's.
    {DemoLinkId,
     "Demo device",
     DelayBetweenPollsSetting,
     {},
     MakeDemoLink,
     FrameFormat::Tcp,
     LinkNature::Datagrams},
};

}  // namespace

std::span<const LinkKind> LinkKinds() { return Kinds; }

// The match is case-sensitive: "modbustcp" gives null, which callers must check for. The result
// points into Kinds and is not the caller's to free.
const LinkKind* FindLinkKind(std::string_view id) {
  const auto found = std::find_if(std::begin(Kinds), std::end(Kinds),
                                  [&](const LinkKind& k) { return k.Id == id; });
  return found != std::end(Kinds) ? &*found : nullptr;
}

}  // namespace quelby
