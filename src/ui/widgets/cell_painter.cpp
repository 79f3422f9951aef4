#include "ui/widgets/cell_painter.h"

#include <QBrush>
#include <QPainter>

#include "ui/widgets/string_grid.h"

namespace quelby {

namespace {

// A selected cell's colour: its own, with as much of the highlight again.
QColor Tinted(const QColor& colour, const QColor& highlight) {
  constexpr float kHighlight = 0.5f;
  const auto mix = [](float a, float b) { return a * (1 - kHighlight) + b * kHighlight; };
  return QColor::fromRgbF(mix(colour.redF(), highlight.redF()),
                          mix(colour.greenF(), highlight.greenF()),
                          mix(colour.blueF(), highlight.blueF()));
}

}  // namespace

CellPainter::CellPainter(QObject* parent) : QStyledItemDelegate(parent) {}

void CellPainter::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
  if (StringGrid::IsFixedCell(index.column(), index.row())) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const bool selected = option.state & QStyle::State_Selected;
  const QVariant background = index.data(Qt::BackgroundRole);
  QColor colour;
  QColor ink;
  if (!background.isValid()) {
    // No colour of its own (a threshold of unknown type): the view's.
    colour = option.palette.color(selected ? QPalette::Highlight : QPalette::Base);
  } else if (selected) {
    colour = Tinted(background.value<QBrush>().color(), option.palette.color(QPalette::Highlight));
  } else {
    colour = background.value<QBrush>().color();
    ink = index.data(Qt::ForegroundRole).value<QColor>();
  }
  if (!ink.isValid()) {
    ink = index.data(WindowGridModel::StaleRole).toBool() ? StaleTextColour(colour)
                                                          : TextColourOn(colour);
  }
  painter->fillRect(option.rect, colour);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty()) return;
  painter->save();
  painter->setPen(ink);
  painter->setFont(option.font);
  painter->drawText(option.rect.adjusted(2, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, text);
  painter->restore();
}

}  // namespace quelby
