// The poll loop's one state record and what its files share: poll_loop.cpp
// runs the passes and holds the entry points from outside (state changes, a
// session freed, a socket dropped, the exit flush); readiness.cpp is the
// readiness back-end (an epoll set, plain poll() when none can be made);
// serve_pass.cpp builds a pass and serves its sessions; handshakes.cpp
// drives TLS handshakes as a session state; housekeeping.cpp is the 5-second
// work. The record belongs to the loop's thread and outlives
// every session, so a session freed at exit can still tell it.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "general/runtime/server_time.h"
#include "server/core/poll_loop.h"

class IPC;

namespace OrvexdProtocol {

class Process;

constexpr short READ_EVENTS = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr short WRITE_EVENTS = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short FAILURE_EVENTS = POLLERR | POLLNVAL;
constexpr int HOUSEKEEPING_SECONDS = 5;

// Process::pollSlot outside a pass's poll entries: not polled, handled in
// this pass (looked at whole in the next build, its events used up), or
// polled without an entry in this pass (the kernel said nothing of it).
constexpr int32_t SLOT_NONE = -1;
constexpr int32_t SLOT_HANDLED = -2;
constexpr int32_t SLOT_POLLED = -3;

// What the kernel was asked to watch for one descriptor.
struct Watch {
    int32_t fd = -1;
    const IPC* stream = nullptr;
    int16_t events = 0;
};

struct PollLoop {
    // The entries of one pass; never allocated per pass. With an epoll set,
    // entry 0 is the listener and the others are the sessions the kernel
    // reported, in the order it reported them; with plain poll() they are
    // every polled session in list order.
    struct pollfd pollSet[POLL_SET_SIZE] = {};
    int pollCount = 0;
    std::vector<Process*> slotOwners;  // slotOwners[i] owns poll entry i + 1

    // Sessions to look at in the next build (assigned a state, appended,
    // handled in the last pass); Process::loopIndex is a session's place.
    std::vector<Process*> touched;
    // The sessions of this pass that have an event, buffered input or are
    // runnable, in list order: the walks of a pass cost nothing for the
    // others.
    std::vector<Process*> work;
    // Found by the build: polled sessions whose connection holds a packet the
    // reader has not seen (runnable without any word from the socket), and
    // runnable sessions. Used up before anything can free a session.
    std::vector<Process*> bufferedSessions;
    std::vector<Process*> runnableSessions;
    // Sessions the kernel would not watch: tried again in the next build.
    std::vector<Process*> unwatched;
    // Sessions in their TLS handshake, few and short-lived: each pass ends
    // those past their deadline, and the wait lasts no longer than the nearest.
    std::vector<Process*> handshaking;
    bool building = false;
    // A socket went away under a connection the next build would not look
    // at, or the housekeeping may have changed anything: the build looks at
    // every session whole instead of trusting what it saw.
    bool lookAtEverySession = true;

    // The readiness back-end: -2 not tried yet, -1 not available.
    int epollFd = -2;
    struct epoll_event readyEvents[1024] = {};
    // The session the kernel watches each descriptor for; cleared before a
    // session is freed, so an event never leads to a freed one.
    Process* watcherOf[POLL_SET_SIZE] = {};
    Watch listenerWatch;

    // One descriptor held back, so that a connection can still be taken off
    // the listener and closed when the process has no other left: else the
    // listener stays readable and the loop spins on it.
    int spareDescriptor = -1;
    // Accept failures are written once while they go on, not once per pass:
    // a flood past the descriptor limit would fill the disk with them.
    bool acceptFailing = false;
    std::string lastAcceptFailure;
};

// The one record.
PollLoop& pollLoop();

inline int32_t now() { return static_cast<int32_t>(ServerTime::timestamp()); }

// readiness.cpp
bool epollAvailable(PollLoop& loop);
// Makes the kernel watch fd for events; false when it refused.
bool watch(PollLoop& loop, int32_t& watchedFd, const IPC*& watchedStream, int16_t& watchedEvents, int fd,
           const IPC* stream, short events);
void forgetWatcher(PollLoop& loop, Process* p);
void unwatch(PollLoop& loop, Process* p, int fd);
// Waits like poll() over the pass's set; answers the ready count.
int waitForEvents(PollLoop& loop, int timeoutMs);

// serve_pass.cpp
void touch(PollLoop& loop, Process* p);
int sessionDescriptor(const Process* p);
bool keepsOutput(const Process* p);
void killSession(PollLoop& loop, Process* p);
// Returns the number of runnable sessions.
int buildPollSet(PollLoop& loop, IPC* listener);
// Buffered sessions the poll did not report: work the count does not hold yet.
int bufferedWithoutEvents(PollLoop& loop);
void collectWork(PollLoop& loop);
void dropBrokenDescriptors(PollLoop& loop);
void reserveSpareDescriptor(PollLoop& loop);
// The passes over the work of one poll, in this order; the first two answer
// false when the pass's work is used up.
bool serveFailures(PollLoop& loop);
bool serveListener(PollLoop& loop, IPC* listener);
void serveOutput(PollLoop& loop);
// One walk over the work list; answers whether any session was handled.
bool serveWalk(PollLoop& loop);

// handshakes.cpp
// A new session whose TLS handshake is not done goes on in PROC_HANDSHAKE.
void startHandshake(PollLoop& loop, Process* p);
// One step of its handshake, its socket being ready for it.
void advanceHandshake(PollLoop& loop, Process* p);
// Ends the handshakes past their deadline; answers the milliseconds until
// the nearest other one (-1 for none), 0 when one ended (the next pass
// closes it).
int expireHandshakes(PollLoop& loop);

// poll_loop.cpp
// The disconnect observer of the connection layer.
void socketDropped(IPC* ipc);

}  // namespace OrvexdProtocol
