// What a link needs after an exchange went wrong, in one place: the connection calls it before
// and after every exchange, the polling engine and quelby-cli's loop call Recover between them.
//
// - A stream left out of step (nothing, a cut frame or no frame at the deadline) is renewed:
//   pause 100 ms, disconnect, 100 ms, connect, 100 ms (the original's reconnect).
// - A stream the slave closed is made again at once and the request sent once more (every
//   request the program sends can be repeated without harm).
// - A link that is down (no connection, a serial device that vanished) is brought back at most
//   every ReconnectInterval; in between an exchange ends at once as LinkDown.
// - Framing without transaction identifiers (RTU, ASCII) cannot tell a late reply from the
//   current one: after a timeout or an invalid reply, and after a broadcast (so that the slaves
//   can act first), the next request waits until the link has been silent for the guard time,
//   and is given up as LineBusy when it never is within the guard and three timeouts.
//
// Polling thread only (or whichever single thread does the exchanges).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "modbus/transaction.h"
#include "protocol/framing.h"
#include "transport/link.h"

namespace quelby {

// While a link is down an exchange tries to bring it back at most this often: the three 100 ms
// pauses of the original reconnect, kept as its pace.
inline constexpr std::chrono::milliseconds ReconnectInterval{300};

// Told what the recovery does to the link as it does it, for the traffic monitor.
class LinkWatcher {
 public:
  // Before the link is closed on purpose, and why ("renewal after a timeout").
  virtual void Closing(std::string_view why) = 0;
  // Before each attempt to open it again, and after it.
  virtual void Reopening() = 0;
  virtual void Reopened(bool up) = 0;

 protected:
  ~LinkWatcher() = default;
};

class LinkRecovery {
 public:
  // `guardTime` is read at every wait: ms of silence owed, below 0 the link's timeout.
  LinkRecovery(ByteLink& link, const Framing& framing, DiscardSink& sink,
               const std::atomic<int32_t>& guardTime, LinkWatcher* watcher = nullptr)
      : link_(link), framing_(framing), sink_(sink), guardTime_(guardTime), watcher_(watcher) {}

  // The link has just been opened (or failed to open) by its owner: nothing is owed, and the
  // next attempt to bring it up waits its turn.
  void Reset();
  // Before an exchange: renews a stream Recover was not called for, brings a down link back
  // when it is time to try, and waits for an owed silence. ReplyOk, LinkDown, LineBusy, or
  // ExchangeStopped when the link's interrupt cut the wait short.
  int32_t Prepare();
  // Right after an attempt: whether to send the request once more, on a stream the slave
  // closed, which this has connected again (at once).
  bool Resend(const Exchange& exchange);
  // After an exchange: notes what it leaves owed (a renewal, a silence, the pace of reconnects).
  void Note(const Exchange& exchange);
  // Between exchanges: the renewal of a stream out of step, with its pauses. Nothing otherwise.
  void Recover();
  // Waits now for a silence owed (a program that ends after a bad exchange leaves the line
  // quiet for whoever comes next). ReplyOk, LineBusy, LinkDown or ExchangeStopped.
  int32_t Settle();
  bool RenewalOwed() const { return renewOwed_; }

  // A stream on which nothing came by the deadline is kept (the scanner's absent units): a late
  // reply is then dropped by its transaction identifier (ModbusMaster::NumberStreamTransactions),
  // or, without one, waited out as the silence owed on a line. A cut or unframed reply still
  // renews it.
  bool KeepStreamAfterSilence = false;

 private:
  ByteLink& link_;
  const Framing& framing_;
  DiscardSink& sink_;
  const std::atomic<int32_t>& guardTime_;
  LinkWatcher* watcher_;  // may be null
  bool Reopen();
  bool renewOwed_ = false;
  std::string_view renewWhy_;
  bool guardOwed_ = false;
  LinkClock::time_point quietSince_{};
  LinkClock::time_point nextAttempt_{};
};

}  // namespace quelby
