// Packets the server sends to its sessions: the one routine that stamps and
// sends any packet (db_server_sendPacket), the unsolicited messages between
// users, broadcasts and lock-available notices, the session and lock
// listings of the administration tool, the forced release of a lock and the
// setters of the deferred operations. Sends never wait: what a connection
// cannot take at once is kept in its output buffer for the poll loop to send.
// A send error is returned to the caller and changes nothing in the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class Process;
struct FileNode;

// Stamps the packet with the session's counters and connection id and sends
// it. With advance it takes the next reply number (outSeq goes up), without
// it carries outSeq unchanged and is never cached. A message packet ('A','M'
// or 'O') to a client of protocol 10 and later, or of minor 4 and later, goes
// out only when the session's option "ReceiveBroadcastMessages" is "True";
// otherwise nothing is sent and the result is null. A packet without advance
// (an unsolicited one) to a connection that keeps more than
// serv_maxPendingOutputBytes() unsent breaks that connection instead
// (Process::connectionBroken); the result is then null.
const char* db_server_sendPacket(dbp_packet* packet, Process* p, int advance = 1);

// The setting "maxPendingOutputBytes" (read once; default 8 MiB): how much
// unsent output a connection may keep before unsolicited packets break it.
size_t serv_maxPendingOutputBytes();

// 'A','O' to target: the sender's header text, the message and the sender's
// connection id. A target without connection or connection id, or one that
// is ending (PROC_SHUTDOWN, PROC_HALTED: its ending reply is its last
// packet), is skipped; so for the two below.
const char* db_server_sendMessageFrom(const char* message, const char* senderHeader, Process* from, Process* target);

// 'A','K' to the session: lock name, lock kind, request id.
const char* db_server_sendLockAvailableMessage(const char* lockName, int32_t lockKind, uint32_t requestId, Process* p);

// The request's two texts as one 'A','M' to every connected session but the
// sender, in list order; the first send error stops the walk and is returned.
const char* db_server_broadcastPacket(dbp_packet* request, Process* sender);

// Sessions that count as users: sent a sequenced reply and holding a
// connection id. With lines, one "%d%c%s@%s" line each ('*' for an
// administrator, ':' otherwise) and every session is dumped to the debug log.
const char* serv_Users(int* count, std::vector<std::string>* lines);

// Held-lock entries of all sessions; with lines, one "%d:%s:%d:%d:%s" line
// each (connection id, name, mode, count, "pending" or "acquired").
const char* serv_LockedFiles(int* count, std::vector<std::string>* lines);

// Drops one count of the named lock of the first session with that
// connection id that holds it, releasing it at zero. Always null.
const char* serv_forceUnlockFile(int32_t connId, const char* lockName);

// What the tree locks need of the sessions and the web-access registry
// (start-up).
void installLockSessionHooks();

// Deferred operation 1 (commit after the reply): pop flag and the
// notification text, which the session takes over. A lock-file name left
// from an earlier setting is logged and dropped.
void SetDeferredCloseCache(Process* p, uint32_t popFlag, char* notification);
// Puts an interned copy of the lock-file name into deferred operation 1.
void SetDeferredCacheLockfile(Process* p, const char* lockFileName);
// Deferred operation 2 (write after the reply); the session takes the bytes
// (freed with dbp_disposeData).
void SetDeferredFileWrite(Process* p, FileNode* node, int32_t count, char* bytes);

}  // namespace OrvexdProtocol
