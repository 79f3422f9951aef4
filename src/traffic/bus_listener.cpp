#include "traffic/bus_listener.h"

#include <algorithm>

#include "protocol/codec.h"
#include "protocol/rtu_framing.h"
#include "traffic/exchange_stats.h"

namespace quelby {

namespace {

using Micros = std::chrono::microseconds;

const RtuFraming& Rtu() {
  static const RtuFraming framing;
  return framing;
}

bool MeasuresAs(const FrameSize& size, std::size_t length) {
  return size.status == FrameSize::Complete && static_cast<std::size_t>(size.length) == length;
}

}  // namespace

Micros BusTiming::CharacterTime() const {
  const int64_t rate = std::max(bitRate, 1);
  return Micros((int64_t{bitsPerCharacter} * 1'000'000 + rate - 1) / rate);
}

Micros BusTiming::StandardSilence() const { return CharacterTime() * 7 / 2; }

Micros BusTiming::FrameSilence() const { return std::max(StandardSilence(), minimumSilence); }

Micros BusTiming::InnerGapLimit() const { return CharacterTime() * 3 / 2; }

bool BusListener::Completes(std::size_t from) const {
  const auto held = std::span(bytes_).subspan(from);
  // Unit, function and CRC at least.
  if (held.size() < 4) return false;
  const bool measured = MeasuresAs(Rtu().MeasureRequest(held), held.size()) ||
                        MeasuresAs(Rtu().MeasureReply(held), held.size());
  return measured && CalcCrc16(held.data(), static_cast<int32_t>(held.size())) == 0;
}

bool BusListener::CanGrow(std::size_t from) const {
  const auto held = std::span(bytes_).subspan(from);
  if (static_cast<int32_t>(held.size()) >= Rtu().MaxLength()) return false;
  const auto longer = [&](const FrameSize& size) {
    return size.status == FrameSize::NeedMore ||
           (size.status == FrameSize::Complete &&
            static_cast<std::size_t>(size.length) > held.size());
  };
  return longer(Rtu().MeasureRequest(held)) || longer(Rtu().MeasureReply(held));
}

void BusListener::Feed(std::span<const uint8_t> chunk, Micros at, std::vector<HeardFrame>& out) {
  const Micros character = timing_.CharacterTime();
  const auto count = static_cast<int64_t>(chunk.size());
  for (int64_t i = 0; i < count; ++i) {
    Micros end = at - character * (count - 1 - i);
    // A chunk read late cannot have begun before the previous byte was over.
    if (lastEnd_) end = std::max(end, *lastEnd_ + character);
    if (!bytes_.empty() && end - *lastEnd_ - character >= timing_.FrameSilence()) {
      if (boundary_) Emit(*boundary_, out);
      if (!bytes_.empty()) {
        if (CanGrow(0)) {
          boundary_ = bytes_.size();
        } else {
          Emit(bytes_.size(), out);
        }
      }
    }
    bytes_.push_back(chunk[static_cast<std::size_t>(i)]);
    ends_.push_back(end);
    lastEnd_ = end;
    if (boundary_) {
      if (Completes(*boundary_)) {
        // What came before the silence was something else: noise, or a frame cut short.
        Emit(*boundary_, out);
        Emit(bytes_.size(), out);
      } else if (Completes(0)) {
        Emit(bytes_.size(), out);
      } else if (!CanGrow(0)) {
        Emit(*boundary_, out);
      }
    } else if (Completes(0)) {
      // By its length and CRC, without waiting for the silence: the next frame may follow sooner
      // than it should.
      Emit(bytes_.size(), out);
    }
  }
}

void BusListener::Flush(std::vector<HeardFrame>& out) {
  if (boundary_) Emit(*boundary_, out);
  if (!bytes_.empty()) Emit(bytes_.size(), out);
}

void BusListener::Emit(std::size_t length, std::vector<HeardFrame>& out) {
  const Micros character = timing_.CharacterTime();
  HeardFrame frame;
  frame.number = ++number_;
  frame.bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
  frame.start = ends_.front() - character;
  frame.end = ends_[length - 1];
  if (lastFrameEnd_) frame.silenceBefore = std::max(frame.start - *lastFrameEnd_, Micros(0));
  for (std::size_t i = 1; i < length; ++i) {
    frame.longestInnerGap = std::max(frame.longestInnerGap, ends_[i] - ends_[i - 1] - character);
  }
  lastFrameEnd_ = frame.end;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length));
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(length));
  boundary_.reset();
  Classify(frame);
  out.push_back(std::move(frame));
}

void BusListener::Classify(HeardFrame& frame) {
  const std::span<const uint8_t> bytes = frame.bytes;
  const std::size_t size = bytes.size();
  if (size < 4 || CalcCrc16(bytes.data(), static_cast<int32_t>(size)) != 0) {
    frame.kind = HeardKind::Broken;
    return;
  }
  const uint8_t unit = bytes[0];
  const uint8_t function = bytes[1];
  const bool asReply = MeasuresAs(Rtu().MeasureReply(bytes), size);
  const bool asRequest = MeasuresAs(Rtu().MeasureRequest(bytes), size);
  // By order first: a write's echo looks just like its request.
  if (asReply && open_ && open_->unit == unit && open_->function == (function & 0x7F)) {
    frame.kind = HeardKind::Reply;
    frame.requestNumber = open_->number;
    frame.responseTime = frame.end - open_->end;
    open_.reset();
  } else if (asRequest) {
    frame.kind = HeardKind::Request;
    // A broadcast is never answered.
    if (unit == 0) {
      open_.reset();
    } else {
      open_ = Open{frame.number, unit, function, frame.end};
    }
  } else if (asReply) {
    frame.kind = HeardKind::Reply;
  } else {
    frame.kind = HeardKind::Unknown;
  }
}

BusForensics::Figures::Responses BusForensics::Figures::ResponseFigures() const {
  Responses figures;
  if (responseMicros.empty()) return figures;
  std::vector<int64_t> values = responseMicros;
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  figures.samples = values.size();
  figures.min = Micros(*min);
  figures.max = Micros(*max);
  figures.median = Micros(NearestRank(values, 50));
  figures.p95 = Micros(NearestRank(values, 95));
  figures.p99 = Micros(NearestRank(values, 99));
  return figures;
}

template <typename F>
void BusForensics::Count(std::optional<uint8_t> unit, F&& add) {
  add(line_);
  if (unit) add(units_[*unit]);
}

void BusForensics::Add(const HeardFrame& frame) {
  if (!first_) first_ = frame.start;
  last_ = frame.end;
  bytes_ += frame.bytes.size();
  const std::optional<uint8_t> unit =
      frame.kind == HeardKind::Broken ? std::nullopt : std::optional<uint8_t>(frame.bytes[0]);
  Count(unit, [&](Figures& f) {
    if (frame.silenceBefore && *frame.silenceBefore < timing_.StandardSilence()) ++f.shortSilences;
    if (frame.longestInnerGap > timing_.InnerGapLimit()) ++f.innerGaps;
  });
  switch (frame.kind) {
    case HeardKind::Broken:
      ++line_.crcErrors;
      break;
    case HeardKind::Unknown:
      Count(unit, [](Figures& f) { ++f.unmatched; });
      break;
    case HeardKind::Request:
      if (pending_) {
        Count(pending_->unit, [](Figures& f) { ++f.unanswered; });
        // One master waits out its timeout before it gives up on a request.
        if (frame.start - pending_->end < timeout_) {
          Count(unit, [](Figures& f) { ++f.secondMaster; });
        }
      }
      Count(unit, [](Figures& f) { ++f.requests; });
      pending_.reset();
      if (frame.bytes[0] != 0) pending_ = Pending{frame.number, frame.bytes[0], frame.end};
      break;
    case HeardKind::Reply:
      Count(unit, [&](Figures& f) {
        ++f.replies;
        if (!frame.responseTime) {
          ++f.unmatched;
          return;
        }
        const int64_t micros = frame.responseTime->count();
        f.responseMicros.push_back(micros);
        const auto bucket =
            std::lower_bound(BucketBoundsMicros.begin(), BucketBoundsMicros.end(), micros);
        ++f.histogram[static_cast<std::size_t>(bucket - BucketBoundsMicros.begin())];
        if (*frame.responseTime > timeout_) ++f.lateReplies;
      });
      if (frame.responseTime) pending_.reset();
      break;
  }
}

void BusForensics::Finish() {
  if (pending_) Count(pending_->unit, [](Figures& f) { ++f.unanswered; });
  pending_.reset();
}

const BusForensics::Figures* BusForensics::Unit(uint8_t unit) const {
  const auto found = units_.find(unit);
  return found == units_.end() ? nullptr : &found->second;
}

double BusForensics::BusyFraction() const {
  if (!first_ || *last_ <= *first_) return 0.0;
  const auto busy = timing_.CharacterTime() * static_cast<int64_t>(bytes_);
  return static_cast<double>(busy.count()) / static_cast<double>((*last_ - *first_).count());
}

}  // namespace quelby
