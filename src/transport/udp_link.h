// A UDP socket connected to a slave: the link of Modbus UDP (MBAP frames in datagrams) and of
// Modbus RTU over UDP. One datagram is one frame. Nothing tells when the slave is not there: a
// request then simply gets no reply.
#pragma once

#include "transport/net_socket.h"

namespace quelby {

class UdpLink final : public SocketLink {
 public:
  UdpLink(std::string host, std::string port, int32_t timeout)
      : SocketLink(std::move(host), std::move(port), timeout, SOCK_DGRAM) {}

  LinkNature Nature() const override { return LinkNature::Datagrams; }

  bool DiscardInput(DiscardSink& sink) override;
  Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                       LinkClock::time_point giveUp, DiscardSink& sink) override;
  // One datagram.
  SendResult Send(std::span<const uint8_t> bytes) override;
  // The next datagram, cut to `into`; an ICMP "port unreachable" from an earlier datagram is
  // no reply and is waited past.
  ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                        bool continuing) override;
};

}  // namespace quelby
