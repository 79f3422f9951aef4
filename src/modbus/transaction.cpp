#include "modbus/transaction.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "modbus/codec.h"

namespace quelby {

namespace {

// The pause after a TCP send, in every exchange. A plain sleep overshoots it by the timer slack
// (50 us by default) plus the wake-up latency, often 10% in all: sleep with a small slack to
// just before its end, then wait out the rest on the clock.
void PauseOneMillisecond() {
  constexpr int64_t Pause = 1'000'000, SpinTail = 150'000;  // ns
  thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    slackSet = true;
  }
  const auto nanoseconds = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  };
  const int64_t end = nanoseconds() + Pause;
  const int64_t wake = end - SpinTail;
  const timespec until{static_cast<time_t>(wake / 1'000'000'000),
                       static_cast<long>(wake % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  while (nanoseconds() < end) {
  }
}

constexpr bool IsRead(uint8_t function) { return function >= 1 && function <= 4; }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

int32_t ModbusMaster::ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address,
                                        uint16_t count, std::span<uint16_t> values) {
  if (const int32_t refused = CheckRequest(deviceId, function, address, count);
      refused != ReplyOk) {
    return refused;
  }
  if (IsRead(function) && count > values.size()) return RequestTooLong;

  const uint8_t protocol = ProtocolMode.load(std::memory_order_relaxed);
  const bool tcp = protocol == ModbusTcp;
  if (!(tcp ? tcp_.EnsureLink() : serial_.EnsureLink())) return LinkDown;
  if (guardOwed_ && owedOn_ != protocol) guardOwed_ = false;  // owed on another connection
  if (const int32_t settled = Settle(); settled != ReplyOk) return settled;

  const int32_t result = tcp ? TcpExchange(function, deviceId, address, count, values)
                             : RtuExchange(function, deviceId, address, count, values);
  // Over TCP a late or broken reply dies with the connection, which a timeout renews; on RTU
  // framing it would still be coming down the line.
  const bool strayBytesLikely = !tcp && (result == ReplyTimeout || result == ReplyInvalid);
  const bool broadcast = deviceId == 0 && result == ReplyOk;
  if (strayBytesLikely || broadcast) {
    guardOwed_ = true;
    owedOn_ = protocol;
    quietSince_ = Clock::now();
  }
  return result;
}

int32_t ModbusMaster::Settle() {
  if (!guardOwed_) return ReplyOk;
  const bool tcp = owedOn_ == ModbusTcp;
  const int32_t timeout = std::max<int32_t>(tcp ? tcp_.Timeout : serial_.Timeout(), 0);
  const int32_t guard = GuardTime.load(std::memory_order_relaxed) < 0
                            ? timeout
                            : GuardTime.load(std::memory_order_relaxed);
  // A line that never stops talking must not hold the polling thread: after the guard and three
  // timeouts more the exchange is given up as LineBusy, and the next one tries again.
  const Clock::time_point giveUp = Clock::now() + milliseconds(guard) + 3 * milliseconds(timeout);
  const Silence silence = tcp ? tcp_.AwaitSilence(milliseconds(guard), quietSince_, giveUp)
                              : serial_.AwaitSilence(milliseconds(guard), quietSince_, giveUp);
  switch (silence) {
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
  }
  return ReplyOk;
}

std::string ModbusMaster::LinkErrorText() const {
  return ProtocolMode.load(std::memory_order_relaxed) == ModbusTcp ? tcp_.LinkErrorText()
                                                                   : serial_.LinkErrorText();
}

std::string ModbusMaster::ErrorText(int32_t result) const {
  if (result == LinkDown) {
    std::string text = LinkErrorText();
    if (!text.empty()) return text;
  }
  return ResultText(result);
}

int32_t ModbusMaster::RtuExchange(uint8_t function, uint8_t deviceId, uint16_t address,
                                  uint16_t count, std::span<uint16_t> values) {
  uint8_t request[FrameBufferSize];
  uint8_t reply[FrameBufferSize];
  // Room for the CRC.
  int32_t n = BuildRequest(deviceId, function, address, count, values,
                           std::span(request, FrameBufferSize - 2));
  if (n == 0) return RequestTooLong;
  AppendCrc(request, n);

  // Bytes left over from an earlier exchange must not answer this one.
  if (!serial_.DiscardInput()) return LinkDown;
  if (serial_.SerialWrite(request, n) != ReplyOk) return LinkDown;
  if (deviceId == 0) return ReplyOk;  // a broadcast: no slave answers it

  const int32_t expected = ExpectedReplyLength(function, count);
  int32_t got = 0;
  const int32_t read = serial_.SerialRead(reply, expected, got);
  if (read == SerialReadFailed) return LinkDown;
  if (read != ReplyOk) return ReplyTimeout;

  // An exception reply is five bytes, ending the read early: unit, function | 0x80, code, CRC.
  if (got == 5 && reply[0] == deviceId && reply[1] == (function | 0x80) &&
      CalcCrc16(reply, 5) == 0) {
    return ExceptionResult(reply[2]);
  }
  if (got < expected || CalcCrc16(reply, expected) != 0) return ReplyInvalid;
  return CheckReply(deviceId, function, address, count, values,
                    std::span<const uint8_t>(reply, expected - 2));
}

int32_t ModbusMaster::TcpExchange(uint8_t function, uint8_t deviceId, uint16_t address,
                                  uint16_t count, std::span<uint16_t> values) {
  uint8_t request[MaxTcpFrame];
  uint8_t reply[MaxTcpFrame];
  // Transaction and protocol identifiers are always 0.
  request[0] = request[1] = request[2] = request[3] = 0;
  const int32_t n = BuildRequest(deviceId, function, address, count, values,
                                 std::span(request + 6, MaxTcpFrame - 6));
  if (n == 0) return RequestTooLong;
  request[4] = HighByte(static_cast<uint16_t>(n));
  request[5] = LowByte(static_cast<uint16_t>(n));

  // A slave may close a connection (often one it found idle): the request then goes once more
  // on a new connection. If that one ends too, or cannot be made, the link is down.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !tcp_.ReconnectNow()) return LinkDown;
    // A stale frame already waiting would be taken for the reply.
    if (!tcp_.DiscardInput()) continue;
    if (!tcp_.TcpSend(request, n + 6)) continue;
    if (deviceId == 0) return ReplyOk;  // a broadcast: nobody is to answer it
    PauseOneMillisecond();

    const int32_t got = tcp_.TcpReceive(reply, MaxTcpFrame);
    if (got == TcpLinkLost) continue;
    if (got == 0) return ReplyTimeout;
    if (got == TcpBadFrame) return ReplyInvalid;
    // A reply carries the request's transaction identifier and protocol identifier 0; any other
    // answers something else.
    if (reply[0] != request[0] || reply[1] != request[1] || reply[2] != 0 || reply[3] != 0) {
      return ReplyInvalid;
    }
    // An exception reply is the 9-byte frame: MBAP header, unit, function | 0x80, code.
    if (got == 9 && reply[6] == deviceId && reply[7] == (function | 0x80)) {
      return ExceptionResult(reply[8]);
    }
    if (got != ExpectedReplyLength(function, count) + 4) return ReplyInvalid;
    return CheckReply(deviceId, function, address, count, values,
                      std::span<const uint8_t>(reply + 6, got - 6));
  }
  return LinkDown;
}

}  // namespace quelby
