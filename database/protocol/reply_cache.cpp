/*
 * Keeps sent replies in a linked list that the caller holds by head and tail, and drops them from
 * the front as acknowledgements arrive. Caching takes the bytes out of a streamed-read reply but
 * leaves its length, so restoreStreamedFileData has to refill it from the file before
 * dbp_sendPacket can send it again. The session hooks, one set for the whole process, report an
 * acknowledged last chunk and find the file to read from.
 */
#include "database/protocol/reply_cache.h"

#include "database/store/dbfile.h"
#include "general/runtime/catalogue.h"

namespace OrvexdProtocol {

namespace {

ReplyCacheSessionHooks sessionHooks = {nullptr, nullptr};

dbp_arg* firstDataArg(dbp_packet* packet) {
    dbp_arg* arg = packet->numArgs > 0 ? packet->firstArg : nullptr;
    return (arg && arg->kind == 'D') ? arg : nullptr;
}

}  // namespace

bool dbp_isStreamReply(const dbp_packet* packet) {
    return packet && packet->packetClass == 'A' && packet->packetType == 'S' && packet->replyClass == 'F' &&
           packet->replyType == 'S';
}

void dbp_setReplyCacheSessionHooks(const ReplyCacheSessionHooks* hooks) {
    sessionHooks = hooks ? *hooks : ReplyCacheSessionHooks{nullptr, nullptr};
}

int dbp_cachePacket(dbp_packet* reply, dbp_packetList** head, dbp_packetList** tail, int64_t streamOffset) {
    if (!reply || !head || !tail) return 0;
    if (dbp_isStreamReply(reply)) {
        dbp_arg* arg = firstDataArg(reply);
        if (arg && arg->data) {
            // The bytes belong to the file handler's chunk buffer; keep the
            // position instead and read them again for a resend.
            if (arg->owned) dbp_disposeData(arg->data);
            // The length stays: restoreStreamedFileData needs it to find the chunk's start, and
            // until the bytes are back dbp_sendPacket refuses a reply with a length but no data.
            arg->data = nullptr;
            arg->owned = 0;
            arg->streamPosition = streamOffset;
        }
    }
    // dbp_sendPacket writes stamp 0 when timeStamp is 0, so a resent reply carries no stale
    // timing.
    reply->timeStamp = 0;
    reply->clockDelta = 0;
    dbp_packetList* node = new dbp_packetList{reply, nullptr};
    if (*head && *tail) {
        (*tail)->next = node;
    } else {
        *head = node;
    }
    *tail = node;
    return 1;
}

void dbp_uncachePackets(int32_t ack, dbp_packetList** head, dbp_packetList** tail) {
    if (!head) return;
    while (*head) {
        dbp_packetList* node = *head;
        dbp_packet* reply = node->packet;
        // Numbers ascend, so the first reply to keep ends the walk: with 5, 6 and 7 cached, ack 7
        // drops 5 and 6.
        if (ack >= 0 && reply && reply->sequenceNumber >= ack) break;
        // Has to come before dbp_destroyPacket, as it reads the reply's length and connId.
        if (dbp_isStreamReply(reply) && sessionHooks.lastChunkAcknowledged) {
            dbp_arg* arg = firstDataArg(reply);
            if (arg && arg->length < STREAM_CHUNK_SIZE) sessionHooks.lastChunkAcknowledged(reply->connId);
        }
        *head = node->next;
        if (!*head && tail) *tail = nullptr;
        dbp_destroyPacket(reply);
        delete node;
    }
}

dbp_packet* dbp_cachedResponse(int32_t seq, dbp_packetList* head) {
    for (dbp_packetList* node = head; node; node = node->next) {
        if (!node->packet) continue;
        if (node->packet->sequenceNumber == seq) return node->packet;
        if (node->packet->sequenceNumber > seq) break;
    }
    return nullptr;
}

const char* restoreStreamedFileData(dbp_packet* reply, Process* session) {
    if (!dbp_isStreamReply(reply)) return nullptr;
    DBFILE* file = (session && sessionHooks.streamedFile) ? sessionHooks.streamedFile(session) : nullptr;
    return restoreStreamedFileData(reply, file);
}

const char* restoreStreamedFileData(dbp_packet* reply, DBFILE* streamedFile) {
    if (!dbp_isStreamReply(reply)) return nullptr;
    dbp_arg* arg = firstDataArg(reply);
    if (!arg || !streamedFile) return Error_Database_error;
    int32_t n = arg->length;
    if (n < 0 || arg->streamPosition < n) return Error_Database_error;
    // Bytes left by an earlier resend of this reply.
    if (arg->data && arg->owned) dbp_disposeData(arg->data);
    arg->data = nullptr;
    arg->owned = 0;
    if (n == 0) return nullptr;
    // The stored position is the one after the chunk: a 2000-byte chunk cached at offset 8144 is
    // read again from 6144.
    if (const char* error = OrvexdProtocol::db_fseek(streamedFile, arg->streamPosition - n)) return error;
    char* bytes = dbp_newData(n);
    if (!bytes) return Error_Database_error;
    int done = 0;
    const char* error = OrvexdProtocol::db_fread(streamedFile, n, bytes, &done);
    // A short read fails too, since the length promises n bytes; after either failure the reply is
    // left without data.
    if (!error && done != n) error = Error_Database_error;
    if (error) {
        dbp_disposeData(bytes);
        return error;
    }
    arg->data = bytes;
    arg->owned = 1;
    return nullptr;
}

}  // namespace OrvexdProtocol
