#include "ui/widgets/cell_painter.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <cmath>
#include <optional>
#include <span>

#include "ui/widgets/colour_box.h"
#include "ui/widgets/string_grid.h"
#include "workspace/cell_colour_model.h"
#include "workspace/window_format.h"

namespace quelby {

namespace {

QString LastGoodPollText(const QDateTime& time) {
  const bool today = time.date() == QDate::currentDate();
  return QStringLiteral("Last good poll ") +
         time.toString(today ? QStringLiteral("HH:mm:ss.zzz")
                             : QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The sRGB channel in linear light, as the relative luminance of WCAG 2 takes it.
double Linear(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The text faded toward the background: still readable on every fixed or threshold colour,
// but plainly not a live value.
QColor StaleTextColour(const QColor& background) {
  constexpr double kept = 0.45;  // of the background; the rest is the text's own colour
  const QColor text = TextColourOn(background);
  const auto mix = [](double a, double b) { return static_cast<float>(a * (1 - kept) + b * kept); };
  return QColor::fromRgbF(mix(text.redF(), background.redF()),
                          mix(text.greenF(), background.greenF()),
                          mix(text.blueF(), background.blueF()));
}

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

CellPainter::CellPainter(const WindowDocument& model, const QDateTime& lastGoodPoll,
                         QObject* parent)
    : QStyledItemDelegate(parent), model_(model), lastGoodPoll_(lastGoodPoll) {}

void CellPainter::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
  const int column = index.column();
  const int row = index.row();
  if (StringGrid::IsFixedCell(column, row)) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const bool valueCell = PositionOfCell(column, row) >= 0;
  const bool polled = HasValue(column, row);
  QColor colour = Qt::white;  // the trailing block of Length 100 lies beyond the tables
  if (column < CellColumns && row < CellRows) {
    const ColorCode background = model_.BgColor[column][row];
    const CellThreshold& rule = model_.Thresholds[column][row];
    std::optional<ColorCode> code = background;
    if (!valueCell) {
      code = CellColour(rule, background, model_.CellValues[column][row]);
    } else if (polled) {
      // The rule compares the value the cell shows in the window's format; a cell of a wider
      // value's other registers has none and keeps its fixed background.
      const std::span<const uint16_t> words(model_.RegisterValues.data(),
                                            static_cast<std::size_t>(model_.PolledCount));
      if (const std::optional<NumberValue> value = ThresholdValue(
              words, static_cast<std::size_t>(PositionOfCell(column, row)), model_.ValueFormat)) {
        code = CellColour(rule, background, *value);
      }
    }
    if (code) {
      colour = ResolveColour(*code, option.palette);
    } else {
      colour = option.state & QStyle::State_Selected ? option.palette.color(QPalette::Highlight)
                                                     : option.palette.color(QPalette::Base);
    }
  }
  painter->fillRect(option.rect, colour);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty()) return;
  painter->save();
  painter->setPen(polled && model_.Stale ? StaleTextColour(colour) : TextColourOn(colour));
  painter->setFont(option.font);
  painter->drawText(option.rect.adjusted(2, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
  painter->restore();
}

bool CellPainter::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                            const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip || !index.isValid() ||
      !HasValue(index.column(), index.row()) || !lastGoodPoll_.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  QToolTip::showText(event->globalPos(), LastGoodPollText(lastGoodPoll_), view->viewport(),
                     view->visualRect(index));
  return true;
}

bool CellPainter::HasValue(int column, int row) const {
  const int position = PositionOfCell(column, row);
  return position >= 0 && position < model_.PolledCount;
}

}  // namespace quelby
