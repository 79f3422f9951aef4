// Paints the non-fixed cells of a data window's grid from the model's roles: the cell's colour
// over the whole cell, the text in the model's colour for it (black or white, faded while the
// window's polls fail). A selected cell is tinted with the palette's highlight, so that the
// selection shows on every colour. Runs for every visible cell on every repaint, so it only reads
// roles the model keeps at hand.
#pragma once

#include <QStyledItemDelegate>

#include "ui/widgets/window_grid_model.h"

namespace quelby {

class CellPainter : public QStyledItemDelegate {
 public:
  explicit CellPainter(QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

}  // namespace quelby
