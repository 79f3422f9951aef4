// The polling engine: one background thread that, while connected, walks the table of data
// windows over and over and runs one exchange per open window: its pending write if it has one,
// else its read poll. It reaches the user interface only through synchronous calls that the
// application runs on its main thread while this thread waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "modbus/transaction.h"
#include "protocol/codec.h"

namespace quelby {

// A window's read poll.
struct PollDefinition {
  uint8_t Function = 1;
  uint8_t DeviceID = 1;
  uint16_t Address = 0;
  uint16_t Length = 10;
};

// A window's pending write (function 5, 6 or 16).
struct WriteRequest {
  uint8_t WriteFunction = 0;
  uint8_t WriteDeviceID = 0;
  uint16_t WriteAddress = 0;
  uint16_t WriteCount = 0;
  std::array<uint16_t, 4> WriteValues{};
};

// Room for the largest read Modbus allows: 2000 coils or inputs (125 registers need less).
inline constexpr std::size_t PollValueCount = MaxReadBits;

// The poll in progress: written by the polling thread only, read by the result calls on the
// main thread while the polling thread waits for them.
struct PollBufferRecord {
  std::array<uint16_t, PollValueCount> Values{};  // keeps its contents between polls
  uint8_t Function = 0;
  uint8_t DeviceID = 0;
  uint16_t Address = 0;
  uint16_t Count = 0;
  int32_t Result = ReplyOk;       // of the last poll, for the error texts
  int32_t WriteResult = ReplyOk;  // of the last write, for ShowWriteResult
  WriteRequest Write;             // the last write, for ShowWriteResult
  // The user's text for the last failed exchange (poll or write): ResultText, or for LinkDown
  // the link's own text ("No connection to 127.0.0.1:502: Connection refused"). Set before the
  // result call that shows it; only failures allocate.
  std::string ErrorText;
  // When the last exchange ended, and its response time in us (-1: it got no reply).
  std::chrono::system_clock::time_point Time;
  int64_t ResponseMicros = -1;
};

// The calls the engine hands to the main thread, one at a time, waiting for each.
enum class ResultCall : uint8_t {
  CountPoll,            // before every poll
  ShowValues,           // after a poll that ended with ReplyOk
  CountError,           // after any other poll
  ShowTimeout,          // after CountError, ReplyTimeout
  ShowInvalidResponse,  // after CountError, ReplyInvalid
  ShowError,            // after CountError, any other result (exception, refusal, no link):
                        // shows PollBuffer.ErrorText
  ShowWriteResult,      // after a window's pending write: PollBuffer.WriteResult, ErrorText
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
  // Runs `call` for the window in the engine's CurrentWindow on the main thread; returns when it
  // has run.
  virtual void Synchronize(ResultCall call) = 0;
  // The engine has acknowledged a stop request and parked.
  virtual void Parked() = 0;

 protected:
  ~PollHost() = default;
};

class Connection;

class PollingEngine {
 public:
  // The engine of one connection: every exchange goes over it, and its recovery runs between
  // them.
  PollingEngine(Connection& connection, PollHost& host);
  // Ends the thread at the next point where it waits (a pause, the park, before a result call
  // or the next exchange; an exchange in progress runs to its end) and joins it.
  ~PollingEngine();
  PollingEngine(const PollingEngine&) = delete;
  PollingEngine& operator=(const PollingEngine&) = delete;

  // Starts the thread the first time, or resumes it after it parked. A start after the
  // engine has acknowledged a stop always restarts polling.
  void Start();
  // Ends the thread for good: no exchange starts and no result call is made after it; an
  // exchange in progress runs to its end. Returns once the thread has ended. Safe to repeat.
  void Quit();
  // One step above normal priority; never lowered again.
  void SetHigherPriority();
  bool Running() const;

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
  // The read poll of one window with its result calls. False when the destructor has begun.
  bool Poll(const PollDefinition& poll);
  // False, without calling, once the destructor has begun.
  bool Call(ResultCall call);
  // Waits `ms` milliseconds, or less when the destructor wakes it. False when ending.
  bool Pause(int32_t ms);
  // Acknowledges the stop request if there is one and waits for the next start. False when
  // ending.
  bool ParkIfStopped();
  void ApplyPriority();  // lock_ held

  // One exchange, with its time and response time in PollBuffer.
  int32_t Transact(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                   std::span<uint16_t> values);

  Connection& connection_;
  PollHost& host_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Guarded by lock_.
  bool parked_ = false;
  bool startPending_ = false;  // a start that came while a stop was still unacknowledged
  bool higherPriority_ = false;
  int threadId_ = 0;  // kernel thread id of the polling thread, 0 before it runs
  std::atomic<bool> running_{false};
  std::atomic<bool> ending_{false};
};

}  // namespace quelby
