/*
 * Writes through QSaveFile: the bytes go to a temporary file, and commit() puts it in the target's
 * place.
 */
#include "ui/common/whole_file.h"

#include <QSaveFile>

namespace quelby {

QString WriteWholeFile(const QString& path, std::string_view text) {
  QSaveFile file(path);
  const auto size = static_cast<qint64>(text.size());
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), size) != size || !file.commit()) {
    return QString("Unable to write %1: %2").arg(path, file.errorString());
  }
  return {};
}

}  // namespace quelby
