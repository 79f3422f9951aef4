// The kinds of link the program offers: each a link (serial line, TCP, UDP) with a framing (RTU,
// MBAP, ASCII), named by the text the settings file stores under Protocol/Protocol. Connect,
// the settings dialog and quelby-cli know the kinds only through this table, so a new kind is
// one entry here (and its files in this folder, and a framing in protocol/ if it needs a new
// one).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "protocol/framing.h"
#include "transport/link.h"

namespace quelby {

struct ConnectionSettings;

// The settings a kind uses, beyond those of every kind (timeout, guard time, scan rate, log size
// limit). The dialog enables its fields by them; Connect reads and converts only their keys.
enum LinkSetting : uint32_t {
  SerialLineSettings = 1u << 0,  // port, bit rate, parity, stop bits, DTR, RTS
  DataBitsSetting = 1u << 1,     // 7 or 8 data bits (else 8)
  InterCharSetting = 1u << 2,    // the inter-character timeout (else the RTU rule)
  NetworkSettings = 1u << 3,     // host and port
  SendPauseSetting = 1u << 4,    // the pause after each request
  // The pause after each window's poll: a TCP-to-serial gateway needs it as the line behind it
  // does.
  DelayBetweenPollsSetting = 1u << 5,
  // Modbus TCP Security: our certificate and key, the CA, the server's name, a pin.
  TlsSetting = 1u << 6,
};

// The kind of link of the demo device (the settings file's Protocol text).
inline constexpr char DemoLinkId[] = "Demo";

struct LinkKind {
  std::string_view Id;           // the settings file's text: "ModbusRTU", "ModbusUDP"
  std::string_view DisplayName;  // "Modbus RTU over TCP"
  uint32_t Settings = 0;         // LinkSetting bits
  // Shown when the link does not open at Connect, which then leaves the program disconnected
  // ("Port opening error!"). Empty: the program connects all the same and the link is brought
  // up later, as a network link whose slave is not there yet.
  std::string_view OpenFailure;
  std::unique_ptr<ByteLink> (*MakeLink)(const ConnectionSettings& settings) = nullptr;
  FrameFormat Format = FrameFormat::Rtu;       // its framing: FramingOf(Format)
  LinkNature Nature = LinkNature::SerialLine;  // what MakeLink's links are
  // A network kind's port when the settings name none.
  std::string_view DefaultPort = "502";

  bool Uses(LinkSetting setting) const { return (Settings & setting) != 0; }
};

// Every kind, in the order the dialog lists them; the first two are the original's.
std::span<const LinkKind> LinkKinds();
// The kind of a Protocol text, compared exactly; null for none.
const LinkKind* FindLinkKind(std::string_view id);

}  // namespace quelby
