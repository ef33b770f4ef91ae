// The whole road through the project's own client library: connect, log in,
// then open, write, read, lock, copy, rename and delete database files and
// directories on a real orvexd, the bytes checked on disk at each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/client/client_requests.h"
#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;

namespace {

// Each step sends one request, so a test body can compare the rendered reply with a literal and
// then look at the disk.
class FileRoad : public FileServer {
protected:
    // One request through the client library; the reply rendered.
    std::string ask(orvextest::TestClient& client, char type, const std::vector<Arg>& args, int32_t* firstInt = nullptr,
                    std::string* bytes = nullptr) {
        OrvexdProtocol::dbp_packet* packet = orvextest::makePacket('F', type, args);
        const char* error = client.exchange(&packet);
        // Ownership is taken before the error check, so whatever packet the exchange left is
        // released on the early return too.
        PacketPtr reply(packet);
        if (error) return std::string("error: ") + error;
        // The out-parameters fit the reply to an open: argument 0 is the handle, argument 1 the
        // first bytes of the file.
        if (firstInt) *firstInt = orvextest::intArg(reply.get(), 0);
        if (bytes) *bytes = bytesArg(reply.get(), 1);
        return render(reply.get());
    }
};

TEST_F(FileRoad, ClientLibraryReachesTheDisk) {
    orvextest::TestClient client(server.port(), "roader", "roadhost");
    ASSERT_EQ(client.connect(), nullptr);
    ASSERT_EQ(OrvexdProtocol::db_serverLogin(client.conn(), "roader", "secret"), nullptr);

    EXPECT_EQ(ask(client, 'M', {Arg::S("/road")}), "S");
    int32_t h = 0;
    // Only the start of the reply is compared, because the handle's number is not fixed; later
    // requests use h.
    EXPECT_EQ(ask(client, 'O', {Arg::S("/road/f"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}, &h).substr(0, 3), "S I");
    EXPECT_EQ(ask(client, 'W', {Arg::I(h), Arg::D(std::string(7000, 'r'))}), "S I7000");
    // The close can carry a last block, and its reply counts that block alone: 3, not 7003.
    EXPECT_EQ(ask(client, 'C', {Arg::I(h), Arg::D("end")}), "S I3");
    EXPECT_EQ(get("/road/f"), std::string(7000, 'r') + "end");

    std::string bytes;
    // This open overwrites h, so the read below uses the new handle.
    ask(client, 'O', {Arg::S("/road/f"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}, &h, &bytes);
    EXPECT_EQ(bytes, std::string(6144, 'r'));
    // The read goes on where the open's chunk stopped: 7003 - 6144 = 859 bytes, which is 856 of
    // 'r' plus "end".
    EXPECT_EQ(ask(client, 'R', {Arg::I(h)}), "S D'" + std::string(856, 'r') + "end'");

    EXPECT_EQ(ask(client, 'L', {Arg::S("/road/f"), Arg::I(1)}), "S");
    // The copy runs while this same session holds the lock on its source.
    EXPECT_EQ(ask(client, 'K', {Arg::S("/road/f"), Arg::S("/road/g")}), "S");
    EXPECT_EQ(ask(client, 'U', {Arg::S("/road/f"), Arg::I(1)}), "S");
    EXPECT_EQ(get("/road/g"), get("/road/f"));
    EXPECT_EQ(ask(client, 'N', {Arg::S("/road/g"), Arg::S("/road/h")}), "S");
    EXPECT_EQ(ask(client, 'D', {Arg::S("/road/h"), Arg::I(0)}), "S");
    EXPECT_EQ(ask(client, 'E', {Arg::S("/road/h"), Arg::I(0)}), "S I0");
    EXPECT_EQ(ask(client, 'G', {Arg::S("/road"), Arg::S("/road2")}), "S");
    EXPECT_EQ(get("/road2/f"), get("/road/f"));
    EXPECT_EQ(ask(client, 'X', {Arg::S("/road2")}), "S");
    EXPECT_FALSE(present(data("/road2")));
    client.disconnect();
}

}  // namespace
