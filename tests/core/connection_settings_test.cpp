// A connection's keys in the settings file: what Connect takes from them for each kind of link,
// what the dialog reads and writes, and where other connections keep theirs.
#include "transport/connection_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/textconv.h"
#include "temp_dir.h"
#include "transport/link_kinds.h"

namespace quelby {
namespace {

// gtest builds a new fixture object for each test, so temp_ is constructed anew and the tests can
// pick file names without regard to one another.
class ConnectionSettingsTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return temp_.FilePath(name); }
  // Returns the path, so a call can stand inside IniFile(...). The loops below put a new text
  // under the same name on each turn and rely on it replacing the former one.
  std::string Put(const std::string& name, const std::string& text) const {
    return temp_.Put(name, text);
  }
  static std::string Contents(const std::string& path) { return TempDir::Contents(path); }

  TempDir temp_;
};

// What Connect takes from the settings file.
TEST_F(ConnectionSettingsTest, WhatConnectTakesOfTheOriginalProtocols) {
  // No key is there, so the values checked are defaults. The passed mode ModbusTCP does not come
  // back: a missing Protocol key means ModbusRTU, while a text that names no kind, as in tcp.ini
  // below, leaves the passed mode in force.
  const ConnectionSettings none =
      ReadConnectionSettings(IniFile(PathOf("missing.ini")), "ModbusTCP");
  EXPECT_EQ(none.Protocol, "ModbusRTU");
  EXPECT_EQ(none.Port, "COM1");
  // Port keeps the text of the key, while the serial line gets a device path made from it. COM
  // ports count from 1 and ttyS devices from 0, so COM1 becomes /dev/ttyS0.
  EXPECT_EQ(none.Serial.PortName, "/dev/ttyS0");
  EXPECT_EQ(none.Serial.Bitrate, 115200);
  EXPECT_EQ(none.Serial.Timeout, 1000);
  EXPECT_EQ(none.GuardTime, 1000);
  EXPECT_EQ(none.DelayBetweenPolls, 5);
  EXPECT_EQ(none.ScanRate, 1000);
  // The key counts in units of 1024 * 1024 bytes, the setting in bytes: the default 100 becomes
  // 104857600 here, and LogSizeLimit=3 below becomes 3145728.
  EXPECT_EQ(none.LogSizeLimit, 100u * 1024 * 1024);

  // Bitrate, timeout, delay and scan rate all differ from the defaults checked above, so a key
  // that was passed over would show up as its default.
  const ConnectionSettings rtu = ReadConnectionSettings(
      IniFile(Put("rtu.ini",
                  "[RTUPortSettings]\r\nPort=/dev/ttyUSB1\r\nBitrate=9600\r\nParity=EVEN\r\n"
                  "StopBits=2\r\nRTSOnTX=1\r\nDTRActive=0\r\n"
                  "[General]\r\nTimeout=300\r\nDelayBetweenPolls=0\r\nScanRate=50\r\n"
                  "LogSizeLimit=0\r\n")),
      "ModbusRTU");
  EXPECT_EQ(rtu.Serial.PortName, "/dev/ttyUSB1");
  EXPECT_EQ(rtu.Serial.Bitrate, 9600);
  // The file has the parity as a word, the serial settings hold a number: EVEN is 2.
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

  // The message is checked as well as the type, hence try and catch instead of EXPECT_THROW. If
  // nothing is thrown, FAIL ends the test at once.
  try {
    ReadConnectionSettings(IniFile(Put("bad.ini", "[General]\r\nTimeout=1s\r\n")), "ModbusRTU");
    FAIL() << "a timeout that is no integer must end Connect";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), "'1s' is not a valid integer value");
  }
}

TEST_F(ConnectionSettingsTest, EachKindTakesItsOwnKeys) {
  const std::string keys =
      "[RTUPortSettings]\r\nPort=ttyUSB3\r\nBitrate=9600\r\nDataBits=7\r\n"
      "InterCharTimeout=500\r\n[TCPPortSettings]\r\nIPAddress=10.0.0.9\r\nTCPPort=1502\r\n"
      "SendPause=-3\r\n[General]\r\nTimeout=200\r\nDelayBetweenPolls=7\r\nGuardTime=\r\n";
  struct Case {
    const char* protocol;
    int32_t dataBits, interByte;  // as the serial line gets them
    const char* host;             // "" where the kind has none
    int32_t sendPause;
    std::optional<int32_t> delay;
    FrameFormat format;
  };
  for (const Case& c : {Case{"ModbusRTU", 8, -1, "127.0.0.1", 1, 7, FrameFormat::Rtu},
                        Case{"ModbusASCII", 7, 500, "127.0.0.1", 1, 7, FrameFormat::Ascii},
                        Case{"ModbusTCP", 8, -1, "10.0.0.9", 0, 7, FrameFormat::Tcp},
                        Case{"ModbusRTUoverTCP", 8, -1, "10.0.0.9", 0, 7, FrameFormat::Rtu},
                        Case{"ModbusUDP", 8, -1, "10.0.0.9", 0, 7, FrameFormat::Tcp},
                        Case{"ModbusRTUoverUDP", 8, -1, "10.0.0.9", 0, 7, FrameFormat::Rtu},
                        Case{"ModbusTCPSecurity", 8, -1, "10.0.0.9", 0, 7, FrameFormat::Tcp}}) {
    SCOPED_TRACE(c.protocol);
    const ConnectionSettings settings =
        ReadConnectionSettings(IniFile(Put("kind.ini", std::string("[Protocol]\r\nProtocol=") +
                                                           c.protocol + "\r\n" + keys)),
                               "ModbusRTU");
    EXPECT_EQ(settings.Protocol, c.protocol);
    EXPECT_EQ(settings.Kind().Id, c.protocol);
    EXPECT_EQ(settings.Serial.DataBits, c.dataBits);
    EXPECT_EQ(settings.Serial.InterByteTimeout, c.interByte);
    EXPECT_EQ(settings.Host, c.host);
    EXPECT_EQ(settings.SendPause, c.sendPause) << "a pause below 0 is none";
    EXPECT_EQ(settings.DelayBetweenPolls, c.delay);
    EXPECT_EQ(settings.Timeout, 200);
    EXPECT_EQ(settings.GuardTime, 200) << "empty: the timeout";
    EXPECT_EQ(settings.Kind().Format, c.format);
    // Only a serial line holds a port, the one its settings name.
    const auto link = settings.Kind().MakeLink(settings);
    EXPECT_EQ(link->SerialPort(),
              settings.Kind().Uses(SerialLineSettings) ? settings.Serial.PortName : "");
    if (settings.Kind().Uses(SerialLineSettings)) {
      EXPECT_FALSE(link->SerialPort().empty());
    }
  }
}

TEST_F(ConnectionSettingsTest, OnlyTheKeysOfTheKindAreConverted) {
  const std::string badSerial = "[RTUPortSettings]\r\nBitrate=fast\r\n";
  const std::string badChar = "[RTUPortSettings]\r\nInterCharTimeout=1s\r\n";
  const std::string badPause = "[TCPPortSettings]\r\nSendPause=soon\r\n";
  struct Case {
    const char* protocol;
    // Refers to one of the three strings above instead of copying it, so they have to outlive the
    // table.
    const std::string& keys;
    bool fails;
  };
  // Each text spoils one key, and reading fails only if the kind takes that key. A bad
  // InterCharTimeout ends ModbusASCII but not ModbusRTU, and a bad Bitrate does no harm to
  // ModbusTCP. A leftover from another kind therefore cannot keep a connection from opening.
  for (const Case& c :
       {Case{"ModbusRTU", badSerial, true}, Case{"ModbusRTU", badChar, false},
        Case{"ModbusRTU", badPause, false}, Case{"ModbusASCII", badChar, true},
        Case{"ModbusTCP", badSerial, false}, Case{"ModbusTCP", badPause, true},
        Case{"ModbusUDP", badChar, false}, Case{"ModbusRTUoverUDP", badPause, true}}) {
    SCOPED_TRACE(testing::Message() << c.protocol << " " << c.keys);
    // Built outside EXPECT_THROW, so that the exception has to come from converting the keys and
    // not from loading the file.
    const IniFile file(
        Put("bad.ini", std::string("[Protocol]\r\nProtocol=") + c.protocol + "\r\n" + c.keys));
    if (c.fails) {
      EXPECT_THROW(ReadConnectionSettings(file, "ModbusRTU"), ConversionError);
    } else {
      EXPECT_EQ(ReadConnectionSettings(file, "ModbusRTU").Protocol, c.protocol);
    }
  }
}

// A port that is a number must be one a socket has: 70000 would otherwise be labelled 4464.
// A service name is the resolver's to judge; a serial link reads no port at all.
TEST_F(ConnectionSettingsTest, TcpPortNumberOutsideSixteenBitsIsRefused) {
  struct Case {
    const char* protocol;
    const char* port;
    const char* refused;  // the message; empty: taken as written
  };
  for (const Case& c : {
           Case{"ModbusTCP", "70000", "'70000' is out of range: TCPPort takes 1 to 65535"},
           Case{"ModbusUDP", "-1", "'-1' is out of range: TCPPort takes 1 to 65535"},
           Case{"ModbusTCP", "0", "'0' is out of range: TCPPort takes 1 to 65535"},
           Case{"ModbusTCP", "65535", ""},
           Case{"ModbusTCP", "1", ""},
           Case{"ModbusTCP", "mbap", ""},
           Case{"ModbusRTU", "70000", ""},
       }) {
    SCOPED_TRACE(testing::Message() << c.protocol << " " << c.port);
    const IniFile file(Put("port.ini", std::string("[Protocol]\r\nProtocol=") + c.protocol +
                                           "\r\n[TCPPortSettings]\r\nTCPPort=" + c.port + "\r\n"));
    if (*c.refused != 0) {
      try {
        ReadConnectionSettings(file, "ModbusRTU");
        ADD_FAILURE() << "taken";
      } catch (const ConversionError& error) {
        EXPECT_STREQ(error.what(), c.refused);
      }
    } else {
      EXPECT_EQ(ReadConnectionSettings(file, "ModbusRTU").Protocol, c.protocol);
    }
  }
}

TEST_F(ConnectionSettingsTest, NewerKeysAreWrittenOnlyWhenTheySaySomething) {
  const std::string path = PathOf("written.ini");
  ConnectionKeys keys = ReadConnectionKeys(IniFile(path));
  keys.Protocol = "ModbusTCP";
  {
    IniFile file(path);
    WriteConnectionKeys(file, keys);
  }
  const std::string original = Contents(path);
  for (const char* newer :
       {"DataBits", "InterCharTimeout", "SendPause", "GuardTime", "LogSizeLimit", "Name"}) {
    EXPECT_EQ(original.find(newer), std::string::npos) << newer << " in\n" << original;
  }

  keys.Protocol = "ModbusUDP";
  keys.SendPause = "0";
  keys.GuardTime = "2500";
  {
    IniFile file(path);
    WriteConnectionKeys(file, keys);
  }
  {
    const IniFile file(path);
    EXPECT_EQ(file.ReadString("Protocol", "Protocol", ""), "ModbusUDP");
    EXPECT_EQ(file.ReadString("TCPPortSettings", "SendPause", ""), "0");
    EXPECT_EQ(file.ReadString("General", "GuardTime", ""), "2500");
    EXPECT_FALSE(file.HasKey("RTUPortSettings", "DataBits"));
  }
  // Back at its default, a key the file has is written all the same.
  keys.SendPause = "1";
  {
    IniFile file(path);
    WriteConnectionKeys(file, keys);
  }
  EXPECT_EQ(IniFile(path).ReadString("TCPPortSettings", "SendPause", ""), "1");
}

TEST_F(ConnectionSettingsTest, AnotherConnectionKeepsItsKeysInASectionOfItsOwn) {
  const std::string path = PathOf("two.ini");
  const ConnectionSections second = ConnectionSections::Numbered(2);
  ConnectionKeys keys = ReadConnectionKeys(IniFile(path), second);
  keys.Protocol = "ModbusRTUoverTCP";
  keys.Name = "Gateway";
  keys.IPAddress = "192.168.1.20";
  keys.TCPPort = "4001";
  {
    IniFile file(path);
    WriteConnectionKeys(file, keys, second);
  }
  const IniFile file(path);
  EXPECT_FALSE(file.HasKey("Protocol", "Protocol")) << "the first connection's keys untouched";
  EXPECT_EQ(file.ReadString("Connection2", "Timeout", ""), "1000");
  const ConnectionSettings settings = ReadConnectionSettings(file, "ModbusRTU", second);
  EXPECT_EQ(settings.Protocol, "ModbusRTUoverTCP");
  EXPECT_EQ(settings.Name, "Gateway");
  EXPECT_EQ(settings.Host, "192.168.1.20");
  EXPECT_EQ(settings.TcpPort, "4001");
  EXPECT_EQ(ReadConnectionSettings(file, "ModbusRTU").Protocol, "ModbusRTU")
      << "the first connection reads the original sections";
}

// What a caller holds as settings (a device found by a scan) goes into the file as keys that read
// back as the same settings.
TEST_F(ConnectionSettingsTest, KeysOfSettingsReadBackAsTheSameSettings) {
  ConnectionSettings rtu;
  rtu.Protocol = "ModbusASCII";
  rtu.Port = "ttyUSB0";
  rtu.Serial.PortName = PortDevicePath("ttyUSB0");
  rtu.Serial.Bitrate = 19200;
  rtu.Serial.Parity = 2;
  rtu.Serial.StopBits = 1;
  rtu.Serial.DataBits = 7;
  rtu.Serial.InterByteTimeout = 250;
  rtu.Serial.RTSOnTX = true;
  rtu.Timeout = 400;
  rtu.GuardTime = 900;
  rtu.DelayBetweenPolls = 20;
  ConnectionSettings tcp;
  tcp.Protocol = "ModbusTCP";
  tcp.Name = "Gateway";
  tcp.Host = "plc.local";
  tcp.TcpPort = "1502";
  tcp.SendPause = 0;
  tcp.Timeout = 700;
  tcp.GuardTime = 700;
  tcp.LogSizeLimit = 0;
  tcp.DelayBetweenPolls = 30;
  ConnectionSettings demo;
  demo.Protocol = "Demo";
  demo.DelayBetweenPolls = 0;
  ConnectionSettings tls = tcp;
  tls.Protocol = "ModbusTCPSecurity";
  std::string pin = "AB";
  for (int i = 1; i < 32; ++i) pin += ":AB";
  tls.Tls = {"client.pem", "client.key", "ca-folder", "plc.example", pin, ""};
  for (const ConnectionSettings& s : {rtu, tcp, demo, tls}) {
    SCOPED_TRACE(s.Protocol);
    const ConnectionSettings r = ParseConnectionSettings(KeysOf(s), "ModbusRTU");
    EXPECT_EQ(r.Protocol, s.Protocol);
    EXPECT_EQ(r.Name, s.Name);
    EXPECT_EQ(r.Host, s.Host);
    EXPECT_EQ(r.TcpPort, s.TcpPort);
    EXPECT_EQ(r.SendPause, s.SendPause);
    EXPECT_EQ(r.Timeout, s.Timeout);
    EXPECT_EQ(r.GuardTime, s.GuardTime);
    EXPECT_EQ(r.DelayBetweenPolls, s.DelayBetweenPolls);
    EXPECT_EQ(r.LogSizeLimit, s.LogSizeLimit);
    EXPECT_EQ(r.Port, s.Port);
    EXPECT_EQ(r.Serial.PortName, s.Serial.PortName);
    EXPECT_EQ(r.Serial.Bitrate, s.Serial.Bitrate);
    EXPECT_EQ(r.Serial.Parity, s.Serial.Parity);
    EXPECT_EQ(r.Serial.StopBits, s.Serial.StopBits);
    EXPECT_EQ(r.Serial.DataBits, s.Serial.DataBits);
    EXPECT_EQ(r.Serial.InterByteTimeout, s.Serial.InterByteTimeout);
    EXPECT_EQ(r.Serial.RTSOnTX, s.Serial.RTSOnTX);
    EXPECT_EQ(r.Tls, s.Tls);
  }
}

// Modbus TCP Security: its port, its keys beside the network's, written only when set, and a pin
// read as typed.
TEST_F(ConnectionSettingsTest, TheSecureKindsKeys) {
  const std::string path = PathOf("tls.ini");
  ConnectionKeys keys =
      ReadConnectionKeys(IniFile(Put("tls.ini", "[Protocol]\r\nProtocol=ModbusTCPSecurity\r\n")));
  EXPECT_EQ(keys.TCPPort, "802") << "the port of Modbus/TCP Security when the file names none";
  EXPECT_EQ(
      ReadConnectionKeys(IniFile(Put("tcp.ini", "[Protocol]\r\nProtocol=ModbusTCP\r\n"))).TCPPort,
      "502");
  {
    IniFile file(path);
    WriteConnectionKeys(file, keys);
  }
  EXPECT_EQ(Contents(path).find("TLS"), std::string::npos) << Contents(path);

  keys.TlsCertFile = "/etc/quelby/me.pem";
  keys.TlsKeyFile = "/etc/quelby/me.key";
  keys.TlsCa = "/etc/quelby/ca";
  keys.TlsServerName = "plc-7.example";
  keys.TlsPin = "ab cd" + std::string(30 * 2, '0');
  for (const ConnectionSections& sections :
       {ConnectionSections::First(), ConnectionSections::Numbered(2)}) {
    SCOPED_TRACE(sections.Network);
    {
      IniFile file(path);
      WriteConnectionKeys(file, keys, sections);
    }
    const IniFile file(path);
    EXPECT_EQ(file.ReadString(sections.Network, "TLSCertFile", ""), keys.TlsCertFile);
    EXPECT_EQ(file.ReadString(sections.Network, "TLSKeyFile", ""), keys.TlsKeyFile);
    EXPECT_EQ(file.ReadString(sections.Network, "TLSCA", ""), keys.TlsCa);
    EXPECT_EQ(file.ReadString(sections.Network, "TLSServerName", ""), keys.TlsServerName);
    EXPECT_EQ(file.ReadString(sections.Network, "TLSPin", ""), keys.TlsPin);
    EXPECT_EQ(ReadConnectionKeys(file, sections), keys);
  }
  const ConnectionSettings settings = ParseConnectionSettings(keys, "ModbusRTU");
  EXPECT_EQ(settings.Tls.CertFile, keys.TlsCertFile);
  EXPECT_EQ(settings.Tls.ServerName, keys.TlsServerName);
  EXPECT_EQ(
      settings.Tls.Pin, "AB:CD:" + [] {
        std::string zeros;
        for (int i = 0; i < 30; ++i) zeros += i == 0 ? "00" : ":00";
        return zeros;
      }());
  EXPECT_TRUE(settings.Tls.KeyPassphrase.empty());

  keys.TlsPin = "AB:CD";
  EXPECT_THROW(ParseConnectionSettings(keys, "ModbusRTU"), ConversionError);
  // Another kind has no use for them, a bad pin included.
  keys.Protocol = "ModbusTCP";
  EXPECT_EQ(ParseConnectionSettings(keys, "ModbusRTU").Tls, TlsSettings{});
}

// The list: the first connection in the original's sections, more in numbered ones. A reader that
// knows only the original's keys finds them where they always were, whatever else the file has.
TEST_F(ConnectionSettingsTest, ListOfConnectionsAndRemovalWithoutGaps) {
  const std::string original =
      "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=10.0.0.5\r\n"
      "TCPPort=1502\r\n[General]\r\nTimeout=700\r\n";
  const std::string path = Put("list.ini", original);
  EXPECT_EQ(ConnectionCount(IniFile(path)), 1) << "a file of the Windows program: one connection";
  EXPECT_EQ(ConnectionName(IniFile(path), 0), "Connection 1");

  for (const char* name : {"Serial", "Gateway", "Spare"}) {
    IniFile file(path);
    const int index = ConnectionCount(file);
    ConnectionKeys keys = ReadConnectionKeys(file, SectionsOf(index));
    keys.Protocol = "ModbusRTU";
    keys.Port = std::string("tty") + name;
    keys.Name = name;
    WriteConnectionKeys(file, keys, SectionsOf(index));
  }
  {
    const IniFile file(path);
    EXPECT_EQ(ConnectionCount(file), 4);
    EXPECT_EQ(ConnectionName(file, 2), "Gateway");
    EXPECT_EQ(Contents(path).rfind(original, 0), 0u) << "the original's sections come first, "
                                                        "unchanged:\n"
                                                     << Contents(path);
    const ConnectionSettings first = ReadConnectionSettings(file, "ModbusRTU");
    EXPECT_EQ(first.Host, "10.0.0.5");
    EXPECT_EQ(first.Timeout, 700);
    EXPECT_EQ(ReadConnectionSettings(file, "ModbusRTU", SectionsOf(3)).Port, "ttySpare");
  }

  // Removing the second moves the third and fourth down a number, names and keys with them.
  {
    IniFile file(path);
    RemoveConnection(file, 1);
    RemoveConnection(file, 0);  // the first stays
  }
  const IniFile file(path);
  EXPECT_EQ(ConnectionCount(file), 3);
  EXPECT_EQ(ConnectionName(file, 1), "Gateway");
  EXPECT_EQ(ConnectionName(file, 2), "Spare");
  EXPECT_EQ(ReadConnectionSettings(file, "ModbusTCP", SectionsOf(1)).Port, "ttyGateway");
  EXPECT_FALSE(file.HasKey("Connection4", "Protocol"));
  EXPECT_EQ(Contents(path).find("ttySerial"), std::string::npos) << Contents(path);
  EXPECT_EQ(ReadConnectionSettings(file, "ModbusRTU").Host, "10.0.0.5");
}

}  // namespace
}  // namespace quelby
