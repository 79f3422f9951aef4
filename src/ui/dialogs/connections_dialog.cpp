#include "ui/dialogs/connections_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "ui/common/placement.h"
#include "ui/common/standard_error.h"

namespace quelby {

namespace {

// Passes the length along, because a string_view need not end in a zero byte.
QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Modbus TCP, 127.0.0.1:502" or "Modbus RTU, COM1 19200", from the keys Connect will read.
QString LinkText(const ConnectionKeys& keys) {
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

QString StateText(const ConnectionEntry& c) {
  switch (c.Now) {
    case ConnectionEntry::State::Disconnecting:
      return "Disconnecting";
    case ConnectionEntry::State::Connected:
      return "Connected: " + c.Status;
    case ConnectionEntry::State::NotConnected:
      break;
  }
  return "Not connected";
}

}  // namespace

QString TlsDetailsText(const TlsState& tls) {
  if (tls.Failure != TlsFailure::None || tls.Version.empty()) return {};
  QStringList parts{QString::fromStdString(tls.Version + ", " + tls.Cipher)};
  if (tls.Server) {
    parts << QString::fromStdString("server " + tls.Server->Subject) +
                 QString::fromStdString("; until " + CertificateTimeText(tls.Server->NotAfter));
  }
  parts << (tls.Ours && tls.Ours->Role ? QString::fromStdString("Role: " + *tls.Ours->Role)
                                       : QString("no role"));
  return parts.join("; ");
}

ConnectionsDialog::ConnectionsDialog(QWidget* parent, SettingsStore& settings, ConnectionsHost host)
    : QDialog(parent), settings_(settings), host_(std::move(host)) {
  setObjectName("ConnectionsDialog");
  setWindowTitle("Connections");
  table = new QTableWidget(0, ColumnCount, this);
  table->setObjectName("ConnectionTable");
  table->setHorizontalHeaderLabels({"Name", "Link", "State", "Sent", "Received",
                                    "Errors (last 1000)", "Security", "Last exchanges"});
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

  // The links shown are the settings' keys.
  settingsHeard_ = settings_.Subscribe([this](SettingsPart part) {
    if (part == SettingsPart::Connections) Refresh();
  });
  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(500);
  connect(refreshTimer_, &QTimer::timeout, this, &ConnectionsDialog::Refresh);
  Refresh();
  table->selectRow(0);
  CenterOver(this, parent);
}

// Refreshes at once, so the dialog does not open with the figures from when it was hidden and keep
// them until the first tick.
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
  entries_ = host_.entries();
  const int count = static_cast<int>(entries_.size());
  const int selected = SelectedIndex();
  table->setRowCount(count);
  for (int row = 0; row < count; ++row) {
    const ConnectionEntry& c = entries_[row];
    const QString texts[ColumnCount] = {
        c.Name,
        LinkText(settings_.Connection(c.Index)),
        StateText(c),
        QString::number(c.Sent),
        QString::number(c.Received),
        QString::number(c.Errors),
        c.Tls ? TlsDetailsText(*c.Tls) : QString(),
        QString::fromStdString(c.Statistics),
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
      if (column == StatisticsColumn || column == SecurityColumn) item->setToolTip(texts[column]);
    }
  }
  if (selected >= count) table->selectRow(count - 1);
  for (int column = NameColumn; column < StatisticsColumn; ++column) {
    table->resizeColumnToContents(column);
  }
  // The TLS details are long: the rest of them is in the tooltip.
  table->setColumnWidth(SecurityColumn, std::min(table->columnWidth(SecurityColumn), 360));
  UpdateButtons();
}

// Single selection of whole rows leaves one range at most, so its top row is the selected row.
int ConnectionsDialog::SelectedIndex() const {
  const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
  return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

void ConnectionsDialog::UpdateButtons() {
  const int index = SelectedIndex();
  const int count = static_cast<int>(entries_.size());
  const bool any = index >= 0 && index < count;
  const bool connected = any && entries_[index].Now == ConnectionEntry::State::Connected;
  const bool ending = any && entries_[index].Now == ConnectionEntry::State::Disconnecting;
  editButton->setEnabled(any);
  renameButton->setEnabled(any);
  removeButton->setEnabled(any && index > 0 && !connected && !ending);
  connectButton->setEnabled(any && !connected && !ending);
  disconnectButton->setEnabled(connected && !ending);
  addButton->setEnabled(count < MaxConnections);
}

QString ConnectionsDialog::AskName(const QString& current, bool& ok) {
  if (askName) return askName(current, ok);
  return QInputDialog::getText(this, windowTitle(), "Name of the connection:", QLineEdit::Normal,
                               current, &ok);
}

void ConnectionsDialog::OnAdd() {
  const std::vector<ConnectionEntry> entries = host_.entries();
  const int count = static_cast<int>(entries.size());
  bool ok = false;
  const QString name = AskName(QString("Connection %1").arg(count + 1), ok).trimmed();
  if (!ok) return;
  const bool taken = std::any_of(entries.begin(), entries.end(), [&name](const auto& entry) {
    return entry.Name.compare(name, Qt::CaseInsensitive) == 0;
  });
  if (name.isEmpty() || taken) {
    ShowStandardError(this, name.isEmpty()
                                ? QString("A connection needs a name.")
                                : QString("There is a connection named \"%1\" already.").arg(name));
    return;
  }
  // The new connection's keys are the dialog's; nothing is added when it is cancelled.
  const int index = count;
  if (!host_.editSettings(index)) return;
  const ConnectionKeys keys = settings_.Connection(index);
  if (host_.add(name, keys) >= 0) table->selectRow(index);
}

void ConnectionsDialog::OnEdit() {
  const int index = SelectedIndex();
  if (index >= 0) host_.editSettings(index);
  Refresh();
}

void ConnectionsDialog::OnRename() {
  const int index = SelectedIndex();
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  bool ok = false;
  const QString name = AskName(entries_[index].Name, ok);
  if (!ok) return;
  QString error;
  if (!host_.rename(index, name, error)) ShowStandardError(this, error);
}

void ConnectionsDialog::OnRemove() {
  const int index = SelectedIndex();
  QString error;
  if (index >= 0 && !host_.remove(index, error)) ShowStandardError(this, error);
}

void ConnectionsDialog::OnConnect() {
  const int index = SelectedIndex();
  if (index >= 0) host_.connect(index);
  Refresh();
}

void ConnectionsDialog::OnDisconnect() {
  const int index = SelectedIndex();
  if (index >= 0) host_.disconnect(index);
  Refresh();
}

}  // namespace quelby
