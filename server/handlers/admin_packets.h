// Administration requests (class 'A'): connect with version checks, the
// challenge answer, login, reconnect onto a broken session, persistent and
// per-session options, notification settings, messages between sessions
// and the directory-user requests. The handler itself
// (serverProcessAdminPacket) is declared with the router; this header holds
// the connection-id counter it hands ids out of.
#pragma once

#include <cstdint>

namespace OrvexdProtocol {

// The connection-id counter. The server has one thread, so the counter needs
// no lock.
class lockableInt {
public:
    int32_t get() const { return value_; }
    void set(int32_t value) { value_ = value; }
    // The next id: one above the last, wrapping past the largest to 1 so no
    // id is ever -1 or 0.
    int32_t next();

private:
    int32_t value_ = 0;
};
extern lockableInt lConnId;

// Sets the counter to the current time in seconds; answers it. Once, at
// start-up.
int32_t initializeConnId();
// Counter + 1, taken by an accepted connect.
int32_t getNextId();

}  // namespace OrvexdProtocol
