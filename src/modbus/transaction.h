// One Modbus exchange with one slave over a link and a framing: build the request, send it, read
// the reply by the framing's length, check it and, for reads, take the data. The same steps for
// every kind of link; what differs lies in the link (how bytes arrive and stop) and the framing
// (how long a frame is, what encloses it). Retries, reconnects and waiting for silence are not
// done here but by the connection's recovery (modbus/link_recovery.h), between exchanges.
//
// Polling thread only (or whichever single thread does the exchanges); no allocation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/frame_tap.h"
#include "protocol/framing.h"
#include "protocol/results.h"
#include "transport/link.h"

namespace quelby {

// What the reply of an exchange lacked, which decides what the link needs afterwards.
enum class ReplyFault : uint8_t {
  None,        // a whole frame came, or none was awaited (a broadcast, a request not sent)
  Nothing,     // no byte came before the deadline
  Incomplete,  // bytes came, but not a whole frame
  Unframed,    // what came is no frame of the framing: where it ends cannot be known
  LinkLost,    // the link ended (closed by the slave, device gone)
};

// How one exchange ended.
struct Exchange {
  int32_t Result = ReplyOk;  // a TransactionResult
  ReplyFault Fault = ReplyFault::None;
  bool Sent = false;       // the request went out, or some of it
  bool Broadcast = false;  // a write to unit 0: sent, no reply awaited
  bool Awaited = false;    // a reply was waited for
  LinkClock::time_point Ended{};
  // From the request's send to the arrival of the reply's last bytes (as the link stamps them,
  // not when we read them: the pause after a request is ours); -1 without a reply.
  int64_t ResponseMicros = -1;
  // Why the reply was invalid (ReplyInvalid), where the checks could tell.
  ReplyFlaw Flaw{};
};

class ModbusMaster {
 public:
  ModbusMaster(ByteLink& link, const Framing& framing, FrameTap& tap)
      : link_(link), framing_(framing), tap_(tap) {}

  // The pause after each request before its reply is read (the original's 1 ms on TCP); 0 for
  // none. Set while no exchange runs.
  std::chrono::microseconds SendPause{0};
  // Numbers the requests on a stream too and drops a reply with another identifier as a late
  // datagram's is, so that a connection outlives a timeout (the scanner). Off, a stream sends 0.
  bool NumberStreamTransactions = false;

  // One attempt, on a link that is open. Nothing is sent for a request Modbus does not allow
  // (a refusal result); else the request is framed (over datagrams with a new transaction
  // identifier each, over a stream with 0), input left over from earlier is discarded, the
  // request sent and logged, and for a unit other than 0 the reply read, logged and checked: a
  // reply is valid only when it answers exactly this request, and the values are written only
  // then. A reply with a stale transaction identifier on a datagram link is dropped and the wait
  // goes on until the deadline; on a stream it is invalid. An exchange the link's interrupt
  // cuts short ends as ExchangeStopped.
  Exchange Run(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
               std::span<uint16_t> values);

  // One attempt with a request the codec does not build (report server ID, device
  // identification): `unitPdu` (unit identifier first) goes out and its reply is read as Run
  // does. ReplyOk means a whole, intact frame came that is no exception reply to the request's
  // function; its unit and PDU are then LastReply(), unchecked, until the next exchange. Unit 0
  // is refused: no slave answers a broadcast.
  Exchange RunRaw(std::span<const uint8_t> unitPdu);
  // One attempt with any request a master sends (unit identifier and PDU, as protocol/requests.h
  // builds them), checked as strictly as Run checks its own: refused as CheckUnitPdu refuses it,
  // else sent as Run sends and the reply checked against the request's bytes
  // (FindFlawOfReply): ReplyOk, ReplyInvalid with the flaw, or an exception result. LastReply()
  // holds the reply whenever a whole intact frame came; on a serial line that is also one whose
  // first bytes tell no length (function 43 of another MEI type), ended by the silence. A
  // broadcast, and force listen only mode, await no reply.
  Exchange RunRequest(std::span<const uint8_t> unitPdu);
  // The unit and PDU of the last exchange's reply; empty when it had none.
  std::span<const uint8_t> LastReply() const { return reply_; }

  // Whether the request may go out: ReplyOk, or the refusal Run gives it without sending (a
  // request Modbus does not allow, or a read with less room for its values than `count`).
  static int32_t Refusal(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                         std::size_t valueRoom);

 private:
  struct Reply;
  // The request being answered, for telling what is wrong with a reply; `values` is empty
  // for a request the codec did not build (only unit and function are then compared).
  struct Asked {
    uint8_t deviceId = 0;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    std::span<const uint16_t> values{};
    bool built = false;
    std::span<const uint8_t> request{};  // RunRequest's, checked against by its bytes
    bool awaited = true;                 // a reply is due (not for force listen only mode)
  };
  // Reads one reply frame into `buffer` by the framing's length; `expected` is the length of a
  // normal reply to the request.
  Reply ReceiveFrame(std::span<uint8_t> buffer, LinkClock::time_point deadline, int32_t expected);
  // A frame of a stream that fails its checksum where its first bytes said it ends (or where
  // they could not say) may be one whose byte count is wrong: what has already come of the rest,
  // up to `expected`, a normal reply's length, is taken too, so that the checks see what the
  // slave sent.
  void TakeRestOfMismeasured(std::span<uint8_t> buffer, Reply& reply, int32_t expected);
  // Frames, sends and reads one reply for `unitPdu`; ReplyOk with LastReply() set when a whole
  // intact frame came that is not an exception to it. `expected`: a normal reply's length.
  Exchange Transact(std::span<const uint8_t> unitPdu, int32_t expected, const Asked& asked);
  // What is wrong with a reply that came as `frame`, which was no whole frame of the framing;
  // `reply` says what its first bytes told of its length.
  ReplyFlaw FlawOfUnframed(std::span<const uint8_t> frame, const Asked& asked, int32_t expected,
                           const Reply& reply);
  // What the reply read as `frame` makes of the exchange; true for a late datagram, after which
  // the current reply is still awaited.
  bool Judge(Exchange& exchange, const Reply& frame, const Asked& asked, int32_t expected,
             uint16_t transactionId, LinkClock::time_point sentAt, LinkClock::time_point arrived);
  // For the traffic monitor and the log: the `received` bytes of an invalid reply and what else
  // of it has come by now.
  std::span<const uint8_t> WholeOfInvalid(int32_t received);
  // Keeps in `reply` what the framing's measure of its first bytes says.
  static void NoteSize(Reply& reply, const FrameSize& size);
  // What is wrong with a reply's unit and PDU, as far as `asked` tells; `frameLength` is the
  // whole frame's, `expected` a normal reply's.
  ReplyFlaw FlawOf(std::span<const uint8_t> unitPdu, const Asked& asked, int32_t frameLength,
                   int32_t expected) const;

  ByteLink& link_;
  const Framing& framing_;
  FrameTap& tap_;
  uint16_t transactionId_ = 0;
  uint8_t replyBuffer_[MaxAduLength + 1];  // a datagram longer than any frame shows as too long
  uint8_t scratch_[MaxUnitPduLength];
  uint8_t wholeReply_[4 * MaxAduLength];
  std::span<const uint8_t> reply_;
  int32_t replyLength_ = 0;  // the reply's whole frame
};

}  // namespace quelby
