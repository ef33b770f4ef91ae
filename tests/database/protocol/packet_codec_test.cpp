// The packet writer and reader on real sockets: exact wire bytes, the
// tolerant forms, malformed input, and packets arriving in pieces.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

using namespace OrvexdProtocol;

namespace {

// A plain socket that counts its receives.
class CountingSocket : public ISocket {
public:
    explicit CountingSocket(int fd) : plain_(fd) {}
    void initialize() override {}
    int send(const char* bytes, int length, int& error) override { return plain_.send(bytes, length, error); }
    int recv(char* buffer, int size, int& error, int timeoutMs) override {
        // Counts calls, including those that bring no bytes.
        ++receives;
        return plain_.recv(buffer, size, error, timeoutMs);
    }
    int getRawSocket() const override { return plain_.getRawSocket(); }
    int close() override { return plain_.close(); }
    bool isDataAvailable(int timeoutMs) override { return plain_.isDataAvailable(timeoutMs); }
    std::string getTextualDescription() const override { return plain_.getTextualDescription(); }
    int receives = 0;

private:
    PlainSocket plain_;
};

// An end point over one side of a socket pair, and the raw other side.
struct Wire {
    IPC ipc{nullptr, IPC_SOCKET_CLIENT};
    int peer = -1;
    // Stays null unless the Wire was made with countReceives.
    CountingSocket* counting = nullptr;  // owned by ipc

    explicit Wire(bool countReceives = false) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        if (countReceives)
            ipc.sock = counting = new CountingSocket(fds[0]);
        else
            ipc.sock = new PlainSocket(fds[0]);
        peer = fds[1];
    }
    ~Wire() {
        // peer is -1 once closePeer has run or another owner has taken the descriptor, so it is
        // not closed twice.
        if (peer != -1) close(peer);
    }
    // Loops because a write may take only part of the bytes. It blocks when the socket buffer is
    // full, so a test that writes and then reads in the same thread must stay within that buffer.
    void put(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void closePeer() {
        close(peer);
        peer = -1;
    }
    // Every byte waiting at the peer.
    std::string take() {
        std::string bytes;
        char chunk[65536];
        struct pollfd pfd = {peer, POLLIN, 0};
        // The zero timeout means it takes what has arrived and does not wait for more. A closed
        // connection also polls as readable, and the read of 0 then ends the loop.
        while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = read(peer, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<size_t>(n));
        }
        return bytes;
    }
    // Peeks, so the bytes stay in the socket for the reader. What ipc has already moved into its
    // own buffer is not included; unread counts that.
    size_t pendingAtSocket() {
        int fd = ipc.sd();
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) return 0;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
};

// Bytes received into the read-ahead buffer but not yet consumed by the reader.
size_t unread(const IPC& ipc) { return static_cast<size_t>(ipc.writePos - ipc.readPos); }

struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using Packet = std::unique_ptr<dbp_packet, PacketDeleter>;

// The bytes the writer sends for a packet, drained as they come.
std::string sendBytes(dbp_packet* packet) {
    Wire wire;
    std::string bytes;
    // Reads while the packet is being sent; without it, a packet larger than the socket buffer
    // would block dbp_sendPacket for good.
    std::thread drain([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = read(wire.peer, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_EQ(nullptr, dbp_sendPacket(packet, &wire.ipc));
    // Ends the drain thread's read loop, so it must come before the join.
    wire.ipc.shutdownSocket(SHUT_WR);
    drain.join();
    return bytes;
}

// Reads one packet from bytes written in one piece.
const char* readOnce(const std::string& bytes, Packet* out) {
    Wire wire;
    wire.put(bytes);
    dbp_packet* packet = nullptr;
    // A single call is enough because all the bytes are already in the socket. A caller that
    // passes too few gets Error_Data_not_ready.
    const char* result = dbp_receivePacket(&wire.ipc, &packet);
    out->reset(packet);
    return result;
}

// Shows where the fields go on the wire: connection id, sequence number and acknowledgement come
// first, then the four letters, the time stamp, one more number and the argument count, as in
// "P42,7,3,ASFO,0,0,2".
Packet fileOpenReply() {
    Packet p(dbp_returnPacket('A', 'S', 'F', 'O', 0, 0, 2));
    p->connId = 42;
    p->sequenceNumber = 7;
    p->ackNumber = 3;
    dbp_addIntegerArg(p.get(), 5);
    dbp_addStringArg(p.get(), "abc");
    return p;
}

struct WireCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    Packet (*build)();
    // A std::string and not a C string, because byte blocks may hold zero bytes.
    std::string bytes;
};

// The length is given because the text starts with a zero byte. LF, comma and CR are in it to show
// that separators inside a block end nothing. It must be defined before kWireCases, whose
// initializer uses it.
const std::string kBinary("\0\x01\xff\n,\r", 6);

const WireCase kWireCases[] = {
    {"file open reply", fileOpenReply, "P42,7,3,ASFO,0,0,2\nI5\nS3,abc\n"},
    {"shortest", [] { return Packet(dbp_returnPacket('0', '0', '0', '0', 0, 0, 0)); }, "P0,0,0,0000,0,0,0\n"},
    {"negative header numbers",
     [] {
         Packet p(dbp_returnPacket('F', 'R', '0', '0', 0, -17, 0));
         p->connId = -1;
         // The smallest and largest 32-bit values must pass through the header unchanged.
         p->sequenceNumber = INT32_MIN;
         p->ackNumber = INT32_MAX;
         return p;
     },
     "P-1,-2147483648,2147483647,FR00,0,-17,0\n"},
    {"integer extremes",
     [] {
         Packet p(dbp_returnPacket('M', 'U', '0', '0', 0, 0, 4));
         dbp_addIntegerArg(p.get(), INT32_MIN);
         dbp_addIntegerArg(p.get(), INT32_MAX);
         dbp_addInteger64Arg(p.get(), INT64_MIN);
         dbp_addInteger64Arg(p.get(), INT64_MAX);
         return p;
     },
     "P0,0,0,MU00,0,0,4\nI-2147483648\nI2147483647\nL-9223372036854775808\nL9223372036854775807\n"},
    {"texts with separators",
     [] {
         Packet p(dbp_returnPacket('F', 'O', '0', '0', 0, 0, 3));
         // The count before the text decides where it ends, so the LF inside belongs to the text:
         // "S3,", then a, LF, b, then the closing LF.
         dbp_addStringArg(p.get(), "a\nb");
         dbp_addStringArg(p.get(), "x,y\r\n");
         // A null text goes out like an empty one, as "S0,".
         dbp_addStringArg(p.get(), nullptr);
         return p;
     },
     "P0,0,0,FO00,0,0,3\nS3,a\nb\nS5,x,y\r\n\nS0,\n"},
    {"byte blocks",
     [] {
         Packet p(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 3));
         char* block = dbp_newData(6);
         memcpy(block, kBinary.data(), 6);
         dbp_addDataArg(p.get(), 6, block, 1);
         // An empty block needs no bytes and is just "D0". No LF follows a block's bytes, unlike a
         // text's: the next argument starts right behind them.
         dbp_addDataArg(p.get(), 0, nullptr, 0);
         dbp_addIntegerArg(p.get(), 9);
         return p;
     },
     "P0,0,0,FW00,0,0,3\nD6\n" + kBinary + "D0\nI9\n"},
};

TEST(PacketCodec, WireExamplesRoundTripByteForByte) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.name);
        Packet built = c.build();
        EXPECT_EQ(c.bytes, sendBytes(built.get()));

        Packet read;
        ASSERT_EQ(nullptr, readOnce(c.bytes, &read));
        ASSERT_TRUE(read);
        // The reader must have added as many arguments as the header declared.
        EXPECT_EQ(built->numArgs, read->argsAdded);
        // Sending the packet just read gives the same bytes only if no field was lost or changed
        // on the way in.
        EXPECT_EQ(c.bytes, sendBytes(read.get()));
    }
}

TEST(PacketCodec, FileOpenReplyFieldsAfterReading) {
    Packet p;
    ASSERT_EQ(nullptr, readOnce("P42,7,3,ASFO,0,0,2\nI5\nS3,abc\n", &p));
    EXPECT_EQ(42, p->connId);
    EXPECT_EQ(7, p->sequenceNumber);
    EXPECT_EQ(3, p->ackNumber);
    EXPECT_EQ('A', p->packetClass);
    EXPECT_EQ('S', p->packetType);
    EXPECT_EQ('F', p->replyClass);
    EXPECT_EQ('O', p->replyType);
    int32_t value = 0;
    EXPECT_EQ(1, dbp_getIntegerArg(p.get(), 0, &value));
    EXPECT_EQ(5, value);
    char* text = nullptr;
    // Takes the text out of the packet, so the caller has to free it.
    EXPECT_EQ(1, dbp_getStringArg(p.get(), 1, &text));
    EXPECT_STREQ("abc", text);
    Str_Delete_Ex(nullptr, text);
}

TEST(PacketCodec, TimeStampFlagSendsTheClock) {
    Packet p(dbp_returnPacket('N', 'P', '0', '0', 1, 0, 0));
    std::string bytes = sendBytes(p.get());
    Packet read;
    ASSERT_EQ(nullptr, readOnce(bytes, &read));
    // Above a billion, the field must hold a clock in seconds since 1970 and not the flag's own
    // value of 1.
    EXPECT_GT(read->timeStamp, 1000000000);
}

// Forms the writer never produces but the reader accepts, with the canonical bytes they stand for.
TEST(PacketCodec, TolerantFormsAreAccepted) {
    // What the writer makes of each packet shows how the reader understood it: "+7" must come back
    // as 7, and "I  -12xyz" as -12. In the second case the four letters are blank, a, comma and b,
    // so a comma there is a letter and not a separator.
    const struct {
        const char* name;
        std::string input;
        std::string canonical;
    } cases[] = {
        {"blanks and signs in the header", "P 42,+7,\t-3,ASFO, 0,0,+2 ignored\nI5\nS3,abc\n",
         "P42,7,-3,ASFO,0,0,2\nI5\nS3,abc\n"},
        {"letters taken as they are", "P0,0,0, a,b,0,0,0\n", "P0,0,0, a,b,0,0,0\n"},
        {"integer ended by a comma", "P0,0,0,0000,0,0,1\nI5,", "P0,0,0,0000,0,0,1\nI5\n"},
        {"text count ended by LF", "P0,0,0,0000,0,0,1\nS3\nabc\n", "P0,0,0,0000,0,0,1\nS3,abc\n"},
        {"text ended by CR LF", "P0,0,0,0000,0,0,1\nS3,abc\r\n", "P0,0,0,0000,0,0,1\nS3,abc\n"},
        {"number with blanks, sign and trailing bytes", "P0,0,0,0000,0,0,2\nI  -12xyz\nL +9x\n",
         "P0,0,0,0000,0,0,2\nI-12\nL9\n"},
        {"block count ended by a comma", "P0,0,0,0000,0,0,1\nD2,ab", "P0,0,0,0000,0,0,1\nD2\nab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        ASSERT_EQ(nullptr, readOnce(c.input, &p));
        ASSERT_TRUE(p);
        EXPECT_EQ(c.canonical, sendBytes(p.get()));
    }
}

TEST(PacketCodec, MalformedInputGetsTheTexts) {
    // A correct header that declares one argument, so the cases built on it fail in the argument.
    const std::string header1 = "P0,0,0,0000,0,0,1\n";
    const struct {
        const char* name;
        std::string input;
        // Broken syntax and counts that are negative or above the cap give the protocol error; bad
        // numbers and badly ended texts give null. The text count 4294967301 is 2^32 + 5: cut to
        // 32 bits, it would pass as 5 and fit "abcde".
        const char* result;  // null: failure without text
    } cases[] = {
        {"nine header fields", "P1,2,3,ABCD,0,0\n", Error_Database_protocol_error},
        {"no P", "Q1,2,3,ABCD,0,0,0\n", Error_Database_protocol_error},
        {"connection id out of range", "P2147483648,0,0,0000,0,0,0\n", Error_Database_protocol_error},
        {"negative argument count", "P0,0,0,0000,0,0,-1\n", Error_Database_protocol_error},
        {"header line too long", "P0,0,0,0000,0,0,0" + std::string(990, ' ') + "\n", Error_Database_protocol_error},
        {"unknown argument kind", header1 + "X5\n", Error_Database_protocol_error},
        {"negative text count", header1 + "S-1,\n", Error_Database_protocol_error},
        {"negative block count", header1 + "D-5\n", Error_Database_protocol_error},
        {"block count above the cap", header1 + "D67108865\n", Error_Database_protocol_error},
        {"text count above the cap", header1 + "S2147483647,\n", Error_Database_protocol_error},
        {"number text too long", header1 + "I" + std::string(1000, '1') + "\n", Error_Database_protocol_error},
        {"integer without digits", header1 + "I\n", nullptr},
        {"integer out of range", header1 + "I2147483648\n", nullptr},
        {"64-bit integer out of range", header1 + "L9223372036854775808\n", nullptr},
        {"text count out of range", header1 + "S4294967301,abcde\n", nullptr},
        {"text not ended by LF", header1 + "S3,abcX", nullptr},
        {"text ended by CR alone", header1 + "S3,abc\rX", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        const char* result = readOnce(c.input, &p);
        if (c.result)
            EXPECT_STREQ(c.result, result);
        else
            EXPECT_EQ(nullptr, result);
        EXPECT_FALSE(p);
    }
}

TEST(PacketCodec, ConnectionStaysUsableAfterARefusal) {
    Wire wire;
    wire.put("P0,0,0,0000,0,0,1\nX5\n");
    dbp_packet* packet = nullptr;
    EXPECT_STREQ(Error_Database_protocol_error, dbp_receivePacket(&wire.ipc, &packet));
    // Both positions back at the start mean nothing of the refused packet is left to be taken for
    // the beginning of the next one.
    EXPECT_EQ(wire.ipc.readPos, wire.ipc.bufferStart);
    EXPECT_EQ(wire.ipc.writePos, wire.ipc.bufferStart);

    wire.take();
    wire.put("P0,0,0,FO00,0,0,1\nI1\n");
    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    EXPECT_EQ('F', packet->packetClass);
    dbp_destroyPacket(packet);
}

TEST(PacketCodec, BadHeaderLineIsConsumedAndWhatFollowsIsKept) {
    Wire wire;
    // The header "P1" is refused, yet the good packet arrived in the same write and must survive
    // in the buffer.
    wire.put("P1\nP0,0,0,FO00,0,0,1\nI1\n");
    dbp_packet* packet = nullptr;
    EXPECT_STREQ(Error_Database_protocol_error, dbp_receivePacket(&wire.ipc, &packet));
    EXPECT_EQ(nullptr, packet);
    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    ASSERT_NE(nullptr, packet);
    EXPECT_EQ('F', packet->packetClass);
    dbp_destroyPacket(packet);
}

// Makes 8043 bytes: 18 of header, 3007 for the text, 5006 for the block, then 5 and 7 for the two
// integers. Tests that cut the packet at fixed places rely on this layout.
std::string bigPacketBytes(char tag) {
    Packet p(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 4));
    std::string text(3000, tag);
    char* block = dbp_newData(5000);
    // Steps of 7 run through all 256 byte values, so the block is full of zeros, commas and line
    // ends that the reader must not act on.
    for (int i = 0; i < 5000; ++i) block[i] = static_cast<char>(i * 7);
    dbp_addStringArg(p.get(), text.c_str());
    dbp_addDataArg(p.get(), 5000, block, 1);
    dbp_addInteger64Arg(p.get(), -77);
    dbp_addIntegerArg(p.get(), 12345);
    return sendBytes(p.get());
}

TEST(PacketCodec, ByteAtATimeArrivalResumesAndLeavesTheNextPacketAlone) {
    const std::string first = bigPacketBytes('x');
    const std::string second = "P0,1,0,FC00,0,0,1\nI3\n";
    Wire wire;
    dbp_packet* packet = nullptr;
    // Leaves out the last byte, so every call in the loop ends short of a whole packet and has to
    // keep its place in the header, a text, a block or a number.
    for (size_t i = 0; i + 1 < first.size(); ++i) {
        wire.put(first.substr(i, 1));
        ASSERT_STREQ(Error_Data_not_ready, dbp_receivePacket(&wire.ipc, &packet)) << "at byte " << i;
        ASSERT_EQ(nullptr, packet);
    }
    // The last byte comes together with the next packet, so the reader must stop exactly at the
    // boundary.
    wire.put(first.substr(first.size() - 1) + second);
    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    Packet whole(packet);
    EXPECT_EQ(first, sendBytes(whole.get()));
    // The next packet's bytes are all still in the connection, in the socket
    // or behind the packet in the read-ahead buffer.
    EXPECT_EQ(second.size(), wire.pendingAtSocket() + unread(wire.ipc));

    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    Packet next(packet);
    EXPECT_EQ(second, sendBytes(next.get()));
}

TEST(PacketCodec, BackToBackPacketsInOneWriteComeOneEach) {
    const std::string a = "P0,0,0,FO00,0,0,1\nS3,abc\n";
    const std::string b = bigPacketBytes('y');
    const std::string c = "P0,2,0,0000,0,0,0\n";
    Wire wire;
    wire.put(a + b + c);
    for (const std::string* expected : {&a, &b, &c}) {
        dbp_packet* packet = nullptr;
        ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
        Packet p(packet);
        EXPECT_EQ(*expected, sendBytes(p.get()));
    }
    dbp_packet* packet = nullptr;
    // Nothing is left over after the third packet, and the open connection gives "not ready" and
    // not a failure.
    EXPECT_STREQ(Error_Data_not_ready, dbp_receivePacket(&wire.ipc, &packet));
}

TEST(PacketCodec, WhatTheSocketHoldsIsTakenInOneReceive) {
    const std::string a = "P0,0,0,FO00,0,0,2\nS3000," + std::string(3000, 'a') + "\nI5\n";
    const std::string b = "P0,1,0,FC00,0,0,1\nI3\n";
    const std::string big = bigPacketBytes('w');
    Wire wire(true);
    IPC& ipc = wire.ipc;
    CountingSocket* counting = wire.counting;

    wire.put(a + b);
    dbp_packet* packet = nullptr;
    ASSERT_EQ(nullptr, dbp_receivePacket(&ipc, &packet));
    Packet first(packet);
    EXPECT_EQ(a, sendBytes(first.get()));
    // One receive brought both packets, although only the first was asked for.
    EXPECT_EQ(1, counting->receives);
    // The second packet is now in the buffer and no longer in the socket, so a poll on the socket
    // would not report it. This call is how a caller learns of it before waiting.
    EXPECT_TRUE(ipc.hasUnreadInput());
    // The second packet comes from the buffer, without a receive.
    ASSERT_EQ(nullptr, dbp_receivePacket(&ipc, &packet));
    Packet second(packet);
    EXPECT_EQ(b, sendBytes(second.get()));
    EXPECT_EQ(1, counting->receives);
    EXPECT_FALSE(ipc.hasUnreadInput());

    // A packet larger than the buffer costs a receive per doubling, not per byte.
    wire.put(big);
    counting->receives = 0;
    ASSERT_EQ(nullptr, dbp_receivePacket(&ipc, &packet));
    Packet large(packet);
    EXPECT_EQ(big, sendBytes(large.get()));
    EXPECT_LE(counting->receives, 3);
}

TEST(PacketCodec, AnUnfinishedPacketIsNotUnreadInput) {
    const std::string a = "P0,0,0,FO00,0,0,1\nS3,abc\n";
    const std::string b = "P0,1,0,FC00,0,0,1\nS5,hello\n";
    Wire wire;
    EXPECT_FALSE(wire.ipc.hasUnreadInput());
    // 20 bytes are the second packet's 18-byte header line and "S5", so it breaks off inside the
    // text count.
    wire.put(a + b.substr(0, 20));
    dbp_packet* packet = nullptr;
    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    dbp_destroyPacket(packet);
    // The reader has not yet looked at these bytes, so they may still be a whole packet.
    EXPECT_TRUE(wire.ipc.hasUnreadInput());
    EXPECT_STREQ(Error_Data_not_ready, dbp_receivePacket(&wire.ipc, &packet));
    // Gone through and found short: only the socket can bring the rest.
    EXPECT_FALSE(wire.ipc.hasUnreadInput());
    EXPECT_EQ(20u, unread(wire.ipc));
    wire.put(b.substr(20));
    ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
    Packet p(packet);
    EXPECT_EQ(b, sendBytes(p.get()));
    EXPECT_FALSE(wire.ipc.hasUnreadInput());
    // Once everything is consumed the positions go back to the start, and the whole buffer can be
    // used again.
    EXPECT_EQ(wire.ipc.readPos, wire.ipc.bufferStart);
}

TEST(PacketCodec, BufferedPacketsAreReadBeforeThePeersCloseIsSeen) {
    const std::string a = "P0,0,0,FO00,0,0,1\nI1\n";
    const std::string b = "P0,1,0,FO00,0,0,1\nI2\n";
    Wire wire;
    wire.put(a + b);
    // A stream still delivers what was written before the close, so both packets must arrive and
    // only the third receive may see the end.
    wire.closePeer();
    for (const std::string* expected : {&a, &b}) {
        dbp_packet* packet = nullptr;
        ASSERT_EQ(nullptr, dbp_receivePacket(&wire.ipc, &packet));
        Packet p(packet);
        EXPECT_EQ(*expected, sendBytes(p.get()));
        EXPECT_EQ(0u, wire.ipc.resetFlag);
    }
    dbp_packet* packet = nullptr;
    // The end of the stream is reported as a connection reset, and only now is resetFlag set.
    EXPECT_STREQ(strerror(ECONNRESET), dbp_receivePacket(&wire.ipc, &packet));
    EXPECT_EQ(1u, wire.ipc.resetFlag);
}

TEST(PacketCodec, PeerClosingMidPacketBreaksTheConnection) {
    const std::string bytes = bigPacketBytes('z');
    // The cuts fall in the header, one byte into the text (18 + 6 + 1), 69 bytes into the block,
    // which starts at 3031, and just before the last LF.
    for (size_t cut : {size_t(5), size_t(25), size_t(3100), bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        Wire wire;
        wire.put(bytes.substr(0, cut));
        dbp_packet* packet = nullptr;
        // As long as the peer is open, a cut packet is merely unfinished.
        EXPECT_STREQ(Error_Data_not_ready, dbp_receivePacket(&wire.ipc, &packet));
        wire.closePeer();
        const char* result = dbp_receivePacket(&wire.ipc, &packet);
        EXPECT_STREQ(strerror(ECONNRESET), result);
        EXPECT_EQ(nullptr, packet);
        EXPECT_EQ(1u, wire.ipc.resetFlag);
        EXPECT_EQ(-1, wire.ipc.sd());
        // The descriptor is gone after the break, so a further call reports a missing connection
        // and not a second reset.
        EXPECT_STREQ(Error_IPC_not_connected, dbp_receivePacket(&wire.ipc, &packet));
    }
}

// With the setting "maxPacketArgBytes" at 10: counts up to it pass, one
// above it is refused with the protocol error.
bool capFromSettingHolds() {
    // Has to come before the first packet is read, since the cap is fixed from then on. The
    // function runs in the death test's own process, so neither the setting nor the cap reaches
    // other tests.
    setenv("maxPacketArgBytes", "10", 1);
    Packet fits, over;
    return dbp_maxPacketArgBytes() == 10 && readOnce("P0,0,0,0000,0,0,1\nS10,0123456789\n", &fits) == nullptr && fits &&
           readOnce("P0,0,0,0000,0,0,1\nD11\n01234567890", &over) == std::string(Error_Database_protocol_error) &&
           !over;
}

// The cap is read once per process, so the setting is tried in a fresh one.
TEST(PacketCodecDeathTest, ArgumentCapComesFromTheSetting) {
    // This style starts the test program anew for the child. A plain fork would inherit a cap that
    // an earlier test had already caused to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit status is the only thing that comes back, so the result is turned into 0 or
    // 1.
    EXPECT_EXIT(_exit(capFromSettingHolds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A packet's arguments may hold two of the largest and some room besides
// (about a thousand small ones with the setting at 1000): arguments past that
// end the packet, whatever count it declared.
bool packetBudgetHolds() {
    setenv("maxPacketArgBytes", "1000", 1);
    // Texts of 60 bytes are far below the cap of 1000 each, so only their sum can get them
    // refused.
    const std::string big(1000, 'b'), small(60, 's');
    std::string ints = "P0,0,0,0000,0,0,1000\n", endless = "P0,0,0,0000,0,0,4000000000\n",
                texts = "P0,0,0,0000,0,0,1000\n";
    for (int i = 0; i < 1000; ++i) {
        ints += "I7\n";
        texts += "S60," + small + "\n";
    }
    // The header promises 4,000,000,000 arguments but only 1100 are sent. The refusal must come
    // within those, or the reader would wait for more and answer "not ready".
    for (int i = 0; i < 1100; ++i) endless += "I7\n";
    // A thousand integers pass while a thousand 60-byte texts do not, so the budget counts the
    // size of the arguments and not just their number.
    const struct {
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"P0,0,0,0000,0,0,2\nS1000," + big + "\nD1000\n" + big, true},
        {ints, true},
        {endless, false},
        {texts, false},
    };
    for (const auto& c : cases) {
        Packet read;
        const char* result = readOnce(c.bytes, &read);
        if (c.accepted != (result == nullptr && read) ||
            (!c.accepted && result != std::string(Error_Database_protocol_error)))
            return false;
    }
    return true;
}

TEST(PacketCodecDeathTest, OnePacketHoldsNoMoreThanItsBudget) {
    // A fresh process again, because the cap has to be 1000 here whatever was read before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(packetBudgetHolds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(PacketCodec, DeclaredBlockIsNotAllocatedBeforeItsBytesArrive) {
    Wire wire;
    // 67108864 is exactly the largest count allowed, so the header and count are accepted and the
    // reader waits for the bytes.
    wire.put("P0,0,0,0000,0,0,1\nD67108864\n");
    wire.put(std::string(100000, 'q'));
    dbp_packet* packet = nullptr;
    EXPECT_STREQ(Error_Data_not_ready, dbp_receivePacket(&wire.ipc, &packet));
    // The read-ahead buffer has grown only with the bytes that came.
    EXPECT_LT(static_cast<size_t>(wire.ipc.bufferEnd - wire.ipc.bufferStart), size_t(4) * 100000);
}

TEST(PacketCodec, InjectedErrorsFailEveryReceiveAndSend) {
    Wire wire;
    wire.put("P0,0,0,0000,0,0,0\n");
    // error_rate is shared by the whole process; at 1000 each receive and send fails.
    error_rate = 1000;
    dbp_packet* packet = nullptr;
    // EXPECT and not ASSERT: returning here would leave error_rate set for the tests that follow.
    EXPECT_STREQ(Error_IPC_injected_socket_error, dbp_receivePacket(&wire.ipc, &packet));
    error_rate = 0;
    // An injected error breaks the connection as a real one does, with the flag set and the
    // descriptor gone.
    EXPECT_EQ(1u, wire.ipc.resetFlag);
    EXPECT_EQ(-1, wire.ipc.sd());

    Wire other;
    Packet p(dbp_returnPacket('0', '0', '0', '0', 0, 0, 0));
    error_rate = 1000;
    EXPECT_STREQ(Error_IPC_injected_socket_error, dbp_sendPacket(p.get(), &other.ipc));
    error_rate = 0;
    EXPECT_EQ(1u, other.ipc.resetFlag);
}

TEST(PacketCodec, UnfinishedOrEmptiedPacketsAreNotSent) {
    Wire wire;
    Packet short1(dbp_returnPacket('F', 'O', '0', '0', 0, 0, 2));
    // One argument where the header would promise two.
    dbp_addIntegerArg(short1.get(), 1);
    EXPECT_STREQ(Error_Database_protocol_error, dbp_sendPacket(short1.get(), &wire.ipc));

    Packet moved(dbp_returnPacket('F', 'O', '0', '0', 0, 0, 1));
    dbp_addStringArg(moved.get(), "gone");
    char* text = nullptr;
    // Taking the text out leaves the argument in the packet without content, which the writer must
    // notice.
    dbp_getStringArg(moved.get(), 0, &text);
    Str_Delete_Ex(nullptr, text);
    EXPECT_STREQ(Error_Database_protocol_error, dbp_sendPacket(moved.get(), &wire.ipc));

    Packet cached(dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 1));
    // A length of 100 without bytes is refused, whereas a length of 0 without bytes is a valid
    // empty block.
    dbp_addDataArg(cached.get(), 100, nullptr, 0);
    EXPECT_STREQ(Error_Database_protocol_error, dbp_sendPacket(cached.get(), &wire.ipc));

    EXPECT_STREQ(Error_Database_protocol_error, dbp_sendPacket(nullptr, &wire.ipc));
    EXPECT_STREQ(Error_Database_protocol_error, dbp_sendPacket(short1.get(), nullptr));
    // Each refusal comes before the first byte is written; half a packet on the wire would leave
    // the peer waiting for the rest.
    EXPECT_EQ("", wire.take());
}

TEST(PacketCodec, BlocksAroundTheStackBufferBoundAndLargeOnes) {
    // Two lengths on either side of the bound, and 1 MiB.
    for (int length : {7055, 7056, 1 << 20}) {
        SCOPED_TRACE(length);
        Packet p(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 1));
        char* block = dbp_newData(length);
        // 251 is prime, so the pattern does not line up with buffers whose size is a power of two,
        // and a piece that is lost or repeated shows up.
        for (int i = 0; i < length; ++i) block[i] = static_cast<char>(i % 251);
        dbp_addDataArg(p.get(), length, block, 1);

        Wire wire;
        // A writer process, so a block larger than the socket buffer can flow.
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            // The child gives up its copy of the reading end, so if the parent stops reading, the
            // send fails and does not block for ever.
            close(wire.peer);
            _exit(dbp_sendPacket(p.get(), &wire.ipc) == nullptr ? 0 : 1);
        }
        IPC reader(nullptr, IPC_SOCKET_CLIENT);
        reader.sock = new PlainSocket(wire.peer);
        // reader owns the descriptor from here on; without this the Wire would close it a second
        // time.
        wire.peer = -1;
        reader.setReceiveTimeout(30);
        dbp_packet* packet = nullptr;
        const char* result;
        // Not ready only means that the block is still on its way. Success and any other error end
        // the loop.
        while ((result = dbp_receivePacket(&reader, &packet)) && strcmp(result, Error_Data_not_ready) == 0) {}
        int status = 0;
        // Waiting has to follow the reading: the child cannot finish a large send until its bytes
        // are taken.
        waitpid(child, &status, 0);
        EXPECT_EQ(0, status);
        ASSERT_EQ(nullptr, result);
        Packet read(packet);
        int32_t got = 0;
        ASSERT_EQ(1, dbp_getDataArgLength(read.get(), 0, &got));
        ASSERT_EQ(length, got);
        std::vector<char> bytes(static_cast<size_t>(length));
        dbp_getDataArg(read.get(), 0, bytes.data());
        // p is still alive in the parent, so the original block is there to compare with.
        EXPECT_EQ(0, memcmp(bytes.data(), block, static_cast<size_t>(length)));
    }
}

TEST(PacketCodec, ByteSourceNeverReceivesMoreThanTheBudget) {
    Wire wire;
    wire.put("abcdef");
    int budget = 2;
    int byte = 0;
    // With a budget of 2 the call moves two of the six bytes out of the socket and hands out the
    // first, which leaves four.
    ASSERT_EQ(nullptr, dbp_getchar(&wire.ipc, &budget, &byte));
    EXPECT_EQ('a', byte);
    EXPECT_EQ(1, budget);
    EXPECT_EQ(4u, wire.pendingAtSocket());
    // 'b' was already in the buffer, so this call changes neither the budget nor what the socket
    // holds.
    ASSERT_EQ(nullptr, dbp_getchar(&wire.ipc, &budget, &byte));
    EXPECT_EQ('b', byte);
    EXPECT_EQ(1, budget);
    EXPECT_EQ(4u, wire.pendingAtSocket());
}

// Two processes over loopback TCP: the child echoes every packet it reads,
// with its sequence number raised by one.
TEST(PacketCodec, TwoProcessesExchangeEveryArgumentKind) {
    IPC* listener = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, 1));
    uint16_t port = ipcLocalPort(listener);
    ASSERT_NE(0, port);

    // The listener is already open, so the child can connect before the parent gets to ipcAccept.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        IPC* client = nullptr;
        // Each step has its own exit status: 2 for connecting, 3 for receiving, 4 for sending. A
        // failed run thus tells where the child stopped.
        if (ipcClientSocket(nullptr, port, "127.0.0.1", &client)) _exit(2);
        client->setReceiveTimeout(30);
        for (int i = 0; i < 3; ++i) {
            dbp_packet* p = nullptr;
            const char* r;
            while ((r = dbp_receivePacket(client, &p)) && strcmp(r, Error_Data_not_ready) == 0) {}
            if (r) _exit(3);
            p->sequenceNumber++;
            if (dbp_sendPacket(p, client)) _exit(4);
            dbp_destroyPacket(p);
        }
        ipcDelete(client);
        _exit(0);
    }

    ASSERT_EQ(nullptr, ipcAccept(listener));
    IPC* session = ipcGetServerClient(listener);
    ASSERT_NE(nullptr, session);
    session->setReceiveTimeout(30);
    for (int i = 0; i < 3; ++i) {
        Packet p(dbp_returnPacket('F', 'W', 'F', 'O', 0, 11, 5));
        p->sequenceNumber = i;
        p->connId = 99;
        dbp_addIntegerArg(p.get(), -i);
        // 2^40 to 2^42, values that do not fit in 32 bits.
        dbp_addInteger64Arg(p.get(), INT64_C(1) << (40 + i));
        dbp_addStringArg(p.get(), std::string(static_cast<size_t>(i) * 5000, 'k').c_str());
        // The rounds send blocks of 1, 70001 and 140001 bytes, next to texts of 0, 5000 and 10000.
        std::string blob(static_cast<size_t>(i) * 70000 + 1, '\0');
        char* block = dbp_newData(static_cast<int32_t>(blob.size()));
        memcpy(block, blob.data(), blob.size());
        dbp_addDataArg(p.get(), static_cast<int32_t>(blob.size()), block, 1);
        // An empty block comes last, so the packet ends right after a count with no bytes behind
        // it.
        dbp_addDataArg(p.get(), 0, nullptr, 0);
        ASSERT_EQ(nullptr, dbp_sendPacket(p.get(), session));

        dbp_packet* echoed = nullptr;
        const char* r;
        while ((r = dbp_receivePacket(session, &echoed)) && strcmp(r, Error_Data_not_ready) == 0) {}
        ASSERT_EQ(nullptr, r);
        Packet back(echoed);
        EXPECT_EQ(i + 1, back->sequenceNumber);
        // The child raised the number by one. Putting it back makes the two packets equal byte for
        // byte if nothing else changed.
        back->sequenceNumber = i;
        EXPECT_EQ(sendBytes(p.get()), sendBytes(back.get()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ipcDelete(session);
    ipcDelete(listener);
}

}  // namespace
