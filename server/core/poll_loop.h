// The server's single-threaded poll loop: it waits on the listening socket and
// every session's connection, accepts sessions, serves readable and runnable
// sessions round-robin, completes ended children and runs the housekeeping
// every 5 seconds. Nothing in it ever waits for one session. Its state is one
// record (loop_state.h) that its files pass to each other.
#pragma once

#include <cstdint>

#include "server/core/process.h"  // runnable_procs

class IPC;

namespace OrvexdProtocol {

class Process;

extern int32_t shutdownserver;  // the loop returns at the top of the next pass
extern int32_t got_io;  // the last poll found a ready descriptor

// Highest descriptor count of the poll set and the descriptor table.
inline constexpr int POLL_SET_SIZE = 65536;

// Runs until shutdown: 0 when the flag was seen, 1 when the listening socket
// failed (the flag is then set too).
int mainProcessLoop(IPC* listener);

// The housekeeping: lock time-outs, reconnect deadlines, the idle-session
// sweep and the lock-available notices.
void service_periodic_timeout();

// The idle-session sweep with its keep-alive packets.
void doProcessCleanup();

}  // namespace OrvexdProtocol
