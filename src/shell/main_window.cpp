/*
 * Sets up a frame whose MDI area Qt deletes with its parent.
 */
#include "shell/main_window.h"

#include <QMdiArea>

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("Quelby! Modbus Master Simulator");
  mdiArea_ = new QMdiArea(this);
  setCentralWidget(mdiArea_);
  resize(1000, 700);
}
