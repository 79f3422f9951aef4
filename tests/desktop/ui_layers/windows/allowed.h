// Includes each of them the windows may use.
#include "ui/common/placement.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/widgets/string_grid.h"
#include "ui/windows/data_window.h"
