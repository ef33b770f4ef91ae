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
int descriptorSlot[POLL_SET_SIZE];  // poll-set index of a descriptor this pass
struct Watch {
    int32_t fd = -1;
    const IPC* stream = nullptr;
    int16_t events = 0;
} listenerWatch;

bool epollAvailable() {
    if (epollFd == -2) epollFd = epoll_create1(EPOLL_CLOEXEC);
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

void unwatch(Process* p, int fd) {
    if (p->watchedFd < 0) return;
    // Only a descriptor that is still this session's own.
    if (fd == p->watchedFd && p->stream.get() == p->watchedStream && epollFd >= 0)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    p->watchedFd = -1;
    p->watchedStream = nullptr;
    p->watchedEvents = 0;
}

// Waits like poll() over the pass's set; answers the ready count.
int waitForEvents(int timeoutMs) {
    readyListed = false;
    if (epollFd < 0) return poll(pollSet, static_cast<nfds_t>(pollCount), timeoutMs);
    readySlots.clear();
    int n = epoll_wait(epollFd, readyEvents, static_cast<int>(sizeof readyEvents / sizeof readyEvents[0]),
                       timeoutMs);
    if (n <= 0) return n;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        int fd = readyEvents[i].data.fd;
        int slot = fd >= 0 && fd < POLL_SET_SIZE ? descriptorSlot[fd] : -1;
        if (slot < 0 || slot >= pollCount || pollSet[slot].fd != fd) {
            // Not waited for in this pass: stop watching it.
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        pollSet[slot].revents = static_cast<short>(readyEvents[i].events & 0xffff);
        readySlots.push_back(slot);
        ++ready;
    }
    readyListed = true;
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

// Returns the number of runnable sessions.
int buildPollSet(IPC* listener) {
    pollCount = 1;
    int listenFd = listener->sd();
    pollSet[0].fd = listenFd >= 0 && listenFd < POLL_SET_SIZE ? listenFd : -1;
    pollSet[0].events = READ_EVENTS;
    pollSet[0].revents = 0;
    bool kernelSet = epollAvailable();
    if (pollSet[0].fd >= 0) {
        descriptorSlot[pollSet[0].fd] = 0;
        if (kernelSet)
            watch(listenerWatch.fd, listenerWatch.stream, listenerWatch.events, pollSet[0].fd,
                  listener, READ_EVENTS);
    }
    passSessions.clear();
    bool runningSeen = false, killed = false;
    for (Process* p = procs.first, *next; p; p = next) {
        next = p->next;
        p->pollSlot = -1;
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
            KillProcess(p);
            killed = true;
            continue;
        default:
            runningSeen = runningSeen || p->state == PROC_RUNNING;
            if (p->watchedFd >= 0) unwatch(p, sessionDescriptor(p));
            continue;
        }
        int fd = sessionDescriptor(p);
        if (fd < 0 || fd >= POLL_SET_SIZE || pollCount >= POLL_SET_SIZE) {
            log().writeLn(Logger::LogAlways, "Attempt to select on unconnected proc %s",
                          p->getLogDescription().c_str());
            unwatch(p, fd);
            p->setReconnectState("Attempt to select on unconnected process.");
            continue;
        }
        if (kernelSet && !watch(p->watchedFd, p->watchedStream, p->watchedEvents, fd,
                                p->stream.get(), events)) {
            log().writeLn(Logger::LogAlways, "Cannot watch descriptor %d: %s", fd, std::strerror(errno));
            continue;
        }
        pollSet[pollCount].fd = fd;
        pollSet[pollCount].events = events;
        pollSet[pollCount].revents = 0;
        descriptorSlot[fd] = pollCount;
        p->pollSlot = pollCount++;
        passSessions.push_back(p);
    }
    polledSessions = passSessions.size();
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

// The sessions of the pass that have an event or are runnable, in list order.
void collectWork() {
    work.clear();
    if (readyListed) {
        // Only the reported entries, in poll-set (list) order.
        std::sort(readySlots.begin(), readySlots.end());
        for (int slot : readySlots)
            if (slot > 0 && static_cast<size_t>(slot) <= polledSessions)
                work.push_back(passSessions[static_cast<size_t>(slot) - 1]);
    } else {
        for (size_t i = 0; i < polledSessions; ++i)
            if (pollSet[i + 1].revents) work.push_back(passSessions[i]);
    }
    for (size_t i = polledSessions; i < passSessions.size(); ++i)
        if (passSessions[i]->state == PROC_RUNNING) work.push_back(passSessions[i]);
}

void dropBrokenDescriptors() {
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
    KillProcess(p);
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
        if (p->state == PROC_SHUTDOWN && (events & READ_EVENTS)) {
            consumeEvents(p);
            p->state = PROC_HALTED;
            KillProcess(p);
            p = nullptr;
        } else if ((p->state == PROC_WAIT_INPUT && (events & READ_EVENTS)) ||
                   p->state == PROC_RUNNING) {
            consumeEvents(p);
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
            }
            ready = waitForEvents(runnable > 0 ? 0 : HOUSEKEEPING_SECONDS * 1000);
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
        runnable_procs += ready + runnable;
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
                if (p->state == PROC_SHUTDOWN) {
                    // Its session-ending reply went out: nothing to keep for a reconnect.
                    p->state = PROC_HALTED;
                    KillProcess(p);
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
