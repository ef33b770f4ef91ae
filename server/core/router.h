// The packet router: every accepted request passes serverProcessPacket, which
// ignores repeats, enforces the challenge phase and hands the packet by class
// letter to one handler. Handlers answer through serverReturnPacket, except
// these, which send with db_server_sendPacket themselves: the connects ('A',
// 'A', 'a', 'C', 'c') and reconnects ('A','R', 'r') with their refusals and
// the resent replies, the disconnect ('A','D') just before the session
// halts, and the progress packets of the code-page rename ('F','P').
// Packets to other sessions (user messages, broadcasts, lock-available
// notices) are no answers and go out through server_packets.h.
// Handlers end with null (answered or held back), an error text already sent
// (the session goes on), or a session-ending text (the loop shuts the session).
#pragma once

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class Process;

// Every client must answer a challenge (set by start-up).
extern bool checkHandshake;

// A class handler: the request stays owned by the caller.
typedef const char* (*PacketHandler)(dbp_packet* request, Process* session);

// The handler of a class letter, or null for a letter no class uses.
PacketHandler serverPacketHandler(char packetClass);

// The request repeats one already answered: its acknowledgement is below the
// session's next reply number (a reconnect resends every unacknowledged
// reply). serverProcessPacket drops it without a reply.
bool serverIsRepeatedRequest(const dbp_packet* packet, const Process* p);

// Null packet, unknown class or a packet refused during the challenge phase:
// "database protocol error".
const char* serverProcessPacket(dbp_packet* packet, Process* p);

// The one way a handler answers. packetClass and packetType are the letters
// of the request answered (for an error reply). With errorFlag clear the
// reply is sent and cached; else an 'A','F' reply with endingText (or
// errorText) goes out. Answers endingText, or null when the session goes on.
const char* serverReturnPacket(dbp_packet* reply, char packetClass, char packetType, const char* endingText,
                               const char* errorText, int errorFlag, Process* p);

// Class handlers, one per letter.
const char* serverProcessAdminPacket(dbp_packet* request, Process* session);  // 'A'
const char* serverProcessArchivePacket(dbp_packet* request, Process* session);  // 'B'
const char* serverProcessCachePacket(dbp_packet* request, Process* session);  // 'C'
const char* serverProcessDataPacket(dbp_packet* request, Process* session);  // 'D'
const char* serverProcessFilePacket(dbp_packet* request, Process* session);  // 'F'
const char* serverProcessIndexPacket(dbp_packet* request, Process* session);  // 'I'
const char* serverProcessMgmtPacket(dbp_packet* request, Process* session);  // 'M'
const char* serverProcessNotifyPacket(dbp_packet* request, Process* session);  // 'N'

}  // namespace OrvexdProtocol
