// make screenshots: the pictures of the README and the user guide, rendered without a screen
// into docs/screenshots/ from the program polling the test peer: the main window with two data
// windows, a chart of three values that change while they are polled, windows of number types
// in byte orders beside the decode inspector; the guide's first poll, display formats, write
// dialogs, colours, menus, statistics and the unsaved-changes question; a data window whose
// write the slave refused, the traffic monitor with a timeout and an exception among the
// frames, one window whose polls fail after the slave went away, the settings dialogs, the
// scan for devices after a scan, the fields of Modbus TCP Security and the question of a
// self-signed device; then, in main windows of their own, two connections in their
// list and a data window choosing between them, and the demo workspace of `quelby --demo` with
// the device identification of its demo device.

#include <modbus/modbus.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "peer_process.h"
#include "test_pki.h"
#include "transport/connection_settings.h"
#include "ui/charts/chart_window.h"
#include "ui/charts/value_commands.h"
#include "ui/composer/request_composer.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/connections_dialog.h"
#include "ui/dialogs/scan_dialog.h"
#include "ui/dialogs/scan_rate_dialog.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/tls_dialogs.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/monitor/traffic_monitor.h"
#include "ui/shell/action_table.h"
#include "ui/shell/decode_inspector.h"
#include "ui/shell/demo_workspace.h"
#include "ui/shell/main_window.h"
#include "ui/shell/splash_screen.h"
#include "ui/tools/device_id_window.h"
#include "ui/widgets/colour_box.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

// A data window wide enough for its settings row: the Device Settings with the Connection list,
// the display options and the ASCII display.
constexpr int WindowWidth = 740;

void Settle(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Save(QWidget* widget, const QString& file) {
  if (!widget->grab().save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("wrote %s\n", qPrintable(file));
  return true;
}

// `widget` with `popup` drawn over it, where it stands on the screen or at `at`: a menu or a
// tooltip is a window of its own, so a grab of the window under it leaves it out.
bool SaveWithPopup(QWidget* widget, QWidget* popup, const QString& file,
                   std::optional<QPoint> at = std::nullopt) {
  QPixmap picture = widget->grab();
  {
    QPainter painter(&picture);
    painter.drawPixmap(at.value_or(widget->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0)))),
                       popup->grab());
  }
  if (!picture.save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("wrote %s\n", qPrintable(file));
  return true;
}

// Once the modal dialog that `open` starts is up: `fill` sets it up, the dialog is saved as
// `file` (none: not saved), and `close` closes it.
using DialogStep = std::function<void(QWidget*)>;
bool SaveModal(const std::function<void()>& open, const QString& file, const DialogStep& fill,
               const DialogStep& close) {
  bool done = false;
  QTimer::singleShot(400, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    fill(dialog);
    QApplication::processEvents();
    done = file.isEmpty() || Save(dialog, file);
    close(dialog);
  });
  open();
  return done;
}

void Accept(QWidget* dialog) { static_cast<QDialog*>(dialog)->accept(); }

// The menu bar's menu `name` opened under its title, saved over the main window. By name: menus
// come and go between releases, and a place would picture another one.
bool SaveMenu(MainWindow& form, const QString& name, const QString& file) {
  QAction* title = nullptr;
  for (QAction* action : form.menuBar()->actions()) {
    if (QString(action->text()).remove('&') == name) title = action;
  }
  if (title == nullptr) {
    std::fprintf(stderr, "no menu %s\n", qPrintable(name));
    return false;
  }
  QMenu* menu = title->menu();
  menu->popup(form.menuBar()->mapToGlobal(form.menuBar()->actionGeometry(title).bottomLeft()));
  Settle(300);
  const bool saved = SaveWithPopup(&form, menu, file);
  menu->hide();
  return saved;
}

// Writes registers or coils straight to the peer, as another master would.
void WriteToPeer(int port, int address, const std::vector<uint16_t>& words) {
  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  if (modbus_connect(client) == 0) {
    modbus_write_registers(client, address, static_cast<int>(words.size()), words.data());
  }
  modbus_close(client);
  modbus_free(client);
}

// Makes grid cell (row, column) the selected one, as a click does.
void SelectCell(DataWindow* window, int row, int column) {
  window->grid->setCurrentCell(row, column);
  emit window->grid->pressed(window->grid->model()->index(row, column));
}

// Double-clicks grid cell (row, column) as the grid reports it.
void DoubleClickCell(DataWindow* window, int row, int column) {
  emit window->grid->doubleClicked(window->grid->model()->index(row, column));
}

// Writes `text` through the register dialog of the first value cell of `window`.
void WriteFirstCell(DataWindow* window, WriteRegisterDialog* dialog, const QString& text) {
  window->grid->setCurrentCell(1, 2);
  QTimer::singleShot(100, dialog, [dialog, text] {
    dialog->valueEdit->setText(text);
    dialog->updateButton->click();
  });
  DoubleClickCell(window, 1, 2);
}

// A holding-register window of `length` registers from `address`.
DataWindow* HoldingWindow(MainWindow& form, int address, int length) {
  DataWindow* window = form.Commands().NewWindow();
  window->functionCombo->setCurrentIndex(2);
  window->addressEdit->setText(QString::number(address));
  window->lengthEdit->setText(QString::number(length));
  return window;
}

// Closes a window without the question about its changes.
void Discard(DataWindow* window) {
  window->SetChanged(false);
  window->Frame()->close();
}

// The user guide's pictures, in a main window of a usual size with no data window open.
bool GuidePictures(MainWindow& form, int port, const QString& output) {
  const QSize size = form.size();
  form.resize(1000, 600);
  Settle(300);

  // The first poll: ten holding registers of a drive, with their aliases.
  WriteToPeer(port, 0, {2301, 2298, 2335, 498, 1500, 0, 1, 65535, 42, 1013});
  DataWindow* first = HoldingWindow(form, 0, 10);
  first->Frame()->setGeometry(0, 0, WindowWidth, 430);
  const char* aliases[] = {"L1 voltage", "L2 voltage", "L3 voltage", "Frequency", "Speed"};
  for (int i = 0; i < 5; ++i) first->SetAliasText(i, aliases[i]);
  Settle(1500);
  if (!Save(&form, output + "/first_poll.png")) return false;

  // Its statistics, the status bar's tooltip.
  {
    const QPoint at(30, first->statusBar->height() / 2);
    QHelpEvent help(QEvent::ToolTip, at, first->statusBar->mapToGlobal(at));
    QApplication::sendEvent(first->statusBar, &help);
    Settle(400);
    QWidget* tip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
    }
    if (tip == nullptr) return false;
    // Above the status bar, where the pointer would leave it.
    const QPoint above =
        first->statusBar->mapTo(first->Frame(), QPoint(20, -tip->sizeHint().height() - 4));
    if (!SaveWithPopup(first->Frame(), tip, output + "/statistics.png", above)) {
      return false;
    }
    QToolTip::hideText();
  }

  // The grid's menu on a selected value cell.
  SelectCell(first, 4, 2);
  const StringGrid* grid = first->grid;
  first->gridMenu->popup(
      grid->viewport()->mapToGlobal(grid->visualRect(grid->model()->index(4, 2)).center()));
  Settle(300);
  const bool menuSaved = SaveWithPopup(first->Frame(), first->gridMenu, output + "/grid_menu.png");
  first->gridMenu->hide();
  if (!menuSaved) return false;

  // Writing: a register through its dialog, then a value the register cannot hold.
  WriteRegisterDialog* registerDialog = form.writeRegisterDialog;
  SelectCell(first, 5, 2);
  if (!SaveModal([&] { DoubleClickCell(first, 5, 2); }, output + "/write_register.png",
                 [&](QWidget*) { registerDialog->valueEdit->setText("1800"); },
                 [&](QWidget*) { registerDialog->updateButton->click(); })) {
    return false;
  }
  bool refusedSaved = false;
  SelectCell(first, 6, 2);
  SaveModal([&] { DoubleClickCell(first, 6, 2); }, {},
            [&](QWidget*) { registerDialog->valueEdit->setText("70000"); },
            [&](QWidget*) {
              refusedSaved = SaveModal([&] { registerDialog->updateButton->click(); },
                                       output + "/write_out_of_range.png", [](QWidget*) {}, Accept);
              registerDialog->cancelButton->click();
            });
  if (!refusedSaved) return false;

  // A mask write: bit 1 set, bit 0 cleared, the others kept.
  SelectCell(first, 7, 2);
  if (!SaveModal([&] { DoubleClickCell(first, 7, 2); }, output + "/mask_write.png",
                 [&](QWidget*) {
                   registerDialog->maskCheck->click();
                   registerDialog->bitChecks[1]->setCheckState(Qt::Checked);
                   registerDialog->bitChecks[0]->setCheckState(Qt::Unchecked);
                 },
                 [&](QWidget*) {
                   registerDialog->maskCheck->click();
                   registerDialog->cancelButton->click();
                 })) {
    return false;
  }

  // Several registers at once: the selection's values, as the window shows them.
  first->grid->clearSelection();
  for (int row = 1; row <= 4; ++row) {
    first->grid->selectionModel()->select(first->grid->model()->index(row, 2),
                                          QItemSelectionModel::Select);
  }
  if (!SaveModal([&] { first->gridMenu->findChild<QAction*>("WriteSelection1")->trigger(); },
                 output + "/write_selection.png", [](QWidget*) {},
                 [&](QWidget*) { form.writeSelectionDialog->cancelButton->click(); })) {
    return false;
  }
  first->grid->clearSelection();

  // A coil window beside it, and a coil switched on.
  DataWindow* coils = form.Commands().NewWindow();
  coils->Frame()->setGeometry(250, 85, WindowWidth, 425);
  Settle(1000);
  SelectCell(coils, 2, 2);
  if (!SaveModal([&] { DoubleClickCell(coils, 2, 2); }, output + "/write_coil.png",
                 [&](QWidget*) { form.writeCoilDialog->onButton->click(); },
                 [&](QWidget*) { form.writeCoilDialog->updateButton->click(); })) {
    return false;
  }
  Settle(800);
  if (!Save(&form, output + "/writing.png")) return false;
  Discard(coils);

  // Colours: a range threshold on the three voltages (2300 V +-1 %), a fixed background on the
  // frequency.
  ThresholdDialog* threshold = form.thresholdDialog;
  for (int row : {1, 2, 3}) {
    SelectCell(first, row, 2);
    if (!SaveModal([&] { first->gridMenu->findChild<QAction*>("DefineThreshold1")->trigger(); },
                   row == 1 ? output + "/threshold_dialog.png" : QString(),
                   [&](QWidget*) {
                     if (!threshold->enableCheck->isChecked()) threshold->enableCheck->click();
                     threshold->rangeButton->click();
                     threshold->lowValueEdit->setText("2277");
                     threshold->highValueEdit->setText("2323");
                     threshold->lowColourBox->SetColour(0x0000FF);   // red outside
                     threshold->highColourBox->SetColour(0x00FF00);  // lime inside
                   },
                   [&](QWidget*) { threshold->updateButton->click(); })) {
      return false;
    }
  }
  SelectCell(first, 4, 2);
  if (!SaveModal([&] { first->gridMenu->findChild<QAction*>("SetBackgroundcolor1")->trigger(); },
                 {},
                 [&](QWidget*) { first->colourDialog->setCurrentColor(QColor(0xA6, 0xCA, 0xF0)); },
                 Accept)) {
    return false;
  }
  first->grid->clearSelection();  // the colours as they are, with no selection over them
  Settle(600);
  if (!Save(first->Frame(), output + "/colours.png")) return false;

  // The menus, the scan rate and the question before changes are lost.
  if (!SaveMenu(form, "File", output + "/file_menu.png")) return false;
  if (!SaveMenu(form, "Window", output + "/window_menu.png")) return false;
  form.scanRateDialog->show();
  Settle(300);
  if (!Save(form.scanRateDialog, output + "/scan_rate.png")) return false;
  form.scanRateDialog->reject();
  if (!SaveModal([&] { form.Actions().aboutAction->trigger(); }, output + "/about.png",
                 [](QWidget*) {}, [&](QWidget*) { form.splashScreen->OnClick(); })) {
    return false;
  }
  form.mdiArea->setActiveSubWindow(first->Frame());
  if (!SaveModal([&] { form.Actions().closeAction->trigger(); }, output + "/unsaved_changes.png",
                 [](QWidget*) {},
                 [](QWidget* box) {
                   static_cast<QMessageBox*>(box)->button(QMessageBox::Discard)->click();
                 })) {
    return false;
  }

  // Display formats: signed values, and a name in hexadecimal with its bytes as text, high
  // byte first.
  form.resize(2 * WindowWidth + 20, 600);
  WriteToPeer(port, 500, {65535, 65436, 32768, 32767, 1, 0, 100, 65526, 4660, 0});
  WriteToPeer(port, 510, {0x5075, 0x6D70, 0x2073, 0x7461, 0x7469, 0x6F6E, 0x2037, 0, 0, 0});
  DataWindow* signedWindow = HoldingWindow(form, 500, 10);
  signedWindow->integerButton->setChecked(true);
  signedWindow->Frame()->setGeometry(0, 0, WindowWidth, 430);
  DataWindow* hexWindow = HoldingWindow(form, 510, 10);
  hexWindow->hexadecimalButton->setChecked(true);
  hexWindow->asciiCheck->setChecked(true);
  hexWindow->twoCharSwappedButton->setChecked(true);
  hexWindow->Frame()->setGeometry(WindowWidth + 5, 0, WindowWidth, 430);
  Settle(1500);
  if (!Save(&form, output + "/display_formats.png")) return false;
  for (DataWindow* window : {signedWindow, hexWindow}) Discard(window);

  form.resize(size);
  Settle(300);
  return true;
}

// Leaves a main window of its own without the question about its windows' changes.
void CloseMain(MainWindow& form) {
  for (DataWindow* window : form.OpenDataWindows()) window->SetChanged(false);
  form.close();
}

// Two connections, "Drives" to a slave over Modbus TCP and the demo device: their list with
// counters after a few seconds of polling (one window's polls refused by the slave), and a data
// window's Connection combo open.
bool ConnectionPictures(const QString& folder, const QString& output) {
  auto peer = test::TestPeer::StartTcp();
  WriteToPeer(peer->Port(), 0, {2301, 2298, 2335, 498, 1500, 0, 1, 65535, 42, 1013});
  const std::string settings = QDir(folder).filePath("QuPlovane.ini").toStdString();
  std::ofstream(settings, std::ios::binary)
      << "[Protocol]\r\nProtocol=ModbusTCP\r\nName=Drives\r\n[TCPPortSettings]\r\n"
      << "IPAddress=127.0.0.1\r\nTCPPort=" << peer->Port()
      << "\r\n[General]\r\nTimeout=500\r\nScanRate=250\r\n";
  MainWindow form(settings);
  form.showSplashAtStart = false;
  form.resize(1000, 600);
  form.show();
  Settle(300);
  ConnectionKeys demo = form.Settings().Connection(0);
  demo.Protocol = DemoLinkId;
  if (form.AddConnection("Demo device", demo) != 1) return false;

  DataWindow* drives = form.OpenWindowFor(0, 1, 3, 0, 10);
  DataWindow* refused = form.OpenWindowFor(0, 1, 3, QUELBY_PEER_EXCEPTION_ADDRESS(2), 2);
  DataWindow* walk = form.OpenWindowFor(1, 1, 4, 0, 10);
  if (drives == nullptr || refused == nullptr || walk == nullptr) return false;
  refused->Frame()->showMinimized();
  drives->Frame()->setGeometry(0, 0, WindowWidth, 430);
  walk->Frame()->setGeometry(250, 85, WindowWidth, 425);
  form.Connections().ConnectAll();
  Settle(3000);

  form.Actions().connectionsAction->trigger();
  ConnectionsDialog* list = form.connectionsDialog;
  list->resize(1320, 200);  // the statistics whole
  list->table->selectRow(1);
  Settle(700);  // a refresh of the counters
  const bool listSaved = Save(list, output + "/connections.png");
  list->close();

  QComboBox* combo = walk->connectionCombo;
  combo->showPopup();
  Settle(300);
  // Under the combo, as a list box drops: where the style puts it, it would hide the choice.
  const bool comboSaved =
      SaveWithPopup(walk->Frame(), combo->view()->window(), output + "/connection_combo.png",
                    combo->mapTo(walk->Frame(), QPoint(0, combo->height())));
  combo->hidePopup();
  CloseMain(form);
  return listSaved && comboSaved;
}

// quelby --demo: the demo workspace's three windows, live, where all of them show.
bool DemoPicture(const QString& folder, const QString& output) {
  const std::string settings = QDir(folder).filePath("QuPlovane.ini").toStdString();
  if (!WriteDemoSettings(settings)) return false;
  MainWindow form(settings);
  form.showSplashAtStart = false;
  form.resize(2 * WindowWidth + 20, 830);
  form.show();
  Settle(300);
  OpenDemoWorkspace(form);
  const QList<DataWindow*> windows = form.OpenDataWindows();
  if (windows.size() != 3) return false;
  windows[0]->Frame()->setGeometry(0, 0, WindowWidth, 380);
  windows[1]->Frame()->setGeometry(WindowWidth + 5, 0, WindowWidth, 380);
  windows[2]->Frame()->setGeometry(0, 385, WindowWidth, 380);
  Settle(2500);
  bool saved = Save(&form, output + "/demo_workspace.png");
  // Tools > Device identification of the demo device, read between its polls.
  form.Actions().deviceIdAction->trigger();
  DeviceIdWindow* identification = form.deviceIdWindow;
  bool finished = false;
  QObject::connect(identification, &DeviceIdWindow::ReadingFinished,
                   [&finished] { finished = true; });
  identification->ReadDevice(0, 1);
  QElapsedTimer clock;
  clock.start();
  while (!finished && clock.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  Settle(300);
  saved = finished && Save(identification, output + "/device_identification.png") && saved;
  identification->close();
  CloseMain(form);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quelby-screenshots OUTPUT_DIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Modbus Master Simulator");
  const QString output = QDir(argv[1]).absolutePath();
  QTemporaryDir work;
  QDir::setCurrent(work.path());

  auto peer = test::TestPeer::StartTcp();
  const std::string settings = work.filePath("QuPlovane.ini").toStdString();
  std::ofstream(settings, std::ios::binary)
      << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
      << "TCPPort=" << peer->Port() << "\r\n[General]\r\nTimeout=500\r\nScanRate=100\r\n";

  // Values worth showing in the float window: registers 200.. as singles, low word first.
  {
    modbus_t* client = modbus_new_tcp("127.0.0.1", peer->Port());
    const float values[] = {3.14159265f, 2.71828183f, -273.15f, 1.5f,  230.4f,
                            50.02f,      0.0f,        1013.25f, -0.5f, 12345.678f};
    uint16_t words[20];
    for (int i = 0; i < 10; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &values[i], 4);
      words[2 * i] = static_cast<uint16_t>(bits);
      words[2 * i + 1] = static_cast<uint16_t>(bits >> 16);
    }
    if (modbus_connect(client) == 0) modbus_write_registers(client, 200, 20, words);
    modbus_close(client);
    modbus_free(client);
  }

  MainWindow form(settings);
  form.showSplashAtStart = false;
  form.resize(2 * WindowWidth + 20, 640);
  form.show();
  Settle(300);

  DataWindow* ascii = HoldingWindow(form, 0, 20);
  ascii->asciiCheck->setChecked(true);
  ascii->twoCharButton->setChecked(true);
  ascii->Frame()->setGeometry(0, 0, WindowWidth, 470);

  DataWindow* floats = HoldingWindow(form, 200, 20);
  floats->floatButton->setChecked(true);
  floats->Frame()->setGeometry(WindowWidth + 5, 0, WindowWidth, 470);

  form.Connection().Connect();
  QElapsedTimer clock;
  clock.start();
  while ((ascii->Document().OkCount < 2 || floats->Document().OkCount < 2) &&
         clock.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  Settle(700);  // long enough for the traffic panels to show rates
  QDir().mkpath(output);
  if (!Save(&form, output + "/main_window.png")) return 1;

  // A chart: three registers that a second client keeps changing, plotted as they are polled.
  {
    modbus_t* client = modbus_new_tcp("127.0.0.1", peer->Port());
    if (modbus_connect(client) != 0) return 1;
    DataWindow* wave = form.Commands().NewWindow();
    wave->functionCombo->setCurrentIndex(2);
    wave->addressEdit->setText("300");
    wave->lengthEdit->setText("3");
    const char* aliases[] = {"Pressure", "Flow", "Level"};
    for (int i = 0; i < 3; ++i) {
      wave->SetAliasText(i, aliases[i]);
      wave->grid->selectionModel()->select(wave->grid->model()->index(GridRow(i), ValueColumn(i)),
                                           QItemSelectionModel::Select);
    }
    ChartWindow* chart = form.Values().Plot(wave);
    chart->spanCombo->setCurrentIndex(0);  // 10 s
    chart->Frame()->setGeometry(60, 40, 820, 460);
    double t = 0;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
      t += 0.1;
      const uint16_t words[] = {static_cast<uint16_t>(500 + 300 * std::sin(t)),
                                static_cast<uint16_t>(350 + 150 * std::cos(0.6 * t)),
                                static_cast<uint16_t>(100 + 8 * t)};
      modbus_write_registers(client, 300, 3, words);
    });
    feed.start(100);
    Settle(11000);
    feed.stop();
    if (!Save(chart->Frame(), output + "/chart.png")) return 1;
    modbus_close(client);
    modbus_free(client);
    chart->Frame()->close();
    wave->SetChanged(false);
    wave->Frame()->close();
  }
  // Number types: registers 300.. hold int32 values low word first (CDAB), 400.. float64 values
  // little-endian (DCBA); the decode inspector reads the selected cell every way.
  {
    modbus_t* client = modbus_new_tcp("127.0.0.1", peer->Port());
    const int32_t integers[] = {-123456789, 2000000000, -1, 42, 305419896};
    uint16_t words[20];
    for (int i = 0; i < 5; ++i) {
      const auto bits = static_cast<uint32_t>(integers[i]);
      words[2 * i] = static_cast<uint16_t>(bits);
      words[2 * i + 1] = static_cast<uint16_t>(bits >> 16);
    }
    const double doubles[] = {6.02214076e23, -273.15, 1.0 / 3.0, 2.5};
    uint16_t doubleWords[16];
    for (int i = 0; i < 4; ++i) {
      unsigned char bytes[8];  // least significant first on this machine
      std::memcpy(bytes, &doubles[i], 8);
      for (int k = 0; k < 4; ++k) {
        doubleWords[4 * i + k] = static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
      }
    }
    if (modbus_connect(client) == 0) {
      modbus_write_registers(client, 300, 10, words);
      modbus_write_registers(client, 400, 16, doubleWords);
    }
    modbus_close(client);
    modbus_free(client);
  }
  for (DataWindow* window : {ascii, floats}) Discard(window);
  form.decodeInspector->show();
  DataWindow* doubles = HoldingWindow(form, 400, 16);
  doubles->SetFormat({DisplayFormat::Decimal, NumberFormat{NumberType::Float64, WordOrder::DCBA}});
  doubles->Frame()->setGeometry(0, 262, WindowWidth, 272);
  DataWindow* integers = HoldingWindow(form, 300, 10);
  integers->SetFormat({DisplayFormat::Decimal, NumberFormat{NumberType::Int32, WordOrder::CDAB}});
  integers->Frame()->setGeometry(0, 0, WindowWidth, 260);
  SelectCell(integers, 1, 2);
  Settle(800);
  if (!Save(&form, output + "/number_types.png")) return 1;
  for (DataWindow* window : {doubles, integers}) Discard(window);
  form.decodeInspector->hide();
  if (!GuidePictures(form, peer->Port(), output)) return 1;

  // A write the slave refuses: a float pair at the last register reaches past 65535.
  DataWindow* refused = HoldingWindow(form, 65535, 1);
  refused->swappedFloatButton->setChecked(true);
  refused->Frame()->setGeometry(40, 40, WindowWidth, 300);
  Settle(400);
  WriteFirstCell(refused, form.writeRegisterDialog, "1.5");
  Settle(800);
  if (!Save(refused->Frame(), output + "/data_window_write_failed.png")) return 1;
  Discard(refused);

  // A slave that does not answer one window and refuses another, seen in the traffic monitor.
  std::vector<DataWindow*> faulty;
  for (int address : {QUELBY_PEER_SILENT, QUELBY_PEER_EXCEPTION_ADDRESS(2)}) {
    DataWindow* window = form.Commands().NewWindow();
    window->functionCombo->setCurrentIndex(2);
    window->addressEdit->setText(QString::number(address));
    window->lengthEdit->setText("2");
    faulty.push_back(window);
  }
  form.Actions().trafficMonitorAction->trigger();
  form.trafficMonitor->resize(1240, 560);
  Settle(14000);
  if (!Save(form.trafficMonitor, output + "/traffic_monitor.png")) return 1;
  form.trafficMonitor->close();
  for (DataWindow* window : faulty) {
    window->SetChanged(false);
    window->Frame()->close();
  }

  // Tools > Request composer: a read sent by hand, its reply with a field's bytes selected.
  {
    form.Actions().requestComposerAction->trigger();
    RequestComposer* composer = form.requestComposer;
    composer->functionCombo->setCurrentIndex(
        composer->functionCombo->findText("3 ", Qt::MatchStartsWith));
    composer->addressSpin->setValue(10);
    composer->countSpin->setValue(2);
    composer->SendOnce();
    clock.restart();
    while (composer->RepliedCount() < 1 && clock.elapsed() < 5000) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    composer->fieldsTable->selectRow(3);
    Settle(300);
    if (!Save(composer, output + "/request_composer.png")) return 1;
    composer->close();
  }

  // The slave goes away: the values of the last good poll stay, dimmed.
  DataWindow* stale = HoldingWindow(form, 0, 15);
  stale->Frame()->setGeometry(40, 40, WindowWidth, 300);
  Settle(600);
  peer.reset();
  Settle(1500);
  if (!Save(stale->Frame(), output + "/data_window_stale.png")) return 1;

  // The connection settings for each of the original two kinds of link, and with a kind
  // beyond them.
  ConnectionSettingsDialog* dialog = form.connectionSettingsDialog;
  const struct {
    QRadioButton* button;
    const char* file;
  } kinds[] = {{dialog->tcpButton, "/connection_settings_tcp.png"},
               {dialog->rtuButton, "/connection_settings_rtu.png"},
               {dialog->otherButton, "/connection_settings.png"}};
  for (const auto& kind : kinds) {
    dialog->show();
    kind.button->click();
    if (kind.button == dialog->otherButton) dialog->otherCombo->setCurrentIndex(0);  // ASCII
    dialog->OnProtocolClicked();
    Settle(300);
    if (!Save(dialog, output + kind.file)) return 1;
    dialog->reject();
  }

  // Modbus TCP Security: the fields of its certificates, then the question a self-signed device
  // raises at its first connection.
  {
    dialog->show();
    dialog->otherCombo->setCurrentIndex(dialog->otherCombo->findText("Modbus TCP Security"));
    emit dialog->otherCombo->activated(dialog->otherCombo->currentIndex());
    dialog->ipAddressEdit->setText("192.168.10.7");
    dialog->tcpPortEdit->setText("802");
    dialog->certFileEdit->setText("~/pki/operator.pem");
    dialog->keyFileEdit->setText("~/pki/operator.key");
    dialog->caEdit->setText("~/pki/ca.pem");
    Settle(300);
    if (!Save(dialog, output + "/connection_settings_tls.png")) return 1;
    dialog->reject();

    test::TestPki pki;
    test::CertificatePlan device;
    device.Name = "plc";
    device.CommonName = "PLC-7 line 2";
    device.Ip = {"192.168.10.7"};
    std::string error;
    const std::optional<CertificateFacts> facts = ReadCertificateFile(pki.Make(device), error);
    if (!facts) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    TrustServerDialog trust(&form, "Connection 1", "192.168.10.7:802", *facts);
    trust.show();
    Settle(300);
    if (!Save(&trust, output + "/trust_server.png")) return 1;
  }

  // Tools > Scan for devices, after a scan of a gateway with four slaves behind it.
  {
    test::PeerOptions options;
    options.answerUnits = {1, 3, 7, 12};
    auto gateway = test::TestPeer::StartTcp(options);
    std::ofstream(settings, std::ios::binary)
        << "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
        << "TCPPort=" << gateway->Port() << "\r\n[General]\r\nTimeout=500\r\n";
    // The program reads the file again at the next Connect; the picture shows that connection.
    form.Actions().disconnectAction->trigger();
    Settle(1500);
    form.Settings().Reload();
    form.Actions().scanDevicesAction->trigger();
    ScanDialog* scan = form.scanDialog;
    scan->lastUnitSpin->setValue(16);
    scan->probeCombo->setCurrentIndex(1);  // report server ID
    bool finished = false;
    QObject::connect(scan, &ScanDialog::Finished, [&finished] { finished = true; });
    scan->scanButton->click();
    clock.restart();
    while (!finished && clock.elapsed() < 20000) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    scan->resultTable->selectRow(2);
    Settle(300);
    if (!Save(scan, output + "/scan_dialog.png")) return 1;
    scan->close();
  }

  // Nothing to save: leave without the question.
  CloseMain(form);

  // Each further main window in a folder of its own, apart from the others' transmission logs.
  const auto scene = [&work](const char* name) {
    const QString folder = work.filePath(name);
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    return folder;
  };
  if (!ConnectionPictures(scene("connections"), output)) return 1;
  if (!DemoPicture(scene("demo"), output)) return 1;
  return 0;
}
