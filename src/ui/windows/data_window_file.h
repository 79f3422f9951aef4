// A data window to and from its window definition file (the format is files/window_file.h).
#pragma once

#include <QString>

namespace quelby {

class DataWindow;

// Writes `window` to `path` (its model, the bounds of its frame, the alias cells as shown, the
// column widths and whether it is maximised), then sets its FileName. Throws IniWriteError when
// the file cannot be written; FileName is then unchanged.
void SaveWindowFile(DataWindow& window, const QString& path);

// Fills a freshly created window from `path`, then sets its FileName. `registerNumbers` is the
// addressing convention the window's address edit follows. Throws ConversionError when a
// definition or window key is not an integer, WindowFileError when the file is refused (cannot
// be read, is no window file, or a definition number is out of its range); what was read so
// far stays and FileName stays empty.
void LoadWindowFile(DataWindow& window, const QString& path, bool registerNumbers);

}  // namespace quelby
