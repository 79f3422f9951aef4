/*
 * Shows a critical message box and returns once the user has closed it.
 */
#include "ui/common/standard_error.h"

#include <QApplication>
#include <QMessageBox>

namespace quelby {

void ShowStandardError(QWidget* parent, const QString& message) {
  QMessageBox::critical(parent, QApplication::applicationName(), message);
}

}  // namespace quelby
