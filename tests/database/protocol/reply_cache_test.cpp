// The reply cache: keeping, trimming, looking up, and streamed replies that
// keep a file position and are read again from the file for a resend.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "database/store/dbfile.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/sys_file.h"
#include "support/temp_dir.h"

using namespace OrvexdProtocol;

namespace {

// Owns a list for one test: the destructor trims with -1, which drops every entry, so a packet
// given to add() is freed with the cache and the tests must not destroy it themselves.
struct Cache {
    dbp_packetList* head = nullptr;
    dbp_packetList* tail = nullptr;
    ~Cache() { dbp_uncachePackets(-1, &head, &tail); }
    // A failed ASSERT returns from add() alone; the calling test runs on and then fails at its own
    // checks.
    void add(dbp_packet* p, int64_t offset = 0) { ASSERT_EQ(1, dbp_cachePacket(p, &head, &tail, offset)); }
    // Walks next from head, so the result shows the order of the links as well as which replies
    // are left.
    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (dbp_packetList* n = head; n; n = n->next) out.push_back(n->packet->sequenceNumber);
        return out;
    }
};

// The integer argument repeats the sequence number, which makes the body of a sent reply
// recognisable: reply(7) ends in I7.
dbp_packet* reply(int32_t seq, int32_t connId = 9) {
    dbp_packet* p = dbp_returnPacket('A', 'S', 'F', 'R', 1, 4, 1);
    p->sequenceNumber = seq;
    p->connId = connId;
    dbp_addIntegerArg(p, seq);
    return p;
}

// A File Stream success reply carrying a chunk it does not own.
dbp_packet* streamReply(int32_t seq, char* chunk, int32_t length, int32_t connId = 9) {
    dbp_packet* p = dbp_returnPacket('A', 'S', 'F', 'S', 1, 0, 1);
    p->sequenceNumber = seq;
    p->connId = connId;
    // The chunk stays the caller's. Caching the reply clears the data pointer and keeps length and
    // position, so the buffer has to live until the reply is cached.
    dbp_addDataArg(p, length, chunk, 0);
    return p;
}

// The hook is a plain function pointer and cannot carry state, so it records here. The list
// outlives a test and has to be cleared before use.
std::vector<int32_t> acknowledgedStreams;
void onLastChunk(int32_t connId) { acknowledgedStreams.push_back(connId); }

// dir is declared before path because path is filled from dir.write(). The destructor body closes
// the file before the members go, so the directory is removed with no open handle left from here.
struct File {
    orvextest::TempDir dir{"reply_cache"};
    std::string path;
    OrvexdProtocol::DBFILE* file = nullptr;
    explicit File(const std::string& content) : path(dir.write("file", content)) {
        EXPECT_EQ(nullptr, OrvexdProtocol::db_sys_file_open(path.c_str(), SReadBinary, &file));
    }
    ~File() {
        if (file) OrvexdProtocol::db_fclose(file);
    }
};

// streamedFileOf() returns this whatever session it is asked about, so a test changes the answer
// by assigning it between calls.
OrvexdProtocol::DBFILE* hookedFile = nullptr;
OrvexdProtocol::DBFILE* streamedFileOf(Process*) { return hookedFile; }

}  // namespace

TEST(ReplyCache, TrimsByAcknowledgement) {
    // An acknowledgement names the first reply to keep: 6 drops 5 and leaves 6 and 7, 8 lies past
    // the end and drops all three, 0 drops none. -1 is the special value that empties the list.
    struct Case {
        int32_t ack;
        std::vector<int32_t> left;
    } cases[] = {{7, {7}}, {5, {5, 6, 7}}, {6, {6, 7}}, {8, {}}, {-1, {}}, {0, {5, 6, 7}}};
    for (const Case& c : cases) {
        Cache cache;
        for (int32_t seq = 5; seq <= 7; ++seq) cache.add(reply(seq));
        dbp_uncachePackets(c.ack, &cache.head, &cache.tail);
        EXPECT_EQ(c.left, cache.numbers()) << "ack " << c.ack;
        // The tail has to follow the trim as well. A tail still pointing at a freed entry would
        // make the next append write into it.
        if (c.left.empty())
            EXPECT_EQ(nullptr, cache.tail);
        else
            EXPECT_EQ(c.left.back(), cache.tail->packet->sequenceNumber);
    }
}

TEST(ReplyCache, AppendsAfterTrimmingToEmpty) {
    Cache cache;
    cache.add(reply(1));
    // Empties the list through the same head and tail that the next two appends use; reply 2 has
    // to become the new head, and 3 has to be linked behind it.
    dbp_uncachePackets(-1, &cache.head, &cache.tail);
    cache.add(reply(2));
    cache.add(reply(3));
    EXPECT_EQ((std::vector<int32_t>{2, 3}), cache.numbers());
}

TEST(ReplyCache, LooksUpExactNumbers) {
    Cache cache;
    // An empty list is a null head, and looking up in it answers null.
    EXPECT_EQ(nullptr, dbp_cachedResponse(6, cache.head));
    for (int32_t seq = 5; seq <= 7; ++seq) cache.add(reply(seq));
    ASSERT_NE(nullptr, dbp_cachedResponse(6, cache.head));
    EXPECT_EQ(6, dbp_cachedResponse(6, cache.head)->sequenceNumber);
    // 4 and 8 lie just outside the cached 5 to 7, so a lookup that settled for the nearest number
    // would show here.
    EXPECT_EQ(nullptr, dbp_cachedResponse(4, cache.head));
    EXPECT_EQ(nullptr, dbp_cachedResponse(8, cache.head));
}

TEST(ReplyCache, RefusesNullReplyOrHead) {
    Cache cache;
    EXPECT_EQ(0, dbp_cachePacket(nullptr, &cache.head, &cache.tail, 0));
    dbp_packet* p = reply(1);
    EXPECT_EQ(0, dbp_cachePacket(p, nullptr, &cache.tail, 0));
    // A refused reply is not taken over: it still belongs to the caller, who has to destroy it.
    dbp_destroyPacket(p);
    EXPECT_EQ(nullptr, cache.head);
}

TEST(ReplyCache, ResentReplyCarriesNoTimeStampOrClockDelta) {
    Cache cache;
    dbp_packet* p = reply(7, 42);
    p->ackNumber = 3;
    cache.add(p);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    IPC ipc(nullptr, IPC_SOCKET_CLIENT);
    // The socket object is given fds[0]; the test itself closes just the reading end, fds[1].
    ipc.sock = new PlainSocket(fds[0]);
    ASSERT_EQ(nullptr, dbp_sendPacket(cache.head->packet, &ipc));
    char bytes[100] = {};
    ssize_t n = read(fds[1], bytes, sizeof bytes - 1);
    close(fds[1]);
    // Connection 42, sequence number 7 and acknowledgement 3 come from the fields set above, ASFR
    // from the packet's four letters, and I7 from the argument added by reply(). The two zeros
    // after ASFR are the fields this test is about.
    EXPECT_EQ(std::string("P42,7,3,ASFR,0,0,1\nI7\n"), std::string(bytes, n > 0 ? (size_t)n : 0));
}

TEST(ReplyCache, StreamReplyKeepsPositionAndIsReadAgain) {
    std::string content;
    // The letters repeat every 23 bytes, so a read that starts at a wrong position gives different
    // text unless it is off by a multiple of 23.
    for (int i = 0; i < 3 * STREAM_CHUNK_SIZE; ++i) content += char('a' + i % 23);
    File f(content);
    std::vector<char> chunk(content.begin() + STREAM_CHUNK_SIZE, content.begin() + 2 * STREAM_CHUNK_SIZE);
    Cache cache;
    // The position cached with a streamed reply is where its chunk ends, not where it starts. This
    // is the second chunk, so it ends at two chunk sizes, and a restore has to go back by the
    // length to find its first byte.
    cache.add(streamReply(3, chunk.data(), STREAM_CHUNK_SIZE), 2 * STREAM_CHUNK_SIZE);
    dbp_arg* arg = dbp_getArg(cache.head->packet, 0);
    EXPECT_EQ(nullptr, arg->data);
    EXPECT_EQ(STREAM_CHUNK_SIZE, arg->length);
    EXPECT_EQ(2 * STREAM_CHUNK_SIZE, arg->streamPosition);
    // Twice, as two reconnects would: the first resend's bytes are not leaked.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(nullptr, restoreStreamedFileData(cache.head->packet, f.file));
        ASSERT_NE(nullptr, arg->data);
        EXPECT_TRUE(arg->owned);
        EXPECT_EQ(std::string(chunk.begin(), chunk.end()), std::string(arg->data, arg->length));
    }
}

TEST(ReplyCache, RestoreFindsTheSessionFileThroughTheHook) {
    File f("0123456789");
    char chunk[4] = {'6', '7', '8', '9'};
    Cache cache;
    // The chunk ends at position 10 and is 4 long, so the restore has to read from 10 - 4 = 6,
    // which gives "6789".
    cache.add(streamReply(1, chunk, 4), 10);
    // streamedFileOf() ignores its argument, so this is just a non-null address and no Process
    // stands behind it.
    Process* session = reinterpret_cast<Process*>(&f);
    // Without hooks (the tool) there is no streamed file.
    EXPECT_STREQ(Error_Database_error, restoreStreamedFileData(cache.head->packet, session));
    ReplyCacheSessionHooks hooks = {nullptr, streamedFileOf};
    dbp_setReplyCacheSessionHooks(&hooks);
    // A hook that answers with no file has to give the same error as having no hook at all.
    hookedFile = nullptr;
    EXPECT_STREQ(Error_Database_error, restoreStreamedFileData(cache.head->packet, session));
    hookedFile = f.file;
    EXPECT_EQ(nullptr, restoreStreamedFileData(cache.head->packet, session));
    // The hooks are global while the struct is local to this test, so they are taken off before it
    // goes out of scope.
    dbp_setReplyCacheSessionHooks(nullptr);
    EXPECT_EQ("6789", std::string(dbp_getArg(cache.head->packet, 0)->data, 4));
    // Other replies need nothing.
    dbp_packet* other = reply(2);
    EXPECT_EQ(nullptr, restoreStreamedFileData(other, session));
    dbp_destroyPacket(other);
}

TEST(ReplyCache, RestoreFailsWhenTheFileIsShort) {
    File f("short");
    char chunk[100] = {};
    Cache cache;
    // Position 6144 less 100 bytes lies far past the end of the five-byte file. The restore must
    // report that and leave the data null, so that no partly filled reply can be sent.
    cache.add(streamReply(1, chunk, 100), 6144);
    EXPECT_NE(nullptr, restoreStreamedFileData(cache.head->packet, f.file));
    EXPECT_EQ(nullptr, dbp_getArg(cache.head->packet, 0)->data);
}

TEST(ReplyCache, AcknowledgedLastChunkEndsTheStream) {
    ReplyCacheSessionHooks hooks = {onLastChunk, nullptr};
    dbp_setReplyCacheSessionHooks(&hooks);
    acknowledgedStreams.clear();
    static char chunk[STREAM_CHUNK_SIZE];
    {
        Cache cache;
        cache.add(streamReply(1, chunk, STREAM_CHUNK_SIZE, 11), STREAM_CHUNK_SIZE);
        // 100 bytes is less than a full chunk, which marks this reply as the last of its stream.
        cache.add(streamReply(2, chunk, 100, 12), STREAM_CHUNK_SIZE + 100);
        cache.add(reply(3, 13));
        // Drops reply 1 alone, since trimming keeps the acknowledged number itself.
        dbp_uncachePackets(2, &cache.head, &cache.tail);
        EXPECT_TRUE(acknowledgedStreams.empty());  // a full chunk may not be the last
        // Drops reply 2, whose short chunk makes the hook run with its connection, 12. Reply 3 is
        // no stream reply and stays cached.
        dbp_uncachePackets(3, &cache.head, &cache.tail);
        EXPECT_EQ(std::vector<int32_t>{12}, acknowledgedStreams);
    }
    dbp_setReplyCacheSessionHooks(nullptr);
    acknowledgedStreams.clear();
    Cache cache;
    // An empty chunk is shorter than a full one too, so connection 14 would count as ended if a
    // hook were installed.
    cache.add(streamReply(1, chunk, 0, 14), 0);
    dbp_uncachePackets(-1, &cache.head, &cache.tail);  // no hook: only freed
    EXPECT_TRUE(acknowledgedStreams.empty());
}
