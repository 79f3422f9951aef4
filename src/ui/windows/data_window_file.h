// Window definition files (*.qpf): one data window's poll definition, geometry, aliases, cell
// colours, threshold rules and column widths, in the INI format of the settings file.
#pragma once

#include <QString>

namespace quelby {

class DataWindow;

inline constexpr char WindowFileFilter[] = "Plovane file (*.qpf)";
inline constexpr char WindowFileSuffix[] = "qpf";

// Writes `window` to `path` key by key (keys the file already has are replaced where they stand,
// others are kept), then sets its FileName. Throws IniWriteError at the first refused write;
// FileName is then unchanged.
void SaveWindowFile(DataWindow& window, const QString& path);

// Fills a freshly created window from `path`, then sets its FileName. `registerNumbers` is the
// addressing convention the window's address edit follows. A missing or unreadable file reads as
// all defaults. Throws ConversionError when a definition or window key is not an integer; what
// was read so far stays and FileName stays empty.
void LoadWindowFile(DataWindow& window, const QString& path, bool registerNumbers);

// A text read from a window or window set file: UTF-8 when it is valid UTF-8, otherwise the
// Windows-1252 bytes the Windows version wrote.
QString DecodeFileText(const std::string& bytes);

}  // namespace quelby
