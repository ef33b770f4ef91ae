// Packets of the client/server protocol: a header line and a declared number
// of typed arguments (32-bit and 64-bit integers, texts, byte blocks), with
// their builders, accessors, the writer and the resumable reader.
// Builders and accessors answer 1 or 0 (or a pointer) and never throw; the
// writer and reader answer NULL on success or an error text. A packet owns its
// arguments; 'S' texts are interned references, 'D' bytes are freed with the
// packet only when the argument's owned bit is set.
#pragma once

#include <cstddef>
#include <cstdint>

class IPC;

namespace OrvexdProtocol {

struct dbp_arg {
    int32_t kind;  // 'I', 'L', 'S' or 'D'
    int32_t intValue;  // 'I'
    int64_t int64Value;  // 'L'
    char* text;  // 'S': interned; null once moved out by dbp_getStringArg
    char* data;  // 'D': may be null when length is 0 (and in the reply cache)
    int64_t streamPosition;  // 'D': used only by the reply cache
    int32_t length;  // 'D': byte count
    unsigned owned : 1;  // 'D': bytes are freed with the packet
    dbp_arg* next;
};

struct dbp_packet {
    int32_t sequenceNumber;
    int32_t ackNumber;
    int32_t connId;
    char packetClass;
    char packetType;
    char replyClass;
    char replyType;
    int32_t timeStamp;  // received: the header's value; to send: non-zero means stamp with the clock
    int32_t clockDelta;
    uint32_t numArgs;  // declared, fixed at creation
    uint32_t argsAdded;  // never above numArgs
    dbp_arg* firstArg;
    dbp_arg* lastArg;
};

// Builders.
dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType, int32_t timeStamp,
                             int32_t clockDelta, uint32_t numArgs);
// 'A','S' reply to a request, carrying the request's time stamp and clock delta.
dbp_packet* dbp_successPacket(const dbp_packet* request, uint32_t numArgs);
// 'A','F' reply to the given class and type with one text argument; null on failure.
dbp_packet* dbp_errorPacket(char packetClass, char packetType, const char* message);

// Adding arguments: 1, or 0 without change when the packet is null or full.
dbp_arg* dbp_addArg(dbp_packet* packet);
int dbp_addIntegerArg(dbp_packet* packet, int32_t value);
int dbp_addInteger64Arg(dbp_packet* packet, int64_t value);
int dbp_addStringArg(dbp_packet* packet, const char* text);  // stores an interned copy
int dbp_addDataArg(dbp_packet* packet, int32_t length, char* data, int owned);  // stores the pointer

// Reading arguments (numbered from 0): 1, or 0 for a null packet or output,
// a number out of range or an argument of another kind.
dbp_arg* dbp_getArg(const dbp_packet* packet, int n);
int dbp_getIntegerArg(const dbp_packet* packet, int n, int32_t* value);
int dbp_getInteger64Arg(const dbp_packet* packet, int n, int64_t* value);
// Moves the text out: the caller owns the reference, the argument is left empty.
int dbp_getStringArg(dbp_packet* packet, int n, char** text);
// A further reference for the caller; the argument keeps its own.
int dbp_getStringArgCopy(const dbp_packet* packet, int n, char** text);
char* dbp_stringValue(dbp_arg* arg);
int dbp_getDataArgLength(const dbp_packet* packet, int n, int32_t* length);
// keep 1: the bytes stay with the packet; 0: the caller frees them with dbp_disposeData.
int dbp_getDataArgPtr(dbp_packet* packet, int n, char** data, int keep);
// Copies length bytes into dest, which must be large enough.
int dbp_getDataArg(const dbp_packet* packet, int n, char* dest);
// The text of an 'A','F' reply with one text argument (moved out of the
// packet), else "database protocol error".
const char* dbp_getErrorMessage(dbp_packet* packet);

// Memory.
char* dbp_newData(int32_t length);
void dbp_disposeData(char* data);
int dbp_destroyPacket(dbp_packet* packet);  // null accepted; answers 1

// Size estimates used to pack replies up to a byte budget.
int dbp_stringArgSize(int length);
int dbp_integerArgSize(int32_t value);
int getMinimumPacketSize();

// Largest 'S' or 'D' count the reader accepts: the setting "maxPacketArgBytes"
// (read once), 64 MiB by default.
size_t dbp_maxPacketArgBytes();

// Transfer.
const char* dbp_sendPacket(dbp_packet* packet, IPC* connection);
// Reads exactly one packet. It receives what the socket holds, so bytes of
// later packets may stay in the connection's read-ahead buffer: they are the
// next call's (IPC::hasUnreadInput). "Data not ready at TCP/IP socket" keeps
// the bytes received so far and the next call resumes; a null result with a
// null packet is a malformed argument.
const char* dbp_receivePacket(IPC* connection, dbp_packet** packet);
// One byte through the read-ahead buffer; never receives more than *budget bytes.
const char* dbp_getchar(IPC* connection, int* budget, int* byte);

}  // namespace OrvexdProtocol
