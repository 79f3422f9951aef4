// What a data window shows of its document's outcomes: the counters of the status bar, the
// values in the grid and the error line.
#include <QDateTime>
#include <QLabel>
#include <algorithm>
#include <span>

#include "protocol/results.h"
#include "protocol/value_format.h"
#include "ui/common/decimal_separator.h"
#include "ui/windows/data_window.h"

namespace quelby {

void DataWindow::ForgetValues() { ShowChanges(document_.ForgetValues()); }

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
  // Every poll to those who log or plot them, in order, each good one with its own values, then
  // the screen.
  bool failureTold = false;
  for (int k = 0; k < batch.EveryCount; ++k) {
    if (batch.EveryFailed(k)) {
      NotifyPollFailed(DateTimeOf(batch.EveryTime(k)),
                       QString::fromStdString(batch.EveryErrorText(k)));
      failureTold = true;
    } else {
      NotifyValuesPolled(batch.EveryValues(k), DateTimeOf(batch.EveryTime(k)));
    }
  }
  // The ring lost its failures (more polls than it keeps, or nobody asked for them when they
  // came): those the records kept.
  if (!failureTold && !failureSubscribers_.empty()) {
    for (int k = 0; k < batch.RecordCount; ++k) {
      const OutcomeRecord& record = batch.Records[static_cast<std::size_t>(k)];
      if (record.IsWrite() || record.Result == ReplyOk) continue;
      NotifyPollFailed(DateTimeOf(record.Time),
                       QString::fromStdString(record.ErrorText.empty() ? ResultText(record.Result)
                                                                       : record.ErrorText));
    }
  }
  ShowChanges(batch.EveryCount > 0 ? changes & ~unsigned(NewValues) : changes);
}

void DataWindow::ShowChanges(unsigned changes) {
  if (changes & ChangedCounters) {
    SetPanel(0, QString("Polls : %1").arg(document_.PollCount));
    SetPanel(1, QString("OK : %1").arg(document_.OkCount));
    SetPanel(2, QString("Errors : %1").arg(document_.ErrorCount));
  }
  if (changes & ChangedValues) {
    lastGoodPoll_ = document_.ValuesTime ? DateTimeOf(*document_.ValuesTime) : QDateTime();
    ShowPolledValues(false);
    emit ValuesChanged();
  }
  if ((changes & ChangedErrorLine) &&
      errorLabel->text() != QString::fromStdString(document_.ErrorLine)) {
    errorLabel->setText(QString::fromStdString(document_.ErrorLine));
  }
  if (changes & NewValues) {
    NotifyValuesPolled(std::span<const uint16_t>(document_.RegisterValues.data(),
                                                 static_cast<std::size_t>(std::min<int32_t>(
                                                     document_.PolledCount, MaxGridLength))),
                       lastGoodPoll_);
  }
}

void DataWindow::CountPoll() { ShowChanges(document_.CountPoll()); }

void DataWindow::CountError() { ShowChanges(document_.CountError()); }

void DataWindow::ShowValues(std::span<const uint16_t> values) {
  ShowChanges(document_.ShowValues(values, std::chrono::system_clock::now()) | document_.CountOk());
}

void DataWindow::ShowPolledValues(bool repaintAll) {
  gridModel_->ShowValues(Ascii(), DecimalSeparator(), repaintAll);
}

void DataWindow::ShowErrorText(const QString& text, ErrorKind kind) {
  ShowChanges(document_.SetErrorLine(text.toStdString(), kind));
}

void DataWindow::ForgetWriteFailureNoLongerShown() {
  ShowChanges(document_.ForgetWriteFailureNoLongerShown());
}

void DataWindow::ShowTimeout() { ShowChanges(document_.ShowPollFailure(ReplyTimeout, {})); }

void DataWindow::ShowInvalidResponse(std::string_view errorText) {
  // The connection's text says why ("Invalid response to Modbus message: CRC error").
  ShowChanges(document_.ShowPollFailure(ReplyInvalid, errorText));
}

QString DataWindow::StatisticsText() const {
  return QString::fromStdString(document_.Statistics.SummaryText(DecimalSeparator()));
}

void DataWindow::ShowError(int32_t result, std::string_view errorText) {
  ShowChanges(document_.ShowPollFailure(result, errorText));
}

void DataWindow::ShowWriteResult(const WriteRequest& request, int32_t result,
                                 std::string_view errorText) {
  // A failed write counts as an error.
  unsigned changes = document_.ShowWriteResult(request, result, errorText);
  if (result != ReplyOk) {
    document_.ErrorCount =
        static_cast<int32_t>(static_cast<uint32_t>(document_.ErrorCount) + 1u);  // wraps at 2^31
    changes |= ChangedCounters;
  }
  ShowChanges(changes);
}

}  // namespace quelby
