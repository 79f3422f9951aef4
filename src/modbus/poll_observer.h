// How the results of polls and writes reach whoever shows or keeps them (a data window, a chart,
// a CSV logger, statistics): observers subscribed to one window or to all (workspace/
// poll_result_hub.h). Called on the main thread, while the polling thread waits; a call must not
// keep it long.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "modbus/polling_engine.h"
#include "traffic/frame_summary.h"

namespace quelby {

// A window's poll is about to go out.
struct PollStart {
  uint16_t ConnectionId = 0;
  int32_t Slot = -1;
  PollDefinition Definition;
};

// A window's poll has ended.
struct PollResult {
  uint16_t ConnectionId = 0;
  int32_t Slot = -1;
  PollDefinition Definition;   // what was polled: function, unit, address, count
  int32_t Result = ReplyOk;    // a TransactionResult
  std::string_view ErrorText;  // the user's text for a failure (the link's, for LinkDown)
  // The values read, Definition.Length of them, for ReplyOk; empty otherwise. Valid during the
  // call only.
  std::span<const uint16_t> Values;
  std::chrono::system_clock::time_point Time;  // when the exchange ended
  // From the request's last byte to the reply's last byte, for exchanges that got a reply.
  std::optional<std::chrono::microseconds> ResponseTime;
  // Why an invalid reply was invalid, as far as its frame tells (a checksum error or another).
  FrameCheck ReplyCheck = FrameCheck::Ok;
};

// A window's pending write has been sent.
struct WriteResult {
  uint16_t ConnectionId = 0;
  int32_t Slot = -1;
  WriteRequest Request;
  int32_t Result = ReplyOk;
  std::string_view ErrorText;
  std::chrono::system_clock::time_point Time;
  std::optional<std::chrono::microseconds> ResponseTime;
  FrameCheck ReplyCheck = FrameCheck::Ok;
};

class PollObserver {
 public:
  virtual void OnPollStarted(const PollStart&) {}
  virtual void OnPollResult(const PollResult& result) = 0;
  virtual void OnWriteResult(const WriteResult&) {}

 protected:
  ~PollObserver() = default;
};

}  // namespace quelby
