// Connection settings for the tests' links: a serial line on a pseudo-terminal, or a network
// link to a peer on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include "transport/connection_settings.h"

namespace quelby::test {

// `protocol` is a LinkKind id. The guard time is the timeout, as when the file does not set it.
inline ConnectionSettings SerialLinkSettings(const std::string& devicePath, int32_t timeoutMs,
                                             const std::string& protocol = "ModbusRTU",
                                             const std::string& portText = "ttyTEST") {
  ConnectionSettings settings;
  settings.Protocol = protocol;
  settings.Port = portText;
  settings.Serial.PortName = devicePath;
  settings.Serial.Timeout = timeoutMs;
  settings.Timeout = timeoutMs;
  settings.GuardTime = timeoutMs;
  if (protocol == "ModbusASCII") settings.Serial.InterByteTimeout = 1000;
  return settings;
}

inline ConnectionSettings NetworkLinkSettings(uint16_t port, int32_t timeoutMs,
                                              const std::string& protocol = "ModbusTCP") {
  ConnectionSettings settings;
  settings.Protocol = protocol;
  settings.Host = "127.0.0.1";
  settings.TcpPort = std::to_string(port);
  settings.Timeout = timeoutMs;
  settings.GuardTime = timeoutMs;
  return settings;
}

}  // namespace quelby::test
