// The server clock over time().
#include "general/runtime/server_time.h"

namespace ServerTime {

namespace {
ClockState clock;
}  // namespace

time_t ClockState::advance(time_t systemNow) {
    time_t now = systemNow + correction;
    if (now < last) {
        // The system clock went back: hold still. now already holds the old
        // correction, so the difference replaces it.
        correction = last - now;
        lastCatchUp = last;
        return last;
    }
    if (correction > 0 && now - lastCatchUp > 4) {
        time_t payBack = (now - lastCatchUp) / 5;
        if (payBack > correction) payBack = correction;
        correction -= payBack;
        last = lastCatchUp = now - payBack;
        return last;
    }
    last = now;
    return now;
}

time_t timestamp(bool) { return clock.advance(time(nullptr)); }

void updateSync(time_t, time_t) {}

}  // namespace ServerTime

time_t timestamp() { return ServerTime::timestamp(false); }
