#include "modbus/value_format.h"

namespace quelby {
// Placeholder bodies; being written.
std::string BinaryText(uint16_t) { return {}; }
std::string AsciiSuffix(uint16_t, AsciiMode) { return {}; }
std::string CellText(std::span<const uint16_t>, std::size_t, DisplayFormat, AsciiMode, char) {
  return {};
}
}  // namespace quelby
