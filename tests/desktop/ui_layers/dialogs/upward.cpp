// Dialogs above the windows: the one include the check must refuse.
#include "ui/common/placement.h"
#include "ui/windows/data_window.h"
