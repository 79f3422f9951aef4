#include "ui/shell/connections_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/ini_file.h"
#include "transport/connection_settings.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/shell/main_window.h"

namespace quelby {

namespace {

QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Modbus TCP, 127.0.0.1:502" or "Modbus RTU, COM1 19200", from the keys Connect will read.
QString LinkText(const IniFile& settings, int index) {
  const ConnectionKeys keys = ReadConnectionKeys(settings, SectionsOf(index));
  const LinkKind* kind = FindLinkKind(keys.Protocol);
  if (kind == nullptr) return QString::fromStdString(keys.Protocol);
  QString where;
  if (kind->Uses(NetworkSettings)) {
    where = QString::fromStdString(keys.IPAddress + ":" + keys.TCPPort);
  } else if (kind->Uses(SerialLineSettings)) {
    where = QString::fromStdString(keys.Port + " " + keys.Bitrate);
  }
  return where.isEmpty() ? FromView(kind->DisplayName) : FromView(kind->DisplayName) + ", " + where;
}

QString StateText(const ConnectionController& c) {
  if (c.Disconnecting()) return "Disconnecting";
  return c.Connected() ? "Connected: " + c.Status() : "Not connected";
}

}  // namespace

ConnectionsDialog::ConnectionsDialog(MainWindow& window) : QDialog(&window), window_(window) {
  setObjectName("ConnectionsDialog");
  setWindowTitle("Connections");
  table = new QTableWidget(0, ColumnCount, this);
  table->setObjectName("ConnectionTable");
  table->setHorizontalHeaderLabels(
      {"Name", "Link", "State", "Sent", "Received", "Errors", "Last exchanges"});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->hide();
  table->setWordWrap(false);
  table->horizontalHeader()->setStretchLastSection(true);

  const auto button = [this](QPushButton*& b, const char* name, const QString& text) {
    b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setAutoDefault(false);
  };
  button(addButton, "AddButton", "&Add...");
  button(editButton, "EditButton", "&Edit...");
  button(renameButton, "RenameButton", "&Rename...");
  button(removeButton, "RemoveButton", "Re&move");
  button(connectButton, "ConnectButton", "&Connect");
  button(disconnectButton, "DisconnectButton", "&Disconnect");
  button(closeButton, "CloseButton", "Close");

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {addButton, editButton, renameButton, removeButton}) buttons->addWidget(b);
  buttons->addSpacing(12);
  buttons->addWidget(connectButton);
  buttons->addWidget(disconnectButton);
  buttons->addStretch(1);
  buttons->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table, 1);
  layout->addLayout(buttons);
  resize(960, 260);

  connect(addButton, &QPushButton::clicked, this, &ConnectionsDialog::OnAdd);
  connect(editButton, &QPushButton::clicked, this, &ConnectionsDialog::OnEdit);
  connect(renameButton, &QPushButton::clicked, this, &ConnectionsDialog::OnRename);
  connect(removeButton, &QPushButton::clicked, this, &ConnectionsDialog::OnRemove);
  connect(connectButton, &QPushButton::clicked, this, &ConnectionsDialog::OnConnect);
  connect(disconnectButton, &QPushButton::clicked, this, &ConnectionsDialog::OnDisconnect);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  connect(table, &QTableWidget::itemSelectionChanged, this, &ConnectionsDialog::UpdateButtons);
  connect(table, &QTableWidget::cellDoubleClicked, this, &ConnectionsDialog::OnEdit);

  ConnectionSet& set = window_.Connections();
  connect(&set, &ConnectionSet::ListChanged, this, &ConnectionsDialog::Refresh);
  connect(&set, &ConnectionSet::StateChanged, this, &ConnectionsDialog::Refresh);
  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(500);
  connect(refreshTimer_, &QTimer::timeout, this, &ConnectionsDialog::Refresh);
  Refresh();
  table->selectRow(0);
  CenterOver(this, &window);
}

void ConnectionsDialog::showEvent(QShowEvent* event) {
  Refresh();
  refreshTimer_->start();
  QDialog::showEvent(event);
}

void ConnectionsDialog::hideEvent(QHideEvent* event) {
  refreshTimer_->stop();
  QDialog::hideEvent(event);
}

void ConnectionsDialog::Refresh() {
  ConnectionSet& set = window_.Connections();
  const int selected = SelectedIndex();
  const IniFile settings(window_.SettingsPath());
  table->setRowCount(set.Count());
  const char separator = DecimalSeparator();
  for (int row = 0; row < set.Count(); ++row) {
    const ConnectionController& c = set.At(row);
    const ExchangeStatistics statistics = c.Statistics();
    const std::size_t errors = statistics.Count() - statistics.CountOf(ExchangeKind::Ok);
    const QString texts[ColumnCount] = {
        c.Name(),
        LinkText(settings, row),
        StateText(c),
        QString::number(c.traffic.TxFrames.load(std::memory_order_relaxed)),
        QString::number(c.traffic.RxFrames.load(std::memory_order_relaxed)),
        QString::number(errors),
        QString::fromStdString(statistics.SummaryText(separator)),
    };
    for (int column = 0; column < ColumnCount; ++column) {
      QTableWidgetItem* item = table->item(row, column);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        if (column >= SentColumn && column <= ErrorsColumn) {
          item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
        table->setItem(row, column, item);
      }
      if (item->text() != texts[column]) item->setText(texts[column]);
      if (column == StatisticsColumn) item->setToolTip(texts[column]);
    }
  }
  if (selected >= set.Count()) table->selectRow(set.Count() - 1);
  for (int column = NameColumn; column < StatisticsColumn; ++column) {
    table->resizeColumnToContents(column);
  }
  UpdateButtons();
}

int ConnectionsDialog::SelectedIndex() const {
  const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
  return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void ConnectionsDialog::UpdateButtons() {
  ConnectionSet& set = window_.Connections();
  const int index = SelectedIndex();
  const bool any = index >= 0 && index < set.Count();
  const bool connected = any && set.At(index).Connected();
  const bool ending = any && set.At(index).Disconnecting();
  editButton->setEnabled(any);
  renameButton->setEnabled(any);
  removeButton->setEnabled(any && index > 0 && !connected && !ending);
  connectButton->setEnabled(any && !connected && !ending);
  disconnectButton->setEnabled(connected && !ending);
  addButton->setEnabled(set.Count() < MaxConnections);
}

QString ConnectionsDialog::AskName(const QString& current, bool& ok) {
  if (askName) return askName(current, ok);
  return QInputDialog::getText(this, windowTitle(), "Name of the connection:", QLineEdit::Normal,
                               current, &ok);
}

void ConnectionsDialog::OnAdd() {
  ConnectionSet& set = window_.Connections();
  bool ok = false;
  const QString name = AskName(QString("Connection %1").arg(set.Count() + 1), ok).trimmed();
  if (!ok) return;
  if (name.isEmpty() || set.IndexOfName(name) >= 0) {
    ShowStandardError(this, name.isEmpty()
                                ? QString("A connection needs a name.")
                                : QString("There is a connection named \"%1\" already.").arg(name));
    return;
  }
  // The new connection's keys are the dialog's; nothing is added when it is cancelled.
  const int index = set.Count();
  if (!window_.EditConnectionSettings(index)) return;
  const ConnectionKeys keys =
      ReadConnectionKeys(IniFile(window_.SettingsPath()), SectionsOf(index));
  if (window_.AddConnection(name, keys) >= 0) table->selectRow(index);
}

void ConnectionsDialog::OnEdit() {
  const int index = SelectedIndex();
  if (index >= 0) window_.EditConnectionSettings(index);
  Refresh();
}

void ConnectionsDialog::OnRename() {
  const int index = SelectedIndex();
  if (index < 0) return;
  ConnectionSet& set = window_.Connections();
  bool ok = false;
  const QString name = AskName(set.At(index).Name(), ok);
  if (!ok) return;
  QString error;
  if (!set.Rename(index, name, error)) ShowStandardError(this, error);
}

void ConnectionsDialog::OnRemove() {
  const int index = SelectedIndex();
  QString error;
  if (index >= 0 && !window_.Connections().Remove(index, error)) ShowStandardError(this, error);
}

void ConnectionsDialog::OnConnect() {
  const int index = SelectedIndex();
  if (index >= 0) window_.Connections().At(index).Connect();
  Refresh();
}

void ConnectionsDialog::OnDisconnect() {
  const int index = SelectedIndex();
  if (index >= 0) window_.Connections().At(index).Disconnect();
  Refresh();
}

}  // namespace quelby
