/*
 * Creates the Qt application before the window, then runs its event loop.
 */
#include <QApplication>

#include "shell/main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Modbus Master Simulator");
  TMainForm mainForm;
  mainForm.show();
  return app.exec();
}
