// The INI text format of the program's files: the settings file, and window and window set
// files. Interchangeable with the Windows version:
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

  // Whether the file has the section, with or without keys.
  bool HasSection(const std::string& section) const;
  // Whether the section has the key (with any value, empty included).
  bool HasKey(const std::string& section, const std::string& key) const;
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
  // Removes the section's header and every line under it; saves like DeleteKey.
  void DeleteSection(const std::string& section);

  // Writes between BeginBatch and CommitBatch change the file once, at CommitBatch (which
  // throws IniWriteError when it cannot): a window file of hundreds of keys is saved in one
  // replacement instead of one per key, and all of it or nothing reaches the disk.
  void BeginBatch();
  void CommitBatch();

 private:
  void Save();
  // Saves and parses a change of the lines (outside a batch); on a failure puts `before` back
  // and throws.
  void SaveChange(const std::vector<std::string>& before);

  std::string path_;
  bool batching_ = false;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelby
