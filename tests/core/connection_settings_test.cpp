// A connection's keys in the settings file: what Connect takes from them for each kind of link,
// what the dialog reads and writes, and where other connections keep theirs.
#include "transport/connection_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/textconv.h"
#include "temp_dir.h"

namespace quelby {
namespace {

class ConnectionSettingsTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.FilePath(name); }
  std::string Put(const std::string& name, const std::string& text) const {
    return temp_.Put(name, text);
  }
  static std::string Contents(const std::string& path) { return TempDir::Contents(path); }

  TempDir temp_;
};

// What Connect takes from the settings file.
TEST_F(ConnectionSettingsTest, WhatConnectTakesOfTheOriginalProtocols) {
  const ConnectionSettings none =
      ReadConnectionSettings(IniFile(PathOf("missing.ini")), "ModbusTCP");
  EXPECT_EQ(none.Protocol, "ModbusRTU");
  EXPECT_EQ(none.Port, "COM1");
  EXPECT_EQ(none.Serial.PortName, "/dev/ttyS0");
  EXPECT_EQ(none.Serial.Bitrate, 115200);
  EXPECT_EQ(none.Serial.Timeout, 1000);
  EXPECT_EQ(none.GuardTime, 1000);
  EXPECT_EQ(none.DelayBetweenPolls, 5);
  EXPECT_EQ(none.ScanRate, 1000);
  EXPECT_EQ(none.LogSizeLimit, 100u * 1024 * 1024);

  const ConnectionSettings rtu = ReadConnectionSettings(
      IniFile(Put("rtu.ini",
                  "[RTUPortSettings]\r\nPort=/dev/ttyUSB1\r\nBitrate=9600\r\nParity=EVEN\r\n"
                  "StopBits=2\r\nRTSOnTX=1\r\nDTRActive=0\r\n"
                  "[General]\r\nTimeout=300\r\nDelayBetweenPolls=0\r\nScanRate=50\r\n"
                  "LogSizeLimit=0\r\n")),
      "ModbusRTU");
  EXPECT_EQ(rtu.Serial.PortName, "/dev/ttyUSB1");
  EXPECT_EQ(rtu.Serial.Bitrate, 9600);
  EXPECT_EQ(rtu.Serial.Parity, 2);
  EXPECT_EQ(rtu.Serial.StopBits, 2);
  EXPECT_TRUE(rtu.Serial.RTSOnTX);
  EXPECT_FALSE(rtu.Serial.DTRActive);
  EXPECT_EQ(rtu.Serial.Timeout, 300);
  EXPECT_EQ(rtu.GuardTime, 300) << "absent: the timeout";
  EXPECT_EQ(rtu.DelayBetweenPolls, 0);
  EXPECT_EQ(rtu.ScanRate, 50);
  EXPECT_EQ(rtu.LogSizeLimit, 0u) << "0: no limit";

  // A protocol text neither names keeps the mode there was.
  const ConnectionSettings tcp = ReadConnectionSettings(
      IniFile(Put("tcp.ini",
                  "[Protocol]\r\nProtocol=modbustcp\r\n[TCPPortSettings]\r\n"
                  "IPAddress=plc.local\r\nTCPPort=1502\r\n[General]\r\nGuardTime=-5\r\n"
                  "LogSizeLimit=3\r\n")),
      "ModbusTCP");
  EXPECT_EQ(tcp.Protocol, "ModbusTCP");
  EXPECT_EQ(tcp.Host, "plc.local");
  EXPECT_EQ(tcp.TcpPort, "1502");
  EXPECT_EQ(tcp.Timeout, 1000);
  EXPECT_EQ(tcp.GuardTime, 0) << "below 0 counts as 0";
  EXPECT_EQ(tcp.LogSizeLimit, 3u * 1024 * 1024);

  try {
    ReadConnectionSettings(IniFile(Put("bad.ini", "[General]\r\nTimeout=1s\r\n")), "ModbusRTU");
    FAIL() << "a timeout that is no integer must end Connect";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "'1s' is not a valid integer value");
  }
}

}  // namespace
}  // namespace quelby
