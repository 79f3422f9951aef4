// Paints the non-fixed cells of a data window's grid: the cell's fixed or threshold colour over
// the whole cell, the text in black, faded while the window's polls fail. A value cell without a
// polled value, or one of the further registers of a value of a number type, has nothing to
// compare with a threshold and shows its fixed background. Runs for
// every visible cell on every repaint, so it only looks up tables.
#pragma once

#include <QDateTime>
#include <QStyledItemDelegate>

#include "windows/data_window_model.h"

namespace quelby {

class CellPainter : public QStyledItemDelegate {
 public:
  // `model` and `lastGoodPoll` (when the values shown were polled) belong to the window whose
  // grid this paints, and outlive the painter.
  CellPainter(const DataWindowModel& model, const QDateTime& lastGoodPoll, QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // A value cell tells when its value was polled.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  bool HasValue(int column, int row) const;

  const DataWindowModel& model_;
  const QDateTime& lastGoodPoll_;
};

}  // namespace quelby
