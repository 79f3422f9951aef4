// Where dialogs and windows go.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace quelby {

// Centres `dialog` over `mainWindow`: top = main top + main height / 2 - own height / 2, left
// likewise, halves truncated toward zero.
void CenterOver(QWidget* dialog, const QWidget* mainWindow);

// Where a new window of `size` goes in `area`: `step` right of and below the window created
// before it at `previous`, or at the area's top left when there is none or the new window would
// reach past the area's right or bottom edge.
QPoint CascadePosition(const QRect& area, const QPoint* previous, const QSize& size, int step);

// Where `count` tiled windows go in `area`, in order. Side by side (or one above the other) while
// each keeps the width (height) of `comfortable`; else in the grid of rows and columns that
// leaves each the largest share of `comfortable`, the last row's windows widened to fill it. The
// rectangles fill the area and none reaches past it: a window smaller than `comfortable` scrolls
// its contents.
std::vector<QRect> TileRects(const QRect& area, int count, bool sideBySide,
                             const QSize& comfortable);

// Where `count` cascaded windows go in `area`, in order: each `step` below the one before and up
// to `step` right of it, all of `preferred` size where there is room, smaller where not. When the
// last would leave `least` no room, the windows go in several cascades side by side, each from
// the top. None reaches past the area.
std::vector<QRect> CascadeRects(const QRect& area, int count, const QSize& preferred,
                                const QSize& least, int step);

// A remembered window rectangle made to fit `available` (the screen less its panels): no larger
// than it, and moved inside it.
QRect FitOnScreen(const QRect& saved, const QRect& available);

}  // namespace quelby
