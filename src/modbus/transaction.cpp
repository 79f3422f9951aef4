#include "modbus/transaction.h"

#include <algorithm>
#include <cstring>

#include "modbus/send_pause.h"
#include "protocol/codec.h"
#include "protocol/requests.h"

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
  int32_t received = length;    // bytes read: more than the frame only on a serial line
  Clock::time_point arrived{};  // when the last of them came
  bool interrupted = false;     // the link's interrupt cut the wait short
  int32_t frameLength = 0;      // the frame's length as its first bytes tell, where they do
  int32_t atLeast = 0;          // where they tell only how long it is at least
  bool malformed = false;       // they are no frame of the framing
};

void ModbusMaster::NoteSize(Reply& reply, const FrameSize& size) {
  reply.frameLength = size.status == FrameSize::Complete ? size.length : 0;
  reply.atLeast = size.status == FrameSize::NeedMore ? size.length : 0;
  reply.malformed = size.status == FrameSize::Malformed;
}

ModbusMaster::Reply ModbusMaster::ReceiveFrame(std::span<uint8_t> buffer,
                                               Clock::time_point deadline, int32_t expected) {
  const LinkNature nature = link_.Nature();
  Reply reply;
  if (nature == LinkNature::Datagrams) {
    const ReceiveResult r = link_.Receive(buffer, deadline, false);
    reply.interrupted = r.end == ReceiveResult::Interrupted;
    if (r.end == ReceiveResult::Gone) reply.fault = ReplyFault::LinkLost;
    if (r.end != ReceiveResult::Data) {
      if (reply.fault == ReplyFault::None) reply.fault = ReplyFault::Nothing;
      return reply;
    }
    const FrameSize size = framing_.MeasureReply(buffer.first(r.count));
    const bool whole = size.status == FrameSize::Complete && size.length == r.count;
    reply.length = reply.received = r.count;
    reply.arrived = r.arrived;
    reply.fault = whole ? ReplyFault::None : ReplyFault::Unframed;
    NoteSize(reply, size);
    return reply;
  }

  // A stream: exactly one frame, never a byte of what may follow it. A line: the first read
  // asks for the whole reply expected, as what follows a frame there is no frame of ours.
  int32_t& have = reply.received;
  bool unframed = false;
  const auto capacity = static_cast<int32_t>(buffer.size());
  const auto ended = [&](ReplyFault fault, int32_t length) {
    reply.fault = fault;
    reply.length = length;
    return reply;
  };
  for (;;) {
    int32_t want = capacity;
    if (!unframed) {
      const FrameSize size = framing_.MeasureReply(buffer.first(have));
      NoteSize(reply, size);
      if (size.status == FrameSize::Complete && have >= size.length) {
        if (nature == LinkNature::Stream) TakeRestOfMismeasured(buffer, reply, expected);
        return ended(ReplyFault::None, size.length);
      }
      if (size.status == FrameSize::Malformed) {
        // A stream cannot be read on without knowing where the frame ends; on a line the
        // silence after it still tells.
        if (nature != LinkNature::SerialLine) {
          TakeRestOfMismeasured(buffer, reply, expected);
          return ended(ReplyFault::Unframed, have);
        }
        unframed = true;
      } else {
        want = std::min(size.length, capacity);
        if (have == 0 && nature == LinkNature::SerialLine) {
          want = std::min(std::max(want, expected), capacity);
        }
      }
    }
    if (have >= want) return ended(ReplyFault::Unframed, have);
    const ReceiveResult r = link_.Receive(buffer.subspan(have, want - have), deadline, have > 0);
    have += r.count;
    if (r.count > 0) reply.arrived = r.arrived;
    reply.interrupted = r.end == ReceiveResult::Interrupted;
    if (r.end == ReceiveResult::Gone) return ended(ReplyFault::LinkLost, have);
    if (r.count == 0) {
      if (unframed) return ended(ReplyFault::Unframed, have);
      return ended(have == 0 ? ReplyFault::Nothing : ReplyFault::Incomplete, have);
    }
  }
}

void ModbusMaster::TakeRestOfMismeasured(std::span<uint8_t> buffer, Reply& reply,
                                         int32_t expected) {
  const int32_t have = reply.received;
  const auto room = static_cast<int32_t>(buffer.size());
  if (have >= expected || expected > room) return;
  const ReplyFlaw::Kind flaw = framing_.Unwrap(buffer.first(have), scratch_).flaw.kind;
  if (flaw != ReplyFlaw::CrcError && flaw != ReplyFlaw::LrcError) return;
  // Only what is there already: a frame that really ends here must not cost the timeout.
  const ReceiveResult r = link_.Receive(buffer.subspan(have, expected - have), Clock::now(), true);
  if (r.count <= 0) return;
  reply.received += r.count;
  reply.arrived = r.arrived;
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
  const Asked asked{deviceId, function, address, count, values, true};
  exchange = Transact(std::span<const uint8_t>(unitPdu, pduLength), expected, asked);
  if (exchange.Result != ReplyOk || exchange.Broadcast) return exchange;
  exchange.Result = CheckReply(deviceId, function, address, count, values, reply_);
  if (exchange.Result == ReplyInvalid)
    exchange.Flaw = FlawOf(reply_, asked, replyLength_, expected);
  return exchange;
}

Exchange ModbusMaster::RunRaw(std::span<const uint8_t> unitPdu) {
  reply_ = {};
  if (unitPdu.size() < 2) return {RequestUnsupported};
  // A request a slave must answer: none does at the broadcast address.
  if (unitPdu[0] == 0) return {RequestBroadcastRead};
  // Only the wait needs a length: the shortest reply, the rest is measured as it comes.
  return Transact(unitPdu, framing_.ExpectedReplyLength(3, 1), Asked{unitPdu[0], unitPdu[1]});
}

Exchange ModbusMaster::RunRequest(std::span<const uint8_t> unitPdu) {
  reply_ = {};
  if (const int32_t refused = CheckUnitPdu(unitPdu); refused != ReplyOk) return {refused};
  // Where only the reply tells its length, the wait is for the shortest.
  const int32_t normal = ExpectedReplyPduLength(unitPdu);
  const int32_t expected = framing_.AduLength(normal > 0 ? normal : 3);
  Asked asked{unitPdu[0], unitPdu[1]};
  asked.request = unitPdu;
  asked.awaited = ExpectsReply(unitPdu);
  Exchange exchange = Transact(unitPdu, expected, asked);
  if (exchange.Result != ReplyOk || !exchange.Awaited) return exchange;
  if (const ReplyFlaw flaw = FlawOf(reply_, asked, replyLength_, expected)) {
    exchange.Result = ReplyInvalid;
    exchange.Flaw = flaw;
  }
  return exchange;
}

ReplyFlaw ModbusMaster::FlawOf(std::span<const uint8_t> unitPdu, const Asked& asked,
                               int32_t frameLength, int32_t expected) const {
  ReplyFlaw flaw;
  if (!asked.request.empty()) {
    flaw = FindFlawOfReply(asked.request, unitPdu);
    // The user counts the frame's bytes.
    if (flaw.kind == ReplyFlaw::Length) {
      flaw = {ReplyFlaw::Length, frameLength, framing_.AduLength(flaw.expected)};
    }
    return flaw;
  }
  if (asked.built) {
    flaw = FindReplyFlaw(asked.deviceId, asked.function, asked.address, asked.count, asked.values,
                         unitPdu);
  } else if (!unitPdu.empty() && unitPdu[0] != asked.deviceId) {
    flaw = {ReplyFlaw::Unit, unitPdu[0], asked.deviceId};
  } else if (unitPdu.size() >= 2 && (unitPdu[1] & 0x7F) != asked.function) {
    flaw = {ReplyFlaw::Function, unitPdu[1], asked.function};
  }
  // The user counts the frame's bytes, not the unit and PDU's.
  if (flaw.kind == ReplyFlaw::Length || (!flaw && asked.built)) {
    flaw = {ReplyFlaw::Length, frameLength, expected};
  }
  return flaw;
}

ReplyFlaw ModbusMaster::FlawOfUnframed(std::span<const uint8_t> frame, const Asked& asked,
                                       int32_t expected, const Reply& reply) {
  const auto size = static_cast<int32_t>(frame.size());
  // A frame the framing cannot measure may still be intact (a byte count that does not fit, a
  // function the framing does not know): then its contents tell more.
  const Unwrapped unwrapped = framing_.Unwrap(frame, scratch_);
  if (unwrapped.intact) {
    if (const ReplyFlaw flaw = FlawOf(unwrapped.unitPdu, asked, size, expected)) return flaw;
    // What was asked, intact, and yet not the frame its first bytes measure.
    return reply.frameLength > 0 ? ReplyFlaw{ReplyFlaw::Length, size, reply.frameLength}
                                 : ReplyFlaw{ReplyFlaw::BadFrame};
  }
  ReplyFlaw flaw = unwrapped.flaw;
  if (flaw.kind == ReplyFlaw::MbapLength && asked.built) {
    const int32_t normal = ExpectedReplyLength(asked.function, asked.count) - 2;
    if (flaw.found == normal && flaw.expected < flaw.found) {
      // The length field is a normal reply's, the frame (a datagram) ended before it.
      return {ReplyFlaw::Incomplete, size, size + flaw.found - flaw.expected};
    }
    // What came after the header is not the frame's: the length field is set against a normal
    // reply's unit and PDU (an RTU frame's less its CRC).
    flaw.expected = normal;
    return flaw;
  }
  // Cut short, a frame its first bytes did not rule out fails its checksum or its form for that:
  // how much of it came says more.
  const int32_t whole =
      reply.frameLength > 0 ? reply.frameLength : std::max(expected, reply.atLeast);
  const bool envelope = flaw.kind == ReplyFlaw::CrcError || flaw.kind == ReplyFlaw::LrcError ||
                        flaw.kind == ReplyFlaw::BadFrame || flaw.kind == ReplyFlaw::Length;
  if (envelope && !reply.malformed && size < whole) return {ReplyFlaw::Incomplete, size, whole};
  return flaw;
}

Exchange ModbusMaster::Transact(std::span<const uint8_t> unitPdu, int32_t expected,
                                const Asked& asked) {
  Exchange exchange;
  reply_ = {};
  replyLength_ = 0;
  const uint8_t deviceId = unitPdu[0];
  // A late reply over datagrams is told from the current one by its transaction identifier; a
  // stream carries one reply at a time and sends 0, as the original does, unless it is kept
  // through timeouts (the scanner's).
  const bool datagrams = link_.Nature() == LinkNature::Datagrams;
  const uint16_t transactionId = datagrams || NumberStreamTransactions ? ++transactionId_ : 0;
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
  const Clock::time_point sentAt = Clock::now();
  // Only what went out is traffic: a frame that never left is neither logged nor counted.
  if (sent.written > 0) {
    exchange.Sent = true;
    tap_.Sent(std::span<const uint8_t>(request, sent.written), sentAt);
  }
  if (sent.gone) return lost();
  if (deviceId == 0 || !asked.awaited) {  // a broadcast: no slave answers it
    exchange.Broadcast = deviceId == 0;
    exchange.Ended = sentAt;
    return exchange;
  }
  if (SendPause > std::chrono::microseconds::zero()) {
    // When the reply was seen coming during the pause, where the link has no time of its own.
    link_.SeenReadable(PauseAfterSend(SendPause, link_.Interrupt(), link_.ReadableFd()));
  }

  const Clock::time_point deadline = link_.ReplyDeadline(expected);
  exchange.Awaited = true;
  for (;;) {
    const Reply frame = ReceiveFrame(replyBuffer_, deadline, expected);
    exchange.Ended = Clock::now();
    exchange.Fault = frame.fault;
    // Stamped when its bytes came; never before its request went, nor after we read it.
    const Clock::time_point arrived =
        frame.received > 0 ? std::clamp(frame.arrived, sentAt, exchange.Ended) : exchange.Ended;
    const bool late = Judge(exchange, frame, asked, expected, transactionId, sentAt, arrived);
    // A serial read that got nothing is logged as an empty frame; a link that ended with nothing
    // read, or a socket that got nothing, logs none.
    const bool emptyRead = frame.fault == ReplyFault::Nothing;
    if (frame.received > 0 ||
        (emptyRead && !frame.interrupted && link_.Nature() == LinkNature::SerialLine)) {
      tap_.Received(exchange.Result == ReplyInvalid
                        ? WholeOfInvalid(frame.received)
                        : std::span<const uint8_t>(replyBuffer_, frame.received),
                    arrived);
    }
    if (!late) return exchange;
  }
}

std::span<const uint8_t> ModbusMaster::WholeOfInvalid(int32_t received) {
  // One datagram is all of its reply; a stream is renewed and a line waited on after an invalid
  // reply, so what else of it is there now would be lost or shown apart. Nothing is waited for.
  std::memcpy(wholeReply_, replyBuffer_, static_cast<std::size_t>(received));
  auto have = static_cast<std::size_t>(received);
  if (link_.Nature() == LinkNature::Datagrams) return {wholeReply_, have};
  while (have < sizeof wholeReply_) {
    const ReceiveResult r = link_.Receive(
        std::span<uint8_t>(wholeReply_ + have, sizeof wholeReply_ - have), Clock::now(), true);
    if (r.count <= 0) break;
    have += static_cast<std::size_t>(r.count);
  }
  return {wholeReply_, have};
}

bool ModbusMaster::Judge(Exchange& exchange, const Reply& frame, const Asked& asked,
                         int32_t expected, uint16_t transactionId, Clock::time_point sentAt,
                         Clock::time_point arrived) {
  const std::span<const uint8_t> bytes(replyBuffer_, frame.length);
  if (frame.interrupted) {
    exchange.Result = ExchangeStopped;
    return false;
  }
  switch (frame.fault) {
    case ReplyFault::None:
      break;
    case ReplyFault::Nothing:
      exchange.Result = ReplyTimeout;
      return false;
    case ReplyFault::Incomplete:
      // A line that fell silent ended the frame short; a stream still owed the rest.
      if (link_.Nature() != LinkNature::SerialLine) {
        exchange.Result = ReplyTimeout;
        return false;
      }
      [[fallthrough]];
    case ReplyFault::Unframed:
      // On a line the silence ends a reply whose first bytes tell no length (function 43 of
      // another MEI type): intact, a built request's reply is whole and its checks judge it.
      if (frame.fault == ReplyFault::Unframed && frame.malformed && !asked.request.empty() &&
          link_.Nature() == LinkNature::SerialLine && framing_.Unwrap(bytes, scratch_).intact) {
        break;
      }
      exchange.Result = ReplyInvalid;
      exchange.Flaw = FlawOfUnframed(bytes, asked, expected, frame);
      return false;
    case ReplyFault::LinkLost:
      exchange.Result = LinkDown;
      return false;
  }
  exchange.ResponseMicros = MicrosBetween(sentAt, arrived);

  const Unwrapped unwrapped = framing_.Unwrap(bytes, scratch_);
  if (!unwrapped.intact) {
    exchange.Result = ReplyInvalid;
    exchange.Flaw = unwrapped.flaw;
    // Read on past the frame its header measured (a line, or a stream's bytes already
    // there): the header may be what is wrong (a byte count too small), and the whole of what
    // came is intact.
    if (frame.received > frame.length) {
      const ReplyFlaw whole = FlawOfUnframed(std::span<const uint8_t>(replyBuffer_, frame.received),
                                             asked, expected, frame);
      if (whole && whole.kind != unwrapped.flaw.kind) exchange.Flaw = whole;
    }
    return false;
  }
  if (framing_.HasTransactionId() && unwrapped.transactionId != transactionId) {
    // A late reply to an earlier request: over datagrams it is dropped and the current one
    // awaited; on a stream it answers something else.
    if (link_.Nature() == LinkNature::Datagrams || NumberStreamTransactions) return true;
    exchange.Result = ReplyInvalid;
    exchange.Flaw = {ReplyFlaw::TransactionId, unwrapped.transactionId, transactionId};
    return false;
  }
  const std::span<const uint8_t> pdu = unwrapped.unitPdu;
  const uint8_t deviceId = asked.deviceId;
  const uint8_t function = asked.function;
  // An exception reply: unit, function | 0x80, code.
  if (pdu.size() == 3 && pdu[0] == deviceId && pdu[1] == (function | 0x80)) {
    exchange.Result = ExceptionResult(pdu[2]);
    return false;
  }
  reply_ = pdu;
  replyLength_ = frame.length;
  return false;
}

}  // namespace quelby
