// Closes the message boxes a test provokes, keeping their texts, so a modal box never blocks a
// test that runs without a screen. Questions are answered with the buttons queued by Answer, in
// order; a box with no answer queued is closed with Ok (a question without an Ok button reads
// that as neither of its own answers).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <initializer_list>

namespace quelby::test {

class ModalCatcher {
 public:
  ModalCatcher() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts_.append(box->text());
        informative_.append(box->informativeText());
        const QMessageBox::StandardButton answer =
            answers_.isEmpty() ? QMessageBox::Ok : answers_.takeFirst();
        if (QAbstractButton* button = box->button(answer)) {
          button->click();
        } else {
          box->done(answer);
        }
      }
    });
    timer_.start();
  }
  void Answer(std::initializer_list<QMessageBox::StandardButton> answers) { answers_ << answers; }
  const QStringList& Texts() const { return texts_; }
  const QStringList& InformativeTexts() const { return informative_; }
  void Clear() {
    texts_.clear();
    informative_.clear();
  }

 private:
  QTimer timer_;
  QStringList texts_;
  QStringList informative_;
  QList<QMessageBox::StandardButton> answers_;
};

}  // namespace quelby::test
