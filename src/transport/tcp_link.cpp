#include "transport/tcp_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "transport/link_interrupt.h"
#include "transport/link_silence.h"
#include "transport/net_socket.h"

namespace quelby {

namespace {

constexpr const char* kClosedBySlave = "Connection closed by the slave";

}  // namespace

bool TcpLink::DiscardInput(DiscardSink& sink) {
  const int fd = Socket();
  if (fd < 0) return false;
  // Runs before every request: one recv that finds nothing, in the usual case.
  if (DiscardWaiting(fd, ZeroRead::EndOfStream, sink) != Silence::Gone) return true;
  Lose(kClosedBySlave);
  return false;
}

Silence TcpLink::AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                              LinkClock::time_point giveUp, DiscardSink& sink) {
  const int fd = Socket();
  if (fd < 0) return Silence::Gone;
  const Silence result =
      quelby::AwaitSilence(fd, ZeroRead::EndOfStream, guard, quietSince, giveUp, sink, Interrupt());
  if (result == Silence::Gone) Lose(kClosedBySlave);
  return result;
}

SendResult TcpLink::Send(std::span<const uint8_t> bytes) {
  SendResult result;
  const int fd = Socket();
  if (fd < 0) {
    result.gone = true;
    return result;
  }
  const auto deadline = ReplyDeadline(0);
  const auto length = static_cast<int32_t>(bytes.size());
  int failure = 0;
  while (result.written < length) {
    const ssize_t n =
        ::send(fd, bytes.data() + result.written, length - result.written, MSG_NOSIGNAL);
    if (n > 0) {
      result.written += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Stalled (the reply will be missing), or stopped.
      if (WaitFor(fd, POLLOUT, deadline, Interrupt()) <= 0) break;
    } else {
      failure = n < 0 ? errno : EPIPE;
      break;
    }
  }
  if (failure != 0) {
    Lose(ErrorName(failure));
    result.gone = true;
  }
  return result;
}

ReceiveResult TcpLink::Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                               bool continuing) {
  const int fd = Socket();
  if (fd < 0) return {0, ReceiveResult::Gone};
  // A reply is rarely there the moment its request has gone: wait first. The rest of a frame
  // often is: read first.
  if (!continuing) {
    const int ready = WaitFor(fd, POLLIN, deadline, Interrupt());
    if (ready == 0) return {0, ReceiveResult::Deadline};
    if (ready == WaitInterrupted) return {0, ReceiveResult::Interrupted};
  }
  for (;;) {
    LinkClock::time_point arrived;
    const ssize_t n = Take(into, arrived);
    if (n > 0) return {static_cast<int32_t>(n), ReceiveResult::Data, arrived};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // POLLHUP and POLLERR fall through to recv, which reports the end or the error.
      ForgetSeen();
      const int ready = WaitFor(fd, POLLIN, deadline, Interrupt());
      if (ready == WaitInterrupted) return {0, ReceiveResult::Interrupted};
      if (ready <= 0) return {0, ReceiveResult::Deadline};
      continue;
    }
    // Closed by the slave (0), or a socket error.
    Lose(n == 0 ? std::string(kClosedBySlave) : ErrorName(errno));
    return {0, ReceiveResult::Gone};
  }
}

}  // namespace quelby
