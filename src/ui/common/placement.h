// Where dialogs and windows go.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace quelby {

// Centres `dialog` over `mainWindow`: top = main top + main height / 2 - own height / 2, left
// likewise, halves truncated toward zero.
void CenterOver(QWidget* dialog, const QWidget* mainWindow);

// Where a new window of `size` goes in `area`: `step` right of and below the window created
// before it at `previous`, or at the area's top left when there is none or the new window would
// reach past the area's right or bottom edge.
QPoint CascadePosition(const QRect& area, const QPoint* previous, const QSize& size, int step);

// A remembered window rectangle made to fit `available` (the screen less its panels): no larger
// than it, and moved inside it.
QRect FitOnScreen(const QRect& saved, const QRect& available);

}  // namespace quelby
