#include <QApplication>

#include "files/settings_file.h"
#include "ui/shell/main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Modbus Master Simulator");
  quelby::MainWindow mainForm(quelby::SettingsFilePath());
  mainForm.show();
  return app.exec();
}
