#include "transport/udp_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "transport/link_interrupt.h"
#include "transport/link_silence.h"

namespace quelby {

bool UdpLink::DiscardInput(DiscardSink& sink) {
  const int fd = Socket();
  if (fd < 0) return false;
  if (DiscardWaiting(fd, ZeroRead::EmptyDatagram, sink) != Silence::Gone) return true;
  Lose(ErrorName(errno));
  return false;
}

Silence UdpLink::AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                              LinkClock::time_point giveUp, DiscardSink& sink) {
  const int fd = Socket();
  if (fd < 0) return Silence::Gone;
  const Silence result = quelby::AwaitSilence(fd, ZeroRead::EmptyDatagram, guard, quietSince,
                                              giveUp, sink, Interrupt());
  if (result == Silence::Gone) Lose(ErrorName(errno));
  return result;
}

SendResult UdpLink::Send(std::span<const uint8_t> bytes) {
  SendResult result;
  const int fd = Socket();
  if (fd < 0) {
    result.gone = true;
    return result;
  }
  // An ICMP error for an earlier datagram is reported by the next send instead of sending:
  // that one is past, so send again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      result.written = static_cast<int32_t>(n);
      return result;
    }
    // The failed call has cleared the pending error. Two such failures in a row return 0 written
    // with gone unset, and the socket stays open.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return result;
    Lose(ErrorName(errno));
    result.gone = true;
    return result;
  }
  return result;
}

ReceiveResult UdpLink::Receive(std::span<uint8_t> into, LinkClock::time_point deadline, bool) {
  const int fd = Socket();
  if (fd < 0) return {0, ReceiveResult::Gone};
  // A reply is rarely there the moment its request has gone: wait first.
  int ready = WaitFor(fd, POLLIN, deadline, Interrupt());
  for (;;) {
    if (ready == 0) return {0, ReceiveResult::Deadline};
    if (ready == WaitInterrupted) return {0, ReceiveResult::Interrupted};
    LinkClock::time_point arrived = LinkClock::now();
    const ssize_t n = Take(into, arrived);
    ForgetSeen();  // the next datagram is another one
    if (n >= 0) return {static_cast<int32_t>(n), ReceiveResult::Data, arrived};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ready = WaitFor(fd, POLLIN, deadline, Interrupt());
      if (ready < 0 && ready != WaitInterrupted) ready = 0;
      continue;
    }
    // ECONNREFUSED too: the request just sent came back refused (ICMP port unreachable), so
    // nothing listens there, which is no connection rather than a timeout. The refusal of an
    // earlier datagram was taken by the discard before the request.
    Lose(ErrorName(errno));
    return {0, ReceiveResult::Gone};
  }
}

}  // namespace quelby
