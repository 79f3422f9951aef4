// The connection keys of the settings file as Connect reads them: the protocol, the serial line
// or the TCP address, the timeouts, the pace of polling and the transmission log's size limit.
#pragma once

#include <cstdint>
#include <string>

#include "files/settings_file.h"
#include "modbus/serial_settings.h"
#include "modbus/transaction.h"

namespace quelby {

struct ConnectionSettings {
  uint8_t ProtocolMode = ModbusRtu;
  // Modbus RTU. Port is the text of the file ("COM1"); Serial.PortName its device path, and
  // Serial.Timeout the timeout.
  std::string Port;
  SerialSettings Serial;
  int32_t DelayBetweenPolls = 5;
  // Modbus TCP.
  std::string Host;
  std::string TcpPort;
  // Both, in ms.
  int32_t Timeout = 1000;
  int32_t GuardTime = 1000;  // silence owed after a bad exchange
  int32_t ScanRate = 1000;
  uint64_t LogSizeLimit = 0;  // bytes; 0: no limit
};

// Reads the keys of the protocol the file names, or of `currentMode` when it names neither.
// Every integer is converted here, before anything is opened: throws ConversionError at the first
// key that is not one.
//
// Keys: Protocol/Protocol "ModbusRTU" or "ModbusTCP"; RTUPortSettings/Port, Bitrate, Parity,
// StopBits, RTSActive, RTSInactive, RTSOnTX, DTRActive, DTRInactive; TCPPortSettings/IPAddress,
// TCPPort; General/Timeout (1000), GuardTime (the timeout; below 0 counts as 0),
// DelayBetweenPolls (5, RTU only), ScanRate (1000) and LogSizeLimit (megabytes, 100; 0 or less:
// no limit).
ConnectionSettings ReadConnectionSettings(const IniFile& settings, uint8_t currentMode);

}  // namespace quelby
