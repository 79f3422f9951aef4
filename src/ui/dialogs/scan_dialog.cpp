#include "ui/dialogs/scan_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>

#include "modbus/scan_targets.h"
#include "platform/port_diagnosis.h"
#include "platform/textconv.h"
#include "transport/serial_settings.h"

namespace quelby {

namespace {

// One check box is made per rate, in this order, and the plan lists the checked rates in the same
// order.
constexpr int StandardBitrates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// Checked at first: the rates most slaves are set to.
constexpr int LikelyBitrates[] = {9600, 19200};

enum Column { UnitColumn, LinkColumn, TimeColumn, AnswerColumn, AddressesColumn, ColumnCount };

// Converts microseconds to milliseconds with one decimal: 12345 gives "12.3 ms".
QString ResponseText(int64_t micros) {
  return QString::number(static_cast<double>(micros) / 1000.0, 'f', 1) + QStringLiteral(" ms");
}

}  // namespace

// UpdateControls reads the widgets, so they have to exist first.
ScanDialog::ScanDialog(QWidget* parent, Host host) : QDialog(parent), host_(std::move(host)) {
  CreateControls();
  UpdateControls();
}

// Destroying a std::thread that is still joinable ends the program, and the worker uses the
// scanner through a plain pointer, so it is joined before the members go.
ScanDialog::~ScanDialog() { StopWorker(); }

void ScanDialog::CreateControls() {
  setObjectName(QStringLiteral("ScanDialog"));
  setWindowTitle(QStringLiteral("Scan for devices"));

  auto* linkBox = new QGroupBox(QStringLiteral("Link"), this);
  currentLinkButton = new QRadioButton(QStringLiteral("Current connection:"), linkBox);
  currentLinkButton->setObjectName(QStringLiteral("rbScanCurrentLink"));
  currentLinkButton->setChecked(true);
  currentLinkLabel = new QLabel(linkBox);
  currentLinkLabel->setObjectName(QStringLiteral("lblScanCurrentLink"));
  serialButton = new QRadioButton(QStringLiteral("Serial port:"), linkBox);
  serialButton->setObjectName(QStringLiteral("rbScanSerialPort"));
  portCombo = new QComboBox(linkBox);
  portCombo->setObjectName(QStringLiteral("cbScanPort"));
  portCombo->setEditable(true);
  for (const std::string& port : PresentSerialPorts()) {
    portCombo->addItem(QString::fromStdString(port));
  }
  hostsButton = new QRadioButton(QStringLiteral("Network hosts:"), linkBox);
  hostsButton->setObjectName(QStringLiteral("rbScanHosts"));
  hostsEdit = new QLineEdit(linkBox);
  hostsEdit->setObjectName(QStringLiteral("edScanHosts"));
  hostsEdit->setPlaceholderText(QStringLiteral("192.168.1.1-20, plc.local"));
  portsEdit = new QLineEdit(QStringLiteral("502"), linkBox);
  portsEdit->setObjectName(QStringLiteral("edScanPorts"));
  portsEdit->setPlaceholderText(QStringLiteral("502, 5020-5022"));
  auto* bitrates = new QGridLayout;
  for (const int rate : StandardBitrates) {
    auto* check = new QCheckBox(QString::number(rate), linkBox);
    check->setObjectName(QStringLiteral("cbScanBitrate%1").arg(rate));
    check->setChecked(std::find(std::begin(LikelyBitrates), std::end(LikelyBitrates), rate) !=
                      std::end(LikelyBitrates));
    const int index = int(bitrateChecks.size());
    bitrates->addWidget(check, index / 4, index % 4);
    bitrateChecks.push_back(check);
  }
  bitrates->setColumnStretch(4, 1);
  auto* parities = new QHBoxLayout;
  for (int32_t parity = 0; parity < 5; ++parity) {
    auto* check = new QCheckBox(
        QString::fromLatin1(ParityText(parity).data(), int(ParityText(parity).size())), linkBox);
    check->setObjectName(QStringLiteral("cbScanParity") + check->text());
    check->setChecked(parity == 0 || parity == 2);
    parityChecks.push_back(check);
    parities->addWidget(check);
  }
  parities->addStretch();
  auto* linkForm = new QGridLayout(linkBox);
  linkForm->addWidget(currentLinkButton, 0, 0);
  linkForm->addWidget(currentLinkLabel, 0, 1, 1, 2);
  linkForm->addWidget(serialButton, 1, 0);
  linkForm->addWidget(portCombo, 1, 1, 1, 2);
  linkForm->addWidget(new QLabel(QStringLiteral("Bit rates:"), linkBox), 2, 0,
                      Qt::AlignTop | Qt::AlignRight);
  linkForm->addLayout(bitrates, 2, 1, 1, 2);
  linkForm->addWidget(new QLabel(QStringLiteral("Parities:"), linkBox), 3, 0, Qt::AlignRight);
  linkForm->addLayout(parities, 3, 1, 1, 2);
  auto* network = new QHBoxLayout;
  network->addWidget(hostsEdit, 3);
  network->addWidget(new QLabel(QStringLiteral("ports:"), linkBox));
  network->addWidget(portsEdit, 1);
  linkForm->addWidget(hostsButton, 4, 0);
  linkForm->addLayout(network, 4, 1, 1, 2);
  linkForm->setColumnStretch(2, 1);

  auto* probeBox = new QGroupBox(QStringLiteral("Probe"), this);
  firstUnitSpin = new QSpinBox(probeBox);
  firstUnitSpin->setObjectName(QStringLiteral("seScanFirstUnit"));
  firstUnitSpin->setRange(1, 255);
  firstUnitSpin->setValue(1);
  lastUnitSpin = new QSpinBox(probeBox);
  lastUnitSpin->setObjectName(QStringLiteral("seScanLastUnit"));
  lastUnitSpin->setRange(1, 255);
  lastUnitSpin->setValue(247);
  probeCombo = new QComboBox(probeBox);
  probeCombo->setObjectName(QStringLiteral("cbScanProbe"));
  probeCombo->addItems({QStringLiteral("Read holding register"),
                        QStringLiteral("Report server ID (17)"),
                        QStringLiteral("Read device identification (43/14)")});
  addressSpin = new QSpinBox(probeBox);
  addressSpin->setObjectName(QStringLiteral("seScanAddress"));
  addressSpin->setRange(0, 65535);
  timeoutSpin = new QSpinBox(probeBox);
  timeoutSpin->setObjectName(QStringLiteral("seScanTimeout"));
  timeoutSpin->setRange(10, 10000);
  timeoutSpin->setSingleStep(50);
  timeoutSpin->setValue(100);
  timeoutSpin->setSuffix(QStringLiteral(" ms"));
  auto* units = new QHBoxLayout;
  units->addWidget(firstUnitSpin);
  units->addWidget(new QLabel(QStringLiteral("to"), probeBox));
  units->addWidget(lastUnitSpin);
  units->addStretch();
  auto* probe = new QHBoxLayout;
  probe->addWidget(probeCombo);
  probe->addWidget(new QLabel(QStringLiteral("at address"), probeBox));
  probe->addWidget(addressSpin);
  probe->addStretch();
  auto* probeForm = new QFormLayout(probeBox);
  probeForm->addRow(QStringLiteral("Unit identifiers:"), units);
  probeForm->addRow(QStringLiteral("Ask by:"), probe);
  auto* timeout = new QHBoxLayout;
  timeout->addWidget(timeoutSpin);
  timeout->addStretch();
  probeForm->addRow(QStringLiteral("Timeout per probe:"), timeout);
  discoverCombo = new QComboBox(probeBox);
  discoverCombo->setObjectName(QStringLiteral("cbScanDiscover"));
  discoverCombo->addItems({QStringLiteral("No"), QStringLiteral("Coils"),
                           QStringLiteral("Discrete inputs"), QStringLiteral("Holding registers"),
                           QStringLiteral("Input registers")});
  discoverCombo->setToolTip(
      QStringLiteral("Find which addresses of the table each slave found answers"));
  auto* discover = new QHBoxLayout;
  discover->addWidget(discoverCombo);
  discover->addStretch();
  probeForm->addRow(QStringLiteral("Discover addresses:"), discover);

  scanButton = new QPushButton(QStringLiteral("Scan"), this);
  scanButton->setObjectName(QStringLiteral("btnScan"));
  scanButton->setDefault(true);
  cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  cancelButton->setObjectName(QStringLiteral("btnScanCancel"));
  progressBar = new QProgressBar(this);
  progressBar->setObjectName(QStringLiteral("pbScan"));
  progressBar->setValue(0);
  statusLabel = new QLabel(this);
  statusLabel->setObjectName(QStringLiteral("lblScanStatus"));
  statusLabel->setWordWrap(true);
  auto* run = new QHBoxLayout;
  run->addWidget(scanButton);
  run->addWidget(cancelButton);
  run->addWidget(progressBar, 1);

  resultTable = new QTableWidget(0, ColumnCount, this);
  resultTable->setObjectName(QStringLiteral("tblScanResults"));
  resultTable->setHorizontalHeaderLabels({QStringLiteral("Unit"), QStringLiteral("Link"),
                                          QStringLiteral("Response"), QStringLiteral("Answer"),
                                          QStringLiteral("Addresses")});
  resultTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  resultTable->setSelectionMode(QAbstractItemView::SingleSelection);
  resultTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  resultTable->verticalHeader()->hide();
  resultTable->horizontalHeader()->setStretchLastSection(true);
  resultTable->setMinimumHeight(140);

  openWindowButton = new QPushButton(QStringLiteral("Open window"), this);
  openWindowButton->setObjectName(QStringLiteral("btnScanOpenWindow"));
  openWindowButton->setToolTip(QStringLiteral("A data window polling the selected slave"));
  deviceIdButton = new QPushButton(QStringLiteral("Device identification…"), this);
  deviceIdButton->setObjectName(QStringLiteral("btnScanDeviceId"));
  deviceIdButton->setToolTip(QStringLiteral("What the selected slave says of itself"));
  closeButton = new QPushButton(QStringLiteral("Close"), this);
  closeButton->setObjectName(QStringLiteral("btnScanClose"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(openWindowButton);
  bottom->addWidget(deviceIdButton);
  bottom->addStretch();
  bottom->addWidget(closeButton);

  auto* form = new QVBoxLayout(this);
  form->addWidget(linkBox);
  form->addWidget(probeBox);
  form->addLayout(run);
  form->addWidget(statusLabel);
  form->addWidget(resultTable, 1);
  form->addLayout(bottom);
  resize(560, 600);

  connect(currentLinkButton, &QRadioButton::toggled, this, &ScanDialog::UpdateControls);
  connect(serialButton, &QRadioButton::toggled, this, &ScanDialog::UpdateControls);
  connect(probeCombo, &QComboBox::currentIndexChanged, this, &ScanDialog::UpdateControls);
  connect(resultTable, &QTableWidget::itemSelectionChanged, this, &ScanDialog::UpdateControls);
  connect(resultTable, &QTableWidget::cellDoubleClicked, this, &ScanDialog::OpenSelected);
  connect(scanButton, &QPushButton::clicked, this, &ScanDialog::StartScan);
  connect(cancelButton, &QPushButton::clicked, this, &ScanDialog::CancelScan);
  connect(openWindowButton, &QPushButton::clicked, this, &ScanDialog::OpenSelected);
  connect(deviceIdButton, &QPushButton::clicked, this, [this] {
    const int row = resultTable->currentRow();
    if (row >= 0 && row < int(found_.size()))
      emit DeviceIdRequested(found_[row], scannedCurrentLink_);
  });
  connect(closeButton, &QPushButton::clicked, this, &ScanDialog::close);
}

void ScanDialog::UpdateControls() {
  const bool running = Scanning();
  const bool serial = serialButton->isChecked();
  for (QWidget* control :
       {static_cast<QWidget*>(currentLinkButton), static_cast<QWidget*>(serialButton),
        static_cast<QWidget*>(hostsButton), static_cast<QWidget*>(firstUnitSpin),
        static_cast<QWidget*>(lastUnitSpin), static_cast<QWidget*>(probeCombo),
        static_cast<QWidget*>(timeoutSpin), static_cast<QWidget*>(discoverCombo)}) {
    control->setEnabled(!running);
  }
  hostsEdit->setEnabled(!running && hostsButton->isChecked());
  portsEdit->setEnabled(!running && hostsButton->isChecked());
  portCombo->setEnabled(!running && serial);
  for (QCheckBox* check : bitrateChecks) check->setEnabled(!running && serial);
  for (QCheckBox* check : parityChecks) check->setEnabled(!running && serial);
  addressSpin->setEnabled(!running && probeCombo->currentIndex() == 0);
  scanButton->setEnabled(!running);
  cancelButton->setEnabled(running);
  openWindowButton->setEnabled(resultTable->currentRow() >= 0);
  deviceIdButton->setEnabled(resultTable->currentRow() >= 0);
}

void ScanDialog::ShowCurrentLink() {
  // Settings that do not convert are reported in the label, so the dialog can still be shown.
  try {
    const ConnectionSettings settings = host_.currentSettings();
    QString text = QString::fromLatin1(settings.Kind().DisplayName.data(),
                                       int(settings.Kind().DisplayName.size()));
    if (settings.Kind().Uses(SerialLineSettings)) {
      text += QStringLiteral(", %1 %2 %3")
                  .arg(QString::fromStdString(settings.Serial.PortName))
                  .arg(settings.Serial.Bitrate)
                  .arg(QString::fromLatin1(ParityText(settings.Serial.Parity).data()));
    } else {
      text += QStringLiteral(", %1:%2").arg(QString::fromStdString(settings.Host),
                                            QString::fromStdString(settings.TcpPort));
    }
    currentLinkLabel->setText(text);
  } catch (const ConversionError&) {
    currentLinkLabel->setText(QStringLiteral("(settings that cannot be read)"));
  }
}

// Read again at each showing, since the connection may have been edited while the dialog was
// hidden.
void ScanDialog::showEvent(QShowEvent* event) {
  ShowCurrentLink();
  QDialog::showEvent(event);
}

ScanPlan ScanDialog::PlanFromControls(QString& error) const {
  ScanPlan plan;
  try {
    plan.Link = host_.currentSettings();
  } catch (const ConversionError& e) {
    error = QString::fromStdString(e.what());
    return plan;
  }
  if (serialButton->isChecked()) {
    const std::string port = portCombo->currentText().trimmed().toStdString();
    if (port.empty()) {
      error = QStringLiteral("Choose the serial port to scan.");
      return plan;
    }
    if (!plan.Link.Kind().Uses(SerialLineSettings)) plan.Link.Protocol = "ModbusRTU";
    plan.Link.Port = port;
    plan.Link.Serial.PortName = PortDevicePath(port);
    for (QCheckBox* check : bitrateChecks) {
      if (check->isChecked()) plan.Bitrates.push_back(check->text().toInt());
    }
    for (int32_t parity = 0; parity < int32_t(parityChecks.size()); ++parity) {
      if (parityChecks[parity]->isChecked()) plan.Parities.push_back(parity);
    }
    if (plan.Bitrates.empty() || plan.Parities.empty()) {
      error = QStringLiteral("Check at least one bit rate and one parity.");
      return plan;
    }
  }
  plan.FirstUnit = static_cast<uint8_t>(firstUnitSpin->value());
  plan.LastUnit = static_cast<uint8_t>(lastUnitSpin->value());
  if (plan.LastUnit < plan.FirstUnit) {
    error = QStringLiteral("The first unit identifier is above the last.");
    return plan;
  }
  static constexpr ScanProbe Probes[] = {ScanProbe::HoldingRegister, ScanProbe::ReportServerId,
                                         ScanProbe::DeviceIdentification};
  plan.Probe = Probes[probeCombo->currentIndex()];
  plan.Address = static_cast<uint16_t>(addressSpin->value());
  plan.ProbeTimeout = timeoutSpin->value();
  plan.Discover = discoverCombo->currentIndex() > 0;
  plan.Discovery.Function = static_cast<uint8_t>(discoverCombo->currentIndex());
  if (hostsButton->isChecked()) {
    // The current connection's kind of network link, else Modbus TCP.
    if (!plan.Link.Kind().Uses(NetworkSettings)) plan.Link.Protocol = "ModbusTCP";
    if (error.isEmpty()) TargetsFromControls(error);
  }
  return plan;
}

std::vector<ScanTarget> ScanDialog::TargetsFromControls(QString& error) const {
  if (!hostsButton->isChecked()) return {};
  // Spaces after the commas read well and mean nothing.
  const auto list = [](const QLineEdit* edit) {
    return edit->text().remove(QLatin1Char(' ')).toStdString();
  };
  std::string why;
  const auto hosts = ParseScanHosts(list(hostsEdit), why);
  if (!hosts) {
    error = QStringLiteral("Hosts: %1.").arg(QString::fromStdString(why));
    return {};
  }
  const auto ports = ParseScanPorts(list(portsEdit), why);
  if (!ports) {
    error = QStringLiteral("Ports: %1.").arg(QString::fromStdString(why));
    return {};
  }
  return ScanTargetsOf(*hosts, *ports);
}

void ScanDialog::StartScan() {
  if (Scanning()) return;
  QString error;
  const ScanPlan plan = PlanFromControls(error);
  if (error.isEmpty() && plan.Link.Kind().Uses(SerialLineSettings)) {
    // The port is the program's own while it is connected: two masters on one line would
    // garble each other, and the port is locked anyway.
    const std::string holder =
        host_.portHolder ? host_.portHolder(plan.Link.Serial.PortName) : std::string();
    if (!holder.empty()) {
      error = QStringLiteral("%1 uses %2. Disconnect it first to scan it.")
                  .arg(QString::fromStdString(holder),
                       QString::fromStdString(plan.Link.Serial.PortName));
    }
  }
  std::vector<ScanTarget> targets;
  if (error.isEmpty()) targets = TargetsFromControls(error);
  if (!error.isEmpty()) {
    QMessageBox::warning(this, windowTitle(), error);
    return;
  }
  StopWorker();
  found_.clear();
  resultTable->setRowCount(0);
  scannedCurrentLink_ = currentLinkButton->isChecked();
  scanner_.reset();
  targetScanner_.reset();
  int64_t probes = ScanProbeCount(plan);
  if (targets.empty()) {
    scanner_ = std::make_unique<DeviceScanner>(plan);
  } else {
    targetScanner_ = std::make_unique<TargetScanner>(plan, std::move(targets));
    probes = targetScanner_->ProbeCount();
  }
  progressBar->setRange(0, int(std::clamp<int64_t>(probes, 1, INT32_MAX)));
  progressBar->setValue(0);
  statusLabel->setText(QStringLiteral("Scanning…"));
  finished_ = false;
  const uint64_t generation = ++generation_;
  DeviceScanner* scanner = scanner_.get();
  TargetScanner* targetScanner = targetScanner_.get();
  // The worker owns its connection; it reaches the dialog only through queued calls, which Qt
  // drops if the dialog is gone, and the dialog joins the worker before it goes.
  worker_ = std::thread([this, scanner, targetScanner, generation] {
    const auto found = [this, generation](const ScanFinding& finding) {
      QMetaObject::invokeMethod(
          this, [this, generation, finding] { OnFound(generation, finding); },
          Qt::QueuedConnection);
    };
    const auto progress = [this, generation](int64_t done, int64_t total) {
      QMetaObject::invokeMethod(
          this, [this, generation, done, total] { OnProgress(generation, done, total); },
          Qt::QueuedConnection);
    };
    Connection connection;
    const ScanOutcome outcome = scanner != nullptr ? scanner->Run(connection, found, progress)
                                                   : targetScanner->Run(found, progress);
    QMetaObject::invokeMethod(
        this, [this, generation, outcome] { OnFinished(generation, outcome); },
        Qt::QueuedConnection);
  });
  UpdateControls();
}

void ScanDialog::CancelScan() {
  if (!Scanning()) return;
  if (scanner_) scanner_->Cancel();
  if (targetScanner_) targetScanner_->Cancel();
  statusLabel->setText(QStringLiteral("Stopping…"));
  cancelButton->setEnabled(false);
}

void ScanDialog::StopWorker() {
  if (scanner_) scanner_->Cancel();
  if (targetScanner_) targetScanner_->Cancel();
  if (worker_.joinable()) worker_.join();
  finished_ = true;
}

void ScanDialog::OnFound(uint64_t generation, const ScanFinding& finding) {
  if (generation != generation_) return;
  found_.push_back(finding);
  const int row = resultTable->rowCount();
  resultTable->insertRow(row);
  const QString texts[ColumnCount] = {
      QString::number(finding.Unit), QString::fromStdString(finding.LinkText),
      ResponseText(finding.ResponseMicros), QString::fromStdString(finding.Answer),
      finding.Discovered
          ? QString::fromStdString(DiscoveryText(finding.Table, finding.Addresses) +
                                   (finding.DiscoveryStopped.empty()
                                        ? std::string()
                                        : " (stopped: " + finding.DiscoveryStopped + ")"))
          : QString()};
  for (int column = 0; column < ColumnCount; ++column) {
    resultTable->setItem(row, column, new QTableWidgetItem(texts[column]));
  }
  resultTable->resizeColumnsToContents();
  if (resultTable->currentRow() < 0) resultTable->selectRow(0);
}

// The total is ignored, since StartScan has already set the bar's range.
void ScanDialog::OnProgress(uint64_t generation, int64_t done, int64_t) {
  if (generation != generation_) return;
  progressBar->setValue(int(done));
}

void ScanDialog::OnFinished(uint64_t generation, const ScanOutcome& outcome) {
  if (generation != generation_) return;
  if (worker_.joinable()) worker_.join();
  finished_ = true;
  const int count = int(outcome.Found.size());
  QString text = count == 0   ? QStringLiteral("No slave answered.")
                 : count == 1 ? QStringLiteral("1 slave answered.")
                              : QStringLiteral("%1 slaves answered.").arg(count);
  if (!outcome.Skipped.empty()) {
    text += QStringLiteral(" %1 of the hosts and ports could not be connected to.")
                .arg(outcome.Skipped.size());
  }
  if (!outcome.Failure.empty()) {
    text = QString::fromStdString(outcome.Failure);
  } else if (outcome.Canceled) {
    text = QStringLiteral("Canceled. ") + text;
  }
  statusLabel->setText(text);
  UpdateControls();
  emit Finished();
}

void ScanDialog::OpenSelected() {
  const int row = resultTable->currentRow();
  // Nothing selected gives -1, and the upper test keeps the index within `found_`.
  if (row < 0 || row >= int(found_.size())) return;
  emit OpenWindowRequested(found_[row], scannedCurrentLink_);
}

// UpdateControls follows the stop, so a dialog shown again offers Scan and not Cancel.
void ScanDialog::closeEvent(QCloseEvent* event) {
  StopWorker();
  UpdateControls();
  QDialog::closeEvent(event);
}

// Escape comes here without a close event, so the scan has to be stopped here as well.
// QDialog::closeEvent in turn calls reject() on a visible dialog; the second StopWorker then finds
// nothing to join.
void ScanDialog::reject() {
  StopWorker();
  UpdateControls();
  QDialog::reject();
}

}  // namespace quelby
