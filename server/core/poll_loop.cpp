// The poll loop: its passes, the entry points through which sessions and
// connections tell it what changed, and the flush of kept replies at exit.
#include "server/core/poll_loop.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "general/net/ipc.h"
#include "general/runtime/debug_log.h"
#include "server/core/children.h"
#include "server/core/loop_state.h"
#include "server/core/process.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

int32_t shutdownserver = 0;
int32_t runnable_procs = 0;
int32_t got_io = 0;

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

// The loop ends: replies still kept (a session's own reply, or the ending
// reply of a session shutting down, the answer to the shutdown among them)
// are sent for a few seconds at most, so a peer that reads gets them before
// the close; kept unsolicited packets go with the connections. Nothing else
// is served meanwhile.
void sendKeptRepliesBeforeExit() {
    const int32_t deadline = now() + HOUSEKEEPING_SECONDS;
    std::vector<Process*> waiting;
    std::vector<struct pollfd> set;
    for (;;) {
        waiting.clear();
        set.clear();
        for (Process* p = procs.first; p; p = p->next) {
            if ((p->state != PROC_SHUTDOWN && p->state != PROC_WAIT_OUTPUT) || !keepsOutput(p)) continue;
            int fd = sessionDescriptor(p);
            if (fd < 0) continue;
            waiting.push_back(p);
            set.push_back({fd, WRITE_EVENTS, 0});
        }
        const int32_t left = deadline - now();
        if (waiting.empty() || left <= 0) return;
        int ready = poll(set.data(), static_cast<nfds_t>(set.size()), 1000);
        if (ready < 0 && errno != EINTR) return;
        for (size_t i = 0; i < waiting.size(); ++i) {
            // A failed send drops what was kept: the session is done.
            if (set[i].revents) waiting[i]->stream->flushOutput();
        }
    }
}

// Server security's answers, queued by the broker's threads, and the expiry
// of its cache: first in every pass.
void serveSecurityAnswers() {
    if (!ServerSecurity::ServerSecurityManager::isServerSecurityEnabled()) return;
    ServerSecurity::ServerSecurityManager& security = ServerSecurity::ServerSecurityManager::getInstance();
    if (ServerSecurity::ServerSecurityProcessor* processor = security.getMessageProcessor())
        processor->processAllMessages();
    security.getCache().clearExpiredItems();
}

}  // namespace

PollLoop& pollLoop() {
    static PollLoop* const loop = new PollLoop();
    return *loop;
}

void socketDropped(IPC* ipc) {
    PollLoop& loop = pollLoop();
    // A session that the next build looks at anyway is found there; for any
    // other the build looks at every session whole.
    if (!loop.building) {
        for (const std::vector<Process*>* list : {&loop.work, &loop.touched})
            for (Process* p : *list)
                if (p && p->stream.get() == ipc) return;
    }
    loop.lookAtEverySession = true;
}

void sessionStateChanged(Process* p) { touch(pollLoop(), p); }

void sessionGone(Process* p) {
    PollLoop& loop = pollLoop();
    size_t at = static_cast<size_t>(p->loopIndex);
    if (p->loopIndex >= 0 && at < loop.touched.size() && loop.touched[at] == p) loop.touched[at] = nullptr;
    p->loopIndex = -1;
    for (Process*& q : loop.work)
        if (q == p) q = nullptr;
    for (Process*& q : loop.slotOwners)
        if (q == p) q = nullptr;
    for (std::vector<Process*>* list :
         {&loop.bufferedSessions, &loop.runnableSessions, &loop.unwatched, &loop.handshaking})
        list->erase(std::remove(list->begin(), list->end(), p), list->end());
    forgetWatcher(loop, p);
}

int mainProcessLoop(IPC* listener) {
    PollLoop& loop = pollLoop();
    int32_t housekeepingDeadline = now() + HOUSEKEEPING_SECONDS;
    // An accept never waits, even for a peer that went away after the poll.
    if (int fd = listener->sd(); fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    reserveSpareDescriptor(loop);
    for (;;) {
        if (shutdownserver) {
            sendKeptRepliesBeforeExit();
            return 0;
        }
        serveSecurityAnswers();
        if (!listener->descriptorsValid()) log().writeLn(1, "ORVEXD server IPC has invalid socket");

        int runnable = buildPollSet(loop, listener);

        got_io = 0;
        runnable_procs = 0;
        int ready = 0;
        if (children_exited <= 0) {
            if (now() >= housekeepingDeadline) {
                service_periodic_timeout();
                housekeepingDeadline += HOUSEKEEPING_SECONDS;
                // It may have changed sessions in any way.
                loop.lookAtEverySession = true;
            }
            bool busy = runnable > 0 || !loop.bufferedSessions.empty();
            int waitMs = HOUSEKEEPING_SECONDS * 1000;
            const int handshakeDue = expireHandshakes(loop);
            if (handshakeDue >= 0 && handshakeDue < waitMs) waitMs = handshakeDue;
            ready = waitForEvents(loop, busy ? 0 : waitMs);
            if (ready < 0) {
                int err = errno;
                ready = 0;
                if (err != EINTR) {
                    log().writeLn(Logger::LogAlways, "%s: %s", "server select failed:", std::strerror(err));
                    dropBrokenDescriptors(loop);
                }
            }
            if (ready > 0) got_io = 1;
        }
        runnable_procs += ready + runnable + bufferedWithoutEvents(loop);
        collectWork(loop);
        if (children_exited > 0) server_child_cleanup();
        serverFlushChildDiagnostics();
        if (runnable_procs <= 0) continue;

        if (got_io) {
            if (loop.pollSet[0].revents & FAILURE_EVENTS) {
                shutdownserver = 1;
                sendKeptRepliesBeforeExit();
                return 1;
            }
            if (!serveFailures(loop) || !serveListener(loop, listener)) continue;
            serveOutput(loop);
        }
        while (runnable_procs > 0 && serveWalk(loop)) {}
    }
}

}  // namespace OrvexdProtocol
