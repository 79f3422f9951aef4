// Tools > Scan for devices: finds the slaves on the current connection's link, on a serial
// port at a list of bit rates and parities, or on a network's hosts and ports (several at a
// time), and lists them as they answer, with the addresses of a table each serves when asked. The
// scan runs on a worker thread of its own (modbus/device_scanner.h); what it finds reaches the
// dialog by queued calls. Closing the dialog cancels the scan and waits for the worker, within one
// probe.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modbus/device_scanner.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace quelby {

class ScanDialog : public QDialog {
  Q_OBJECT

 public:
  // What the dialog needs of the program.
  struct Host {
    // The current connection's settings, as Connect would read them; throws ConversionError
    // (a key that is no number) like Connect.
    std::function<ConnectionSettings()> currentSettings;
    // The name of the program's own connection that holds the serial port (a device path) now;
    // empty when none does.
    std::function<std::string(const std::string& port)> portHolder;
  };

  ScanDialog(QWidget* parent, Host host);
  ~ScanDialog() override;

  // Starts a scan with what the controls say; refuses (with a message box) a port the program
  // uses, or settings that cannot be read.
  void StartScan();
  // Asks the scan to stop; Finished follows within one probe.
  void CancelScan();
  bool Scanning() const { return worker_.joinable() && !finished_; }
  // What the scan has found so far, in the order of the table.
  const std::vector<ScanFinding>& Found() const { return found_; }
  // The plan the controls describe now.
  ScanPlan PlanFromControls(QString& error) const;
  // The hosts and ports of a network scan; empty for the other links.
  std::vector<ScanTarget> TargetsFromControls(QString& error) const;

  // Controls.
  QRadioButton* currentLinkButton = nullptr;
  QLabel* currentLinkLabel = nullptr;
  QRadioButton* serialButton = nullptr;
  QComboBox* portCombo = nullptr;
  QRadioButton* hostsButton = nullptr;
  QLineEdit* hostsEdit = nullptr;
  QLineEdit* portsEdit = nullptr;
  std::vector<QCheckBox*> bitrateChecks;  // 1200 .. 115200
  std::vector<QCheckBox*> parityChecks;   // NONE, ODD, EVEN, MARK, SPACE
  QSpinBox* firstUnitSpin = nullptr;
  QSpinBox* lastUnitSpin = nullptr;
  QComboBox* probeCombo = nullptr;
  QSpinBox* addressSpin = nullptr;
  QSpinBox* timeoutSpin = nullptr;
  QComboBox* discoverCombo = nullptr;  // none, then the tables by their read function
  QPushButton* scanButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* statusLabel = nullptr;
  QTableWidget* resultTable = nullptr;
  QPushButton* openWindowButton = nullptr;
  QPushButton* deviceIdButton = nullptr;
  QPushButton* closeButton = nullptr;

 signals:
  // "Open window" or a double-click on a found slave; `onCurrentConnection`: the scan went over
  // the current connection's settings, not a serial port of its own.
  void OpenWindowRequested(const quelby::ScanFinding& finding, bool onCurrentConnection);
  // "Device identification…" on a found slave.
  void DeviceIdRequested(const quelby::ScanFinding& finding, bool onCurrentConnection);
  // The scan has ended: done, canceled or stopped by a failure.
  void Finished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void CreateControls();
  void UpdateControls();
  void ShowCurrentLink();
  void OnFound(uint64_t generation, const ScanFinding& finding);
  void OnProgress(uint64_t generation, int64_t done, int64_t total);
  void OnFinished(uint64_t generation, const ScanOutcome& outcome);
  void OpenSelected();
  // Cancels a scan still running and waits for its worker.
  void StopWorker();

  Host host_;
  std::unique_ptr<DeviceScanner> scanner_;
  std::unique_ptr<TargetScanner> targetScanner_;  // instead, for hosts and ports
  std::thread worker_;
  bool finished_ = true;
  // Whether the running (or last) scan went over the current connection's link.
  bool scannedCurrentLink_ = false;
  // Tells the calls of an earlier scan, still queued, from those of the current one.
  uint64_t generation_ = 0;
  std::vector<ScanFinding> found_;
};

}  // namespace quelby
