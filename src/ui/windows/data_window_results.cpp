// The result display of a data window: the result calls of a poll, the counters of the status
// bar, the values in the grid and the error line.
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

// Steps a counter, wrapping at 2^31 as the 32-bit original does, and gives its new value.
int32_t Step(int32_t& counter) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
  return counter;
}

}  // namespace

void DataWindow::ForgetValues() {
  RegisterValues.fill(0);
  for (auto& column : CellValues) column.fill(0);
  PolledCount = 0;
  Stale = false;
  lastGoodPoll_ = QDateTime();
  shownValid_.fill(false);
  emit ValuesChanged();
}

QString DataWindow::PanelText(int panel) const {
  return panel >= 0 && panel < static_cast<int>(panels_.size()) ? panels_[panel]->text()
                                                                : QString();
}

void DataWindow::SetPanel(int panel, const QString& text) {
  if (panels_[panel]->text() != text) panels_[panel]->setText(text);
}

// Each counter shows the count with this poll, so that it agrees with the error line beside it.
void DataWindow::CountPoll() { SetPanel(0, QString("Polls : %1").arg(Step(PollCount))); }

void DataWindow::StepErrors() { SetPanel(2, QString("Errors : %1").arg(Step(ErrorCount))); }

void DataWindow::CountError() {
  StepErrors();
  // The values shown are now the last good ones: one repaint dims them all.
  if (!Stale) {
    Stale = true;
    if (PolledCount > 0) grid->viewport()->update();
    emit ValuesChanged();
  }
}

bool DataWindow::PolledAsDefined(const PollDefinition& polled) const {
  return polled.Function == Function && polled.DeviceID == DeviceID && polled.Address == Address &&
         polled.Length == Length;
}

void DataWindow::OnPollStarted(const PollStart&) { CountPoll(); }

namespace {

int64_t MicrosOf(const std::optional<std::chrono::microseconds>& time) {
  return time ? time->count() : -1;
}

}  // namespace

void DataWindow::OnPollResult(const PollResult& result) {
  CountExchange(result.Result, MicrosOf(result.ResponseTime), result.ReplyCheck);
  switch (result.Result) {
    case ReplyOk:
      if (PolledAsDefined(result.Definition)) ShowValues(result.Values);
      return;
    case ReplyTimeout:
      CountError();
      ShowTimeout();
      return;
    case ReplyInvalid:
      CountError();
      ShowInvalidResponse(result.ErrorText);
      return;
    default:
      CountError();
      ShowError(result.Result, result.ErrorText);
      return;
  }
}

void DataWindow::OnWriteResult(const WriteResult& result) {
  CountExchange(result.Result, MicrosOf(result.ResponseTime), result.ReplyCheck);
  ShowWriteResult(result.Request, result.Result, result.ErrorText);
}

void DataWindow::ShowValues(std::span<const uint16_t> values) {
  // Only the positions below Length were read; what lies beyond them is no value of this
  // window's.
  const int polled = std::min<int>(Length, static_cast<int>(values.size()));
  // Blocks 0..Length/10.
  const int positions = std::min<int>((Length / 10 + 1) * 10, static_cast<int>(PollValueCount));
  for (int i = 0; i < positions; ++i) {
    const uint16_t word = i < polled ? values[i] : 0;
    if (ValueColumn(i) < CellColumns) CellValues[ValueColumn(i)][GridRow(i)] = word;
    RegisterValues[i] = word;
  }
  // Fresh values after stale ones, or values where there were none: every cell looks different.
  const bool repaintAll = Stale || PolledCount != polled;
  Stale = false;
  PolledCount = polled;
  lastGoodPoll_ = QDateTime::currentDateTime();
  ShowPolledValues(repaintAll);
  emit ValuesChanged();

  SetPanel(1, QString("OK : %1").arg(Step(OkCount)));
  // A failed write, a refused edit or a note stays in view: the values do not tell whether the
  // write arrived, and the user may not have read the rest yet.
  if (errorKind_ == ErrorKind::Poll && !errorLabel->text().isEmpty()) errorLabel->clear();
  NotifyValuesPolled();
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
  // Polls that keep failing would wipe a refusal before it is read; the counters and the dimmed
  // values still tell of them.
  if (errorKind_ == ErrorKind::Refusal && kind == ErrorKind::Poll && !text.isEmpty()) return;
  errorKind_ = kind;
  if (errorLabel->text() != text) errorLabel->setText(text);
}

void DataWindow::ForgetWriteFailureNoLongerShown() {
  if (errorKind_ != ErrorKind::WriteFailure) return;
  if (!ShowsWrite(PollDefinition{Function, DeviceID, Address, Length}, failedWrite_)) {
    ShowErrorText(QString(), ErrorKind::Poll);
  }
}

void DataWindow::ShowTimeout() {
  ShowErrorText(QString::fromStdString(ResultText(ReplyTimeout)), ErrorKind::Poll);
}

namespace {

QString ErrorTextOf(int32_t result, std::string_view errorText) {
  return errorText.empty() ? QString::fromStdString(ResultText(result))
                           : QString::fromUtf8(errorText.data(), qsizetype(errorText.size()));
}

}  // namespace

void DataWindow::ShowInvalidResponse(std::string_view errorText) {
  // The connection's text says why ("Invalid response to Modbus message: CRC error").
  ShowErrorText(ErrorTextOf(ReplyInvalid, errorText), ErrorKind::Poll);
}

void DataWindow::CountExchange(int32_t result, int64_t responseMicros, FrameCheck replyCheck) {
  statistics_.AddResult(result, responseMicros, replyCheck);
}

QString DataWindow::StatisticsText() const {
  return QString::fromStdString(statistics_.SummaryText(DecimalSeparator()));
}

void DataWindow::ShowError(int32_t result, std::string_view errorText) {
  ShowErrorText(ErrorTextOf(result, errorText), ErrorKind::Poll);
}

void DataWindow::ShowWriteResult(const WriteRequest& request, int32_t result,
                                 std::string_view errorText) {
  if (result == ReplyOk) {
    if (errorKind_ == ErrorKind::WriteFailure) ShowErrorText(QString(), ErrorKind::Poll);
    return;
  }
  StepErrors();
  failedWrite_ = request;
  ShowErrorText(QStringLiteral("Write failed: ") + ErrorTextOf(result, errorText),
                ErrorKind::WriteFailure);
}

}  // namespace quelby
