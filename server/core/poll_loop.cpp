// The poll loop and the 5-second housekeeping.
#include "server/core/poll_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "database/store/server_locks.h"
#include "general/net/ipc.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "server/core/children.h"
#include "server/core/process.h"
#include "server/core/server_packets.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

int32_t shutdownserver = 0;
int32_t runnable_procs = 0;
int32_t got_io = 0;

namespace {

using Debug::Logger;

constexpr short READ_EVENTS = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr short WRITE_EVENTS = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short FAILURE_EVENTS = POLLERR | POLLNVAL;
constexpr int HOUSEKEEPING_SECONDS = 5;

// Live for one pass; never allocated per pass.
struct pollfd pollSet[POLL_SET_SIZE];
int pollCount = 0;
// The sessions of this pass in list order: those polled and those runnable.
// After the poll only those with something to do stay (the work list), so
// the walks of a pass cost nothing for idle sessions.
std::vector<Process*> passSessions;
size_t polledSessions = 0;     // passSessions[i] owns poll entry i + 1 below this
std::vector<Process*> work;
std::vector<int> readySlots;   // poll entries the kernel reported, this pass
bool readyListed = false;      // readySlots holds every ready entry
// Polled sessions whose connection holds a packet the reader has not seen:
// runnable without any word from the socket.
std::vector<int> bufferedSlots;

// Process::pollSlot outside a pass's poll entries: not polled, or handled in
// this pass (looked at whole in the next build, its events used up).
constexpr int32_t SLOT_NONE = -1;
constexpr int32_t SLOT_HANDLED = -2;

Logger& log() { return Logger::getLogger(); }

// Readiness comes from an epoll set that mirrors the poll set, so a pass
// costs the kernel nothing for the sessions that have nothing to say; the
// poll set stays the description of what the pass waits for, and plain
// poll() serves when no epoll set can be made.
static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT &&
                  EPOLLRDNORM == POLLRDNORM && EPOLLRDBAND == POLLRDBAND &&
                  EPOLLWRNORM == POLLWRNORM && EPOLLWRBAND == POLLWRBAND &&
                  EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll and poll event bits differ");
int epollFd = -2;  // -2 not tried yet, -1 not available
struct epoll_event readyEvents[1024];
// The session the kernel watches each descriptor for; cleared before a
// session is freed, so an event never leads to a freed one.
Process* watcherOf[POLL_SET_SIZE];
struct Watch {
    int32_t fd = -1;
    const IPC* stream = nullptr;
    int16_t events = 0;
} listenerWatch;

// A socket went away under a connection the loop may not be serving: the
// next build looks at every session whole instead of trusting what it saw.
bool lookAtEverySession = true;
void socketDropped(IPC*) { lookAtEverySession = true; }

bool epollAvailable() {
    if (epollFd == -2) {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        ipcSetDisconnectObserver(socketDropped);
        for (struct pollfd& entry : pollSet) {
            entry.fd = -1;
            entry.revents = 0;
        }
    }
    return epollFd >= 0;
}

// Makes the kernel watch fd for events; false when it refused.
bool watch(int32_t& watchedFd, const IPC*& watchedStream, int16_t& watchedEvents, int fd,
           const IPC* stream, short events) {
    if (watchedFd == fd && watchedStream == stream && watchedEvents == events) return true;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = static_cast<uint16_t>(events);
    ev.data.fd = fd;
    bool same = watchedFd == fd && watchedStream == stream;
    int rc = epoll_ctl(epollFd, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // The descriptor may be watched already for a session it came from, or
    // gone from the set when its old connection closed.
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    else if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) {
        watchedFd = -1;
        watchedStream = nullptr;
        watchedEvents = 0;
        return false;
    }
    watchedFd = fd;
    watchedStream = stream;
    watchedEvents = events;
    return true;
}

void forgetWatcher(Process* p) {
    if (p->watchedFd >= 0 && p->watchedFd < POLL_SET_SIZE && watcherOf[p->watchedFd] == p)
        watcherOf[p->watchedFd] = nullptr;
}

void unwatch(Process* p, int fd) {
    if (p->watchedFd < 0) return;
    // Only a descriptor that is still this session's own.
    if (fd == p->watchedFd && p->stream.get() == p->watchedStream && epollFd >= 0)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    forgetWatcher(p);
    p->watchedFd = -1;
    p->watchedStream = nullptr;
    p->watchedEvents = 0;
}

void killSession(Process* p) {
    forgetWatcher(p);
    KillProcess(p);
}

// Waits like poll() over the pass's set; answers the ready count.
int waitForEvents(int timeoutMs) {
    readyListed = false;
    if (epollFd < 0) return poll(pollSet, static_cast<nfds_t>(pollCount), timeoutMs);
    readySlots.clear();
    readyListed = true;
    int n = epoll_wait(epollFd, readyEvents, static_cast<int>(sizeof readyEvents / sizeof readyEvents[0]),
                       timeoutMs);
    if (n <= 0) return n;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        int fd = readyEvents[i].data.fd;
        int slot = -1;
        if (fd >= 0 && fd == pollSet[0].fd) {
            slot = 0;
        } else if (fd >= 0 && fd < POLL_SET_SIZE) {
            Process* p = watcherOf[fd];
            int s = p ? p->pollSlot : -1;
            if (s > 0 && static_cast<size_t>(s) <= polledSessions && passSessions[static_cast<size_t>(s) - 1] == p &&
                p->watchedFd == fd) {
                slot = s;
                pollSet[slot].fd = fd;
                pollSet[slot].events = p->watchedEvents;
            }
        }
        if (slot < 0) {
            // Not waited for in this pass: stop watching it.
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        pollSet[slot].revents = static_cast<short>(readyEvents[i].events & 0xffff);
        readySlots.push_back(slot);
        ++ready;
    }
    return ready;
}
int32_t now() { return static_cast<int32_t>(ServerTime::timestamp()); }

int sessionDescriptor(const Process* p) { return p->stream ? ipcGetSocket(p->stream.get()) : -1; }

// The poll entry of the session this pass, or null; a connection that moved
// to another session since the poll set was built does not count.
struct pollfd* entryOf(const Process* p) {
    int slot = p->pollSlot;
    if (slot <= 0 || slot >= pollCount) return nullptr;
    if (pollSet[slot].fd != sessionDescriptor(p)) return nullptr;
    return &pollSet[slot];
}

short eventsOf(const Process* p) {
    struct pollfd* e = entryOf(p);
    return e ? e->revents : 0;
}

// An event is used once: a session met again in the same pass must not
// act on it twice.
void consumeEvents(const Process* p) {
    if (struct pollfd* e = entryOf(p)) e->revents = 0;
}

// A session waiting for input whose connection already holds bytes that the
// reader has not looked at: a packet may be there though the socket is quiet.
bool holdsInput(const Process* p) { return p->stream && p->stream->hasUnreadInput(); }

// Readable in the serve walk: the socket said so, or unread bytes are
// buffered and the session has not been served yet in this pass.
bool readable(const Process* p, short events) {
    return (events & READ_EVENTS) || (p->pollSlot != SLOT_HANDLED && holdsInput(p));
}

// Returns the number of runnable sessions.
int buildPollSet(IPC* listener) {
    bool kernelSet = epollAvailable();
    // Sessions that had something to do in the last pass are looked at
    // whole; the others only as far as their state, unless a socket went away.
    for (Process* p : work)
        if (p) p->pollSlot = SLOT_HANDLED;
    work.clear();
    if (kernelSet) {
        for (int slot : readySlots) {
            pollSet[slot].fd = -1;
            pollSet[slot].revents = 0;
        }
    }
    readySlots.clear();
    readyListed = kernelSet;
    bool everySession = lookAtEverySession || !kernelSet;
    lookAtEverySession = false;

    pollCount = 1;
    int listenFd = listener->sd();
    pollSet[0].fd = listenFd >= 0 && listenFd < POLL_SET_SIZE ? listenFd : -1;
    pollSet[0].events = READ_EVENTS;
    pollSet[0].revents = 0;
    if (pollSet[0].fd >= 0 && kernelSet)
        watch(listenerWatch.fd, listenerWatch.stream, listenerWatch.events, pollSet[0].fd, listener,
              READ_EVENTS);
    passSessions.clear();
    bufferedSlots.clear();
    bool runningSeen = false, killed = false;
    for (Process* p = procs.first, *next; p; p = next) {
        next = p->next;
        bool whole = everySession || p->pollSlot == SLOT_HANDLED;
        p->pollSlot = SLOT_NONE;
        short events = 0;
        switch (p->state) {
        case PROC_INITIALIZING:
            p->state = PROC_WAIT_INPUT;
            events = READ_EVENTS;
            break;
        case PROC_WAIT_INPUT:
        case PROC_SHUTDOWN:
            events = READ_EVENTS;
            break;
        case PROC_WAIT_OUTPUT:
            events = WRITE_EVENTS;
            break;
        case PROC_HALTED:
            killSession(p);
            killed = true;
            continue;
        default:
            runningSeen = runningSeen || p->state == PROC_RUNNING;
            if (p->watchedFd >= 0) unwatch(p, sessionDescriptor(p));
            continue;
        }
        bool room = static_cast<int>(passSessions.size()) + 1 < POLL_SET_SIZE;
        if (!whole && room && p->watchedFd >= 0 && p->watchedEvents == events &&
            p->watchedStream == p->stream.get()) {
            // Untouched since it was last looked at whole: the kernel watches
            // it as it should, and its connection holds nothing unread.
            passSessions.push_back(p);
            p->pollSlot = static_cast<int32_t>(passSessions.size());
            continue;
        }
        int fd = sessionDescriptor(p);
        if (fd < 0 || fd >= POLL_SET_SIZE || !room) {
            log().writeLn(Logger::LogAlways, "Attempt to select on unconnected proc %s",
                          p->getLogDescription().c_str());
            unwatch(p, fd);
            p->setReconnectState("Attempt to select on unconnected process.");
            continue;
        }
        if (kernelSet) {
            if (!watch(p->watchedFd, p->watchedStream, p->watchedEvents, fd, p->stream.get(), events)) {
                forgetWatcher(p);
                log().writeLn(Logger::LogAlways, "Cannot watch descriptor %d: %s", fd, std::strerror(errno));
                continue;
            }
            watcherOf[fd] = p;
        }
        passSessions.push_back(p);
        int slot = static_cast<int>(passSessions.size());
        p->pollSlot = slot;
        if (!kernelSet) {
            pollSet[slot].fd = fd;
            pollSet[slot].events = events;
            pollSet[slot].revents = 0;
        }
        if (events == READ_EVENTS && holdsInput(p)) bufferedSlots.push_back(slot);
    }
    polledSessions = passSessions.size();
    pollCount = static_cast<int>(polledSessions) + 1;
    // Runnable ones are gathered after the walk: a kill in it may have woken
    // a lock waiter that the walk had already passed.
    int runnable = 0;
    if (runningSeen || killed) {
        for (Process* p = procs.first; p; p = p->next) {
            if (p->state != PROC_RUNNING) continue;
            ++runnable;
            passSessions.push_back(p);
        }
    }
    return runnable;
}

// Buffered sessions the poll did not report: work the count does not hold yet.
int bufferedWithoutEvents() {
    int n = 0;
    for (int slot : bufferedSlots) {
        bool reported = readyListed ? std::find(readySlots.begin(), readySlots.end(), slot) != readySlots.end()
                                    : pollSet[slot].revents != 0;
        if (!reported) ++n;
    }
    return n;
}

// The sessions of the pass that have an event, buffered input or are
// runnable, in list order.
void collectWork() {
    work.clear();
    if (readyListed) {
        // Only the reported entries, in poll-set (list) order.
        readySlots.insert(readySlots.end(), bufferedSlots.begin(), bufferedSlots.end());
        std::sort(readySlots.begin(), readySlots.end());
        readySlots.erase(std::unique(readySlots.begin(), readySlots.end()), readySlots.end());
        for (int slot : readySlots)
            if (slot > 0 && static_cast<size_t>(slot) <= polledSessions)
                work.push_back(passSessions[static_cast<size_t>(slot) - 1]);
    } else {
        size_t b = 0;
        for (size_t i = 0; i < polledSessions; ++i) {
            bool buffered = b < bufferedSlots.size() && static_cast<size_t>(bufferedSlots[b]) == i + 1;
            if (buffered) ++b;
            if (pollSet[i + 1].revents || buffered) work.push_back(passSessions[i]);
        }
    }
    for (size_t i = polledSessions; i < passSessions.size(); ++i)
        if (passSessions[i]->state == PROC_RUNNING) work.push_back(passSessions[i]);
}

void dropBrokenDescriptors() {
    lookAtEverySession = true;
    for (Process* p = procs.first; p; p = p->next) {
        if (p->descriptorsValid()) continue;
        p->stream.reset();
        if (p->connId == -1) p->state = PROC_HALTED;
        else p->setReconnectState("invalid IPC descriptor(s)");
    }
}

void acceptConnection(IPC* listener) {
    log().writeLn(3, "Attempting to accept new connection");
    if (const char* err = ipcAccept(listener)) {
        std::string peer = listener->name ? listener->name : "";
        std::string desc = listener->sock ? listener->sock->getTextualDescription() : "";
        log().writeLn(Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", err,
                      peer.c_str(), desc.c_str());
        return;
    }
    IPC* client = ipcGetServerClient(listener);
    if (!client) return;
    int fd = ipcGetSocket(client);
    if (fd < 0 || fd >= POLL_SET_SIZE) {
        // The poll set cannot hold it: refuse at once rather than never serve it.
        log().writeLn(Logger::LogAlways, "Closing accepted connection: descriptor %d is beyond the poll set",
                      fd);
        ipcDelete(client);
        return;
    }
    Process* p = newProcess(client);
    log().writeLn(Logger::LogMinimal, "Successfully accepted %s", p->getLogDescription().c_str());
}

// A session-ending result: shut the sending side and wait for the client to
// close, or end the session at once when that cannot be done. Answers
// whether the session was killed.
bool endSession(Process* p) {
    if (p->state != PROC_SHUTDOWN && p->stream && p->stream->shutdownSocket(1)) {
        p->state = PROC_SHUTDOWN;
        if (!p->stream->isAccepted())
            log().writeLn(Logger::LogAlways, "Shutdown IPC should be accepted");
        return false;
    }
    killSession(p);
    return true;
}

// A reply went out and its connection can take more at once: the session
// waits for input without another pass. Sessions that resume work wait for
// the next pass, so one session cannot keep the others from being polled.
void settleOutput(Process* p) {
    if (p->state != PROC_WAIT_OUTPUT || p->deferredOp == DEFERRED_SECURITY_WAIT ||
        (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead))
        return;
    struct pollfd probe = {sessionDescriptor(p), WRITE_EVENTS, 0};
    if (probe.fd >= 0 && poll(&probe, 1, 0) > 0 && (probe.revents & WRITE_EVENTS) &&
        !(probe.revents & FAILURE_EVENTS))
        p->state = PROC_WAIT_INPUT;
}

// One walk over the work list; answers whether any session was handled.
bool serveWalk() {
    bool handled = false;
    for (Process*& p : work) {
        if (runnable_procs <= 0) break;
        if (!p) continue;
        short events = eventsOf(p);
        if (p->state == PROC_SHUTDOWN && readable(p, events)) {
            consumeEvents(p);
            p->state = PROC_HALTED;
            killSession(p);
            p = nullptr;
        } else if ((p->state == PROC_WAIT_INPUT && readable(p, events)) || p->state == PROC_RUNNING) {
            consumeEvents(p);
            p->pollSlot = SLOT_HANDLED;
            const char* result = RunProcess(p);
            if (result || p->state == PROC_HALTED) {
                if (endSession(p)) p = nullptr;
            } else {
                procs.moveToTail(p);
                settleOutput(p);
            }
        } else {
            continue;
        }
        handled = true;
        --runnable_procs;
    }
    return handled;
}

dbp_packet* keepAlivePacket() {
    static dbp_packet* packet = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
    return packet;
}

void sweepConnectedIdle(Process* p) {
    struct pollfd probe;
    probe.fd = sessionDescriptor(p);
    probe.events = WRITE_EVENTS;
    probe.revents = 0;
    int ready;
    do ready = poll(&probe, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        p->setReconnectState("select returned SOCKET_ERROR");
        return;
    }
    if (ready == 0 || !(probe.revents & WRITE_EVENTS)) return;
    if (const char* err = db_server_sendPacket(keepAlivePacket(), p, 0)) {
        std::string reason = std::string("db_server_sendPacket returned \"") + err + "\"";
        p->setReconnectState(reason.c_str());
    }
}

// Lock-available notices plug in here once tree locks exist.
void sendLockAvailableNotices() {}

}  // namespace

void doProcessCleanup() {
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
    int32_t clock = now();
    for (Process* p = procs.first; p; p = p->next) {
        if (p->state != PROC_WAIT_RECONNECT || p->reconnectDeadline >= clock) continue;
        log().writeLn(Logger::LogMinimal, "process %d exiting, connection timed out %s", p->connId,
                      p->getLogDescription().c_str());
        p->state = PROC_HALTED;
    }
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

int mainProcessLoop(IPC* listener) {
    int32_t housekeepingDeadline = now() + HOUSEKEEPING_SECONDS;
    for (;;) {
        if (shutdownserver) return 0;
        if (ServerSecurity::ServerSecurityManager::isServerSecurityEnabled()) {
            ServerSecurity::ServerSecurityManager& security =
                ServerSecurity::ServerSecurityManager::getInstance();
            if (ServerSecurity::ServerSecurityProcessor* processor = security.getMessageProcessor())
                processor->processAllMessages();
            security.getCache().clearExpiredItems();
        }
        if (!listener->descriptorsValid()) log().writeLn(1, "ORVEXD server IPC has invalid socket");

        int runnable = buildPollSet(listener);

        got_io = 0;
        runnable_procs = 0;
        int ready = 0;
        if (children_exited <= 0) {
            if (now() >= housekeepingDeadline) {
                service_periodic_timeout();
                housekeepingDeadline += HOUSEKEEPING_SECONDS;
                // It may have changed sessions in any way.
                lookAtEverySession = true;
            }
            bool busy = runnable > 0 || !bufferedSlots.empty();
            ready = waitForEvents(busy ? 0 : HOUSEKEEPING_SECONDS * 1000);
            if (ready < 0) {
                int err = errno;
                ready = 0;
                if (err != EINTR) {
                    log().writeLn(Logger::LogAlways, "%s: %s", "server select failed:", std::strerror(err));
                    dropBrokenDescriptors();
                }
            }
            if (ready > 0) got_io = 1;
        }
        runnable_procs += ready + runnable + bufferedWithoutEvents();
        if (children_exited > 0) server_child_cleanup();
        collectWork();
        serverFlushChildDiagnostics();
        if (runnable_procs <= 0) continue;

        if (got_io) {
            if (pollSet[0].revents & FAILURE_EVENTS) {
                shutdownserver = 1;
                return 1;
            }
            bool passDone = false;
            for (Process*& p : work) {
                if (passDone) break;
                if (!p) continue;
                if (p->state != PROC_WAIT_INPUT && p->state != PROC_WAIT_OUTPUT &&
                    p->state != PROC_SHUTDOWN)
                    continue;
                if (!(eventsOf(p) & FAILURE_EVENTS)) continue;
                log().writeLn(Logger::LogAlways, "process %d exiting on exception", p->connId);
                consumeEvents(p);
                p->pollSlot = SLOT_HANDLED;
                if (p->state == PROC_SHUTDOWN) {
                    // Its session-ending reply went out: nothing to keep for a reconnect.
                    p->state = PROC_HALTED;
                    killSession(p);
                    p = nullptr;
                } else {
                    p->setReconnectState("socket exception");
                }
                passDone = --runnable_procs <= 0;
            }
            if (passDone) continue;
            if (pollSet[0].revents & READ_EVENTS) {
                pollSet[0].revents = 0;
                acceptConnection(listener);
                if (--runnable_procs <= 0) continue;
            }
            for (Process* p : work) {
                if (!p || p->state != PROC_WAIT_OUTPUT || !(eventsOf(p) & WRITE_EVENTS)) continue;
                consumeEvents(p);
                p->pollSlot = SLOT_HANDLED;
                bool resume = p->deferredOp == DEFERRED_SECURITY_WAIT ||
                              (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead);
                if (resume) {
                    p->state = PROC_RUNNING;
                    ++runnable_procs;
                } else {
                    p->state = PROC_WAIT_INPUT;
                }
                procs.moveToTail(p);
                if (--runnable_procs <= 0) break;
            }
        }
        while (runnable_procs > 0 && serveWalk()) {
        }
    }
}

}  // namespace OrvexdProtocol
