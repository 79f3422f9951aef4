#include "ui/common/placement.h"

#include <QWidget>
#include <algorithm>

namespace quelby {

void CenterOver(QWidget* dialog, const QWidget* mainWindow) {
  if (mainWindow == nullptr) return;
  const QRect main = mainWindow->frameGeometry();
  const QRect own = dialog->frameGeometry();
  dialog->move(main.left() + main.width() / 2 - own.width() / 2,
               main.top() + main.height() / 2 - own.height() / 2);
}

QPoint CascadePosition(const QRect& area, const QPoint* previous, const QSize& size, int step) {
  if (previous == nullptr) return area.topLeft();
  const QPoint next = *previous + QPoint(step, step);
  // QRect::right() is left + width - 1, hence the + 1. In an 800 wide area, a 640 wide window at x
  // 180 would end at 820, so it goes to the top left.
  const bool fits = next.x() >= area.left() && next.y() >= area.top() &&
                    next.x() + size.width() <= area.right() + 1 &&
                    next.y() + size.height() <= area.bottom() + 1;
  return fits ? next : area.topLeft();
}

std::vector<QRect> TileRects(const QRect& area, int count, bool sideBySide,
                             const QSize& comfortable) {
  std::vector<QRect> rects;
  if (count <= 0 || area.isEmpty()) return rects;
  const int width = area.width();
  const int height = area.height();
  const int wanted = std::max(1, sideBySide ? comfortable.width() : comfortable.height());
  int columns = sideBySide ? count : 1;
  if ((sideBySide ? width : height) / count < wanted) {
    // The grid whose cells come nearest to the comfortable size in their tighter dimension.
    double best = -1;
    for (int c = 1; c <= count; ++c) {
      const int r = (count + c - 1) / c;
      const double share = std::min(double(width) / c / std::max(1, comfortable.width()),
                                    double(height) / r / std::max(1, comfortable.height()));
      if (share > best) {
        best = share;
        columns = c;
      }
    }
  }
  const int rows = (count + columns - 1) / columns;
  for (int i = 0; i < count; ++i) {
    const int row = i / columns;
    const int column = i % columns;
    // The last row's windows share its whole width.
    const int inRow = row == rows - 1 ? count - row * columns : columns;
    const int left = area.left() + column * width / inRow;
    const int right = area.left() + (column + 1) * width / inRow;
    const int top = area.top() + row * height / rows;
    const int bottom = area.top() + (row + 1) * height / rows;
    rects.emplace_back(left, top, std::max(1, right - left), std::max(1, bottom - top));
  }
  return rects;
}

std::vector<QRect> CascadeRects(const QRect& area, int count, const QSize& preferred,
                                const QSize& least, int step) {
  std::vector<QRect> rects;
  if (count <= 0 || area.isEmpty()) return rects;
  // The fewest cascades whose steps down leave the last window its least height.
  int cascades = count;
  for (int m = 1; m <= count; ++m) {
    const int perCascade = (count + m - 1) / m;
    if ((perCascade - 1) * step + least.height() <= area.height()) {
      cascades = m;
      break;
    }
  }
  const int perCascade = (count + cascades - 1) / cascades;
  const int columnWidth = area.width() / cascades;
  const int downs = perCascade - 1;
  // Steps down keep every title bar in view; steps right shrink to leave the least width.
  const int stepDown = downs > 0 ? std::min(step, std::max(0, area.height() - 1) / downs) : 0;
  const int stepRight = downs > 0 ? std::clamp((columnWidth - least.width()) / downs, 0, step) : 0;
  const QSize size(std::max(1, std::min(preferred.width(), columnWidth - downs * stepRight)),
                   std::max(1, std::min(preferred.height(), area.height() - downs * stepDown)));
  for (int i = 0; i < count; ++i) {
    const int cascade = i / perCascade;
    const int inCascade = i % perCascade;
    rects.emplace_back(QPoint(area.left() + cascade * columnWidth + inCascade * stepRight,
                              area.top() + inCascade * stepDown),
                       size);
  }
  return rects;
}

QRect FitOnScreen(const QRect& saved, const QRect& available) {
  // The size is limited first, which keeps the upper bounds of the position clamps from falling
  // below the lower ones.
  const int width = std::clamp(saved.width(), 1, std::max(1, available.width()));
  const int height = std::clamp(saved.height(), 1, std::max(1, available.height()));
  const int left = std::clamp(saved.left(), available.left(), available.right() + 1 - width);
  const int top = std::clamp(saved.top(), available.top(), available.bottom() + 1 - height);
  return {left, top, width, height};
}

}  // namespace quelby
