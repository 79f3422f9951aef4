/*
 * Paints a label's text on one line, cut to the width it has, and offers the whole text as a
 * tooltip only while it does not fit.
 */
#include "ui/widgets/error_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace quelby {

// The width of 0 keeps a long message from widening the form or its minimum size.
QSize ErrorLabel::sizeHint() const { return {0, fontMetrics().height()}; }

QSize ErrorLabel::minimumSizeHint() const { return sizeHint(); }

void ErrorLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QRect area = contentsRect();
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

bool ErrorLabel::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QLabel::event(event);
  if (fontMetrics().horizontalAdvance(text()) > contentsRect().width()) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
  } else {
    QToolTip::hideText();
  }
  return true;
}

}  // namespace quelby
