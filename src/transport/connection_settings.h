// A connection's settings: its kind of link, the serial line or the network address, the
// timeouts, the pace of polling and the transmission log's size limit; and their keys in the
// settings file, with each reader's defaults. The only place that knows the connection's keys.
//
// The first connection keeps its keys where the original program does (sections Protocol,
// RTUPortSettings, TCPPortSettings and General), so that the Windows program still reads a file
// that uses its two kinds of link; the keys it does not know are written only when they differ
// from their defaults or are in the file already. Other connections keep all their keys in a
// section of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "transport/link_kinds.h"
#include "transport/serial_settings.h"

namespace quelby {

// The sections that hold a connection's keys.
struct ConnectionSections {
  std::string Protocol = "Protocol";
  std::string Serial = "RTUPortSettings";
  std::string Network = "TCPPortSettings";
  std::string General = "General";

  // The first connection's: the original's sections.
  static ConnectionSections First() { return {}; }
  // Connection n (from 2): every key in section "Connection<n>".
  static ConnectionSections Numbered(int n);
};

// The keys as the file stores them: every value as text, exactly as typed.
//
//   Protocol/Protocol             "ModbusRTU", "ModbusTCP" or another LinkKind id
//   Protocol/Name                 a connection's own name (other connections; empty: none)
//   RTUPortSettings/Port          "COM1", "ttyUSB0", "/dev/..."
//     Bitrate, Parity, StopBits   "115200", "NONE" (ODD, EVEN, MARK, SPACE), "1" (1.5, 2)
//     DataBits                    "8" or "7" (Modbus ASCII)
//     InterCharTimeout            ms, "1000" (Modbus ASCII)
//     DTRActive ... RTSOnTX       booleans
//   TCPPortSettings/IPAddress     "127.0.0.1"
//     TCPPort                     "502"
//     SendPause                   ms after each request on a network link, "1"; 0 none
//     TLSCertFile, TLSKeyFile     Modbus TCP Security: our certificate and its key (PEM files)
//     TLSCA                       a CA file or folder; empty: the system's trust store
//     TLSServerName               the name the server's certificate must carry; empty: the host
//     TLSPin                      the server certificate's SHA-256, "AB:CD:..."; empty: none
//   General/Timeout               ms, "1000"
//     DelayBetweenPolls           ms after each window's poll
//     GuardTime                   ms of silence owed after a bad exchange without transaction
//                                 identifiers; empty or absent: the timeout
//     LogSizeLimit                MB of Transmission.log before it turns into .1; 0 none
//     ScanRate                    ms after each polling cycle: the scan-rate dialog's key,
//                                 read here and never written
//
// The dialog also writes copies of Timeout and DelayBetweenPolls into RTUPortSettings, as the
// original does; nobody reads them.
struct ConnectionKeys {
  std::string Protocol;
  std::string Name;
  std::string Port, Bitrate, Parity, StopBits, DataBits, InterCharTimeout;
  bool DTRActive = true, DTRInactive = false;
  bool RTSActive = true, RTSInactive = false, RTSOnTX = false;
  std::string IPAddress, TCPPort, SendPause;
  std::string TlsCertFile, TlsKeyFile, TlsCa, TlsServerName, TlsPin;
  std::string Timeout, DelayBetweenPolls, GuardTime, LogSizeLimit;
  std::string ScanRate;
  bool operator==(const ConnectionKeys&) const = default;
};

// The connections a settings file lists: the first, in the original's sections, then
// "Connection2", "Connection3", ... for as long as each has a Protocol key (at most
// MaxConnections in all).
inline constexpr int MaxConnections = 16;
int ConnectionCount(const IniFile& file);
// The sections of connection `index`, counted from 0: First() for 0, else Numbered(index + 1).
ConnectionSections SectionsOf(int index);
// The name connection `index` goes by: its Name key, else "Connection <index + 1>".
std::string ConnectionName(const IniFile& file, int index);
std::string ConnectionName(const ConnectionKeys& keys, int index);
// Removes connection `index` (1 or more; the first stays): the sections after it move down one
// number, so the list has no gap. Throws IniWriteError.
void RemoveConnection(IniFile& file, int index);

// A missing key takes the default that Connect works with ("ModbusRTU", "COM1", a delay between
// polls of 5 ms, ...). The dialog shows the same, so that what it shows without a file is what
// is in effect.
ConnectionKeys ReadConnectionKeys(const IniFile& file, const ConnectionSections& sections = {});

// Writes the keys in the original's order (then the newer ones), each in its section; keys
// beyond the original's only when they differ from their defaults or the file has them. Throws
// IniWriteError at the first key the file refuses.
void WriteConnectionKeys(IniFile& file, const ConnectionKeys& keys,
                         const ConnectionSections& sections = {});

// The settings Connect works with.
class DemoDevice;

// Modbus TCP Security's: who we are, whom we trust, whom we expect.
struct TlsSettings {
  std::string CertFile, KeyFile;  // PEM; both or neither
  std::string Ca;                 // a file or folder; empty: the system's trust store
  std::string ServerName;         // empty: the host
  std::string Pin;                // "AB:CD:..." (normalized); empty: none
  // Not in the file, and never logged: the key file's passphrase, asked at Connect.
  std::string KeyPassphrase;
  bool operator==(const TlsSettings&) const = default;
};

struct ConnectionSettings {
  std::string Protocol = "ModbusRTU";  // the LinkKind's id
  std::string Name;
  // A serial line. Port is the text of the file ("COM1"); Serial.PortName its device path.
  std::string Port = "COM1";
  SerialSettings Serial;
  // A network link.
  std::string Host = "127.0.0.1";
  std::string TcpPort = "502";
  int32_t SendPause = 1;  // ms
  TlsSettings Tls;
  // Every link, in ms.
  int32_t Timeout = 1000;
  int32_t GuardTime = 1000;
  // Absent for a kind that keeps the engine's pause.
  std::optional<int32_t> DelayBetweenPolls;
  int32_t ScanRate = 1000;
  uint64_t LogSizeLimit = uint64_t{100} * 1024 * 1024;  // bytes; 0: no limit
  // Not in the file: the demo device a Demo link serves, kept by the one who connects so that
  // what was written to it outlasts Disconnect; null: the link makes a device of its own.
  std::shared_ptr<DemoDevice> Demo;

  const LinkKind& Kind() const;
};

// The settings of the kind `keys.Protocol` names, or of `currentProtocol` when it names none
// (Connect keeps the protocol it had for a text it does not know). Only the kind's keys are
// converted, before anything is opened: throws ConversionError at the first that is no integer,
// and for a TCPPort that is a number outside 1 to 65535. Negative guard times and send pauses count
// as 0; a log size limit of 0 or less is none. A TLSPin that is no SHA-256 fingerprint throws
// ConversionError too; a kind without TLS settings keeps none of them.
ConnectionSettings ParseConnectionSettings(const ConnectionKeys& keys,
                                           std::string_view currentProtocol);

// The keys that give `settings` back through ParseConnectionSettings (the scan rate and the log
// size limit as their keys hold them: whole milliseconds and megabytes).
ConnectionKeys KeysOf(const ConnectionSettings& settings);

// ReadConnectionKeys, then ParseConnectionSettings.
ConnectionSettings ReadConnectionSettings(const IniFile& file, std::string_view currentProtocol,
                                          const ConnectionSections& sections = {});

}  // namespace quelby
