/*
 * Computes window positions and sizes with plain rectangle arithmetic; just CenterOver moves a
 * widget.
 */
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
