#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "files/settings_file.h"
#include "platform/version.h"
#include "ui/shell/demo_workspace.h"
#include "ui/shell/icons.h"
#include "ui/shell/main_window.h"

namespace {

void Describe(QCommandLineParser& parser) {
  // Qt's own options are single-dash words (-reverse): never letters run together (-r -e -v).
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      "Quelby! Modbus Master Simulator: polls, shows, charts and writes the coils and registers "
      "of Modbus slaves over serial lines (RTU, ASCII), TCP and UDP, or of its demo device.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(QCommandLineOption(
      "demo",
      "Start with the demo workspace: windows polling a simulated slave inside the program, "
      "connected. Its settings are kept apart from yours."));
  parser.addPositionalArgument("files", "Window files (.qpf) and window set files (.qps) to open.",
                               "[files...]");
}

}  // namespace

int main(int argc, char* argv[]) {
  // --help and --version answer without a display, so before the application object, which
  // needs one. Other mistakes wait for it: Qt's own options (-platform, -style) are its to take.
  {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    Describe(parser);
    parser.parse(arguments);
    if (parser.isSet("version")) {
      std::printf("quelby %s\n", quelby::ProgramVersion);
      return 0;
    }
    if (parser.isSet("help") || parser.isSet("help-all")) {
      QCoreApplication core(argc, argv);
      // --help-all adds Qt's own options, which only the parser's process() prints.
      if (parser.isSet("help-all")) parser.process(core);
      std::fputs(qPrintable(parser.helpText()), stdout);
      return 0;
    }
  }

  QApplication app(argc, argv);
  // The desktop finds the program's entry and icon by its id, for the task bar too.
  QGuiApplication::setDesktopFileName(quelby::ApplicationId());
  QApplication::setWindowIcon(quelby::ApplicationIcon());
  QApplication::setApplicationName("Modbus Master Simulator");
  QApplication::setApplicationVersion(quelby::ProgramVersion);

  QCommandLineParser parser;
  Describe(parser);
  if (!parser.parse(QApplication::arguments())) {
    std::fprintf(stderr, "quelby: %s\nTry 'quelby --help'.\n", qPrintable(parser.errorText()));
    return 2;
  }

  const bool demo = parser.isSet("demo");
  // The demo workspace keeps its settings in a folder of its own for the run.
  QTemporaryDir demoFolder;
  std::string settingsPath = quelby::SettingsFilePath();
  if (demo) {
    settingsPath = demoFolder.filePath("QuPlovane.ini").toStdString();
    if (!demoFolder.isValid() || !quelby::WriteDemoSettings(settingsPath)) {
      std::fprintf(stderr, "quelby: cannot write the demo workspace's settings\n");
      return 1;
    }
  }
  // An installed program keeps its settings in the user's config folder, which may not exist
  // yet; a failure shows when a setting is saved.
  quelby::MakeSettingsFolder(settingsPath);
  quelby::MainWindow mainWindow(settingsPath);
  if (demo) {
    mainWindow.showSplashAtStart = false;
    QTimer::singleShot(0, &mainWindow, [&mainWindow] { quelby::OpenDemoWorkspace(mainWindow); });
  }
  for (const QString& file : parser.positionalArguments()) {
    mainWindow.filesAtStart.append(QFileInfo(file).absoluteFilePath());
  }
  mainWindow.show();
  return app.exec();
}
