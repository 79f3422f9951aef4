// The application's standard error box: a conversion that fails in a handler, or a refused
// settings write, ends that handler and shows its message here; the program goes on.
#pragma once

#include <QString>

class QWidget;

namespace quelby {

// A modal error box captioned with the application title, showing `message`.
void ShowStandardError(QWidget* parent, const QString& message);

}  // namespace quelby
