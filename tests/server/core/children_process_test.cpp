// Child processes of sessions: real forks and execs, their completion and
// what it does to the waiting session's held reply and state.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "database/protocol/packet.h"
#include "support/temp_dir.h"
#include "general/runtime/server_time.h"
#include "server/core/children.h"
#include "server/core/poll_loop.h"
#include "server/core/process.h"
#include "support/server_fixture.h"

using namespace OrvexdProtocol;

struct OrvexdProtocol::cb_param_t {
    const char* answer;
    int calls;
};

namespace {

// A session that waits for a child with a held success reply to 'B','Z'.
struct WaitingSession {
    Process* p;
    explicit WaitingSession(int32_t childStatus = CHILD_WAITING) {
        p = newProcess(nullptr);
        p->connId = 3;
        p->state = PROC_WAIT_CHILD;
        p->deferredOp = DEFERRED_CHILD;
        p->deferred.childStatus = childStatus;
        p->heldReply = dbp_returnPacket('A', 'S', 'B', 'Z', 0, 0, 0);
    }
    ~WaitingSession() {
        p->state = PROC_HALTED;
        KillProcess(p);
    }
};

// Waits until the handler has reaped n children (no timing is asserted).
bool waitReaped(int n) {
    time_t until = ServerTime::timestamp() + 30;
    while (children_exited < n && ServerTime::timestamp() < until) usleep(2000);
    return children_exited >= n;
}

int slotsInUse() {
    int n = 0;
    for (ChildRecord* r : children) n += r != nullptr;
    return n;
}

void failWith(void* arg) { errno = *static_cast<int*>(arg); }
void succeed(void*) {}
// Ends when the parent closes the pipe's writing end.
void endAtClose(void* arg) {
    int* gate = static_cast<int*>(arg);
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
}

const char* answerOf(cb_param_t* param, int) {
    ++param->calls;
    return param->answer;
}

}  // namespace

TEST(ChildCompletion, ExitStatusBecomesTheHeldReply) {
    struct Case {
        const char* name;
        int childErrno;
        bool replaced;
    } cases[] = {
        {"success", 0, false},
        {"error number", ENOENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingSession s;
        int code = c.childErrno;
        runnable_procs = 0;
        ASSERT_EQ(nullptr, serverFork(s.p, nullptr, nullptr, c.childErrno ? failWith : succeed, &code));
        ASSERT_TRUE(waitReaped(1));
        server_child_cleanup();
        EXPECT_EQ(0, children_exited);
        EXPECT_EQ(0, slotsInUse());
        EXPECT_EQ(PROC_RUNNING, s.p->state);
        EXPECT_EQ(CHILD_FINISHED, s.p->deferred.childStatus);
        EXPECT_EQ(1, runnable_procs);
        ASSERT_NE(nullptr, s.p->heldReply);
        if (c.replaced) {
            EXPECT_EQ('F', s.p->heldReply->packetType);
            EXPECT_EQ('B', s.p->heldReply->replyClass);
            EXPECT_EQ('Z', s.p->heldReply->replyType);
            EXPECT_EQ(std::strerror(ENOENT), orvextest::textArg(s.p->heldReply, 0));
        } else {
            EXPECT_EQ('S', s.p->heldReply->packetType);
        }
    }
}

TEST(ChildCompletion, CallbackDecidesAndEndingStatusHalts) {
    struct Case {
        const char* name;
        int32_t childStatus;
        const char* answer;
        int32_t state;
        char replyType;
    } cases[] = {
        {"callback error", CHILD_WAITING, "Archive failed", PROC_RUNNING, 'F'},
        {"callback fine", CHILD_WAITING, nullptr, PROC_RUNNING, 'S'},
        {"end the session", CHILD_END_SESSION, nullptr, PROC_HALTED, 'S'},
        {"end the session, callback error", CHILD_END_SESSION, "x", PROC_HALTED, 'S'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingSession s(c.childStatus);
        cb_param_t param = {c.answer, 0};
        ASSERT_EQ(nullptr, serverFork(s.p, answerOf, &param, succeed, nullptr));
        ASSERT_TRUE(waitReaped(1));
        server_child_cleanup();
        EXPECT_EQ(1, param.calls);
        EXPECT_EQ(c.state, s.p->state);
        ASSERT_NE(nullptr, s.p->heldReply);
        EXPECT_EQ(c.replyType, s.p->heldReply->packetType);
        if (c.answer && c.childStatus == CHILD_WAITING) {
            EXPECT_EQ(c.answer, orvextest::textArg(s.p->heldReply, 0));
        }
    }
}

TEST(ChildCompletion, SessionThatNoLongerWaitsIsLeftAlone) {
    // The helper's own report answered first, or the session was killed.
    WaitingSession s;
    s.p->state = PROC_WAIT_INPUT;
    s.p->deferredOp = DEFERRED_NONE;
    dbp_destroyPacket(s.p->heldReply);
    s.p->heldReply = nullptr;
    cb_param_t param = {"late error", 0};
    ASSERT_EQ(nullptr, serverFork(s.p, answerOf, &param, succeed, nullptr));
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    EXPECT_EQ(1, param.calls);
    EXPECT_EQ(PROC_WAIT_INPUT, s.p->state);
    EXPECT_EQ(nullptr, s.p->heldReply);
}

TEST(ChildCompletion, KilledSessionIsForgottenByItsChild) {
    Process* p = newProcess(nullptr);
    p->state = PROC_WAIT_INPUT;
    cb_param_t param = {nullptr, 0};
    ASSERT_EQ(nullptr, serverFork(p, answerOf, &param, succeed, nullptr));
    KillProcess(p);  // freed: the record must not point at it any more
    for (ChildRecord* r : children) {
        if (r) {
            EXPECT_EQ(nullptr, r->proc);
        }
    }
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    EXPECT_EQ(1, param.calls);
    EXPECT_EQ(0, slotsInUse());
}

TEST(ChildCompletion, TwoEndedChildrenAreCompletedOneAtATimeLowestSlotFirst) {
    WaitingSession first, second;
    ASSERT_EQ(nullptr, serverFork(first.p, nullptr, nullptr, succeed, nullptr));
    ASSERT_EQ(nullptr, serverFork(second.p, nullptr, nullptr, succeed, nullptr));
    ASSERT_TRUE(waitReaped(2));
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, first.p->state);
    EXPECT_EQ(PROC_WAIT_CHILD, second.p->state);
    EXPECT_EQ(1, children_exited);
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, second.p->state);
    EXPECT_EQ(0, children_exited);
}

TEST(ChildStart, ProgramArgumentsArriveUnchanged) {
    orvextest::TempDir dir;
    std::string out = dir / "args";
    const std::string hostile = "a b \"c\" $(touch " + (dir / "pwned") + ") ; `id` | * \\";
    WaitingSession s;
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", hostile, out};
    ASSERT_EQ(nullptr, serverSystem(command, s.p, nullptr, nullptr));
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    EXPECT_EQ(hostile, orvextest::readFile(out));
    EXPECT_EQ("", orvextest::readFile(dir / "pwned"));
    EXPECT_EQ('S', s.p->heldReply->packetType);
}

TEST(ChildStart, ProgramThatCannotRunEndsWithStatus127) {
    for (const char* program : {"bin/sh", "/nonexistent/program"}) {
        SCOPED_TRACE(program);
        WaitingSession s;
        ChildCommand command;
        command.program = program;
        command.args = {"-c", "true"};
        ASSERT_EQ(nullptr, serverSystem(command, s.p, nullptr, nullptr));
        ASSERT_TRUE(waitReaped(1));
        server_child_cleanup();
        ASSERT_NE(nullptr, s.p->heldReply);
        EXPECT_EQ('F', s.p->heldReply->packetType);
        EXPECT_EQ(std::strerror(127), orvextest::textArg(s.p->heldReply, 0));
    }
}

TEST(ChildStart, NothingToRunStartsNothing) {
    EXPECT_EQ(nullptr, serverExecute(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, slotsInUse());
}

TEST(ChildStart, TableOf256IsTheLimit) {
    // Fill the table with records of pids that are not our children.
    for (ChildRecord*& r : children) {
        ASSERT_EQ(nullptr, r);
        r = new ChildRecord;
        r->pid = 0x7ffffff0;
    }
    EXPECT_STREQ("Too many processes", serverFork(nullptr, nullptr, nullptr, succeed, nullptr));
    for (ChildRecord*& r : children) {
        delete r;
        r = nullptr;
    }
}

// The handler reaps the table's children only: a process the server started
// another way (and waits for itself) keeps its exit status for its own wait.
TEST(ChildSignals, ChildrenOutsideTheTableKeepTheirStatus) {
    WaitingSession s;
    pid_t foreign = fork();
    ASSERT_GE(foreign, 0);
    if (foreign == 0) _exit(7);
    // Ended, and left unreaped.
    siginfo_t info;
    int rc;
    do rc = waitid(P_PID, static_cast<id_t>(foreign), &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    ASSERT_EQ(0, rc);
    // A table child's end runs the handler with the other one still there.
    ASSERT_EQ(nullptr, serverFork(s.p, nullptr, nullptr, succeed, nullptr));
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, s.p->state);
    int status = 0;
    pid_t got;
    do got = waitpid(foreign, &status, 0);
    while (got < 0 && errno == EINTR);
    ASSERT_EQ(foreign, got) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

// The end of a child signalled to another thread while the loop's thread
// holds the signal off is handled on the loop's thread once it takes the
// signal again, never on the other one: there it would race the loop over
// the table and leave the loop's wait running.
TEST(ChildSignals, AnEndSignalledToAnotherThreadIsHandledOnTheLoopsThread) {
    WaitingSession s;
    // This thread runs the loop: it installs the handler.
    ASSERT_EQ(nullptr, serverFork(s.p, nullptr, nullptr, succeed, nullptr));
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();

    // The child ends once it has been registered.
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    sigset_t childSignal, previous;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &childSignal, &previous));
    // Started with the signal held off, the other thread takes it only
    // inside its wait, which a handler run there ends.
    bool interrupted = false;
    std::thread other([&] {
        sigset_t open;
        pthread_sigmask(SIG_SETMASK, nullptr, &open);
        sigdelset(&open, SIGCHLD);
        struct timespec limit = {30, 0};
        interrupted = ppoll(nullptr, 0, &limit, &open) < 0 && errno == EINTR;
    });
    WaitingSession t;
    const char* started = serverFork(t.p, nullptr, nullptr, endAtClose, gate);
    close(gate[1]);
    close(gate[0]);
    other.join();
    ASSERT_EQ(nullptr, started);
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(0, children_exited);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGCHLD));
    // Taken as soon as this thread lets it in.
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    EXPECT_EQ(1, children_exited);
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, t.p->state);
}

TEST(ChildStart, SignalDuringRegistrationIsReplayedAfterIt) {
    WaitingSession s;
    // Hold the handler off as a registration does, until the child has gone.
    defer_signal = 1;
    signal_pending = 0;
    ASSERT_EQ(nullptr, serverFork(s.p, nullptr, nullptr, succeed, nullptr));
    time_t until = ServerTime::timestamp() + 30;
    while (!signal_pending && ServerTime::timestamp() < until) usleep(2000);
    ASSERT_EQ(SIGCHLD, signal_pending);
    EXPECT_EQ(0, children_exited);
    // A second start registers and, leaving, replays the noted signal.
    WaitingSession other;
    defer_signal = 0;
    ASSERT_EQ(nullptr, serverFork(other.p, nullptr, nullptr, succeed, nullptr));
    ASSERT_TRUE(waitReaped(2));
    server_child_cleanup();
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, s.p->state);
    EXPECT_EQ(PROC_RUNNING, other.p->state);
}

// A program child changes into its working directory, gets the handed-over
// descriptor as 3, keeps no other descriptor above 2, and gets the wait
// status in its callback; the server's own directory stays as it was.
TEST(ChildStart, WorkingDirectoryAndHandedOverDescriptor) {
    orvextest::TempDir dir;
    const std::string out = dir / "seen";
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(5, write(fds[1], "token", 5));
    close(fds[1]);
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec, like a session socket
    ASSERT_GE(stray, 0);
    WaitingSession s;
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "{ pwd; cat <&3; echo; ls /proc/self/fd | sort -n | tr '\\n' ' '; } > seen; exit 4"};
    command.workingDirectory = dir.path();
    command.handOver = fds[0];
    cb_param_t param = {nullptr, 0};
    static int status;
    status = -1;
    ChildCallback keepStatus = [](cb_param_t* p, int waitStatus) -> const char* {
        ++p->calls;
        status = waitStatus;
        return nullptr;
    };
    ASSERT_EQ(nullptr, serverSystem(command, s.p, &param, keepStatus));
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));  // closed here after the fork
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    close(stray);
    EXPECT_EQ(1, param.calls);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(4, WEXITSTATUS(status));
    char after[4096];
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    // The listing's own directory descriptor is the one above 3.
    EXPECT_EQ(dir.path() + "\ntoken\n0 1 2 3 4 ", orvextest::readFile(out));
}

TEST(ChildStart, MissingWorkingDirectoryEndsWithStatus127) {
    WaitingSession s;
    ChildCommand command;
    command.program = "/bin/true";
    command.workingDirectory = "/nonexistent/dir";
    ASSERT_EQ(nullptr, serverSystem(command, s.p, nullptr, nullptr));
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    ASSERT_NE(nullptr, s.p->heldReply);
    EXPECT_EQ(std::strerror(127), orvextest::textArg(s.p->heldReply, 0));
}

// A child of an earlier job that ends late finds the session waiting for a
// later one: it must neither answer nor wake it.
TEST(ChildCompletion, LateChildOfAnEarlierJobLeavesTheNextJobAlone) {
    WaitingSession s;
    cb_param_t late = {"late error", 0};
    defer_signal = 0;
    ASSERT_EQ(nullptr, serverFork(s.p, answerOf, &late, succeed, nullptr));
    const uint64_t first = s.p->deferred.childJob;
    ASSERT_TRUE(waitReaped(1));
    // The first job was answered meanwhile and the next one started.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ChildCommand waitForPipe;
    waitForPipe.program = "/bin/sh";
    waitForPipe.args = {"-c", "read x <&3"};
    waitForPipe.handOver = pipeFds[0];
    ASSERT_EQ(nullptr, serverSystem(waitForPipe, s.p, nullptr, nullptr));
    EXPECT_NE(first, s.p->deferred.childJob);
    server_child_cleanup();
    EXPECT_EQ(1, late.calls);
    EXPECT_EQ(PROC_WAIT_CHILD, s.p->state);
    EXPECT_EQ('S', s.p->heldReply->packetType);
    close(pipeFds[1]);
    ASSERT_TRUE(waitReaped(1));
    server_child_cleanup();
    EXPECT_EQ(PROC_RUNNING, s.p->state);
}
