/*
 * Opens a session with the server or takes an existing one over, and keeps in ClientConnection
 * what later sends and reconnects need. The staged db_client_connect asks the installed TLS seam
 * which stages may run and stops at the first that succeeds. A plain attempt opens the socket,
 * sends one connect request and has acceptConnectReply check the answer before connection id and
 * versions are stored. A new session's challenge is answered at once through
 * db_setChallengeResponse. A takeover parks it in pendingChallenge and re-sends the cached
 * requests the server lacks, so address, counters and cache have to outlive a broken connection.
 */
#include "database/client/client_connection.h"

#include <cstring>

#include "database/client/client_internal.h"
#include "database/client/client_requests.h"
#include "database/protocol/handshake.h"
#include "database/protocol/packet.h"
#include "database/protocol/protocol_version.h"
#include "database/protocol/reply_cache.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/globals.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

namespace {

const char serverNotFound[] = "Server not found";
const char noTlsHere[] = "secure connection is not available in this program";

// One seam for the whole process, shared by all connections. While its members are null, no
// settings check runs and ipcClientSocketNative is given a null factory.
ClientTlsSeam tlsSeam = {nullptr, nullptr, nullptr};

Debug::Logger& log() { return Debug::Logger::getLogger(); }

const char* orEmpty(const char* text) { return text ? text : ""; }

// Saves the new text before releasing the old one, so text may be the very string the slot holds.
void remember(char*& slot, const char* text) {
    char* saved = Str_Save_Ex(nullptr, text);
    Str_Delete_Ex(nullptr, slot);
    slot = saved;
}

void rememberAddress(ClientConnection& c, uint16_t port, const char* host, const char* user, const char* clientHost,
                     UnableToReconnectCB cb) {
    remember(c.server_host, host);
    remember(c.server_hostname, clientHost);
    remember(c.server_username, user);
    c.server_portno = port;
    c.unableToReconnectCB = cb;
}

// The letter tells the server which arguments follow: 'A' and 'a' open a session, 'R' and 'r' take
// one over, and the small letters add a challenge. A takeover with a challenge is thus type 'r'
// with 7 + 1 = 8 arguments. The caller owns the packet; null means that it could not be built
// completely.
dbp_packet* buildConnectRequest(const ClientConnection& c, const char* user, const char* clientHost, int32_t takeOver,
                                bool handshake, const std::string& challenge, int32_t nextClient, int32_t nextServer) {
    bool reconnect = takeOver != -1;
    char type = reconnect ? (handshake ? 'r' : 'R') : (handshake ? 'a' : 'A');
    uint32_t count = (reconnect ? 7 : 4) + (handshake ? 1 : 0);
    dbp_packet* p = dbp_returnPacket('A', type, '0', '0', 0, 0, count);
    if (!p) return nullptr;
    bool ok = dbp_addStringArg(p, orEmpty(user)) && dbp_addStringArg(p, orEmpty(clientHost)) &&
              dbp_addIntegerArg(p, ODBP_PROTOCOL_MAJOR) && dbp_addIntegerArg(p, ODBP_PROTOCOL_MINOR);
    if (ok && reconnect)
        ok = dbp_addIntegerArg(p, takeOver) && dbp_addIntegerArg(p, nextClient) && dbp_addIntegerArg(p, nextServer);
    if (ok && handshake) ok = dbp_addStringArg(p, challenge.c_str());
    if (!ok || p->argsAdded != p->numArgs) {
        dbp_destroyPacket(p);
        return nullptr;
    }
    return p;
}

bool takeText(dbp_packet* p, int n, std::string& out) {
    char* text = nullptr;
    if (!dbp_getStringArg(p, n, &text)) return false;
    out = orEmpty(text);
    Str_Delete_Ex(nullptr, text);
    return true;
}

// Steps 7 to 9 of an attempt on the reply; the connection is open.
const char* acceptConnectReply(ClientConnection& c, dbp_packet* reply, char requestType, bool reconnect, bool handshake,
                               std::string& challenge) {
    // A new session's reply holds connection id, major, minor and product version; a takeover's
    // holds connection id and the two next sequence numbers. The handshake adds the server's
    // challenge at the end, so 5 or 4 arguments are expected instead of 4 or 3. Any other shape is
    // treated as a refusal and its message is returned.
    uint32_t expected = (reconnect ? 3 : 4) + (handshake ? 1 : 0);
    if (reply->sequenceNumber != 0 || reply->packetClass != 'A' || reply->packetType != 'S' ||
        reply->replyClass != 'A' || reply->replyType != requestType || reply->numArgs != expected)
        return dbp_getErrorMessage(reply);
    int32_t connId = -1;
    if (!reconnect) {
        int32_t major = 0, minor = 0;
        std::string version;
        if (!dbp_getIntegerArg(reply, 0, &connId) || !dbp_getIntegerArg(reply, 1, &major) ||
            !dbp_getIntegerArg(reply, 2, &minor) || !takeText(reply, 3, version))
            return Error_Database_protocol_error;
        std::string serverChallenge;
        if (handshake && !takeText(reply, 4, serverChallenge)) return Error_Database_protocol_error;
        ProductVersionID parsed;
        if (!parsed.setString(version.c_str())) return Error_Database_protocol_error;
        // The id is sent twice, as an argument and in the packet head, and both must agree. The
        // connection's fields and the globals are written after this last check, so a malformed
        // reply leaves no half-stored session behind.
        if (connId < 0 || connId != reply->connId) return Error_Database_protocol_error;
        c.orvexdVersionID = parsed;
        ::orvexdVersionID = parsed;
        c.serverMajor = major;
        c.serverMinor = minor;
        serverproto_major = major;
        serverproto_minor = minor;
        c.client_connid = connId;
        if (handshake) challenge = serverChallenge;
        return nullptr;
    }
    int32_t nextClient = 0, nextServer = 0;
    std::string serverChallenge;
    if (!dbp_getIntegerArg(reply, 0, &connId) || !dbp_getIntegerArg(reply, 1, &nextClient) ||
        !dbp_getIntegerArg(reply, 2, &nextServer) || (handshake && !takeText(reply, 3, serverChallenge)))
        return Error_Database_protocol_error;
    if (connId < 0 || connId != reply->connId) return Error_Database_protocol_error;
    c.client_connid = connId;
    // The server names the numbers it expects next, while the counters hold the last ones used. If
    // it names 8 for the client, 7 is stored and the next stamped request carries 8.
    c.client_sequenceNumber = db_client_previousSequence(nextClient);
    c.server_sequenceNumber = db_client_previousSequence(nextServer);
    if (handshake) challenge = serverChallenge;
    return nullptr;
}

}  // namespace

ClientConnection::ClientConnection() = default;

// Also frees a packet that was read but is still in the hold slot. streamedFile is left open,
// since it belongs to someone else.
ClientConnection::~ClientConnection() {
    ipcDeleteAndNull(&client_IPC);
    dbp_uncachePackets(-1, &retransPackets, &lastNodeInRetransPacketsList);
    dbp_destroyPacket(heldPacket);
    Str_Delete_Ex(nullptr, server_host);
    Str_Delete_Ex(nullptr, server_hostname);
    Str_Delete_Ex(nullptr, server_username);
}

ClientConnection& db_client_default() {
    // Allocated and never deleted, so no destructor runs during static destruction and code that
    // runs late in the exit can still use the connection.
    static ClientConnection* connection = new ClientConnection();  // lives until exit
    return *connection;
}

// Copies the three pointers, so the caller's struct may go away afterwards; the factory behind the
// pointer must stay alive.
void db_client_setTlsSeam(const ClientTlsSeam* seam) {
    tlsSeam = seam ? *seam : ClientTlsSeam{nullptr, nullptr, nullptr};
}

// Compares by content, so an error text still matches its constant after being copied. The pointer
// test also settles the case of two nulls.
bool isNotEqual(const char* a, const char* b) {
    if (a == b) return false;
    if (!a || !b) return true;
    return std::strcmp(a, b) != 0;
}

// The id is kept when a connection breaks, because a reconnect needs it, so the id alone does not
// show an open connection.
bool db_client_connected(const ClientConnection& c) { return c.client_IPC != nullptr && c.client_connid != -1; }

bool db_client_connected() { return db_client_connected(db_client_default()); }

// A healthy connection counts as success and leaves challenge untouched. One marked as reset is
// deleted first and a new socket is opened.
const char* db_client_connect(ClientConnection& c, uint16_t port, const char* host, const char* user,
                              const char* clientHost, int32_t takeOver, bool handshake, UnableToReconnectCB cb,
                              std::string& challenge) {
    if (c.client_IPC && !c.client_IPC->resetFlag) {
        log().writeLn(3, "client_IPC is already connected");
        return nullptr;
    }
    if (c.client_IPC) {
        log().writeLn(3, "client_IPC is disconnected");
        ipcDeleteAndNull(&c.client_IPC);
    }
    log().writeLn(3, "Calling ipcClientSocketNative with %d, %s", port, orEmpty(host));
    IPC* ipc = nullptr;
    const char* error = ipcClientSocketNative(tlsSeam.factory, port, host, &ipc);
    log().writeLn(3, "Call to ipcClientSocketNative returned: %s", orEmpty(error));
    log().writeLn(3, "client_IPC %s NULL", ipc ? "is not" : "is");
    if (error || !ipc) {
        ipcDeleteAndNull(&ipc);
        // The socket's own error is replaced by one fixed text, which the staged connect compares
        // against to decide that another plain attempt is pointless.
        return serverNotFound;
    }
    c.client_IPC = ipc;
    ipc->setReceiveTimeout(c.timings.receiveTimeout);

    bool reconnect = takeOver != -1;
    // Kept because the counters are zeroed for the connect exchange. With 12 and 30 saved, a
    // takeover offers 13 and 31 as the next numbers; if it fails before the reply sets the
    // counters, 12 and 30 come back and the next try offers the same again.
    int32_t savedClient = c.client_sequenceNumber;
    int32_t savedServer = c.server_sequenceNumber;
    dbp_packet* request = buildConnectRequest(c, user, clientHost, takeOver, handshake, challenge,
                                              dbp_nextSequence(savedClient), dbp_nextSequence(savedServer));
    dbp_packet* reply = nullptr;
    if (!request) {
        error = Error_Protocol_argument_error;
    } else {
        char requestType = request->packetType;
        c.client_sequenceNumber = 0;
        c.server_sequenceNumber = 0;
        error = dbp_sendPacket(request, ipc);
        dbp_destroyPacket(request);
        if (!error) {
            // The low-level receive is used because db_client_receivePacket would compare the
            // reply with an id and counters that this very reply has yet to set.
            error = dbp_receivePacket(c, &reply, false);
            if (!error && !reply) error = Error_Database_protocol_error;
        }
        if (!error) error = acceptConnectReply(c, reply, requestType, reconnect, handshake, challenge);
    }
    dbp_destroyPacket(reply);
    if (!error) {
        rememberAddress(c, port, host, user, clientHost, cb);
        if (!reconnect) {
            // Requests cached for an earlier session mean nothing to the new one and must not be
            // sent again in it.
            dbp_clientCacheCleanup(c);
            c.pendingChallenge.clear();
            c.resumeNumber = 0;
            c.resentRequests.clear();
            return nullptr;
        }
        // The answer goes out before the next request, when no resent reply
        // of the server is still to be read.
        c.pendingChallenge = handshake ? challenge : std::string();
        // Must be noted before the resend, which moves client_sequenceNumber on.
        // db_client_getResponse compares a waiting request with this number to see whether the
        // server already had it.
        c.resumeNumber = dbp_nextSequence(c.client_sequenceNumber);
        c.resentRequests.clear();
        // The number the server expects next acts as an acknowledgement: earlier requests have
        // arrived and leave the cache, so that the list can begin with the first one to be sent
        // again.
        dbp_uncachePackets(dbp_nextSequence(c.client_sequenceNumber), &c.retransPackets,
                           &c.lastNodeInRetransPacketsList);
        error = db_client_resendCached(c);
        if (!error) return nullptr;
    }
    ipcDeleteAndNull(&c.client_IPC);
    if (reconnect && c.client_sequenceNumber == 0) {
        c.client_sequenceNumber = savedClient;
        c.server_sequenceNumber = savedServer;
    }
    return error;
}

const char* db_client_connect(ClientConnection& c, uint16_t port, const char* host, const char* user,
                              const char* clientHost, int32_t takeOver, UnableToReconnectCB cb) {
    // A healthy connection needs no stage and no answer.
    if (c.client_IPC && !c.client_IPC->resetFlag) {
        log().writeLn(3, "client_IPC is already connected");
        return nullptr;
    }
    // The user's text may be the remembered one, which a successful attempt replaces.
    std::string hostText = orEmpty(host), userText = orEmpty(user), clientText = orEmpty(clientHost);
    // From here the three pointers refer to the local copies, which stay valid through all stages
    // and are never null.
    host = hostText.c_str();
    user = userText.c_str();
    clientHost = clientText.c_str();

    std::string challenge;
    const char* error = nullptr;
    bool answered = false;  // the connect reply carried a challenge
    // The TLS settings are judged before any plain stage: the administrator
    // password must not go to a peer that was never checked. With usable
    // settings only TLS runs; with a key database or a certificate label
    // given, never plain.
    bool tlsOnly = !isvoid(secureModeFilePath) || !isvoid(secureModeCertLabel);
    if (tlsSeam.prepare) {
        const char* refusal = nullptr;
        ClientTlsPlan plan = tlsSeam.prepare(&refusal);
        if (plan == TlsRefused) return refusal ? refusal : noTlsHere;
        // With prepare installed its verdict replaces the guess made from the two settings, so
        // TlsAbsent allows the plain stages.
        tlsOnly = plan == TlsReady;
    } else if (tlsOnly) {
        return noTlsHere;
    }
    if (!tlsOnly) {
        log().writeLn(3, "==========");
        log().writeLn(3, "First connection attempt (handshake without TLS)");
        log().writeLn(3, "Calling db_client_connect with %d, %s, %s, %s, %d, TRUE", port, host, user, clientHost,
                      takeOver);
        error = db_client_connect(c, port, host, user, clientHost, takeOver, true, cb, challenge);
        log().writeLn(3, "Call to db_client_connect returned: %s", orEmpty(error));
        if (!error) {
            answered = true;
        } else if (!isNotEqual(error, Error_Reconnect_failed_timed_out) ||
                   !isNotEqual(error, Error_Client_version_excluded) || !isNotEqual(error, serverNotFound)) {
            // A timed-out session, an excluded client version or a server that cannot be reached
            // would not change with another form of request, so these three end the connect. Other
            // errors may come from a server that rejects the challenge form, and lead to the
            // second attempt.
            return error;
        } else {
            log().writeLn(3, "==========");
            log().writeLn(3, "Second connection attempt (old server connection message)");
            log().writeLn(3, "Calling db_client_connect with %d, %s, %s, %s, %d, FALSE", port, host, user, clientHost,
                          takeOver);
            // Without the handshake the challenge is neither sent nor filled in, so a throwaway
            // string satisfies the parameter. Success then returns directly, as there is nothing
            // to answer.
            std::string none;
            error = db_client_connect(c, port, host, user, clientHost, takeOver, false, cb, none);
            log().writeLn(3, "Call to db_client_connect returned: %s", orEmpty(error));
            if (!error) return nullptr;
            if (!isNotEqual(error, Error_Reconnect_failed_timed_out) ||
                !isNotEqual(error, Error_Client_version_excluded) || !isNotEqual(error, serverNotFound))
                return error;
        }
    }
    if (!answered) {
        if (!tlsSeam.stage) return error;
        log().writeLn(3, "==========");
        log().writeLn(3, "Third connection attempt (handshake with TLS)");
        // Drops what the first attempt may have left, so the TLS stage starts with an empty
        // challenge.
        challenge.clear();
        error = tlsSeam.stage(c, port, host, user, clientHost, takeOver, cb, challenge);
        if (error) return error;
    }
    log().writeLn(3, "serverChallengeKey: %s", challenge.c_str());
    if (takeOver != -1) return nullptr;  // a reconnect answers before its next request
    char key[1000];
    char answer[1000];
    createKeyWithFullAnswer(challenge.c_str(), c.interopServer, key, sizeof key, answer, sizeof answer);
    db_setChallengeResponse(c, key, answer);
    return nullptr;
}

const char* db_client_connect(uint16_t port, const char* host, const char* user, const char* clientHost,
                              int32_t takeOver, UnableToReconnectCB cb) {
    return db_client_connect(db_client_default(), port, host, user, clientHost, takeOver, cb);
}

const char* db_setChallengeResponse(ClientConnection& c, const char* clientKey, const char* answer) {
    if (c.serverMajor < 11 && c.serverMinor < 3) return Str_Save_Ex(nullptr, db_client_notSupported);
    dbp_packet* p = dbp_returnPacket('A', 'y', '0', '0', 0, 0, 2);
    if (!p || !dbp_addStringArg(p, orEmpty(clientKey)) || !dbp_addStringArg(p, orEmpty(answer))) {
        dbp_destroyPacket(p);
        return Error_Database_protocol_error;
    }
    // On success the request is freed and p points to the reply; on failure p is still the
    // request. Destroying p once is right in both cases.
    const char* error = db_client_sendAndReceivePacket(c, &p);
    dbp_destroyPacket(p);
    return error;
}

const char* db_setChallengeResponse(const char* clientKey, const char* answer) {
    return db_setChallengeResponse(db_client_default(), clientKey, answer);
}

}  // namespace OrvexdProtocol
