// The packet dump as it lands in the debug log, per level, with secrets masked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "database/protocol/packet.h"
#include "database/protocol/packet_dump.h"
#include "general/runtime/debug_log.h"
#include "support/temp_dir.h"

using namespace OrvexdProtocol;

namespace {

// Runs the dump with the debug log at level into a fresh file; answers the file.
std::string dumpAt(unsigned level, const dbp_packet* packet) {
    // The directory and its log file belong to this call, so the text must be copied into a string
    // before the function returns.
    orvextest::TempDir dir("packet_dump");
    const std::string path = dir.write("debug.log", "");
    Debug::Logger& log = Debug::Logger::getLogger();
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value. A null result means the log started.
    EXPECT_EQ(nullptr, log.start(path.c_str(), level));
    dbp_printPacket(packet);
    // The file is read while the log is still running, so the dump has to reach the file without
    // waiting for stop().
    const std::string text = orvextest::readFile(path);
    log.stop();
    // The level goes back to 0 so that neither the next dump nor another test inherits this one.
    log.setLevel(0);
    return text;
}

// Ties a packet's life to a scope. The two zeros passed to the builder are the time stamp and
// clock delta, which the dump never prints.
struct Packet {
    dbp_packet* p;
    Packet(char cls, char type, char replyClass, char replyType, uint32_t numArgs)
        : p(dbp_returnPacket(cls, type, replyClass, replyType, 0, 0, numArgs)) {}
    ~Packet() { dbp_destroyPacket(p); }
};

}  // namespace

TEST(PacketDump, ExampleReplyInEachForm) {
    Packet reply('A', 'S', 'F', 'O', 2);
    reply.p->connId = 42;
    reply.p->sequenceNumber = 7;
    reply.p->ackNumber = 3;
    dbp_addIntegerArg(reply.p, 5);
    dbp_addStringArg(reply.p, "abc");
    const std::string longForm = "Packet connection id = 42; packet seq/ack numbers = 7/3\n"
                                 "\tClass = Admin; Type = Success; replying to Class = File; Type = Open;\n"
                                 "\tArguments:\n\t\tInteger: 5\n\t\tString:  abc\n\n";
    const std::string head = "Id=42; Seq=7; Ack=3; Packet=Admin,Success; Return=File,Open;\n";
    // The level selects a form and is not a simple threshold. Level 3 adds an argument line below
    // the head of level 2, level 4 switches to the long form, level 5 writes nothing, and 6 and
    // above give the long form again.
    struct Case {
        unsigned level;
        std::string expected;
    } cases[] = {
        {1, ""},  // the short form's pieces are written at level 2
        {2, head}, {3, head + " I(5) S(abc)\n"}, {4, longForm}, {5, ""}, {6, longForm}, {20, longForm},
    };
    // One packet serves all the cases, so dumping must leave its arguments in place.
    for (const Case& c : cases) EXPECT_EQ(c.expected, dumpAt(c.level, reply.p)) << "level " << c.level;
}

// A reply class and type of '0' drop the "Return=" and "replying to" parts altogether instead of
// printing them as None.
TEST(PacketDump, OtherArgumentKindsAndNoArguments) {
    Packet p('F', 'W', '0', '0', 2);
    dbp_addInteger64Arg(p.p, INT64_MIN);
    // The zero in the middle shows that the declared length counts, not the end of a text. Only
    // that length is printed, as D(3), never the bytes. The array is static, hence the final 0
    // that leaves it out of the packet's ownership.
    static char bytes[3] = {'x', 0, 'y'};
    dbp_addDataArg(p.p, 3, bytes, 0);
    EXPECT_EQ("Id=0; Seq=0; Ack=0; Packet=File,Write;\n L(-9223372036854775808) D(3)\n", dumpAt(3, p.p));
    EXPECT_EQ("Packet connection id = 0; packet seq/ack numbers = 0/0\n"
              "\tClass = File; Type = Write;\n\tArguments:\n"
              "\t\tInteger64: -9223372036854775808\n\t\tData:    3 bytes\n\n",
              dumpAt(4, p.p));

    Packet none('M', 'U', '0', '0', 0);
    EXPECT_EQ("Packet connection id = 0; packet seq/ack numbers = 0/0\n"
              "\tClass = Management; Type = Users;\n\tNo args\n\n",
              dumpAt(6, none.p));
    EXPECT_EQ("Null packet\n", dumpAt(4, nullptr));
    // At the level of the trace heading it continues, filtered out with it.
    EXPECT_EQ("Null packet\n", dumpAt(2, nullptr));
    EXPECT_EQ("", dumpAt(1, nullptr));
}

// Two arguments are declared and one is added. The error line comes between the head and the
// arguments, and the argument that does exist is still printed.
TEST(PacketDump, WrongArgumentCountIsFlagged) {
    Packet p('A', 'E', '0', '0', 2);
    dbp_addStringArg(p.p, "name");
    EXPECT_EQ("Id=0; Seq=0; Ack=0; Packet=Admin,SetOption;\nERROR - Wrong number of args\n S(name)\n", dumpAt(3, p.p));
}

// Every packet gets the same three texts, and one position must be masked in both forms. For {'N',
// 'P', 2}, "zero" and "one" stay readable while "two" becomes asterisks. The mask has the same
// length for each text, so it gives away nothing about the length of the secret.
TEST(PacketDump, SecretsAreMasked) {
    struct Case {
        char cls, type;
        int masked;  // argument index shown as asterisks
    } cases[] = {{'M', 'A', 0}, {'M', 'P', 0}, {'N', 'P', 2}, {'N', 'S', 1}};
    for (const Case& c : cases) {
        Packet p(c.cls, c.type, '0', '0', 3);
        const char* texts[3] = {"zero", "one", "two"};
        for (const char* t : texts) dbp_addStringArg(p.p, t);
        std::string shortForm = dumpAt(3, p.p);
        std::string longForm = dumpAt(4, p.p);
        for (int n = 0; n < 3; ++n) {
            std::string s = std::string(" S(") + (n == c.masked ? "****************" : texts[n]) + ")";
            std::string l = std::string("\t\tString:  ") + (n == c.masked ? "****************" : texts[n]) + "\n";
            EXPECT_NE(std::string::npos, shortForm.find(s)) << c.cls << c.type << n << shortForm;
            EXPECT_NE(std::string::npos, longForm.find(l)) << c.cls << c.type << n << longForm;
        }
        // Finding the mask does not prove that the text is absent elsewhere, so this looks for it
        // in the whole output. The sample texts must therefore not occur in any printed heading or
        // name.
        EXPECT_EQ(std::string::npos, shortForm.find(texts[c.masked]));
        EXPECT_EQ(std::string::npos, longForm.find(texts[c.masked]));
    }
    // The same positions of other packets are shown.
    EXPECT_FALSE(dbp_isMaskedArg('M', 'U', 0));
    // Masking depends on the position as well as the packet: 'M', 'P' hides argument 0 but shows
    // argument 1.
    EXPECT_FALSE(dbp_isMaskedArg('M', 'P', 1));
    EXPECT_FALSE(dbp_isMaskedArg('N', 'S', 0));
    EXPECT_FALSE(dbp_isMaskedArg('A', 'y', 1));
}
