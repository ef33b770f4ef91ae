// The poll loop's readiness back-end. Readiness comes from an epoll set, so a
// pass costs the kernel nothing for the sessions that have nothing to say,
// and the loop itself looks only at the sessions that changed; plain poll()
// over every session serves when no epoll set can be made.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <signal.h>

#include "general/net/ipc.h"
#include "server/core/children.h"
#include "server/core/loop_state.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT && EPOLLRDNORM == POLLRDNORM &&
                  EPOLLRDBAND == POLLRDBAND && EPOLLWRNORM == POLLWRNORM && EPOLLWRBAND == POLLWRBAND &&
                  EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll and poll event bits differ");

bool epollAvailable(PollLoop& loop) {
    if (loop.epollFd == -2) {
        loop.epollFd = epoll_create1(EPOLL_CLOEXEC);
        ipcSetDisconnectObserver(socketDropped);
        for (struct pollfd& entry : loop.pollSet) {
            entry.fd = -1;
            entry.revents = 0;
        }
    }
    return loop.epollFd >= 0;
}

bool watch(PollLoop& loop, int32_t& watchedFd, const IPC*& watchedStream, int16_t& watchedEvents, int fd,
           const IPC* stream, short events) {
    if (watchedFd == fd && watchedStream == stream && watchedEvents == events) return true;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = static_cast<uint16_t>(events);
    ev.data.fd = fd;
    bool same = watchedFd == fd && watchedStream == stream;
    int rc = epoll_ctl(loop.epollFd, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // The descriptor may be watched already for a session it came from, or
    // gone from the set when its old connection closed.
    if (rc != 0 && errno == EEXIST)
        rc = epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, fd, &ev);
    else if (rc != 0 && errno == ENOENT)
        rc = epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &ev);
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

void forgetWatcher(PollLoop& loop, Process* p) {
    if (p->watchedFd >= 0 && p->watchedFd < POLL_SET_SIZE && loop.watcherOf[p->watchedFd] == p)
        loop.watcherOf[p->watchedFd] = nullptr;
}

void unwatch(PollLoop& loop, Process* p, int fd) {
    if (p->watchedFd < 0) return;
    // Only a descriptor that is still this session's own.
    if (fd == p->watchedFd && p->stream.get() == p->watchedStream && loop.epollFd >= 0)
        epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    forgetWatcher(loop, p);
    p->watchedFd = -1;
    p->watchedStream = nullptr;
    p->watchedEvents = 0;
}

// SIGCHLD gets through only inside the wait, so a child that ends after the
// loop looked at children_exited ends the wait (EINTR) at once instead of
// being seen only when the wait times out.
int waitForEvents(PollLoop& loop, int timeoutMs) {
    sigset_t childSignal, outside;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, &outside);
    sigset_t inside = outside;
    sigdelset(&inside, SIGCHLD);
    if (children_exited > 0) timeoutMs = 0;
    int n;
    if (loop.epollFd < 0) {
        struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        n = ppoll(loop.pollSet, static_cast<nfds_t>(loop.pollCount), timeoutMs < 0 ? nullptr : &timeout, &inside);
    } else {
        const int capacity = static_cast<int>(sizeof loop.readyEvents / sizeof loop.readyEvents[0]);
        n = epoll_pwait(loop.epollFd, loop.readyEvents, capacity, timeoutMs, &inside);
    }
    const int waitError = errno;
    pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    errno = waitError;
    if (loop.epollFd < 0 || n <= 0) return n;
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        int fd = loop.readyEvents[i].data.fd;
        short revents = static_cast<short>(loop.readyEvents[i].events & 0xffff);
        if (fd >= 0 && fd == loop.pollSet[0].fd) {
            loop.pollSet[0].revents = revents;
            ++ready;
            continue;
        }
        Process* p = fd >= 0 && fd < POLL_SET_SIZE ? loop.watcherOf[fd] : nullptr;
        if (!p || p->watchedFd != fd || p->pollSlot != SLOT_POLLED) {
            // Not waited for in this pass: stop watching it.
            epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        int slot = loop.pollCount++;
        loop.pollSet[slot].fd = fd;
        loop.pollSet[slot].events = p->watchedEvents;
        loop.pollSet[slot].revents = revents;
        p->pollSlot = slot;
        loop.slotOwners.push_back(p);
        ++ready;
    }
    return ready;
}

}  // namespace OrvexdProtocol
