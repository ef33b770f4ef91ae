// The reply cache of a session: replies kept in sending order (ascending
// sequence numbers) until the peer acknowledges them, so that a reconnect can
// send the unacknowledged ones again. A cached streamed-read reply keeps the
// file position after its chunk instead of the bytes, which are read from the
// file again before a resend. The cache owns its packets. One thread.
#pragma once

#include <cstdint>

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class DBFILE;
class Process;

struct dbp_packetList {
    dbp_packet* packet;  // owned
    dbp_packetList* next;
};

// The sequence number after seq. Numbers come from the peer (a reconnect
// names the next reply it expects), so they wrap instead of overflowing.
inline int32_t dbp_nextSequence(int32_t seq) { return static_cast<int32_t>(static_cast<uint32_t>(seq) + 1u); }

// Largest chunk of a streamed read; a shorter chunk ends the file.
inline constexpr int32_t STREAM_CHUNK_SIZE = 6144;

// Whether the packet is a success reply to a File Stream request ('A','S'
// answering 'F','S').
bool dbp_isStreamReply(const dbp_packet* packet);

// Appends a reply just sent; streamOffset is the session's stream offset
// after the chunk. Answers 1, or 0 (nothing kept) for a null reply or head.
int dbp_cachePacket(dbp_packet* reply, dbp_packetList** head, dbp_packetList** tail, int64_t streamOffset);

// Drops and destroys the replies numbered below ack; a negative ack drops all.
void dbp_uncachePackets(int32_t ack, dbp_packetList** head, dbp_packetList** tail);

// The cached reply numbered seq, or null.
dbp_packet* dbp_cachedResponse(int32_t seq, dbp_packetList* head);

// What the cache needs of the server's sessions, installed by the server
// core. Without hooks (the tool, the helper programs) trimming only frees
// packets and a restore finds no streamed file.
struct ReplyCacheSessionHooks {
    // An acknowledged streamed-read reply of at most 6143 bytes (the last
    // chunk) for the session with this connection id: when that session
    // exists and streams a file, close it, clear the streaming state and drop
    // a kept File Stream request.
    void (*lastChunkAcknowledged)(int32_t connId);
    // The file the session streams (deferred operation 5), or null.
    DBFILE* (*streamedFile)(Process* session);
};
void dbp_setReplyCacheSessionHooks(const ReplyCacheSessionHooks* hooks);  // null removes them

// Makes a cached streamed-read reply ready to be sent again by reading its
// bytes from the session's streamed file; null for any other reply. Answers
// "database error" when the session streams no file, else the file store's
// text when the seek or read fails.
const char* restoreStreamedFileData(dbp_packet* reply, Process* session);
// The same with the file given.
const char* restoreStreamedFileData(dbp_packet* reply, DBFILE* streamedFile);

}  // namespace OrvexdProtocol
