// Tools > Device identification: for a chosen connection and unit, what the slave says of itself
// (its identification objects, conformity level and server ID) and how each request ended, with
// Copy and Save as text. The requests go out through the connection's engine between two polls,
// one after the other (protocol/device_id_reading.h); their outcomes reach the window by queued
// calls. Not modal: it stays open beside the data windows.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "modbus/polling_engine.h"
#include "protocol/device_id_reading.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quelby {

class DeviceIdWindow : public QDialog {
  Q_OBJECT

 public:
  // What the window needs of the program, by the connection's place in the list.
  struct Host {
    std::function<QStringList()> connectionNames;
    std::function<bool(int connection)> connected;
    // Queues a request on the connection; `done` hears how it ended, on the polling thread. 0,
    // without a call of `done`, when it could not be queued.
    std::function<uint64_t(int connection, std::vector<uint8_t> unitPdu, RequestDone done)> send;
  };

  DeviceIdWindow(QWidget* parent, Host host);
  ~DeviceIdWindow() override;

  // Chooses the connection (its place in the list) and the unit, and reads them.
  void ReadDevice(int connection, int unit);
  // Reads what the controls choose; a connection that is not connected is said so.
  void Read();
  bool Reading() const { return reading_ != nullptr; }
  // The connection list changed (names, additions, removals).
  void UpdateConnections();

  // What Copy puts on the clipboard and Save writes: the last reading.
  QString ReportText() const;
  void Copy();
  void Save();
  // Shows the save dialog; replaced by tests.
  std::function<QString(QFileDialog&)> chooseFile;

  QComboBox* connectionCombo = nullptr;
  QSpinBox* unitSpin = nullptr;
  QPushButton* readButton = nullptr;
  QLabel* conformityLabel = nullptr;
  QTableWidget* objectTable = nullptr;
  QLabel* serverIdLabel = nullptr;
  QTableWidget* requestTable = nullptr;
  QLabel* statusLabel = nullptr;
  QPushButton* copyButton = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* closeButton = nullptr;

 signals:
  // A reading has ended: every request answered, or one could not be sent.
  void ReadingFinished();

 private:
  void SendNext();
  void OnOutcome(uint64_t generation, const RequestOutcome& outcome);
  void Finish(const QString& status);
  void ShowReport();

  Host host_;
  std::unique_ptr<DeviceIdReading> reading_;
  DeviceIdReport report_;  // the last reading's, as far as it has come
  QString title_;
  int connection_ = 0;
  // Tells a late outcome of an earlier reading from those of the current one.
  uint64_t generation_ = 0;
  QFileDialog* saveDialog_ = nullptr;
};

}  // namespace quelby
