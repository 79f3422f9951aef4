#include <QApplication>

#include "files/settings_file.h"
#include "ui/shell/icons.h"
#include "ui/shell/main_window.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // The desktop finds the program's entry and icon by its id, for the task bar too.
  QGuiApplication::setDesktopFileName(quelby::ApplicationId());
  QApplication::setWindowIcon(quelby::ApplicationIcon());
  QApplication::setApplicationName("Modbus Master Simulator");
  quelby::MainWindow mainWindow(quelby::SettingsFilePath());
  mainWindow.show();
  return app.exec();
}
