#include "ui/monitor/traffic_monitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "traffic/pcap_file.h"

namespace quelby {

namespace {

constexpr int RefreshInterval = 100;  // ms
// Every function the program sends: the polled ones, and the device scanner's identification.
constexpr std::pair<int, const char*> Functions[] = {
    {1, "Read coils"},
    {2, "Read discrete inputs"},
    {3, "Read holding registers"},
    {4, "Read input registers"},
    {5, "Write single coil"},
    {6, "Write single register"},
    {15, "Write multiple coils"},
    {16, "Write multiple registers"},
    {17, "Report server ID"},
    {43, "Read device identification"},
};

}  // namespace

TrafficMonitor::TrafficMonitor(FrameRingSink& sink, QWidget* parent)
    : QWidget(parent, Qt::Window), sink_(sink) {
  setObjectName("TrafficMonitor");
  setWindowTitle("Traffic monitor");
  model = new TrafficMonitorModel(sink, this);
  CreateControls();
  refreshTimer = new QTimer(this);
  refreshTimer->setInterval(RefreshInterval);
  connect(refreshTimer, &QTimer::timeout, this, &TrafficMonitor::Refresh);
  resize(1000, 520);
}

void TrafficMonitor::CreateControls() {
  connectionCombo = new QComboBox(this);
  connectionCombo->setObjectName("connectionCombo");
  connectionCombo->addItem("All connections", -1);
  connectionCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  unitEdit = new QLineEdit(this);
  unitEdit->setObjectName("unitEdit");
  unitEdit->setPlaceholderText("any unit");
  unitEdit->setValidator(new QIntValidator(0, 255, unitEdit));
  unitEdit->setMaximumWidth(80);
  functionCombo = new QComboBox(this);
  functionCombo->setObjectName("functionCombo");
  functionCombo->addItem("All functions", -1);
  for (const auto& [function, name] : Functions) {
    functionCombo->addItem(QString("%1 (%2)").arg(name).arg(function), function);
  }
  searchEdit = new QLineEdit(this);
  searchEdit->setObjectName("searchEdit");
  searchEdit->setPlaceholderText("search");
  searchEdit->setClearButtonEnabled(true);
  errorsOnlyCheck = new QCheckBox("Errors only", this);
  errorsOnlyCheck->setObjectName("errorsOnlyCheck");
  pauseButton = new QPushButton("Pause", this);
  pauseButton->setObjectName("pauseButton");
  pauseButton->setCheckable(true);
  clearButton = new QPushButton("Clear", this);
  clearButton->setObjectName("clearButton");
  copyButton = new QPushButton("Copy", this);
  copyButton->setObjectName("copyButton");
  saveTextButton = new QPushButton("Save as text...", this);
  saveTextButton->setObjectName("saveTextButton");
  exportPcapButton = new QPushButton("Export pcap...", this);
  exportPcapButton->setObjectName("exportPcapButton");
  captureButton = new QPushButton("Capture to file...", this);
  captureButton->setObjectName("captureButton");

  auto* bar = new QHBoxLayout;
  bar->addWidget(connectionCombo);
  bar->addWidget(new QLabel("Unit:", this));
  bar->addWidget(unitEdit);
  bar->addWidget(functionCombo);
  bar->addWidget(errorsOnlyCheck);
  bar->addWidget(searchEdit, 1);
  for (QPushButton* button :
       {pauseButton, clearButton, copyButton, saveTextButton, exportPcapButton, captureButton}) {
    bar->addWidget(button);
  }

  statisticsLabel = new QLabel(this);
  statisticsLabel->setObjectName("statisticsLabel");
  statisticsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statisticsLabel->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* resetAction = new QAction("Reset statistics", statisticsLabel);
  statisticsLabel->addAction(resetAction);
  connect(resetAction, &QAction::triggered, this, [this] {
    if (resetConnectionStatistics) resetConnectionStatistics();
    UpdateStatus();
  });

  view = new QTableView(this);
  view->setObjectName("view");
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setWordWrap(false);
  view->setAlternatingRowColors(true);
  view->verticalHeader()->hide();
  // Rows of one height: the view never measures the rows it does not show.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
  view->horizontalHeader()->setStretchLastSection(true);
  const int digit = view->fontMetrics().horizontalAdvance('0');
  const int widths[] = {17, 10, 16, 9, 5, 9, 30, 44, 10};
  for (int column = 0; column < TrafficMonitorModel::ColumnCount; ++column) {
    view->setColumnWidth(column, widths[column] * digit + 8);
  }
  auto* copy = new QShortcut(QKeySequence::Copy, view);
  copy->setContext(Qt::WidgetShortcut);
  connect(copy, &QShortcut::activated, this, &TrafficMonitor::CopySelection);

  statusLabel = new QLabel(this);
  statusLabel->setObjectName("statusLabel");

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(statisticsLabel);
  layout->addWidget(view, 1);
  layout->addWidget(statusLabel);

  connect(connectionCombo, &QComboBox::currentIndexChanged, this, &TrafficMonitor::ApplyFilter);
  connect(functionCombo, &QComboBox::currentIndexChanged, this, &TrafficMonitor::ApplyFilter);
  connect(unitEdit, &QLineEdit::textChanged, this, &TrafficMonitor::ApplyFilter);
  connect(errorsOnlyCheck, &QCheckBox::toggled, this, &TrafficMonitor::ApplyFilter);
  connect(searchEdit, &QLineEdit::textChanged, this, &TrafficMonitor::ApplyFilter);
  connect(pauseButton, &QPushButton::toggled, this, [this](bool paused) {
    model->SetPaused(paused);
    pauseButton->setText(paused ? "Resume" : "Pause");
    if (!paused) Refresh();
    UpdateStatus();
  });
  connect(clearButton, &QPushButton::clicked, this, [this] {
    model->Clear();
    UpdateStatus();
  });
  connect(copyButton, &QPushButton::clicked, this, &TrafficMonitor::CopySelection);
  connect(saveTextButton, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, "Save as text", "traffic.txt",
                                                      "Text files (*.txt);;All files (*)");
    if (!path.isEmpty()) SaveText(path);
  });
  connect(exportPcapButton, &QPushButton::clicked, this, [this] {
    // pcapng whatever the name: Wireshark and tshark tell the format by its content.
    const QString path = QFileDialog::getSaveFileName(
        this, "Export pcap", "traffic.pcapng", "Capture files (*.pcapng *.pcap);;All files (*)");
    if (!path.isEmpty()) ExportPcap(path);
  });
  connect(captureButton, &QPushButton::clicked, this, [this] {
    if (Capturing()) {
      StopCapture();
      return;
    }
    const QString path =
        QFileDialog::getSaveFileName(this, "Capture to file", "capture.pcapng",
                                     "Capture files (*.pcapng *.pcap);;All files (*)");
    if (!path.isEmpty()) StartCapture(path);
  });
}

TrafficMonitor::~TrafficMonitor() {
  // The polling threads must be done with the capture before it goes.
  if (capture_) sink_.Taps().Unsubscribe(*capture_);
}

bool TrafficMonitor::StartCapture(const QString& path, uint64_t sizeLimit, int olderFiles) {
  if (capture_) return true;
  try {
    // Asked on the capture's thread: a host name may take a while to resolve.
    capture_ = std::make_unique<CaptureFileWriter>(
        path.toStdString(), sizeLimit, olderFiles, [&sink = sink_](uint16_t connectionId) {
          MonitoredConnection connection = sink.Connection(connectionId);
          connection.Host = TrafficMonitorModel::NumericHost(connection.Host);
          return connection;
        });
  } catch (const PcapWriteError& error) {
    QMessageBox::warning(this, windowTitle(), QString::fromUtf8(error.what()));
    return false;
  }
  sink_.Taps().Subscribe(*capture_);
  captureButton->setText("Stop capture");
  return true;
}

void TrafficMonitor::StopCapture() {
  if (!capture_) return;
  sink_.Taps().Unsubscribe(*capture_);
  const std::string error = capture_->Stop();
  capture_.reset();
  captureButton->setText("Capture to file...");
  if (!error.empty()) QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
}

// Takes what arrived while the window was hidden before scrolling, so the view opens on the newest
// frame. Starting a timer that already runs merely restarts it.
void TrafficMonitor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Refresh();
  view->scrollToBottom();
  refreshTimer->start();
}

void TrafficMonitor::hideEvent(QHideEvent* event) {
  // A closed monitor costs nothing; the ring keeps filling and the monitor catches up when
  // shown again.
  refreshTimer->stop();
  QWidget::hideEvent(event);
}

void TrafficMonitor::Refresh() {
  const QScrollBar* scroll = view->verticalScrollBar();
  // Measured before the model adds rows: they raise the maximum, and a view that stood at the end
  // would then look as if the user had scrolled up.
  const bool atBottom = scroll->value() >= scroll->maximum();
  // The result counts the frames taken, including those the filter hides, so a new connection
  // reaches the list even when none of its frames is shown.
  if (model->Refresh() > 0) {
    UpdateConnections();
    if (atBottom) view->scrollToBottom();
  }
  // Also runs when no frame came, because the statistics can change on their own.
  UpdateStatus();
}

void TrafficMonitor::UpdateConnections() {
  const auto& connections = model->Connections();
  // The extra one is the "All connections" entry: with three connections, four items mean the list
  // is up to date. Only the counts are compared, which keeps the usual refresh cheap.
  if (connectionCombo->count() == static_cast<int>(connections.size()) + 1) return;
  // Emptying and refilling the list changes the current index. Without the blocker that would run
  // ApplyFilter, which resets the model and scrolls the view to the end.
  const QSignalBlocker blocker(connectionCombo);
  const QVariant current = connectionCombo->currentData();
  while (connectionCombo->count() > 1) connectionCombo->removeItem(1);
  for (const auto& [id, name] : connections) connectionCombo->addItem(name, int(id));
  // findData gives -1 when the earlier choice is no longer listed, and the selection then falls
  // back to index 0.
  connectionCombo->setCurrentIndex(std::max(0, connectionCombo->findData(current)));
}

void TrafficMonitor::ApplyFilter() {
  TrafficMonitorModel::Filter filter;
  filter.Connection = connectionCombo->currentData().toInt();
  bool ok = false;
  const int unit = unitEdit->text().toInt(&ok);
  filter.Unit = ok ? unit : -1;
  filter.Function = functionCombo->currentData().toInt();
  filter.ErrorsOnly = errorsOnlyCheck->isChecked();
  filter.Text = searchEdit->text().trimmed();
  // Paused, the list is what it was when paused, filtered anew; the row the user was on stays
  // in sight where the filter keeps it.
  const QModelIndex current = view->currentIndex();
  const uint64_t sequence = current.isValid() ? model->Sequence(current.row()) : 0;
  model->SetFilter(filter);
  const int row = sequence != 0 ? model->RowOf(sequence) : -1;
  if (model->Paused() && row >= 0) {
    view->setCurrentIndex(model->index(row, current.column()));
    view->scrollTo(model->index(row, 0), QAbstractItemView::PositionAtCenter);
  } else {
    view->scrollToBottom();
  }
  UpdateStatus();
}

// Runs at every timer tick, so a label is touched only when its text has really changed.
void TrafficMonitor::UpdateStatus() {
  QString text = QString("%1 frames held, %2 shown").arg(model->HeldCount()).arg(model->rowCount());
  if (model->Paused()) text += ", paused";
  if (model->Lost() > 0) {
    text += QString(", %1 frames lost (overwritten before they were shown)").arg(model->Lost());
  }
  if (statusLabel->text() != text) statusLabel->setText(text);
  const QString statistics = connectionStatistics ? connectionStatistics() : QString();
  if (statisticsLabel->text() != statistics) statisticsLabel->setText(statistics);
}

void TrafficMonitor::CopySelection() {
  QModelIndexList rows = view->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  std::sort(rows.begin(), rows.end());
  QStringList lines{TrafficMonitorModel::HeaderText()};
  for (const QModelIndex& row : rows) lines << model->RowText(row.row());
  QApplication::clipboard()->setText(lines.join('\n') + '\n');
}

// Writes the rows that pass the current filter, below a header line. Failing to open, write, flush
// or close the file all lead to the same message and false.
bool TrafficMonitor::SaveText(const QString& path) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    QByteArray text = TrafficMonitorModel::HeaderText().toUtf8() + '\n';
    for (int row = 0; row < model->rowCount(); ++row) {
      text += model->RowText(row).toUtf8() + '\n';
    }
    // A full count from write() may only mean that the text was buffered, so flush() and the error
    // state after close() are checked as well.
    if (file.write(text) == text.size() && file.flush()) {
      file.close();
      if (file.error() == QFileDevice::NoError) return true;
    }
  }
  QMessageBox::warning(this, windowTitle(),
                       QString("Unable to write to %1: %2").arg(path, file.errorString()));
  return false;
}

// Unlike SaveText, this exports the frames the model holds whether or not the filter shows them.
// Only PcapWriteError is turned into a message; other exceptions pass on to the caller.
bool TrafficMonitor::ExportPcap(const QString& path) {
  try {
    model->WritePcap(path.toStdString());
    return true;
  } catch (const PcapWriteError& error) {
    QMessageBox::warning(this, windowTitle(), QString::fromUtf8(error.what()));
    return false;
  }
}

}  // namespace quelby
