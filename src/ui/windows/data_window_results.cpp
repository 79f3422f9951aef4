// What a data window shows of its document's outcomes: the counters of the status bar, the
// values in the grid and the error line.
#include <QDateTime>
#include <QLabel>
#include <QSignalBlocker>
#include <algorithm>
#include <span>

#include "protocol/results.h"
#include "protocol/value_format.h"
#include "ui/common/decimal_separator.h"
#include "ui/widgets/string_grid.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

constexpr int kSeparateRepaints = 8;  // a poll changing more cells repaints the grid at once

}  // namespace

void DataWindow::ForgetValues() {
  shownValid_.fill(false);
  ShowChanges(WindowDocument::ForgetValues());
}

QString DataWindow::PanelText(int panel) const {
  return panel >= 0 && panel < static_cast<int>(panels_.size()) ? panels_[panel]->text()
                                                                : QString();
}

void DataWindow::SetPanel(int panel, const QString& text) {
  if (panels_[panel]->text() != text) panels_[panel]->setText(text);
}

namespace {

QDateTime DateTimeOf(std::chrono::system_clock::time_point time) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

}  // namespace

void DataWindow::OnOutcomes(const WindowDocument&, const OutcomeBatch& batch, unsigned changes) {
  // Every good poll to those who log or plot them, each with its own values, then the screen.
  for (int k = 0; k < batch.EveryCount; ++k) {
    NotifyValuesPolled(batch.EveryValues(k), DateTimeOf(batch.EveryTime(k)));
  }
  ShowChanges(batch.EveryCount > 0 ? changes & ~unsigned(NewValues) : changes);
}

void DataWindow::ShowChanges(unsigned changes) {
  if (changes & ChangedCounters) {
    SetPanel(0, QString("Polls : %1").arg(PollCount));
    SetPanel(1, QString("OK : %1").arg(OkCount));
    SetPanel(2, QString("Errors : %1").arg(ErrorCount));
  }
  if (changes & ChangedValues) {
    using std::chrono::milliseconds;
    lastGoodPoll_ =
        ValuesTime
            ? QDateTime::fromMSecsSinceEpoch(
                  std::chrono::duration_cast<milliseconds>(ValuesTime->time_since_epoch()).count())
            : QDateTime();
    // Fresh values after stale ones, or values where there were none: every cell looks
    // different.
    const bool repaintAll = Stale != shownStale_ || PolledCount != shownPolledCount_;
    shownStale_ = Stale;
    shownPolledCount_ = PolledCount;
    ShowPolledValues(repaintAll);
    emit ValuesChanged();
  }
  if ((changes & ChangedErrorLine) && errorLabel->text() != QString::fromStdString(ErrorLine)) {
    errorLabel->setText(QString::fromStdString(ErrorLine));
  }
  if (changes & NewValues) {
    NotifyValuesPolled(std::span<const uint16_t>(
                           RegisterValues.data(),
                           static_cast<std::size_t>(std::min<int32_t>(PolledCount, MaxGridLength))),
                       lastGoodPoll_);
  }
}

void DataWindow::CountPoll() { ShowChanges(WindowDocument::CountPoll()); }

void DataWindow::CountError() { ShowChanges(WindowDocument::CountError()); }

void DataWindow::ShowValues(std::span<const uint16_t> values) {
  ShowChanges(WindowDocument::ShowValues(values, std::chrono::system_clock::now()) |
              WindowDocument::CountOk());
}

void DataWindow::ShowPolledValues(bool repaintAll) {
  const std::span<const uint16_t> words(RegisterValues.data(),
                                        static_cast<std::size_t>(PolledCount));
  const WindowFormat& format = Format();
  const AsciiMode ascii = Ascii();
  const char separator = DecimalSeparator();
  const int columns = grid->columnCount();
  const int positions = std::min<int>((Length / 10 + 1) * 10, ShownPositions);

  std::array<uint8_t, ShownPositions> changed;
  int changedCount = 0;
  for (int i = 0; i < positions; ++i) {
    if (ValueColumn(i) >= columns) break;
    std::string text = i < PolledCount ? WindowCellText(words, static_cast<std::size_t>(i), format,
                                                        ascii, separator)
                                       : std::string();
    if (shownValid_[i] && shownText_[i] == text) continue;
    shownText_[i] = std::move(text);
    shownValid_[i] = true;
    changed[changedCount++] = static_cast<uint8_t>(i);
  }
  if (changedCount == 0 && !repaintAll) return;
  if (changedCount == 0) {
    // Only the staleness changed: one repaint dims or brightens them all.
    grid->viewport()->update();
    return;
  }
  // Each cell written asks for its own repaint, and a region of many small rectangles costs more
  // to build than one repaint of the whole grid: many changes repaint the grid once.
  const bool once = repaintAll || changedCount > kSeparateRepaints;
  if (once) grid->setUpdatesEnabled(false);
  const QSignalBlocker blocker(grid);
  for (int k = 0; k < changedCount; ++k) {
    const int i = changed[k];
    QTableWidgetItem* item = grid->item(GridRow(i), ValueColumn(i));
    if (item == nullptr) {
      item = StringGrid::NewCell(StringGrid::CellKind::ReadOnly, QBrush());
      grid->setItem(GridRow(i), ValueColumn(i), item);
    }
    item->setText(QString::fromStdString(shownText_[i]));
  }
  if (once) grid->setUpdatesEnabled(true);
}

void DataWindow::ShowErrorText(const QString& text, ErrorKind kind) {
  ShowChanges(SetErrorLine(text.toStdString(), kind));
}

void DataWindow::ForgetWriteFailureNoLongerShown() {
  ShowChanges(WindowDocument::ForgetWriteFailureNoLongerShown());
}

void DataWindow::ShowTimeout() { ShowChanges(ShowPollFailure(ReplyTimeout, {})); }

void DataWindow::ShowInvalidResponse(std::string_view errorText) {
  // The connection's text says why ("Invalid response to Modbus message: CRC error").
  ShowChanges(ShowPollFailure(ReplyInvalid, errorText));
}

QString DataWindow::StatisticsText() const {
  return QString::fromStdString(Statistics.SummaryText(DecimalSeparator()));
}

void DataWindow::ShowError(int32_t result, std::string_view errorText) {
  ShowChanges(ShowPollFailure(result, errorText));
}

void DataWindow::ShowWriteResult(const WriteRequest& request, int32_t result,
                                 std::string_view errorText) {
  // A failed write counts as an error.
  unsigned changes = WindowDocument::ShowWriteResult(request, result, errorText);
  if (result != ReplyOk) {
    ErrorCount = static_cast<int32_t>(static_cast<uint32_t>(ErrorCount) + 1u);  // wraps at 2^31
    changes |= ChangedCounters;
  }
  ShowChanges(changes);
}

}  // namespace quelby
