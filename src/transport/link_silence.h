// Waiting for a quiet link, on a descriptor. RTU and ASCII framing have no transaction
// identifier: a reply that comes after its request timed out, or the tail of a reply cut by a
// pause, is taken for the answer to the next request unless that request waits until the link
// has been silent for a while. Broadcasts need the same pause, so that the slaves can act before
// they are asked again.
//
// The functions work on any non-blocking descriptor (a tty, a stream socket, a datagram socket),
// so every link shares them. Polling thread only; no allocation.
#pragma once

#include <chrono>
#include <cstdint>

#include "transport/link.h"

namespace quelby {

// What a read that returns no bytes means on the descriptor: a socket reads 0 bytes at the end
// of the stream; a tty in raw mode (VMIN = VTIME = 0) reads 0 bytes whenever nothing is there,
// and shows a hang-up by POLLHUP or EIO instead; a datagram socket reads an empty datagram.
enum class ZeroRead { EndOfStream, NothingWaiting, EmptyDatagram };

// Reads and discards what arrives on `fd` until nothing has come for `guard`, counted from
// `quietSince` or from the last byte read, whichever is later; gives up at `giveUp`. Bytes
// already waiting count as just arrived: when they came is unknown. What is discarded goes to
// `sink` in pieces of at most 260 bytes (a datagram: each datagram on its own), so that a late
// reply is still seen whole in the transmission log. A raised `interrupt` ends the wait
// (Interrupted).
Silence AwaitSilence(int fd, ZeroRead zeroRead, std::chrono::nanoseconds guard,
                     LinkClock::time_point quietSince, LinkClock::time_point giveUp,
                     DiscardSink& sink, const LinkInterrupt* interrupt = nullptr);

// Discards what is waiting on `fd` now, without waiting for more (a flood is cut off after a
// few milliseconds: NeverSilent). Gone when the link ended.
Silence DiscardWaiting(int fd, ZeroRead zeroRead, DiscardSink& sink);

}  // namespace quelby
