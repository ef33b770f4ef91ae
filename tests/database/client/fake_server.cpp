/*
 * Runs a packet-speaking server in a forked child and carries its reports back to the parent
 * through a pipe. The parent side opens the listener and the pipe and forks; stop ends the child
 * and splits the pipe's text into lines. In the child, run takes one connection at a time and
 * serve reads its packets, passing connects to connect and numbered requests to handle. Sessions,
 * options and the request count belong to the child and not to a connection, so a later connection
 * can take over a session together with the replies cached for it.
 */
#include "fake_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "database/protocol/handshake.h"
#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/crypto.h"
#include "general/runtime/str.h"

using namespace OrvexdProtocol;

namespace {

struct Session {
    int32_t connId = -1;
    std::string user, host;
    // Number the next request must carry; serve drops a request with another one. A new session
    // starts at 1.
    int32_t inSeq = 0;
    // Number the next reply takes. The connect reply normally uses 0, so the first answered
    // request gets 1.
    int32_t outSeq = 0;
    std::string challenge;
    // Set for a session opened with 'a' and kept for its whole life, so broken knows whether a
    // reconnect has to answer a challenge again.
    bool ownChallenge = false;
    // While set, serve accepts only the 'A','y' answer or another connect.
    bool handshakePending = false;
    dbp_packetList* head = nullptr;
    dbp_packetList* tail = nullptr;
    ~Session() { dbp_uncachePackets(-1, &head, &tail); }
    void freshChallenge() {
        char key[1000];
        createHandshakeKey(key, sizeof key);
        challenge = key;
    }
};

// The copy belongs to this function and is freed here. A missing argument and a null text both
// give "", so callers cannot tell them apart.
std::string textArg(dbp_packet* p, int n) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(p, n, &text)) return "";
    std::string out = text ? text : "";
    Str_Delete_Ex(nullptr, text);
    return out;
}

// If nothing is stored, v stays -999. Session ids count up from 100, so connect finds no session
// under it.
int32_t intArg(dbp_packet* p, int n) {
    int32_t v = -999;
    dbp_getIntegerArg(p, n, &v);
    return v;
}

// Lives only in the forked process and leaves through _exit, which skips the exit handlers and
// stream buffers inherited from the test program.
class Child {
public:
    Child(const FakeScript& script, IPC* listener, int reportFd)
        : script_(script), listener_(listener), reportFd_(reportFd) {}

    [[noreturn]] void run() {
        for (;;) {
            if (listener_->accept()) _exit(0);
            IPC* ipc = listener_->getClient();
            if (!ipc) continue;
            ipc->setReceiveTimeout(30);
            serve(ipc);
            // Only the connection goes here; sessions_ keeps its entries for a reconnect.
            ipcDelete(ipc);
        }
    }

private:
    // The line must hold no newline of its own, because stop splits the text at newlines.
    void report(const std::string& line) {
        std::string text = line + "\n";
        if (write(reportFd_, text.data(), text.size()) < 0) _exit(1);
    }

    // Builds class and type, sequence number, acknowledgement and connection id, then the
    // arguments. The first request on connection 100, an 'A','G' for "color", gives "AG 1 1 100
    // color".
    void reportPacket(dbp_packet* p) {
        char head[100];
        snprintf(head, sizeof head, "%c%c %d %d %d", p->packetClass, p->packetType, p->sequenceNumber, p->ackNumber,
                 p->connId);
        std::string line = head;
        int n = 0;
        for (dbp_arg* a = p->firstArg; a; a = a->next, ++n) {
            if (p->packetClass == 'A' && p->packetType == 'y') break;  // keys vary per run
            if (p->packetClass == 'A' && (p->packetType == 'a' || p->packetType == 'r')) {
                // n counts from 0, so this is the last declared argument: with five declared, the
                // loop ends at n = 4.
                if ((uint32_t)n + 1 == p->numArgs) break;  // the extra text
            }
            if (a->kind == 'I')
                line += " " + std::to_string(a->intValue);
            else if (a->kind == 'L')
                line += " " + std::to_string(a->int64Value);
            else if (a->kind == 'S')
                line += std::string(" ") + (a->text ? a->text : "");
            else if (a->kind == 'D')
                line += " D:" + std::string(a->data ? a->data : "", a->data ? a->length : 0);
        }
        std::string escaped;
        // An escaped newline keeps one packet on one line, whatever its texts hold.
        for (char ch : line) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        report(escaped);
    }

    bool send(IPC* ipc, dbp_packet* p) {
        const char* error = dbp_sendPacket(p, ipc);
        return error == nullptr;
    }

    Session* find(int32_t connId) {
        auto it = sessions_.find(connId);
        return it == sessions_.end() ? nullptr : it->second.get();
    }

    // With forgetSessionOnBreak this frees s, so callers return at once and do not touch it again.
    // Otherwise the challenge is replaced, and an answer made for the old one no longer fits.
    void broken(Session* s) {
        if (!s) return;
        if (script_.forgetSessionOnBreak) {
            sessions_.erase(s->connId);
            return;
        }
        s->freshChallenge();
        s->handshakePending = s->ownChallenge;
    }

    // Connect and reconnect; answers the session now served, or null to close.
    Session* connect(IPC* ipc, dbp_packet* p) {
        char type = p->packetType;
        // The lower case types are the forms with a challenge, which goes out as one more argument
        // of the reply.
        bool handshake = type == 'a' || type == 'r';
        if (handshake && !script_.handshakeKnown) return nullptr;
        // Tested after handshakeKnown: with both set in the script, 'a' and 'r' are dropped
        // silently while 'A' and 'R' get the error.
        if (script_.refuseConnect) {
            dbp_packet* e = dbp_errorPacket('A', type, script_.refuseConnect);
            send(ipc, e);
            dbp_destroyPacket(e);
            return nullptr;
        }
        dbp_packet* reply = nullptr;
        Session* s = nullptr;
        if (type == 'A' || type == 'a') {
            auto owned = std::make_unique<Session>();
            s = owned.get();
            s->connId = nextId_++;
            s->user = textArg(p, 0);
            s->host = textArg(p, 1);
            s->inSeq = 1;
            s->ownChallenge = s->handshakePending = handshake;
            s->freshChallenge();
            // Moving the pointer does not move the Session, so s stays valid until its map entry
            // is erased.
            sessions_[s->connId] = std::move(owned);
            // The declared count must match the arguments added below, since dbp_sendPacket
            // refuses a packet with fewer: id, major, minor and version, plus the challenge.
            reply = dbp_returnPacket('A', 'S', 'A', type, 0, 0, handshake ? 5 : 4);
            dbp_addIntegerArg(reply, script_.connectReplyFault == 1 ? -1 : s->connId);
            dbp_addIntegerArg(reply, script_.major);
            dbp_addIntegerArg(reply, script_.minor);
            dbp_addStringArg(reply, script_.version);
            if (handshake) dbp_addStringArg(reply, s->challenge.c_str());
            // Fault 2 sends number 1 and leaves outSeq at 0; otherwise the reply takes 0 and
            // outSeq becomes 1.
            reply->sequenceNumber = script_.connectReplyFault == 2 ? 1 : s->outSeq++;
            reply->ackNumber = s->inSeq;
            reply->connId = script_.connectReplyFault == 1 ? -1 : s->connId;
            if (script_.connectReplyFault == 3) reply->replyType = 'C';
        } else {
            s = find(intArg(p, 4));
            // The id alone is not enough: user and host must be those the session was opened with.
            if (!s || s->user != textArg(p, 0) || s->host != textArg(p, 1)) {
                dbp_packet* e = dbp_errorPacket('A', type, Error_Reconnect_failed_timed_out);
                send(ipc, e);
                dbp_destroyPacket(e);
                return nullptr;
            }
            int32_t nextRequest = intArg(p, 5), nextReply = intArg(p, 6);
            // The lower number wins. If request 3 was lost, inSeq is still 3 while the client may
            // say 4; the reply then tells it to go on from 3.
            s->inSeq = std::min(nextRequest, s->inSeq);
            reply = dbp_returnPacket('A', 'S', 'A', type, 0, 0, handshake ? 4 : 3);
            dbp_addIntegerArg(reply, s->connId);
            dbp_addIntegerArg(reply, s->inSeq);
            dbp_addIntegerArg(reply, nextReply);
            if (handshake) dbp_addStringArg(reply, s->challenge.c_str());
            reply->connId = s->connId;
            reply->ackNumber = 1;
            bool ok = send(ipc, reply);
            dbp_destroyPacket(reply);
            if (!ok) return nullptr;
            dbp_uncachePackets(nextReply, &s->head, &s->tail);
            s->outSeq = nextReply;
            // What is left in the list goes out again after the reconnect reply, and outSeq moves
            // past it. With nextReply 3 and reply 3 still cached, outSeq ends at 4.
            for (dbp_packetList* n = s->head; n; n = n->next) {
                if (!send(ipc, n->packet)) return nullptr;
                s->outSeq = std::max(s->outSeq, n->packet->sequenceNumber + 1);
            }
            return s;
        }
        bool ok = send(ipc, reply);
        dbp_destroyPacket(reply);
        // A faulty reply is still sent, then null makes serve close the connection.
        return ok && script_.connectReplyFault == 0 ? s : nullptr;
    }

    dbp_packet* success(dbp_packet* request, uint32_t numArgs) { return dbp_successPacket(request, numArgs); }

    // The reply to a numbered request, or null for none.
    dbp_packet* handle(Session* s, dbp_packet* p) {
        char cls = p->packetClass, type = p->packetType;
        if (cls == 'A' && type == 'y') {
            bool ok = checkChallengeAnswer(s->challenge.c_str(), textArg(p, 0).c_str(), false, textArg(p, 1).c_str());
            report(ok ? "answer ok" : "answer bad");
            // A wrong answer also gets a success reply, but handshakePending stays set, so the
            // next ordinary request is refused.
            if (ok) s->handshakePending = false;
            return success(p, 0);
        }
        if (cls == 'M' && type == 'A') {
            if (!script_.password || textArg(p, 0) == script_.password) return success(p, 0);
            return dbp_errorPacket(cls, type, "Authorisation failed");
        }
        if (cls == 'A' && type == 'E') {
            options_[textArg(p, 0)] = textArg(p, 1);
            return success(p, 0);
        }
        if (cls == 'A' && type == 'G') {
            auto it = options_.find(textArg(p, 0));
            if (it == options_.end()) return dbp_errorPacket(cls, type, "No such option");
            dbp_packet* r = success(p, 1);
            dbp_addStringArg(r, it->second.c_str());
            return r;
        }
        if (cls == 'A' && type == 'N') {
            dbp_packet* r = success(p, 4);
            dbp_addIntegerArg(r, 1);
            dbp_addIntegerArg(r, 2);
            dbp_addStringArg(r, "tcp://broker:61616");
            dbp_addStringArg(r, "changes");
            return r;
        }
        if (cls == 'A' && type == 'l') {
            // The deciphered text goes into the report, or "?" when it cannot be deciphered.
            report("login " + textArg(p, 0) + " " + decipher(p));
            return success(p, 0);
        }
        if (cls == 'M' && type == 'U') {
            dbp_packet* r = success(p, 2);
            dbp_addStringArg(r, "alice");
            dbp_addStringArg(r, "bob");
            return r;
        }
        if (cls == 'F' && type == 'W') return nullptr;  // a streamed write is not answered
        if (cls == 'F' && type == 'C') {
            dbp_packet* r = success(p, 1);
            dbp_addIntegerArg(r, 0);
            return r;
        }
        return success(p, 0);
    }

    std::string decipher(dbp_packet* p) {
        int32_t length = 0;
        char* data = nullptr;
        if (!dbp_getDataArgLength(p, 1, &length) || !dbp_getDataArgPtr(p, 1, &data, 1)) return "?";
        ORVEXCrypt* crypt = ORVEXCrypt::getInstance();
        ORVEXCryptContext* ctx = crypt->start(false);
        std::string key = dbp_loginKey();
        crypt->setKey(ctx, key.c_str());
        // Leaves 16 bytes beyond the input's length for decrypt and finish to write into.
        std::vector<unsigned char> out((size_t)length + 16);
        int n = 0, last = 0;
        // finish runs even after a failed decrypt; n is set to 0 so that it writes at the start of
        // out.
        if (!crypt->decrypt(ctx, data, length, out.data(), n)) n = 0;
        if (!crypt->finish(ctx, out.data() + n, last)) return "?";
        return std::string(reinterpret_cast<char*>(out.data()), (size_t)(n + last));
    }

    // Returning ends the connection. The order of the checks matters: a packet counts as a
    // numbered request only after the session, handshake and sequence tests.
    void serve(IPC* ipc) {
        Session* s = nullptr;
        for (;;) {
            dbp_packet* p = nullptr;
            const char* error = dbp_receivePacket(ipc, &p);
            // The part of a packet that has come stays in ipc, and the next call resumes it.
            if (error && !std::strcmp(error, Error_Data_not_ready)) continue;
            if (error || !p) {
                broken(s);
                return;
            }
            std::unique_ptr<dbp_packet, int (*)(dbp_packet*)> hold(p, dbp_destroyPacket);
            // Comes before every check, so refused and misnumbered packets are in the report too,
            // ahead of the line that says what became of them.
            reportPacket(p);
            char cls = p->packetClass, type = p->packetType;
            if (cls == 'A' && (type == 'A' || type == 'a' || type == 'R' || type == 'r')) {
                s = connect(ipc, p);
                if (!s) return;
                continue;
            }
            if (!s) return;
            if (s->handshakePending && !(cls == 'A' && type == 'y')) {
                report("refused");
                // Erasing the session means a reconnect cannot get round the unanswered challenge.
                sessions_.erase(s->connId);
                return;
            }
            if (p->sequenceNumber != s->inSeq) {
                report("bad sequence");
                continue;
            }
            // The count starts at 1, so a faultRequest of 0 never matches. It runs on across
            // connections, and a request sent again gets a new count, so the fault strikes once.
            FakeScript::Fault fault = ++requests_ == script_.faultRequest ? script_.fault : FakeScript::None;
            // Leaves before inSeq is raised, so the session still expects this number after a
            // reconnect.
            if (fault == FakeScript::LoseRequest) {
                report("lost");
                broken(s);
                return;
            }
            ++s->inSeq;
            dbp_uncachePackets(p->ackNumber, &s->head, &s->tail);
            // ackNumber is the next reply the client waits for. Below outSeq, the client has not
            // yet seen a reply already made: request 3 sent again with 3 while outSeq is 4 must
            // not be handled twice.
            if (p->ackNumber < s->outSeq) {
                report("repeat");
                continue;
            }
            if (cls == 'A' && type == 'D') {
                dbp_packet* r = success(p, 0);
                r->sequenceNumber = s->outSeq++;
                r->ackNumber = s->inSeq;
                r->connId = s->connId;
                send(ipc, r);
                dbp_destroyPacket(r);
                // The reply is not cached, as no session is left to reconnect to.
                sessions_.erase(s->connId);
                return;
            }
            dbp_packet* reply = handle(s, p);
            // The request has been counted in inSeq, but no reply number is used up.
            if (!reply) continue;
            // Tested before outSeq is raised, so the next reply takes the number this one would
            // have had.
            if (fault == FakeScript::Ignore) {
                dbp_destroyPacket(reply);
                continue;
            }
            reply->sequenceNumber = s->outSeq++;
            reply->ackNumber = s->inSeq + (fault == FakeScript::BadAck ? 5 : 0);
            reply->connId = s->connId + (fault == FakeScript::WrongConnId ? 1 : 0);
            if (fault == FakeScript::MessageFirst) {
                dbp_packet* m = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 2);
                dbp_addStringArg(m, "Broadcast Message from ops@there:\n");
                dbp_addStringArg(m, "hello");
                // Carries outSeq without using it up: ahead of reply 3 the message says 4, and so
                // will the next reply.
                m->sequenceNumber = s->outSeq;
                m->ackNumber = s->inSeq;
                m->connId = s->connId;
                send(ipc, m);
                dbp_destroyPacket(m);
            }
            if (fault == FakeScript::LoseReply) {
                dbp_cachePacket(reply, &s->head, &s->tail, 0);
                report("lost reply");
                broken(s);
                return;
            }
            bool ok = send(ipc, reply);
            // Cached even when the send failed, so that a reconnect can deliver it.
            dbp_cachePacket(reply, &s->head, &s->tail, 0);
            if (!ok) {
                broken(s);
                return;
            }
        }
    }

    FakeScript script_;
    IPC* listener_;
    int reportFd_;
    std::map<int32_t, std::unique_ptr<Session>> sessions_;
    std::map<std::string, std::string> options_;
    int32_t nextId_ = 100;
    int requests_ = 0;
};

}  // namespace

FakeServer::FakeServer(const FakeScript& script) {
    IPC* listener = nullptr;
    if (ipcServerSocket(nullptr, 0, &listener, 1) || !listener) return;
    port_ = ipcLocalPort(listener);
    int fds[2];
    if (pipe(fds) != 0) {
        ipcDelete(listener);
        return;
    }
    // The listener is opened before the fork, so its port is known to the parent and a client need
    // not wait for the child to get going.
    child_ = fork();
    if (child_ == 0) {
        close(fds[0]);
        Child(script, listener, fds[1]).run();
    }
    // While the parent held a writing end, the read loop in stop would never see the end of the
    // pipe.
    close(fds[1]);
    reportFd_ = fds[0];
    ipcDelete(listener);  // the child keeps its own descriptor
}

FakeServer::~FakeServer() { stop(); }

// A second call finds child_ at -1 and answers the same lines again, which also lets the
// destructor follow an explicit stop.
std::vector<std::string> FakeServer::stop() {
    if (child_ > 0) {
        kill(child_, SIGTERM);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(reportFd_, buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
        close(reportFd_);
        reportFd_ = -1;
        size_t start = 0;
        // Only text closed by a newline becomes a line: "a", newline, "b", newline gives two.
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            lines_.push_back(all.substr(start, end - start));
    }
    return lines_;
}
