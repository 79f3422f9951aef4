// make screenshots: the main window with two data windows polling the test peer, rendered
// without a screen into docs/screenshots/.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QCheckBox>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <modbus/modbus.h>
#include <fstream>

#include "peer_process.h"
#include "shell/main_window.h"
#include "windows/data_window.h"

using namespace quelby;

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
    const float values[] = {3.14159265f, 2.71828183f, -273.15f, 1.5f, 230.4f,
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

  TMainForm form(settings);
  form.ShowSplashAtStart = false;
  form.resize(1180, 640);
  form.show();
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);

  Ti* ascii = form.FileNew1Execute();
  ascii->ComboBox1->setCurrentIndex(2);
  ascii->EAddress->setText("0");
  ascii->ELength->setText("20");
  ascii->cbEnableASCII->setChecked(true);
  ascii->rb2Char->setChecked(true);
  ascii->Frame()->setGeometry(0, 0, 560, 470);

  Ti* floats = form.FileNew1Execute();
  floats->ComboBox1->setCurrentIndex(2);
  floats->EAddress->setText("200");
  floats->ELength->setText("20");
  floats->RBFloat->setChecked(true);
  floats->Frame()->setGeometry(570, 0, 560, 470);

  form.Connect1Click();
  QElapsedTimer clock;
  clock.start();
  while ((ascii->OkCount < 2 || floats->OkCount < 2) && clock.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // Long enough for the traffic panels to show rates.
  settle.restart();
  while (settle.elapsed() < 700) QApplication::processEvents(QEventLoop::AllEvents, 20);
  QDir().mkpath(output);
  const QString file = output + "/main_window.png";
  if (!form.grab().save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return 1;
  }
  std::printf("wrote %s\n", qPrintable(file));
  form.close();
  return 0;
}
