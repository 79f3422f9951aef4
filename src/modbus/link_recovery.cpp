#include "modbus/link_recovery.h"

#include <algorithm>
#include <thread>

#include "transport/link_interrupt.h"

namespace quelby {

namespace {

using Clock = LinkClock;
using std::chrono::milliseconds;

constexpr milliseconds RenewPause{100};

}  // namespace

void LinkRecovery::Reset() {
  renewOwed_ = false;
  guardOwed_ = false;
  nextAttempt_ = Clock::now() + ReconnectInterval;
}

int32_t LinkRecovery::Prepare() {
  if (renewOwed_) Recover();
  if (!link_.IsOpen()) {
    const Clock::time_point now = Clock::now();
    if (now < nextAttempt_) return LinkDown;
    nextAttempt_ = now + ReconnectInterval;
    if (!Reopen()) return LinkDown;
  }
  return Settle();
}

bool LinkRecovery::Resend(const Exchange& exchange) {
  // A slave may close a connection (often one it found idle): the request goes once more on a
  // new one. If that one ends too, or cannot be made, the link is down.
  if (exchange.Fault != ReplyFault::LinkLost || link_.Nature() != LinkNature::Stream) {
    return false;
  }
  nextAttempt_ = Clock::now() + ReconnectInterval;
  return Reopen();
}

bool LinkRecovery::Reopen() {
  if (watcher_) watcher_->Reopening();
  const bool up = link_.Open();
  if (watcher_) watcher_->Reopened(up);
  return up;
}

void LinkRecovery::Note(const Exchange& exchange) {
  switch (exchange.Fault) {
    case ReplyFault::Nothing:
    case ReplyFault::Incomplete:
    case ReplyFault::Unframed:
      // The rest of the frame, or a late one, would answer the next request: the stream goes
      // with it. Datagrams and lines keep no such rest.
      renewOwed_ = link_.Nature() == LinkNature::Stream &&
                   !(KeepStreamAfterSilence && exchange.Fault == ReplyFault::Nothing);
      renewWhy_ = exchange.Fault == ReplyFault::Nothing      ? "renewal after a timeout"
                  : exchange.Fault == ReplyFault::Incomplete ? "renewal after an incomplete reply"
                                                             : "renewal after an invalid reply";
      break;
    case ReplyFault::LinkLost:
      // A device being unplugged often flickers: the first attempt to reopen waits a little.
      nextAttempt_ = std::max(nextAttempt_, Clock::now() + ReconnectInterval);
      break;
    case ReplyFault::None:
      break;
  }
  // On a stream a late reply dies with the renewed connection; without transaction identifiers
  // it can still be on its way, through a gateway too.
  const bool strayBytesLikely =
      !framing_.HasTransactionId() &&
      (exchange.Result == ReplyTimeout || exchange.Result == ReplyInvalid ||
       (exchange.Result == ExchangeStopped && exchange.Sent));
  if (strayBytesLikely || exchange.Broadcast) {
    guardOwed_ = true;
    quietSince_ = exchange.Ended;
  }
}

void LinkRecovery::Recover() {
  if (!renewOwed_) return;
  renewOwed_ = false;
  // A stop cuts the pauses short; the link is renewed all the same, so it is never left closed.
  const auto pause = [this] {
    if (const LinkInterrupt* interrupt = link_.Interrupt()) {
      interrupt->SleepUntil(Clock::now() + RenewPause);
    } else {
      std::this_thread::sleep_for(RenewPause);
    }
  };
  pause();
  if (watcher_) watcher_->Closing(renewWhy_);
  link_.Close();
  pause();
  Reopen();
  nextAttempt_ = Clock::now() + ReconnectInterval;
  pause();
}

int32_t LinkRecovery::Settle() {
  if (!guardOwed_) return ReplyOk;
  const int32_t timeout = std::max<int32_t>(link_.Timeout(), 0);
  const int32_t set = guardTime_.load(std::memory_order_relaxed);
  const int32_t guard = set < 0 ? timeout : set;
  // A line that never stops talking must not hold the polling thread: after the guard and three
  // timeouts more the exchange is given up as LineBusy, and the next one tries again.
  const Clock::time_point giveUp = Clock::now() + milliseconds(guard) + 3 * milliseconds(timeout);
  switch (link_.AwaitSilence(milliseconds(guard), quietSince_, giveUp, sink_)) {
    case Silence::Reached:
      guardOwed_ = false;
      return ReplyOk;
    case Silence::NeverSilent:
      quietSince_ = Clock::now();
      return LineBusy;
    case Silence::Gone:
      // Whatever was on its way died with the link.
      guardOwed_ = false;
      return LinkDown;
    case Silence::Interrupted:
      return ExchangeStopped;  // still owed
  }
  return ReplyOk;
}

}  // namespace quelby
