// The packet writer: formats a whole packet into one buffer and sends it in
// one send loop.
#include <climits>
#include <cstring>
#include <new>

#include "database/protocol/packet.h"
#include "database/protocol/packet_dump.h"
#include "database/protocol/packet_trace.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/mess.h"
#include "general/runtime/server_time.h"

namespace OrvexdProtocol {

namespace {

constexpr size_t StackBufferSize = 7168;
constexpr size_t HeaderSlack = 100;  // room for the header, which the estimate leaves out

// Upper bound of the formatted arguments with their NULs, or false when an
// argument cannot be sent as it stands.
bool estimateArguments(const dbp_packet* packet, size_t* estimate) {
    size_t total = 0;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next) {
        size_t size;
        switch (arg->kind) {
        case 'D':
            // A cached reply whose bytes were not restored has nothing to send.
            if (arg->length < 0 || (arg->length > 0 && !arg->data)) return false;
            size = static_cast<size_t>(arg->length) + 13;
            break;
        case 'I': size = 13; break;
        case 'L': size = 22; break;
        case 'S':
            // A text moved out of the packet leaves nothing to send.
            if (!arg->text) return false;
            size = strlen(arg->text);
            if (size > INT_MAX) return false;
            size += 14;
            break;
        default:
            Mess_ReportNLS(nullptr, SEV_INTERNAL, "Case analysis failed (%d)", __FILE__, __LINE__,
                           static_cast<int>(arg->kind));
            return false;
        }
        if (total > SIZE_MAX - size) return false;
        total += size;
    }
    *estimate = total;
    return true;
}

// Decimal digits of value at `at`, as %d or %lld would write them; answers
// the end. The caller guarantees room for 20 bytes.
char* putDecimal(char* at, long long value) {
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    if (value < 0) *at++ = '-';
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The header line "P<conn>,<seq>,<ack>,<4 letters>,<stamp>,<delta>,<args>\n";
// at most 100 bytes (HeaderSlack).
size_t putHeader(char* buffer, const dbp_packet* packet, int32_t stamp) {
    char* at = buffer;
    *at++ = 'P';
    at = putDecimal(at, packet->connId);
    *at++ = ',';
    at = putDecimal(at, packet->sequenceNumber);
    *at++ = ',';
    at = putDecimal(at, packet->ackNumber);
    *at++ = ',';
    *at++ = packet->packetClass;
    *at++ = packet->packetType;
    *at++ = packet->replyClass;
    *at++ = packet->replyType;
    *at++ = ',';
    at = putDecimal(at, stamp);
    *at++ = ',';
    at = putDecimal(at, packet->clockDelta);
    *at++ = ',';
    at = putDecimal(at, static_cast<long long>(packet->numArgs));
    *at++ = '\n';
    return static_cast<size_t>(at - buffer);
}

// Appends length bytes at offset; answers the new offset, or size when they
// do not fit (the estimate makes that a fault of the estimate).
size_t append(char* buffer, size_t size, size_t offset, const char* bytes, size_t length) {
    if (offset >= size || length >= size - offset) return size;
    memcpy(buffer + offset, bytes, length);
    return offset + length;
}

// Appends "<letter><decimal><after>" at offset, as append answers.
size_t appendNumber(char* buffer, size_t size, size_t offset, char letter, long long value, char after) {
    char line[24];
    line[0] = letter;
    char* end = putDecimal(line + 1, value);
    *end++ = after;
    return append(buffer, size, offset, line, static_cast<size_t>(end - line));
}

}  // namespace

const char* dbp_sendPacket(dbp_packet* packet, IPC* connection) {
    if (dbp_traceWanted()) {
        Debug::Logger::getLogger().write(2, " Sending packet: ");
        dbp_printPacket(packet);
    }
    if (!packet || !connection || packet->argsAdded != packet->numArgs) return Error_Database_protocol_error;

    size_t estimate = 0;
    if (!estimateArguments(packet, &estimate) || estimate > SIZE_MAX - HeaderSlack)
        return Error_Database_protocol_error;

    char stackBuffer[StackBufferSize];
    char* buffer = stackBuffer;
    size_t size = StackBufferSize;
    if (estimate > StackBufferSize - HeaderSlack) {
        size = estimate + HeaderSlack;
        buffer = new (std::nothrow) char[size];
        if (!buffer) return Error_Database_protocol_error;
    }

    int32_t stamp = packet->timeStamp ? static_cast<int32_t>(ServerTime::timestamp(false)) : 0;
    size_t used = putHeader(buffer, packet, stamp);
    for (const dbp_arg* arg = packet->firstArg; arg && used < size; arg = arg->next) {
        switch (arg->kind) {
        case 'I': used = appendNumber(buffer, size, used, 'I', arg->intValue, '\n'); break;
        case 'L': used = appendNumber(buffer, size, used, 'L', arg->int64Value, '\n'); break;
        case 'S': {
            size_t length = strlen(arg->text);
            used = appendNumber(buffer, size, used, 'S', static_cast<long long>(length), ',');
            used = append(buffer, size, used, arg->text, length);
            used = append(buffer, size, used, "\n", 1);
            break;
        }
        case 'D':
            used = appendNumber(buffer, size, used, 'D', arg->length, '\n');
            if (arg->length > 0) used = append(buffer, size, used, arg->data, static_cast<size_t>(arg->length));
            break;
        }
    }

    const char* result = Error_Database_protocol_error;
    if (used < size && used <= static_cast<size_t>(INT_MAX))
        result = ipcSendString(connection, static_cast<int>(used), buffer);
    if (buffer != stackBuffer) delete[] buffer;
    return result;
}

}  // namespace OrvexdProtocol
