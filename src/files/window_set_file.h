// Window set files (*.qps): the paths of the window definition files that were open, in section
// "Scene" as File0, File1, ... and their number NumOfFiles, in the INI format of the settings
// file.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "files/settings_file.h"

namespace quelby {

inline constexpr char WindowSetFileFilter[] = "Plovane Scene (*.qps)";
inline constexpr char WindowSetFileSuffix[] = "qps";

// Writes File0.. and then NumOfFiles into `path`, each key saved as it is written. The file is
// not emptied first: its other keys, and File keys beyond the new count, keep their values.
// Throws IniWriteError at the first refused write; the keys written before it stay.
void WriteWindowSet(const std::string& path, const std::vector<std::string>& windowFiles);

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

 private:
  IniFile file_;
};

}  // namespace quelby
