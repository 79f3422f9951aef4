// Window definition files (*.qpf): one data window's poll definition, geometry, aliases, cell
// colours, threshold rules and column widths, in the INI format of the settings file. The model
// holds most of it; WindowView carries what only the window's widgets know.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/settings_file.h"
#include "platform/textconv.h"
#include "workspace/window_document.h"

namespace quelby {

inline constexpr char WindowFileFilter[] = "Plovane file (*.qpf)";
inline constexpr char WindowFileSuffix[] = "qpf";

// A file refused as a window: unreadable, without a [DataDefinition] section, or with a
// definition number outside its range. A ConversionError, so that it stops a load as a number
// that is not an integer does.
class WindowFileError : public ConversionError {
 public:
  using ConversionError::ConversionError;
};

// The window's "ASCII display" box: whether it is enabled, and the characters chosen in it
// (kept while it is disabled). Chars is OneChar, TwoChar or TwoCharSwapped.
struct AsciiOption {
  bool Enabled = false;
  AsciiMode Chars = AsciiMode::OneChar;
  // What the values are shown with.
  AsciiMode Shown() const { return Enabled ? Chars : AsciiMode::Off; }
  friend bool operator==(const AsciiOption&, const AsciiOption&) = default;
};

// What a window file keeps of a data window beside its model.
struct WindowView {
  // The window's outer bounds within the main window's client area.
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool Maximized = false;
  // The text of register i's alias cell as the grid shows it, typing included; missing entries
  // are empty.
  std::vector<std::string> AliasTexts;
  // The width of every grid column, column 0 included.
  std::vector<int32_t> ColumnWidths;
  // The name of the connection that polls the window, kept in a section of its own
  // ("Connection", key "Name"); empty: none written, and a key left from an earlier save removed.
  std::string ConnectionName;
  AsciiOption Ascii;
};

// Writes the window to `path` in one replacement (keys the file already has are replaced where
// they stand, others are kept), then sets model.FileName. A window showing a number type in a
// byte order gets `NumberFormat` in `Window`; one in a display format has none, as the file of
// the eight display formats never had one (a key left from an earlier save is removed). The
// display format and the ASCII option go to a section of their own, "Display" (keys `Format`,
// `ASCII` and `Chars`), which a reader of the older files skips; each only when it is not what
// a file without it reads as (Decimal, ASCII off, 1 char), so a window in the defaults writes
// the older file exactly. A window that writes single registers with function 16 gets
// `SingleRegisterFunction=16` in a section "Write" (none for 6). Throws IniWriteError when the file
// cannot be written; FileName is then unchanged.
void WriteWindowFile(const std::string& path, WindowDocument& model, const WindowView& view);

// The window's bounds, in the order they are read and applied.
enum class WindowBound { Width, Height, Top, Left };

// Reads a window file in the order a load applies it, so that each step can be applied before
// the next is read. The definition and the bounds are converted strictly (a missing key reads as
// "1"): ConversionError at the first that is not an integer stops the load there. Every other
// key that is missing or not an integer gives its default.
class WindowFileReader {
 public:
  explicit WindowFileReader(const std::string& path);

  // DeviceID, Address, Length and Function into `model`, each checked as it is read: those
  // before a failing key stay. A window only reads, so Function takes 1 to 4; DeviceID takes 0
  // to 255 (0 is refused by the poll, as typed), Address 0 to 65535 and Length 1 to the
  // function's limit (2000 bits, 125 registers). Throws WindowFileError for a file that cannot
  // be read, one without a [DataDefinition] section and a number out of its range, naming the
  // file, the key and the range; ConversionError for one that is not an integer.
  void ReadDefinition(WindowDocument& model) const;
  // One bound, clamped to what a window system can place.
  int32_t ReadBound(WindowBound bound) const;
  // Aliases, fixed backgrounds and threshold rules of the registers below both model.Length
  // and MaxGridLength.
  void ReadCells(WindowDocument& model) const;
  // The width of grid column `column` (100 when missing).
  int32_t ReadColumnWidth(int column) const;
  bool ReadMaximized() const;
  // The number type and byte order the window shows its values in (`NumberFormat` of `Window`,
  // e.g. "int32 CDAB"); nothing when the key is missing or names no format, and the window then
  // shows what a file without it shows.
  std::optional<NumberFormat> ReadNumberFormat() const;
  // The format of a register window: the number type where there is one, else the display
  // format (Decimal when missing or unknown).
  WindowFormat ReadFormat() const;
  // The ASCII option (off, 1 char when missing or unknown).
  AsciiOption ReadAscii() const;
  // The function of a one-register write: 16 when the file says so, else 6 (a file without the
  // key, as every older one is).
  uint8_t ReadSingleRegisterFunction() const;
  // The name of the window's connection; nothing when the file names none (the first then
  // polls it).
  std::optional<std::string> ReadConnectionName() const;

  const std::string& Path() const { return file_.Path(); }

 private:
  IniFile file_;
};

// Why `path` cannot be read as a file (a folder, missing, no permission); empty when it can.
std::string UnreadableReason(const std::string& path);

// A text read from a window or window set file: UTF-8 when it is valid UTF-8, otherwise the
// Windows-1252 bytes the Windows version wrote.
QString DecodeFileText(const std::string& bytes);

}  // namespace quelby
