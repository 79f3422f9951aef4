// Window set files (*.qps): the paths of the window definition files that were open, in section
// "Scene" as File0, File1, ... and their number NumOfFiles, in the INI format of the settings
// file. The charts open with them follow in sections of their own, which a reader that knows only
// the windows passes over: "Charts" with NumOfCharts, and "Chart0", "Chart1", ... each with
// Caption, Span (seconds), NumOfSeries and for each series WindowN (the File index of its
// window) and PositionN (the value's position in that window).
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "files/settings_file.h"

namespace quelby {

inline constexpr char WindowSetFileFilter[] = "Plovane Scene (*.qps)";
inline constexpr char WindowSetFileSuffix[] = "qps";

// A chart of a set: each series a window of the set, by its File index, and a position in it.
struct WindowSetChart {
  std::string Caption;
  int32_t SpanSeconds = 60;
  std::vector<std::pair<int32_t, int32_t>> Series;
  friend bool operator==(const WindowSetChart&, const WindowSetChart&) = default;
};

// Writes File0.. and then NumOfFiles into `path`, then the charts, each key saved as it is
// written. The file is not emptied first: its other keys, and File keys or charts beyond the new
// counts, keep their values. Throws IniWriteError at the first refused write; the keys written
// before it stay.
void WriteWindowSet(const std::string& path, const std::vector<std::string>& windowFiles,
                    const std::vector<WindowSetChart>& charts = {});

// A set as a load reads it, one entry at a time. A missing file reads as an empty set.
class WindowSetReader {
 public:
  explicit WindowSetReader(const std::string& path);

  // NumOfFiles (0 when missing); throws ConversionError when it is not an integer.
  int32_t Count() const;
  // The path of entry `index`; empty when the key is missing. A relative entry is taken from the
  // set's own folder, as the set names the files beside it wherever it is opened from.
  QString WindowFile(int32_t index) const;
  // The start of the message for entry `index` when its window file is refused:
  // "Cannot open File2 (/plant/pump.qpf) of the window set /plant/all.qps: " (without the
  // parentheses for an entry the set lacks).
  std::string EntryFailure(int32_t index) const;
  // The charts, those of an older set (none) and a chart whose keys are not numbers left out:
  // a chart is no reason to refuse the windows.
  std::vector<WindowSetChart> Charts() const;

 private:
  IniFile file_;
};

}  // namespace quelby
