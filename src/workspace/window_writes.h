// The writes a data window sends besides a single value: a range of selected cells in one
// request, a mask write of one register's bits, and one register as 6 or 16 as the window is
// set. Pure functions; no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "modbus/polling_engine.h"
#include "workspace/window_format.h"

namespace quelby {

// A range of cells as one write, or why not.
struct SelectionWrite {
  WriteRequest Request;
  // The refusal ("Row 3: 'x' is not a valid integer value"); empty when Request is good.
  std::string Refusal;
};

// The write of `texts` (one per entry, entry i from address + i x the format's registers per
// value) to unit `deviceId`: function 15 for a coil window (`windowFunction` 1; each text "0" or
// "1"), 16 for a holding register window (3; each text in `format`, as the register write dialog
// takes it, its registers in the format's order). A text that does not convert refuses the
// write naming its row (counted from 1); so does a range over what one request may carry
// (naming the limit) or past register 65535. Other tables cannot be written.
SelectionWrite EncodeSelectionWrite(uint8_t windowFunction, uint8_t deviceId, uint16_t address,
                                    std::span<const std::string> texts, const WindowFormat& format,
                                    char decimalSeparator);

// What a mask write does with one bit of the register.
enum class BitAction : uint8_t { Keep, Set, Clear };

struct RegisterMasks {
  uint16_t And = 0xFFFF;  // the bits kept
  uint16_t Or = 0;        // the bits set
  friend bool operator==(const RegisterMasks&, const RegisterMasks&) = default;
};

// The masks of function 22 for `bits` (bit 0 first): a kept bit is in And, a set one in Or, a
// cleared one in neither.
RegisterMasks MasksOf(const std::array<BitAction, 16>& bits);

// The register the slave holds after a mask write of `masks` to `current`.
constexpr uint16_t MaskedRegister(uint16_t current, RegisterMasks masks) {
  return static_cast<uint16_t>((current & masks.And) | (masks.Or & ~masks.And));
}

// The register write dialog's write of `text` in `format` (EncodeWindowWrite), a single register
// going as `singleRegisterFunction` (6 or 16). Throws as EncodeWindowWrite.
RegisterWrite EncodeRegisterWrite(std::string_view text, const WindowFormat& format,
                                  char decimalSeparator, uint8_t singleRegisterFunction);

}  // namespace quelby
