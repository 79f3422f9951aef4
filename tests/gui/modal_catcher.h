// Closes the message boxes a test provokes, keeping their texts, so a modal box never blocks a
// test that runs without a screen.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

namespace quelby::test {

class ModalCatcher {
 public:
  ModalCatcher() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts_.append(box->text());
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start();
  }
  const QStringList& Texts() const { return texts_; }
  void Clear() { texts_.clear(); }

 private:
  QTimer timer_;
  QStringList texts_;
};

}  // namespace quelby::test
