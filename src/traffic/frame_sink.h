// Where every frame a connection sends or receives goes: the sinks subscribed to its fan-out
// (the transmission log writer; a live traffic monitor). Each sink gets the connection's id and
// name, the direction, the bytes and when it happened; and each link event, in order with the
// frames, on the thread that opened or closed the link (the polling thread, or main at Connect and
// Disconnect).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace quelby {

enum class FrameDirection : uint8_t { Sent, Received };

struct TrafficFrame {
  uint16_t ConnectionId = 0;
  std::string_view ConnectionName;
  FrameDirection Direction = FrameDirection::Sent;
  // Valid during the call only: a sink copies what it keeps. Empty for a read that got nothing
  // on a serial line.
  std::span<const uint8_t> Bytes;
  std::chrono::system_clock::time_point Wall;
  std::chrono::steady_clock::time_point Steady;
};

// What happened to a connection's link, for the monitor and the captures.
enum class LinkEventKind : uint8_t {
  Connected,     // the link is up (Text: where to, e.g. "127.0.0.1:502")
  ClosedByUs,    // we closed it (Text: why, e.g. "renewal after a timeout", "Disconnect")
  ClosedByPeer,  // the peer closed it or it broke (Text: the error)
  Reconnecting,  // a reconnect attempt begins
};
struct LinkEvent {
  uint16_t ConnectionId = 0;
  LinkEventKind Kind = LinkEventKind::Connected;
  std::string_view Text;                       // valid during the call
  std::chrono::system_clock::time_point Time;  // when it happened
  // The endpoints of a network link at the event (local port 0 when unknown), for captures.
  std::string_view PeerHost;
  uint16_t PeerPort = 0;
  uint16_t LocalPort = 0;
};

class FrameSink {
 public:
  // Called on the polling thread of the connection, a request always before its reply. Returns
  // at once: a sink that writes or draws hands the frame to a thread of its own.
  virtual void OnFrame(const TrafficFrame& frame) = 0;
  virtual void OnLinkEvent(const LinkEvent&) {}

 protected:
  ~FrameSink() = default;
};

// Several sinks at once, subscribed and unsubscribed from any thread while frames flow. No
// allocation; one short lock per frame.
class FrameFanOut {
 public:
  static constexpr int MaxSinks = 8;

  // False when MaxSinks are subscribed already. A sink subscribed twice gets every frame twice.
  bool Subscribe(FrameSink& sink);
  // Once it returns, the sink is called no more (a call under way has ended).
  void Unsubscribe(FrameSink& sink);
  bool HasSinks() const { return count_.load(std::memory_order_relaxed) > 0; }

  // Hands the frame to every sink, stamped with the time now.
  void Publish(uint16_t connectionId, std::string_view connectionName, FrameDirection direction,
               std::span<const uint8_t> bytes);
  // The same, stamped with when it went out or arrived (`at`, on the monotonic clock; the wall
  // time is as long before now).
  void Publish(uint16_t connectionId, std::string_view connectionName, FrameDirection direction,
               std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point at);
  void PublishEvent(const LinkEvent& event);  // to every sink, like frames
  // Hands on a frame as another fan-out's sink got it.
  void Forward(const TrafficFrame& frame);

 private:
  std::mutex lock_;  // held while the sinks are called, so Unsubscribe can wait for them
  std::array<FrameSink*, MaxSinks> sinks_{};
  std::atomic<int> count_{0};
};

}  // namespace quelby
