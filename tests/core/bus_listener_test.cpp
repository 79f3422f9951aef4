#include "traffic/bus_listener.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace quelby {
namespace {

using Micros = std::chrono::microseconds;
using Bytes = std::vector<uint8_t>;
using K = HeardKind;

// CRCs worked out apart from our codec; the first two are the application protocol's example.
const Bytes Read = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
const Bytes ReadReply = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64, 0xC8, 0xBA};
const Bytes ReadException = {0x11, 0x83, 0x02, 0xC1, 0x34};
const Bytes Write = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B};  // its echo is the same
const Bytes Read10 = {0x0A, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0x71};
const Bytes Read10Reply = {0x0A, 0x03, 0x02, 0x12, 0x34, 0x10, 0xF2};

// 19200 bit/s, 11 bits: a character is 573 µs, 3.5 of them 2005 µs, 1.5 of them 859 µs.
constexpr int64_t C = 573;
const BusTiming Line{19200, 11, Micros(0)};

struct Chunk {
  Bytes bytes;
  int64_t at;  // the end of its last byte
};

// Bytes sent back to back from `start`, read as one chunk.
Chunk Sent(const Bytes& bytes, int64_t start) {
  return {bytes, start + C * static_cast<int64_t>(bytes.size())};
}

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

std::vector<HeardFrame> Hear(const std::vector<Chunk>& chunks, BusTiming timing = Line) {
  BusListener listener(timing);
  std::vector<HeardFrame> frames;
  for (const Chunk& chunk : chunks) listener.Feed(chunk.bytes, Micros(chunk.at), frames);
  listener.Flush(frames);
  return frames;
}

TEST(BusListenerTest, TimingFollowsRateAndFraming) {
  EXPECT_EQ(Line.CharacterTime(), Micros(573));
  EXPECT_EQ(Line.FrameSilence(), Micros(2005));
  EXPECT_EQ(Line.InnerGapLimit(), Micros(859));
  const BusTiming fast{115200, 10, Micros(0)};
  EXPECT_EQ(fast.CharacterTime(), Micros(87));
  EXPECT_EQ(fast.FrameSilence(), Micros(304));
  const BusTiming usb{115200, 10, Micros(20000)};
  EXPECT_EQ(usb.FrameSilence(), Micros(20000));
  EXPECT_EQ(usb.StandardSilence(), Micros(304));
}

struct Expected {
  K kind;
  Bytes bytes;
  uint64_t requestNumber = 0;
};

struct SplitCase {
  const char* name;
  std::vector<Chunk> chunks;
  std::vector<Expected> frames;
};

TEST(BusListenerTest, SplitsAndClassifiesFrames) {
  const int64_t readEnd = 8 * C;
  const Bytes corrupted = {0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x01, 0x00, 0x64, 0xC8, 0xBA};
  const SplitCase cases[] = {
      {"request and reply after a proper silence",
       {Sent(Read, 0), Sent(ReadReply, readEnd + 10000)},
       {{K::Request, Read}, {K::Reply, ReadReply, 1}}},
      {"a reply one character after its request",
       {Sent(Read, 0), Sent(ReadReply, readEnd + C)},
       {{K::Request, Read}, {K::Reply, ReadReply, 1}}},
      {"request and reply in one read, no silence between",
       {Sent(Join(Read, ReadReply), 0)},
       {{K::Request, Read}, {K::Reply, ReadReply, 1}}},
      {"a request cut by a gap of two characters",
       {Sent(Bytes(Read.begin(), Read.begin() + 3), 0),
        Sent(Bytes(Read.begin() + 3, Read.end()), 3 * C + 2 * C)},
       {{K::Request, Read}}},
      {"a request cut by an adapter's gap longer than a frame's silence",
       {Sent(Bytes(Read.begin(), Read.begin() + 5), 0),
        Sent(Bytes(Read.begin() + 5, Read.end()), 5 * C + 8000)},
       {{K::Request, Read}}},
      {"noise before a request",
       {Sent({0x11}, 0), Sent(Read, 5000)},
       {{K::Broken, {0x11}}, {K::Request, Read}}},
      {"noise that measures as nothing",
       {Sent({0xFF, 0xFF}, 0), Sent(Read, 5000)},
       {{K::Broken, {0xFF, 0xFF}}, {K::Request, Read}}},
      {"an exception answers its request",
       {Sent(Read, 0), Sent(ReadException, readEnd + 3000)},
       {{K::Request, Read}, {K::Reply, ReadException, 1}}},
      {"a write's echo is its reply by order",
       {Sent(Write, 0), Sent(Write, readEnd + 3000), Sent(Write, readEnd * 2 + 60000)},
       {{K::Request, Write}, {K::Reply, Write, 1}, {K::Request, Write}}},
      {"a reply of another unit fits no request",
       {Sent(Read, 0), Sent(Read10Reply, readEnd + 3000)},
       {{K::Request, Read}, {K::Reply, Read10Reply, 0}}},
      {"a reply with a wrong CRC, then the next exchange",
       {Sent(Read, 0), Sent(corrupted, readEnd + 3000), Sent(Read10, 40000),
        Sent(Read10Reply, 40000 + readEnd + 3000)},
       {{K::Request, Read},
        {K::Broken, corrupted},
        {K::Request, Read10},
        {K::Reply, Read10Reply, 3}}},
      {"two requests with too little silence between",
       {Sent(Join(Read10, Read), 0)},
       {{K::Request, Read10}, {K::Request, Read}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = Hear(c.chunks);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].number, i + 1);
      EXPECT_EQ(frames[i].kind, c.frames[i].kind);
      EXPECT_EQ(frames[i].bytes, c.frames[i].bytes);
      EXPECT_EQ(frames[i].requestNumber, c.frames[i].requestNumber);
      EXPECT_EQ(frames[i].responseTime.has_value(), c.frames[i].requestNumber != 0);
    }
  }
}

TEST(BusListenerTest, TimesFramesGapsAndResponses) {
  // The reply starts 10 ms after the request ends; the request has a gap of 2 characters.
  const auto frames = Hear({Sent(Bytes(Read.begin(), Read.begin() + 3), 1000),
                            Sent(Bytes(Read.begin() + 3, Read.end()), 1000 + 5 * C),
                            Sent(ReadReply, 1000 + 10 * C + 10000)});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].start, Micros(1000));
  EXPECT_EQ(frames[0].end, Micros(1000 + 10 * C));
  EXPECT_EQ(frames[0].longestInnerGap, Micros(2 * C));
  EXPECT_FALSE(frames[0].silenceBefore);
  EXPECT_EQ(frames[1].start, Micros(1000 + 10 * C + 10000));
  EXPECT_EQ(frames[1].end, Micros(1000 + 21 * C + 10000));
  EXPECT_EQ(frames[1].silenceBefore, Micros(10000));
  EXPECT_EQ(frames[1].longestInnerGap, Micros(0));
  // From the end of the request to the end of the reply.
  EXPECT_EQ(frames[1].responseTime, Micros(11 * C + 10000));
}

TEST(BusListenerTest, AnAdaptersGapsAreNoSilenceUnderItsMinimum) {
  // A gap of 15 ms inside a request is no silence under an adapter's minimum of 20 ms; the next
  // request, 20.4 ms on, is a frame of its own.
  const BusTiming usb{19200, 11, Micros(20000)};
  const auto frames =
      Hear({Sent(Bytes(Read.begin(), Read.begin() + 2), 0),
            Sent(Bytes(Read.begin() + 2, Read.end()), 2 * C + 15000), Sent(Read10, 40000)},
           usb);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, Read);
  EXPECT_EQ(frames[0].longestInnerGap, Micros(15000));
  EXPECT_EQ(frames[1].bytes, Read10);
}

struct Counts {
  uint64_t requests = 0, replies = 0, late = 0, innerGaps = 0, shortSilences = 0, crc = 0,
           unmatched = 0, unanswered = 0, secondMaster = 0;
  bool operator==(const Counts&) const = default;
};

Counts CountsOf(const BusForensics::Figures& f) {
  return {f.requests,  f.replies,   f.lateReplies, f.innerGaps,   f.shortSilences,
          f.crcErrors, f.unmatched, f.unanswered,  f.secondMaster};
}

// Feeds every frame of the chunks to forensics with a timeout of 100 ms.
BusForensics Forensics(const std::vector<Chunk>& chunks) {
  BusForensics forensics(Line, Micros(100000));
  for (const HeardFrame& frame : Hear(chunks)) forensics.Add(frame);
  forensics.Finish();
  return forensics;
}

TEST(BusForensicsTest, CountsEachInjectedFault) {
  const int64_t t = 8 * C;  // a request's length on the line
  const Bytes corrupted = {0x0A, 0x03, 0x02, 0x12, 0x35, 0x10, 0xF2};
  const auto f = Forensics({
      // A proper exchange of unit 17: 5 ms of silence, 11.303 ms of response.
      Sent(Read, 0),
      Sent(ReadReply, t + 5000),
      // A late reply of unit 10: 154.011 ms.
      Sent(Read10, 200000),
      Sent(Read10Reply, 200000 + t + 150000),
      // A reply cut by a 2-character gap, 1 character after its request.
      Sent(Read, 600000),
      Sent(Bytes(ReadReply.begin(), ReadReply.begin() + 4), 600000 + t + C),
      Sent(Bytes(ReadReply.begin() + 4, ReadReply.end()), 600000 + t + 5 * C + 2 * C),
      // A second master: another request 20 ms after one left unanswered.
      Sent(Read10, 1000000),
      Sent(Read, 1000000 + t + 20000),
      Sent(ReadReply, 1000000 + 2 * t + 20000 + 3000),
      // A request left unanswered by its own master's timeout, and noise.
      Sent(Read10, 2000000),
      Sent({0x00, 0x7F}, 2200000),
      Sent(Read10, 2400000),
      Sent(corrupted, 2400000 + t + 4000),
      // A reply nobody asked for, and a last request without reply.
      Sent(ReadReply, 3000000),
      Sent(Read, 3500000),
  });
  const auto& line = f.Line();
  // Unanswered: unit 10 at 1 s, at 2 s and at 2.4 s (its reply broken), unit 17 at the end.
  EXPECT_EQ(CountsOf(line), (Counts{.requests = 8,
                                    .replies = 5,
                                    .late = 1,
                                    .innerGaps = 1,
                                    .shortSilences = 1,
                                    .crc = 2,
                                    .unmatched = 1,
                                    .unanswered = 4,
                                    .secondMaster = 1}));
  const auto r = line.ResponseFigures();
  ASSERT_EQ(r.samples, 4u);
  // The reply cut by a gap: 11 characters, 1 of silence and 2 of gap.
  EXPECT_EQ(r.min, Micros(14 * C));
  // The second master's reply: 3 ms and 11 characters.
  EXPECT_EQ(r.median, Micros(9303));
  EXPECT_EQ(r.p95, Micros(154011));
  EXPECT_EQ(r.p99, Micros(154011));
  EXPECT_EQ(r.max, Micros(154011));
  // Up to 10 ms: 8.022 and 9.303; up to 20 ms: 11.303; up to 200 ms: 154.011.
  EXPECT_EQ(line.histogram[3], 2u);
  EXPECT_EQ(line.histogram[4], 1u);
  EXPECT_EQ(line.histogram[7], 1u);
  EXPECT_EQ(std::accumulate(line.histogram.begin(), line.histogram.end(), uint64_t{0}), 4u);

  const auto* u10 = f.Unit(10);
  const auto* u17 = f.Unit(17);
  ASSERT_TRUE(u10 && u17);
  // Broken frames count for the line alone.
  EXPECT_EQ(CountsOf(*u10), (Counts{.requests = 4, .replies = 1, .late = 1, .unanswered = 3}));
  EXPECT_EQ(CountsOf(*u17), (Counts{.requests = 4,
                                    .replies = 4,
                                    .innerGaps = 1,
                                    .shortSilences = 1,
                                    .unmatched = 1,
                                    .unanswered = 1,
                                    .secondMaster = 1}));
  EXPECT_EQ(u17->ResponseFigures().samples, 3u);
  EXPECT_EQ(f.Unit(3), nullptr);
}

TEST(BusForensicsTest, ABroadcastWaitsForNoReply) {
  const Bytes broadcast = {0x00, 0x06, 0x00, 0x01, 0x00, 0x03, 0x99, 0xDA};
  const auto f =
      Forensics({Sent(broadcast, 0), Sent(Read10, 10000), Sent(Read10Reply, 10000 + 8 * C + 3000)});
  EXPECT_EQ(CountsOf(f.Line()), (Counts{.requests = 2, .replies = 1}));
}

TEST(BusForensicsTest, BusyFractionIsBytesTimesCharacterOverElapsed) {
  EXPECT_EQ(Forensics({}).BusyFraction(), 0.0);
  // Back to back: always busy.
  EXPECT_DOUBLE_EQ(Forensics({Sent(Join(Read10, Read10Reply), 0)}).BusyFraction(), 1.0);
  // Two requests with a silence as long as one between them.
  EXPECT_DOUBLE_EQ(Forensics({Sent(Read, 0), Sent(Read10, 16 * C)}).BusyFraction(), 2.0 / 3.0);
}

}  // namespace
}  // namespace quelby
