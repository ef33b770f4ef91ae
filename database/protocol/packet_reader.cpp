// The packet reader: takes one packet off a connection through its read-ahead
// buffer. It receives whatever the socket already holds, so bytes of later
// packets may stay buffered behind the packet it returns; they are the next
// call's. A packet that arrived in pieces is parsed again from its first byte.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "database/protocol/packet.h"
#include "database/protocol/packet_dump.h"
#include "database/protocol/packet_trace.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

bool dbp_traceWanted() {
    unsigned level = Debug::Logger::getLogger().getLevel();
    return (level >= 2 && level != 5) || Debug::getLogLevel() != INT_MAX;
}

size_t dbp_maxPacketArgBytes() {
    static size_t cap = 0;
    if (cap == 0) {
        cap = 64u * 1024 * 1024;
        char* setting = getEnvLiteral("maxPacketArgBytes", 0);
        if (setting) {
            char* end = nullptr;
            errno = 0;
            long long value = strtoll(setting, &end, 10);
            if (end != setting && errno == 0 && value > 0 && value <= INT32_MAX) cap = static_cast<size_t>(value);
            Str_Delete_Ex(nullptr, setting);
        }
    }
    return cap;
}

namespace {

constexpr size_t HeaderBudget = 18;  // the shortest header
constexpr size_t LineBufferSize = 1000;  // header line, or one argument's number text
// One receive asks for no more than this, unless the piece being read lacks more.
constexpr size_t ReadChunk = 64 * 1024;
// What one argument costs in memory besides its bytes, roughly: its record
// and the allocator's share.
constexpr size_t ArgumentCost = 64;

// What one packet's arguments may hold in memory: two of the largest, and
// room for many small ones. Without a bound a peer declaring millions of
// three-byte arguments made the reader hold twenty times what it sent.
size_t packetBudget() { return 2 * dbp_maxPacketArgBytes() + 1024 * ArgumentCost; }

Debug::Logger& logger() { return Debug::Logger::getLogger(); }

size_t buffered(const IPC* connection) { return static_cast<size_t>(connection->writePos - connection->readPos); }

// The byte source of dbp_getchar: at most budget bytes at the write position,
// doubling the buffer when it is full.
const char* receiveAtMost(IPC* connection, size_t budget) {
    if (connection->writePos == connection->bufferEnd && !connection->growReadBuffer())
        return Error_Database_protocol_error;
    size_t room = static_cast<size_t>(connection->bufferEnd - connection->writePos);
    size_t ask = budget < room ? budget : room;
    if (ask > static_cast<size_t>(INT_MAX)) ask = INT_MAX;
    if (ask == 0) ask = 1;
    int count = 0;
    const char* error = ipcReceiveString(connection, static_cast<int>(ask), connection->writePos, &count);
    if (error) return error;
    connection->writePos += count;
    return nullptr;
}

// One number by strtol rules: leading white space and a sign accepted, the
// rest left for the caller; a value outside [low, high] does not convert.
bool parseNumber(const char** text, long long low, long long high, long long* value) {
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(*text, &end, 10);
    if (end == *text || errno == ERANGE || v < low || v > high) return false;
    *text = end;
    *value = v;
    return true;
}

struct Header {
    long long connId, sequenceNumber, ackNumber, timeStamp, clockDelta, numArgs;
    char letters[4];
};

bool expectComma(const char** p) {
    if (**p != ',') return false;
    ++*p;
    return true;
}

// Fields of "P%d,%d,%d,%c%c%c%c,%d,%d,%u" that convert, 10 for a good header.
int parseHeader(const char* line, Header* header) {
    const char* p = line;
    if (*p++ != 'P') return 0;
    int fields = 0;
    long long* leading[] = {&header->connId, &header->sequenceNumber, &header->ackNumber};
    for (long long* field : leading) {
        if (!parseNumber(&p, INT32_MIN, INT32_MAX, field)) return fields;
        ++fields;
        if (!expectComma(&p)) return fields;
    }
    for (char& letter : header->letters) {
        if (*p == '\0') return fields;
        letter = *p++;
        ++fields;
    }
    if (!expectComma(&p)) return fields;
    if (!parseNumber(&p, INT32_MIN, INT32_MAX, &header->timeStamp)) return fields;
    ++fields;
    if (!expectComma(&p) || !parseNumber(&p, INT32_MIN, INT32_MAX, &header->clockDelta)) return fields;
    ++fields;
    if (!expectComma(&p) || !parseNumber(&p, 0, UINT32_MAX, &header->numArgs)) return fields;
    return ++fields;
}

enum class Outcome {
    Done,
    ReceiveError,  // the byte source failed: error holds its text
    ProtocolError,  // "database protocol error"
    BadArgument,  // failure without error text
};

struct Reader {
    explicit Reader(IPC* c) : connection(c), start(static_cast<size_t>(c->readPos - c->bufferStart)) {}
    IPC* connection;
    size_t start;  // offset of the packet's first byte in the buffer
    dbp_packet* packet = nullptr;
    const char* error = nullptr;
    size_t charged = 0;  // memory the arguments read so far hold, counted as packetBudget counts it
    char line[LineBufferSize];

    Outcome charge(size_t bytes) {
        charged += bytes + ArgumentCost;
        return charged > packetBudget() ? Outcome::ProtocolError : Outcome::Done;
    }

    // Makes count unread bytes available at the read position, receiving
    // what the socket holds. Bytes before the packet are dropped first, so
    // the buffer grows only when this one packet fills it.
    Outcome need(size_t count) {
        while (buffered(connection) < count) {
            if (start > 0) {
                size_t kept = static_cast<size_t>(connection->writePos - connection->bufferStart) - start;
                size_t at = static_cast<size_t>(connection->readPos - connection->bufferStart) - start;
                memmove(connection->bufferStart, connection->bufferStart + start, kept);
                connection->readPos = connection->bufferStart + at;
                connection->writePos = connection->bufferStart + kept;
                start = 0;
            }
            if (connection->writePos == connection->bufferEnd && !connection->growReadBuffer()) {
                error = Error_Database_protocol_error;
                return Outcome::ReceiveError;
            }
            size_t room = static_cast<size_t>(connection->bufferEnd - connection->writePos);
            size_t lacking = count - buffered(connection);
            size_t ask = lacking > ReadChunk ? lacking : ReadChunk;
            if (ask > room) ask = room;
            if (ask > static_cast<size_t>(INT_MAX)) ask = INT_MAX;
            int received = 0;
            error = ipcReceiveString(connection, static_cast<int>(ask), connection->writePos, &received);
            if (error) return Outcome::ReceiveError;
            connection->writePos += received;
        }
        return Outcome::Done;
    }

    Outcome byte(int* value) {
        if (connection->readPos == connection->writePos && need(1) != Outcome::Done) return Outcome::ReceiveError;
        *value = static_cast<unsigned char>(*connection->readPos++);
        return Outcome::Done;
    }

    // Bytes up to the first comma or LF, as a NUL-terminated number text.
    Outcome numberText() {
        size_t length = 0;
        for (;;) {
            int c;
            if (byte(&c) != Outcome::Done) return Outcome::ReceiveError;
            if (c == ',' || c == '\n') break;
            if (length == LineBufferSize - 1) return Outcome::ProtocolError;
            line[length++] = static_cast<char>(c);
        }
        line[length] = '\0';
        return Outcome::Done;
    }

    Outcome count(long long* value) {
        const char* p = line;
        if (!parseNumber(&p, LLONG_MIN, LLONG_MAX, value) || *value > INT32_MAX || *value < INT32_MIN)
            return Outcome::BadArgument;
        if (*value < 0 || static_cast<unsigned long long>(*value) > dbp_maxPacketArgBytes())
            return Outcome::ProtocolError;
        return Outcome::Done;
    }

    Outcome text(long long length) {
        size_t n = static_cast<size_t>(length);
        if (need(n) != Outcome::Done) return Outcome::ReceiveError;
        char* copy = static_cast<char*>(malloc(n + 1));
        if (!copy) return Outcome::ProtocolError;
        memcpy(copy, connection->readPos, n);
        copy[n] = '\0';
        connection->readPos += n;
        int c;
        Outcome outcome = byte(&c);
        if (outcome == Outcome::Done && c == '\r') outcome = byte(&c);
        if (outcome == Outcome::Done && c != '\n') outcome = Outcome::BadArgument;
        if (outcome != Outcome::Done) {
            free(copy);
            return outcome;
        }
        dbp_arg* arg = dbp_addArg(packet);
        if (!arg) {
            free(copy);
            return Outcome::ProtocolError;
        }
        arg->kind = 'S';
        arg->text = Str_Store_Ex(nullptr, copy);
        if (!arg->text) arg->text = Str_NullStr;
        return Outcome::Done;
    }

    Outcome data(long long length) {
        if (length == 0) return dbp_addDataArg(packet, 0, nullptr, 0) ? Outcome::Done : Outcome::ProtocolError;
        size_t n = static_cast<size_t>(length);
        // The block is made only once all its bytes are in.
        if (need(n) != Outcome::Done) {
            if (strcmp(error, Error_Data_not_ready) != 0)
                logger().write(2, "DBP_ARG_DATA getchar failed, count/value = %d/%d, maxbytes=%d",
                               static_cast<int>(buffered(connection)), static_cast<int>(length),
                               static_cast<int>(n - buffered(connection)));
            return Outcome::ReceiveError;
        }
        char* block = dbp_newData(static_cast<int32_t>(length));
        if (!block) return Outcome::ProtocolError;
        memcpy(block, connection->readPos, n);
        connection->readPos += n;
        if (!dbp_addDataArg(packet, static_cast<int32_t>(length), block, 1)) {
            dbp_disposeData(block);
            return Outcome::ProtocolError;
        }
        return Outcome::Done;
    }

    Outcome argument() {
        int kind;
        if (byte(&kind) != Outcome::Done) return Outcome::ReceiveError;
        if (kind != 'I' && kind != 'L' && kind != 'S' && kind != 'D') return Outcome::ProtocolError;
        Outcome outcome = numberText();
        if (outcome != Outcome::Done) return outcome;
        const char* p = line;
        long long value;
        if (kind == 'I' || kind == 'L') {
            outcome = charge(0);
            if (outcome != Outcome::Done) return outcome;
        }
        switch (kind) {
        case 'I':
            if (!parseNumber(&p, INT32_MIN, INT32_MAX, &value)) return Outcome::BadArgument;
            return dbp_addIntegerArg(packet, static_cast<int32_t>(value)) ? Outcome::Done : Outcome::ProtocolError;
        case 'L':
            if (!parseNumber(&p, LLONG_MIN, LLONG_MAX, &value)) return Outcome::BadArgument;
            return dbp_addInteger64Arg(packet, value) ? Outcome::Done : Outcome::ProtocolError;
        case 'S':
            outcome = count(&value);
            if (outcome == Outcome::Done) outcome = charge(static_cast<size_t>(value));
            return outcome == Outcome::Done ? text(value) : outcome;
        default:
            outcome = count(&value);
            if (outcome == Outcome::Done) outcome = charge(static_cast<size_t>(value));
            return outcome == Outcome::Done ? data(value) : outcome;
        }
    }
};

void emptyBuffer(IPC* connection) { connection->readPos = connection->writePos = connection->bufferStart; }

// The packet is taken: the read position stays at the next packet's first
// byte, and an empty buffer starts again from its beginning.
void packetTaken(IPC* connection) {
    if (connection->readPos == connection->writePos) emptyBuffer(connection);
}

}  // namespace

const char* dbp_getchar(IPC* connection, int* budget, int* byte) {
    if (!connection || !budget || !byte) return Error_Database_protocol_error;
    if (!connection->allocateReadBuffer()) return Error_Database_protocol_error;
    size_t remaining = *budget > 0 ? static_cast<size_t>(*budget) : 1;
    if (connection->readPos == connection->writePos) {
        const char* error = receiveAtMost(connection, remaining);
        if (error) return error;
    }
    *byte = static_cast<unsigned char>(*connection->readPos++);
    if (remaining > 1) --remaining;
    *budget = static_cast<int>(remaining);
    connection->partialPacket = false;
    return nullptr;
}

const char* dbp_receivePacket(IPC* connection, dbp_packet** packetOut) {
    *packetOut = nullptr;
    if (!connection) return Error_Database_protocol_error;
    int ownDescriptor = connection->sd();
    int acceptedDescriptor = connection->sd_client();
    const char* name = connection->name ? connection->name : "";
    bool trace = dbp_traceWanted();

    if (ipcInjectError()) {
        logger().write(6, "Receive: Injecting socket error into IPC\n");
        ipcDisconnect(connection);
        connection->resetFlag = 1;
        connection->partialPacket = false;
        return Error_IPC_injected_socket_error;
    }
    if (!connection->allocateReadBuffer()) return Error_Database_protocol_error;
    connection->partialPacket = false;

    Reader reader(connection);
    Outcome outcome = Outcome::Done;

    // Header line.
    size_t length = 0;
    for (;;) {
        int c;
        if (reader.byte(&c) != Outcome::Done) {
            // What the header's budget would still allow, as the failure line reports it.
            size_t budget = length + 1 < HeaderBudget ? HeaderBudget - length : 1;
            logger().writeLn(2, "packet header getchar failed, maxbytes=%d", static_cast<int>(budget));
            outcome = Outcome::ReceiveError;
            break;
        }
        if (c == '\n') break;
        if (length == LineBufferSize - 2) {
            outcome = Outcome::ProtocolError;
            break;
        }
        reader.line[length++] = static_cast<char>(c);
    }

    if (outcome == Outcome::Done) {
        reader.line[length++] = '\n';
        reader.line[length] = '\0';
        Header header;
        int fields = parseHeader(reader.line, &header);
        if (fields < 10) {
            logger().write(Debug::Logger::LogAlways,
                           "Received unrecognizable packet header from [%s:%d->%d] (%d of %d):[%.999s]\n", name,
                           ownDescriptor, acceptedDescriptor, fields, 10, reader.line);
            // The bad line is consumed; the bytes behind it are the next call's.
            packetTaken(connection);
            return Error_Database_protocol_error;
        }
        reader.packet =
            dbp_returnPacket(header.letters[0], header.letters[1], header.letters[2], header.letters[3],
                             static_cast<int32_t>(header.timeStamp), static_cast<int32_t>(header.clockDelta),
                             static_cast<uint32_t>(header.numArgs));
        if (!reader.packet) {
            outcome = Outcome::ProtocolError;
        } else {
            reader.packet->connId = static_cast<int32_t>(header.connId);
            reader.packet->sequenceNumber = static_cast<int32_t>(header.sequenceNumber);
            reader.packet->ackNumber = static_cast<int32_t>(header.ackNumber);
            for (uint32_t i = 0; i < reader.packet->numArgs && outcome == Outcome::Done; ++i)
                outcome = reader.argument();
        }
    }

    if (outcome == Outcome::Done) {
        if (trace) {
            logger().write(2, "Received packet: ");
            dbp_printPacket(reader.packet);
        }
        packetTaken(connection);
        *packetOut = reader.packet;
        return nullptr;
    }

    const char* result = outcome == Outcome::ReceiveError    ? reader.error
                         : outcome == Outcome::ProtocolError ? Error_Database_protocol_error
                                                             : nullptr;
    if (outcome == Outcome::ReceiveError && strcmp(result, Error_Data_not_ready) == 0) {
        // Keep what arrived; the next call parses the packet again from its start.
        connection->readPos = connection->bufferStart + reader.start;
        connection->partialPacket = true;
        dbp_destroyPacket(reader.packet);
        return result;
    }
    if (connection->bufferStart) emptyBuffer(connection);
    if (trace) {
        if (result)
            logger().write(2, "Unable to receive packet or bad packet from [%s:%d->%d]: %s\n", name, ownDescriptor,
                           acceptedDescriptor, result);
        else
            logger().write(2, "Unable to receive packet or bad packet from [%s:%d->%d]\n", name, ownDescriptor,
                           acceptedDescriptor);
        logger().write(2, " Bad packet: ");
        dbp_printPacket(reader.packet);
    }
    dbp_destroyPacket(reader.packet);
    return result;
}

}  // namespace OrvexdProtocol
