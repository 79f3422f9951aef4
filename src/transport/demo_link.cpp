#include "transport/demo_link.h"

#include <algorithm>
#include <thread>

#include "platform/version.h"
#include "protocol/mbap_framing.h"
#include "transport/link_interrupt.h"

namespace quelby {

namespace {

constexpr std::string_view DemoDescription = "Demo device";
// ErrorText returns a reference, so both texts must outlive the call.
const std::string NoText;
const std::string ClosedText = "The demo device is not connected";
// A request that is not one MBAP frame is dropped unanswered, as a real slave drops it.
const MbapFraming Mbap;

}  // namespace

DemoLink::DemoLink(int32_t timeoutMs, DemoClock clock)
    : DemoLink(timeoutMs, std::make_shared<DemoDevice>(ProgramVersion, std::move(clock))) {}

DemoLink::DemoLink(int32_t timeoutMs, std::shared_ptr<DemoDevice> device)
    : timeoutMs_(std::max(timeoutMs, 0)),
      description_(DemoDescription),
      device_(std::move(device)) {}

const std::string& DemoLink::ErrorText() const { return open_ ? NoText : ClosedText; }

bool DemoLink::Open() {
  // Only the queue is reset: device_ keeps its state when the same link is reopened.
  replies_.clear();
  open_ = true;
  return true;
}

void DemoLink::Close() {
  replies_.clear();
  open_ = false;
}

LinkClock::time_point DemoLink::ReplyDeadline(int32_t) const {
  return LinkClock::now() + std::chrono::milliseconds(timeoutMs_);
}

bool DemoLink::DiscardInput(DiscardSink& sink) {
  for (const std::vector<uint8_t>& reply : replies_) sink.Discarded(reply);
  replies_.clear();
  return true;
}

Silence DemoLink::AwaitSilence(std::chrono::nanoseconds, LinkClock::time_point,
                               LinkClock::time_point, DiscardSink& sink) {
  // Nothing arrives here but replies to requests, and those come at once.
  DiscardInput(sink);
  return Silence::Reached;
}

SendResult DemoLink::Send(std::span<const uint8_t> bytes) {
  if (!open_) return {0, true};
  uint8_t scratch[MaxUnitPduLength];
  const Unwrapped request = Mbap.Unwrap(bytes, scratch);
  const auto written = static_cast<int32_t>(bytes.size());
  if (!request.intact || request.unitPdu.size() < 2) return {written, false};

  uint8_t unitPdu[1 + DemoDevice::MaxPduSize];
  const std::size_t length =
      device_->Handle(request.unitPdu[0], request.unitPdu.subspan(1),
                      std::span<uint8_t>(unitPdu + 1, DemoDevice::MaxPduSize));
  if (length == 0) return {written, false};
  unitPdu[0] = request.unitPdu[0];
  std::vector<uint8_t> reply(MbapHeaderLength + 1 + length);
  reply.resize(
      Mbap.Wrap(std::span<const uint8_t>(unitPdu, 1 + length), request.transactionId, reply));
  replies_.push_back(std::move(reply));
  return {written, false};
}

ReceiveResult DemoLink::Receive(std::span<uint8_t> into, LinkClock::time_point deadline, bool) {
  if (!open_) return {0, ReceiveResult::Gone};
  if (replies_.empty()) {
    // Nobody answers: the wait lasts as long as it would on a network, or until a stop.
    if (Interrupt() != nullptr) {
      return {0, Interrupt()->SleepUntil(deadline) ? ReceiveResult::Deadline
                                                   : ReceiveResult::Interrupted};
    }
    std::this_thread::sleep_until(deadline);
    return {0, ReceiveResult::Deadline};
  }
  const std::vector<uint8_t> reply = std::move(replies_.front());
  replies_.pop_front();
  const std::size_t count = std::min(reply.size(), into.size());
  std::copy_n(reply.begin(), count, into.begin());
  return {static_cast<int32_t>(count), ReceiveResult::Data, LinkClock::now()};
}

}  // namespace quelby
