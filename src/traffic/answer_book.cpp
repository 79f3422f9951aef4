#include "traffic/answer_book.h"

#include <algorithm>
#include <limits>

namespace quelby {

std::vector<uint8_t> AnswerKey(std::span<const uint8_t> request) {
  if (request.size() < 2) return {};
  std::size_t keep = request.size();
  switch (request[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 15:
    case 16:
    case 23:
      // Unit, function, address and quantity (the read range of 23): the values written differ
      // from one poll to the next, the answer does not.
      if (request.size() >= 6) keep = 6;
      break;
    default:
      break;
  }
  return {request.begin(), request.begin() + static_cast<std::ptrdiff_t>(keep)};
}

namespace {

// Zero for a reply stamped before its request; unsigned, as a file's time stamps may be anything.
std::chrono::microseconds Elapsed(FrameRecord::WallTime from, FrameRecord::WallTime to) {
  if (to <= from) return std::chrono::microseconds(0);
  const uint64_t micros = static_cast<uint64_t>(to.time_since_epoch().count()) -
                          static_cast<uint64_t>(from.time_since_epoch().count());
  return std::chrono::microseconds(
      static_cast<int64_t>(std::min<uint64_t>(micros, std::numeric_limits<int64_t>::max())));
}

}  // namespace

AnswerBook AnswerBook::FromFrames(std::span<const CapturedFrame> frames) {
  AnswerBook book;
  std::map<uint32_t, const CapturedFrame*> pending;  // by interface
  for (const CapturedFrame& frame : frames) {
    if (frame.UnitPdu.size() < 2) continue;
    if (frame.Direction == FrameDirection::Sent) {
      pending[frame.Interface] = &frame;
      continue;
    }
    auto found = pending.find(frame.Interface);
    if (found == pending.end()) continue;
    const CapturedFrame& request = *found->second;
    if (request.UnitPdu[0] != frame.UnitPdu[0] || request.TransactionId != frame.TransactionId) {
      continue;
    }
    book.Add(request.UnitPdu, {frame.UnitPdu, Elapsed(request.Time, frame.Time)});
    pending.erase(found);
  }
  return book;
}

void AnswerBook::Add(std::span<const uint8_t> request, RecordedAnswer answer) {
  std::vector<uint8_t> key = AnswerKey(request);
  if (key.empty()) return;
  answers_[std::move(key)].answers.push_back(std::move(answer));
  ++count_;
}

const RecordedAnswer* AnswerBook::Answer(std::span<const uint8_t> request, ReplayOrder order) {
  const auto found = answers_.find(AnswerKey(request));
  if (found == answers_.end()) return nullptr;
  Entry& entry = found->second;
  if (order == ReplayOrder::Latest) return &entry.answers.back();
  const RecordedAnswer* answer = &entry.answers[entry.next];
  entry.next = (entry.next + 1) % entry.answers.size();
  return answer;
}

}  // namespace quelby
