#include "windows/data_window_model.h"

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

uint16_t AddressFromEdit(int32_t value, bool registerNumbers) {
  if (!registerNumbers) return static_cast<uint16_t>(value);
  return static_cast<uint16_t>(value > 0 ? value - 1 : 0);
}

}  // namespace quelby
