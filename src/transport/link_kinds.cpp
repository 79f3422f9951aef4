#include "transport/link_kinds.h"

#include <algorithm>

#include "protocol/ascii_framing.h"
#include "protocol/mbap_framing.h"
#include "protocol/rtu_framing.h"
#include "transport/connection_settings.h"
#include "transport/demo_link.h"
#include "transport/serial_link.h"
#include "transport/tcp_link.h"
#include "transport/udp_link.h"

namespace quelby {

namespace {

// "Port opening error!" is the original's box for a serial port that does not open at Connect.
constexpr std::string_view PortOpeningError = "Port opening error!";

constexpr uint32_t SerialLine = SerialLineSettings | DelayBetweenPollsSetting;
constexpr uint32_t Network = NetworkSettings | SendPauseSetting | DelayBetweenPollsSetting;

std::unique_ptr<ByteLink> MakeSerialLink(const ConnectionSettings& s) {
  return std::make_unique<SerialLink>(s.Serial, s.Port + " " + std::to_string(s.Serial.Bitrate));
}

std::unique_ptr<ByteLink> MakeTcpLink(const ConnectionSettings& s) {
  return std::make_unique<TcpLink>(s.Host, s.TcpPort, s.Timeout);
}

std::unique_ptr<ByteLink> MakeUdpLink(const ConnectionSettings& s) {
  return std::make_unique<UdpLink>(s.Host, s.TcpPort, s.Timeout);
}

std::unique_ptr<ByteLink> MakeDemoLink(const ConnectionSettings& s) {
  return s.Demo ? std::make_unique<DemoLink>(s.Timeout, s.Demo)
                : std::make_unique<DemoLink>(s.Timeout);
}

template <typename F>
std::unique_ptr<Framing> Make() {
  return std::make_unique<F>();
}

const LinkKind Kinds[] = {
    {"ModbusRTU", "Modbus RTU", SerialLine, PortOpeningError, MakeSerialLink, Make<RtuFraming>},
    {"ModbusTCP",
     "Modbus TCP",
     NetworkSettings | SendPauseSetting,
     {},
     MakeTcpLink,
     Make<MbapFraming>},
    {"ModbusASCII", "Modbus ASCII", SerialLine | DataBitsSetting | InterCharSetting,
     PortOpeningError, MakeSerialLink, Make<AsciiFraming>},
    {"ModbusRTUoverTCP", "Modbus RTU over TCP", Network, {}, MakeTcpLink, Make<RtuFraming>},
    {"ModbusUDP", "Modbus UDP", Network, {}, MakeUdpLink, Make<MbapFraming>},
    {"ModbusRTUoverUDP", "Modbus RTU over UDP", Network, {}, MakeUdpLink, Make<RtuFraming>},
    // A simulated slave inside the program; its frames are Modbus TCP's.
    {DemoLinkId, "Demo device", DelayBetweenPollsSetting, {}, MakeDemoLink, Make<MbapFraming>},
};

}  // namespace

std::span<const LinkKind> LinkKinds() { return Kinds; }

const LinkKind* FindLinkKind(std::string_view id) {
  const auto found = std::find_if(std::begin(Kinds), std::end(Kinds),
                                  [&](const LinkKind& k) { return k.Id == id; });
  return found != std::end(Kinds) ? &*found : nullptr;
}

}  // namespace quelby
