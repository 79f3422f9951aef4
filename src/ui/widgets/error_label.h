// The error label: one line in whatever width the form leaves it. A longer text ends in an
// ellipsis on screen and shows whole in the tooltip; text() is always the whole text.
#pragma once

#include <QLabel>

namespace quelby {

class ErrorLabel : public QLabel {
 public:
  using QLabel::QLabel;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};

}  // namespace quelby
