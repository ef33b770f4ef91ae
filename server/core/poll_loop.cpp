// The poll loop and the 5-second housekeeping.
#include "server/core/poll_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "database/store/lock_requests.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/tls/secure_socket.h"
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

// Live for one pass; never allocated per pass. With an epoll set, entry 0
// is the listener and the others are the sessions the kernel reported, in
// the order it reported them; with plain poll() they are every polled
// session in list order.
struct pollfd pollSet[POLL_SET_SIZE];
int pollCount = 0;
std::vector<Process*> slotOwners;  // slotOwners[i] owns poll entry i + 1

// Outlive every session: a session freed at exit still tells the loop.
struct LoopLists {
    // Sessions to look at in the next build (assigned a state, appended,
    // handled in the last pass); Process::loopIndex is a session's place.
    std::vector<Process*> touched;
    // The sessions of this pass that have an event, buffered input or are
    // runnable, in list order: the walks of a pass cost nothing for the
    // others.
    std::vector<Process*> work;
};
LoopLists& lists() {
    static LoopLists* const kept = new LoopLists;
    return *kept;
}

// Found by the build: polled sessions whose connection holds a packet the
// reader has not seen (runnable without any word from the socket), and
// runnable sessions. Used up before anything can free a session.
std::vector<Process*> bufferedSessions;
std::vector<Process*> runnableSessions;
// Sessions the kernel would not watch: tried again in the next build.
std::vector<Process*> unwatched;
bool building = false;

// Process::pollSlot outside a pass's poll entries: not polled, handled in
// this pass (looked at whole in the next build, its events used up), or
// polled without an entry in this pass (the kernel said nothing of it).
constexpr int32_t SLOT_NONE = -1;
constexpr int32_t SLOT_HANDLED = -2;
constexpr int32_t SLOT_POLLED = -3;

Logger& log() { return Logger::getLogger(); }

void touch(Process* p) {
    if (p->loopIndex >= 0) return;
    std::vector<Process*>& touched = lists().touched;
    p->loopIndex = static_cast<int32_t>(touched.size());
    touched.push_back(p);
}

// Readiness comes from an epoll set, so a pass costs the kernel nothing for
// the sessions that have nothing to say, and the loop itself looks only at
// the sessions that changed; plain poll() over every session serves when no
// epoll set can be made.
static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT && EPOLLRDNORM == POLLRDNORM &&
                  EPOLLRDBAND == POLLRDBAND && EPOLLWRNORM == POLLWRNORM && EPOLLWRBAND == POLLWRBAND &&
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

// A socket went away under a connection: a session that the next build
// looks at anyway is found there; for any other the build looks at every
// session whole instead of trusting what it saw.
bool lookAtEverySession = true;
void socketDropped(IPC* ipc) {
    if (!building) {
        for (const std::vector<Process*>* list : {&lists().work, &lists().touched})
            for (Process* p : *list)
                if (p && p->stream.get() == ipc) return;
    }
    lookAtEverySession = true;
}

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
bool watch(int32_t& watchedFd, const IPC*& watchedStream, int16_t& watchedEvents, int fd, const IPC* stream,
           short events) {
    if (watchedFd == fd && watchedStream == stream && watchedEvents == events) return true;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = static_cast<uint16_t>(events);
    ev.data.fd = fd;
    bool same = watchedFd == fd && watchedStream == stream;
    int rc = epoll_ctl(epollFd, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // The descriptor may be watched already for a session it came from, or
    // gone from the set when its old connection closed.
    if (rc != 0 && errno == EEXIST)
        rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    else if (rc != 0 && errno == ENOENT)
        rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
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

int sessionDescriptor(const Process* p) { return p->stream ? ipcGetSocket(p->stream.get()) : -1; }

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
    // Out of the kernel's set while the descriptor is still the session's:
    // a copy of it held by a child must not keep reporting it.
    unwatch(p, sessionDescriptor(p));
    KillProcess(p);
}

// Waits like poll() over the pass's set; answers the ready count.
int waitForEvents(int timeoutMs) {
    if (epollFd < 0) return poll(pollSet, static_cast<nfds_t>(pollCount), timeoutMs);
    int n = epoll_wait(epollFd, readyEvents, static_cast<int>(sizeof readyEvents / sizeof readyEvents[0]), timeoutMs);
    if (n <= 0) return n;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        int fd = readyEvents[i].data.fd;
        short revents = static_cast<short>(readyEvents[i].events & 0xffff);
        if (fd >= 0 && fd == pollSet[0].fd) {
            pollSet[0].revents = revents;
            ++ready;
            continue;
        }
        Process* p = fd >= 0 && fd < POLL_SET_SIZE ? watcherOf[fd] : nullptr;
        if (!p || p->watchedFd != fd || p->pollSlot != SLOT_POLLED) {
            // Not waited for in this pass: stop watching it.
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        int slot = pollCount++;
        pollSet[slot].fd = fd;
        pollSet[slot].events = p->watchedEvents;
        pollSet[slot].revents = revents;
        p->pollSlot = slot;
        slotOwners.push_back(p);
        ++ready;
    }
    return ready;
}
int32_t now() { return static_cast<int32_t>(ServerTime::timestamp()); }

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
// reader has not looked at, in its read-ahead buffer or decrypted inside
// TLS: a packet may be there though the socket is quiet.
bool holdsInput(const Process* p) {
    return p->stream && (p->stream->hasUnreadInput() || p->stream->socketHoldsInput());
}

// Output that the connection could not send at once is still waiting.
bool keepsOutput(const Process* p) { return p->stream && p->stream->hasPendingOutput(); }

// Sends what the connection kept, as far as its socket takes it now. False
// when the connection broke: the session has been dealt with.
bool sendKeptOutput(Process* p) {
    if (!keepsOutput(p)) return true;
    const char* err = p->stream->flushOutput();
    if (!err) return true;
    std::string reason = std::string("send of kept output failed: ") + err;
    p->connectionBroken(reason.c_str());
    return false;
}

// Readable in the serve walk: the socket said so, or unread bytes are
// buffered and the session has not been served yet in this pass.
bool readable(const Process* p, short events) {
    return (events & READ_EVENTS) || (p->pollSlot != SLOT_HANDLED && holdsInput(p));
}

// Sessions in their TLS handshake, few and short-lived: each pass ends those
// past their deadline, and the loop's wait lasts no longer than the nearest.
std::vector<Process*> handshaking;

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void stopHandshakeWatch(Process* p) {
    handshaking.erase(std::remove(handshaking.begin(), handshaking.end(), p), handshaking.end());
}

// The handshake failed or ran out of time: the line an accept failure
// writes, and the connection goes.
void refuseHandshake(Process* p, const char* reason) {
    std::string peer = p->stream && p->stream->name ? p->stream->name : "";
    std::string desc = p->stream ? p->stream->getTextualDescription() : "void";
    log().writeLn(Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", reason, peer.c_str(), desc.c_str());
    stopHandshakeWatch(p);
    p->state = PROC_HALTED;
}

// A TLS session's handshake is done (in its accept or as its state): the
// name of its peer's certificate is kept for reconnects.
void handshakeDone(Process* p) {
    const ISocket* socket = p->stream ? p->stream->activeSocket() : nullptr;
    const SSL::SecureSocket* secure = dynamic_cast<const SSL::SecureSocket*>(socket);
    if (!secure) return;
    p->peerCertificateName = secure->getDN();
    log().writeLn(Logger::LogMinimal, "TLS handshake done %s", p->getLogDescription().c_str());
}

// One step of a session's handshake, its socket being ready for it.
void advanceHandshake(Process* p) {
    const char* err = p->stream ? p->stream->continueHandshake() : Error_IPC_not_connected;
    if (!err) {
        stopHandshakeWatch(p);
        handshakeDone(p);
        p->state = PROC_WAIT_INPUT;
        return;
    }
    if (std::strcmp(err, Error_Data_not_ready) == 0) {
        p->state = PROC_HANDSHAKE;  // looked at again: it may wait for the other direction now
        return;
    }
    refuseHandshake(p, err);
}

// Ends the handshakes past their deadline; answers the milliseconds until
// the nearest other one (-1 for none), 0 when one ended (the next pass
// closes it).
int expireHandshakes() {
    if (handshaking.empty()) return -1;
    const int64_t clock = steadyMs();
    int64_t nearest = -1;
    std::vector<Process*> expired;
    for (Process* p : handshaking) {
        int64_t left = p->handshakeDeadlineMs - clock;
        if (left <= 0)
            expired.push_back(p);
        else if (nearest < 0 || left < nearest)
            nearest = left;
    }
    for (Process* p : expired) refuseHandshake(p, "TLS handshake timed out");
    return expired.empty() ? static_cast<int>(nearest) : 0;
}

// What the loop waits for on a session looked at in the build: nothing,
// the events of its state in the kernel's set (or in the poll set), or a
// kill when it halted.
void lookAt(Process* p, bool kernelSet) {
    p->pollSlot = SLOT_NONE;
    // Output the connection kept is sent whenever its socket has room,
    // whatever the session waits for.
    const short keptOutput = keepsOutput(p) ? WRITE_EVENTS : 0;
    short events = 0;
    bool onlyForOutput = false;
    switch (p->state) {
    case PROC_INITIALIZING:
        p->state = PROC_WAIT_INPUT;
        events = READ_EVENTS | keptOutput;
        break;
    case PROC_WAIT_INPUT: events = READ_EVENTS | keptOutput; break;
    case PROC_SHUTDOWN:
        // Input ends the session only once its ending reply is out: a
        // pipelining peer's next request must not lose it.
        events = keptOutput ? keptOutput : READ_EVENTS;
        break;
    case PROC_WAIT_OUTPUT: events = WRITE_EVENTS; break;
    case PROC_HANDSHAKE: events = p->stream && p->stream->handshakeWantsOutput() ? WRITE_EVENTS : READ_EVENTS; break;
    case PROC_HALTED: killSession(p); return;
    case PROC_WAIT_LOCK:
    case PROC_WAIT_CHILD:
        events = keptOutput;
        onlyForOutput = true;
        break;
    default: break;
    }
    if (!events) {
        if (p->watchedFd >= 0) unwatch(p, sessionDescriptor(p));
        return;
    }
    int fd = sessionDescriptor(p);
    bool room = kernelSet || static_cast<int>(slotOwners.size()) + 1 < POLL_SET_SIZE;
    if (onlyForOutput && (fd < 0 || fd >= POLL_SET_SIZE || !room)) {
        // Its wait is not on the connection: the output waits with it.
        unwatch(p, fd);
        return;
    }
    if (fd < 0 || fd >= POLL_SET_SIZE || !room) {
        log().writeLn(Logger::LogAlways, "Attempt to select on unconnected proc %s", p->getLogDescription().c_str());
        unwatch(p, fd);
        p->setReconnectState("Attempt to select on unconnected process.");
        return;
    }
    if (kernelSet) {
        if (!watch(p->watchedFd, p->watchedStream, p->watchedEvents, fd, p->stream.get(), events)) {
            forgetWatcher(p);
            log().writeLn(Logger::LogAlways, "Cannot watch descriptor %d: %s", fd, std::strerror(errno));
            unwatched.push_back(p);
            return;
        }
        watcherOf[fd] = p;
        p->pollSlot = SLOT_POLLED;
    } else {
        slotOwners.push_back(p);
        int slot = static_cast<int>(slotOwners.size());
        p->pollSlot = slot;
        pollSet[slot].fd = fd;
        pollSet[slot].events = events;
        pollSet[slot].revents = 0;
    }
    if ((events & READ_EVENTS) && holdsInput(p)) bufferedSessions.push_back(p);
}

// Returns the number of runnable sessions. A session nobody touched since
// the last look stays as it was: the kernel watches it for its state's
// events and its connection holds nothing unread.
int buildPollSet(IPC* listener) {
    bool kernelSet = epollAvailable();
    LoopLists& l = lists();
    building = true;
    // Sessions that had something to do in the last pass are looked at again.
    for (Process* p : l.work) {
        if (!p) continue;
        p->pollSlot = SLOT_HANDLED;
        touch(p);
    }
    l.work.clear();
    for (int slot = 1; slot < pollCount; ++slot) {
        pollSet[slot].fd = -1;
        pollSet[slot].revents = 0;
    }
    if (lookAtEverySession || !kernelSet) {
        for (Process* p = procs.first; p; p = p->next) touch(p);
    }
    lookAtEverySession = false;

    pollCount = 1;
    int listenFd = listener->sd();
    pollSet[0].fd = listenFd >= 0 && listenFd < POLL_SET_SIZE ? listenFd : -1;
    pollSet[0].events = READ_EVENTS;
    pollSet[0].revents = 0;
    if (pollSet[0].fd >= 0 && kernelSet)
        watch(listenerWatch.fd, listenerWatch.stream, listenerWatch.events, pollSet[0].fd, listener, READ_EVENTS);
    slotOwners.clear();
    bufferedSessions.clear();
    runnableSessions.clear();
    // In list order, so the poll set of plain poll() is; a kill may touch
    // more sessions (lock waiters it wakes), looked at in this walk too.
    std::vector<Process*>& touched = l.touched;
    touched.erase(std::remove(touched.begin(), touched.end(), nullptr), touched.end());
    std::sort(touched.begin(), touched.end(),
              [](const Process* a, const Process* b) { return a->listOrder < b->listOrder; });
    for (size_t i = 0; i < touched.size(); ++i) touched[i]->loopIndex = static_cast<int32_t>(i);
    for (size_t i = 0; i < touched.size(); ++i)
        if (Process* p = touched[i]) lookAt(p, kernelSet);
    if (kernelSet)
        pollCount = 1;
    else
        pollCount = static_cast<int>(slotOwners.size()) + 1;
    // Runnable ones are gathered after the walk: a kill in it may have woken
    // a lock waiter that the walk had already passed.
    for (Process* p : touched) {
        if (!p) continue;
        p->loopIndex = -1;
        if (p->state == PROC_RUNNING) runnableSessions.push_back(p);
    }
    touched.clear();
    for (Process* p : unwatched) touch(p);
    unwatched.clear();
    building = false;
    return static_cast<int>(runnableSessions.size());
}

// Buffered sessions the poll did not report: work the count does not hold yet.
int bufferedWithoutEvents() {
    int n = 0;
    for (Process* p : bufferedSessions)
        if (eventsOf(p) == 0) ++n;
    return n;
}

// The sessions of the pass that have an event, buffered input or are
// runnable, in list order.
void collectWork() {
    std::vector<Process*>& work = lists().work;
    work.clear();
    for (size_t i = 0; i < slotOwners.size(); ++i)
        if (slotOwners[i] && pollSet[i + 1].revents) work.push_back(slotOwners[i]);
    work.insert(work.end(), bufferedSessions.begin(), bufferedSessions.end());
    for (Process* p : runnableSessions)
        if (p->state == PROC_RUNNING) work.push_back(p);
    std::sort(work.begin(), work.end(), [](const Process* a, const Process* b) { return a->listOrder < b->listOrder; });
    work.erase(std::unique(work.begin(), work.end()), work.end());
    bufferedSessions.clear();
    runnableSessions.clear();
}

void dropBrokenDescriptors() {
    lookAtEverySession = true;
    for (Process* p = procs.first; p; p = p->next) {
        if (p->descriptorsValid()) continue;
        p->stream.reset();
        if (p->connId == -1)
            p->state = PROC_HALTED;
        else
            p->setReconnectState("invalid IPC descriptor(s)");
    }
}

// One descriptor held back, so that a connection can still be taken off the
// listener and closed when the process has no other left: else the listener
// stays readable and the loop spins on it.
int spareDescriptor = -1;
void reserveSpareDescriptor() {
    if (spareDescriptor < 0) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void refuseForWantOfDescriptors(IPC* listener) {
    if (spareDescriptor >= 0) {
        close(spareDescriptor);
        spareDescriptor = -1;
    }
    ipcRefuseConnection(listener);
    reserveSpareDescriptor();
}

// Accept failures are written once while they go on, not once per pass: a
// flood past the descriptor limit would fill the disk with them.
bool acceptFailing = false;
std::string lastAcceptFailure;

void acceptConnection(IPC* listener) {
    log().writeLn(3, "Attempting to accept new connection");
    reserveSpareDescriptor();
    if (const char* err = ipcAccept(listener)) {
        // A peer refused in its TLS handshake is that peer's failure and is
        // always logged; only a failing accept call is logged once per run.
        const bool acceptCallFailed = listener->acceptError != 0;
        if (!acceptCallFailed || !acceptFailing || lastAcceptFailure != err) {
            std::string peer = listener->name ? listener->name : "";
            std::string desc = listener->sock ? listener->sock->getTextualDescription() : "";
            log().writeLn(Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", err, peer.c_str(),
                          desc.c_str());
        }
        if (!acceptCallFailed) return;
        lastAcceptFailure = err;
        acceptFailing = true;
        if (listener->acceptError == EMFILE || listener->acceptError == ENFILE) refuseForWantOfDescriptors(listener);
        return;
    }
    acceptFailing = false;
    IPC* client = ipcGetServerClient(listener);
    if (!client) return;
    // The server never waits in a send: the loop sends what the socket did
    // not take when it has room.
    client->setSendsWithoutWaiting(true);
    int fd = ipcGetSocket(client);
    if (fd < 0 || fd >= POLL_SET_SIZE) {
        // The poll set cannot hold it: refuse at once rather than never serve it.
        log().writeLn(Logger::LogAlways, "Closing accepted connection: descriptor %d is beyond the poll set", fd);
        ipcDelete(client);
        return;
    }
    Process* p = newProcess(client);
    if (client->handshakeInProgress()) {
        // The handshake goes on as the session's state; its time-out bounds all of it.
        p->handshakeDeadlineMs = steadyMs() + handshakeTimeoutMs;
        handshaking.push_back(p);
        p->state = PROC_HANDSHAKE;
    } else {
        handshakeDone(p);
    }
    log().writeLn(Logger::LogMinimal, "Successfully accepted %s", p->getLogDescription().c_str());
}

// A session-ending result: shut the sending side and wait for the client to
// close, or end the session at once when that cannot be done. Answers
// whether the session was killed.
bool endSession(Process* p) {
    // Ended whatever the peer does with its side: what it held goes now.
    p->releaseHoldings();
    if (p->state != PROC_SHUTDOWN && keepsOutput(p)) {
        // The ending reply is still on its way: the sending side is shut
        // once the loop has sent it.
        p->state = PROC_SHUTDOWN;
        return false;
    }
    if (p->state != PROC_SHUTDOWN && p->stream && p->stream->shutdownSocket(1)) {
        p->state = PROC_SHUTDOWN;
        if (!p->stream->isAccepted()) log().writeLn(Logger::LogAlways, "Shutdown IPC should be accepted");
        return false;
    }
    killSession(p);
    return true;
}

// A session shutting down that got more input is ended. What the peer sent
// is read and dropped first (1 MB at most), so the close is an orderly one
// and what the kernel still holds of the ending reply reaches the peer: a
// close with unread input resets the connection and drops it.
void dropUnreadInput(const Process* p) {
    // Through the socket, so that TLS reads what it holds and the peer's
    // close notification.
    ISocket* socket = p->stream ? p->stream->activeSocket() : nullptr;
    if (!socket || socket->getRawSocket() < 0) return;
    char sink[16384];
    for (int pieces = 0; pieces < 64; ++pieces) {
        int error = 0;
        if (socket->recv(sink, sizeof sink, error, 0) <= 0) return;
    }
}

// A reply went out whole: the session waits for input without another pass.
// One whose connection kept output waits until the loop has sent it, and
// sessions that resume work wait for the next pass, so one session cannot
// keep the others from being polled.
void settleOutput(Process* p) {
    if (p->state != PROC_WAIT_OUTPUT || p->deferredOp == DEFERRED_SECURITY_WAIT ||
        (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead))
        return;
    if (sessionDescriptor(p) >= 0 && !keepsOutput(p)) p->state = PROC_WAIT_INPUT;
}

// A session shutting down whose ending reply has gone out whole: its
// sending side is shut now, or it ends when that fails.
void finishShutdown(Process* p) {
    if (p->state != PROC_SHUTDOWN || keepsOutput(p)) return;
    if (!p->stream || !p->stream->shutdownSocket(1)) p->state = PROC_HALTED;
}

// One walk over the work list; answers whether any session was handled.
bool serveWalk() {
    bool handled = false;
    for (Process*& p : lists().work) {
        if (runnable_procs <= 0) break;
        if (!p) continue;
        short events = eventsOf(p);
        if (p->state == PROC_SHUTDOWN && !keepsOutput(p) && readable(p, events)) {
            consumeEvents(p);
            dropUnreadInput(p);
            p->state = PROC_HALTED;
            killSession(p);
            p = nullptr;
        } else if (p->state == PROC_HANDSHAKE && events) {
            consumeEvents(p);
            p->pollSlot = SLOT_HANDLED;
            advanceHandshake(p);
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

// A send that failed keeps its lock's notice and those after it for the next pass.
void sendLockAvailableNotices() { LockIndex::sendAllLockAvailableMessages(); }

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

}  // namespace

void sessionStateChanged(Process* p) { touch(p); }

void sessionGone(Process* p) {
    LoopLists& l = lists();
    size_t at = static_cast<size_t>(p->loopIndex);
    if (p->loopIndex >= 0 && at < l.touched.size() && l.touched[at] == p) l.touched[at] = nullptr;
    p->loopIndex = -1;
    for (Process*& q : l.work)
        if (q == p) q = nullptr;
    for (Process*& q : slotOwners)
        if (q == p) q = nullptr;
    for (std::vector<Process*>* list : {&bufferedSessions, &runnableSessions, &unwatched, &handshaking})
        list->erase(std::remove(list->begin(), list->end(), p), list->end());
    forgetWatcher(p);
}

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
    db_commit_housekeeping();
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
    // An accept never waits, even for a peer that went away after the poll.
    if (int fd = listener->sd(); fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    reserveSpareDescriptor();
    for (;;) {
        if (shutdownserver) {
            sendKeptRepliesBeforeExit();
            return 0;
        }
        if (ServerSecurity::ServerSecurityManager::isServerSecurityEnabled()) {
            ServerSecurity::ServerSecurityManager& security = ServerSecurity::ServerSecurityManager::getInstance();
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
            bool busy = runnable > 0 || !bufferedSessions.empty();
            int waitMs = HOUSEKEEPING_SECONDS * 1000;
            const int handshakeDue = expireHandshakes();
            if (handshakeDue >= 0 && handshakeDue < waitMs) waitMs = handshakeDue;
            ready = waitForEvents(busy ? 0 : waitMs);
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
        collectWork();
        if (children_exited > 0) server_child_cleanup();
        serverFlushChildDiagnostics();
        if (runnable_procs <= 0) continue;

        if (got_io) {
            if (pollSet[0].revents & FAILURE_EVENTS) {
                shutdownserver = 1;
                sendKeptRepliesBeforeExit();
                return 1;
            }
            std::vector<Process*>& work = lists().work;
            bool passDone = false;
            for (Process*& p : work) {
                if (passDone) break;
                if (!p) continue;
                if (p->state != PROC_WAIT_INPUT && p->state != PROC_WAIT_OUTPUT && p->state != PROC_SHUTDOWN &&
                    p->state != PROC_WAIT_LOCK && p->state != PROC_WAIT_CHILD)
                    continue;
                if (!(eventsOf(p) & FAILURE_EVENTS)) continue;
                log().writeLn(Logger::LogAlways, "process %d exiting on exception", p->connId);
                consumeEvents(p);
                p->pollSlot = SLOT_HANDLED;
                if (p->state == PROC_WAIT_LOCK || p->state == PROC_WAIT_CHILD) {
                    // Watched only for its kept output; the wait goes on.
                    p->connectionBroken("socket exception");
                } else if (p->state == PROC_SHUTDOWN) {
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
                if (!p || !(eventsOf(p) & WRITE_EVENTS)) continue;
                if (p->state == PROC_HANDSHAKE) continue;  // the handshake's own step, in the serve walk
                if (p->state != PROC_WAIT_OUTPUT) {
                    // Room for output kept while the session waits for
                    // something else; its other events are the serve walk's.
                    struct pollfd* e = entryOf(p);
                    e->revents = static_cast<short>(e->revents & ~WRITE_EVENTS);
                    if (sendKeptOutput(p)) finishShutdown(p);
                    if ((e->revents & (READ_EVENTS | FAILURE_EVENTS)) || holdsInput(p)) continue;
                    if (--runnable_procs <= 0) break;
                    continue;
                }
                consumeEvents(p);
                p->pollSlot = SLOT_HANDLED;
                if (!sendKeptOutput(p) || keepsOutput(p)) {
                    if (--runnable_procs <= 0) break;
                    continue;
                }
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
        while (runnable_procs > 0 && serveWalk()) {}
    }
}

}  // namespace OrvexdProtocol
