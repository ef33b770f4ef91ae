// Relational commands through a real orvexd: the store-initialisation
// command on a fresh store and again, the replies to unknown and malformed
// command texts, and the store file as the sqlite3 shell finds it.
#include <gtest/gtest.h>

#include <filesystem>

#include "database/relational/initialise_store_command.h"
#include "database/store/generic_writer.h"
#include "tests/integration/file_requests.h"
#include "tests/server/sqlite/sqlite_shell.h"

namespace {

using filetest::render;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

// Sends store-initialisation commands to a running server as text and compares the replies as
// strings, then looks into the store file from outside with the sqlite3 shell. irsText builds a
// valid command, command sends it through the same open helper that takes file paths elsewhere,
// and answer reduces the reply to a comparable string. The server locks the store file while it
// runs, so shutDown has to come before the shell can read the tables.
class RelationalStore : public filetest::FileServer {
protected:
    std::string storeDir() const { return server.dataDir() + "/v6data/relData"; }
    std::string storeFile() const { return storeDir() + "/store.rdb"; }

    // The command's token text as a client writes it.
    static std::string irsText(const std::string& version, bool verifyOnly) {
        std::string text;
        {
            // The inner block destroys the writer before text is returned, so anything it might
            // write only on destruction is already in the string.
            std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
            relationaldb::InitialiseRelationalStoreCommand(version, verifyOnly).toToken(writer);
        }
        return text;
    }
    static PacketPtr command(RawSession& s, const std::string& text) { return open(s, text, "r", -1, 3); }
    // An answered command: "S D'<bytes>'" with the query handle left out.
    static std::string answer(const PacketPtr& reply) {
        // Anything but an 'S' with two arguments, a missing reply included, is rendered whole, so
        // the test's comparison fails showing the actual reply.
        if (!reply || reply->packetType != 'S' || reply->numArgs != 2u) return render(reply.get());
        EXPECT_LT(orvextest::intArg(reply.get(), 0), 0) << "a query handle";
        return "S D'" + filetest::bytesArg(reply.get(), 1) + "'";
    }
    // The session still answers.
    static void expectServed(RawSession& s) {
        PacketPtr reply = s.request('F', 'E', {Arg::S("/nothing"), Arg::I(0)});
        EXPECT_EQ(render(reply.get()), "S I0");
    }
    void shutDown() {
        RawSession& admin = session("admin");
        PacketPtr down = admin.request('M', 'K', {});
        ASSERT_TRUE(down && down->packetType == 'S') << render(down.get());
        orvextest::ExitInfo exit = server.waitExit(60);
        EXPECT_TRUE(exit.exited) << server.stderrText();
        EXPECT_EQ(exit.status, 0) << server.stderrText();
    }
};

TEST_F(RelationalStore, InitialisationCreatesTheStoreOnceAndTheFileHoldsIt) {
    std::filesystem::create_directories(storeDir());
    RawSession& s = session();
    EXPECT_EQ(answer(command(s, irsText("10.1", false))), "S D''");
    EXPECT_EQ(answer(command(s, irsText("10.1", false))), "S D''");
    EXPECT_EQ(answer(command(s, irsText("10.1", true))), "S D''");
    EXPECT_EQ(answer(command(s, irsText("11.0", true))), "S D''");  // verified only: unchanged
    // Another version cannot be brought in: the schema exists.
    EXPECT_EQ(render(command(s, irsText("11.0", false)).get()), "F S'table Log already exists\n'");
    expectServed(s);
    // The server holds the file exclusively while it runs.
    EXPECT_NE(storetest::shell(storeFile(), "SELECT * FROM Configuration;").find("database is locked"),
              std::string::npos);
    shutDown();
    // Still 10.1: neither the verification against 11.0 nor the refused initialisation changed the
    // stored version.
    EXPECT_EQ(storetest::shell(storeFile(), "SELECT SchemaVersion FROM Configuration;"), "10.1\n");
    // The index count includes the indexes SQLite makes itself for unique and primary key
    // constraints, so a changed constraint can move the 25 too.
    EXPECT_EQ(storetest::shell(storeFile(), "SELECT type, count(*) FROM sqlite_master GROUP BY type ORDER BY type;"),
              "index|25\ntable|6\ntrigger|1\n");
}

TEST_F(RelationalStore, AStoreWithoutItsDirectoryAnswersEachTimeUntilItExists) {
    RawSession& s = session();
    // The second attempt shows that a failed open leaves nothing behind that changes the next
    // answer; the same session then succeeds once the directory exists.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(render(command(s, irsText("1", false)).get()), "F S'SQLite DB Open Failed (14)\n'");
    expectServed(s);
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/v6data"));
    std::filesystem::create_directories(storeDir());
    EXPECT_EQ(answer(command(s, irsText("1", false))), "S D''");
    shutDown();
    EXPECT_EQ(storetest::shell(storeFile(), "SELECT SchemaVersion FROM Configuration;"), "1\n");
}

TEST_F(RelationalStore, TextsThatAreNoCommandEndTheSession) {
    // With the directory in place a missing store file at the end means that no text got as far as
    // creating it, not that it could not be created.
    std::filesystem::create_directories(storeDir());
    const std::string header = "TXTDATA Version:9, Build:95191 client\n";
    // The second text lacks VerifyOnly and the third has both fields with VerifyOnly first; both
    // get the same answer, so the order of the fields counts.
    struct Case {
        std::string text;
        std::string answer;
    } cases[] = {
        {header + "<Unknown <DataVersion <1> > >\n", "The token is not valid command\n"},
        {header + "<IRS <DataVersion <1> > >\n", "Unexpected Token\n"},
        {header + "<IRS <VerifyOnly <0> > <DataVersion <1> > >\n", "Unexpected Token\n"},
        {"", "The token is not valid command\n"},
    };
    for (const Case& c : cases) {
        RawSession& s = session();
        expectEnded(s, command(s, c.text), c.answer);
    }
    // Nothing reached the store.
    RawSession& s = session("after");
    expectServed(s);
    shutDown();
    EXPECT_FALSE(std::filesystem::exists(storeFile()));
}

}  // namespace
