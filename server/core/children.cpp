// Child processes: start, SIGCHLD reaping of the table's own pids, and the
// completion step the loop runs for one ended child at a time.
#include "server/core/children.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "general/runtime/debug_log.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

ChildRecord* children[MAX_CHILDREN];
volatile int32_t children_exited = 0;
volatile int32_t defer_signal = -1;
volatile int signal_pending = 0;

namespace {

using Debug::Logger;

const char Error_Fork_failed[] = "Fork failed";
const char Error_Too_many_processes[] = "Too many processes";

bool handlerInstalled = false;
uint64_t lastJob = 0;
// The loop's thread, which owns the table; set before the handler is.
pthread_t loopThread;
// A waitpid failure seen inside the handler, written later by the loop.
volatile sig_atomic_t handlerWaitError = 0;

Logger& log() { return Logger::getLogger(); }

struct SavedInterrupts {
    struct sigaction intAction;
    struct sigaction quitAction;
};

void ignoreInterrupts(SavedInterrupts& saved) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved.intAction);
    sigaction(SIGQUIT, &ignore, &saved.quitAction);
}

void restoreInterrupts(const SavedInterrupts& saved) {
    sigaction(SIGINT, &saved.intAction, nullptr);
    sigaction(SIGQUIT, &saved.quitAction, nullptr);
}

// In the child: default dispositions, unless they were ignored before.
void defaultInterrupts(const SavedInterrupts& saved) {
    if (saved.intAction.sa_handler != SIG_IGN) signal(SIGINT, SIG_DFL);
    if (saved.quitAction.sa_handler != SIG_IGN) signal(SIGQUIT, SIG_DFL);
}

void enterRegistration() { defer_signal = defer_signal < 0 ? 1 : defer_signal + 1; }

// A SIGCHLD that came while registering is replayed now.
void leaveRegistration() {
    int was = defer_signal;
    defer_signal = was - 1;
    if (was == 1 && signal_pending) {
        int sig = signal_pending;
        signal_pending = 0;
        raise(sig);
    }
}

void registerChild(pid_t pid, Process* p, ChildCallback callback, cb_param_t* param, uint64_t job) {
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        ChildRecord* r = children[i];
        if (r && r->pid == pid) {
            r->proc = p;
            r->param = param;
            r->callback = callback;
            r->job = job;
            log().writeLn(20, "found child during 'Register child' for pid %d at index %d", static_cast<int>(pid), i);
            ++children_exited;
            return;
        }
    }
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        if (children[i]) continue;
        ChildRecord* r = new ChildRecord;
        r->pid = pid;
        r->proc = p;
        r->param = param;
        r->callback = callback;
        r->job = job;
        children[i] = r;
        log().writeLn(20, "Register child for pid %d, index %d", static_cast<int>(pid), i);
        return;
    }
}

// Marks every descriptor from first on close-on-exec, so the exec drops them
// while a failed exec can still write its line to the debug log.
void closeOnExecFrom(int first) {
    if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit;
    rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// In the child, before the exec: only system calls, nothing that allocates.
bool prepareChild(const ChildCommand& command) {
    if (!command.workingDirectory.empty() && chdir(command.workingDirectory.c_str()) != 0) return false;
    int keep = 2;
    if (command.handOver >= 0) {
        if (command.handOver != 3 && dup2(command.handOver, 3) < 0) return false;
        int flags = fcntl(3, F_GETFD);
        if (flags < 0 || fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
        keep = 3;
    }
    closeOnExecFrom(keep + 1);
    return true;
}

[[noreturn]] void runCommand(const ChildCommand& command, char* const* argv) {
    if (!prepareChild(command)) _exit(127);
    if (!command.program.empty() && command.program[0] == '/') execvp(argv[0], argv);
    std::string line;
    for (size_t i = 0; i < command.args.size(); ++i) {
        if (i > 0) line += ' ';
        line += command.args[i];
    }
    log().writeLn(Logger::LogAlways, "(child process) Failed to execute (%s %s)", command.program.c_str(),
                  line.c_str());
    _exit(127);
}

// Whether the completion may still change the session: it waits for this
// child and nothing else has answered it meanwhile.
bool sessionWaits(const Process* p, const ChildRecord* r) {
    return p && p->state == PROC_WAIT_CHILD && p->deferredOp == DEFERRED_CHILD && p->deferred.childJob == r->job &&
           (p->deferred.childStatus == CHILD_WAITING || p->deferred.childStatus == CHILD_END_SESSION);
}

void completeRecord(ChildRecord* r) {
    Process* p = r->proc;
    bool waits = sessionWaits(p, r);
    if (r->callback) {
        const char* err = r->callback(r->param, r->status);
        if (!p) log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 0");
        if (err && waits) {
            if (p->deferred.childStatus == CHILD_END_SESSION)
                p->state = PROC_HALTED;
            else if (p->heldReply)
                p->heldReply = serverBadPacket(p->heldReply, err);
        }
    } else if (WIFEXITED(r->status) && WEXITSTATUS(r->status) != 0) {
        if (!p) log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 1");
        if (waits && p->heldReply) p->heldReply = serverBadPacket(p->heldReply, std::strerror(WEXITSTATUS(r->status)));
    }
    if (!p) {
        log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 2");
        return;
    }
    if (!waits) return;
    if (p->deferred.childStatus == CHILD_END_SESSION) {
        p->state = PROC_HALTED;
    } else {
        p->deferred.childStatus = CHILD_FINISHED;
        p->state = PROC_RUNNING;
        ++runnable_procs;
    }
}

}  // namespace

void zyl_signal(int sig, void (*handler)(int)) {
    (void)sig;
    if (handlerInstalled) return;
    loopThread = pthread_self();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    action.sa_flags = 0;  // no restart: the loop and the wrappers retry
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
        log().writeLn(Logger::LogAlways, "Fatal error: unable to set signal handler");
        return;
    }
    handlerInstalled = true;
}

void server_child_handle(int sig) {
    int savedErrno = errno;
    // The kernel may pick any thread that takes the signal (one of a
    // library's, say): only the loop's may touch the table, and only there
    // does the signal end the loop's wait.
    if (handlerInstalled && !pthread_equal(pthread_self(), loopThread)) {
        pthread_kill(loopThread, SIGCHLD);
        errno = savedErrno;
        return;
    }
    if (defer_signal != 0) {
        signal_pending = sig ? sig : SIGCHLD;
        errno = savedErrno;
        return;
    }
    // Only our own children: anyone else's exit is not ours to collect.
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        ChildRecord* r = children[i];
        if (!r || r->exited) continue;
        int status = 0;
        pid_t got;
        do got = waitpid(r->pid, &status, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == r->pid) {
            r->status = status;
            r->exited = 1;
            ++children_exited;
        } else if (got < 0 && errno != ECHILD) {
            handlerWaitError = errno;
        }
    }
    errno = savedErrno;
}

void serverFlushChildDiagnostics() {
    if (int err = handlerWaitError) {
        handlerWaitError = 0;
        log().writeLn(20, "Signal handler: error %s (%d) in waitpid()", std::strerror(err), err);
    }
}

const char* serverExecute(Process* p, ChildCallback callback, cb_param_t* param, ChildFunction fn, void* arg,
                          const ChildCommand* command) {
    if (!fn && !command) {
        log().writeLn(5, "No action to execute, returning");
        return nullptr;
    }
    bool freeSlot = false;
    for (int i = 0; i < MAX_CHILDREN && !freeSlot; ++i) freeSlot = children[i] == nullptr;
    if (!freeSlot) return Error_Too_many_processes;

    zyl_signal(SIGCHLD, server_child_handle);

    // The argument vector is built before the fork: the child only execs.
    std::vector<char*> argv;
    if (command) {
        argv.push_back(const_cast<char*>(command->program.c_str()));
        for (size_t i = 0; i < command->args.size(); ++i) argv.push_back(const_cast<char*>(command->args[i].c_str()));
        argv.push_back(nullptr);
    }

    SavedInterrupts saved;
    ignoreInterrupts(saved);
    enterRegistration();
    pid_t pid = fork();
    if (pid != 0 && command && command->handOver >= 0) close(command->handOver);
    if (pid < 0) {
        int err = errno;
        restoreInterrupts(saved);
        log().writeLn(Logger::LogAlways, "Unable to fork(): %s", std::strerror(err));
        leaveRegistration();
        return Error_Fork_failed;
    }
    if (pid == 0) {
        defaultInterrupts(saved);
        if (command) runCommand(*command, argv.data());
        errno = 0;
        fn(arg);
        _exit(errno & 0xff);
    }
    uint64_t job = ++lastJob;
    registerChild(pid, p, callback, param, job);
    if (p) p->deferred.childJob = job;
    leaveRegistration();
    restoreInterrupts(saved);
    return nullptr;
}

const char* serverFork(Process* p, ChildCallback callback, cb_param_t* param, ChildFunction fn, void* arg) {
    return serverExecute(p, callback, param, fn, arg, nullptr);
}

const char* serverSystem(const ChildCommand& command, Process* p, cb_param_t* param, ChildCallback callback) {
    return serverExecute(p, callback, param, nullptr, nullptr, &command);
}

void server_child_cleanup() {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &previous);
    int slot = -1;
    for (int i = 0; i < MAX_CHILDREN && slot < 0; ++i)
        if (children[i] && children[i]->exited) slot = i;
    if (slot < 0) {
        // The count ran ahead of the table; never spin on it.
        children_exited = 0;
    } else {
        ChildRecord* r = children[slot];
        try {
            completeRecord(r);
        } catch (...) {
            log().writeLn(20, "Uncaught exception in server_child_cleanup()");
        }
        // Freed even after an exception, or the loop would meet it again.
        children[slot] = nullptr;
        delete r;
        if (children_exited > 0) --children_exited;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void serverForgetChildSession(Process* p) {
    for (ChildRecord* r : children)
        if (r && r->proc == p) r->proc = nullptr;
}

bool childStartedFor(const Process* p) {
    for (ChildRecord* record : children)
        if (record && record->proc == p && record->pid > 0) return true;
    return false;
}

dbp_packet* serverBadPacket(dbp_packet* reply, const char* text) {
    char cls = reply ? reply->replyClass : 'A';
    char type = reply ? reply->replyType : 'F';
    dbp_destroyPacket(reply);
    return dbp_errorPacket(cls, type, text);
}

}  // namespace OrvexdProtocol
