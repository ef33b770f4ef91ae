// The server clock: whole seconds since 1970 like time(), but never going
// backwards while the process runs. When the system clock is set back the
// clock holds still, then catches up at about four fifths of real speed.
// Process-wide state, used from one thread without a lock.
#pragma once

#include <ctime>

namespace ServerTime {

// The clock's state and its step rule, kept apart from time() so that the
// rule can be driven with any sequence of system-clock readings.
struct ClockState {
    time_t correction = 0;  // seconds added to the system clock
    time_t last = 0;  // last value answered
    time_t lastCatchUp = 0;  // when the last catch-up step was taken

    // Answers the server clock for the system-clock reading systemNow.
    time_t advance(time_t systemNow);
};

// The server clock (the argument has no effect).
time_t timestamp(bool unused = false);

// Kept for the tool's callers; the clock is not synchronised with a peer.
void updateSync(time_t serverTimestamp, time_t clockDelta);

}  // namespace ServerTime

// The server clock; the same as ServerTime::timestamp.
time_t timestamp();
