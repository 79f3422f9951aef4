/*
 * Narrows the default QLocale's decimal point to one byte: ',' stays ',', while the Arabic U+066B
 * becomes '.'.
 */
#include "ui/common/decimal_separator.h"

#include <QLocale>
#include <QString>

namespace quelby {

char DecimalSeparator() {
  const QString point = QLocale().decimalPoint();
  return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode())
                                                        : '.';
}

}  // namespace quelby
