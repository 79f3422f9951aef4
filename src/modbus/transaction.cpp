#include "modbus/transaction.h"

#include <algorithm>

#include "modbus/send_pause.h"
#include "protocol/codec.h"

namespace quelby {

namespace {

using Clock = LinkClock;

int64_t MicrosBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace

struct ModbusMaster::Reply {
  int32_t length = 0;  // the frame's bytes, or what came of it
  ReplyFault fault = ReplyFault::None;
  int32_t received = length;  // bytes read: more than the frame only on a serial line
};

ModbusMaster::Reply ModbusMaster::ReceiveFrame(std::span<uint8_t> buffer,
                                               Clock::time_point deadline, int32_t expected) {
  const LinkNature nature = link_.Nature();
  if (nature == LinkNature::Datagrams) {
    const ReceiveResult r = link_.Receive(buffer, deadline, false);
    if (r.end == ReceiveResult::Gone) return {0, ReplyFault::LinkLost};
    if (r.end != ReceiveResult::Data) return {0, ReplyFault::Nothing};
    const FrameSize size = framing_.MeasureReply(buffer.first(r.count));
    const bool whole = size.status == FrameSize::Complete && size.length == r.count;
    return {r.count, whole ? ReplyFault::None : ReplyFault::Unframed};
  }

  // A stream: exactly one frame, never a byte of what may follow it. A line: the first read
  // asks for the whole reply expected, as what follows a frame there is no frame of ours.
  int32_t have = 0;
  bool unframed = false;
  const auto capacity = static_cast<int32_t>(buffer.size());
  for (;;) {
    int32_t want = capacity;
    if (!unframed) {
      const FrameSize size = framing_.MeasureReply(buffer.first(have));
      if (size.status == FrameSize::Complete && have >= size.length) {
        return {size.length, ReplyFault::None, have};
      }
      if (size.status == FrameSize::Malformed) {
        // A stream cannot be read on without knowing where the frame ends; on a line the
        // silence after it still tells.
        if (nature != LinkNature::SerialLine) return {have, ReplyFault::Unframed};
        unframed = true;
      } else {
        want = std::min(size.length, capacity);
        if (have == 0 && nature == LinkNature::SerialLine) {
          want = std::min(std::max(want, expected), capacity);
        }
      }
    }
    if (have >= want) return {have, ReplyFault::Unframed};
    const ReceiveResult r = link_.Receive(buffer.subspan(have, want - have), deadline, have > 0);
    have += r.count;
    if (r.end == ReceiveResult::Gone) return {have, ReplyFault::LinkLost};
    if (r.count == 0) {
      if (unframed) return {have, ReplyFault::Unframed};
      return {have, have == 0 ? ReplyFault::Nothing : ReplyFault::Incomplete};
    }
  }
}

int32_t ModbusMaster::Refusal(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                              std::size_t valueRoom) {
  if (const int32_t refused = CheckRequest(deviceId, function, address, count);
      refused != ReplyOk) {
    return refused;
  }
  const bool read = function >= 1 && function <= 4;
  return read && count > valueRoom ? RequestTooLong : ReplyOk;
}

Exchange ModbusMaster::Run(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                           std::span<uint16_t> values) {
  reply_ = {};
  Exchange exchange;
  exchange.Result = Refusal(function, deviceId, address, count, values.size());
  if (exchange.Result != ReplyOk) return exchange;

  uint8_t unitPdu[MaxUnitPduLength];
  const int32_t pduLength = BuildRequest(deviceId, function, address, count, values, unitPdu);
  if (pduLength == 0) {
    exchange.Result = RequestTooLong;
    return exchange;
  }
  const int32_t expected = framing_.ExpectedReplyLength(function, count);
  exchange = Transact(std::span<const uint8_t>(unitPdu, pduLength), expected);
  if (exchange.Result != ReplyOk || exchange.Broadcast) return exchange;
  if (replyLength_ != expected) {
    exchange.Result = ReplyInvalid;
    return exchange;
  }
  exchange.Result = CheckReply(deviceId, function, address, count, values, reply_);
  return exchange;
}

Exchange ModbusMaster::RunRaw(std::span<const uint8_t> unitPdu) {
  reply_ = {};
  if (unitPdu.size() < 2) return {RequestUnsupported};
  // A request a slave must answer: none does at the broadcast address.
  if (unitPdu[0] == 0) return {RequestBroadcastRead};
  // Only the wait needs a length: the shortest reply, the rest is measured as it comes.
  return Transact(unitPdu, framing_.ExpectedReplyLength(3, 1));
}

Exchange ModbusMaster::Transact(std::span<const uint8_t> unitPdu, int32_t expected) {
  Exchange exchange;
  reply_ = {};
  replyLength_ = 0;
  const uint8_t deviceId = unitPdu[0];
  const uint8_t function = unitPdu[1];
  // A late reply over datagrams is told from the current one by its transaction identifier; a
  // stream carries one reply at a time and sends 0, as the original does.
  const bool datagrams = link_.Nature() == LinkNature::Datagrams;
  const uint16_t transactionId = datagrams ? ++transactionId_ : 0;
  uint8_t request[MaxAduLength];
  const int32_t length = framing_.Wrap(unitPdu, transactionId, request);
  if (length == 0) {
    exchange.Result = RequestTooLong;
    return exchange;
  }

  const auto lost = [&] {
    exchange.Result = LinkDown;
    exchange.Fault = ReplyFault::LinkLost;
    exchange.Ended = Clock::now();
    return exchange;
  };
  // Bytes left over from an earlier exchange must not answer this one.
  if (!link_.DiscardInput(tap_)) return lost();
  const SendResult sent = link_.Send(std::span<const uint8_t>(request, length));
  // Only what went out is traffic: a frame that never left is neither logged nor counted.
  if (sent.written > 0) {
    exchange.Sent = true;
    tap_.Sent(std::span<const uint8_t>(request, sent.written));
  }
  if (sent.gone) return lost();
  const Clock::time_point sentAt = Clock::now();
  if (deviceId == 0) {  // a broadcast: no slave answers it
    exchange.Broadcast = true;
    exchange.Ended = sentAt;
    return exchange;
  }
  if (SendPause > std::chrono::microseconds::zero()) PauseAfterSend(SendPause);

  const Clock::time_point deadline = link_.ReplyDeadline(expected);
  exchange.Awaited = true;
  for (;;) {
    const Reply frame = ReceiveFrame(replyBuffer_, deadline, expected);
    exchange.Ended = Clock::now();
    exchange.Fault = frame.fault;
    const std::span<const uint8_t> bytes(replyBuffer_, frame.length);
    // A serial read that got nothing is logged as an empty frame; a link that ended with nothing
    // read, or a socket that got nothing, logs none.
    const bool emptyRead = frame.fault == ReplyFault::Nothing;
    if (frame.received > 0 || (emptyRead && link_.Nature() == LinkNature::SerialLine)) {
      tap_.Received(std::span<const uint8_t>(replyBuffer_, frame.received));
    }
    switch (frame.fault) {
      case ReplyFault::None:
        break;
      case ReplyFault::Nothing:
        exchange.Result = ReplyTimeout;
        return exchange;
      case ReplyFault::Incomplete:
        // A line that fell silent ended the frame short; a stream still owed the rest.
        exchange.Result = link_.Nature() == LinkNature::SerialLine ? ReplyInvalid : ReplyTimeout;
        return exchange;
      case ReplyFault::Unframed:
        exchange.Result = ReplyInvalid;
        return exchange;
      case ReplyFault::LinkLost:
        exchange.Result = LinkDown;
        return exchange;
    }
    exchange.ResponseMicros = MicrosBetween(sentAt, exchange.Ended);

    const Unwrapped unwrapped = framing_.Unwrap(bytes, scratch_);
    if (!unwrapped.intact) {
      exchange.Result = ReplyInvalid;
      return exchange;
    }
    if (framing_.HasTransactionId() && unwrapped.transactionId != transactionId) {
      // A late reply to an earlier request: over datagrams it is dropped and the current one
      // awaited; on a stream it answers something else.
      if (datagrams) continue;
      exchange.Result = ReplyInvalid;
      return exchange;
    }
    const std::span<const uint8_t> pdu = unwrapped.unitPdu;
    // An exception reply: unit, function | 0x80, code.
    if (pdu.size() == 3 && pdu[0] == deviceId && pdu[1] == (function | 0x80)) {
      exchange.Result = ExceptionResult(pdu[2]);
      return exchange;
    }
    reply_ = pdu;
    replyLength_ = frame.length;
    return exchange;
  }
}

}  // namespace quelby
