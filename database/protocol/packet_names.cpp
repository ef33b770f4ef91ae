/*
 * Turns a packet's class and type letters into fixed words by a two-step search of constant
 * tables. The class row is found first, and the type letter is then searched only in that row's
 * own table, because a letter's meaning depends on its class: 'C' is "Connect" under 'A' but
 * "Close" under 'F'. Nothing is allocated and no state is kept, so the names stay valid for the
 * whole run and must not be freed.
 */
#include "database/protocol/packet_names.h"

#include <cstddef>

namespace OrvexdProtocol {

namespace {

struct TypeName {
    char letter;
    const char* name;
};

struct ClassName {
    char letter;
    const char* name;
    const TypeName* types;
    // The tables have no end marker, so this count is the only bound of the search.
    size_t count;
};

const TypeName noneTypes[] = {{'0', "None"}};

// The zero letter is a real entry here, so it could not serve as an end marker. Case matters too:
// 'A' and 'a' are different types.
const TypeName adminTypes[] = {
    {'\0', "LoginReply"},
    {'A', "MgmtConnect"},
    {'B', "Broadcast"},
    {'C', "Connect"},
    {'D', "Disconnect"},
    {'E', "SetOption"},
    {'F', "Failure"},
    {'G', "GetOption"},
    {'I', "Internals"},
    {'K', "LockAvailable"},
    {'L', "DeleteOption"},
    {'M', "Message"},
    {'N', "GetNotificationSettings"},
    {'O', "MessageFrom"},
    {'R', "Reconnect"},
    {'S', "Success"},
    {'T', "RegisterSessions"},
    {'U', "Unicast"},
    {'X', "GetClientOption"},
    {'Y', "SetClientOption"},
    {'Z', "DeleteClientOption"},
    {'a', "MgmtConnect-S"},
    {'g', "NrdSignUsers"},
    {'l', "Login"},
    {'r', "Reconnect-S"},
    {'v', "NrdUserSave"},
    {'y', "ChallengeResponse"},
};

const TypeName archiveTypes[] = {
    {'A', "Archive"},         {'B', "Server Archive"},         {'C', "Server Archive Cmd"},
    {'F', "Partial Archive"}, {'G', "Partial Server Archive"}, {'P', "Progress"},
    {'R', "Restore"},         {'U', "Server UnZip file"},      {'Z', "Server Zip file"},
};

const TypeName cacheTypes[] = {{'A', "Abandon"}, {'C', "Close"}};

const TypeName dataTypes[] = {
    {'D', "SendDcn"}, {'L', "GetLockedNumber"}, {'Q', "LockQuery"}, {'R', "LockRequest"}, {'T', "ModuleLock"},
};

// The search takes the first match and does not depend on the order, but a letter listed twice
// would hide its second name.
const TypeName fileTypes[] = {
    {'C', "Close"},  {'D', "Delete"}, {'E', "Exists"},     {'G', "DirCopy"}, {'H', "DirList"},   {'I', "NewIndex"},
    {'K', "Copy"},   {'L', "Lock"},   {'M', "DirCreate"},  {'N', "Rename"},  {'O', "Open"},      {'R', "Read"},
    {'S', "Stream"}, {'U', "Unlock"}, {'V', "DirVersion"}, {'W', "Write"},   {'X', "DirDelete"}, {'Y', "IndexList"},
};

const TypeName indexTypes[] = {
    {'C', "Create"}, {'D', "Delete"}, {'G', "Get"}, {'L', "List"}, {'R', "Rename"},
};

const TypeName mgmtTypes[] = {
    {'A', "Authorize"}, {'B', "ServerLogging"}, {'C', "Connections"}, {'K', "KillServer"}, {'L', "Locks"},
    {'P', "Password"},  {'T', "KillProcess"},   {'U', "Users"},       {'X', "Unlock"},
};

const TypeName notifyTypes[] = {{'P', "Progress"}, {'S', "Shutdown"}};

// Gives two initialisers, the pointer and the entry count, so cacheTypes yields 2. It needs the
// array itself; sizeof on a pointer would give a wrong count.
#define TYPES(table) table, sizeof(table) / sizeof(table[0])

// A type table takes effect only through a row here; without one, its class and all its types come
// out as "Unknown".
const ClassName classes[] = {
    {'0', "None", TYPES(noneTypes)},   {'A', "Admin", TYPES(adminTypes)},     {'B', "Archive", TYPES(archiveTypes)},
    {'C', "Cache", TYPES(cacheTypes)}, {'D', "Data", TYPES(dataTypes)},       {'F', "File", TYPES(fileTypes)},
    {'I', "Index", TYPES(indexTypes)}, {'M', "Management", TYPES(mgmtTypes)}, {'N', "Notify", TYPES(notifyTypes)},
};

#undef TYPES

const char unknown[] = "Unknown";

}  // namespace

void dbp_getClassAndType(char packetClass, char packetType, const char** className, const char** typeName) {
    // The two defaults are replaced separately, so a known class keeps its name when the type is
    // not listed: 'F','Q' gives "File" and "Unknown".
    const char* cls = unknown;
    const char* type = unknown;
    for (const ClassName& c : classes) {
        if (c.letter != packetClass) continue;
        cls = c.name;
        for (size_t i = 0; i < c.count; ++i) {
            if (c.types[i].letter == packetType) {
                type = c.types[i].name;
                break;
            }
        }
        // Class letters are unique in the table, so the search ends here whether or not the type
        // was found.
        break;
    }
    if (className) *className = cls;
    if (typeName) *typeName = type;
}

}  // namespace OrvexdProtocol
