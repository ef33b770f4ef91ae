// Reports of the archive helpers and the helpers' shutdown request (class
// 'N'). Nothing is ever sent back. A helper's connection speaks for one job:
// its first progress report must carry the per-run answer, which binds the
// connection to the job its session waits for; reports come only from this
// host and count only for the bound job. Anything else is "Unknown sub
// process notify", which ends the helper's session and changes nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "database/protocol/handshake.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"
#include "server/core/children.h"
#include "server/core/poll_loop.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/startup.h"
#include "server/handlers/archive_jobs.h"
#include "server/handlers/archive_packets.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

const char kUnknownNotify[] = "Unknown sub process notify";
const char kNotifyDone[] = "Sub process notify done";

// Reads one string argument and releases the copy the packet code made, so callers hold nothing to
// free. The flag is only ever lowered here, which lets a caller read several arguments in a row
// and test it once at the end.
std::string textOf(const dbp_packet* packet, int n, bool* ok) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, n, &text) || !text) {
        *ok = false;
        return std::string();
    }
    std::string out = text;
    Str_Delete_Ex(nullptr, text);
    return out;
}

// Compares the addresses without their ports, since the two ends of one connection have different
// ports. Addresses of different families are unequal, and a family other than IPv4 or IPv6 matches
// nothing.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family != AF_INET6) return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A local socket, a loopback peer or a peer at the connection's own address:
// the helpers are given only a port and dial this host.
bool fromThisHost(const Process* helper) {
    const IPC* ipc = helper->connection();
    if (!ipc) return false;
    // An accepted connection talks over its client descriptor, while one opened from this side has
    // just the plain one.
    int fd = ipc->isAccepted() ? ipc->sd_client() : ipc->sd();
    if (fd < 0) return false;
    sockaddr_storage peer{}, own{};
    socklen_t peerLength = sizeof peer, ownLength = sizeof own;
    // A failing socket call counts as a foreign peer, so a helper whose origin cannot be
    // determined is refused. The own address is fetched last because the two tests before it need
    // the peer alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
    if (peer.ss_family == AF_UNIX) return true;
    if (loopback(peer)) return true;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return false;
    return sameAddress(peer, own);
}

// Halts the helper and hands back the refusal text in one step, so a caller can simply return the
// result.
const char* unknown(Process* helper) {
    helper->state = PROC_HALTED;
    return kUnknownNotify;
}

// The session with that id when it waits for an archive or restore helper
// of this server.
Process* waitingFor(int32_t connId) {
    Process* p = db_proc_from_procid(connId);
    // A session marked CHILD_END_SESSION still qualifies: its job has to report its end before
    // jobDone can halt the session.
    if (!p || p->state != PROC_WAIT_CHILD || p->deferredOp != DEFERRED_CHILD) return nullptr;
    if (p->deferred.childStatus != CHILD_WAITING && p->deferred.childStatus != CHILD_END_SESSION) return nullptr;
    return archiveHelperAwaited(p) ? p : nullptr;
}

// Both numbers must agree. The session id alone would let a connection bound to an earlier job of
// the same session speak for its next one.
bool boundTo(const Process* helper, const Process* waiting) {
    return helper->helperFor == waiting->connId && helper->helperJob == waiting->deferred.childJob;
}

bool answerMatches(const std::string& answer) {
    return checkChallengeAnswer(FixedChallengeResponse::serverNotifyKey.c_str(),
                                FixedChallengeResponse::clientResponseKey.c_str(), false, answer.c_str());
}

// Arguments are session id, progress value and answer. The checks run from the packet itself to
// the peer and then to the session, and the waiting session is touched only after all of them have
// passed.
const char* progress(dbp_packet* request, Process* helper) {
    const uint32_t n = request->numArgs;
    // The two-argument form without an answer is accepted only while checkHandshake is off, and
    // even then just for a connection already bound, because binding below insists on three
    // arguments.
    bool ok = n == request->argsAdded && (n == 3 || (n == 2 && !checkHandshake));
    int32_t connId = 0, value = 0;
    ok = ok && dbp_getIntegerArg(request, 0, &connId) && dbp_getIntegerArg(request, 1, &value);
    std::string answer = n == 3 ? textOf(request, 2, &ok) : std::string();
    if (!ok) {
        helper->state = PROC_HALTED;
        return Error_Protocol_argument_error;
    }
    // An answer that is present is checked even when checkHandshake is off, and on later reports
    // as well as on the first.
    if (n == 3 && !answerMatches(answer)) {
        Logger::getLogger().writeLn(Logger::LogAlways, "ERROR during Notify Progress; %s; %s; %s",
                                    Error_Protocol_argument_error, "Handshake failed",
                                    helper->getLogDescription().c_str());
        helper->state = PROC_HALTED;
        return Error_Protocol_argument_error;
    }
    if (!fromThisHost(helper)) return unknown(helper);
    Process* waiting = waitingFor(connId);
    if (!waiting) return unknown(helper);
    // A helperFor of -1 marks a connection that speaks for no job yet. The two fields are filled
    // in only after archiveHelperBind has agreed, so a refused connection stays unbound.
    if (helper->helperFor == -1) {
        if (n != 3 || !archiveHelperBind(waiting)) return unknown(helper);
        helper->helperFor = waiting->connId;
        helper->helperJob = waiting->deferred.childJob;
    } else if (!boundTo(helper, waiting)) {
        return unknown(helper);
    }
    waiting->progress = value;
    zipProgress(waiting);
    helper->state = PROC_RUNNING;
    // A helper may number every progress report 0.
    helper->inSeq = 0;
    return nullptr;
}

// 'A' (status, id, message, two values) and 'C' (message, id): the job ends.
const char* jobDone(dbp_packet* request, Process* helper, bool withValues) {
    // The argument count must fit the packet type exactly, and the number declared must equal the
    // number added, before any argument is read.
    bool ok = request->numArgs == (withValues ? 5u : 2u) && request->argsAdded == request->numArgs;
    int32_t status = 1, connId = 0;
    int64_t first = 0, second = 0;
    std::string message;
    if (withValues) {
        ok = ok && dbp_getIntegerArg(request, 0, &status) && dbp_getIntegerArg(request, 1, &connId);
        if (ok) message = textOf(request, 2, &ok);
        ok = ok && dbp_getInteger64Arg(request, 3, &first) && dbp_getInteger64Arg(request, 4, &second);
    } else {
        if (ok) message = textOf(request, 0, &ok);
        ok = ok && dbp_getIntegerArg(request, 1, &connId);
    }
    if (!ok) {
        helper->state = PROC_HALTED;
        return Error_Protocol_argument_error;
    }
    if (!fromThisHost(helper)) return unknown(helper);
    Process* waiting = waitingFor(connId);
    // An end report does not bind a connection, so a helper must have sent an accepted progress
    // report first.
    if (!waiting || !boundTo(helper, waiting)) return unknown(helper);
    archiveHelperReported(waiting);
    // The two forms signal failure differently. An 'A' fails on status 0 whatever its message
    // says, whereas a 'C' has no status and fails when its message is not empty.
    const bool failed = withValues ? status == 0 : !message.empty();
    // A session that is to end gets no finished reply; it is halted now that its job has reported.
    if (waiting->deferred.childStatus == CHILD_END_SESSION) {
        waiting->state = PROC_HALTED;
    } else {
        if (failed) {
            // On failure the held reply is replaced by what serverBadPacket returns, so the old
            // pointer must not be used afterwards. On success an 'A' appends its two values in the
            // order received, and a 'C' leaves the reply as it was.
            waiting->heldReply = serverBadPacket(waiting->heldReply, message.c_str());
        } else if (withValues && waiting->heldReply) {
            dbp_addInteger64Arg(waiting->heldReply, first);
            dbp_addInteger64Arg(waiting->heldReply, second);
        }
        // Leaving the waiting state makes waitingFor reject the session from here on, so a
        // repeated end report changes nothing. The runnable count must rise together with the
        // state, since the session was not runnable while it waited.
        waiting->deferred.childStatus = CHILD_FINISHED;
        waiting->state = PROC_RUNNING;
        ++runnable_procs;
    }
    helper->state = PROC_HALTED;
    return kNotifyDone;
}

// Arguments are a key and the answer to it. The key sent with the request takes the place that
// clientResponseKey has in answerMatches, and shutdownKeyText is the secret side.
const char* shutdownRequest(dbp_packet* request, Process* helper) {
    if (request->numArgs != 2 || request->argsAdded != 2) return Error_Protocol_argument_error;
    bool ok = true;
    std::string key = textOf(request, 0, &ok);
    std::string answer = ok ? textOf(request, 1, &ok) : std::string();
    bool matched =
        ok && checkChallengeAnswer(shutdownKeyText.c_str(), key.c_str(), helper->serviceFlag == 1, answer.c_str());
    if (!matched) {
        // The reason stays blank when an argument could not be read, because no answer was
        // compared in that case.
        Logger::getLogger().writeLn(Logger::LogAlways, "ERROR during Notify Shutdown; %s; %s; %s",
                                    Error_Protocol_argument_error, ok ? "Handshake failed" : "",
                                    helper->getLogDescription().c_str());
        return Error_Protocol_argument_error;
    }
    // Only the flag is raised here; the request does not stop the server from inside this handler.
    shutdownserver = 1;
    helper->state = PROC_HALTED;
    Logger::getLogger().writeLn(Logger::LogAlways, "Notify Shutdown success; %s", helper->getLogDescription().c_str());
    return nullptr;
}

}  // namespace

// 'A' and 'C' share one handler, and the flag passed along selects the argument layout.
const char* serverProcessNotifyPacket(dbp_packet* request, Process* session) {
    switch (request->packetType) {
    case 'P': return progress(request, session);
    case 'A': return jobDone(request, session, true);
    case 'C': return jobDone(request, session, false);
    case 'S': return shutdownRequest(request, session);
    default: return Error_Database_protocol_error;
    }
}

}  // namespace OrvexdProtocol
