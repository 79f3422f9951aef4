#include "ui/common/digits_only.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace quelby {

// A sign, a hexadecimal prefix or a decimal point is no part of a unit, an address or a length.
void TakeDigitsOnly(QLineEdit* edit) {
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edit));
}

}  // namespace quelby
