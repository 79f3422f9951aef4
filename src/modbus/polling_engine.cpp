#include "modbus/polling_engine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>

#include "modbus/connection.h"

namespace quelby {

PollingEngine::PollingEngine(Connection& connection, PollHost& host)
    : connection_(connection), host_(host) {}

PollingEngine::~PollingEngine() { Quit(); }

void PollingEngine::Quit() {
  {
    // Under the lock, so that a wait that has just checked the flag cannot miss the wake-up.
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // An exchange under way would otherwise wait out its timeout; its result is not shown.
  connection_.Interrupt();
  thread_.join();
  connection_.Resume();
}

void PollingEngine::Start() {
  std::lock_guard lock(lock_);
  if (ending_) return;
  if (!thread_.joinable()) {
    running_ = true;
    thread_ = std::thread(&PollingEngine::Execute, this);
    return;
  }
  // A start that overtakes an unacknowledged stop is kept for the park that follows: the stop
  // is still acknowledged (Parked), and polling then resumes at once.
  if (parked_ || StopRequest.load()) {
    if (parked_) running_ = true;
    startPending_ = true;
    wake_.notify_all();
  }
}

void PollingEngine::SetHigherPriority() {
  std::lock_guard lock(lock_);
  higherPriority_ = true;
  ApplyPriority();
}

bool PollingEngine::Running() const { return running_.load(); }

uint64_t PollingEngine::Submit(std::vector<uint8_t> unitPdu, RequestDone done) {
  {
    std::lock_guard lock(lock_);
    if (ending_ || requests_.size() >= MaxQueuedRequests) return 0;
    requests_.push_back({++lastRequestId_, std::move(unitPdu), std::move(done)});
    requestsQueued_ = true;
  }
  wake_.notify_all();
  return lastRequestId_;
}

bool PollingEngine::ServeRequests() {
  while (requestsQueued_.load()) {
    QueuedRequest request;
    {
      std::lock_guard lock(lock_);
      if (ending_) return false;
      if (requests_.empty()) {
        requestsQueued_ = false;
        break;
      }
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    RequestOutcome outcome;
    outcome.Id = request.Id;
    outcome.Result = connection_.RequestTransaction(request.UnitPdu);
    outcome.Time = std::chrono::system_clock::now();
    const Exchange& last = connection_.LastExchange();
    outcome.ResponseMicros = last.ResponseMicros;
    outcome.Flaw = last.Flaw;
    const std::span<const uint8_t> reply = connection_.LastReply();
    outcome.Reply.assign(reply.begin(), reply.end());
    if (IsExceptionResult(outcome.Result) && outcome.Reply.empty() && request.UnitPdu.size() >= 2) {
      // The master keeps no exception frame; it had exactly these three bytes.
      outcome.Reply = {request.UnitPdu[0], static_cast<uint8_t>(request.UnitPdu[1] | 0x80),
                       ExceptionCodeOf(outcome.Result)};
    }
    if (outcome.Result != ReplyOk) outcome.ErrorText = connection_.ErrorText(outcome.Result);
    outcome.Request = std::move(request.UnitPdu);
    if (ending_) return false;
    request.Done(std::move(outcome));
    connection_.Recover();
  }
  return !ending_;
}

void PollingEngine::ApplyPriority() {
  if (!higherPriority_ || threadId_ == 0) return;
  // A thread already above that (a process started with a negative nice value) is left alone.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId_));
  if (errno == 0 && current <= -1) return;
  // Without the privilege to raise priority the thread simply stays at normal priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(threadId_), -1);
}

void PollingEngine::Execute() {
  {
    std::lock_guard lock(lock_);
    threadId_ = static_cast<int>(gettid());
    ApplyPriority();
  }
  while (Cycle() && ParkIfStopped()) {
  }
  running_ = false;
}

bool PollingEngine::Cycle() {
  const int32_t n = host_.DataWindowCount();
  if (n <= 0) ScanRate = host_.ScanRate();
  // Exchanges that end at once for want of a link would otherwise spin at a scan rate of 0.
  int32_t exchanges = 0;
  int32_t linkDown = 0;
  if (!ServeRequests()) return false;
  for (int32_t slot = 0; slot < n; ++slot) {
    if (ending_) return false;
    if (!ServeRequests()) return false;
    CurrentWindow = slot;
    ScanRate = host_.ScanRate();
    ExchangeOutcome outcome;
    outcome.ConnectionId = connection_.Id();
    outcome.Slot = slot;
    bool writePending = false;
    if (!host_.TakeWindow(slot, outcome.Definition, outcome.Write, writePending)) continue;
    int32_t r;
    if (writePending) {
      const WriteRequest& write = outcome.Write;
      outcome.Exchange = ExchangeOutcome::Kind::Write;
      r = Transact(outcome, write.WriteFunction, write.WriteDeviceID, write.WriteAddress,
                   write.WriteCount, outcome.Write.Values());
    } else {
      const PollDefinition& poll = outcome.Definition;
      r = Transact(outcome, poll.Function, poll.DeviceID, poll.Address, poll.Length,
                   std::span(PollBuffer.Values));
      if (r == ReplyOk)
        outcome.Values = std::span<const uint16_t>(PollBuffer.Values.data(), poll.Length);
    }
    ++exchanges;
    linkDown += r == LinkDown;
    // A write that vanished without a word left the user believing it was done; a poll stopped
    // by Disconnect or the end of a run still counts as a poll, and has nothing else to show.
    if (!Deliver(outcome, r)) return false;
    // What the exchange left the link needing, once its outcome is handed over.
    if (ending_) return false;
    connection_.Recover();
    if (!Pause(DelayBetweenPolls)) return false;
  }
  const bool allLinkDown = exchanges > 0 && linkDown == exchanges;
  const int32_t linkPace = static_cast<int32_t>(ReconnectInterval.count());
  return Pause(allLinkDown ? std::max(ScanRate.load(), linkPace) : ScanRate.load());
}

bool PollingEngine::Deliver(ExchangeOutcome& outcome, int32_t result) {
  if (ending_) return false;
  outcome.Result = result;
  if (result != ReplyOk && (result != ExchangeStopped || outcome.IsWrite())) {
    errorText_ = connection_.ErrorText(result);
    outcome.ErrorText = errorText_;
  }
  host_.Deliver(outcome);
  return true;
}

int32_t PollingEngine::Transact(ExchangeOutcome& outcome, uint8_t function, uint8_t deviceId,
                                uint16_t address, uint16_t count, std::span<uint16_t> values) {
  const int32_t result = connection_.ModbusTransaction(function, deviceId, address, count, values);
  outcome.Time = std::chrono::system_clock::now();
  const Exchange& last = connection_.LastExchange();
  outcome.ResponseMicros = last.ResponseMicros;
  outcome.Flaw = last.Flaw;
  return result;
}

bool PollingEngine::Pause(int32_t ms) {
  if (ms <= 0) return ServeRequests();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::unique_lock lock(lock_);
      const bool woken = wake_.wait_until(
          lock, deadline, [this] { return ending_.load() || requestsQueued_.load(); });
      if (ending_) return false;
      if (!woken) return true;
    }
    // A request does not wait out the scan rate; the pause goes on after it.
    if (!ServeRequests()) return false;
  }
}

bool PollingEngine::ParkIfStopped() {
  std::unique_lock lock(lock_);
  if (ending_) return false;
  if (!StopRequest.load()) return true;
  StopRequest = false;
  // Nothing more goes out on this link: what waits is answered so.
  std::deque<QueuedRequest> dropped;
  dropped.swap(requests_);
  requestsQueued_ = false;
  lock.unlock();
  for (QueuedRequest& request : dropped) {
    RequestOutcome outcome;
    outcome.Id = request.Id;
    outcome.Result = ExchangeStopped;
    outcome.ErrorText = ResultText(ExchangeStopped);
    outcome.Time = std::chrono::system_clock::now();
    outcome.Request = std::move(request.UnitPdu);
    request.Done(std::move(outcome));
  }
  lock.lock();
  parked_ = true;
  running_ = false;
  lock.unlock();
  host_.Parked();
  lock.lock();
  wake_.wait(lock, [this] { return startPending_ || ending_; });
  if (ending_) return false;
  startPending_ = false;
  parked_ = false;
  running_ = true;
  return true;
}

}  // namespace quelby
