// The packet router and the single reply path of every handler.
#include "server/core/router.h"

#include <cstring>
#include <string>

#include "database/protocol/reply_cache.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"
#include "server/core/process.h"
#include "server/core/server_packets.h"

namespace OrvexdProtocol {

// While this is false, a session with its own challenge (ownChallenge) still goes through the
// challenge phase.
bool checkHandshake = false;

namespace {

using Debug::Logger;

const char Error_Protocol_reply_error[] = "protocol reply error";
const char Error_Bad_last_ack[] = "BAD lastPacket->ackNumber!";

// strchr also finds the terminating null of the set, so a zero type would match every set without
// the first test.
bool typeIn(char type, const char* set) { return type != '\0' && std::strchr(set, type); }

// Sends a reply with the next sequence number and keeps it until the
// client acknowledges it, whether or not the send worked: a reconnect
// sends it again.
const char* sendAndCache(dbp_packet* reply, Process* p) {
    const char* err = db_server_sendPacket(reply, p, 1);
    // The reply must outlive this call: serverReturnPacket reads its sequenceNumber afterwards.
    dbp_cachePacket(reply, &p->replyCacheHead, &p->replyCacheTail, p->deferred.streamOffset);
    return err;
}

void reconnectAfterSendError(Process* p, const char* prefix, const char* err) {
    std::string reason = std::string(prefix) + err;
    p->setReconnectState(reason.c_str());
}

}  // namespace

PacketHandler serverPacketHandler(char packetClass) {
    switch (packetClass) {
    case 'A': return serverProcessAdminPacket;
    case 'B': return serverProcessArchivePacket;
    case 'C': return serverProcessCachePacket;
    case 'D': return serverProcessDataPacket;
    case 'F': return serverProcessFilePacket;
    case 'I': return serverProcessIndexPacket;
    case 'M': return serverProcessMgmtPacket;
    case 'N': return serverProcessNotifyPacket;
    default: return nullptr;
    }
}

bool serverIsRepeatedRequest(const dbp_packet* packet, const Process* p) {
    // With outSeq 8, a request acknowledging 7 is a repeat, while one acknowledging 8 is new.
    return packet && p && packet->ackNumber < p->outSeq;
}

const char* serverProcessPacket(dbp_packet* packet, Process* p) {
    if (!packet) return Error_Database_protocol_error;
    // Null keeps the session going; a non-null result would make the serve walk end it.
    if (serverIsRepeatedRequest(packet, p)) return nullptr;
    char cls = packet->packetClass;
    char type = packet->packetType;
    if ((checkHandshake || p->ownChallenge) && p->handshakePending) {
        const char* line;
        // Tested first, so a failed challenge refuses even the packet types allowed below. The
        // three refusals differ only in the logged line.
        if (p->handshakeFailed)
            line = "ERROR: Incorrect challenge/response";
        else if (cls == 'N' && typeIn(type, "ACPS"))
            return serverProcessNotifyPacket(packet, p);
        else if (cls == 'A' && typeIn(type, "acry"))
            return serverProcessAdminPacket(packet, p);
        else if (cls == 'A' && typeIn(type, "ACR"))
            line = "WARNING: Unmodified client connection attempt.";
        else
            line = "WARNING: Unexpected packet type received";
        Logger::getLogger().writeLn(Logger::LogAlways, "%s", line);
        return Error_Database_protocol_error;
    }
    PacketHandler handler = serverPacketHandler(cls);
    if (!handler) return Error_Database_protocol_error;
    return handler(packet, p);
}

const char* serverReturnPacket(dbp_packet* reply, char packetClass, char packetType, const char* endingText,
                               const char* errorText, int errorFlag, Process* p) {
    // A null reply with errorFlag clear falls through to the error path and ends the session with
    // the fixed reply error text.
    if (!errorFlag && reply) {
        if (const char* err = sendAndCache(reply, p)) {
            reconnectAfterSendError(p, "serverReturnPacket(): ", err);
            // Null although the send failed: the reply is cached for the reconnect, and an error
            // text here would end the session instead.
            return nullptr;
        }
        // A streamed answer runs the same request again for each piece. If it acknowledges 5 and
        // the piece went out as 5, the next reply number is 6, so the request moves to 6; left at
        // 5 it would be dropped as a repeat.
        if (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead && p->request) {
            if (p->request->ackNumber != reply->sequenceNumber) return Str_Save_Ex(nullptr, Error_Bad_last_ack);
            // The next piece must pass the repeat filter.
            p->request->ackNumber = dbp_nextSequence(p->request->ackNumber);
        }
        return nullptr;
    }
    if (!errorFlag) endingText = Error_Protocol_reply_error;
    dbp_destroyPacket(reply);
    // endingText wins over errorText. With errorText alone the client gets the error, but the
    // result is null and the session goes on.
    const char* text = endingText ? endingText : errorText;
    dbp_packet* error = dbp_errorPacket(packetClass, packetType, text ? text : "");
    if (!error) return endingText;
    if (const char* err = sendAndCache(error, p)) {
        reconnectAfterSendError(p, "serverReturnPacket error packet failed: ", err);
        return nullptr;
    }
    return endingText;
}

}  // namespace OrvexdProtocol
