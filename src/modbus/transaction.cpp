#include "modbus/transaction.h"

#include <sys/prctl.h>
#include <time.h>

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

// Refuses, before anything is sent, a request whose reply would not fit the reply buffer or
// whose data would not fit `values`. `framing` is the bytes a protocol adds to the RTU length
// (4 for the MBAP header in place of the CRC).
int32_t CheckFits(uint8_t function, uint16_t count, std::size_t values, int32_t framing) {
  if (!IsSupportedFunction(function)) return RequestUnsupported;
  if (ExpectedReplyLength(function, count) + framing > FrameBufferSize) return RequestTooLong;
  if (IsRead(function) && count > values) return RequestTooLong;
  return ReplyOk;
}

}  // namespace

int32_t ModbusMaster::ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address,
                                        uint16_t count, std::span<uint16_t> values) {
  if (ProtocolMode.load(std::memory_order_relaxed) == ModbusTcp) {
    return TcpTransaction(function, deviceId, address, count, values);
  }
  return RtuTransaction(function, deviceId, address, count, values);
}

std::string ModbusMaster::LinkErrorText() const { return {}; }

int32_t ModbusMaster::RtuTransaction(uint8_t function, uint8_t deviceId, uint16_t address,
                                     uint16_t count, std::span<uint16_t> values) {
  if (const int32_t refused = CheckFits(function, count, values.size(), 0); refused != ReplyOk) {
    return refused;
  }
  uint8_t request[FrameBufferSize];
  uint8_t reply[FrameBufferSize];
  // Room for the CRC.
  int32_t n = BuildRequest(deviceId, function, address, count, values,
                           std::span(request, FrameBufferSize - 2));
  if (n == 0) return RequestTooLong;
  AppendCrc(request, n);

  // A reply that came after its request timed out must not answer this one.
  serial_.DiscardInput();
  serial_.SerialWrite(request, n);

  const int32_t expected = ExpectedReplyLength(function, count);
  int32_t got = 0;
  if (serial_.SerialRead(reply, expected, got) != 0) return ReplyTimeout;

  // An exception reply is five bytes, ending the read early: unit, function | 0x80, code, CRC.
  if (got == 5 && reply[0] == deviceId && reply[1] == (function | 0x80) &&
      CalcCrc16(reply, 5) == 0) {
    return ExceptionResult(reply[2]);
  }
  if (got < expected || CalcCrc16(reply, expected) != 0) return ReplyInvalid;
  return CheckReply(deviceId, function, address, count, values,
                    std::span<const uint8_t>(reply, expected - 2));
}

int32_t ModbusMaster::TcpTransaction(uint8_t function, uint8_t deviceId, uint16_t address,
                                     uint16_t count, std::span<uint16_t> values) {
  if (const int32_t refused = CheckFits(function, count, values.size(), 4); refused != ReplyOk) {
    return refused;
  }
  uint8_t request[FrameBufferSize];
  uint8_t reply[MaxTcpFrame];
  // Transaction and protocol identifiers are always 0.
  request[0] = request[1] = request[2] = request[3] = 0;
  const int32_t n = BuildRequest(deviceId, function, address, count, values,
                                 std::span(request + 6, FrameBufferSize - 6));
  if (n == 0) return RequestTooLong;
  request[4] = HighByte(static_cast<uint16_t>(n));
  request[5] = LowByte(static_cast<uint16_t>(n));
  tcp_.TcpSend(request, n + 6);
  PauseOneMillisecond();

  const int32_t expected = ExpectedReplyLength(function, count) + 4;
  const int32_t got = tcp_.TcpReceive(reply, MaxTcpFrame);
  if (got == TcpBadFrame) return ReplyInvalid;
  // An exception reply is the 9-byte frame: MBAP header, unit, function | 0x80, code.
  if (got == 9 && reply[6] == deviceId && reply[7] == (function | 0x80)) {
    return ExceptionResult(reply[8]);
  }
  if (got != expected) return ReplyTimeout;
  // The reply's MBAP header is not examined: the transaction identifier is always 0 anyway.
  return CheckReply(deviceId, function, address, count, values,
                    std::span<const uint8_t>(reply + 6, got - 6));
}

}  // namespace quelby
