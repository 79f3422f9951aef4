#include "files/window_file.h"

#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/textconv.h"
#include "protocol/codec.h"

namespace quelby {

namespace {

constexpr char FileOwner[] = "Quelby! Modbus Master Simulator";
constexpr char FileVersion[] = "0.1.2-dev-15.04.2011";
constexpr int32_t DefaultColumnWidth = 100;
constexpr char NumberFormatKey[] = "NumberFormat";
constexpr char ConnectionSection[] = "Connection";
constexpr char DisplaySection[] = "Display";
// How the window writes; also skipped by a reader of the older files.
constexpr char WriteSection[] = "Write";
constexpr char SingleRegisterKey[] = "SingleRegisterFunction";
constexpr char Definition[] = "DataDefinition";

// The characters of the ASCII option as the files (and the command line's --chars) name them.
struct CharsName {
  AsciiMode mode;
  const char* name;
};
constexpr CharsName AsciiChars[] = {
    {AsciiMode::OneChar, "1"}, {AsciiMode::TwoChar, "2"}, {AsciiMode::TwoCharSwapped, "2sw"}};

// Geometry beyond what a window system can place (16-bit coordinates) is clamped, so that a
// hostile file cannot make the toolkit lay out a window millions of pixels wide.
constexpr int MaxExtent = 32767;

// Windows-1252 code points of the bytes 0x80 to 0x9F; the five undefined bytes map to the C1
// controls of the same value, as Windows does.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Indexes count from 0 and are not padded, so the first register's alias is "Alias0".
std::string Key(const char* name, int index) { return name + std::to_string(index); }

// Definition and window keys: a missing key reads as "1", anything but an integer stops the load.
int32_t ReadStrict(const IniFile& file, const char* section, const char* key) {
  // StrToInt throws on text that is no integer, and nothing here catches it, so the error reaches
  // whoever is loading the window.
  return StrToInt(file.ReadString(section, key, "1"));
}

// Every other key: a missing, empty or malformed value gives the default.
int32_t ReadLenient(const IniFile& file, const std::string& section, const std::string& key,
                    int32_t defaultValue) {
  // The empty fallback is no integer either, so a missing key takes the same way to `defaultValue`
  // as a malformed one.
  return TryStrToInt(file.ReadString(section, key, "")).value_or(defaultValue);
}

int32_t Clamp(int32_t value, int low, int high) { return std::clamp<int32_t>(value, low, high); }

// "'70000' is out of range: Address in w.qpf takes 0 to 65535", as a typed write is refused.
[[noreturn]] void RefuseRange(const IniFile& file, const std::string& text, const char* key,
                              int32_t low, int32_t high, const std::string& note = {}) {
  throw WindowFileError("'" + text + "' is out of range: " + key + " in " + file.Path() +
                        " takes " + std::to_string(low) + " to " + std::to_string(high) + note);
}

// A definition key, strictly converted and then checked: a number outside its range is refused
// rather than cut to the field, which would poll another unit, address or function.
int32_t ReadChecked(const IniFile& file, const char* key, int32_t low, int32_t high) {
  const std::string text = file.ReadString(Definition, key, "1");
  const int32_t value = StrToInt(text);
  if (value < low || value > high) RefuseRange(file, text, key, low, high);
  return value;
}

// A key that only this program writes: removed when it says what a file without it says, so
// that a window in the defaults gives the older file.
void WriteUnlessDefault(IniFile& file, const char* key, const std::string& value,
                        const std::string& defaultValue) {
  if (value != defaultValue) {
    file.WriteString(DisplaySection, key, value);
  } else {
    file.DeleteKey(DisplaySection, key);
  }
}

const char* CharsNameOf(AsciiMode mode) {
  for (const CharsName& chars : AsciiChars) {
    if (chars.mode == mode) return chars.name;
  }
  return AsciiChars[0].name;
}

}  // namespace

std::string UnreadableReason(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::strerror(EISDIR);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::strerror(errno);
  std::fclose(file);
  return {};
}

QString DecodeFileText(const std::string& bytes) {
  // Stateless: a text that ends inside a UTF-8 sequence is an error, not a sequence to be
  // continued (which would drop its last character).
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder does its work when its result is converted to the QString, so hasError() means
  // something only after this line.
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  // One invalid sequence makes the whole text Windows-1252, and the partly decoded text is
  // dropped. The bytes "caf" and 0xE9 are not valid UTF-8, so they are read again as "café".
  text.clear();
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (const char c : bytes) {
    // Plain char may be signed. Without the cast a byte such as 0x80 could be negative, miss the
    // range test and never reach the table, where it is entry 0, the euro sign.
    const auto byte = static_cast<unsigned char>(c);
    text.append(QChar(byte >= 0x80 && byte <= 0x9F ? Cp1252High[byte - 0x80] : char16_t(byte)));
  }
  return text;
}

void WriteWindowFile(const std::string& path, WindowDocument& model, const WindowView& view) {
  IniFile file(path);
  file.BeginBatch();
  file.WriteString("General", "FileOwner", FileOwner);
  file.WriteString("General", "FileVersion", FileVersion);

  file.WriteInteger("DataDefinition", "DeviceID", model.DeviceID);
  file.WriteInteger("DataDefinition", "Address", model.Address);
  file.WriteInteger("DataDefinition", "Length", model.Length);
  file.WriteInteger("DataDefinition", "Function", model.Function);

  file.WriteInteger("Window", "Width", view.Width);
  file.WriteInteger("Window", "Height", view.Height);
  file.WriteInteger("Window", "Top", view.Top);
  file.WriteInteger("Window", "Left", view.Left);
  if (const std::optional<NumberFormat>& number = model.ValueFormat.Number) {
    file.WriteString("Window", NumberFormatKey, NumberFormatName(*number));
  } else {
    file.DeleteKey("Window", NumberFormatKey);
  }

  const int registers = std::min<int>(model.Length, MaxGridLength);
  // The alias cells, not Aliases: what the user typed into the grid is saved.
  for (int i = 0; i < registers; ++i) {
    const bool shown = i < static_cast<int>(view.AliasTexts.size());
    file.WriteString("Alias", Key("Alias", i), shown ? view.AliasTexts[i] : std::string());
  }
  for (int i = 0; i < registers; ++i) {
    file.WriteInteger("BgColor", Key("BgColor", i), model.BgColor[ValueColumn(i)][GridRow(i)]);
  }
  for (int i = 0; i < registers; ++i) {
    const CellThreshold& cell = model.Thresholds[ValueColumn(i)][GridRow(i)];
    file.WriteBool("ThresholdEnable", Key("ThresholdEnable", i), cell.ThresholdEnable != 0);
    file.WriteInteger("ThresholdType", Key("ThresholdType", i), cell.ThresholdType);
    file.WriteInteger("Threshold1", Key("ThresholdL", i), cell.ThresholdL);
    file.WriteInteger("Threshold2", Key("ThresholdH", i), cell.ThresholdH);
    file.WriteInteger("ColorL", Key("ColorL", i), cell.ColorL);
    file.WriteInteger("ColorH", Key("ColorH", i), cell.ColorH);
  }

  const auto columns = static_cast<int>(view.ColumnWidths.size());
  file.WriteInteger("Column count", "Column count", columns);
  for (int k = 0; k < columns; ++k) {
    file.WriteInteger("Column size", Key("Column", k), view.ColumnWidths[k]);
  }
  file.WriteInteger("Window state", "State", view.Maximized ? 1 : 0);
  if (!view.ConnectionName.empty()) {
    file.WriteString(ConnectionSection, "Name", view.ConnectionName);
  } else {
    file.DeleteKey(ConnectionSection, "Name");
  }
  WriteUnlessDefault(file, "Format", DisplayFormatName(model.ValueFormat.Display),
                     DisplayFormatName(DisplayFormat::Decimal));
  WriteUnlessDefault(file, "ASCII", view.Ascii.Enabled ? "1" : "0", "0");
  WriteUnlessDefault(file, "Chars", CharsNameOf(view.Ascii.Chars), CharsNameOf(AsciiMode::OneChar));
  // The section holds this key alone: without it, the older file exactly.
  if (model.SingleRegisterFunction == 16) {
    file.WriteString(WriteSection, SingleRegisterKey, "16");
  } else {
    file.DeleteSection(WriteSection);
  }
  file.CommitBatch();

  model.FileName = path;
}

WindowFileReader::WindowFileReader(const std::string& path) : file_(path) {}

void WindowFileReader::ReadDefinition(WindowDocument& model) const {
  if (!file_.HasSection(Definition)) {
    // Anything else would poll coil 1 of unit 1 for a file that is no window at all.
    if (Path().empty()) throw WindowFileError("no window file is named");
    if (const std::string reason = UnreadableReason(Path()); !reason.empty()) {
      throw WindowFileError("Cannot open " + Path() + ": " + reason);
    }
    throw WindowFileError(Path() + " is not a window file: it has no [DataDefinition] section");
  }
  model.DeviceID = static_cast<uint8_t>(ReadChecked(file_, "DeviceID", 0, 255));
  model.Address = static_cast<uint16_t>(ReadChecked(file_, "Address", 0, 65535));
  // The function decides the limit of the length read before it: checked in the file's order,
  // assigned together.
  const int32_t length = ReadChecked(file_, "Length", 1, MaxReadBits);
  const auto function = static_cast<uint8_t>(ReadChecked(file_, "Function", 1, 4));
  const uint16_t limit = function <= 2 ? MaxReadBits : MaxReadRegisters;
  if (length > limit) {
    RefuseRange(file_, file_.ReadString(Definition, "Length", "1"), "Length", 1, limit,
                " for Function " + std::to_string(function));
  }
  model.Length = static_cast<uint16_t>(length);
  model.Function = function;
}

// Sizes are held to 0 and above, while positions may be negative, since a window can lie partly
// outside its parent's area. A stored -40000 becomes 0 as Width but -32767 as Left.
int32_t WindowFileReader::ReadBound(WindowBound bound) const {
  switch (bound) {
    case WindowBound::Width:
      return Clamp(ReadStrict(file_, "Window", "Width"), 0, MaxExtent);
    case WindowBound::Height:
      return Clamp(ReadStrict(file_, "Window", "Height"), 0, MaxExtent);
    case WindowBound::Top:
      return Clamp(ReadStrict(file_, "Window", "Top"), -MaxExtent, MaxExtent);
    case WindowBound::Left:
      return Clamp(ReadStrict(file_, "Window", "Left"), -MaxExtent, MaxExtent);
  }
  // Only a value outside the four enumerators gets here.
  return 0;
}

void WindowFileReader::ReadCells(WindowDocument& model) const {
  const int registers = std::min<int>(model.Length, MaxGridLength);
  for (int i = 0; i < registers; ++i) {
    model.Aliases[i] = DecodeFileText(file_.ReadString("Alias", Key("Alias", i), "")).toStdString();
  }
  for (int i = 0; i < registers; ++i) {
    model.BgColor[ValueColumn(i)][GridRow(i)] =
        ReadLenient(file_, "BgColor", Key("BgColor", i), White);
  }
  for (int i = 0; i < registers; ++i) {
    CellThreshold& cell = model.Thresholds[ValueColumn(i)][GridRow(i)];
    cell.ThresholdEnable = ReadLenient(file_, "ThresholdEnable", Key("ThresholdEnable", i), 0) != 0;
    cell.ThresholdType = ReadLenient(file_, "ThresholdType", Key("ThresholdType", i), 0);
    cell.ThresholdL = ReadLenient(file_, "Threshold1", Key("ThresholdL", i), 0);
    cell.ThresholdH = ReadLenient(file_, "Threshold2", Key("ThresholdH", i), 0);
    cell.ColorL = ReadLenient(file_, "ColorL", Key("ColorL", i), White);
    cell.ColorH = ReadLenient(file_, "ColorH", Key("ColorH", i), White);
  }
}

int32_t WindowFileReader::ReadColumnWidth(int column) const {
  // The default of 100 covers a missing or malformed width, while a negative one is an integer and
  // is clamped to 0.
  return Clamp(ReadLenient(file_, "Column size", Key("Column", column), DefaultColumnWidth), 0,
               MaxExtent);
}

bool WindowFileReader::ReadMaximized() const {
  // Only 1 means maximized; a missing key and any other number give a normal window.
  return ReadLenient(file_, "Window state", "State", 0) == 1;
}

std::optional<NumberFormat> WindowFileReader::ReadNumberFormat() const {
  return ParseNumberFormat(file_.ReadString("Window", NumberFormatKey, ""));
}

WindowFormat WindowFileReader::ReadFormat() const {
  WindowFormat format;
  format.Number = ReadNumberFormat();
  if (!format.Number) {
    format.Display = ParseDisplayFormat(file_.ReadString(DisplaySection, "Format", ""))
                         .value_or(DisplayFormat::Decimal);
  }
  return format;
}

AsciiOption WindowFileReader::ReadAscii() const {
  AsciiOption ascii;
  ascii.Enabled = ReadLenient(file_, DisplaySection, "ASCII", 0) != 0;
  const std::string chars = file_.ReadString(DisplaySection, "Chars", "");
  for (const CharsName& known : AsciiChars) {
    if (chars == known.name) ascii.Chars = known.mode;
  }
  return ascii;
}

uint8_t WindowFileReader::ReadSingleRegisterFunction() const {
  return ReadLenient(file_, WriteSection, SingleRegisterKey, 6) == 16 ? 16 : 6;
}

std::optional<std::string> WindowFileReader::ReadConnectionName() const {
  std::string name = file_.ReadString(ConnectionSection, "Name", "");
  // An empty value counts as no name at all, so callers never receive an empty string to look up.
  if (name.empty()) return std::nullopt;
  return DecodeFileText(name).toStdString();
}

}  // namespace quelby
