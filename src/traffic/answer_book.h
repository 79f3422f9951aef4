// A recording's answers: what the recorded device replied to each request, to answer a new
// request the same way.
//
// A request is known by its unit, function, address and quantity when its function has them
// (reads, multiple writes, read/write multiple by its read range), else by its whole unit and
// PDU (single writes, whose echo holds the value, diagnostics, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "traffic/pcapng_reader.h"

namespace quelby {

// Latest: the last answer recorded for the request. InOrder: the request's answers in the
// order recorded, starting over after the last, so a replayed device that is polled longer than
// the recording lasted keeps answering.
enum class ReplayOrder : uint8_t { Latest, InOrder };

struct RecordedAnswer {
  std::vector<uint8_t> UnitPdu;  // the reply, unframed: the caller frames it for its link
  std::chrono::microseconds ResponseTime{0};
};

class AnswerBook {
 public:
  // Pairs each request a connection sent with that connection's next received frame of the same
  // unit (and transaction, over Modbus TCP); a request followed by another one had no reply.
  static AnswerBook FromFrames(std::span<const CapturedFrame> frames);

  void Add(std::span<const uint8_t> requestUnitPdu, RecordedAnswer answer);
  // The answer to `requestUnitPdu`; null when such a request was never recorded. InOrder moves
  // that request's place on.
  const RecordedAnswer* Answer(std::span<const uint8_t> requestUnitPdu, ReplayOrder order);

  std::size_t Requests() const { return answers_.size(); }  // distinct ones
  std::size_t Answers() const { return count_; }

 private:
  struct Entry {
    std::vector<RecordedAnswer> answers;
    std::size_t next = 0;
  };
  std::map<std::vector<uint8_t>, Entry> answers_;
  std::size_t count_ = 0;
};

// The key a request is known by (see above); empty for a request too short to have a function.
std::vector<uint8_t> AnswerKey(std::span<const uint8_t> requestUnitPdu);

}  // namespace quelby
