// The client side of the protocol, the requests: stamping and sending
// requests, reading replies (dropping the server's unsolicited messages,
// checking connection id and sequence numbers), waiting for a reply,
// reconnecting and re-sending, disconnecting, and the request builders.
// NULL means success, anything else is an error text. Packets passed in stay
// the caller's unless a function says it takes them.
#pragma once

#include <cstdint>

#include "database/client/client_connection.h"

namespace OrvexdProtocol {

// Stamps and sends a request, reconnecting first when the connection broke
// and allowReconnect is set. The caller keeps the packet.
const char* db_client_sendPacket(ClientConnection& c, dbp_packet* packet, int allowReconnect);
const char* db_client_sendPacket(dbp_packet* packet, int allowReconnect);

// The next reply (the caller's), or an error text and no packet. "Data not
// ready at TCP/IP socket" keeps the connection; any other error closes it.
const char* db_client_receivePacket(ClientConnection& c, dbp_packet** packet);
const char* db_client_receivePacket(dbp_packet** packet);
// The same with the receive time-out raised by extraSeconds for this call.
const char* db_client_receivePacket(ClientConnection& c, dbp_packet** packet, int extraSeconds);
const char* db_client_receivePacket(dbp_packet** packet, int extraSeconds);

// Sends the request held in *packet, waits for its reply (reconnecting and
// re-sending as needed) and replaces the request, which is freed, by the reply.
const char* db_client_getResponse(ClientConnection& c, dbp_packet** packet);
const char* db_client_getResponse(dbp_packet** packet);
const char* db_client_sendAndReceivePacket(ClientConnection& c, dbp_packet** packet);
const char* db_client_sendAndReceivePacket(dbp_packet** packet);

// A helper program's report to the server (class 'N'): stamped with the next
// number and sent; no reply comes. The server numbers a helper's requests
// from 0 again after each progress report ('N','P'), and so does this.
const char* db_client_sendNotify(ClientConnection& c, dbp_packet* packet);

// Calls the connection's unable-to-reconnect callback, if any; answers text.
const char* db_client_unable_to_reconnect(ClientConnection& c, const char* text);

// Sends Admin 'D' when connected, then closes and forgets the remembered
// address (the connection id stays). Answers 0.
int db_client_disconnect(ClientConnection& c);
int db_client_disconnect();

int32_t db_client_sequence_number(const ClientConnection& c);
int32_t db_server_sequence_number(const ClientConnection& c);
int32_t db_client_sequence_number();
int32_t db_server_sequence_number();

// Takes a sent request into the retransmit cache; for a File Write or Close
// the bytes of its data argument are dropped and position (the file offset
// after them) kept, so they are read from streamedFile again for a resend.
bool db_clientCachePacket(ClientConnection& c, dbp_packet* packet, int64_t position);
void dbp_clientCacheCleanup(ClientConnection& c);

// An unsolicited server message: Admin 'M', 'O' or 'K'.
bool isAdminMessagePacket(const dbp_packet* packet);

// The client packet reader with its one-packet hold slot: with adminOnly
// set, a packet that is not an unsolicited message is held for a later call
// and nothing is delivered.
const char* dbp_receivePacket(ClientConnection& c, dbp_packet** packet, bool adminOnly);

// Request builders: each sends one request and checks its reply.
const char* dba_auth(ClientConnection& c, const char* password);
const char* dba_fullauth(ClientConnection& c, const char* password);
const char* db_setServerOption(ClientConnection& c, const char* name, const char* value);
// *value gets an interned copy of the option's value.
const char* db_getServerOption(ClientConnection& c, const char* name, char** value);
const char* db_send_lock_request(ClientConnection& c, const char* a, const char* b, const char* cText, int32_t d,
                                 int32_t e, const char* f, int32_t g);
const char* db_sendBroadcastMsg(ClientConnection& c, const char* text);
const char* db_setClientOption(ClientConnection& c, const char* name, bool flag);
// Flags are only ever set; the texts are interned copies.
const char* db_getNotificationSettings(ClientConnection& c, bool* ernEnabled, bool* dcnEnabled, bool* dcnActive,
                                       char** brokerUri, char** channelName);
const char* db_signNrdUsers(ClientConnection& c);
const char* db_saveNrdUser(ClientConnection& c, const char* userName, const char* userId, const char* attributes);
const char* db_serverLogin(ClientConnection& c, const char* user, const char* password);

// The same on the process-wide connection.
const char* dba_auth(const char* password);
const char* dba_fullauth(const char* password);
const char* db_setServerOption(const char* name, const char* value);
const char* db_getServerOption(const char* name, char** value);
const char* db_send_lock_request(const char* a, const char* b, const char* cText, int32_t d, int32_t e, const char* f,
                                 int32_t g);
const char* db_sendBroadcastMsg(const char* text);
const char* db_setClientOption(const char* name, bool flag);
const char* db_getNotificationSettings(bool* ernEnabled, bool* dcnEnabled, bool* dcnActive, char** brokerUri,
                                       char** channelName);
const char* db_signNrdUsers();
const char* db_saveNrdUser(const char* userName, const char* userId, const char* attributes);
const char* db_serverLogin(const char* user, const char* password);

}  // namespace OrvexdProtocol

// The process-wide disconnect, called before a fatal exit of the tool.
int db_client_disconnect();
