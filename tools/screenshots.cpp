// make screenshots: the main window with two data windows polling the test peer, rendered
// without a screen into docs/screenshots/; then a data window whose write the slave refused,
// and one whose polls fail after the slave went away.

#include <modbus/modbus.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "peer_process.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

using namespace quelby;

namespace {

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

// Writes `text` through the register dialog of the first value cell of `window`.
void WriteFirstCell(DataWindow* window, WriteRegisterDialog* dialog, const QString& text) {
  window->grid->setCurrentCell(1, 2);
  QTimer::singleShot(100, dialog, [dialog, text] {
    dialog->valueEdit->setText(text);
    dialog->updateButton->click();
  });
  emit window->grid->cellDoubleClicked(1, 2);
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
  form.resize(1180, 640);
  form.show();
  Settle(300);

  DataWindow* ascii = form.Commands().NewWindow();
  ascii->functionCombo->setCurrentIndex(2);
  ascii->addressEdit->setText("0");
  ascii->lengthEdit->setText("20");
  ascii->asciiCheck->setChecked(true);
  ascii->twoCharButton->setChecked(true);
  ascii->Frame()->setGeometry(0, 0, 560, 470);

  DataWindow* floats = form.Commands().NewWindow();
  floats->functionCombo->setCurrentIndex(2);
  floats->addressEdit->setText("200");
  floats->lengthEdit->setText("20");
  floats->floatButton->setChecked(true);
  floats->Frame()->setGeometry(570, 0, 560, 470);

  form.Connection().Connect();
  QElapsedTimer clock;
  clock.start();
  while ((ascii->OkCount < 2 || floats->OkCount < 2) && clock.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  Settle(700);  // long enough for the traffic panels to show rates
  QDir().mkpath(output);
  if (!Save(&form, output + "/main_window.png")) return 1;

  // A write the slave refuses: a float pair at the last register reaches past 65535.
  DataWindow* refused = form.Commands().NewWindow();
  refused->functionCombo->setCurrentIndex(2);
  refused->addressEdit->setText("65535");
  refused->lengthEdit->setText("1");
  refused->swappedFloatButton->setChecked(true);
  refused->Frame()->setGeometry(40, 40, 560, 300);
  Settle(400);
  WriteFirstCell(refused, form.writeRegisterDialog, "1.5");
  Settle(800);
  if (!Save(refused->Frame(), output + "/data_window_write_failed.png")) return 1;
  refused->SetChanged(false);
  refused->Frame()->close();

  // The slave goes away: the values of the last good poll stay, dimmed.
  DataWindow* stale = form.Commands().NewWindow();
  stale->functionCombo->setCurrentIndex(2);
  stale->lengthEdit->setText("15");
  stale->Frame()->setGeometry(40, 40, 560, 300);
  Settle(600);
  peer.reset();
  Settle(1500);
  if (!Save(stale->Frame(), output + "/data_window_stale.png")) return 1;

  // The connection settings with a kind of link beyond the original two.
  ConnectionSettingsDialog* dialog = form.connectionSettingsDialog;
  dialog->otherButton->click();
  dialog->otherCombo->setCurrentIndex(0);  // Modbus ASCII
  dialog->OnProtocolClicked();
  dialog->show();
  Settle(300);
  if (!Save(dialog, output + "/connection_settings.png")) return 1;
  dialog->reject();

  // Nothing to save: leave without the question.
  for (DataWindow* window : form.OpenDataWindows()) window->SetChanged(false);
  form.close();
  return 0;
}
