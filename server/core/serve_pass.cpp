// One pass of the poll loop: the build that decides what to wait for on each
// session that changed, the accept with its spare descriptor, and the walks
// that serve the sessions the poll reported: failures, the listener, room for
// kept output, then readable and runnable sessions round-robin.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "general/net/ipc.h"
#include "general/runtime/debug_log.h"
#include "server/core/loop_state.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

// The poll entry of the session this pass, or null; a connection that moved
// to another session since the poll set was built does not count.
struct pollfd* entryOf(PollLoop& loop, const Process* p) {
    int slot = p->pollSlot;
    if (slot <= 0 || slot >= loop.pollCount) return nullptr;
    if (loop.pollSet[slot].fd != sessionDescriptor(p)) return nullptr;
    return &loop.pollSet[slot];
}

short eventsOf(PollLoop& loop, const Process* p) {
    struct pollfd* e = entryOf(loop, p);
    return e ? e->revents : 0;
}

// An event is used once: a session met again in the same pass must not
// act on it twice.
void consumeEvents(PollLoop& loop, const Process* p) {
    if (struct pollfd* e = entryOf(loop, p)) e->revents = 0;
}

// A session waiting for input whose connection already holds bytes that the
// reader has not looked at, in its read-ahead buffer or decrypted inside
// TLS: a packet may be there though the socket is quiet.
bool holdsInput(const Process* p) {
    return p->stream && (p->stream->hasUnreadInput() || p->stream->socketHoldsInput());
}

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

// What the loop waits for on a session looked at in the build: nothing,
// the events of its state in the kernel's set (or in the poll set), or a
// kill when it halted.
void lookAt(PollLoop& loop, Process* p, bool kernelSet) {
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
    case PROC_HALTED: killSession(loop, p); return;
    case PROC_WAIT_LOCK:
    case PROC_WAIT_CHILD:
        events = keptOutput;
        onlyForOutput = true;
        break;
    default: break;
    }
    if (!events) {
        if (p->watchedFd >= 0) unwatch(loop, p, sessionDescriptor(p));
        return;
    }
    int fd = sessionDescriptor(p);
    bool room = kernelSet || static_cast<int>(loop.slotOwners.size()) + 1 < POLL_SET_SIZE;
    if (onlyForOutput && (fd < 0 || fd >= POLL_SET_SIZE || !room)) {
        // Its wait is not on the connection: the output waits with it.
        unwatch(loop, p, fd);
        return;
    }
    if (fd < 0 || fd >= POLL_SET_SIZE || !room) {
        log().writeLn(Logger::LogAlways, "Attempt to select on unconnected proc %s", p->getLogDescription().c_str());
        unwatch(loop, p, fd);
        p->setReconnectState("Attempt to select on unconnected process.");
        return;
    }
    if (kernelSet) {
        if (!watch(loop, p->watchedFd, p->watchedStream, p->watchedEvents, fd, p->stream.get(), events)) {
            forgetWatcher(loop, p);
            log().writeLn(Logger::LogAlways, "Cannot watch descriptor %d: %s", fd, std::strerror(errno));
            loop.unwatched.push_back(p);
            return;
        }
        loop.watcherOf[fd] = p;
        p->pollSlot = SLOT_POLLED;
    } else {
        loop.slotOwners.push_back(p);
        int slot = static_cast<int>(loop.slotOwners.size());
        p->pollSlot = slot;
        loop.pollSet[slot].fd = fd;
        loop.pollSet[slot].events = events;
        loop.pollSet[slot].revents = 0;
    }
    if ((events & READ_EVENTS) && holdsInput(p)) loop.bufferedSessions.push_back(p);
}

void refuseForWantOfDescriptors(PollLoop& loop, IPC* listener) {
    if (loop.spareDescriptor >= 0) {
        close(loop.spareDescriptor);
        loop.spareDescriptor = -1;
    }
    ipcRefuseConnection(listener);
    reserveSpareDescriptor(loop);
}

void acceptConnection(PollLoop& loop, IPC* listener) {
    log().writeLn(3, "Attempting to accept new connection");
    reserveSpareDescriptor(loop);
    if (const char* err = ipcAccept(listener)) {
        // A peer refused in its TLS handshake is that peer's failure and is
        // always logged; only a failing accept call is logged once per run.
        const bool acceptCallFailed = listener->acceptError != 0;
        if (!acceptCallFailed || !loop.acceptFailing || loop.lastAcceptFailure != err) {
            std::string peer = listener->name ? listener->name : "";
            std::string desc = listener->sock ? listener->sock->getTextualDescription() : "";
            log().writeLn(Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", err, peer.c_str(),
                          desc.c_str());
        }
        if (!acceptCallFailed) return;
        loop.lastAcceptFailure = err;
        loop.acceptFailing = true;
        if (listener->acceptError == EMFILE || listener->acceptError == ENFILE)
            refuseForWantOfDescriptors(loop, listener);
        return;
    }
    loop.acceptFailing = false;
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
    startHandshake(loop, p);
    log().writeLn(Logger::LogMinimal, "Successfully accepted %s", p->getLogDescription().c_str());
}

// A session-ending result: shut the sending side and wait for the client to
// close, or end the session at once when that cannot be done. Answers
// whether the session was killed.
bool endSession(PollLoop& loop, Process* p) {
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
    killSession(loop, p);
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

}  // namespace

void touch(PollLoop& loop, Process* p) {
    if (p->loopIndex >= 0) return;
    p->loopIndex = static_cast<int32_t>(loop.touched.size());
    loop.touched.push_back(p);
}

int sessionDescriptor(const Process* p) { return p->stream ? ipcGetSocket(p->stream.get()) : -1; }

// Output that the connection could not send at once is still waiting.
bool keepsOutput(const Process* p) { return p->stream && p->stream->hasPendingOutput(); }

void killSession(PollLoop& loop, Process* p) {
    // Out of the kernel's set while the descriptor is still the session's:
    // a copy of it held by a child must not keep reporting it.
    unwatch(loop, p, sessionDescriptor(p));
    KillProcess(p);
}

// A session nobody touched since the last look stays as it was: the kernel
// watches it for its state's events and its connection holds nothing unread.
int buildPollSet(PollLoop& loop, IPC* listener) {
    bool kernelSet = epollAvailable(loop);
    loop.building = true;
    // Sessions that had something to do in the last pass are looked at again.
    for (Process* p : loop.work) {
        if (!p) continue;
        p->pollSlot = SLOT_HANDLED;
        touch(loop, p);
    }
    loop.work.clear();
    for (int slot = 1; slot < loop.pollCount; ++slot) {
        loop.pollSet[slot].fd = -1;
        loop.pollSet[slot].revents = 0;
    }
    if (loop.lookAtEverySession || !kernelSet) {
        for (Process* p = procs.first; p; p = p->next) touch(loop, p);
    }
    loop.lookAtEverySession = false;

    loop.pollCount = 1;
    int listenFd = listener->sd();
    struct pollfd& listening = loop.pollSet[0];
    listening.fd = listenFd >= 0 && listenFd < POLL_SET_SIZE ? listenFd : -1;
    listening.events = READ_EVENTS;
    listening.revents = 0;
    if (listening.fd >= 0 && kernelSet) {
        Watch& w = loop.listenerWatch;
        watch(loop, w.fd, w.stream, w.events, listening.fd, listener, READ_EVENTS);
    }
    loop.slotOwners.clear();
    loop.bufferedSessions.clear();
    loop.runnableSessions.clear();
    // In list order, so the poll set of plain poll() is; a kill may touch
    // more sessions (lock waiters it wakes), looked at in this walk too.
    std::vector<Process*>& touched = loop.touched;
    touched.erase(std::remove(touched.begin(), touched.end(), nullptr), touched.end());
    std::sort(touched.begin(), touched.end(),
              [](const Process* a, const Process* b) { return a->listOrder < b->listOrder; });
    for (size_t i = 0; i < touched.size(); ++i) touched[i]->loopIndex = static_cast<int32_t>(i);
    for (size_t i = 0; i < touched.size(); ++i)
        if (Process* p = touched[i]) lookAt(loop, p, kernelSet);
    if (kernelSet)
        loop.pollCount = 1;
    else
        loop.pollCount = static_cast<int>(loop.slotOwners.size()) + 1;
    // Runnable ones are gathered after the walk: a kill in it may have woken
    // a lock waiter that the walk had already passed.
    for (Process* p : touched) {
        if (!p) continue;
        p->loopIndex = -1;
        if (p->state == PROC_RUNNING) loop.runnableSessions.push_back(p);
    }
    touched.clear();
    for (Process* p : loop.unwatched) touch(loop, p);
    loop.unwatched.clear();
    loop.building = false;
    return static_cast<int>(loop.runnableSessions.size());
}

int bufferedWithoutEvents(PollLoop& loop) {
    int n = 0;
    for (Process* p : loop.bufferedSessions)
        if (eventsOf(loop, p) == 0) ++n;
    return n;
}

// The sessions of the pass that have an event, buffered input or are
// runnable, in list order.
void collectWork(PollLoop& loop) {
    std::vector<Process*>& work = loop.work;
    work.clear();
    for (size_t i = 0; i < loop.slotOwners.size(); ++i)
        if (loop.slotOwners[i] && loop.pollSet[i + 1].revents) work.push_back(loop.slotOwners[i]);
    work.insert(work.end(), loop.bufferedSessions.begin(), loop.bufferedSessions.end());
    for (Process* p : loop.runnableSessions)
        if (p->state == PROC_RUNNING) work.push_back(p);
    std::sort(work.begin(), work.end(), [](const Process* a, const Process* b) { return a->listOrder < b->listOrder; });
    work.erase(std::unique(work.begin(), work.end()), work.end());
    loop.bufferedSessions.clear();
    loop.runnableSessions.clear();
}

void dropBrokenDescriptors(PollLoop& loop) {
    loop.lookAtEverySession = true;
    for (Process* p = procs.first; p; p = p->next) {
        if (p->descriptorsValid()) continue;
        p->stream.reset();
        if (p->connId == -1)
            p->state = PROC_HALTED;
        else
            p->setReconnectState("invalid IPC descriptor(s)");
    }
}

void reserveSpareDescriptor(PollLoop& loop) {
    if (loop.spareDescriptor < 0) loop.spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool serveFailures(PollLoop& loop) {
    for (Process*& p : loop.work) {
        if (!p) continue;
        if (p->state != PROC_WAIT_INPUT && p->state != PROC_WAIT_OUTPUT && p->state != PROC_SHUTDOWN &&
            p->state != PROC_WAIT_LOCK && p->state != PROC_WAIT_CHILD)
            continue;
        if (!(eventsOf(loop, p) & FAILURE_EVENTS)) continue;
        log().writeLn(Logger::LogAlways, "process %d exiting on exception", p->connId);
        consumeEvents(loop, p);
        p->pollSlot = SLOT_HANDLED;
        if (p->state == PROC_WAIT_LOCK || p->state == PROC_WAIT_CHILD) {
            // Watched only for its kept output; the wait goes on.
            p->connectionBroken("socket exception");
        } else if (p->state == PROC_SHUTDOWN) {
            // Its session-ending reply went out: nothing to keep for a reconnect.
            p->state = PROC_HALTED;
            killSession(loop, p);
            p = nullptr;
        } else {
            p->setReconnectState("socket exception");
        }
        if (--runnable_procs <= 0) return false;
    }
    return true;
}

bool serveListener(PollLoop& loop, IPC* listener) {
    if (!(loop.pollSet[0].revents & READ_EVENTS)) return true;
    loop.pollSet[0].revents = 0;
    acceptConnection(loop, listener);
    return --runnable_procs > 0;
}

void serveOutput(PollLoop& loop) {
    for (Process* p : loop.work) {
        if (!p || !(eventsOf(loop, p) & WRITE_EVENTS)) continue;
        if (p->state == PROC_HANDSHAKE) continue;  // the handshake's own step, in the serve walk
        if (p->state != PROC_WAIT_OUTPUT) {
            // Room for output kept while the session waits for something
            // else; its other events are the serve walk's.
            struct pollfd* e = entryOf(loop, p);
            e->revents = static_cast<short>(e->revents & ~WRITE_EVENTS);
            if (sendKeptOutput(p)) finishShutdown(p);
            if ((e->revents & (READ_EVENTS | FAILURE_EVENTS)) || holdsInput(p)) continue;
            if (--runnable_procs <= 0) break;
            continue;
        }
        consumeEvents(loop, p);
        p->pollSlot = SLOT_HANDLED;
        if (!sendKeptOutput(p) || keepsOutput(p)) {
            if (--runnable_procs <= 0) break;
            continue;
        }
        bool resume =
            p->deferredOp == DEFERRED_SECURITY_WAIT || (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead);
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

bool serveWalk(PollLoop& loop) {
    bool handled = false;
    for (Process*& p : loop.work) {
        if (runnable_procs <= 0) break;
        if (!p) continue;
        short events = eventsOf(loop, p);
        if (p->state == PROC_SHUTDOWN && !keepsOutput(p) && readable(p, events)) {
            consumeEvents(loop, p);
            dropUnreadInput(p);
            p->state = PROC_HALTED;
            killSession(loop, p);
            p = nullptr;
        } else if (p->state == PROC_HANDSHAKE && events) {
            consumeEvents(loop, p);
            p->pollSlot = SLOT_HANDLED;
            advanceHandshake(loop, p);
        } else if ((p->state == PROC_WAIT_INPUT && readable(p, events)) || p->state == PROC_RUNNING) {
            consumeEvents(loop, p);
            p->pollSlot = SLOT_HANDLED;
            const char* result = RunProcess(p);
            if (result || p->state == PROC_HALTED) {
                if (endSession(loop, p)) p = nullptr;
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

}  // namespace OrvexdProtocol
