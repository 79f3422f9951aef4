#include "ui/shell/decode_inspector.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <span>
#include <string>
#include <vector>

#include "protocol/value_format.h"
#include "ui/common/decimal_separator.h"
#include "ui/windows/data_window.h"
#include "workspace/window_format.h"

namespace quelby {

namespace {

// Polls may come every few milliseconds; the readings change at most this often.
constexpr int RefreshInterval = 150;

bool IsRegisterWindow(const DataWindow* window) {
  return window != nullptr && (window->Function == 3 || window->Function == 4);
}

}  // namespace

DecodeInspector::DecodeInspector(QMdiArea* area, const std::atomic<bool>& registerNumbers,
                                 QWidget* parent)
    : QDockWidget(QStringLiteral("Decode inspector"), parent),
      area_(area),
      registerNumbers_(registerNumbers) {
  setObjectName("DecodeInspector");
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(4, 4, 4, 4);
  sourceLabel = new QLabel(content);
  sourceLabel->setObjectName("InspectorSource");
  sourceLabel->setWordWrap(true);
  table = new QTableWidget(content);
  table->setObjectName("InspectorTable");
  table->setColumnCount(2);
  table->setHorizontalHeaderLabels({QStringLiteral("Reading"), QStringLiteral("Value")});
  table->verticalHeader()->hide();
  table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setWordWrap(false);
  // The rows are always the same; only their values change.
  for (const InspectorRow& row : InspectorRows({}, 0, '.')) {
    const int index = table->rowCount();
    table->insertRow(index);
    auto* label = new QTableWidgetItem(QString::fromStdString(row.Label));
    label->setToolTip(row.Registers == 1 ? QStringLiteral("1 register")
                                         : QStringLiteral("%1 registers").arg(row.Registers));
    table->setItem(index, 0, label);
    table->setItem(index, 1, new QTableWidgetItem());
  }
  // Wide enough for the longest readings whole: a 64-bit integer, a double in full precision.
  const QFontMetrics metrics = table->fontMetrics();
  table->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("uint64 DCBA")) +
                         metrics.horizontalAdvance(QStringLiteral("-2.2250738585072014E-308")) +
                         6 * metrics.averageCharWidth() +
                         table->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  applyButton = new QPushButton(QStringLiteral("&Show the window in this reading"), content);
  applyButton->setObjectName("InspectorApply");
  applyButton->setToolTip(QStringLiteral("Or double-click the reading"));
  layout->addWidget(sourceLabel);
  layout->addWidget(table, 1);
  layout->addWidget(applyButton);
  setWidget(content);

  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(RefreshInterval);
  connect(&refreshTimer_, &QTimer::timeout, this, &DecodeInspector::Refresh);
  connect(area_, &QMdiArea::subWindowActivated, this, &DecodeInspector::Follow);
  connect(table, &QTableWidget::cellDoubleClicked, this, [this](int row) { ApplyRow(row); });
  connect(applyButton, &QPushButton::clicked, this, [this] { ApplyRow(table->currentRow()); });
  connect(table, &QTableWidget::currentCellChanged, this, [this] { Refresh(); });
  Follow(area_->activeSubWindow());
}

void DecodeInspector::Follow(QMdiSubWindow* child) {
  // Nothing active (the main window lost the focus to a dialog, say): the window followed stays.
  if (child == nullptr) return;
  auto* window = qobject_cast<DataWindow*>(child->widget());
  if (window == nullptr || window == window_) return;
  Unfollow();
  window_ = window;
  connections_ = {
      connect(window, &DataWindow::ValuesChanged, this, &DecodeInspector::Schedule),
      // A selection is the user's: shown at once.
      connect(window, &DataWindow::CellSelected, this, &DecodeInspector::Refresh),
      // Closed, its values are no one's: the window active after it is followed, if any.
      connect(window, &DataWindow::Closed, this,
              [this] {
                Unfollow();
                Refresh();
                QTimer::singleShot(0, this, [this] {
                  if (window_ == nullptr) Follow(area_->activeSubWindow());
                });
              }),
  };
  Refresh();
}

void DecodeInspector::Unfollow() {
  for (const QMetaObject::Connection& connection : connections_) disconnect(connection);
  connections_.clear();
  window_ = nullptr;
}

void DecodeInspector::Schedule() {
  if (isVisible() && !refreshTimer_.isActive()) refreshTimer_.start();
}

void DecodeInspector::showEvent(QShowEvent* event) {
  QDockWidget::showEvent(event);
  Refresh();
}

void DecodeInspector::Refresh() {
  refreshTimer_.stop();
  const DataWindow* window = window_;
  const int position = IsRegisterWindow(window) ? window->SelectedPosition() : -1;
  if (window == nullptr) {
    sourceLabel->setText(QStringLiteral("No data window"));
  } else if (!IsRegisterWindow(window)) {
    sourceLabel->setText(QStringLiteral("%1: not a register window").arg(window->windowTitle()));
  } else if (position < 0) {
    sourceLabel->setText(QStringLiteral("%1: select a value cell").arg(window->windowTitle()));
  } else {
    const int address = (window->Address + position) & 0xFFFF;
    sourceLabel->setText(
        registerNumbers_.load()
            ? QStringLiteral("%1: register %2")
                  .arg(window->windowTitle())
                  .arg(NumberBase(window->Function - 1) + address + 1)
            : QStringLiteral("%1: address %2").arg(window->windowTitle()).arg(address));
  }

  // Registers the window did not poll (beyond Length, or before the first good poll) read as
  // nothing: their rows stay empty.
  const std::span<const uint16_t> polled =
      position >= 0 ? std::span<const uint16_t>(window->RegisterValues.data(),
                                                static_cast<std::size_t>(window->PolledCount))
                    : std::span<const uint16_t>();
  const std::vector<InspectorRow> rows = InspectorRows(
      polled, position >= 0 ? static_cast<std::size_t>(position) : 0, DecimalSeparator());
  const std::string current = window != nullptr ? InspectorLabelOf(window->Format()) : "";
  const QColor text = window != nullptr && window->Stale
                          ? palette().color(QPalette::Disabled, QPalette::Text)
                          : palette().color(QPalette::Text);
  for (int i = 0; i < table->rowCount() && i < static_cast<int>(rows.size()); ++i) {
    QTableWidgetItem* value = table->item(i, 1);
    const QString shown = QString::fromStdString(rows[i].Text);
    if (value->text() != shown) value->setText(shown);
    if (value->foreground().color() != text) value->setForeground(text);
    // The window's own reading stands out.
    QTableWidgetItem* label = table->item(i, 0);
    const bool own = IsRegisterWindow(window) && rows[i].Label == current;
    if (label->font().bold() != own) {
      QFont font = label->font();
      font.setBold(own);
      label->setFont(font);
    }
  }
  applyButton->setEnabled(IsRegisterWindow(window) && table->currentRow() >= 0);
}

bool DecodeInspector::ApplyRow(int row) {
  DataWindow* window = window_;
  if (!IsRegisterWindow(window) || row < 0 || row >= table->rowCount()) return false;
  const std::string label = table->item(row, 0)->text().toStdString();
  if (const std::optional<WindowFormat> format = FormatOfInspectorLabel(label)) {
    window->SetFormat(*format);
  } else if (label == "ASCII AB" || label == "ASCII BA") {
    // The characters are the ASCII option's, shown beside a 16-bit number: a window showing
    // wider values or bits shows decimals for them.
    const WindowFormat& shown = window->Format();
    if (RegistersPerValue(shown) > 1 || ShownFormat(shown).Base == Radix::Binary) {
      window->SetFormat({});
    }
    window->asciiCheck->setChecked(true);
    (label == "ASCII AB" ? window->twoCharSwappedButton : window->twoCharButton)->setChecked(true);
  } else {
    return false;
  }
  Refresh();
  return true;
}

}  // namespace quelby
