#include "ui/shell/decode_inspector.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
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
// Enough polls to tell a smooth value from a jumping one.
constexpr std::size_t HistoryLength = 20;

// The readings the suggestion chooses from: the numbers (hex and binary are uint16's digits).
struct Candidates {
  std::vector<NumberFormat> formats;
  std::vector<std::string> labels;
};
const Candidates& SuggestionCandidates() {
  static const Candidates candidates = [] {
    Candidates result;
    for (const InspectorReading& reading : InspectorReadings()) {
      if (reading.Format.Base != Radix::Decimal) continue;
      result.formats.push_back(reading.Format);
      result.labels.push_back(reading.Label);
    }
    return result;
  }();
  return candidates;
}

RegisterSample SampleOf(std::span<const uint16_t> words, std::size_t position) {
  RegisterSample sample;
  if (position >= words.size()) return sample;
  sample.Count = static_cast<uint8_t>(std::min(sample.Words.size(), words.size() - position));
  std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(position), sample.Count,
              sample.Words.begin());
  return sample;
}

QString ReasonsText(const RankedReading& reading) {
  QStringList reasons;
  for (const std::string& reason : reading.Reasons) reasons << QString::fromStdString(reason);
  return reasons.join(QStringLiteral(", "));
}

bool IsRegisterWindow(const DataWindow* window) {
  return window != nullptr &&
         (window->Document().Function == 3 || window->Document().Function == 4);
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
  auto* expectedRow = new QHBoxLayout();
  auto* expectedLabel = new QLabel(QStringLiteral("The device's &display shows:"), content);
  expectedEdit = new QLineEdit(content);
  expectedEdit->setObjectName("InspectorExpected");
  expectedEdit->setPlaceholderText(QStringLiteral("optional"));
  expectedEdit->setToolTip(QStringLiteral("A number, or hexadecimal digits after 0x or $"));
  expectedLabel->setBuddy(expectedEdit);
  expectedRow->addWidget(expectedLabel);
  expectedRow->addWidget(expectedEdit, 1);
  suggestionLabel = new QLabel(content);
  suggestionLabel->setObjectName("InspectorSuggestion");
  suggestionLabel->setWordWrap(true);
  applySuggestionButton = new QPushButton(QStringLiteral("&Apply the suggestion"), content);
  applySuggestionButton->setObjectName("InspectorApplySuggestion");
  layout->addWidget(sourceLabel);
  layout->addWidget(table, 1);
  layout->addWidget(applyButton);
  layout->addLayout(expectedRow);
  layout->addWidget(suggestionLabel);
  layout->addWidget(applySuggestionButton);
  setWidget(content);

  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(RefreshInterval);
  connect(&refreshTimer_, &QTimer::timeout, this, &DecodeInspector::Refresh);
  connect(area_, &QMdiArea::subWindowActivated, this, &DecodeInspector::Follow);
  connect(table, &QTableWidget::cellDoubleClicked, this, [this](int row) { ApplyRow(row); });
  connect(applyButton, &QPushButton::clicked, this, [this] { ApplyRow(table->currentRow()); });
  connect(table, &QTableWidget::currentCellChanged, this, [this] { Refresh(); });
  connect(applySuggestionButton, &QPushButton::clicked, this, [this] { ApplySuggestion(); });
  connect(expectedEdit, &QLineEdit::textChanged, this, [this] { Refresh(); });
  Follow(area_->activeSubWindow());
}

void DecodeInspector::Follow(QMdiSubWindow* child) {
  // Nothing active (the main window lost the focus to a dialog, say): the window followed stays.
  if (child == nullptr) return;
  auto* window = qobject_cast<DataWindow*>(child->widget());
  if (window == nullptr || window == window_) return;
  Unfollow();
  window_ = window;
  if (isVisible()) Subscribe();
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
  Unsubscribe();
  window_ = nullptr;
}

void DecodeInspector::Subscribe() {
  if (subscription_ >= 0 || !IsRegisterWindow(window_)) return;
  history_.clear();
  historyKey_ = {-1, -1, -1};
  subscription_ = window_->SubscribeToValues(
      [this](const DataWindow::PolledValues& polled) { Record(polled); });
}

void DecodeInspector::Unsubscribe() {
  if (subscription_ >= 0 && window_ != nullptr) window_->UnsubscribeFromValues(subscription_);
  subscription_ = -1;
}

void DecodeInspector::SyncHistory(bool seed) {
  const DataWindow* window = window_;
  const int position = IsRegisterWindow(window) ? window->SelectedPosition() : -1;
  const std::array<int, 3> key{window != nullptr ? window->Document().Function : -1,
                               window != nullptr ? window->Document().Address : -1, position};
  if (key == historyKey_) return;
  historyKey_ = key;
  history_.clear();
  if (!seed || position < 0) return;
  const RegisterSample sample =
      SampleOf(std::span<const uint16_t>(window->Document().RegisterValues.data(),
                                         static_cast<std::size_t>(window->Document().PolledCount)),
               static_cast<std::size_t>(position));
  if (sample.Count > 0) history_.push_back(sample);
}

void DecodeInspector::Record(const DataWindow::PolledValues& polled) {
  if (&polled.window != window_) return;
  SyncHistory(false);
  if (historyKey_[2] < 0) return;
  const RegisterSample sample = SampleOf(polled.words, static_cast<std::size_t>(historyKey_[2]));
  if (sample.Count == 0) return;
  // The definition may have changed to poll fewer registers: the longer polls compare no more.
  if (!history_.empty() && history_.back().Count != sample.Count) history_.clear();
  history_.push_back(sample);
  if (history_.size() > HistoryLength) history_.pop_front();
}

void DecodeInspector::Schedule() {
  // A running timer is left alone. Polls at 0, 10 and 20 ms give one Refresh at about 150 ms,
  // whereas restarting it each time would put the Refresh off for as long as polls kept coming
  // faster than that. A hidden dock skips the work, and showEvent catches up.
  if (isVisible() && !refreshTimer_.isActive()) refreshTimer_.start();
}

void DecodeInspector::showEvent(QShowEvent* event) {
  QDockWidget::showEvent(event);
  Subscribe();
  Refresh();
}

void DecodeInspector::hideEvent(QHideEvent* event) {
  QDockWidget::hideEvent(event);
  Unsubscribe();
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
    const int address = (window->Document().Address + position) & 0xFFFF;
    sourceLabel->setText(
        registerNumbers_.load()
            ? QStringLiteral("%1: register %2")
                  .arg(window->windowTitle())
                  .arg(NumberBase(window->Document().Function - 1) + address + 1)
            : QStringLiteral("%1: address %2").arg(window->windowTitle()).arg(address));
  }

  // Registers the window did not poll (beyond Length, or before the first good poll) read as
  // nothing: their rows stay empty.
  const std::span<const uint16_t> polled =
      position >= 0
          ? std::span<const uint16_t>(window->Document().RegisterValues.data(),
                                      static_cast<std::size_t>(window->Document().PolledCount))
          : std::span<const uint16_t>();
  const std::vector<InspectorRow> rows = InspectorRows(
      polled, position >= 0 ? static_cast<std::size_t>(position) : 0, DecimalSeparator());
  const std::string current = window != nullptr ? InspectorLabelOf(window->Format()) : "";
  const QColor text = window != nullptr && window->Document().Stale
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
  ShowSuggestion(rows);
}

void DecodeInspector::ShowSuggestion(const std::vector<InspectorRow>& rows) {
  // A window becomes a register window after it is followed, when its function is chosen.
  if (isVisible()) Subscribe();
  SyncHistory(true);
  const DataWindow* window = window_;
  const bool registers = IsRegisterWindow(window) && window->SelectedPosition() >= 0;
  const std::vector<RegisterSample> polls(history_.begin(), history_.end());
  const Candidates& candidates = SuggestionCandidates();
  const std::vector<RankedReading> ranked =
      registers
          ? RankReadings(candidates.formats, polls,
                         ParseExpectedValue(expectedEdit->text().toStdString(), DecimalSeparator()),
                         DecimalSeparator())
          : std::vector<RankedReading>();
  // Each reading's grounds, on its value.
  for (int i = 0; i < table->rowCount() && i < static_cast<int>(rows.size()); ++i) {
    QString tip;
    for (const RankedReading& reading : ranked) {
      if (candidates.labels[reading.Candidate] != rows[i].Label) continue;
      tip = QStringLiteral("Score %1: %2").arg(reading.Score, 0, 'f', 1).arg(ReasonsText(reading));
    }
    if (table->item(i, 1)->toolTip() != tip) table->item(i, 1)->setToolTip(tip);
  }

  suggested_.clear();
  QString text;
  if (!registers) {
    text = QString();
  } else if (polls.empty()) {
    text = QStringLiteral("No suggestion yet: these registers have not been polled");
  } else if (ranked.empty()) {
    text = QStringLiteral("No suggestion: these registers are zero in every poll");
  } else {
    const RankedReading& best = ranked.front();
    suggested_ = candidates.labels[best.Candidate];
    QString value;
    for (const InspectorRow& row : rows) {
      if (row.Label == suggested_) value = QString::fromStdString(row.Text);
    }
    text = QStringLiteral("Suggested: %1 = %2 (%3)")
               .arg(QString::fromStdString(suggested_), value, ReasonsText(best));
    if (suggested_ == InspectorLabelOf(window->Format())) {
      text += QStringLiteral(". The window shows it.");
    }
  }
  if (suggestionLabel->text() != text) suggestionLabel->setText(text);
  applySuggestionButton->setEnabled(!suggested_.empty() &&
                                    suggested_ != InspectorLabelOf(window->Format()));
}

bool DecodeInspector::ApplySuggestion() {
  if (suggested_.empty()) return false;
  for (int row = 0; row < table->rowCount(); ++row) {
    if (table->item(row, 0)->text().toStdString() == suggested_) return ApplyRow(row);
  }
  return false;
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
