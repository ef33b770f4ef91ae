// The TLS handshakes of new connections, each going on as the session state
// PROC_HANDSHAKE: a step whenever its socket is ready, and an end for those
// past their deadline, so that no peer holds the loop.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/tls/secure_socket.h"
#include "server/core/loop_state.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void stopHandshakeWatch(PollLoop& loop, Process* p) {
    loop.handshaking.erase(std::remove(loop.handshaking.begin(), loop.handshaking.end(), p), loop.handshaking.end());
}

// The handshake failed or ran out of time: the line an accept failure
// writes, and the connection goes.
void refuseHandshake(PollLoop& loop, Process* p, const char* reason) {
    std::string peer = p->stream && p->stream->name ? p->stream->name : "";
    std::string desc = p->stream ? p->stream->getTextualDescription() : "void";
    log().writeLn(Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", reason, peer.c_str(), desc.c_str());
    stopHandshakeWatch(loop, p);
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

}  // namespace

void startHandshake(PollLoop& loop, Process* p) {
    if (p->stream && p->stream->handshakeInProgress()) {
        // The handshake goes on as the session's state; its time-out bounds all of it.
        p->handshakeDeadlineMs = steadyMs() + handshakeTimeoutMs;
        loop.handshaking.push_back(p);
        p->state = PROC_HANDSHAKE;
    } else {
        handshakeDone(p);
    }
}

void advanceHandshake(PollLoop& loop, Process* p) {
    const char* err = p->stream ? p->stream->continueHandshake() : Error_IPC_not_connected;
    if (!err) {
        stopHandshakeWatch(loop, p);
        handshakeDone(p);
        p->state = PROC_WAIT_INPUT;
        return;
    }
    if (std::strcmp(err, Error_Data_not_ready) == 0) {
        p->state = PROC_HANDSHAKE;  // looked at again: it may wait for the other direction now
        return;
    }
    refuseHandshake(loop, p, err);
}

int expireHandshakes(PollLoop& loop) {
    if (loop.handshaking.empty()) return -1;
    const int64_t clock = steadyMs();
    int64_t nearest = -1;
    std::vector<Process*> expired;
    for (Process* p : loop.handshaking) {
        int64_t left = p->handshakeDeadlineMs - clock;
        if (left <= 0)
            expired.push_back(p);
        else if (nearest < 0 || left < nearest)
            nearest = left;
    }
    for (Process* p : expired) refuseHandshake(loop, p, "TLS handshake timed out");
    return expired.empty() ? static_cast<int>(nearest) : 0;
}

}  // namespace OrvexdProtocol
