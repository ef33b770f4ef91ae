// Name-index requests ('I') through a real orvexd: entries created, looked
// up, listed, renamed and deleted, the files they leave across a restart,
// and the requests that are refused.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/file_requests.h"

namespace {

using namespace filetest;

// Runs each test against a live server and compares whole replies as text, so one string checks
// the reply's type letter and its arguments together, in order.
class IndexRequests : public FileServer {
protected:
    // The rendered form is the packet type, then each argument: "S S'1000001'" is a success
    // carrying one string, "F S'...'" a failure with its message, and a bare "S" a success with no
    // arguments.
    std::string request(RawSession& s, char type, const std::vector<Arg>& args) {
        return render(s.request('I', type, args).get());
    }
};

TEST_F(IndexRequests, EntriesCreatedListedRenamedAndDeletedSurviveARestart) {
    RawSession& s = session();
    // Asserted rather than expected, since every number below counts on from this first one.
    ASSERT_EQ(request(s, 'C', {Arg::S(""), Arg::S("module"), Arg::S("Requirements")}), "S S'1000000'");
    // The last row creates Design again: it succeeds with an empty string and uses up no number,
    // which is why the create after the restart gets 1000003 and not 1000004.
    const std::vector<std::pair<std::vector<Arg>, std::string>> steps = {
        {{Arg::S(""), Arg::S("module"), Arg::S("Design")}, "S S'1000001'"},
        {{Arg::S(""), Arg::S("module"), Arg::S("Tests")}, "S S'1000002'"},
        {{Arg::S(""), Arg::S("module"), Arg::S("Design")}, "S S''"},
    };
    for (const auto& [args, expected] : steps) EXPECT_EQ(request(s, 'C', args), expected);
    // The integer selects what is listed: 0 the names, 1 the numbers, 2 each number followed by
    // its name. All three keep the order of the entries in the index.
    EXPECT_EQ(request(s, 'L', {Arg::S(""), Arg::S("module"), Arg::I(0)}), "S S'Requirements' S'Design' S'Tests'");
    EXPECT_EQ(request(s, 'L', {Arg::S(""), Arg::S("module"), Arg::I(1)}), "S S'1000000' S'1000001' S'1000002'");
    // A lookup goes by whichever of its last two arguments is filled: a name gives the number, a
    // number gives the name. Both empty is an error, tested further down.
    EXPECT_EQ(request(s, 'G', {Arg::S(""), Arg::S("module"), Arg::S("Tests"), Arg::S("")}), "S S'1000002'");
    EXPECT_EQ(request(s, 'G', {Arg::S(""), Arg::S("module"), Arg::S(""), Arg::S("1000001")}), "S S'Design'");
    // A rename keeps the number but moves the entry to the end: 1000000 comes back last, as Needs.
    EXPECT_EQ(request(s, 'R', {Arg::S(""), Arg::S("module"), Arg::S("Requirements"), Arg::S("Needs")}), "S");
    EXPECT_EQ(request(s, 'L', {Arg::S(""), Arg::S("module"), Arg::I(2)}),
              "S S'1000001' S'Design' S'1000002' S'Tests' S'1000000' S'Needs'");
    // Files named from the prefix "m" and the number of Tests (1000002), which the delete below
    // has to remove along with the entry.
    put("/m1000002.dtc", "tests");
    put("/m1000002.dtb", "older tests");
    // Tests is named twice: the second finds its entry already gone, and the request still
    // succeeds.
    EXPECT_EQ(request(s, 'D', {Arg::S(""), Arg::S("module"), Arg::S("m"), Arg::S("Tests"), Arg::S("Tests")}), "S");
    EXPECT_FALSE(present(data("/m1000002.dtc")));
    EXPECT_FALSE(present(data("/m1000002.dtb")));
    EXPECT_EQ(request(s, 'D', {Arg::S(""), Arg::S("module"), Arg::S("")}), "S") << "no names: nothing removed";
    // The first 26 bytes are a header and are skipped here; its start is checked after the
    // restart. One line per entry follows, number first.
    const std::string file = get("/module.ixc");
    EXPECT_EQ(file.substr(26), "1000001 Design\n1000000 Needs\n");
    EXPECT_TRUE(present(data("/module.ixb")));
    EXPECT_FALSE(present(data("/module.ixn")));

    // The client sessions go before the server is killed; s is not used past this point, and the
    // restarted server is asked through a new session.
    sessions.clear();
    server.kill();
    ::unlink(data("/servdata.dtc").c_str());  // the claim the kill left
    startServer({});
    RawSession& again = session();
    EXPECT_EQ(request(again, 'L', {Arg::S(""), Arg::S("module"), Arg::I(0)}), "S S'Design' S'Needs'");
    // The next number comes from the file: 1000002 is not given out again although its entry was
    // deleted.
    EXPECT_EQ(request(again, 'C', {Arg::S(""), Arg::S("module"), Arg::S("More")}), "S S'1000003'");
    // The header opens with the number the next create will get.
    EXPECT_EQ(get("/module.ixc").substr(0, 8), "1000004 ");
}

TEST_F(IndexRequests, IndexesOfADirectory) {
    RawSession& s = session();
    EXPECT_EQ(request(s, 'C', {Arg::S("/proj"), Arg::S("module"), Arg::S("a")}), "F S'write failed'")
        << "no such directory";
    // Putting a file there brings the directory into being; the failed create above had not made
    // it.
    put("/proj/keep", "");
    EXPECT_EQ(request(s, 'C', {Arg::S("/proj"), Arg::S("module"), Arg::S("a")}), "S S'1000000'");
    // With or without the trailing slash it is the same index, so b continues the numbering after
    // a.
    EXPECT_EQ(request(s, 'C', {Arg::S("/proj/"), Arg::S("module"), Arg::S("b")}), "S S'1000001'");
    EXPECT_EQ(get("/proj/module.ixc").substr(26), "1000000 a\n1000001 b\n");
    EXPECT_FALSE(present(data("/module.ixc")));
}

TEST_F(IndexRequests, IndexErrorsAnswerAndTheSessionGoesOn) {
    RawSession& s = session();
    put("/broken.ixc", "not an index\n");
    // The rows run in order on one session. The last one shows that the session survived seven
    // failures and that none of them took a number from "module".
    const std::vector<std::pair<std::pair<char, std::vector<Arg>>, std::string>> steps = {
        {{'C', {Arg::S("/../up"), Arg::S("module"), Arg::S("a")}}, "F S'Invalid path'"},
        {{'C', {Arg::S(""), Arg::S("../module"), Arg::S("a")}}, "F S'Invalid path'"},
        {{'C', {Arg::S(""), Arg::S("v6data/relData/x"), Arg::S("a")}}, "F S'Invalid path'"},
        {{'G', {Arg::S(""), Arg::S("module"), Arg::S("none"), Arg::S("")}}, "F S'index entry not found'"},
        {{'G', {Arg::S(""), Arg::S("module"), Arg::S(""), Arg::S("")}}, "F S'internal database usage error'"},
        {{'C', {Arg::S(""), Arg::S("broken"), Arg::S("a")}}, "F S'index file is damaged\n" + data("/broken.ixc") + "'"},
        {{'L', {Arg::S(""), Arg::S("broken"), Arg::I(0)}}, "F S'index file is damaged\n" + data("/broken.ixc") + "'"},
        {{'C', {Arg::S(""), Arg::S("module"), Arg::S("fine")}}, "S S'1000000'"},
    };
    for (const auto& [requestArgs, expected] : steps)
        EXPECT_EQ(request(s, requestArgs.first, requestArgs.second), expected);
    EXPECT_EQ(get("/broken.ixc"), "not an index\n") << "a damaged index is never rewritten";
}

TEST_F(IndexRequests, ArgumentErrorsEndTheSession) {
    // Each of these breaks the form of a request, which costs the session, unlike the failures
    // above. The line feed case matters because entries are stored one per line: "a\n1000005
    // forged" would read back as two entries. The long name has 1000 bytes, one over the limit.
    struct Case {
        const char* title;
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {"create with an empty name", 'C', {Arg::S(""), Arg::S("module"), Arg::S("")}},
        {"create with a line feed", 'C', {Arg::S(""), Arg::S("module"), Arg::S("a\n1000005 forged")}},
        {"create with a carriage return", 'C', {Arg::S(""), Arg::S("module"), Arg::S("a\r")}},
        {"create with a name over 999 bytes", 'C', {Arg::S(""), Arg::S("module"), Arg::S(std::string(1000, 'x'))}},
        {"create with an empty index name", 'C', {Arg::S(""), Arg::S(""), Arg::S("a")}},
        {"create with four arguments", 'C', {Arg::S(""), Arg::S("module"), Arg::S("a"), Arg::S("b")}},
        {"delete with an integer name", 'D', {Arg::S(""), Arg::S("module"), Arg::S(""), Arg::I(3)}},
        {"delete with two arguments", 'D', {Arg::S(""), Arg::S("module")}},
        {"list of kind 3", 'L', {Arg::S(""), Arg::S("module"), Arg::I(3)}},
        {"list with a text kind", 'L', {Arg::S(""), Arg::S("module"), Arg::S("0")}},
        {"get with three arguments", 'G', {Arg::S(""), Arg::S("module"), Arg::S("a")}},
        {"rename to an empty name", 'R', {Arg::S(""), Arg::S("module"), Arg::S("a"), Arg::S("")}},
        {"rename from an empty name", 'R', {Arg::S(""), Arg::S("module"), Arg::S(""), Arg::S("b")}},
        {"rename to two lines", 'R', {Arg::S(""), Arg::S("module"), Arg::S("a"), Arg::S("b\nc")}},
        {"unknown type", 'Z', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Taken inside the loop because each case ends the session it used.
        RawSession& s = session();
        expectEnded(s, s.request('I', c.type, c.args), "database protocol error");
    }
    // All cases name the same index or an empty one, so a single check at the end covers them.
    EXPECT_FALSE(present(data("/module.ixc"))) << "nothing was written";
}

}  // namespace
