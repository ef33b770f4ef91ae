// The packet reader: takes exactly one packet off a connection through its
// read-ahead buffer, never receiving a byte of the next packet, and resumes a
// packet that arrived in pieces by parsing it again from its first byte.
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

bool dbp_traceWanted()
{
    unsigned level = Debug::Logger::getLogger().getLevel();
    return (level >= 2 && level != 5) || Debug::getLogLevel() != INT_MAX;
}

size_t dbp_maxPacketArgBytes()
{
    static size_t cap = 0;
    if (cap == 0) {
        cap = 64u * 1024 * 1024;
        char* setting = getEnvLiteral("maxPacketArgBytes", 0);
        if (setting) {
            char* end = nullptr;
            errno = 0;
            long long value = strtoll(setting, &end, 10);
            if (end != setting && errno == 0 && value > 0 && value <= INT32_MAX)
                cap = static_cast<size_t>(value);
            Str_Delete_Ex(nullptr, setting);
        }
    }
    return cap;
}

namespace {

constexpr size_t HeaderBudget = 18;      // the shortest header
constexpr size_t ArgumentBudget = 3;     // the shortest argument
constexpr size_t LineBufferSize = 1000;  // header line, or one argument's number text

Debug::Logger& logger()
{
    return Debug::Logger::getLogger();
}

// Receives at most budget bytes at the write position, doubling the buffer
// when it is full.
const char* receiveMore(IPC* connection, size_t budget)
{
    if (connection->writePos == connection->bufferEnd && !connection->growReadBuffer())
        return Error_Database_protocol_error;
    size_t room = static_cast<size_t>(connection->bufferEnd - connection->writePos);
    size_t ask = budget < room ? budget : room;
    if (ask > static_cast<size_t>(INT_MAX))
        ask = INT_MAX;
    if (ask == 0)
        ask = 1;
    int count = 0;
    const char* error = ipcReceiveString(connection, static_cast<int>(ask), connection->writePos, &count);
    if (error)
        return error;
    connection->writePos += count;
    return nullptr;
}

size_t buffered(const IPC* connection)
{
    return static_cast<size_t>(connection->writePos - connection->readPos);
}

const char* nextByte(IPC* connection, size_t* budget, int* byte)
{
    if (connection->readPos == connection->writePos) {
        const char* error = receiveMore(connection, *budget);
        if (error)
            return error;
    }
    *byte = static_cast<unsigned char>(*connection->readPos++);
    if (*budget > 1)
        --*budget;
    return nullptr;
}

// Makes count bytes of a piece of pieceBudget bytes available at the read
// position, receiving no more than the piece still lacks.
const char* fill(IPC* connection, size_t count, size_t pieceBudget)
{
    while (buffered(connection) < count) {
        const char* error = receiveMore(connection, pieceBudget - buffered(connection));
        if (error)
            return error;
    }
    return nullptr;
}

// One number by strtol rules: leading white space and a sign accepted, the
// rest left for the caller; a value outside [low, high] does not convert.
bool parseNumber(const char** text, long long low, long long high, long long* value)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(*text, &end, 10);
    if (end == *text || errno == ERANGE || v < low || v > high)
        return false;
    *text = end;
    *value = v;
    return true;
}

struct Header {
    long long connId, sequenceNumber, ackNumber, timeStamp, clockDelta, numArgs;
    char letters[4];
};

bool expectComma(const char** p)
{
    if (**p != ',')
        return false;
    ++*p;
    return true;
}

// Fields of "P%d,%d,%d,%c%c%c%c,%d,%d,%u" that convert, 10 for a good header.
int parseHeader(const char* line, Header* header)
{
    const char* p = line;
    if (*p++ != 'P')
        return 0;
    int fields = 0;
    long long* leading[] = {&header->connId, &header->sequenceNumber, &header->ackNumber};
    for (long long* field : leading) {
        if (!parseNumber(&p, INT32_MIN, INT32_MAX, field))
            return fields;
        ++fields;
        if (!expectComma(&p))
            return fields;
    }
    for (char& letter : header->letters) {
        if (*p == '\0')
            return fields;
        letter = *p++;
        ++fields;
    }
    if (!expectComma(&p))
        return fields;
    if (!parseNumber(&p, INT32_MIN, INT32_MAX, &header->timeStamp))
        return fields;
    ++fields;
    if (!expectComma(&p) || !parseNumber(&p, INT32_MIN, INT32_MAX, &header->clockDelta))
        return fields;
    ++fields;
    if (!expectComma(&p) || !parseNumber(&p, 0, UINT32_MAX, &header->numArgs))
        return fields;
    return ++fields;
}

enum class Outcome {
    Done,
    ReceiveError,   // the byte source failed: error holds its text
    ProtocolError,  // "database protocol error"
    BadArgument,    // failure without error text
};

struct Reader {
    explicit Reader(IPC* c) : connection(c) {}
    IPC* connection;
    dbp_packet* packet = nullptr;
    const char* error = nullptr;
    char line[LineBufferSize];

    Outcome byte(size_t* budget, int* value)
    {
        error = nextByte(connection, budget, value);
        return error ? Outcome::ReceiveError : Outcome::Done;
    }

    // Bytes up to the first comma or LF, as a NUL-terminated number text.
    Outcome numberText(size_t* budget)
    {
        size_t length = 0;
        for (;;) {
            int c;
            if (byte(budget, &c) != Outcome::Done)
                return Outcome::ReceiveError;
            if (c == ',' || c == '\n')
                break;
            if (length == LineBufferSize - 1)
                return Outcome::ProtocolError;
            line[length++] = static_cast<char>(c);
        }
        line[length] = '\0';
        return Outcome::Done;
    }

    Outcome count(long long* value)
    {
        const char* p = line;
        if (!parseNumber(&p, LLONG_MIN, LLONG_MAX, value) || *value > INT32_MAX || *value < INT32_MIN)
            return Outcome::BadArgument;
        if (*value < 0 || static_cast<unsigned long long>(*value) > dbp_maxPacketArgBytes())
            return Outcome::ProtocolError;
        return Outcome::Done;
    }

    Outcome text(long long length)
    {
        size_t n = static_cast<size_t>(length);
        size_t budget = n + 1;
        error = fill(connection, n, budget);
        if (error)
            return Outcome::ReceiveError;
        char* copy = static_cast<char*>(malloc(n + 1));
        if (!copy)
            return Outcome::ProtocolError;
        memcpy(copy, connection->readPos, n);
        copy[n] = '\0';
        connection->readPos += n;
        budget = 1;
        int c;
        Outcome outcome = byte(&budget, &c);
        if (outcome == Outcome::Done && c == '\r')
            outcome = byte(&budget, &c);
        if (outcome == Outcome::Done && c != '\n')
            outcome = Outcome::BadArgument;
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
        if (!arg->text)
            arg->text = Str_NullStr;
        return Outcome::Done;
    }

    Outcome data(long long length)
    {
        if (length == 0)
            return dbp_addDataArg(packet, 0, nullptr, 0) ? Outcome::Done : Outcome::ProtocolError;
        size_t n = static_cast<size_t>(length);
        // The block is made only once all its bytes are in.
        error = fill(connection, n, n);
        if (error) {
            if (strcmp(error, Error_Data_not_ready) != 0)
                logger().write(2, "DBP_ARG_DATA getchar failed, count/value = %d/%d, maxbytes=%d",
                               static_cast<int>(buffered(connection)), static_cast<int>(length),
                               static_cast<int>(n - buffered(connection)));
            return Outcome::ReceiveError;
        }
        char* block = dbp_newData(static_cast<int32_t>(length));
        if (!block)
            return Outcome::ProtocolError;
        memcpy(block, connection->readPos, n);
        connection->readPos += n;
        if (!dbp_addDataArg(packet, static_cast<int32_t>(length), block, 1)) {
            dbp_disposeData(block);
            return Outcome::ProtocolError;
        }
        return Outcome::Done;
    }

    Outcome argument()
    {
        size_t budget = ArgumentBudget;
        int kind;
        if (byte(&budget, &kind) != Outcome::Done)
            return Outcome::ReceiveError;
        if (kind != 'I' && kind != 'L' && kind != 'S' && kind != 'D')
            return Outcome::ProtocolError;
        Outcome outcome = numberText(&budget);
        if (outcome != Outcome::Done)
            return outcome;
        const char* p = line;
        long long value;
        switch (kind) {
        case 'I':
            if (!parseNumber(&p, INT32_MIN, INT32_MAX, &value))
                return Outcome::BadArgument;
            return dbp_addIntegerArg(packet, static_cast<int32_t>(value)) ? Outcome::Done : Outcome::ProtocolError;
        case 'L':
            if (!parseNumber(&p, LLONG_MIN, LLONG_MAX, &value))
                return Outcome::BadArgument;
            return dbp_addInteger64Arg(packet, value) ? Outcome::Done : Outcome::ProtocolError;
        case 'S':
            outcome = count(&value);
            return outcome == Outcome::Done ? text(value) : outcome;
        default:
            outcome = count(&value);
            return outcome == Outcome::Done ? data(value) : outcome;
        }
    }
};

void emptyBuffer(IPC* connection)
{
    connection->readPos = connection->writePos = connection->bufferStart;
}

// Drops the consumed bytes, keeping those behind them at the start.
void dropConsumed(IPC* connection)
{
    size_t rest = buffered(connection);
    if (rest > 0 && connection->readPos != connection->bufferStart)
        memmove(connection->bufferStart, connection->readPos, rest);
    connection->readPos = connection->bufferStart;
    connection->writePos = connection->bufferStart + rest;
}

}  // namespace

const char* dbp_getchar(IPC* connection, int* budget, int* byte)
{
    if (!connection || !budget || !byte)
        return Error_Database_protocol_error;
    if (!connection->allocateReadBuffer())
        return Error_Database_protocol_error;
    size_t remaining = *budget > 0 ? static_cast<size_t>(*budget) : 1;
    const char* error = nextByte(connection, &remaining, byte);
    *budget = static_cast<int>(remaining);
    return error;
}

const char* dbp_receivePacket(IPC* connection, dbp_packet** packetOut)
{
    *packetOut = nullptr;
    if (!connection)
        return Error_Database_protocol_error;
    int ownDescriptor = connection->sd();
    int acceptedDescriptor = connection->sd_client();
    const char* name = connection->name ? connection->name : "";
    bool trace = dbp_traceWanted();

    if (ipcInjectError()) {
        logger().write(6, "Receive: Injecting socket error into IPC\n");
        ipcDisconnect(connection);
        connection->resetFlag = 1;
        return Error_IPC_injected_socket_error;
    }
    if (!connection->allocateReadBuffer())
        return Error_Database_protocol_error;

    Reader reader(connection);
    Outcome outcome = Outcome::Done;

    // Header line.
    size_t budget = HeaderBudget;
    size_t length = 0;
    for (;;) {
        int c;
        if (reader.byte(&budget, &c) != Outcome::Done) {
            logger().writeLn(2, "packet header getchar failed, maxbytes=%d", static_cast<int>(budget));
            outcome = Outcome::ReceiveError;
            break;
        }
        if (c == '\n')
            break;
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
            dropConsumed(connection);
            return Error_Database_protocol_error;
        }
        reader.packet = dbp_returnPacket(header.letters[0], header.letters[1], header.letters[2], header.letters[3],
                                         static_cast<int32_t>(header.timeStamp),
                                         static_cast<int32_t>(header.clockDelta),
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
        emptyBuffer(connection);
        *packetOut = reader.packet;
        return nullptr;
    }

    const char* result = outcome == Outcome::ReceiveError    ? reader.error
                         : outcome == Outcome::ProtocolError ? Error_Database_protocol_error
                                                             : nullptr;
    if (outcome == Outcome::ReceiveError && strcmp(result, Error_Data_not_ready) == 0) {
        // Keep what arrived; the next call parses the packet again from its start.
        connection->readPos = connection->bufferStart;
        dbp_destroyPacket(reader.packet);
        return result;
    }
    if (connection->bufferStart)
        emptyBuffer(connection);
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
