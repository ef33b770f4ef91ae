// The client side of the protocol, the connection: one connection to the
// server with its connection id, sequence counters, the address remembered
// for reconnecting and the retransmit cache, opened in up to three stages
// (plain with a challenge, plain without, TLS) and answering the server's
// challenge. The C-style functions without a connection argument work on the
// process-wide connection (db_client_default()); tests may hold several.
// Single-threaded; nothing here is locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "database/protocol/reply_cache.h"
#include "general/runtime/product_version.h"

class IPC;

namespace SSL {
class SslEnvFactory;
}

namespace OrvexdProtocol {

// Called with the last connect error when a reconnect finally fails.
typedef void (*UnableToReconnectCB)(const char* text);

// Waits and retry counts; the defaults are the protocol's.
struct ClientTimings {
    uint32_t receiveTimeout = 20;  // seconds per receive (0: look once)
    int replyWaitRounds = 100;  // "not ready" receives before a reply wait gives up
    int reconnectTries = 30;
    int reconnectPauseMs = 1000;  // between reconnect tries
    int sendTries = 10;  // failed sends before a send gives up
    int tlsAttempts = 11;  // most TLS stage attempts
};

struct ClientConnection {
    ClientConnection();
    // Closes the connection without a disconnect request and frees what it holds.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    IPC* client_IPC = nullptr;  // owned; none while broken or disconnected
    int32_t client_connid = -1;  // -1 until a connect succeeds
    int32_t serverMajor = 0;  // server protocol from the connect reply
    int32_t serverMinor = 0;
    int32_t client_sequenceNumber = 0;  // last request sent
    int32_t server_sequenceNumber = 0;  // last server packet accepted
    char* server_host = nullptr;  // interned; kept for reconnecting
    char* server_hostname = nullptr;  // interned: our host name sent in the connect
    char* server_username = nullptr;  // interned: the user sent in the connect
    uint16_t server_portno = 0;
    UnableToReconnectCB unableToReconnectCB = nullptr;
    dbp_packetList* retransPackets = nullptr;  // sent requests kept for a resend
    dbp_packetList* lastNodeInRetransPacketsList = nullptr;
    int32_t server_disconnected = 0;  // the last receive failed with the connection
    FILE* streamedFile = nullptr;  // not owned: the file cached writes are read from again
    dbp_packet* heldPacket = nullptr;  // the reader's hold slot
    bool interopServer = false;  // selects the second handshake key
    ProductVersionID orvexdVersionID;  // server product version from the connect reply
    // A reconnect's challenge, answered just before the next request is stamped.
    std::string pendingChallenge;
    // What the last reconnect found: the next request number the server
    // expected, and the cached requests it sent again (possibly renumbered).
    int32_t resumeNumber = 0;
    std::vector<const dbp_packet*> resentRequests;
    ClientTimings timings;
};

// The process-wide connection.
ClientConnection& db_client_default();

// Three-stage connect. takeOver -1 asks for a new session, any other id takes
// that session over (a reconnect). Answers NULL or an error text; throws the
// OrvexException family only from the TLS stage.
const char* db_client_connect(ClientConnection& c, uint16_t port, const char* host, const char* user,
                              const char* clientHost, int32_t takeOver, UnableToReconnectCB cb);
const char* db_client_connect(uint16_t port, const char* host, const char* user, const char* clientHost,
                              int32_t takeOver, UnableToReconnectCB cb);

// One attempt: with handshake set, challenge goes out with the request and
// the server's challenge comes back in it.
const char* db_client_connect(ClientConnection& c, uint16_t port, const char* host, const char* user,
                              const char* clientHost, int32_t takeOver, bool handshake, UnableToReconnectCB cb,
                              std::string& challenge);

// Sends our key and the answer to the server's challenge ('A','y').
const char* db_setChallengeResponse(ClientConnection& c, const char* clientKey, const char* answer);
const char* db_setChallengeResponse(const char* clientKey, const char* answer);

// A connection object exists and a connection id was assigned.
bool db_client_connected(const ClientConnection& c);
bool db_client_connected();

// True when the two texts differ (null equals only null).
bool isNotEqual(const char* a, const char* b);

// The TLS stage, installed by a program that has TLS (client_tls.h). Before
// any plain stage, prepare builds and checks the process's TLS settings
// (once): TlsReady when the process TLS factory is initialised, so every
// connection is TLS and only the TLS stage runs; TlsRefused when the
// settings name a key database or label that cannot be used (the refusal
// text ends the connect); TlsAbsent for plain stages, the TLS stage then
// being one plain attempt. The stage runs its attempts; it answers like an
// attempt (the server's challenge in challenge) and may throw OrvexException
// when it runs out of attempts.
enum ClientTlsPlan { TlsAbsent, TlsReady, TlsRefused };
typedef ClientTlsPlan (*ClientTlsPrepare)(const char** refusal);
typedef const char* (*ClientTlsStage)(ClientConnection& c, uint16_t port, const char* host, const char* user,
                                      const char* clientHost, int32_t takeOver, UnableToReconnectCB cb,
                                      std::string& challenge);
struct ClientTlsSeam {
    SSL::SslEnvFactory* factory;  // passed to every connect; null: plain only
    ClientTlsPrepare prepare;  // null: this program has no TLS
    ClientTlsStage stage;
};
void db_client_setTlsSeam(const ClientTlsSeam* seam);  // null removes it

}  // namespace OrvexdProtocol
