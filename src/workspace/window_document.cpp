#include "workspace/window_document.h"

#include <algorithm>

#include "protocol/codec.h"

namespace quelby {

int NumberBase(int comboItem) {
  switch (comboItem) {
    case 1:
      return 10000;
    case 2:
      return 40000;
    case 3:
      return 30000;
    default:
      return 0;
  }
}

std::optional<GridLayout> LayoutGrid(uint16_t length, uint16_t address, int comboItem,
                                     bool registerNumbers) {
  if (length > MaxGridLength) return std::nullopt;
  GridLayout layout;
  // A length that is a multiple of ten still gets a trailing block: 10 gives two blocks.
  layout.Columns = (length / 10) * 2 + 3;
  layout.Headers.reserve(layout.Columns);
  layout.Headers.emplace_back();
  // In int, not uint16_t: the headers of a block near 65535 go on past it.
  const int first = address + (registerNumbers ? NumberBase(comboItem) : 0);
  for (int column = 1; column < layout.Columns; ++column) {
    if (column % 2 == 1) {
      layout.Headers.emplace_back("Alias");
    } else {
      layout.Headers.push_back(std::to_string(first + 10 * ((column - 2) / 2)));
    }
  }
  const int labelBase = registerNumbers ? 1 : 0;
  for (int row = 0; row < 10; ++row) {
    layout.RowLabels[row] = "+" + std::to_string(row + labelBase);
  }
  return layout;
}

uint16_t SelectedAddressOf(uint16_t address, int column, int row) {
  return static_cast<uint16_t>(row + address + (column - 2) * 5 - 1);
}

namespace {

// `text` as a number in [low, high], less `offset`; or the refusal naming `field` and the range.
FieldCheck CheckNumberText(std::string_view text, const char* field, int64_t low, int64_t high,
                           int64_t offset = 0) {
  const std::string range = ": it takes " + std::to_string(low) + " to " + std::to_string(high);
  if (text.empty()) return {std::nullopt, std::string(field) + " is empty" + range};
  const auto refuse = [&](const char* why) {
    return FieldCheck{std::nullopt,
                      std::string(field) + " '" + std::string(text) + "' " + why + range};
  };
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return refuse("is not a number");
    // Past the range already: more digits only make it larger.
    if (value <= high) value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return refuse("is out of range");
  return {static_cast<uint16_t>(value - offset), {}};
}

}  // namespace

FieldCheck CheckDeviceIdText(std::string_view text) {
  return CheckNumberText(text, "Device ID", 0, 255);
}

FieldCheck CheckAddressText(std::string_view text, bool registerNumbers) {
  if (registerNumbers) return CheckNumberText(text, "Number", 1, 65536, 1);
  return CheckNumberText(text, "Address", 0, 65535);
}

FieldCheck CheckLengthText(std::string_view text, uint8_t function) {
  const int readLimit = function == 1 || function == 2 ? MaxReadBits : MaxReadRegisters;
  return CheckNumberText(text, "Length", 1, std::min(readLimit, MaxGridLength));
}

std::string AddressText(uint16_t address, bool registerNumbers) {
  return std::to_string(registerNumbers ? address + 1 : address);
}

bool ShowsWrite(const PollDefinition& poll, const WriteRequest& write) {
  const bool coils = write.WriteFunction == 5 || write.WriteFunction == 15;
  const bool registers = write.WriteFunction == 6 || write.WriteFunction == 16;
  if (poll.DeviceID != write.WriteDeviceID) return false;
  if (!(coils && poll.Function == 1) && !(registers && poll.Function == 3)) return false;
  // In int: neither range wraps past 65535.
  const int first = poll.Address;
  const int end = first + std::min<int>(poll.Length, MaxGridLength);
  const int writeEnd = write.WriteAddress + std::max<int>(write.WriteCount, 1);
  return write.WriteAddress < end && writeEnd > first;
}

}  // namespace quelby
