// The parameters of a serial line, and the conversions of the settings texts that fill them.
// Filled on the main thread at Connect, before the polling thread starts; the link keeps a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelby {

struct SerialSettings {
  std::string PortName;  // device path, see PortDevicePath
  int32_t Bitrate = 115200;
  int32_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  int32_t DataBits = 8;  // 8, or 7 (Modbus ASCII)
  bool RTSActive = true;
  bool RTSInactive = false;
  bool RTSOnTX = false;
  bool DTRActive = true;
  bool DTRInactive = false;
  int32_t Timeout = 1000;  // reply timeout in ms
  // Silence after a byte that ends a frame, ms; below 0 the Modbus RTU rule: 3.5 characters, at
  // least 1 ms. Modbus ASCII frames end with CR LF, and its inter-character timeout is 1 s.
  int32_t InterByteTimeout = -1;
};

// The device path of a "Port" text: "COMn" (n from 1, any letter case) is /dev/ttyS(n-1);
// a text beginning with "/" is a path as it stands; any other text names a device under /dev.
std::string PortDevicePath(std::string_view portText);

// The integer conversion of the text (throws ConversionError); the value is returned as it is.
int32_t BitrateFromText(std::string_view text);
// "NONE" 0, "ODD" 1, "EVEN" 2, "MARK" 3, "SPACE" 4, compared exactly; -1 for any other text,
// which the serial port refuses to open with.
int32_t ParityFromText(std::string_view text);
// The other way round; empty for a number that is no parity.
std::string_view ParityText(int32_t parity);
// "1" 0, "1.5" 1, "2" 2, compared exactly; -1 for any other text (refused likewise).
int32_t StopBitsFromText(std::string_view text);
// "7" or "8", compared exactly; -1 for any other text (refused likewise).
int32_t DataBitsFromText(std::string_view text);

}  // namespace quelby
