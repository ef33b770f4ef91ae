// Packet class and type names for log lines.
#include <gtest/gtest.h>

#include <string>

#include "database/protocol/packet_names.h"

using namespace OrvexdProtocol;

// The type letter is looked up within its class, so 'R' is Rename under 'I' but Unknown under 'M'.
// An unknown type keeps its class name, while an unknown class makes both names Unknown. Letters
// are case sensitive, and the type '\0' is a real code, distinct from the digit '0' that gives
// None.
TEST(PacketNames, KnownAndUnknownPairs) {
    struct Case {
        char cls, type;
        const char* className;
        const char* typeName;
    } cases[] = {
        {'F', 'O', "File", "Open"},
        {'F', 'Z', "File", "Unknown"},
        {'Q', 'A', "Unknown", "Unknown"},
        {'0', 'X', "None", "Unknown"},
        {'0', '0', "None", "None"},
        {'A', '\0', "Admin", "LoginReply"},
        {'A', 'y', "Admin", "ChallengeResponse"},
        {'A', 'r', "Admin", "Reconnect-S"},
        {'B', 'C', "Archive", "Server Archive Cmd"},
        {'C', 'A', "Cache", "Abandon"},
        {'D', 'T', "Data", "ModuleLock"},
        {'I', 'R', "Index", "Rename"},
        {'M', 'P', "Management", "Password"},
        {'M', 'R', "Management", "Unknown"},
        {'N', 'S', "Notify", "Shutdown"},
        {'a', 'A', "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        // Both pointers start at null for each case, so a name left from the previous one cannot
        // satisfy the check.
        const char* cls = nullptr;
        const char* type = nullptr;
        dbp_getClassAndType(c.cls, c.type, &cls, &type);
        EXPECT_STREQ(c.className, cls) << c.cls << c.type;
        EXPECT_STREQ(c.typeName, type) << c.cls << c.type;
    }
}

// A caller wanting one name passes null for the other, and the remaining output is still filled.
TEST(PacketNames, EitherOutputMayBeNull) {
    const char* type = nullptr;
    dbp_getClassAndType('M', 'K', nullptr, &type);
    EXPECT_STREQ("KillServer", type);
    const char* cls = nullptr;
    dbp_getClassAndType('M', 'K', &cls, nullptr);
    EXPECT_STREQ("Management", cls);
}
