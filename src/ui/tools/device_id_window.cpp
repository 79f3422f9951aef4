#include "ui/tools/device_id_window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "protocol/identification.h"
#include "ui/common/file_dialog.h"
#include "ui/common/standard_error.h"
#include "ui/common/whole_file.h"

namespace quelby {

namespace {

QTableWidget* MakeTable(QWidget* parent, const char* name, const QStringList& headers) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
  table->setObjectName(name);
  table->setHorizontalHeaderLabels(headers);
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (int column = 0; column + 1 < headers.size(); ++column) {
    table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  table->horizontalHeader()->setSectionResizeMode(static_cast<int>(headers.size()) - 1,
                                                  QHeaderView::Stretch);
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  return table;
}

void AddRow(QTableWidget* table, const QStringList& cells) {
  const int row = table->rowCount();
  table->insertRow(row);
  for (int column = 0; column < cells.size(); ++column) {
    table->setItem(row, column, new QTableWidgetItem(cells[column]));
  }
}

QString HexBytes(const std::vector<uint8_t>& bytes) {
  QStringList parts;
  for (const uint8_t b : bytes)
    parts.append(QStringLiteral("%1").arg(b, 2, 16, QChar('0')).toUpper());
  return parts.join(' ');
}

}  // namespace

DeviceIdWindow::DeviceIdWindow(QWidget* parent, Host host)
    : QDialog(parent), chooseFile(ExecFileDialog), host_(std::move(host)) {
  setObjectName("DeviceIdentification");
  setWindowTitle("Device identification");
  resize(620, 520);

  connectionCombo = new QComboBox(this);
  connectionCombo->setObjectName("cbDeviceIdConnection");
  unitSpin = new QSpinBox(this);
  unitSpin->setObjectName("seDeviceIdUnit");
  // A slave must answer: none does at the broadcast address.
  unitSpin->setRange(1, 255);
  readButton = new QPushButton("Read", this);
  readButton->setObjectName("btnDeviceIdRead");
  readButton->setDefault(true);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Connection:", this));
  top->addWidget(connectionCombo, 1);
  top->addWidget(new QLabel("Unit:", this));
  top->addWidget(unitSpin);
  top->addWidget(readButton);

  conformityLabel = new QLabel(this);
  conformityLabel->setObjectName("lblDeviceIdConformity");
  objectTable = MakeTable(this, "gridDeviceIdObjects", {"Object", "Name", "Value"});
  serverIdLabel = new QLabel(this);
  serverIdLabel->setObjectName("lblDeviceIdServerId");
  serverIdLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  serverIdLabel->setWordWrap(true);
  requestTable = MakeTable(this, "gridDeviceIdRequests", {"Request", "Bytes", "Result"});
  statusLabel = new QLabel(this);
  statusLabel->setObjectName("lblDeviceIdStatus");

  copyButton = new QPushButton("Copy", this);
  copyButton->setObjectName("btnDeviceIdCopy");
  saveButton = new QPushButton("Save as text…", this);
  saveButton->setObjectName("btnDeviceIdSave");
  closeButton = new QPushButton("Close", this);
  closeButton->setObjectName("btnDeviceIdClose");
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(copyButton);
  bottom->addWidget(saveButton);
  bottom->addStretch();
  bottom->addWidget(closeButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(conformityLabel);
  layout->addWidget(objectTable, 3);
  layout->addWidget(serverIdLabel);
  layout->addWidget(requestTable, 2);
  layout->addWidget(statusLabel);
  layout->addLayout(bottom);

  connect(readButton, &QPushButton::clicked, this, &DeviceIdWindow::Read);
  connect(copyButton, &QPushButton::clicked, this, &DeviceIdWindow::Copy);
  connect(saveButton, &QPushButton::clicked, this, &DeviceIdWindow::Save);
  connect(closeButton, &QPushButton::clicked, this, &DeviceIdWindow::close);
  UpdateConnections();
  ShowReport();
}

DeviceIdWindow::~DeviceIdWindow() = default;

void DeviceIdWindow::UpdateConnections() {
  const int current = connectionCombo->currentIndex();
  const QStringList names = host_.connectionNames();
  connectionCombo->clear();
  connectionCombo->addItems(names);
  connectionCombo->setCurrentIndex(std::clamp(current, 0, static_cast<int>(names.size()) - 1));
}

void DeviceIdWindow::ReadDevice(int connection, int unit) {
  connectionCombo->setCurrentIndex(connection);
  unitSpin->setValue(unit);
  Read();
}

void DeviceIdWindow::Read() {
  ++generation_;
  connection_ = connectionCombo->currentIndex();
  const auto unit = static_cast<uint8_t>(unitSpin->value());
  reading_ = std::make_unique<DeviceIdReading>(unit);
  report_ = reading_->Report();
  title_ = QStringLiteral("Device identification of unit %1 on %2")
               .arg(unit)
               .arg(connectionCombo->currentText());
  ShowReport();
  if (connection_ < 0 || !host_.connected(connection_)) {
    Finish(QStringLiteral("%1 is not connected").arg(connectionCombo->currentText()));
    return;
  }
  readButton->setEnabled(false);
  statusLabel->setText("Reading…");
  SendNext();
}

void DeviceIdWindow::SendNext() {
  const std::optional<std::vector<uint8_t>> request = reading_->Next();
  if (!request) {
    Finish(QStringLiteral("Read with %1 requests").arg(report_.Steps.size()));
    return;
  }
  // The outcome comes on the polling thread; the window may be gone by then.
  QPointer<DeviceIdWindow> self(this);
  const uint64_t generation = generation_;
  const uint64_t id =
      host_.send(connection_, *request, [self, generation](RequestOutcome&& outcome) {
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, outcome = std::move(outcome)] {
              if (self != nullptr) self->OnOutcome(generation, outcome);
            },
            Qt::QueuedConnection);
      });
  if (id == 0) {
    Finish(host_.connected(connection_)
               ? QStringLiteral("The connection has too many requests waiting")
               : QStringLiteral("%1 is not connected").arg(connectionCombo->itemText(connection_)));
  }
}

void DeviceIdWindow::OnOutcome(uint64_t generation, const RequestOutcome& outcome) {
  if (generation != generation_ || reading_ == nullptr) return;
  reading_->Take(outcome.Result, outcome.Reply, outcome.ErrorText);
  report_ = reading_->Report();
  ShowReport();
  SendNext();
}

void DeviceIdWindow::Finish(const QString& status) {
  reading_.reset();
  readButton->setEnabled(true);
  statusLabel->setText(status);
  emit ReadingFinished();
}

void DeviceIdWindow::ShowReport() {
  conformityLabel->setText("Conformity level: " +
                           (report_.Conformity
                                ? QString::fromStdString(ConformityText(*report_.Conformity))
                                : QStringLiteral("none")));
  objectTable->setRowCount(0);
  for (const auto& [id, value] : report_.Objects) {
    AddRow(objectTable, {QString::fromStdString(ObjectIdText(id)),
                         QString::fromStdString(DeviceIdObjectLabel(id)),
                         QString::fromStdString(QuotedText(value))});
  }
  QString serverId = "Server ID: none";
  if (report_.ServerId) {
    const std::string run = RunIndicatorText(*report_.ServerId);
    serverId = "Server ID: " + QString::fromStdString(ServerIdText(*report_.ServerId)) +
               "    Run indicator: " +
               (run.empty() ? QStringLiteral("unknown") : QString::fromStdString(run));
  }
  serverIdLabel->setText(serverId);
  requestTable->setRowCount(0);
  for (const DeviceIdStep& step : report_.Steps) {
    AddRow(requestTable, {QString::fromStdString(step.What), HexBytes(step.Request),
                          QString::fromStdString(step.Text)});
    if (!step.Ok) requestTable->item(requestTable->rowCount() - 1, 2)->setForeground(Qt::darkRed);
  }
  const bool any = !report_.Steps.empty();
  copyButton->setEnabled(any);
  saveButton->setEnabled(any);
}

QString DeviceIdWindow::ReportText() const {
  return QString::fromStdString(DeviceIdReportText(report_, title_.toStdString()));
}

void DeviceIdWindow::Copy() { QApplication::clipboard()->setText(ReportText()); }

void DeviceIdWindow::Save() {
  if (saveDialog_ == nullptr) {
    saveDialog_ = new QFileDialog(this);
    saveDialog_->setObjectName("DeviceIdSaveDialog");
    saveDialog_->setOption(QFileDialog::DontUseNativeDialog);
    saveDialog_->setNameFilter("Text files (*.txt)");
    saveDialog_->setDefaultSuffix("txt");
    saveDialog_->setAcceptMode(QFileDialog::AcceptSave);
  }
  saveDialog_->selectFile(QStringLiteral("device_%1.txt").arg(report_.Unit));
  const QString path = chooseFile(*saveDialog_);
  if (path.isEmpty()) return;
  const QString error = WriteWholeFile(path, ReportText().toStdString());
  if (!error.isEmpty()) ShowStandardError(this, error);
}

}  // namespace quelby
