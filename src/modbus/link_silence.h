// Waiting for a quiet link. RTU framing has no transaction identifier: a reply that comes after
// its request timed out, or the tail of a reply cut by a pause, is taken for the answer to the
// next request unless that request waits until the line has been silent for a while. Broadcasts
// need the same pause, so that the slaves can act before they are asked again.
//
// The functions work on any non-blocking descriptor that reads as a byte stream (a tty, or a
// socket carrying RTU frames), so every link that carries RTU framing shares them. Polling
// thread only; no allocation.
#pragma once

#include <chrono>
#include <cstdint>

#include "traffic/counters.h"
#include "traffic/frame_log.h"

namespace quelby {

enum class Silence {
  Reached,      // nothing came for the guard time
  NeverSilent,  // bytes kept coming until the give-up time
  Gone,         // the link ended (hang-up, end of stream, I/O error)
};

// How the descriptor shows its end: a socket reads 0 bytes at the end of the stream; a tty in
// raw mode (VMIN = VTIME = 0) reads 0 bytes whenever nothing is there, and shows a hang-up by
// POLLHUP or EIO instead.
enum class ZeroRead { EndOfStream, NothingWaiting };

// Reads and discards what arrives on `fd` until nothing has come for `guard`, counted from
// `quietSince` or from the last byte read, whichever is later; gives up at `giveUp`. Bytes
// already waiting count as just arrived: when they came is unknown. What is discarded is handed
// to `log` (may be null) and counted as received, as bytes that came on the link: a late reply
// is still seen in the transmission log.
Silence AwaitSilence(int fd, ZeroRead zeroRead, std::chrono::nanoseconds guard,
                     std::chrono::steady_clock::time_point quietSince,
                     std::chrono::steady_clock::time_point giveUp, FrameLog* log,
                     TrafficCounters& counters);

// Discards what is waiting on `fd` now, without waiting for more (a flood is cut off after a
// few milliseconds: NeverSilent). Gone when the link ended.
Silence DiscardWaiting(int fd, ZeroRead zeroRead, FrameLog* log, TrafficCounters& counters);

}  // namespace quelby
