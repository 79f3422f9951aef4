#include "workspace/window_document.h"

#include <algorithm>

#include "protocol/codec.h"
#include "protocol/results.h"

namespace quelby {

int NumberBase(int comboItem) {
  switch (comboItem) {
    case 1:
      return 10000;
    case 2:
      return 40000;
    case 3:
      return 30000;
    default:
      return 0;
  }
}

std::optional<GridLayout> LayoutGrid(uint16_t length, uint16_t address, int comboItem,
                                     bool registerNumbers) {
  if (length > MaxGridLength) return std::nullopt;
  GridLayout layout;
  // A length that is a multiple of ten still gets a trailing block: 10 gives two blocks.
  layout.Columns = (length / 10) * 2 + 3;
  layout.Headers.reserve(layout.Columns);
  layout.Headers.emplace_back();
  // In int, not uint16_t: the headers of a block near 65535 go on past it.
  const int first = address + (registerNumbers ? NumberBase(comboItem) : 0);
  for (int column = 1; column < layout.Columns; ++column) {
    if (column % 2 == 1) {
      layout.Headers.emplace_back("Alias");
    } else {
      layout.Headers.push_back(std::to_string(first + 10 * ((column - 2) / 2)));
    }
  }
  const int labelBase = registerNumbers ? 1 : 0;
  for (int row = 0; row < 10; ++row) {
    layout.RowLabels[row] = "+" + std::to_string(row + labelBase);
  }
  return layout;
}

uint16_t SelectedAddressOf(uint16_t address, int column, int row) {
  return static_cast<uint16_t>(row + address + (column - 2) * 5 - 1);
}

namespace {

// `text` as a number in [low, high], less `offset`; or the refusal naming `field` and the range.
FieldCheck CheckNumberText(std::string_view text, const char* field, int64_t low, int64_t high,
                           int64_t offset = 0) {
  const std::string range = ": it takes " + std::to_string(low) + " to " + std::to_string(high);
  if (text.empty()) return {std::nullopt, std::string(field) + " is empty" + range};
  const auto refuse = [&](const char* why) {
    return FieldCheck{std::nullopt,
                      std::string(field) + " '" + std::string(text) + "' " + why + range};
  };
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return refuse("is not a number");
    // Past the range already: more digits only make it larger.
    if (value <= high) value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return refuse("is out of range");
  return {static_cast<uint16_t>(value - offset), {}};
}

}  // namespace

FieldCheck CheckDeviceIdText(std::string_view text) {
  return CheckNumberText(text, "Device ID", 0, 255);
}

FieldCheck CheckAddressText(std::string_view text, bool registerNumbers) {
  if (registerNumbers) return CheckNumberText(text, "Number", 1, 65536, 1);
  return CheckNumberText(text, "Address", 0, 65535);
}

FieldCheck CheckLengthText(std::string_view text, uint8_t function) {
  const int readLimit = function == 1 || function == 2 ? MaxReadBits : MaxReadRegisters;
  return CheckNumberText(text, "Length", 1, std::min(readLimit, MaxGridLength));
}

std::string AddressText(uint16_t address, bool registerNumbers) {
  return std::to_string(registerNumbers ? address + 1 : address);
}

bool ShowsWrite(const PollDefinition& poll, const WriteRequest& write) {
  const bool coils = write.WriteFunction == 5 || write.WriteFunction == 15;
  const bool registers = write.WriteFunction == 6 || write.WriteFunction == 16 ||
                         write.WriteFunction == MaskWriteFunction;
  if (poll.DeviceID != write.WriteDeviceID) return false;
  if (!(coils && poll.Function == 1) && !(registers && poll.Function == 3)) return false;
  // In int: neither range wraps past 65535.
  const int first = poll.Address;
  const int end = first + std::min<int>(poll.Length, MaxGridLength);
  const int writeEnd = write.WriteAddress + std::max<int>(write.WriteCount, 1);
  return write.WriteAddress < end && writeEnd > first;
}

}  // namespace quelby

namespace quelby {

namespace {

// Steps a counter, wrapping at 2^31 as the 32-bit original does.
void Step(int32_t& counter, int32_t by = 1) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(by));
}

std::string_view TextOf(int32_t result, std::string_view errorText, std::string& scratch) {
  if (!errorText.empty()) return errorText;
  scratch = ResultText(result);
  return scratch;
}

}  // namespace

void OutcomeBatch::Clear() {
  Polls = Oks = Errors = 0;
  SampleCount = SampleNext = 0;
  RecordCount = 0;
  HasValues = false;
  EveryCount = EveryNext = 0;
}

void OutcomeBatch::KeepEvery(bool keep) {
  EveryCount = EveryNext = 0;
  if (!keep) {
    std::vector<uint16_t>().swap(EveryWords);
    std::vector<std::chrono::system_clock::time_point>().swap(EveryTimes);
    std::vector<uint16_t>().swap(EveryCounts);
    std::vector<int32_t>().swap(EveryResults);
    std::vector<std::string>().swap(EveryErrors);
    return;
  }
  EveryWords.assign(static_cast<std::size_t>(EveryRoom * MaxGridLength), 0);
  EveryTimes.assign(EveryRoom, {});
  EveryCounts.assign(EveryRoom, 0);
  EveryResults.assign(EveryRoom, ReplyOk);
  EveryErrors.assign(EveryRoom, {});
}

namespace {

// The ring's slot for its entry `k` (0 the oldest).
std::size_t EveryIndex(const OutcomeBatch& batch, int k) {
  const int at = (batch.EveryCount < OutcomeBatch::EveryRoom ? 0 : batch.EveryNext) + k;
  return static_cast<std::size_t>(at % OutcomeBatch::EveryRoom);
}

// The slot the next entry takes, the oldest making room once the ring is full.
std::size_t NextEvery(OutcomeBatch& batch) {
  if (batch.EveryCount < OutcomeBatch::EveryRoom) {
    return static_cast<std::size_t>(batch.EveryCount++);
  }
  const int k = batch.EveryNext;
  batch.EveryNext = (batch.EveryNext + 1) % OutcomeBatch::EveryRoom;
  return static_cast<std::size_t>(k);
}

}  // namespace

void OutcomeBatch::AddEvery(std::span<const uint16_t> values,
                            std::chrono::system_clock::time_point time) {
  if (EveryTimes.empty()) return;
  const std::size_t k = NextEvery(*this);
  const std::size_t count = std::min<std::size_t>(values.size(), MaxGridLength);
  std::copy_n(values.begin(), count,
              EveryWords.begin() + static_cast<std::ptrdiff_t>(k) * MaxGridLength);
  EveryTimes[k] = time;
  EveryCounts[k] = static_cast<uint16_t>(count);
  EveryResults[k] = ReplyOk;
}

void OutcomeBatch::AddEveryFailure(int32_t result, std::string_view errorText,
                                   std::chrono::system_clock::time_point time) {
  if (EveryTimes.empty()) return;
  const std::size_t k = NextEvery(*this);
  EveryTimes[k] = time;
  EveryCounts[k] = 0;
  EveryResults[k] = result;
  // Keeps its capacity: no allocation once warm.
  EveryErrors[k].assign(errorText);
}

std::span<const uint16_t> OutcomeBatch::EveryValues(int k) const {
  const std::size_t index = EveryIndex(*this, k);
  return std::span(EveryWords).subspan(index * MaxGridLength, EveryCounts[index]);
}

std::chrono::system_clock::time_point OutcomeBatch::EveryTime(int k) const {
  return EveryTimes[EveryIndex(*this, k)];
}

bool OutcomeBatch::EveryFailed(int k) const {
  return EveryResults[EveryIndex(*this, k)] != ReplyOk;
}

std::string OutcomeBatch::EveryErrorText(int k) const {
  const std::size_t index = EveryIndex(*this, k);
  std::string scratch;
  return std::string(TextOf(EveryResults[index], EveryErrors[index], scratch));
}

void OutcomeBatch::AddSample(const ExchangeSample& sample) {
  if (SampleCount < SampleRoom) {
    Samples[static_cast<std::size_t>(SampleCount++)] = sample;
    return;
  }
  Samples[static_cast<std::size_t>(SampleNext)] = sample;
  SampleNext = (SampleNext + 1) % SampleRoom;
}

void OutcomeBatch::AddRecord(const OutcomeRecord& record) {
  if (!record.IsWrite()) {
    // Polls after the last write: a newer poll decides what they showed, except that a failed
    // one before a good one has replaced a write's failure, which the good one then clears.
    const bool good = record.Result == ReplyOk;
    while (RecordCount > 0) {
      const OutcomeRecord& last = Records[static_cast<std::size_t>(RecordCount - 1)];
      if (last.IsWrite()) break;
      if (good && last.Result != ReplyOk) break;
      --RecordCount;
    }
  }
  if (RecordCount == RecordRoom) {
    std::move(Records.begin() + 1, Records.end(), Records.begin());
    --RecordCount;
  }
  OutcomeRecord& slot = Records[static_cast<std::size_t>(RecordCount++)];
  // Field by field, so that the text keeps its capacity: no allocation once warm.
  slot.Exchange = record.Exchange;
  slot.ConnectionId = record.ConnectionId;
  slot.Definition = record.Definition;
  slot.Write = record.Write;
  slot.Result = record.Result;
  slot.ErrorText.assign(record.ErrorText);
  slot.Time = record.Time;
}

bool WindowDocument::PolledAsDefined(const PollDefinition& polled) const {
  return polled.Function == Function && polled.DeviceID == DeviceID && polled.Address == Address &&
         polled.Length == Length;
}

unsigned WindowDocument::Apply(const OutcomeBatch& batch) {
  unsigned changes = 0;
  if (batch.Polls != 0 || batch.Oks != 0 || batch.Errors != 0) {
    Step(PollCount, batch.Polls);
    Step(OkCount, batch.Oks);
    Step(ErrorCount, batch.Errors);
    changes |= ChangedCounters;
  }
  const int oldest = batch.SampleCount < OutcomeBatch::SampleRoom ? 0 : batch.SampleNext;
  for (int k = 0; k < batch.SampleCount; ++k) {
    const ExchangeSample& sample =
        batch.Samples[static_cast<std::size_t>((oldest + k) % OutcomeBatch::SampleRoom)];
    Statistics.AddResult(sample.Result, sample.ResponseMicros, sample.ReplyCheck);
  }
  // The values go with the last good poll; an earlier one's only clears what failures showed.
  int lastGood = -1;
  for (int k = 0; k < batch.RecordCount; ++k) {
    const OutcomeRecord& record = batch.Records[static_cast<std::size_t>(k)];
    if (!record.IsWrite() && record.Result == ReplyOk) lastGood = k;
  }
  // A failed poll after the good one took its record: the values still came, before it.
  const auto showValues = [&] {
    if (!PolledAsDefined(batch.ValuesDefinition)) return;
    changes |=
        ShowValues(std::span(batch.Values.data(), batch.ValuesDefinition.Length), batch.ValuesTime);
  };
  if (batch.HasValues && lastGood < 0) showValues();
  for (int k = 0; k < batch.RecordCount; ++k) {
    const OutcomeRecord& record = batch.Records[static_cast<std::size_t>(k)];
    if (record.IsWrite()) {
      changes |= ShowWriteResult(record.Write, record.Result, record.ErrorText);
      continue;
    }
    if (record.Result == ReplyOk) {
      if (!PolledAsDefined(record.Definition)) continue;
      if (k == lastGood && batch.HasValues) {
        showValues();
      } else if (ErrorLineKind == ErrorKind::Poll && !ErrorLine.empty()) {
        ErrorLine.clear();
        changes |= ChangedErrorLine;
      }
      continue;
    }
    if (!Stale) {
      Stale = true;
      changes |= ChangedValues;
    }
    changes |= ShowPollFailure(record.Result, record.ErrorText);
  }
  // Counted above; the single steps below count on their own.
  return changes;
}

unsigned WindowDocument::CountPoll() {
  Step(PollCount);
  return ChangedCounters;
}

unsigned WindowDocument::CountOk() {
  Step(OkCount);
  return ChangedCounters;
}

unsigned WindowDocument::ShowValues(std::span<const uint16_t> values,
                                    std::chrono::system_clock::time_point time) {
  // Only the positions below Length were read; what lies beyond them is no value of this
  // window's.
  const int polled = std::min<int>(Length, static_cast<int>(values.size()));
  // Blocks 0..Length/10.
  const int positions = std::min<int>((Length / 10 + 1) * 10, static_cast<int>(PollValueCount));
  for (int i = 0; i < positions; ++i) {
    const uint16_t word = i < polled ? values[static_cast<std::size_t>(i)] : 0;
    if (ValueColumn(i) < CellColumns) CellValues[ValueColumn(i)][GridRow(i)] = word;
    RegisterValues[static_cast<std::size_t>(i)] = word;
  }
  Stale = false;
  PolledCount = polled;
  ValuesTime = time;
  unsigned changes = ChangedValues | NewValues;
  // A failed write, a refused edit or a note stays in view: the values do not tell whether the
  // write arrived, and the user may not have read the rest yet.
  if (ErrorLineKind == ErrorKind::Poll && !ErrorLine.empty()) {
    ErrorLine.clear();
    changes |= ChangedErrorLine;
  }
  return changes;
}

unsigned WindowDocument::CountError() {
  Step(ErrorCount);
  unsigned changes = ChangedCounters;
  // The values shown are now the last good ones.
  if (!Stale) {
    Stale = true;
    changes |= ChangedValues;
  }
  return changes;
}

unsigned WindowDocument::ShowPollFailure(int32_t result, std::string_view errorText) {
  std::string scratch;
  return SetErrorLine(TextOf(result, errorText, scratch), ErrorKind::Poll);
}

unsigned WindowDocument::ShowWriteResult(const WriteRequest& request, int32_t result,
                                         std::string_view errorText) {
  if (result == ReplyOk) {
    return ErrorLineKind == ErrorKind::WriteFailure ? SetErrorLine({}, ErrorKind::Poll) : 0u;
  }
  FailedWrite = request;
  std::string scratch;
  const std::string text = "Write failed: " + std::string(TextOf(result, errorText, scratch));
  return SetErrorLine(text, ErrorKind::WriteFailure);
}

void WindowDocument::CountExchange(int32_t result, int64_t responseMicros, FrameCheck replyCheck) {
  Statistics.AddResult(result, responseMicros, replyCheck);
}

unsigned WindowDocument::SetErrorLine(std::string_view text, ErrorKind kind) {
  // Polls that keep failing would wipe a refusal before it is read; the counters and the dimmed
  // values still tell of them.
  if (ErrorLineKind == ErrorKind::Refusal && kind == ErrorKind::Poll && !text.empty()) return 0;
  ErrorLineKind = kind;
  if (ErrorLine == text) return 0;
  ErrorLine.assign(text);
  return ChangedErrorLine;
}

unsigned WindowDocument::ForgetWriteFailureNoLongerShown() {
  if (ErrorLineKind != ErrorKind::WriteFailure || ShowsWrite(Definition(), FailedWrite)) return 0;
  return SetErrorLine({}, ErrorKind::Poll);
}

unsigned WindowDocument::ForgetValues() {
  RegisterValues.fill(0);
  for (auto& column : CellValues) column.fill(0);
  PolledCount = 0;
  Stale = false;
  ValuesTime.reset();
  return ChangedValues;
}

void WindowDocument::RefillAliasCells() {
  const int loaded = std::min<int>(Length, MaxGridLength);
  for (int i = 0; i < AliasCount; ++i) AliasCells[i] = i < loaded ? Aliases[i] : std::string();
}

}  // namespace quelby
