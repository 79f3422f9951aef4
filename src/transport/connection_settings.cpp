#include "transport/connection_settings.h"

#include <algorithm>

#include "platform/textconv.h"
#include "transport/tls_certificate.h"

namespace quelby {

namespace {

// The defaults of every reader of the keys.
constexpr const char* DefaultProtocol = "ModbusRTU";
constexpr const char* DefaultPort = "COM1";
constexpr const char* DefaultBitrate = "115200";
constexpr const char* DefaultParity = "NONE";
constexpr const char* DefaultStopBits = "1";
constexpr const char* DefaultDataBits = "8";
constexpr const char* DefaultInterChar = "1000";
constexpr const char* DefaultHost = "127.0.0.1";
constexpr const char* DefaultTcpPort = "502";
constexpr const char* DefaultSendPause = "1";
constexpr const char* DefaultTimeout = "1000";
constexpr const char* DefaultDelayBetweenPolls = "5";
constexpr const char* DefaultGuardTime = "";  // the timeout
constexpr const char* DefaultLogSizeLimit = "100";
constexpr const char* DefaultScanRate = "1000";

// A key the Windows program does not know: written only when it says something.
void WriteNewer(IniFile& file, const std::string& section, const std::string& key,
                const std::string& value, const char* defaultValue) {
  // A key already in the file is written even at its default, or the old value would stay: with
  // DataBits "7" in the file and "8" to write, skipping the write would leave 7.
  if (value != defaultValue || file.HasKey(section, key)) file.WriteString(section, key, value);
}

}  // namespace

ConnectionSections ConnectionSections::Numbered(int n) {
  const std::string section = "Connection" + std::to_string(n);
  // Four equal names also tell WriteConnectionKeys that Serial and General are one section here.
  return {section, section, section, section};
}

ConnectionKeys ReadConnectionKeys(const IniFile& file, const ConnectionSections& s) {
  ConnectionKeys keys;
  keys.Protocol = file.ReadString(s.Protocol, "Protocol", DefaultProtocol);
  keys.Name = file.ReadString(s.Protocol, "Name", "");
  keys.Port = file.ReadString(s.Serial, "Port", DefaultPort);
  keys.Bitrate = file.ReadString(s.Serial, "Bitrate", DefaultBitrate);
  keys.Parity = file.ReadString(s.Serial, "Parity", DefaultParity);
  keys.StopBits = file.ReadString(s.Serial, "StopBits", DefaultStopBits);
  keys.DataBits = file.ReadString(s.Serial, "DataBits", DefaultDataBits);
  keys.InterCharTimeout = file.ReadString(s.Serial, "InterCharTimeout", DefaultInterChar);
  // In this order: the dialog checks a radio button per key as it reads it.
  keys.DTRActive = file.ReadBool(s.Serial, "DTRActive", true);
  keys.DTRInactive = file.ReadBool(s.Serial, "DTRInactive", false);
  keys.RTSActive = file.ReadBool(s.Serial, "RTSActive", true);
  keys.RTSInactive = file.ReadBool(s.Serial, "RTSInactive", false);
  keys.RTSOnTX = file.ReadBool(s.Serial, "RTSOnTX", false);
  keys.IPAddress = file.ReadString(s.Network, "IPAddress", DefaultHost);
  const LinkKind* kind = FindLinkKind(keys.Protocol);
  keys.TCPPort = file.ReadString(s.Network, "TCPPort",
                                 kind != nullptr ? std::string(kind->DefaultPort) : DefaultTcpPort);
  keys.SendPause = file.ReadString(s.Network, "SendPause", DefaultSendPause);
  keys.TlsCertFile = file.ReadString(s.Network, "TLSCertFile", "");
  keys.TlsKeyFile = file.ReadString(s.Network, "TLSKeyFile", "");
  keys.TlsCa = file.ReadString(s.Network, "TLSCA", "");
  keys.TlsServerName = file.ReadString(s.Network, "TLSServerName", "");
  keys.TlsPin = file.ReadString(s.Network, "TLSPin", "");
  keys.Timeout = file.ReadString(s.General, "Timeout", DefaultTimeout);
  keys.DelayBetweenPolls =
      file.ReadString(s.General, "DelayBetweenPolls", DefaultDelayBetweenPolls);
  keys.GuardTime = file.ReadString(s.General, "GuardTime", DefaultGuardTime);
  keys.LogSizeLimit = file.ReadString(s.General, "LogSizeLimit", DefaultLogSizeLimit);
  keys.ScanRate = file.ReadString(s.General, "ScanRate", DefaultScanRate);
  return keys;
}

void WriteConnectionKeys(IniFile& file, const ConnectionKeys& keys, const ConnectionSections& s) {
  file.WriteString(s.Protocol, "Protocol", keys.Protocol);
  file.WriteString(s.Serial, "Port", keys.Port);
  file.WriteString(s.Serial, "Bitrate", keys.Bitrate);
  file.WriteString(s.Serial, "Parity", keys.Parity);
  file.WriteString(s.Serial, "StopBits", keys.StopBits);
  if (s.Serial != s.General) {
    file.WriteString(s.Serial, "Timeout", keys.Timeout);
    file.WriteString(s.Serial, "DelayBetweenPolls", keys.DelayBetweenPolls);
  }
  file.WriteBool(s.Serial, "DTRActive", keys.DTRActive);
  file.WriteBool(s.Serial, "DTRInactive", keys.DTRInactive);
  file.WriteBool(s.Serial, "RTSActive", keys.RTSActive);
  file.WriteBool(s.Serial, "RTSInactive", keys.RTSInactive);
  file.WriteBool(s.Serial, "RTSOnTX", keys.RTSOnTX);
  file.WriteString(s.Network, "IPAddress", keys.IPAddress);
  file.WriteString(s.Network, "TCPPort", keys.TCPPort);
  file.WriteString(s.General, "Timeout", keys.Timeout);
  file.WriteString(s.General, "DelayBetweenPolls", keys.DelayBetweenPolls);

  WriteNewer(file, s.Protocol, "Name", keys.Name, "");
  WriteNewer(file, s.Serial, "DataBits", keys.DataBits, DefaultDataBits);
  WriteNewer(file, s.Serial, "InterCharTimeout", keys.InterCharTimeout, DefaultInterChar);
  WriteNewer(file, s.Network, "SendPause", keys.SendPause, DefaultSendPause);
  WriteNewer(file, s.Network, "TLSCertFile", keys.TlsCertFile, "");
  WriteNewer(file, s.Network, "TLSKeyFile", keys.TlsKeyFile, "");
  WriteNewer(file, s.Network, "TLSCA", keys.TlsCa, "");
  WriteNewer(file, s.Network, "TLSServerName", keys.TlsServerName, "");
  WriteNewer(file, s.Network, "TLSPin", keys.TlsPin, "");
  WriteNewer(file, s.General, "GuardTime", keys.GuardTime, DefaultGuardTime);
  WriteNewer(file, s.General, "LogSizeLimit", keys.LogSizeLimit, DefaultLogSizeLimit);
}

int ConnectionCount(const IniFile& file) {
  // The first connection counts even without a Protocol key. As indexes start at 0,
  // SectionsOf(count) is the next candidate: count 1 looks at Connection2. The search ends at the
  // first gap, so with Connection2 and Connection4 alone the result is 2.
  int count = 1;
  while (count < MaxConnections && file.HasKey(SectionsOf(count).Protocol, "Protocol")) ++count;
  return count;
}

ConnectionSections SectionsOf(int index) {
  return index <= 0 ? ConnectionSections::First() : ConnectionSections::Numbered(index + 1);
}

std::string ConnectionName(const IniFile& file, int index) {
  ConnectionKeys keys;
  keys.Name = file.ReadString(SectionsOf(index).Protocol, "Name", "");
  return ConnectionName(keys, index);
}

std::string ConnectionName(const ConnectionKeys& keys, int index) {
  return keys.Name.empty() ? "Connection " + std::to_string(index + 1) : keys.Name;
}

void RemoveConnection(IniFile& file, int index) {
  const int count = ConnectionCount(file);
  if (index < 1 || index >= count) return;
  file.BeginBatch();
  for (int i = index; i + 1 < count; ++i) {
    const std::string section = SectionsOf(i).Protocol;
    ConnectionKeys keys = ReadConnectionKeys(file, SectionsOf(i + 1));
    // A name the next connection only had by its number keeps that name.
    keys.Name = ConnectionName(file, i + 1);
    file.DeleteSection(section);
    WriteConnectionKeys(file, keys, SectionsOf(i));
  }
  file.DeleteSection(SectionsOf(count - 1).Protocol);
  file.CommitBatch();
}

const LinkKind& ConnectionSettings::Kind() const {
  const LinkKind* kind = FindLinkKind(Protocol);
  // An unknown id gives the first kind in the list, the same last resort as in
  // ParseConnectionSettings.
  return kind != nullptr ? *kind : LinkKinds().front();
}

ConnectionSettings ParseConnectionSettings(const ConnectionKeys& keys,
                                           std::string_view currentProtocol) {
  ConnectionSettings settings;
  const LinkKind* kind = FindLinkKind(keys.Protocol);
  if (kind == nullptr) kind = FindLinkKind(currentProtocol);
  if (kind == nullptr) kind = &LinkKinds().front();
  settings.Protocol = kind->Id;
  settings.Name = keys.Name;

  // In the order the original converts them, so the same bad key is reported first.
  SerialSettings& serial = settings.Serial;
  if (kind->Uses(SerialLineSettings)) {
    settings.Port = keys.Port;
    serial.PortName = PortDevicePath(keys.Port);
    serial.Bitrate = BitrateFromText(keys.Bitrate);
    serial.Parity = ParityFromText(keys.Parity);
    serial.StopBits = StopBitsFromText(keys.StopBits);
    serial.RTSActive = keys.RTSActive;
    serial.RTSInactive = keys.RTSInactive;
    serial.RTSOnTX = keys.RTSOnTX;
    serial.DTRActive = keys.DTRActive;
    serial.DTRInactive = keys.DTRInactive;
    if (kind->Uses(DataBitsSetting)) serial.DataBits = DataBitsFromText(keys.DataBits);
    if (kind->Uses(InterCharSetting)) {
      serial.InterByteTimeout = std::max(StrToInt(keys.InterCharTimeout), 0);
    }
  }
  if (kind->Uses(NetworkSettings)) {
    settings.Host = keys.IPAddress;
    // A port may be a service name; a number must be one a socket has, not one cut to 16 bits.
    if (const std::optional<int32_t> port = TryStrToInt(keys.TCPPort);
        port && (*port < 1 || *port > 65535)) {
      throw ConversionError("'" + keys.TCPPort + "' is out of range: TCPPort takes 1 to 65535");
    }
    settings.TcpPort = keys.TCPPort;
  }
  if (kind->Uses(TlsSetting)) {
    TlsSettings& tls = settings.Tls;
    tls.CertFile = keys.TlsCertFile;
    tls.KeyFile = keys.TlsKeyFile;
    tls.Ca = keys.TlsCa;
    tls.ServerName = keys.TlsServerName;
    if (!keys.TlsPin.empty()) {
      const std::optional<std::string> pin = NormalizedSha256(keys.TlsPin);
      if (!pin) {
        throw ConversionError("'" + keys.TlsPin +
                              "' is no SHA-256 fingerprint: TLSPin takes 32 bytes in hex");
      }
      tls.Pin = *pin;
    }
  }
  settings.Timeout = StrToInt(keys.Timeout);
  serial.Timeout = settings.Timeout;
  if (kind->Uses(SendPauseSetting)) settings.SendPause = std::max(StrToInt(keys.SendPause), 0);
  settings.GuardTime =
      keys.GuardTime.empty() ? settings.Timeout : std::max(StrToInt(keys.GuardTime), 0);
  if (kind->Uses(DelayBetweenPollsSetting)) {
    settings.DelayBetweenPolls = StrToInt(keys.DelayBetweenPolls);
  }
  settings.ScanRate = StrToInt(keys.ScanRate);
  const int32_t megabytes = StrToInt(keys.LogSizeLimit);
  settings.LogSizeLimit = megabytes > 0 ? uint64_t(megabytes) * 1024 * 1024 : 0;
  return settings;
}

ConnectionKeys KeysOf(const ConnectionSettings& settings) {
  constexpr const char* Parities[] = {"NONE", "ODD", "EVEN", "MARK", "SPACE"};
  constexpr const char* StopBits[] = {"1", "1.5", "2"};
  const SerialSettings& serial = settings.Serial;
  ConnectionKeys keys;
  keys.Protocol = settings.Protocol;
  keys.Name = settings.Name;
  keys.Port = settings.Port;
  keys.Bitrate = std::to_string(serial.Bitrate);
  keys.Parity = serial.Parity >= 0 && serial.Parity <= 4 ? Parities[serial.Parity] : "";
  keys.StopBits = serial.StopBits >= 0 && serial.StopBits <= 2 ? StopBits[serial.StopBits] : "";
  keys.DataBits = std::to_string(serial.DataBits);
  keys.InterCharTimeout =
      serial.InterByteTimeout >= 0 ? std::to_string(serial.InterByteTimeout) : DefaultInterChar;
  keys.DTRActive = serial.DTRActive;
  keys.DTRInactive = serial.DTRInactive;
  keys.RTSActive = serial.RTSActive;
  keys.RTSInactive = serial.RTSInactive;
  keys.RTSOnTX = serial.RTSOnTX;
  keys.IPAddress = settings.Host;
  keys.TCPPort = settings.TcpPort;
  keys.SendPause = std::to_string(settings.SendPause);
  keys.TlsCertFile = settings.Tls.CertFile;
  keys.TlsKeyFile = settings.Tls.KeyFile;
  keys.TlsCa = settings.Tls.Ca;
  keys.TlsServerName = settings.Tls.ServerName;
  keys.TlsPin = settings.Tls.Pin;
  keys.Timeout = std::to_string(settings.Timeout);
  keys.DelayBetweenPolls =
      std::to_string(settings.DelayBetweenPolls.value_or(StrToInt(DefaultDelayBetweenPolls)));
  keys.GuardTime = settings.GuardTime == settings.Timeout ? "" : std::to_string(settings.GuardTime);
  keys.LogSizeLimit = std::to_string(settings.LogSizeLimit / (1024 * 1024));
  keys.ScanRate = std::to_string(settings.ScanRate);
  return keys;
}

ConnectionSettings ReadConnectionSettings(const IniFile& file, std::string_view currentProtocol,
                                          const ConnectionSections& sections) {
  return ParseConnectionSettings(ReadConnectionKeys(file, sections), currentProtocol);
}

}  // namespace quelby
