// Closes the message boxes a test provokes, keeping their texts, so a modal box never blocks a
// test that runs without a screen. Questions are answered with the buttons queued by Answer, in
// order; a box with no answer queued is closed with Ok (a question without an Ok button reads
// that as neither of its own answers).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QList>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <initializer_list>

namespace quelby::test {

class ModalCatcher : public QObject {
 public:
  // Answered from the box's own loop as soon as it shows, rather than found by a timer that
  // ticks: a test provoking many boxes would spend most of its time waiting for the tick.
  ModalCatcher() { qApp->installEventFilter(this); }
  ~ModalCatcher() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        // Queued: an answer given before exec() enters its loop would leave that loop running.
        QMetaObject::invokeMethod(
            this, [this, shown = QPointer<QMessageBox>(box)] { Close(shown); },
            Qt::QueuedConnection);
      }
    }
    return false;
  }
  void Answer(std::initializer_list<QMessageBox::StandardButton> answers) { answers_ << answers; }
  const QStringList& Texts() const { return texts_; }
  const QStringList& InformativeTexts() const { return informative_; }
  void Clear() {
    texts_.clear();
    informative_.clear();
  }

 private:
  void Close(QMessageBox* box) {
    if (box == nullptr || !box->isVisible() || QApplication::activeModalWidget() != box) return;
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

  QStringList texts_;
  QStringList informative_;
  QList<QMessageBox::StandardButton> answers_;
};

}  // namespace quelby::test
