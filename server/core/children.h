// Child processes of sessions: a table of 256 slots, the start of a child that
// runs a function or a program (argument vector, never a shell), the SIGCHLD
// handler that only reaps the table's pids and counts them, and the
// completion step the poll loop runs for one ended child at a time.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class Process;

// The caller's completion parameter; opaque to this module.
struct cb_param_t;

// Called with the child's wait status once it has ended.
typedef const char* (*ChildCallback)(cb_param_t* param, int waitStatus);
typedef void (*ChildFunction)(void* arg);

inline constexpr int MAX_CHILDREN = 256;

struct ChildRecord {
    pid_t pid = 0;
    volatile int exited = 0;  // set by the handler
    volatile int status = 0;  // wait status
    Process* proc = nullptr;  // not owned; cleared when the session is killed
    cb_param_t* param = nullptr;
    ChildCallback callback = nullptr;
    // The session's job this child runs (DeferredArgs::childJob when it
    // started): the completion touches the session only while it still
    // waits for this job, never a later one.
    uint64_t job = 0;
};

extern ChildRecord* children[MAX_CHILDREN];
extern volatile int32_t children_exited;  // reaped, not yet completed
extern volatile int32_t defer_signal;
extern volatile int signal_pending;

// A program (also its argv[0]; the path must be absolute) and the arguments
// after it, each passed unchanged. The child changes into workingDirectory
// (when given) and ends with status 127 when it cannot; the server's own
// working directory never changes. handOver, when not -1, is a descriptor
// that becomes descriptor 3 of the child; serverExecute closes it here after
// the fork, started or not. The child keeps descriptors 0 to 2 (and 3 when
// handed over) across the exec and no other: sessions and the listener are
// not opened close-on-exec.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::string workingDirectory;
    int handOver = -1;
};

// Starts a child that runs fn(arg) and ends with errno as its status.
// Null, "Fork failed" or "Too many processes".
const char* serverFork(Process* p, ChildCallback callback, cb_param_t* param, ChildFunction fn, void* arg);
// Starts a child that runs the program.
const char* serverSystem(const ChildCommand& command, Process* p, cb_param_t* param, ChildCallback callback);
const char* serverExecute(Process* p, ChildCallback callback, cb_param_t* param, ChildFunction fn, void* arg,
                          const ChildCommand* command);

// Installs the SIGCHLD handler once per process; the signal argument is not used.
void zyl_signal(int sig, void (*handler)(int));
void server_child_handle(int sig);

// Completes the lowest ended child; the loop calls it while children_exited > 0.
void server_child_cleanup();

// Forgets the session in every child record (the session is being freed).
void serverForgetChildSession(Process* p);
// Whether a child started for the session is in the table.
bool childStartedFor(const Process* p);

// Replaces reply by an 'A','F' error answering its reply-to letters.
dbp_packet* serverBadPacket(dbp_packet* reply, const char* text);

// Writes the handler's deferred diagnostics to the debug log (main thread).
void serverFlushChildDiagnostics();

}  // namespace OrvexdProtocol
