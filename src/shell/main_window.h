// The main window: an MDI frame captioned "Quelby! Modbus Master Simulator".
#pragma once

#include <QMainWindow>

class QMdiArea;

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);

 private:
  QMdiArea* mdiArea_ = nullptr;
};
