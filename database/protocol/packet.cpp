// Packet and argument objects: builders, accessors and memory.
#include "database/protocol/packet.h"

#include <cstring>
#include <new>

#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

// Builds packets as a linked list of typed arguments, reads the arguments back by position and
// frees the whole chain. The argument count is fixed when a packet is made; each adding function
// goes through dbp_addArg, which appends at the tail until that count is reached. The typed
// getters share argOfKind, so a failed lookup gives 0 and leaves the caller's output untouched.
// Ownership is settled per argument: a text reference is released unless it was moved out, and a
// byte block is freed only while its owned bit is set.
dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType, int32_t timeStamp,
                             int32_t clockDelta, uint32_t numArgs) {
    // The empty parentheses zero every field, so the ids, argsAdded and both list pointers need no
    // assignment here. dbp_addArg and dbp_destroyPacket depend on that.
    dbp_packet* packet = new (std::nothrow) dbp_packet();
    if (!packet) return nullptr;
    packet->packetClass = packetClass;
    packet->packetType = packetType;
    packet->replyClass = replyClass;
    packet->replyType = replyType;
    packet->timeStamp = timeStamp;
    packet->clockDelta = clockDelta;
    packet->numArgs = numArgs;
    return packet;
}

dbp_packet* dbp_successPacket(const dbp_packet* request, uint32_t numArgs) {
    if (!request) return nullptr;
    // The request's own letters become the reply letters: a request 'F','R' is answered by 'A','S'
    // with reply letters 'F','R'.
    return dbp_returnPacket('A', 'S', request->packetClass, request->packetType, request->timeStamp,
                            request->clockDelta, numArgs);
}

dbp_packet* dbp_errorPacket(char packetClass, char packetType, const char* message) {
    dbp_packet* packet = dbp_returnPacket('A', 'F', packetClass, packetType, 0, 0, 1);
    // The packet has room for one argument, so this fails only when the argument record cannot be
    // allocated. The half-built packet is then freed here, as the caller gets no pointer to it.
    if (packet && !dbp_addStringArg(packet, message)) {
        dbp_destroyPacket(packet);
        return nullptr;
    }
    return packet;
}

dbp_arg* dbp_addArg(dbp_packet* packet) {
    // Checked before allocating: with numArgs 2, a third call returns null and the list stays as
    // it was.
    if (!packet || packet->argsAdded >= packet->numArgs) return nullptr;
    dbp_arg* arg = new (std::nothrow) dbp_arg();
    if (!arg) return nullptr;
    // A null lastArg means an empty list, so the first argument becomes both head and tail.
    if (packet->lastArg)
        packet->lastArg->next = arg;
    else
        packet->firstArg = arg;
    packet->lastArg = arg;
    packet->argsAdded++;
    return arg;
}

int dbp_addIntegerArg(dbp_packet* packet, int32_t value) {
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'I';
    arg->intValue = value;
    return 1;
}

int dbp_addInteger64Arg(dbp_packet* packet, int64_t value) {
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'L';
    arg->int64Value = value;
    return 1;
}

int dbp_addStringArg(dbp_packet* packet, const char* text) {
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'S';
    arg->text = Str_Save_Ex(nullptr, text);
    if (!arg->text) arg->text = Str_NullStr;
    return 1;
}

int dbp_addDataArg(dbp_packet* packet, int32_t length, char* data, int owned) {
    dbp_arg* arg = dbp_addArg(packet);
    // On failure the block has not been stored, so it still belongs to the caller, even with owned
    // 1.
    if (!arg) return 0;
    arg->kind = 'D';
    arg->length = length;
    arg->data = data;
    arg->owned = owned & 1;
    return 1;
}

dbp_arg* dbp_getArg(const dbp_packet* packet, int n) {
    // The limit is the declared count, not the added one. With 3 declared and 1 added, n = 2
    // passes this test and the walk then ends at null.
    if (!packet || n < 0 || static_cast<uint32_t>(n) >= packet->numArgs) return nullptr;
    dbp_arg* arg = packet->firstArg;
    while (arg && n-- > 0) arg = arg->next;
    return arg;
}

namespace {
dbp_arg* argOfKind(const dbp_packet* packet, int n, int32_t kind, const void* output) {
    if (!output) return nullptr;
    dbp_arg* arg = dbp_getArg(packet, n);
    // The kind must match because each kind fills its own field; the others stay zero.
    return arg && arg->kind == kind ? arg : nullptr;
}
}  // namespace

int dbp_getIntegerArg(const dbp_packet* packet, int n, int32_t* value) {
    dbp_arg* arg = argOfKind(packet, n, 'I', value);
    if (!arg) return 0;
    *value = arg->intValue;
    return 1;
}

int dbp_getInteger64Arg(const dbp_packet* packet, int n, int64_t* value) {
    dbp_arg* arg = argOfKind(packet, n, 'L', value);
    if (!arg) return 0;
    *value = arg->int64Value;
    return 1;
}

char* dbp_stringValue(dbp_arg* arg) {
    // The new reference is taken before the argument's own is released, so the text stays
    // referenced throughout.
    char* value = Str_Save_Ex(nullptr, arg->text);
    if (arg->text) Str_Delete_Ex(nullptr, arg->text);
    // Keeps dbp_destroyPacket from releasing the same reference again.
    arg->text = nullptr;
    return value;
}

int dbp_getStringArg(dbp_packet* packet, int n, char** text) {
    dbp_arg* arg = argOfKind(packet, n, 'S', text);
    if (!arg) return 0;
    *text = dbp_stringValue(arg);
    return 1;
}

int dbp_getStringArgCopy(const dbp_packet* packet, int n, char** text) {
    dbp_arg* arg = argOfKind(packet, n, 'S', text);
    if (!arg) return 0;
    *text = Str_Save_Ex(nullptr, arg->text);
    return 1;
}

int dbp_getDataArgLength(const dbp_packet* packet, int n, int32_t* length) {
    dbp_arg* arg = argOfKind(packet, n, 'D', length);
    if (!arg) return 0;
    *length = arg->length;
    return 1;
}

int dbp_getDataArgPtr(dbp_packet* packet, int n, char** data, int keep) {
    dbp_arg* arg = argOfKind(packet, n, 'D', data);
    if (!arg) return 0;
    *data = arg->data;
    // This overwrites the bit from dbp_addDataArg in both directions: keep 1 makes the packet free
    // the block even if it was added with owned 0.
    arg->owned = keep & 1;
    return 1;
}

int dbp_getDataArg(const dbp_packet* packet, int n, char* dest) {
    dbp_arg* arg = argOfKind(packet, n, 'D', dest);
    if (!arg) return 0;
    if (arg->length > 0 && arg->data) memcpy(dest, arg->data, static_cast<size_t>(arg->length));
    return 1;
}

const char* dbp_getErrorMessage(dbp_packet* packet) {
    char* text = nullptr;
    // Any other packet shape, or a single argument that is not a text, falls through to the fixed
    // message.
    if (packet && packet->packetClass == 'A' && packet->packetType == 'F' && packet->numArgs == 1 &&
        dbp_getStringArg(packet, 0, &text))
        return text;
    return Error_Database_protocol_error;
}

char* dbp_newData(int32_t length) {
    // Length 0 is valid and gives a non-null block, which still has to go to dbp_disposeData.
    if (length < 0) return nullptr;
    return new (std::nothrow) char[static_cast<size_t>(length)];
}

void dbp_disposeData(char* data) { delete[] data; }

int dbp_destroyPacket(dbp_packet* packet) {
    if (!packet) return 1;
    dbp_arg* arg = packet->firstArg;
    while (arg) {
        // The link is read first because the record holding it is deleted below.
        dbp_arg* next = arg->next;
        if (arg->kind == 'S' && arg->text)
            Str_Delete_Ex(nullptr, arg->text);
        else if (arg->kind == 'D' && arg->owned)
            dbp_disposeData(arg->data);
        delete arg;
        arg = next;
    }
    delete packet;
    return 1;
}

// A 10-byte text counts as 24, while the integer estimate below stays at 13 whatever the value.
int dbp_stringArgSize(int length) { return length + 14; }

int dbp_integerArgSize(int32_t) { return 13; }

int getMinimumPacketSize() { return 18; }

}  // namespace OrvexdProtocol
