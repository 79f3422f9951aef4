// Paints the non-fixed cells of a data window's grid: the cell's fixed or threshold colour over
// the whole cell, the text in black or white (whichever reads on that colour), faded while the
// window's polls fail. A value cell without a polled value, or one of the further registers of a
// value of a number type, has nothing to compare with a threshold and shows its fixed
// background. Runs for every visible cell on every repaint, so it only looks up tables.
#pragma once

#include <QDateTime>
#include <QStyledItemDelegate>

#include "workspace/window_document.h"

namespace quelby {

// Black or white, whichever has the larger contrast with `background` by the relative luminance
// of WCAG 2: the grid's colours keep their meaning in a dark palette, and their text stays
// readable (white on a dark palette's base, black on the white default of a value cell).
QColor TextColourOn(const QColor& background);

class CellPainter : public QStyledItemDelegate {
 public:
  // `model` and `lastGoodPoll` (when the values shown were polled) belong to the window whose
  // grid this paints, and outlive the painter.
  CellPainter(const WindowDocument& model, const QDateTime& lastGoodPoll, QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // A value cell tells when its value was polled.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  bool HasValue(int column, int row) const;

  const WindowDocument& model_;
  const QDateTime& lastGoodPoll_;
};

}  // namespace quelby
