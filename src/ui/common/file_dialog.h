// Showing the file dialogs of the commands.
#pragma once

#include <QString>

class QFileDialog;

namespace quelby {

// Shows `dialog` modally; the path chosen, empty when cancelled.
QString ExecFileDialog(QFileDialog& dialog);

}  // namespace quelby
