/*
 * Moves a dialog so that its frame is centred on the main window's, or leaves it where it is
 * without one.
 */
#include "windows/placement.h"

#include <QWidget>

namespace quelby {

void CenterOver(QWidget* dialog, const QWidget* mainWindow) {
  if (mainWindow == nullptr) return;
  const QRect main = mainWindow->frameGeometry();
  const QRect own = dialog->frameGeometry();
  dialog->move(main.left() + main.width() / 2 - own.width() / 2,
               main.top() + main.height() / 2 - own.height() / 2);
}

}  // namespace quelby
