// A TCP connection to a slave: the link of Modbus TCP (MBAP frames) and of Modbus RTU over TCP
// (RTU frames, the serial-to-Ethernet gateway's case). Frames follow each other on the stream;
// the framing tells where one ends.
#pragma once

#include "transport/net_socket.h"

namespace quelby {

class TcpLink final : public SocketLink {
 public:
  TcpLink(std::string host, std::string port, int32_t timeout)
      : SocketLink(std::move(host), std::move(port), timeout, SOCK_STREAM) {}

  LinkNature Nature() const override { return LinkNature::Stream; }

  // A connection the slave closed shows when the link is next used: the call reports Gone and
  // ErrorText ends in "Connection closed by the slave".
  bool DiscardInput(DiscardSink& sink) override;
  Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                       LinkClock::time_point giveUp, DiscardSink& sink) override;
  // Never raises SIGPIPE on a closed connection; a send that stalls past the timeout is
  // reported with what went out.
  SendResult Send(std::span<const uint8_t> bytes) override;
  ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                        bool continuing) override;
};

}  // namespace quelby
