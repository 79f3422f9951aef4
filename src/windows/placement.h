#pragma once

class QWidget;

namespace quelby {

// Places `dialog` over the middle of `mainWindow`: top = main top + main height / 2 - own
// height / 2, left likewise, halves truncated toward zero.
void CenterOver(QWidget* dialog, const QWidget* mainWindow);

}  // namespace quelby
