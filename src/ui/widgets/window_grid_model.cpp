#include "ui/widgets/window_grid_model.h"

#include <QBrush>
#include <QDateTime>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>

#include "ui/widgets/colour_box.h"
#include "workspace/cell_colour_model.h"

namespace quelby {

namespace {

// A poll changing more cells tells the views of the whole value area at once: a region of many
// small rectangles costs more to build than one repaint of the grid.
constexpr int kSeparateChanges = 8;

// The sRGB channel in linear light, as the relative luminance of WCAG 2 takes it.
double Linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

QString LastGoodPollText(std::chrono::system_clock::time_point time) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  const bool today = when.date() == QDate::currentDate();
  return QStringLiteral("Last good poll ") +
         when.toString(today ? QStringLiteral("HH:mm:ss.zzz")
                             : QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

bool IsFixed(int column, int row) { return column == 0 || row == 0; }

}  // namespace

QColor TextColourOn(const QColor& background) {
  const QColor rgb = background.toRgb();
  const double luminance =
      0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) + 0.0722 * Linear(rgb.blueF());
  // Contrast ratios (L1 + 0.05) / (L2 + 0.05) against black (L 0) and white (L 1).
  const double withBlack = (luminance + 0.05) / 0.05;
  const double withWhite = 1.05 / (luminance + 0.05);
  return withBlack >= withWhite ? QColor(Qt::black) : QColor(Qt::white);
}

QColor StaleTextColour(const QColor& background) {
  constexpr double kept = 0.45;  // of the background; the rest is the text's own colour
  const QColor text = TextColourOn(background);
  const auto mix = [](double a, double b) { return static_cast<float>(a * (1 - kept) + b * kept); };
  return QColor::fromRgbF(mix(text.redF(), background.redF()),
                          mix(text.greenF(), background.greenF()),
                          mix(text.blueF(), background.blueF()));
}

WindowGridModel::WindowGridModel(WindowDocument& document, QObject* parent)
    : QAbstractTableModel(parent), document_(document) {}

int WindowGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : Rows;
}

int WindowGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns_;
}

Qt::ItemFlags WindowGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  if (IsFixed(index.column(), index.row())) return Qt::ItemIsEnabled;
  // The write dialogs change a value; an alias takes typing.
  if (PositionOfCell(index.column(), index.row()) >= 0)
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

QVariant WindowGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int column = index.column();
  const int row = index.row();
  if (IsFixed(column, row)) {
    switch (role) {
      case Qt::DisplayRole:
        if (row == 0)
          return column < static_cast<int>(headers_.size()) ? headers_[column] : QString();
        return rowLabels_[row - 1];
      case Qt::BackgroundRole:
        return palette_.button();
      default:
        return {};
    }
  }
  const int position = PositionOfCell(column, row);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      if (position >= 0) return shownDisplay_[position];
      return QString::fromStdString(document_.AliasCells[AliasPositionOfCell(column, row)]);
    case Qt::BackgroundRole: {
      const QColor colour = Background(column, row);
      return colour.isValid() ? QVariant(QBrush(colour)) : QVariant();
    }
    case Qt::ForegroundRole: {
      const QColor colour = Background(column, row);
      if (!colour.isValid()) return {};
      return data(index, StaleRole).toBool() ? StaleTextColour(colour) : TextColourOn(colour);
    }
    case StaleRole:
      return HasValue(position) && document_.Stale;
    case Qt::ToolTipRole:
      if (HasValue(position) && document_.ValuesTime)
        return LastGoodPollText(*document_.ValuesTime);
      return {};
    default:
      return {};
  }
}

bool WindowGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || (role != Qt::EditRole && role != Qt::DisplayRole)) return false;
  const int position = AliasPositionOfCell(index.column(), index.row());
  if (position < 0) return false;
  std::string text = value.toString().toStdString();
  std::string& alias = document_.AliasCells[position];
  if (alias == text) return true;
  alias = std::move(text);
  emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
  if (aliasChanged) aliasChanged();
  return true;
}

void WindowGridModel::Relayout(const GridLayout& layout) {
  beginResetModel();
  columns_ = layout.Columns;
  headers_.clear();
  for (const std::string& header : layout.Headers)
    headers_.push_back(QString::fromStdString(header));
  for (std::size_t row = 0; row < rowLabels_.size(); ++row)
    rowLabels_[row] = QString::fromStdString(layout.RowLabels[row]);
  shownText_.fill({});
  shownDisplay_.fill({});
  shownStale_ = false;
  shownPolledCount_ = 0;
  endResetModel();
}

void WindowGridModel::Relabel(const GridLayout& layout) {
  if (layout.Columns != columns_) return;
  for (int column = 0; column < columns_; ++column)
    headers_[column] = QString::fromStdString(layout.Headers[column]);
  for (std::size_t row = 0; row < rowLabels_.size(); ++row)
    rowLabels_[row] = QString::fromStdString(layout.RowLabels[row]);
  if (columns_ == 0) return;
  emit dataChanged(index(0, 0), index(0, columns_ - 1), {Qt::DisplayRole});
  emit dataChanged(index(1, 0), index(Rows - 1, 0), {Qt::DisplayRole});
}

void WindowGridModel::ShowValues(AsciiMode ascii, char separator, bool all) {
  const std::span<const uint16_t> words(document_.RegisterValues.data(),
                                        static_cast<std::size_t>(document_.PolledCount));
  const WindowFormat& format = document_.ValueFormat;
  std::array<uint8_t, ShownPositions> changed;
  int changedCount = 0;
  for (int i = 0; i < ShownPositions && ValueColumn(i) < columns_; ++i) {
    std::string text =
        i < document_.PolledCount
            ? WindowCellText(words, static_cast<std::size_t>(i), format, ascii, separator)
            : std::string();
    if (shownText_[i] == text) continue;
    shownDisplay_[i] = QString::fromStdString(text);
    shownText_[i] = std::move(text);
    changed[changedCount++] = static_cast<uint8_t>(i);
  }
  // Fresh values after stale ones, or values where there were none: every cell looks different.
  all = all || document_.Stale != shownStale_ || document_.PolledCount != shownPolledCount_;
  shownStale_ = document_.Stale;
  shownPolledCount_ = document_.PolledCount;
  if (all || changedCount > kSeparateChanges) {
    ValueAreaChanged();
    return;
  }
  for (int k = 0; k < changedCount; ++k) {
    const QModelIndex cell = index(GridRow(changed[k]), ValueColumn(changed[k]));
    emit dataChanged(cell, cell);
  }
}

void WindowGridModel::ShowColours(int column, int row) {
  const QModelIndex cell = index(row, column);
  if (cell.isValid()) emit dataChanged(cell, cell, {Qt::BackgroundRole, Qt::ForegroundRole});
}

void WindowGridModel::SetPalette(const QPalette& palette) {
  palette_ = palette;
  if (columns_ > 0) emit dataChanged(index(0, 0), index(Rows - 1, columns_ - 1));
}

QColor WindowGridModel::Background(int column, int row) const {
  if (column >= CellColumns || row >= CellRows) return Qt::white;  // Length 100's trailing block
  const ColorCode background = document_.BgColor[column][row];
  const CellThreshold& rule = document_.Thresholds[column][row];
  std::optional<ColorCode> code = background;
  const int position = PositionOfCell(column, row);
  if (position < 0) {
    code = CellColour(rule, background, document_.CellValues[column][row]);
  } else if (HasValue(position)) {
    // The rule compares the value the cell shows in the window's format; a cell of a wider
    // value's other registers has none and keeps its fixed background.
    const std::span<const uint16_t> words(document_.RegisterValues.data(),
                                          static_cast<std::size_t>(document_.PolledCount));
    if (const std::optional<NumberValue> value =
            ThresholdValue(words, static_cast<std::size_t>(position), document_.ValueFormat)) {
      code = CellColour(rule, background, *value);
    }
  }
  return code ? ResolveColour(*code, palette_) : QColor();
}

bool WindowGridModel::HasValue(int position) const {
  return position >= 0 && position < document_.PolledCount;
}

void WindowGridModel::ValueAreaChanged() {
  if (columns_ > 2) emit dataChanged(index(1, 2), index(Rows - 1, columns_ - 1));
}

}  // namespace quelby
