// The INI files of the program: the settings file "QuPlovane.ini" (beside the executable, or in
// the user's config folder for an installed program), and the same format for window and window
// set files. Interchangeable with the Windows version:
// LF and CRLF line ends are read, CRLF is written; section and key names are matched without
// regard to case; a written key is replaced where it stands, a new key goes to the end of its
// section, a new section to the end of the file; keys the program does not know are kept.
// Booleans are written "1" and "0". No Qt.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelby {

// A refused write; what() is "Unable to write to <path>".
class IniWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the settings file is: SettingsFileIn for the running executable's folder, whether this
// user may write to it, $XDG_CONFIG_HOME and the home folder.
std::string SettingsFilePath();

// "QuPlovane.ini" beside the executable, in `executableFolder`, as the Windows version keeps it,
// when `folderWritable` and the folder is not one of the system's (/usr/..., /bin, /sbin: an
// installed program, which root could write beside). Otherwise in the user's config folder:
// `xdgConfigHome`/quelby/, where that is an absolute path (the XDG rule: anything else is
// ignored), else `home`/.config/quelby/. Without a home either, beside the executable after all.
std::string SettingsFileIn(const std::string& executableFolder, bool folderWritable,
                           const std::string& xdgConfigHome, const std::string& home);

// Makes the folder of `settingsPath` (and the ones above it) where it is missing, readable by
// the user alone, so that the first save can create the file. False when that fails.
bool MakeSettingsFolder(const std::string& settingsPath);

// One INI file, opened for one operation: the constructor reads it (a missing or unreadable file
// reads as empty) and every write saves it at once, by writing a temporary file beside it and
// renaming it over, so a crash never leaves half a file.
class IniFile {
 public:
  explicit IniFile(std::string path);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::string& Path() const { return path_; }

  // A missing section or key gives the default.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // The integer conversion of the value (a missing key converts the default text); throws
  // ConversionError for a value that is not an integer.
  int32_t ReadInteger(const std::string& section, const std::string& key,
                      const std::string& defaultValue) const;
  // The integer conversion, non-zero meaning true; the default when the key is missing or its
  // value is not an integer.
  bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

  // Write and save; throw IniWriteError when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteBool(const std::string& section, const std::string& key, bool value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);
  // Removes every line of the key in the section, and saves when there was one; throws
  // IniWriteError like the writes.
  void DeleteKey(const std::string& section, const std::string& key);

  // Writes between BeginBatch and CommitBatch change the file once, at CommitBatch (which
  // throws IniWriteError when it cannot): a window file of hundreds of keys is saved in one
  // replacement instead of one per key, and all of it or nothing reaches the disk.
  void BeginBatch();
  void CommitBatch();

 private:
  void Save();

  std::string path_;
  bool batching_ = false;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// File > Recent files: the window and set files last opened or saved, the most recent first,
// kept in the settings file's section "RecentFiles" as File1 to File8 (empty keys past the end).
inline constexpr int RecentFilesLimit = 8;
std::vector<std::string> ReadRecentFiles(const IniFile& settings);
// Throws IniWriteError; the keys change all together or not at all.
void WriteRecentFiles(IniFile& settings, const std::vector<std::string>& files);
// `files` with `path` in front and nowhere else, cut to RecentFilesLimit.
std::vector<std::string> WithRecentFile(std::vector<std::string> files, const std::string& path);

}  // namespace quelby
