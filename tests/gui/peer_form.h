// What the tests of a main window polling the test peer over TCP share: its settings file, a
// holding-register window, and a disconnect that waits for the engine to stop.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"

namespace quelby::test {

inline std::string TcpSettings(uint16_t port, int scanRate = 0) {
  return "[Protocol]\r\nProtocol=ModbusTCP\r\n[TCPPortSettings]\r\nIPAddress=127.0.0.1\r\n"
         "TCPPort=" +
         std::to_string(port) +
         "\r\n[General]\r\nTimeout=300\r\nScanRate=" + std::to_string(scanRate) + "\r\n";
}

// A holding-register window of `length` registers from `address`, as File New makes one.
inline DataWindow* NewHoldingWindow(MainWindow& form, int address, int length = 10) {
  DataWindow* window = form.Commands().NewWindow();
  window->functionCombo->setCurrentIndex(2);
  window->addressEdit->setText(QString::number(address));
  window->lengthEdit->setText(QString::number(length));
  return window;
}

// A main window on the settings file `settingsPath`, shown without its splash.
inline std::unique_ptr<MainWindow> ShownForm(const std::string& settingsPath) {
  auto form = std::make_unique<MainWindow>(settingsPath);
  form->showSplashAtStart = false;
  form->show();
  return form;
}

// True once the engine has stopped (at once when not connected).
inline bool DisconnectAndWait(MainWindow& form) {
  if (!form.Connection().Connected()) return true;
  QSignalSpy done(&form.Connection(), &ConnectionController::Disconnected);
  form.Connection().Disconnect();
  return done.wait(10000);
}

}  // namespace quelby::test
