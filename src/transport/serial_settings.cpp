/*
 * Turns the texts of the serial port settings into the device path and number codes that
 * SerialSettings holds. The conversions share no state. Parity, stop-bit and data-bit texts that
 * match nothing become -1, which SerialLink::OpenLine turns down with EINVAL.
 */
#include "transport/serial_settings.h"

#include <cctype>

#include "platform/textconv.h"

namespace quelby {

std::string PortDevicePath(std::string_view portText) {
  // Windows port names are case-blind: "com3" is COM3.
  if (portText.size() > 3 && std::toupper(static_cast<unsigned char>(portText[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(portText[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(portText[2])) == 'M') {
    const std::string_view digits = portText.substr(3);
    // Six digits at most keep std::stol within range.
    bool allDigits = digits.size() <= 6;
    for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
    // The size check above leaves at least one digit, so front() is valid. COM3 gives /dev/ttyS2;
    // COM0 falls through to /dev/COM0.
    if (allDigits && digits.front() != '0') {
      return "/dev/ttyS" + std::to_string(std::stol(std::string(digits)) - 1);
    }
  }
  if (!portText.empty() && portText.front() == '/') return std::string(portText);
  return "/dev/" + std::string(portText);
}

int32_t BitrateFromText(std::string_view text) { return StrToInt(text); }

namespace {

// The index is the parity code OpenLine switches on, so the order matters.
constexpr std::string_view ParityTexts[] = {"NONE", "ODD", "EVEN", "MARK", "SPACE"};

}  // namespace

int32_t ParityFromText(std::string_view text) {
  for (int32_t parity = 0; parity < 5; ++parity) {
    if (text == ParityTexts[parity]) return parity;
  }
  return -1;
}

std::string_view ParityText(int32_t parity) {
  return parity >= 0 && parity < 5 ? ParityTexts[parity] : std::string_view();
}

int32_t StopBitsFromText(std::string_view text) {
  if (text == "1") return 0;
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  return -1;
}

int32_t DataBitsFromText(std::string_view text) {
  if (text == "7") return 7;
  if (text == "8") return 8;
  return -1;
}

}  // namespace quelby
