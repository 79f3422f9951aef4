// What a listener that never transmits makes of the bytes it hears on an RTU line: frames, split
// by the line's silence and by the lengths their function codes imply; each told a request or a
// reply by its form and by the order of the line; each reply paired with its request. Pure: the
// caller reads the port and hands over each chunk with the time it came.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quelby {

struct BusTiming {
  using Micros = std::chrono::microseconds;
  int32_t bitRate = 19200;
  // 11 for 8E1, 8O1 and 8N2; 10 for 8N1.
  int32_t bitsPerCharacter = 11;
  // USB adapters deliver bytes in bursts with gaps of their own: no frame ends at a shorter
  // silence than this.
  Micros minimumSilence{0};

  Micros CharacterTime() const;
  // What ends a frame: 3.5 characters, or the minimum silence when that is longer.
  Micros FrameSilence() const;
  // 3.5 and 1.5 characters, by the line's rate alone.
  Micros StandardSilence() const;
  Micros InnerGapLimit() const;
};

enum class HeardKind : uint8_t {
  Request,
  Reply,
  // Intact, but measures neither as a request nor as a reply of its length.
  Unknown,
  // Its CRC is wrong: noise, a collision or a frame cut apart.
  Broken,
};

struct HeardFrame {
  using Micros = std::chrono::microseconds;
  uint64_t number = 0;  // from 1, in the order heard
  HeardKind kind = HeardKind::Broken;
  std::vector<uint8_t> bytes;
  Micros start{0};  // the start of the first byte
  Micros end{0};    // the end of the last byte
  // The silence since the previous frame ended; none for the first.
  std::optional<Micros> silenceBefore;
  Micros longestInnerGap{0};
  // A reply's request (its number; 0 for a reply that fits no request) and its response time,
  // from the end of the request to the end of the reply: what a master waits before it may go on.
  uint64_t requestNumber = 0;
  std::optional<Micros> responseTime;
};

class BusListener {
 public:
  using Micros = std::chrono::microseconds;
  explicit BusListener(BusTiming timing) : timing_(timing) {}

  // `at` is when the chunk's last byte had arrived; the bytes before it are taken to have come
  // back to back at the line's rate. Appends the frames decided to `out`.
  void Feed(std::span<const uint8_t> chunk, Micros at, std::vector<HeardFrame>& out);
  // The line has been quiet long enough: what is still held becomes frames.
  void Flush(std::vector<HeardFrame>& out);

 private:
  void Emit(std::size_t length, std::vector<HeardFrame>& out);
  void Classify(HeardFrame& frame);
  bool Completes(std::size_t from) const;
  bool CanGrow(std::size_t from) const;

  BusTiming timing_;
  std::vector<uint8_t> bytes_;
  std::vector<Micros> ends_;  // each held byte's end
  // Where a frame's silence fell inside what is held: a frame split by an adapter's gap may
  // still complete across it.
  std::optional<std::size_t> boundary_;
  std::optional<Micros> lastEnd_;  // of the last byte heard
  std::optional<Micros> lastFrameEnd_;
  uint64_t number_ = 0;
  struct Open {
    uint64_t number;
    uint8_t unit;
    uint8_t function;
    Micros end;
  };
  std::optional<Open> open_;
};

// Bus-timing forensics over the frames heard, per unit and for the whole line.
class BusForensics {
 public:
  using Micros = std::chrono::microseconds;
  // Upper bounds of the response time histogram's buckets; the last bucket holds the rest.
  static constexpr std::array<int64_t, 12> BucketBoundsMicros = {
      1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 2000000, 5000000};

  struct Figures {
    uint64_t requests = 0, replies = 0;
    uint64_t lateReplies = 0;    // after the timeout
    uint64_t innerGaps = 0;      // frames with a gap longer than 1.5 characters
    uint64_t shortSilences = 0;  // frames after a silence shorter than 3.5 characters
    uint64_t crcErrors = 0;
    uint64_t unmatched = 0;     // frames that fit no request
    uint64_t unanswered = 0;    // requests without reply
    uint64_t secondMaster = 0;  // a request sooner after an unanswered one than the timeout
    std::array<uint64_t, BucketBoundsMicros.size() + 1> histogram{};
    std::vector<int64_t> responseMicros;

    struct Responses {
      std::size_t samples = 0;
      Micros min{0}, median{0}, p95{0}, p99{0}, max{0};
    };
    Responses ResponseFigures() const;
  };

  BusForensics(BusTiming timing, Micros timeout) : timing_(timing), timeout_(timeout) {}
  void Add(const HeardFrame& frame);
  // The last request has gone unanswered if the line ends here.
  void Finish();

  const Figures& Line() const { return line_; }
  // A unit's figures; frames with a wrong CRC count for the line alone.
  const Figures* Unit(uint8_t unit) const;
  // The share of the time from the first byte to the last that the line carried bytes.
  double BusyFraction() const;

 private:
  template <typename F>
  void Count(std::optional<uint8_t> unit, F&& add);

  BusTiming timing_;
  Micros timeout_;
  Figures line_;
  std::map<uint8_t, Figures> units_;
  uint64_t bytes_ = 0;
  std::optional<Micros> first_, last_;
  struct Pending {
    uint64_t number;
    uint8_t unit;
    Micros end;
  };
  std::optional<Pending> pending_;
};

}  // namespace quelby
