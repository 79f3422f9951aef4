// The pause after a request on a network link (the original's 1 ms sleep after a TCP send),
// made as exact as the rate of exchanges needs and as cheap in CPU as that allows.
#pragma once

#include <chrono>

#include "transport/link_interrupt.h"

namespace quelby {

// Returns no earlier than `pause` after the call. It sleeps until shortly before the end, by as
// much as this thread's wake-ups have overshot lately, and waits out the rest on the clock; the
// thread's timer slack is set to 1 us on its first call. Calling thread's state only. A raised
// `interrupt` ends it early. Returns when `watchFd` (the link's, for the reply) was seen
// readable during the sleep; time_point::max() when it was not, or for -1.
LinkClock::time_point PauseAfterSend(std::chrono::microseconds pause,
                                     const LinkInterrupt* interrupt = nullptr, int watchFd = -1);

}  // namespace quelby
