/*
 * Carries requests to the server and replies back over a ClientConnection, and repairs the
 * connection when it breaks. The request functions fill a Request and pass it through exchange to
 * db_client_getResponse, which sends, waits, and after a lost connection reconnects and decides
 * whether the request must go again. Sequence and acknowledgement numbers are stamped just before
 * sending and checked on receipt, so requests and replies have to alternate strictly. The
 * retransmit cache holds sent requests until the server acknowledges them, and
 * db_client_resendCached replays the missing ones during a takeover. The functions without a
 * connection argument use the process-wide connection.
 */
#include "database/client/client_requests.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "database/client/client_internal.h"
#include "database/protocol/handshake.h"
#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "general/net/ipc.h"
#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/crypto.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

namespace {

const char invalidConnId[] = "invalid connection id received";
const char outOfSequence[] = "out-of-sequence packet received";
const char incorrectPassword[] = "Incorrect password";
const char loginFailed[] = "Server login is not successful";
// Passwords no administrator uses: a server that takes them has no password set.
const char probeWord1[] = "\x01probe\x02";
const char probeWord2[] = "\x02probe\x01";

const char* orEmpty(const char* text) { return text ? text : ""; }

// A receive that found no data yet. It is the one receive error after which the connection stays
// open and waiting again makes sense.
bool notReady(const char* error) { return !isNotEqual(error, Error_Data_not_ready); }

void closeConnection(ClientConnection& c) { ipcDeleteAndNull(&c.client_IPC); }

bool isSuccessReply(const dbp_packet* reply, char requestClass, char requestType, uint32_t numArgs) {
    return reply && reply->packetClass == 'A' && reply->packetType == 'S' && reply->replyClass == requestClass &&
           reply->replyType == requestType && reply->numArgs == numArgs;
}

// Moves the client counter on first, then names the server packet expected next as the
// acknowledgement. With counters 4 and 9 the packet gets sequence 5 and acknowledgement 10, and
// the client counter stays at 5.
void stamp(ClientConnection& c, dbp_packet* packet) {
    c.client_sequenceNumber = dbp_nextSequence(c.client_sequenceNumber);
    packet->sequenceNumber = c.client_sequenceNumber;
    packet->ackNumber = dbp_nextSequence(c.server_sequenceNumber);
    packet->connId = c.client_connid;
}

// Sends a stamped packet on the open connection; a failure takes the number
// back and closes the connection.
const char* sendStamped(ClientConnection& c, dbp_packet* packet) {
    stamp(c, packet);
    const char* error = dbp_sendPacket(packet, c.client_IPC);
    if (error) {
        // Without this the lost packet would leave a gap. If number 7 fails, the counter returns
        // to 6 and the following takeover offers 7 again.
        c.client_sequenceNumber = db_client_previousSequence(c.client_sequenceNumber);
        closeConnection(c);
    }
    return error;
}

// Takes the session over with the remembered address and connection id, pausing between tries but
// not before the first. The defaults give 30 tries with 29 pauses of one second. A timed-out
// session ends the loop early, since the server no longer has anything to take over; a running
// conversion does so only when the caller asks for it. Final failure goes to the callback.
const char* reconnect(ClientConnection& c, bool stopOnConversion) {
    const char* error = db_client_notConnected;
    for (int attempt = 0; attempt < c.timings.reconnectTries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.timings.reconnectPauseMs));
        error = db_client_connect(c, c.server_portno, c.server_host, c.server_username, c.server_hostname,
                                  c.client_connid, c.unableToReconnectCB);
        if (!error) return nullptr;
        if (!isNotEqual(error, Error_Reconnect_failed_timed_out)) break;
        if (stopOnConversion && !isNotEqual(error, Error_Conversion_in_progress)) break;
    }
    return db_client_unable_to_reconnect(c, error);
}

// The challenge answer kept from a reconnect, sent and its reply read on
// the open connection.
const char* answerPendingChallenge(ClientConnection& c) {
    if (c.pendingChallenge.empty()) return nullptr;
    std::string challenge;
    // Taken out before anything is sent, so one challenge is never answered twice. If the send
    // fails, the next takeover brings a challenge of its own.
    challenge.swap(c.pendingChallenge);
    if (c.serverMajor < 11 && c.serverMinor < 3) return nullptr;
    char key[1000];
    char answer[1000];
    createKeyWithFullAnswer(challenge.c_str(), c.interopServer, key, sizeof key, answer, sizeof answer);
    dbp_packet* p = dbp_returnPacket('A', 'y', '0', '0', 0, 0, 2);
    if (!p || !dbp_addStringArg(p, key) || !dbp_addStringArg(p, answer)) {
        dbp_destroyPacket(p);
        return Error_Database_protocol_error;
    }
    // Sent directly and not through db_client_sendPacket, which calls this function itself and
    // could start a reconnect inside a reconnect.
    const char* error = sendStamped(c, p);
    dbp_destroyPacket(p);
    if (error) return error;
    dbp_packet* reply = nullptr;
    // A reply that is merely late is waited for up to replyWaitRounds times; other errors end the
    // wait at once. The reply only has to pass the receive checks, its content is not read.
    for (int i = 0; i < c.timings.replyWaitRounds; ++i) {
        error = db_client_receivePacket(c, &reply);
        if (!notReady(error)) break;
    }
    dbp_destroyPacket(reply);
    return error;
}

// The bytes a cached write dropped, read again from the streamed file.
const char* restoreCachedData(ClientConnection& c, dbp_packet* packet) {
    dbp_arg* arg = dbp_getArg(packet, 1);
    // Nothing to do unless this is a data argument whose bytes were dropped by
    // db_clientCachePacket; a positive length with no data is the sign of that.
    if (!arg || arg->kind != 'D' || arg->data || arg->length <= 0) return nullptr;
    int32_t n = arg->length;
    if (!c.streamedFile || arg->streamPosition < n) return Error_Database_error;
    // streamPosition is the offset just past the bytes. With position 5000 and length 1000 the
    // read starts at 4000 and, when complete, leaves the file at 5000 again.
    if (fseeko(c.streamedFile, (off_t)(arg->streamPosition - n), SEEK_SET) != 0) return Error_Database_error;
    char* bytes = dbp_newData(n);
    if (!bytes) return Error_Database_error;
    if (fread(bytes, 1, (size_t)n, c.streamedFile) != (size_t)n) {
        dbp_disposeData(bytes);
        return Error_Database_error;
    }
    arg->data = bytes;
    // Marks the buffer as the packet's own, so it is disposed of together with the packet or when
    // the data is dropped again.
    arg->owned = 1;
    return nullptr;
}

}  // namespace

const char* db_client_resendCached(ClientConnection& c) {
    std::vector<dbp_packet*> resend;
    // Collects the unbroken run of 'W' and 'C' requests that starts at the number the server
    // expects. The first gap or other type ends it, because later requests could not be accepted
    // in order.
    int32_t expected = dbp_nextSequence(c.client_sequenceNumber);
    for (dbp_packetList* node = c.retransPackets; node; node = node->next, expected = dbp_nextSequence(expected)) {
        dbp_packet* p = node->packet;
        if (!p || (p->packetType != 'W' && p->packetType != 'C') || p->sequenceNumber != expected) break;
        resend.push_back(p);
    }
    if (resend.empty()) return nullptr;
    if (!c.pendingChallenge.empty()) {
        // The server takes nothing but the answer while its challenge is open.
        // The answer takes the next number, so the requests move up one, and
        // its reply's acknowledgement does not drop them from the cache.
        for (dbp_packet* p : resend) p->sequenceNumber = dbp_nextSequence(p->sequenceNumber);
        if (const char* error = answerPendingChallenge(c)) {
            closeConnection(c);
            return error;
        }
        if (!c.client_IPC) return db_client_notConnected;
    }
    for (dbp_packet* p : resend) {
        if (const char* error = restoreCachedData(c, p)) return error;
        // Stamping continues from the counter, so the packets get the very numbers they are cached
        // under.
        if (const char* error = sendStamped(c, p)) return error;
        // Remembered by address, so that db_client_getResponse, when it is waiting for one of
        // these requests, does not send it a second time.
        c.resentRequests.push_back(p);
    }
    return nullptr;
}

// The packet stays the caller's on success and on failure. A failed send closes the connection, so
// the next pass either reconnects or, with allowReconnect 0, ends with the not-connected text.
const char* db_client_sendPacket(ClientConnection& c, dbp_packet* packet, int allowReconnect) {
    // A packet that cannot be written is the caller's fault, not the connection's.
    if (!packet || packet->argsAdded != packet->numArgs) return Error_Database_protocol_error;
    const char* error = nullptr;
    for (int failures = 0;;) {
        if (!c.client_IPC || c.client_IPC->resetFlag) {
            closeConnection(c);
            if (!allowReconnect || isvoid(c.server_host)) return db_client_notConnected;
            if (const char* failed = reconnect(c, false)) return failed;
        }
        // Comes before the packet is stamped, because the answer uses up a sequence number of its
        // own.
        error = answerPendingChallenge(c);
        if (!error) {
            if (!c.client_IPC) return db_client_notConnected;
            error = sendStamped(c, packet);
            if (!error) return nullptr;
        } else if (c.client_IPC) {
            // An error with the connection still open, such as an answer whose reply never came,
            // would not be cured by reconnecting and is returned at once.
            return error;
        }
        // Counts failed sends and failed answers that closed the connection; a reconnect that
        // fails has already returned above. With the default of 10, the tenth failure is final.
        if (++failures >= c.timings.sendTries) return error;
    }
}

// Sends without waiting for a reply and never reconnects, unlike db_client_sendPacket.
const char* db_client_sendNotify(ClientConnection& c, dbp_packet* packet) {
    if (!packet || packet->argsAdded != packet->numArgs || packet->packetClass != 'N')
        return Error_Database_protocol_error;
    if (!c.client_IPC || c.client_IPC->resetFlag) return db_client_notConnected;
    if (const char* error = sendStamped(c, packet)) return error;
    // After type 'P' the numbering starts over: the counter becomes -1, so the next stamped packet
    // carries 0.
    if (packet->packetType == 'P') c.client_sequenceNumber = db_client_previousSequence(0);
    return nullptr;
}

// Delivers the next packet that belongs in the sequence; the caller owns it. If 5 was the last
// request and 9 the last server packet, the reply must carry sequence 10 and acknowledgement 6. A
// packet that breaks this closes the connection, as the two sides no longer agree on what was
// exchanged.
const char* db_client_receivePacket(ClientConnection& c, dbp_packet** packet) {
    c.server_disconnected = 0;
    if (packet) *packet = nullptr;
    if (!packet) return Error_Database_protocol_error;
    if (!c.client_IPC || c.client_IPC->resetFlag) return db_client_notConnected;
    const char* error = nullptr;
    dbp_packet* p = nullptr;
    for (;;) {
        error = dbp_receivePacket(c, &p, false);
        if (!error && !p) error = Error_Database_protocol_error;
        if (error) break;
        if (p->connId != c.client_connid) {
            error = invalidConnId;
            break;
        }
        // Administrator messages are dropped ahead of the number checks, so they do not advance
        // the server counter and may arrive between a request and its reply.
        if (isAdminMessagePacket(p)) {
            dbp_destroyPacket(p);
            p = nullptr;
            continue;
        }
        if (p->sequenceNumber != dbp_nextSequence(c.server_sequenceNumber)) {
            error = outOfSequence;
            break;
        }
        c.server_sequenceNumber = dbp_nextSequence(c.server_sequenceNumber);
        if (p->ackNumber != dbp_nextSequence(c.client_sequenceNumber)) {
            error = outOfSequence;
            break;
        }
        if (p->replyType != 'S' && p->timeStamp != 0) ServerTime::updateSync(p->timeStamp, p->clockDelta);
        // The acknowledgement shows which requests the server has processed, so these need not be
        // kept for a resend.
        dbp_uncachePackets(p->ackNumber, &c.retransPackets, &c.lastNodeInRetransPacketsList);
        *packet = p;
        return nullptr;
    }
    dbp_destroyPacket(p);
    // Running out of time changes neither counters nor connection, so the caller may simply
    // receive again.
    if (notReady(error)) return error;
    // The flag has to be read before closing deletes the object that holds it.
    // db_client_getResponse reconnects only when it is set, so a reset connection is repaired
    // while a protocol error is reported.
    c.server_disconnected = c.client_IPC ? (int32_t)c.client_IPC->resetFlag : 1;
    closeConnection(c);
    return error;
}

const char* db_client_receivePacket(ClientConnection& c, dbp_packet** packet, int extraSeconds) {
    // Restored on every way out, unless the receive closed the connection.
    struct Restore {
        ClientConnection& c;
        IPC* ipc;
        uint32_t timeout;
        ~Restore() {
            if (ipc && c.client_IPC == ipc) ipc->setReceiveTimeout(timeout);
        }
    } restore{c, c.client_IPC, c.client_IPC ? c.client_IPC->getReceiveTimeout() : 0};
    // With a timeout of 20 and 10 extra seconds this receive waits up to 30. Zero or negative
    // extra time leaves the timeout alone.
    if (c.client_IPC && extraSeconds > 0) c.client_IPC->setReceiveTimeout(restore.timeout + (uint32_t)extraSeconds);
    return db_client_receivePacket(c, packet);
}

// On success the request is destroyed and the reply takes its place in *packet; on failure *packet
// is still the request, so the caller frees whatever is there in both cases. A null packet counts
// as success with nothing sent.
const char* db_client_getResponse(ClientConnection& c, dbp_packet** packet) {
    if (!packet || !*packet) return nullptr;
    dbp_packet* request = *packet;
    for (int round = 0;; ++round) {
        // After a reconnect the request goes again unless the server had it
        // or the reconnect sent it from the retransmit cache.
        bool resend = round == 0 ||
                      (request->sequenceNumber >= c.resumeNumber &&
                       std::find(c.resentRequests.begin(), c.resentRequests.end(), request) == c.resentRequests.end());
        if (resend) {
            if (const char* error = db_client_sendPacket(c, request, 1)) return db_client_unable_to_reconnect(c, error);
        }
        const char* error = nullptr;
        for (int i = 0; i < c.timings.replyWaitRounds; ++i) {
            dbp_packet* reply = nullptr;
            error = db_client_receivePacket(c, &reply);
            if (!error) {
                dbp_destroyPacket(request);
                *packet = reply;
                return nullptr;
            }
            if (!notReady(error)) break;
        }
        // Rounds 0 to 10 make eleven waits at most, after which the last error also goes to the
        // callback.
        if (round >= 10) return db_client_unable_to_reconnect(c, error);
        // The server is merely slow or the packet was wrong, but the connection was not reset, so
        // a takeover is not the remedy.
        if (!c.server_disconnected) return error;
        if (isvoid(c.server_host)) return db_client_notConnected;
        if (const char* failed = reconnect(c, true)) return failed;
    }
}

const char* db_client_sendAndReceivePacket(ClientConnection& c, dbp_packet** packet) {
    if (!packet || !*packet) return nullptr;
    return db_client_getResponse(c, packet);
}

// Hands the text back unchanged, so callers can report and return in one statement.
const char* db_client_unable_to_reconnect(ClientConnection& c, const char* text) {
    if (c.unableToReconnectCB) c.unableToReconnectCB(text);
    return text;
}

// Says goodbye if the connection allows it, without reconnecting for that purpose, and ignores the
// outcome: the local side is closed regardless. Clearing the remembered host is what keeps a later
// send from reconnecting by itself. The connection id, the counters and the retransmit cache are
// not touched.
int db_client_disconnect(ClientConnection& c) {
    if (db_client_connected(c)) {
        dbp_packet* p = dbp_returnPacket('A', 'D', '0', '0', 0, 0, 0);
        if (p && !db_client_sendPacket(c, p, 0)) {
            dbp_packet* reply = nullptr;
            db_client_receivePacket(c, &reply);
            dbp_destroyPacket(reply);
        }
        dbp_destroyPacket(p);
    }
    closeConnection(c);
    Str_Delete_Ex(nullptr, c.server_host);
    Str_Delete_Ex(nullptr, c.server_hostname);
    Str_Delete_Ex(nullptr, c.server_username);
    c.server_host = c.server_hostname = c.server_username = nullptr;
    c.server_portno = 0;
    c.pendingChallenge.clear();
    return 0;
}

// The number last used, not the next one to be used.
int32_t db_client_sequence_number(const ClientConnection& c) { return c.client_sequenceNumber; }
int32_t db_server_sequence_number(const ClientConnection& c) { return c.server_sequenceNumber; }

// For file writes the bytes are not kept in memory: the argument keeps its length and notes
// position, the file offset just behind the bytes, for restoreCachedData to read them again. The
// packet therefore has to be sent before it is cached, and streamedFile must still hold the same
// bytes at a resend.
bool db_clientCachePacket(ClientConnection& c, dbp_packet* packet, int64_t position) {
    if (!packet) return false;
    if (packet->packetClass == 'F' && (packet->packetType == 'W' || packet->packetType == 'C')) {
        dbp_arg* arg = dbp_getArg(packet, 1);
        if (arg && arg->kind == 'D' && arg->data) {
            // A buffer that belongs to someone else is only forgotten, not disposed of.
            if (arg->owned) dbp_disposeData(arg->data);
            arg->data = nullptr;
            arg->owned = 0;
            arg->streamPosition = position;
        }
    }
    return dbp_cachePacket(packet, &c.retransPackets, &c.lastNodeInRetransPacketsList, position) == 1;
}

void dbp_clientCacheCleanup(ClientConnection& c) {
    dbp_uncachePackets(-1, &c.retransPackets, &c.lastNodeInRetransPacketsList);
}

bool isAdminMessagePacket(const dbp_packet* packet) {
    return packet && packet->packetClass == 'A' &&
           (packet->packetType == 'M' || packet->packetType == 'O' || packet->packetType == 'K');
}

// Reads one packet, or hands out the one held back earlier. With adminOnly set, an ordinary packet
// is parked in heldPacket and the call returns no packet and no error; the next ordinary receive
// gets it first. While one is parked, adminOnly calls read nothing more, so a single slot is
// enough and the order is kept.
const char* dbp_receivePacket(ClientConnection& c, dbp_packet** packet, bool adminOnly) {
    *packet = nullptr;
    if (c.heldPacket) {
        if (adminOnly && !isAdminMessagePacket(c.heldPacket)) return nullptr;
        *packet = c.heldPacket;
        c.heldPacket = nullptr;
        return nullptr;
    }
    dbp_packet* p = nullptr;
    const char* error = dbp_receivePacket(c.client_IPC, &p);
    if (error || !p) return error;
    if (adminOnly && !isAdminMessagePacket(p)) {
        c.heldPacket = p;
        return nullptr;
    }
    *packet = p;
    return nullptr;
}

// Request builders.

namespace {

// Builds a request and owns its packet, including the reply that exchange puts in its place. A
// failed step clears ok and later steps then do nothing, so calls can be chained and checked once
// through built().
struct Request {
    dbp_packet* packet;
    bool ok;
    // packet must stay declared ahead of ok, because members are initialised in that order and ok
    // reads packet.
    Request(char cls, char type, uint32_t numArgs)
        : packet(dbp_returnPacket(cls, type, '0', '0', 0, 0, numArgs)), ok(packet != nullptr) {}
    ~Request() { dbp_destroyPacket(packet); }
    Request& text(const char* value) {
        ok = ok && dbp_addStringArg(packet, orEmpty(value));
        return *this;
    }
    Request& integer(int32_t value) {
        ok = ok && dbp_addIntegerArg(packet, value);
        return *this;
    }
    // The count is compared too, so a request with fewer arguments than announced is not sent.
    bool built() const { return ok && packet->argsAdded == packet->numArgs; }
};

// Sends and waits; on success the reply replaces the request in r.packet.
const char* exchange(ClientConnection& c, Request& r) {
    if (!r.built()) return Error_Database_protocol_error;
    return db_client_sendAndReceivePacket(c, &r.packet);
}

const char* expectSuccess(ClientConnection& c, Request& r, uint32_t numArgs) {
    // Class and type are noted beforehand, because after the exchange r.packet is the reply and
    // the request is gone. The reply must name the same two letters.
    char cls = r.packet ? r.packet->packetClass : 0;
    char type = r.packet ? r.packet->packetType : 0;
    if (const char* error = exchange(c, r)) return error;
    if (!isSuccessReply(r.packet, cls, type, numArgs)) return dbp_getErrorMessage(r.packet);
    return nullptr;
}

}  // namespace

// Sends and receives directly instead of through exchange, so the password is not sent again after
// a connection lost during the wait, and a single receive without data already ends the call.
const char* dba_auth(ClientConnection& c, const char* password) {
    Request r('M', 'A', 1);
    r.text(password);
    if (!r.built()) return Error_Protocol_argument_error;
    if (const char* error = db_client_sendPacket(c, r.packet, 1)) return error;
    dbp_packet* reply = nullptr;
    if (const char* error = db_client_receivePacket(c, &reply)) return error;
    const char* error = isSuccessReply(reply, 'M', 'A', 0) ? nullptr : dbp_getErrorMessage(reply);
    dbp_destroyPacket(reply);
    return error;
}

const char* dba_fullauth(ClientConnection& c, const char* password) {
    if (const char* error = dba_auth(c, password)) return error;
    // The probe has to differ from the given password, or its acceptance would prove nothing.
    const char* probe = isNotEqual(orEmpty(password), probeWord1) ? probeWord1 : probeWord2;
    // A server that accepts the probe as well accepts anything, so its approval of a non-empty
    // password is worthless. With an empty password the same outcome is fine, as both sides agree
    // that none is set.
    if (!dba_auth(c, probe) && password && *password) return incorrectPassword;
    return nullptr;
}

const char* db_setServerOption(ClientConnection& c, const char* name, const char* value) {
    Request r('A', 'E', 2);
    r.text(name).text(value);
    return expectSuccess(c, r, 0);
}

const char* db_getServerOption(ClientConnection& c, const char* name, char** value) {
    if (c.serverMajor < 5 && c.serverMinor < 3) return db_client_notSupported;
    Request r('A', 'G', 1);
    r.text(name);
    if (const char* error = expectSuccess(c, r, 1)) return error;
    char* text = nullptr;
    if (!dbp_getStringArg(r.packet, 0, &text)) return dbp_getErrorMessage(r.packet);
    // The text is handed over to the caller; when nobody wants it, it is released here.
    if (value) {
        *value = text;
    } else {
        Str_Delete_Ex(nullptr, text);
    }
    return nullptr;
}

const char* db_send_lock_request(ClientConnection& c, const char* a, const char* b, const char* cText, int32_t d,
                                 int32_t e, const char* f, int32_t g) {
    if (c.serverMajor == 9 && c.serverMinor < 3) return db_client_notSupported;
    Request r('D', 'R', 8);
    // The argument order is fixed by the request, with the remembered user name in third place. As
    // exchange is used, null means that a reply arrived, whatever type it has.
    r.text(a).text(b).text(c.server_username).text(cText).integer(d).integer(e).text(f).integer(g);
    return exchange(c, r);
}

const char* db_sendBroadcastMsg(ClientConnection& c, const char* text) {
    if (c.serverMajor == 9 && c.serverMinor < 2) return db_client_notSupported;
    std::string header;
    // The sender is taken from the names remembered at connect time and goes in an argument of its
    // own, ahead of the message.
    StringSprl(header, "Broadcast Message from %s@%s:\n", orEmpty(c.server_username), orEmpty(c.server_hostname));
    Request r('A', 'B', 2);
    r.text(header.c_str()).text(text);
    return exchange(c, r);
}

const char* db_setClientOption(ClientConnection& c, const char* name, bool flag) {
    if (c.serverMajor <= 9 && c.serverMinor < 4) return Str_Save_Ex(nullptr, db_client_notSupported);
    Request r('A', 'Y', 2);
    r.text(name).text(flag ? String_True : String_False);
    return exchange(c, r);
}

// The three flags are only ever set to true, so the caller must start them at false. The texts are
// handed over to the caller, or released when the pointer is null.
const char* db_getNotificationSettings(ClientConnection& c, bool* ernEnabled, bool* dcnEnabled, bool* dcnActive,
                                       char** brokerUri, char** channelName) {
    Request r('A', 'N', 0);
    if (const char* error = expectSuccess(c, r, 4)) return error;
    int32_t ern = 0, dcn = 0;
    char* uri = nullptr;
    char* channel = nullptr;
    if (!dbp_getIntegerArg(r.packet, 0, &ern) || !dbp_getIntegerArg(r.packet, 1, &dcn) ||
        !dbp_getStringArg(r.packet, 2, &uri) || !dbp_getStringArg(r.packet, 3, &channel)) {
        // If reading the channel fails, the uri was already obtained and would leak; if an earlier
        // read failed, it is still null.
        Str_Delete_Ex(nullptr, uri);
        return Error_Database_protocol_error;
    }
    if (ern && ernEnabled) *ernEnabled = true;
    if (dcn && dcnEnabled) *dcnEnabled = true;
    // A value of 2 means enabled but not active; 1 sets both flags.
    if (dcn && dcn != 2 && dcnActive) *dcnActive = true;
    if (brokerUri)
        *brokerUri = uri;
    else
        Str_Delete_Ex(nullptr, uri);
    if (channelName)
        *channelName = channel;
    else
        Str_Delete_Ex(nullptr, channel);
    return nullptr;
}

const char* db_signNrdUsers(ClientConnection& c) {
    Request r('A', 'g', 0);
    return expectSuccess(c, r, 0);
}

const char* db_saveNrdUser(ClientConnection& c, const char* userName, const char* userId, const char* attributes) {
    Request r('A', 'v', 3);
    r.text(userName).text(userId).text(attributes);
    return expectSuccess(c, r, 0);
}

// The password travels encrypted under the key from dbp_loginKey. Failures before sending, thrown
// texts included, give the same login message; later ones give the error of the exchange or of the
// reply.
const char* db_serverLogin(ClientConnection& c, const char* user, const char* password) {
    std::string plain = orEmpty(password);
    // Leaves 16 bytes beyond the plain length for output that finish may still add, so a password
    // of 5 characters gets a buffer of 21.
    std::vector<unsigned char> cipher(plain.size() + 16);
    int total = 0;
    try {
        ORVEXCrypt* crypt = ORVEXCrypt::getInstance();
        ORVEXCryptContext* ctx = crypt->start(true);
        std::string key = dbp_loginKey();
        int length = 0;
        if (!crypt->setKey(ctx, key.c_str()) ||
            !crypt->encrypt(ctx, plain.data(), (int)plain.size(), cipher.data(), length)) {
            // Ends the started context on the failure path too; what it writes is discarded.
            crypt->finish(ctx, cipher.data(), length);
            return loginFailed;
        }
        total = length;
        // The last output goes behind what encrypt wrote, and total then covers both parts, which
        // is the length sent.
        if (!crypt->finish(ctx, cipher.data() + total, length)) return loginFailed;
        total += length;
    } catch (const char*) {
        return loginFailed;
    }
    Request r('A', 'l', 2);
    r.text(user);
    // cipher is declared before r, so the bytes outlive the packet that is given their address.
    r.ok = r.ok && dbp_addDataArg(r.packet, total, reinterpret_cast<char*>(cipher.data()), 0);
    if (!r.built()) return loginFailed;
    return expectSuccess(c, r, 0);
}

// The process-wide connection.

const char* db_client_sendPacket(dbp_packet* packet, int allowReconnect) {
    // This and the following functions pass the process-wide connection on, so they share its
    // counters, cache and session with anyone using db_client_default().
    return db_client_sendPacket(db_client_default(), packet, allowReconnect);
}
const char* db_client_receivePacket(dbp_packet** packet) {
    return db_client_receivePacket(db_client_default(), packet);
}
const char* db_client_receivePacket(dbp_packet** packet, int extraSeconds) {
    return db_client_receivePacket(db_client_default(), packet, extraSeconds);
}
const char* db_client_getResponse(dbp_packet** packet) { return db_client_getResponse(db_client_default(), packet); }
const char* db_client_sendAndReceivePacket(dbp_packet** packet) {
    return db_client_sendAndReceivePacket(db_client_default(), packet);
}
int db_client_disconnect() { return db_client_disconnect(db_client_default()); }
int32_t db_client_sequence_number() { return db_client_sequence_number(db_client_default()); }
int32_t db_server_sequence_number() { return db_server_sequence_number(db_client_default()); }
const char* dba_auth(const char* password) { return dba_auth(db_client_default(), password); }
const char* dba_fullauth(const char* password) { return dba_fullauth(db_client_default(), password); }
const char* db_setServerOption(const char* name, const char* value) {
    return db_setServerOption(db_client_default(), name, value);
}
const char* db_getServerOption(const char* name, char** value) {
    return db_getServerOption(db_client_default(), name, value);
}
const char* db_send_lock_request(const char* a, const char* b, const char* cText, int32_t d, int32_t e, const char* f,
                                 int32_t g) {
    return db_send_lock_request(db_client_default(), a, b, cText, d, e, f, g);
}
const char* db_sendBroadcastMsg(const char* text) { return db_sendBroadcastMsg(db_client_default(), text); }
const char* db_setClientOption(const char* name, bool flag) {
    return db_setClientOption(db_client_default(), name, flag);
}
const char* db_getNotificationSettings(bool* ernEnabled, bool* dcnEnabled, bool* dcnActive, char** brokerUri,
                                       char** channelName) {
    return db_getNotificationSettings(db_client_default(), ernEnabled, dcnEnabled, dcnActive, brokerUri, channelName);
}
const char* db_signNrdUsers() { return db_signNrdUsers(db_client_default()); }
const char* db_saveNrdUser(const char* userName, const char* userId, const char* attributes) {
    return db_saveNrdUser(db_client_default(), userName, userId, attributes);
}
const char* db_serverLogin(const char* user, const char* password) {
    return db_serverLogin(db_client_default(), user, password);
}

}  // namespace OrvexdProtocol

// The same disconnect for callers outside the namespace. The call must stay qualified: a plain
// db_client_disconnect() with no argument would call this function again without end.
int db_client_disconnect() {
    OrvexdProtocol::db_client_disconnect(OrvexdProtocol::db_client_default());
    return 0;
}
