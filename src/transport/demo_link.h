// The demo device as a link: the request goes to a DemoDevice inside the program and its reply
// comes back as a Modbus TCP frame (MBAP), so the transmission log and the traffic monitor show
// the frames a real slave would exchange. Each Receive gives one whole frame, like a datagram.
//
// A connection makes a new link at each Connect; the device is the caller's, kept across them
// (the program keeps one per connection), so that its coils and registers keep what was written
// over Disconnect and Connect. A link made without one makes its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "demo/demo_device.h"
#include "transport/link.h"

namespace quelby {

class DemoLink final : public ByteLink {
 public:
  // `timeoutMs`: how long a request the device does not answer (another unit) waits.
  explicit DemoLink(int32_t timeoutMs, DemoClock clock = {});
  DemoLink(int32_t timeoutMs, std::shared_ptr<DemoDevice> device);

  LinkNature Nature() const override { return LinkNature::Datagrams; }
  bool Open() override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  const std::string& Description() const override { return description_; }
  const std::string& ErrorText() const override;
  LinkClock::time_point ReplyDeadline(int32_t expectedBytes) const override;
  int32_t Timeout() const override { return timeoutMs_; }
  bool DiscardInput(DiscardSink& sink) override;
  Silence AwaitSilence(std::chrono::nanoseconds guard, LinkClock::time_point quietSince,
                       LinkClock::time_point giveUp, DiscardSink& sink) override;
  SendResult Send(std::span<const uint8_t> bytes) override;
  ReceiveResult Receive(std::span<uint8_t> into, LinkClock::time_point deadline,
                        bool continuing) override;

  DemoDevice& Device() { return *device_; }

 private:
  const int32_t timeoutMs_;
  const std::string description_;
  const std::shared_ptr<DemoDevice> device_;
  bool open_ = false;
  std::deque<std::vector<uint8_t>> replies_;  // framed, oldest first
};

}  // namespace quelby
