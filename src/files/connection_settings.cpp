/*
 * Settles the protocol first, because it decides which port section is read. Fields of the
 * protocol not in use keep the defaults of their struct. The result is a plain value built from
 * the settings object alone.
 */
#include "files/connection_settings.h"

#include <algorithm>

namespace quelby {

namespace {

// The timeout is passed as text because the default goes through the same parameter as file text.
// The clamp covers that default too: a Timeout of -1 with no GuardTime gives 0.
int32_t ReadGuardTime(const IniFile& settings, int32_t timeout) {
  return std::max(settings.ReadInteger("General", "GuardTime", std::to_string(timeout)), 0);
}

uint64_t ReadLogSizeLimit(const IniFile& settings) {
  const int32_t megabytes = settings.ReadInteger("General", "LogSizeLimit", "100");
  // Widened before multiplying: 2048 megabytes is 2147483648 bytes, one more than int32_t holds.
  return megabytes > 0 ? uint64_t(megabytes) * 1024 * 1024 : 0;
}

}  // namespace

ConnectionSettings ReadConnectionSettings(const IniFile& settings, uint8_t currentMode) {
  ConnectionSettings connection;
  const std::string protocol = settings.ReadString("Protocol", "Protocol", "ModbusRTU");
  // Stays in force when neither comparison below matches. They are exact, so "modbustcp" keeps the
  // current mode, while a missing key reads as "ModbusRTU" and selects RTU.
  connection.ProtocolMode = currentMode;
  if (protocol == "ModbusRTU") connection.ProtocolMode = ModbusRtu;
  if (protocol == "ModbusTCP") connection.ProtocolMode = ModbusTcp;

  if (connection.ProtocolMode == ModbusRtu) {
    SerialSettings& serial = connection.Serial;
    connection.Port = settings.ReadString("RTUPortSettings", "Port", "COM1");
    serial.PortName = PortDevicePath(connection.Port);
    serial.Bitrate = BitrateFromText(settings.ReadString("RTUPortSettings", "Bitrate", "115200"));
    serial.Parity = ParityFromText(settings.ReadString("RTUPortSettings", "Parity", "NONE"));
    serial.StopBits = StopBitsFromText(settings.ReadString("RTUPortSettings", "StopBits", "1"));
    serial.RTSActive = settings.ReadBool("RTUPortSettings", "RTSActive", true);
    serial.RTSInactive = settings.ReadBool("RTUPortSettings", "RTSInactive", false);
    serial.RTSOnTX = settings.ReadBool("RTUPortSettings", "RTSOnTX", false);
    serial.DTRActive = settings.ReadBool("RTUPortSettings", "DTRActive", true);
    serial.DTRInactive = settings.ReadBool("RTUPortSettings", "DTRInactive", false);
    connection.Timeout = settings.ReadInteger("General", "Timeout", "1000");
    serial.Timeout = connection.Timeout;
    // Needs the Timeout read above, which is its default.
    connection.GuardTime = ReadGuardTime(settings, connection.Timeout);
    connection.DelayBetweenPolls = settings.ReadInteger("General", "DelayBetweenPolls", "5");
  } else {
    connection.Host = settings.ReadString("TCPPortSettings", "IPAddress", "127.0.0.1");
    connection.TcpPort = settings.ReadString("TCPPortSettings", "TCPPort", "502");
    connection.Timeout = settings.ReadInteger("General", "Timeout", "1000");
    connection.GuardTime = ReadGuardTime(settings, connection.Timeout);
  }
  connection.ScanRate = settings.ReadInteger("General", "ScanRate", "1000");
  connection.LogSizeLimit = ReadLogSizeLimit(settings);
  return connection;
}

}  // namespace quelby
