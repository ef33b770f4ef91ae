// The packet writer: formats a whole packet into one buffer and sends it in
// one send loop.
#include <climits>
#include <cstdio>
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

const char* const iArgFormat = "%c%d\n";
const char* const i64ArgFormat = "%c%lld\n";
const char* const sArgFormat = "%c%d,%s\n";
const char* const dArgFormat = "%c%d\n";

// Upper bound of the formatted arguments with their NULs, or false when an
// argument cannot be sent as it stands.
bool estimateArguments(const dbp_packet* packet, size_t* estimate)
{
    size_t total = 0;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next) {
        size_t size;
        switch (arg->kind) {
        case 'D':
            // A cached reply whose bytes were not restored has nothing to send.
            if (arg->length < 0 || (arg->length > 0 && !arg->data))
                return false;
            size = static_cast<size_t>(arg->length) + 13;
            break;
        case 'I':
            size = 13;
            break;
        case 'L':
            size = 22;
            break;
        case 'S':
            // A text moved out of the packet leaves nothing to send.
            if (!arg->text)
                return false;
            size = strlen(arg->text);
            if (size > INT_MAX)
                return false;
            size += 14;
            break;
        default:
            Mess_ReportNLS(nullptr, SEV_INTERNAL, "Case analysis failed (%d)", __FILE__, __LINE__,
                           static_cast<int>(arg->kind));
            return false;
        }
        if (total > SIZE_MAX - size)
            return false;
        total += size;
    }
    *estimate = total;
    return true;
}

// Decimal digits of value at `at`, as %d or %lld would write them; answers
// the end. The caller guarantees room for 20 bytes.
char* putDecimal(char* at, long long value)
{
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    if (value < 0)
        *at++ = '-';
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// The header line "P<conn>,<seq>,<ack>,<4 letters>,<stamp>,<delta>,<args>\n";
// at most 100 bytes (HeaderSlack).
size_t putHeader(char* buffer, const dbp_packet* packet, int32_t stamp)
{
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

// Formats into buffer at offset, which the estimate guarantees has room.
size_t put(char* buffer, size_t size, size_t offset, int written)
{
    return written > 0 && static_cast<size_t>(written) < size - offset ? offset + static_cast<size_t>(written)
                                                                       : size;
}

}  // namespace

const char* dbp_sendPacket(dbp_packet* packet, IPC* connection)
{
    if (dbp_traceWanted()) {
        Debug::Logger::getLogger().write(2, " Sending packet: ");
        dbp_printPacket(packet);
    }
    if (!packet || !connection || packet->argsAdded != packet->numArgs)
        return Error_Database_protocol_error;

    size_t estimate = 0;
    if (!estimateArguments(packet, &estimate) || estimate > SIZE_MAX - HeaderSlack)
        return Error_Database_protocol_error;

    char stackBuffer[StackBufferSize];
    char* buffer = stackBuffer;
    size_t size = StackBufferSize;
    if (estimate > StackBufferSize - HeaderSlack) {
        size = estimate + HeaderSlack;
        buffer = new (std::nothrow) char[size];
        if (!buffer)
            return Error_Database_protocol_error;
    }

    int32_t stamp = packet->timeStamp ? static_cast<int32_t>(ServerTime::timestamp(false)) : 0;
    size_t used = putHeader(buffer, packet, stamp);
    for (const dbp_arg* arg = packet->firstArg; arg && used < size; arg = arg->next) {
        char* at = buffer + used;
        size_t room = size - used;
        switch (arg->kind) {
        case 'I':
            if (room > 22) {
                *at = 'I';
                char* end = putDecimal(at + 1, arg->intValue);
                *end++ = '\n';
                used += static_cast<size_t>(end - at);
            } else {
                used = put(buffer, size, used, snprintf(at, room, iArgFormat, 'I', arg->intValue));
            }
            break;
        case 'L':
            used = put(buffer, size, used,
                       snprintf(at, room, i64ArgFormat, 'L', static_cast<long long>(arg->int64Value)));
            break;
        case 'S':
            used = put(buffer, size, used,
                       snprintf(at, room, sArgFormat, 'S', static_cast<int>(strlen(arg->text)), arg->text));
            break;
        case 'D':
            if (room > 22) {
                *at = 'D';
                char* end = putDecimal(at + 1, arg->length);
                *end++ = '\n';
                used += static_cast<size_t>(end - at);
            } else {
                used = put(buffer, size, used, snprintf(at, room, dArgFormat, 'D', arg->length));
            }
            if (used < size && arg->length > 0 && static_cast<size_t>(arg->length) <= size - used) {
                memcpy(buffer + used, arg->data, static_cast<size_t>(arg->length));
                used += static_cast<size_t>(arg->length);
            } else if (arg->length > 0) {
                used = size;
            }
            break;
        }
    }

    const char* result = Error_Database_protocol_error;
    if (used < size && used <= static_cast<size_t>(INT_MAX))
        result = ipcSendString(connection, static_cast<int>(used), buffer);
    if (buffer != stackBuffer)
        delete[] buffer;
    return result;
}

}  // namespace OrvexdProtocol
