// The poll loop's housekeeping, every 5 seconds: lock time-outs, the
// renames of rolling commits to retry, reconnect deadlines, the sweep of idle
// sessions with its keep-alive packets, and the lock-available notices.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "database/protocol/packet.h"
#include "database/store/lock_requests.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "general/net/ipc.h"
#include "general/runtime/debug_log.h"
#include "server/core/loop_state.h"
#include "server/core/process.h"
#include "server/core/server_packets.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

// Built on the first call and reused for each later keep-alive, so a sweep over many idle sessions
// creates no further packets.
dbp_packet* keepAlivePacket() {
    static dbp_packet* packet = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
    return packet;
}

// Expects a session that has a stream and a connId other than -1; doProcessCleanup checks both.
// The socket is probed before the send, and a failed probe or send moves the session to its
// reconnect state.
void sweepConnectedIdle(Process* p) {
    struct pollfd probe;
    probe.fd = sessionDescriptor(p);
    probe.events = WRITE_EVENTS;
    probe.revents = 0;
    int ready;
    // The zero time-out makes poll answer at once, so one slow peer can't hold up the loop; a
    // signal such as SIGCHLD only repeats the probe.
    do ready = poll(&probe, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        p->setReconnectState("select returned SOCKET_ERROR");
        return;
    }
    // A socket with no room for output gets no packet in this sweep. A negative descriptor ends
    // here too, since poll ignores it and answers 0.
    if (ready == 0 || !(probe.revents & WRITE_EVENTS)) return;
    if (const char* err = db_server_sendPacket(keepAlivePacket(), p, 0)) {
        std::string reason = std::string("db_server_sendPacket returned \"") + err + "\"";
        p->setReconnectState(reason.c_str());
    }
}

// A send that failed keeps its lock's notice and those after it for the next pass.
void sendLockAvailableNotices() { LockIndex::sendAllLockAvailableMessages(); }

}  // namespace

void doProcessCleanup() {
    // With a clock of 1000 and an interval of 300 the threshold is 700: last activity at 700 still
    // counts as active, at 699 as idle.
    int32_t threshold = now() - inactiveClientPollInterval;
    log().writeLn(20, "Starting process cleanup");
    for (Process* p = procs.first; p; p = p->next) {
        if (!p->stream) {
            log().writeLn(20, "Process without stream %s", p->getLogDescription().c_str());
            continue;
        }
        if (p->stream->lastActivity >= threshold) continue;
        if (p->state == PROC_WAIT_INPUT) {
            if (p->connId != -1) {
                sweepConnectedIdle(p);
            } else if (p->stream->name && std::strcmp(p->stream->name, "127.0.0.1") == 0) {
                log().writeLn(Logger::LogAlways, "Ignoring LOCALHOST lethargic connectionless process %s",
                              p->getLogDescription().c_str());
            } else {
                log().writeLn(Logger::LogAlways, "Halting a lethargic non-localhost connectionless process %s",
                              p->getLogDescription().c_str());
                p->state = PROC_HALTED;
            }
            continue;
        }
        // Other states besides this one are only logged below; a session halted here is logged
        // there as well.
        if (p->state == PROC_SHUTDOWN) {
            log().writeLn(Logger::LogAlways, "Process timed out whilst in SHUTDOWN state %s",
                          p->getLogDescription().c_str());
            p->state = PROC_HALTED;
        }
        log().writeLn(20, "Inactive non-WAIT_INPUT proc %s", p->getLogDescription().c_str());
    }
    log().writeLn(20, "Done process cleanup");
}

void service_periodic_timeout() {
    serv_ProcessLockTimeouts();
    db_commit_housekeeping();
    int32_t clock = now();
    for (Process* p = procs.first; p; p = p->next) {
        // The comparison is strict: a deadline of 500 still holds at clock 500 and ends at 501.
        if (p->state != PROC_WAIT_RECONNECT || p->reconnectDeadline >= clock) continue;
        log().writeLn(Logger::LogMinimal, "process %d exiting, connection timed out %s", p->connId,
                      p->getLogDescription().c_str());
        p->state = PROC_HALTED;
    }
    // Runs after the reconnect check, so a session halted there no longer counts as waiting for
    // input here.
    doProcessCleanup();
    sendLockAvailableNotices();
    if (log().getLevel() >= 20) {
        log().writeLn(Logger::LogMinimal, "Dumping procs");
        int n = 0;
        for (Process* p = procs.first; p; p = p->next)
            log().writeLn(Logger::LogMinimal, "%2d: %s", ++n, p->getLogDescription().c_str());
        log().writeLn(Logger::LogMinimal, "Dumped procs");
    }
}

}  // namespace OrvexdProtocol
