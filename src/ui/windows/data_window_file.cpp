#include "ui/windows/data_window_file.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QSignalBlocker>
#include <QStringDecoder>
#include <QTableWidget>
#include <algorithm>
#include <string>

#include "files/settings_file.h"
#include "platform/textconv.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

constexpr char FileOwner[] = "Quelby! Modbus Master Simulator";
constexpr char FileVersion[] = "0.1.2-dev-15.04.2011";
constexpr int32_t DefaultColumnWidth = 100;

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

std::string Key(const char* name, int index) { return name + std::to_string(index); }

std::string Utf8(const QString& text) { return text.toStdString(); }

// Definition and window keys: a missing key reads as "1", anything but an integer stops the load.
int32_t ReadStrict(const IniFile& file, const char* section, const char* key) {
  return StrToInt(file.ReadString(section, key, "1"));
}

// Every other key: a missing, empty or malformed value gives the default.
int32_t ReadLenient(const IniFile& file, const std::string& section, const std::string& key,
                    int32_t defaultValue) {
  return TryStrToInt(file.ReadString(section, key, "")).value_or(defaultValue);
}

int Clamp(int32_t value, int low, int high) { return std::clamp<int32_t>(value, low, high); }

}  // namespace

QString DecodeFileText(const std::string& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  text.clear();
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.append(QChar(byte >= 0x80 && byte <= 0x9F ? Cp1252High[byte - 0x80] : char16_t(byte)));
  }
  return text;
}

void SaveWindowFile(DataWindow& window, const QString& path) {
  IniFile file(path.toStdString());
  file.BeginBatch();
  file.WriteString("General", "FileOwner", FileOwner);
  file.WriteString("General", "FileVersion", FileVersion);

  file.WriteInteger("DataDefinition", "DeviceID", window.DeviceID);
  file.WriteInteger("DataDefinition", "Address", window.Address);
  file.WriteInteger("DataDefinition", "Length", window.Length);
  file.WriteInteger("DataDefinition", "Function", window.Function);

  const QMdiSubWindow* frame = window.Frame();
  const QRect bounds = frame != nullptr ? frame->geometry() : window.geometry();
  file.WriteInteger("Window", "Width", bounds.width());
  file.WriteInteger("Window", "Height", bounds.height());
  file.WriteInteger("Window", "Top", bounds.top());
  file.WriteInteger("Window", "Left", bounds.left());

  const int registers = std::min<int>(window.Length, MaxGridLength);
  QTableWidget* grid = window.grid;
  // The alias cells, not Aliases: what the user typed into the grid is saved.
  for (int i = 0; i < registers; ++i) {
    const QTableWidgetItem* cell = grid->item(GridRow(i), AliasColumn(i));
    file.WriteString("Alias", Key("Alias", i), cell != nullptr ? Utf8(cell->text()) : "");
  }
  for (int i = 0; i < registers; ++i) {
    file.WriteInteger("BgColor", Key("BgColor", i), window.BgColor[ValueColumn(i)][GridRow(i)]);
  }
  for (int i = 0; i < registers; ++i) {
    const CellThreshold& cell = window.Thresholds[ValueColumn(i)][GridRow(i)];
    file.WriteBool("ThresholdEnable", Key("ThresholdEnable", i), cell.ThresholdEnable != 0);
    file.WriteInteger("ThresholdType", Key("ThresholdType", i), cell.ThresholdType);
    file.WriteInteger("Threshold1", Key("ThresholdL", i), cell.ThresholdL);
    file.WriteInteger("Threshold2", Key("ThresholdH", i), cell.ThresholdH);
    file.WriteInteger("ColorL", Key("ColorL", i), cell.ColorL);
    file.WriteInteger("ColorH", Key("ColorH", i), cell.ColorH);
  }

  file.WriteInteger("Column count", "Column count", grid->columnCount());
  for (int k = 0; k < grid->columnCount(); ++k) {
    file.WriteInteger("Column size", Key("Column", k), grid->columnWidth(k));
  }
  file.WriteInteger("Window state", "State", frame != nullptr && frame->isMaximized() ? 1 : 0);
  file.CommitBatch();

  window.FileName = path.toStdString();
}

void LoadWindowFile(DataWindow& window, const QString& path, bool registerNumbers) {
  const IniFile file(path.toStdString());

  // The window is not yet committed to the table: the polling thread cannot see it, so its
  // definition is written without the table's lock.
  window.DeviceID = static_cast<uint8_t>(ReadStrict(file, "DataDefinition", "DeviceID"));
  window.Address = static_cast<uint16_t>(ReadStrict(file, "DataDefinition", "Address"));
  window.Length = static_cast<uint16_t>(ReadStrict(file, "DataDefinition", "Length"));
  window.Function = static_cast<uint8_t>(ReadStrict(file, "DataDefinition", "Function"));

  // Through the edits' handlers, which map each text back to the same value.
  window.deviceIdEdit->setText(QString::number(window.DeviceID));
  window.addressEdit->setText(QString::number(window.Address + (registerNumbers ? 1 : 0)));
  window.lengthEdit->setText(QString::number(window.Length));

  QMdiSubWindow* frame = window.Frame();
  QWidget* outer = frame != nullptr ? static_cast<QWidget*>(frame) : &window;
  const int width = Clamp(ReadStrict(file, "Window", "Width"), 0, MaxExtent);
  outer->resize(width, outer->height());
  const int height = Clamp(ReadStrict(file, "Window", "Height"), 0, MaxExtent);
  outer->resize(outer->width(), height);
  const int top = Clamp(ReadStrict(file, "Window", "Top"), -MaxExtent, MaxExtent);
  outer->move(outer->x(), top);
  const int left = Clamp(ReadStrict(file, "Window", "Left"), -MaxExtent, MaxExtent);
  outer->move(left, outer->y());

  {
    // Function stays as read, also when it names no item.
    const QSignalBlocker blocker(window.functionCombo);
    const bool known = window.Function >= 1 && window.Function <= 4;
    window.functionCombo->setCurrentIndex(known ? window.Function - 1 : -1);
  }
  if (window.Function == 3 || window.Function == 4) window.EnableDisplayFormats();

  const int registers = std::min<int>(window.Length, MaxGridLength);
  for (int i = 0; i < registers; ++i) {
    window.Aliases[i] = Utf8(DecodeFileText(file.ReadString("Alias", Key("Alias", i), "")));
  }
  for (int i = 0; i < registers; ++i) {
    window.BgColor[ValueColumn(i)][GridRow(i)] =
        ReadLenient(file, "BgColor", Key("BgColor", i), White);
  }
  for (int i = 0; i < registers; ++i) {
    CellThreshold& cell = window.Thresholds[ValueColumn(i)][GridRow(i)];
    cell.ThresholdEnable = ReadLenient(file, "ThresholdEnable", Key("ThresholdEnable", i), 0) != 0;
    cell.ThresholdType = ReadLenient(file, "ThresholdType", Key("ThresholdType", i), 0);
    cell.ThresholdL = ReadLenient(file, "Threshold1", Key("ThresholdL", i), 0);
    cell.ThresholdH = ReadLenient(file, "Threshold2", Key("ThresholdH", i), 0);
    cell.ColorL = ReadLenient(file, "ColorL", Key("ColorL", i), White);
    cell.ColorH = ReadLenient(file, "ColorH", Key("ColorH", i), White);
  }

  window.RebuildGrid();
  QTableWidget* grid = window.grid;
  for (int k = 0; k < grid->columnCount(); ++k) {
    const int32_t columnWidth =
        ReadLenient(file, "Column size", Key("Column", k), DefaultColumnWidth);
    grid->setColumnWidth(k, Clamp(columnWidth, 0, MaxExtent));
  }

  if (ReadLenient(file, "Window state", "State", 0) == 1 && frame != nullptr) {
    frame->showMaximized();
  }
  window.FileName = path.toStdString();
  window.update();
}

}  // namespace quelby
