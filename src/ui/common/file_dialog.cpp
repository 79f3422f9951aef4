#include "ui/common/file_dialog.h"

#include <QFileDialog>

namespace quelby {

QString ExecFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles().value(0);
}

}  // namespace quelby
