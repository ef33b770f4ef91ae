// Packet builders and accessors: who owns texts and bytes, and what each
// accessor answers for arguments that are missing or of another kind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "database/protocol/packet.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

using namespace OrvexdProtocol;

namespace {

// Lets unique_ptr release packets through the library's own function. unique_ptr skips its deleter
// for a null pointer, so destroying null needs a direct call to be tested.
struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using Packet = std::unique_ptr<dbp_packet, PacketDeleter>;

TEST(Packet, BuildersFillTheHeaderFields) {
    Packet request(dbp_returnPacket('F', 'O', '0', '0', 123, -4, 2));
    EXPECT_EQ(0, request->connId);
    EXPECT_EQ(0, request->sequenceNumber);
    EXPECT_EQ(0, request->ackNumber);
    EXPECT_EQ(123, request->timeStamp);
    EXPECT_EQ(-4, request->clockDelta);
    // numArgs is the count declared at creation and argsAdded the count filled so far, so a new
    // packet has 2 and 0 here.
    EXPECT_EQ(2u, request->numArgs);
    EXPECT_EQ(0u, request->argsAdded);
    EXPECT_EQ(nullptr, request->firstArg);

    // A success reply takes its reply class and type from the request's own class and type, here
    // 'F' and 'O', and carries over the time stamp and clock delta.
    Packet success(dbp_successPacket(request.get(), 1));
    EXPECT_EQ('A', success->packetClass);
    EXPECT_EQ('S', success->packetType);
    EXPECT_EQ('F', success->replyClass);
    EXPECT_EQ('O', success->replyType);
    EXPECT_EQ(123, success->timeStamp);
    EXPECT_EQ(-4, success->clockDelta);
    EXPECT_EQ(1u, success->numArgs);
    EXPECT_EQ(nullptr, dbp_successPacket(nullptr, 0));

    // The error builder gets only the two letters and no request, so it has no time stamp to carry
    // over and leaves 0. It adds the text itself, as the single argument.
    Packet error(dbp_errorPacket('F', 'O', "Invalid path"));
    EXPECT_EQ('A', error->packetClass);
    EXPECT_EQ('F', error->packetType);
    EXPECT_EQ('F', error->replyClass);
    EXPECT_EQ('O', error->replyType);
    EXPECT_EQ(0, error->timeStamp);
    EXPECT_EQ(1u, error->argsAdded);
    EXPECT_STREQ("Invalid path", dbp_getErrorMessage(error.get()));
}

// The declared count is a hard limit. After three additions, further ones answer 0, or null from
// dbp_addArg, and argsAdded stays at 3.
TEST(Packet, ArgumentsStopAtTheDeclaredCount) {
    Packet p(dbp_returnPacket('M', 'U', '0', '0', 0, 0, 3));
    EXPECT_EQ(1, dbp_addIntegerArg(p.get(), 1));
    EXPECT_EQ(1, dbp_addInteger64Arg(p.get(), 2));
    EXPECT_EQ(1, dbp_addStringArg(p.get(), "three"));
    EXPECT_EQ(0, dbp_addDataArg(p.get(), 0, nullptr, 0));
    EXPECT_EQ(0, dbp_addIntegerArg(p.get(), 4));
    EXPECT_EQ(nullptr, dbp_addArg(p.get()));
    EXPECT_EQ(3u, p->argsAdded);
    EXPECT_EQ(0, dbp_addIntegerArg(nullptr, 1));
    EXPECT_EQ(0, dbp_addStringArg(nullptr, "x"));
}

// Accessors do not convert between kinds: each one answers 1 only when the argument was added with
// its own kind.
TEST(Packet, AccessorsAnswerZeroForMissingOrOtherKinds) {
    Packet p(dbp_returnPacket('M', 'U', '0', '0', 0, 0, 5));
    dbp_addIntegerArg(p.get(), -9);
    // 2 to the power 40 does not fit in 32 bits, so a value cut short on the way in or out would
    // show.
    dbp_addInteger64Arg(p.get(), INT64_C(1) << 40);
    dbp_addStringArg(p.get(), "text");
    char bytes[] = "bytes";
    // The length 5 leaves out the array's closing zero. The final 0 keeps ownership with the test,
    // as the bytes are a local array that the packet must not free.
    dbp_addDataArg(p.get(), 5, bytes, 0);
    // The fifth declared argument is never added.

    int32_t i = 0;
    int64_t l = 0;
    char* s = nullptr;
    int32_t length = 0;
    char* data = nullptr;
    EXPECT_EQ(1, dbp_getIntegerArg(p.get(), 0, &i));
    EXPECT_EQ(-9, i);
    EXPECT_EQ(1, dbp_getInteger64Arg(p.get(), 1, &l));
    EXPECT_EQ(INT64_C(1) << 40, l);
    EXPECT_EQ(1, dbp_getDataArgLength(p.get(), 3, &length));
    EXPECT_EQ(5, length);

    // The calls run while the table is being built, and the loop only checks the stored results.
    // Index 4 lies within the declared count of 5 but past the 4 arguments added, whereas index 5
    // is past both; each must be refused.
    const struct {
        const char* name;
        int result;
    } refusals[] = {
        {"integer of a 64-bit argument", dbp_getIntegerArg(p.get(), 1, &i)},
        {"64-bit of an integer", dbp_getInteger64Arg(p.get(), 0, &l)},
        {"text of an integer", dbp_getStringArg(p.get(), 0, &s)},
        {"copy of a block", dbp_getStringArgCopy(p.get(), 3, &s)},
        {"block length of a text", dbp_getDataArgLength(p.get(), 2, &length)},
        {"block of a text", dbp_getDataArgPtr(p.get(), 2, &data, 1)},
        {"declared but not added", dbp_getIntegerArg(p.get(), 4, &i)},
        {"beyond the declared count", dbp_getIntegerArg(p.get(), 5, &i)},
        {"negative number", dbp_getIntegerArg(p.get(), -1, &i)},
        {"null packet", dbp_getIntegerArg(nullptr, 0, &i)},
        {"null output", dbp_getIntegerArg(p.get(), 0, nullptr)},
        {"null text output", dbp_getStringArg(p.get(), 2, nullptr)},
    };
    for (const auto& r : refusals) EXPECT_EQ(0, r.result) << r.name;
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 4));
    EXPECT_EQ(nullptr, dbp_getArg(nullptr, 0));
    EXPECT_EQ('S', dbp_getArg(p.get(), 2)->kind);
}

TEST(Packet, TextsMoveOutOrAreCopied) {
    Packet p(dbp_returnPacket('F', 'O', '0', '0', 0, 0, 2));
    dbp_addStringArg(p.get(), "path/name");
    // A null text is accepted as an argument and reads back as the empty text.
    dbp_addStringArg(p.get(), nullptr);

    char* copy = nullptr;
    ASSERT_EQ(1, dbp_getStringArgCopy(p.get(), 0, &copy));
    EXPECT_STREQ("path/name", copy);
    // The copy has the same address as the packet's text: it is another reference, not a duplicate
    // of the characters.
    EXPECT_EQ(copy, dbp_getArg(p.get(), 0)->text);

    char* moved = nullptr;
    ASSERT_EQ(1, dbp_getStringArg(p.get(), 0, &moved));
    EXPECT_EQ(copy, moved);
    // Moving passes the packet's own reference to the caller and leaves null behind. Taking the
    // same argument again still succeeds, but yields an empty text.
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 0)->text);
    char* again = nullptr;
    ASSERT_EQ(1, dbp_getStringArg(p.get(), 0, &again));
    EXPECT_STREQ("", again);

    char* empty = nullptr;
    ASSERT_EQ(1, dbp_getStringArg(p.get(), 1, &empty));
    EXPECT_EQ(Str_NullStr, empty);

    // The caller's references outlive the packet.
    p.reset();
    EXPECT_STREQ("path/name", moved);
    // Both pointers hold one address but stand for two references, so each is released once.
    Str_Delete_Ex(nullptr, copy);
    Str_Delete_Ex(nullptr, moved);
}

TEST(Packet, BlocksAreFreedOnlyWhenOwned) {
    // Declared outside the block because the bytes must outlive the packet, which is destroyed at
    // the closing brace.
    char* handed = nullptr;
    {
        Packet p(dbp_returnPacket('D', 'R', '0', '0', 0, 0, 2));
        // A block the packet is to own comes from dbp_newData, and the final 1 below passes it
        // over. The static array after it gets 0, since it was not allocated and must not be
        // freed.
        char* owned = dbp_newData(4);
        memcpy(owned, "wxyz", 4);
        dbp_addDataArg(p.get(), 4, owned, 1);
        static char foreign[] = "abc";
        dbp_addDataArg(p.get(), 3, foreign, 0);

        // dbp_getDataArg is not told the size of the buffer, so the caller must provide room for
        // the whole block, here 4 bytes.
        char copy[4];
        ASSERT_EQ(1, dbp_getDataArg(p.get(), 0, copy));
        EXPECT_EQ(0, memcmp(copy, "wxyz", 4));
        // Taking the owned bytes out hands them to the caller.
        ASSERT_EQ(1, dbp_getDataArgPtr(p.get(), 0, &handed, 0));
        EXPECT_EQ(owned, handed);
        // The cleared flag keeps the packet's destruction from freeing bytes that the caller now
        // holds and must dispose of.
        EXPECT_EQ(0u, dbp_getArg(p.get(), 0)->owned);
    }
    EXPECT_EQ(0, memcmp(handed, "wxyz", 4));
    dbp_disposeData(handed);
    EXPECT_EQ(1, dbp_destroyPacket(nullptr));
}

// The message is returned only for class 'A', type 'F', with one declared argument that is a text.
// Each of the other cases breaks one of these conditions, or has no packet, and gets the general
// protocol error.
TEST(Packet, ErrorMessageOnlyFromAFailureWithOneText) {
    const struct {
        const char* name;
        dbp_packet* packet;
        const char* expected;
    } cases[] = {
        {"failure reply", dbp_errorPacket('M', 'A', "Not authorised"), "Not authorised"},
        {"success reply", dbp_returnPacket('A', 'S', 'M', 'A', 0, 0, 1), Error_Database_protocol_error},
        {"failure with two declared", dbp_returnPacket('A', 'F', 'M', 'A', 0, 0, 2), Error_Database_protocol_error},
        {"failure without text", dbp_returnPacket('A', 'F', 'M', 'A', 0, 0, 1), Error_Database_protocol_error},
        {"null packet", nullptr, Error_Database_protocol_error},
    };
    // The first case needs nothing here, because dbp_errorPacket has already added its text.
    dbp_addStringArg(cases[1].packet, "ok");
    dbp_addStringArg(cases[2].packet, "a");
    dbp_addStringArg(cases[2].packet, "b");
    dbp_addIntegerArg(cases[3].packet, 7);
    for (const auto& c : cases) {
        const char* message = dbp_getErrorMessage(c.packet);
        EXPECT_STREQ(c.expected, message) << c.name;
        // This compares addresses, not contents. The general error is a shared constant and must
        // not be released, while a message taken from a packet belongs to the caller.
        if (message != Error_Database_protocol_error) Str_Delete_Ex(nullptr, message);
        dbp_destroyPacket(c.packet);
    }
}

TEST(Packet, SizeEstimates) {
    // The estimate is the text length plus a fixed 14, so an empty text still counts 14 and one of
    // 6144 counts 6158.
    EXPECT_EQ(14, dbp_stringArgSize(0));
    EXPECT_EQ(6144 + 14, dbp_stringArgSize(6144));
    EXPECT_EQ(13, dbp_integerArgSize(INT32_MIN));
    EXPECT_EQ(18, getMinimumPacketSize());
    // The cast makes the shift happen in size_t; the limit is 67108864 bytes.
    EXPECT_EQ(size_t(64) << 20, dbp_maxPacketArgBytes());
}

}  // namespace
