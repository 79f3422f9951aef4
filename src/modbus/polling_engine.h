// The polling engine: one background thread that, while connected, walks the table of data
// windows over and over and runs one exchange per open window: its pending write if it has one,
// else its read poll. It hands each exchange's outcome to its host and goes on with the next: it
// never waits for whoever shows the outcome.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modbus/transaction.h"
#include "protocol/codec.h"
#include "protocol/results.h"

namespace quelby {

// A window's read poll.
struct PollDefinition {
  uint8_t Function = 1;
  uint8_t DeviceID = 1;
  uint16_t Address = 0;
  uint16_t Length = 10;
};

// A window's pending write (function 5, 6, 15, 16 or 22; for 22 WriteValues[0] is the AND mask
// and WriteValues[1] the OR mask).
struct WriteRequest {
  uint8_t WriteFunction = 0;
  uint8_t WriteDeviceID = 0;
  uint16_t WriteAddress = 0;
  uint16_t WriteCount = 0;
  std::array<uint16_t, 4> WriteValues{};
  // A write of a range of cells: WriteCount coils or registers, sent in place of WriteValues.
  // Empty for the single-value writes, which never allocate.
  std::vector<uint16_t> WriteBlock{};

  std::span<uint16_t> Values() {
    return WriteBlock.empty() ? std::span<uint16_t>(WriteValues) : std::span(WriteBlock);
  }
};

// Room for the largest read Modbus allows: 2000 coils or inputs (125 registers need less).
inline constexpr std::size_t PollValueCount = MaxReadBits;

// The values of the poll in progress: written by the polling thread only; an outcome's Values
// point into it for the length of the Deliver call.
struct PollBufferRecord {
  std::array<uint16_t, PollValueCount> Values{};  // keeps its contents between polls
};

// How one exchange of a window ended: a read poll or the window's pending write, with its
// result and what is known of it. Handed to the host once per exchange.
struct ExchangeOutcome {
  enum class Kind : uint8_t { Poll, Write };
  Kind Exchange = Kind::Poll;
  uint16_t ConnectionId = 0;
  int32_t Slot = -1;
  PollDefinition Definition;  // a poll's: function, unit, address, count
  WriteRequest Write;         // a write's
  int32_t Result = ReplyOk;   // a TransactionResult; ExchangeStopped for a poll cut short
  ReplyFlaw Flaw{};           // why an invalid reply was invalid, where the checks could tell
  // The user's text for a failure: ResultText, or for LinkDown the link's own text ("No
  // connection to 127.0.0.1:502: Connection refused"); empty for ReplyOk.
  std::string_view ErrorText;
  // The values read, Definition.Length of them, for a poll that ended with ReplyOk; empty
  // otherwise. Valid during the call only.
  std::span<const uint16_t> Values;
  std::chrono::system_clock::time_point Time;  // when the exchange ended
  int64_t ResponseMicros = -1;                 // request sent to reply received; -1 without a reply

  bool IsWrite() const { return Exchange == Kind::Write; }
};

// What the engine needs from the application. The engine calls everything on its own thread.
class PollHost {
 public:
  // Slots handed out so far; the engine serves slots below it.
  virtual int32_t DataWindowCount() = 0;
  // Copies the poll definition of the window in `slot` and, if its WritePending is set, its
  // write request (clearing WritePending), in one step that cannot overlap the window's closing
  // or a change of its definition. False when the slot is empty.
  virtual bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                          bool& writePending) = 0;
  // The main window's current scan rate, ms.
  virtual int32_t ScanRate() = 0;
  // One exchange has ended. Must return soon: the next exchange waits for it, and nothing of the
  // outcome outlives the call but what the host copies.
  virtual void Deliver(const ExchangeOutcome& outcome) = 0;
  // The engine has acknowledged a stop request and parked.
  virtual void Parked() = 0;

 protected:
  ~PollHost() = default;
};

// How a request sent apart from the windows' polls ended (a hand-made request, an
// identification): the request as it went, the reply's unit and PDU where one came intact (an
// exception's too), and what the exchange told. The reply is checked against the request as
// strictly as a poll's (Connection::RequestTransaction).
struct RequestOutcome {
  uint64_t Id = 0;
  std::vector<uint8_t> Request;
  std::vector<uint8_t> Reply;
  int32_t Result = ReplyOk;
  ReplyFlaw Flaw{};
  std::string ErrorText;  // empty for ReplyOk
  std::chrono::system_clock::time_point Time;
  int64_t ResponseMicros = -1;
};
// Called on the polling thread, once per request; must return soon, like PollHost::Deliver.
using RequestDone = std::function<void(RequestOutcome&&)>;

class Connection;

class PollingEngine {
 public:
  // The engine of one connection: every exchange goes over it, and its recovery runs between
  // them.
  PollingEngine(Connection& connection, PollHost& host);
  // Ends the thread at the next point where it waits (a pause, the park, before an outcome is
  // delivered or the next exchange starts; an exchange in progress is cut short) and joins it.
  ~PollingEngine();
  PollingEngine(const PollingEngine&) = delete;
  PollingEngine& operator=(const PollingEngine&) = delete;

  // Starts the thread the first time, or resumes it after it parked. A start after the
  // engine has acknowledged a stop always restarts polling.
  void Start();
  // Ends the thread for good: no exchange starts and no outcome is delivered after it; an
  // exchange in progress is cut short. Returns once the thread has ended. Safe to repeat.
  void Quit();
  // One step above normal priority; never lowered again.
  void SetHigherPriority();
  bool Running() const;

  // Queues a request (unit identifier + PDU) to go out between two exchanges of the windows, so
  // that it never interleaves with a poll on the link; a pause of the engine is cut short for it.
  // `done` hears how it ended. Returns its id, or 0 when the queue is full or the engine ends
  // (`done` is then not called). Requests still queued at the end are dropped unheard.
  uint64_t Submit(std::vector<uint8_t> unitPdu, RequestDone done);
  static constexpr std::size_t MaxQueuedRequests = 16;

  std::atomic<bool> StopRequest{false};       // acknowledged at the end of a cycle
  std::atomic<int32_t> DelayBetweenPolls{0};  // ms after each window served
  std::atomic<int32_t> ScanRate{0};           // ms after each cycle, taken from the host

  PollBufferRecord PollBuffer;
  std::atomic<int32_t> CurrentWindow{0};

 private:
  void Execute();
  // One walk over the table and the ScanRate pause; a cycle in which every exchange ended as
  // LinkDown pauses at least ReconnectInterval, so a dead link does not spin the thread. False
  // when the destructor has begun.
  bool Cycle();
  // Hands the outcome to the host; false, without calling, once the destructor has begun.
  bool Deliver(ExchangeOutcome& outcome, int32_t result);
  // Waits `ms` milliseconds, or less when the destructor wakes it. False when ending.
  bool Pause(int32_t ms);
  // Acknowledges the stop request if there is one and waits for the next start. False when
  // ending.
  bool ParkIfStopped();
  void ApplyPriority();  // lock_ held

  // Sends what Submit queued; false when ending.
  bool ServeRequests();

  // One exchange, with its time, response time and flaw in `outcome`.
  int32_t Transact(ExchangeOutcome& outcome, uint8_t function, uint8_t deviceId, uint16_t address,
                   uint16_t count, std::span<uint16_t> values);

  Connection& connection_;
  PollHost& host_;
  // A failure's text, which the outcome's ErrorText views; keeps its capacity between failures.
  std::string errorText_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_.
  bool parked_ = false;
  bool startPending_ = false;  // a start that came while a stop was still unacknowledged
  bool higherPriority_ = false;
  struct QueuedRequest {
    uint64_t Id = 0;
    std::vector<uint8_t> UnitPdu;
    RequestDone Done;
  };
  std::deque<QueuedRequest> requests_;
  uint64_t lastRequestId_ = 0;
  std::atomic<bool> requestsQueued_{false};
  int threadId_ = 0;  // kernel thread id of the polling thread, 0 before it runs
  std::atomic<bool> running_{false};
  std::atomic<bool> ending_{false};
};

}  // namespace quelby
