// The cell selected last in any data window: the write dialogs and the fixed background and
// threshold commands act on it. Main thread only.
#pragma once

#include <cstdint>

namespace quelby {

struct CellSelection {
  uint16_t Column = 0;
  uint16_t Row = 0;
  // The register the cell shows: SelectedAddressOf the window's Address and the cell.
  uint16_t Address = 0;
};

}  // namespace quelby
