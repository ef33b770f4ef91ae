// Hostile random sessions against a real orvexd: for a few fixed seeds,
// several raw sessions at once (some connected, some administrators, some
// never connected) send requests of every class and type with argument lists
// of every shape, wrong numbers, cut packets and garbage, over a data
// directory with files, directories, links and locks. Afterwards the server
// still serves, a new session reads its files intact, nothing outside the data
// directory changed, and a management shutdown ends it cleanly with no
// sanitizer or leak report. A failure names the seed and the last requests.
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/net/ipc.h"
#include "general/net/socket.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// SetUp stores this password in the data directory, and reopen and the end of the test log in with
// it, so a session that succeeded in changing it would make those later logins fail.
const char kPassword[] = "Adm1n-pw";  // never among the random texts
const std::string kWitness = "witness: kept whole through it all\n";

// One row per request shape: class letters, type letters ('*' any letter),
// argument slots ('*' a random list). Slots: p path, m mode, n staged count,
// k open kind, h handle, d bytes, f flag, s text, o option name, w password,
// v product version, 9 protocol major, 5 protocol minor, c connection id,
// @ user and host of a known session, q a client number, i any int32,
// l any int64, x one argument of any kind.
struct Shape {
    // The class and the type are drawn separately from their two strings, so a row with several
    // letters in both covers every pairing of them.
    const char* classes;
    const char* types;
    const char* slots;
};
// Each row is equally likely, so a row with many type letters gives each of them a smaller share.
// In the last row the hex escape ends at P because P is no hex digit; a letter from A to F placed
// there would be swallowed into the escape.
const Shape kShapes[] = {
    {"F", "OS", "pmnk"},     {"F", "R", "h"},     {"F", "WC", "hd"},     {"F", "LUDE", "pf"},  {"F", "KNG", "pp"},
    {"F", "MHXVI", "p"},     {"F", "Y", "pf"},    {"F", "P", ""},        {"F", "P", "ss"},     {"A", "A", "ss95"},
    {"A", "C", "ss95v"},     {"A", "a", "ss95s"}, {"A", "c", "ss95vsf"}, {"A", "R", "@95cqq"}, {"A", "r", "@95cqqx"},
    {"A", "y", "ss"},        {"A", "B", "ss"},    {"A", "D", ""},        {"A", "EY", "os"},    {"A", "GLXZ", "o"},
    {"A", "Ng", ""},         {"A", "T", "sss"},   {"A", "U", "ssc"},     {"A", "v", "sss"},    {"A", "l", "sd"},
    {"A", "FS", ""},         {"M", "AP", "w"},    {"M", "CULKINQ", ""},  {"M", "B", "iss"},    {"M", "T", "c"},
    {"M", "X", "cp"},        {"M", "EYFG", "i"},  {"M", "RMS", "s"},     {"AFM", "*", "*"},    {"BCDIN", "*", "*"},
    {"0Zaz\x01P", "*", "*"},
};
const char kAnyType[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcglrvy0\x01\x7f";

// Every random choice of a run comes from this one generator, so adding, removing or reordering a
// draw changes all that follows for every seed. The same seed repeats the draws, but what they
// select also depends on the server's replies and their timing, through the collected handles and
// the closed connections.
struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    // Gives 0 to n - 1. A zero n would divide by zero, so callers pass a size that is known not to
    // be empty.
    uint64_t below(uint64_t n) { return gen() % n; }
    bool percent(unsigned p) { return below(100) < p; }
    // The vector must not be empty. Many callers pass a temporary, and the returned reference then
    // dies with the full expression, so the value has to be copied or used within the same
    // statement.
    template <class T> const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
    // Draws once per byte and keeps the low eight bits, so the result can hold zero bytes, line
    // ends and commas.
    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }
};

// A session of the test, and what other sessions may name of it after it went.
struct Known {
    int32_t connId;
    std::string user, host;
};
// One slot of the test. The slot outlives its connections: reopen replaces the session in it and
// resets the fields that belonged to the old one.
struct Peer {
    std::unique_ptr<RawSession> s;
    std::string user, host;
    bool mayBeAdmin = false;  // authorised, or took over a session that may be
    size_t unanswered = 0;  // bytes sent since anything came back
    std::string tail;  // the rest of a packet sent in two parts
};

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Turns arguments into one piece of a history line: an int32 of 5 becomes I5 and the text rb
// becomes S'rb'. Texts above 40 bytes appear by their size, which keeps a failure message readable
// when an argument has 100000 bytes.
std::string describe(const std::vector<Arg>& args) {
    std::string out;
    for (const Arg& a : args) {
        out += ' ';
        out += a.kind;
        if (a.kind == 'I' || a.kind == 'L')
            out += std::to_string(a.number);
        else if (a.text.size() > 40)
            out += "<" + std::to_string(a.text.size()) + " bytes>";
        else
            out += "'" + a.text + "'";
    }
    return out;
}

// The packet as the wire carries it, with a declared count of the test's choosing.
std::string wire(char cls, char type, const std::vector<Arg>& args, int32_t connId, int32_t seq, int32_t ack,
                 int32_t stamp, long long declared) {
    // Class F, type R, one int32 argument 3, connection 7, sequence 4, acknowledgement 2, stamp 0
    // and a declared count of 1 give the line P7,4,2,FR00,0,0,1 followed by the line I3. The
    // declared count is written as given, without a check against the arguments.
    std::ostringstream out;
    out << 'P' << connId << ',' << seq << ',' << ack << ',' << cls << type << "00," << stamp << ",0," << declared
        << '\n';
    // Numbers end with a line end. An S argument has a comma after its length and a line end after
    // its text, while a D argument has a line end after its length and nothing after its bytes, so
    // the next argument starts right behind them.
    for (const Arg& a : args) {
        if (a.kind == 'I' || a.kind == 'L')
            out << a.kind << a.number << '\n';
        else if (a.kind == 'S')
            out << 'S' << a.text.size() << ',' << a.text << '\n';
        else
            out << 'D' << a.text.size() << '\n' << a.text;
    }
    return out.str();
}

// Each seed gets its own fixture, with its own server, data directory and empty history. A turn
// runs through exchange, which reopens a closed slot or builds and sends a request; drain then
// reads the replies and feeds acknowledgement numbers and file handles back into later requests.
class RandomSessions : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const std::string d = server.dataDir();
        // Missing parents are created too, so /play and /play/sub exist for the files below. The
        // paths /play/new and /play/copy, which the requests also name, are left out here, so they
        // start as absent.
        for (const char* dir : {"/play/sub/deeper", "/play/mod/10", "/conf/cp"}) fs::create_directories(d + dir);
        fs::create_directories(server.root() + "/outside");
        // This is the target of the outward link and of the climbing paths in slot. The end of the
        // test compares its content and counts the entries beside it.
        writeFile(server.root() + "/outside/secret.txt", "secret");
        writeFile(d + "/play/a.txt", "one\r\ntwo\n");
        writeFile(d + "/play/big.bin", std::string(20000, 'b'));
        writeFile(d + "/play/sub/c.txt", "c");
        writeFile(d + "/play/sub/deeper/d.txt", "d");
        writeFile(d + "/play/mod/mabc.mod", "m");
        writeFile(d + "/play/mod/10/mdef.mod", "m");
        writeFile(d + "/play/lock.dtc", "");
        writeFile(d + "/conf/cp/page1", "p");
        fs::create_symlink(server.root() + "/outside", d + "/play/link-out");
        // Both witness files lie outside /play and appear in no path list of slot, so the random
        // requests do not aim at them and their content must come back unchanged.
        writeFile(d + "/witness.txt", kWitness);
        writeFile(d + "/witness-big.bin", bigWitness());
        ASSERT_EQ(writePasswordRecord(d, kPassword), nullptr);
        OrvexdServer::Options options;
        // The limit lies between two sizes used on purpose: the largest argument slot makes has
        // 100000 bytes and fits, while one form in garbage declares 2000000 and does not.
        options.env.set = {{"maxPacketArgBytes", "1048576"}};
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }

    // Counts upwards as 0,1,2, and so on, without repeating, so a lost, doubled or misplaced block
    // shows in a comparison. The loop ends after 2221: the numbers below 1000 take 3890 bytes with
    // their commas, and 1222 more of five bytes each make exactly 10000.
    static std::string bigWitness() {
        std::string s;
        for (int i = 0; s.size() < 10000; ++i) s += std::to_string(i) + ",";
        return s;
    }

    std::string context() const {
        std::string out = "seed " + std::to_string(GetParam()) + ", last requests:\n";
        for (const std::string& line : history) out += "  " + line + "\n";
        return out;
    }
    void note(const std::string& line) {
        // The new line goes in before the oldest is dropped, so the history holds at most the 16
        // latest lines and the one that led to a failure is among them.
        history.push_back(line);
        if (history.size() > 16) history.pop_front();
    }

    // A new connection for slot i: raw only, connected, connected with a
    // challenge answered, an administrator, or logged in.
    void reopen(size_t i) {
        Peer& p = peers[i];
        // Dropping the old session comes first, and the state tied to it goes as well. A tail left
        // over would otherwise be sent as the start of the new connection's stream, although its
        // first part went to the old one.
        p.s.reset(new RawSession());
        p.mayBeAdmin = false;
        p.unanswered = 0;
        p.tail.clear();
        p.user = "rnd" + std::to_string(i);
        p.host = "host" + std::to_string(rng.below(3));
        // A fatal assertion leaves just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(p.s->open(server.port()), nullptr) << context();
        const uint64_t how = rng.below(10) % 5;  // way 0 half as often
        note("s" + std::to_string(i) + " opens, way " + std::to_string(how));
        if (how == 0) return;
        if (!p.s->connect(p.user, p.host, how == 2 ? 'a' : 'A',
                          how == 2 ? std::vector<Arg>{Arg::S("k")} : std::vector<Arg>{})) {
            // A refusal is an allowed outcome after random traffic. The slot stays in use as an
            // unconnected session, and the note takes its reason from the reply, or from the
            // connection when no reply came.
            note("s" + std::to_string(i) +
                 " connect refused: " + (p.s->connectReply ? textArg(p.s->connectReply.get(), 0) : p.s->raw.error()));
            return;
        }
        // Recorded after a successful connect, so the connection ids that other sessions pick as
        // targets are ones the server really gave out.
        known.push_back({p.s->connId, p.user, p.host});
        if (how == 2) {
            p.s->answerChallenge(rng.percent(80));
        } else if (how == 3) {
            // This login has to succeed at any point of the run, which holds because exchange
            // keeps possible administrators from setting a different password.
            PacketPtr r = p.s->request('M', 'A', {Arg::S(kPassword)});
            ASSERT_TRUE(r && r->packetType == 'S') << context() << p.s->raw.error();
            p.mayBeAdmin = true;
        } else if (how == 4) {
            // The reply is not examined, since both acceptance and refusal are fine here.
            p.s->request('A', 'l', {Arg::S(p.user), Arg::D(rng.bytes(16))});
        }
    }

    // Reads whatever the server has sent to slot i, waiting up to waitMs for
    // the first packet: a client reads its reply before its next request, and
    // a request that gets none must not hold the run up for long.
    void drain(size_t i, int waitMs) {
        Peer& p = peers[i];
        RawConnection& raw = p.s->raw;
        // The first pass waits up to waitMs, and later passes use zero, so the call empties what
        // has arrived without waiting again after each packet.
        for (int wait = waitMs; raw.isOpen(); wait = 0) {
            ISocket* socket = raw.ipc()->activeSocket();
            // Bytes already taken from the socket into the buffer no longer make poll report
            // input. Without this check a buffered packet would sit unread until more data came.
            if (!raw.ipc()->hasUnreadInput()) {
                pollfd fd = {socket ? socket->getRawSocket() : -1, POLLIN, 0};
                if (!socket || poll(&fd, 1, wait) <= 0) {
                    return;
                }
            }
            PacketPtr packet(raw.receive(30));
            // No packet means that the connection ended or its input could not be read. Closing it
            // here is not a failure: the next turn of this slot sees it closed and reopens it.
            if (!packet) {
                note("s" + std::to_string(i) + " ends: " + raw.error());
                raw.close();
                return;
            }
            p.unanswered = 0;
            // These class A packets arrive without a request, so they must not move the
            // acknowledgement number. For other packets it becomes one more than their sequence
            // number: after a reply numbered 7 the next request carries 8.
            const bool unsolicited =
                packet->packetClass == 'A' &&
                (packet->packetType == 'M' || packet->packetType == 'O' || packet->packetType == 'K');
            if (!unsolicited) p.s->nextReply = packet->sequenceNumber + 1;
            if (packet->packetType == 'S' && packet->replyClass == 'F' && packet->replyType == 'O' &&
                intArg(packet.get(), 0) != INT32_MIN) {
                // The list is shared by all slots, so a session also tries handles that were
                // opened by others.
                handles.push_back(intArg(packet.get(), 0));
            }
        }
    }

    // Makes one argument for a slot letter and returns it for the caller to append. The letter @
    // stands for two: it appends the user itself and returns the host, so the slots @95cqq yield
    // seven arguments in the right order.
    Arg slot(char kind, const Known& target, const Peer& peer, std::vector<Arg>& args) {
        // Zero, small values and both ends of the int32 range, mixed into several slots where a
        // plausible value is the usual choice.
        const std::vector<int32_t> ints = {0, 1, -1, 2, 5, 6144, INT32_MIN, INT32_MAX, INT32_MAX - 1};
        const std::vector<std::string> good = {"/play/a.txt",    "/play/big.bin", "/play/sub/c.txt", "/play/new/x.txt",
                                               "/play/lock.dtc", "/play/sub",     "/play/new"};
        // Mixes existing and absent entries with climbing paths, the outward link, a missing
        // leading slash, doubled slashes, a dot component, control characters, a name of 5000
        // letters, a backslash and UTF-8 bytes.
        const std::vector<std::string> paths = {"/play/a.txt",
                                                "/play/big.bin",
                                                "/play/sub",
                                                "/play/sub/c.txt",
                                                "/play/sub/deeper",
                                                "/play/sub/deeper/d.txt",
                                                "/play/new",
                                                "/play/new/x.txt",
                                                "/play/mod",
                                                "/play/copy",
                                                "/play",
                                                "/play/lock.dtc",
                                                "/play/ctr",
                                                "/..",
                                                "/../outside/secret.txt",
                                                "/play/../../outside/secret.txt",
                                                "/play/link-out/secret.txt",
                                                "/play/link-out",
                                                "play/a.txt",
                                                "/play//a.txt",
                                                "/play/./a.txt",
                                                "/play/none/none",
                                                "/play/\x01\n,\r",
                                                "/play/" + std::string(5000, 'x'),
                                                "/play/sub\\c.txt",
                                                "/play/\xc3\xa9t\xc3\xa9"};
        switch (kind) {
        // In 3 of 100 draws the path is 300 nested directories, 605 characters long. The rest
        // splits evenly between the list of ordinary paths and the wider one.
        case 'p': {
            std::string deep = "/play";
            for (int i = 0; i < 300; ++i) deep += "/a";
            if (rng.percent(3)) return Arg::S(deep);
            return Arg::S(rng.percent(50) ? rng.pick(good) : rng.pick(paths));
        }
        case 'm': return Arg::S(rng.pick(std::vector<std::string>{"r", "rb", "w", "wb", "a", "ab", "", "x", "r+"}));
        case 'n': return Arg::I(rng.pick(std::vector<int32_t>{-1, 0, 1, 2, INT32_MAX, INT32_MIN}));
        case 'k': return Arg::I(rng.pick(std::vector<int32_t>{0, 0, 1, 2, 3, 4, -1, INT32_MAX, INT32_MIN}));
        case 'h':
            // Handles are not removed from the list when files close, so a pick may be current or
            // stale. With none seen yet, the choice falls to a number from 0 to 39 or an edge
            // value.
            if (!handles.empty() && rng.percent(60)) return Arg::I(rng.pick(handles));
            return Arg::I(rng.percent(50) ? static_cast<int32_t>(rng.below(40)) : rng.pick(ints));
        case 'd': {
            // Of 20 draws one gives 100000 bytes, three give none, two give 6144, and fourteen
            // give up to 299 random bytes.
            const uint64_t r = rng.below(20);
            if (r == 0) return Arg::D(std::string(100000, 'w'));
            if (r < 4) return Arg::D("");
            if (r < 6) return Arg::D(std::string(6144, 'z'));
            return Arg::D(rng.bytes(rng.below(300)));
        }
        case 'f': return Arg::I(rng.pick(std::vector<int32_t>{0, 1, 1, -1, 2, INT32_MAX, INT32_MIN}));
        case 's': {
            const uint64_t r = rng.below(30);
            if (r == 0) return Arg::S(std::string(70000, 's'));
            if (r < 3)
                return Arg::S(
                    rng.pick(std::vector<std::string>{"UserKeys", "UsernamePassword", "UsernamePasswordAndUserKeys"}));
            if (r < 5) return Arg::S(target.user);
            if (r < 7) return Arg::S(target.host);
            if (r < 10) return Arg::S("");
            std::string t;
            // Characters run from 1 to 255, so the text has no zero byte but may contain commas
            // and line ends, which the stated length has to carry. Its length is 0 to 39.
            for (uint64_t n = rng.below(40); n > 0; --n) t += static_cast<char>(1 + rng.below(255));
            return Arg::S(t);
        }
        case 'o':
            return Arg::S(rng.pick(std::vector<std::string>{"urlPrefix", "randomOption", "", "opt\nname",
                                                            std::string(300, 'o'), "ReceiveBroadcastMessages"}));
        case 'w': return Arg::S(rng.pick(std::vector<std::string>{"wrong", "", std::string(500, 'p')}));
        case 'v':
            return Arg::S(rng.pick(std::vector<std::string>{"9.5.0.0", "9.2.0.0", "x", "", "99.99.99.99", "-1.-1.-1.-1",
                                                            "2147483647.0.0.0", "1.2.3"}));
        case '9': return Arg::I(rng.percent(85) ? 10 : rng.pick(ints));
        case '5': return Arg::I(rng.percent(85) ? 5 : rng.pick(ints));
        case 'c': return Arg::I(rng.percent(75) ? target.connId : rng.pick(ints));
        // One time in ten the user is the sender's own, paired with the target's host, which
        // usually names a pair that belongs to no single session.
        case '@': args.push_back(Arg::S(rng.percent(90) ? target.user : peer.user)); return Arg::S(target.host);
        case 'q': return Arg::I(rng.percent(60) ? static_cast<int32_t>(rng.below(30)) : rng.pick(ints));
        case 'i': return Arg::I(rng.percent(30) ? static_cast<int32_t>(rng.gen()) : rng.pick(ints));
        case 'l': return Arg::L(rng.pick(std::vector<int64_t>{0, -1, 1LL << 40, INT64_MIN, INT64_MAX}));
        // Recurses with one of the letters i, l, s or d, each of which has its own case, so it
        // ends after one step. A slot letter without a case lands here too.
        default: return slot("ilsd"[rng.below(4)], target, peer, args);
        }
    }

    // Bytes that are no well-formed packet.
    std::string garbage(const Peer& p) {
        // The head carries this session's real id and expected numbers, so that the faulty count
        // or argument behind it is what makes the packet wrong, not its first fields.
        const std::string head = "P" + std::to_string(p.s->connId) + "," + std::to_string(p.s->nextSeq) + "," +
                                 std::to_string(p.s->nextReply) + ",";
        // All forms are built on each call, random ones included, before one is picked. Among them
        // are counts far above the arguments that follow, negative and oversized lengths, an
        // unknown argument letter, a missing comma, bodies that stop early, and an int64 one above
        // its maximum.
        const std::vector<std::string> forms = {
            rng.bytes(1 + rng.below(300)),
            "P" + rng.bytes(rng.below(40)) + "\n",
            head + "FR00,0,0,4294967295\nI1\nI2\n",
            head + "FO00,0,0,4\nS-5,abc\n",
            head + "FW00,0,0,2\nI1\nD-1\n",
            head + "FW00,0,0,2\nI1\nD2000000\nabc",
            head + "AN00,0,0,1\nI99999999999\n",
            head + "AN00,0,0,1\nQ12\n",
            head + "FE00,0,0,2\nS5\nab",
            head + "AN00,0,0,1\nL9223372036854775808\n",
            head + "AN00,0,0,1\nI\n",
            head + "AN00,0,0,1\nI" + std::string(2000, '7') + "\n",
            head + "AN00,0,0,1\nS2147483647,",
            "P" + std::string(3000, '1') + "\n",
            head + "AN00,0,0,4000000000\n" + repeated("I1\n", 40000),
        };
        return rng.pick(forms);
    }

    // Plays one turn for a random slot. Reopening a connection or sending the rest of a split
    // packet uses up the whole turn, so the number of new requests is below the number of turns.
    void exchange(size_t n) {
        const size_t i = rng.below(peers.size());
        Peer& p = peers[i];
        // A slot that has sent more than 512 KiB without getting anything back is given a new
        // connection, since the server may still be waiting for the rest of a packet that will not
        // come.
        if (!p.s || !p.s->raw.isOpen() || p.unanswered > 512 * 1024 || rng.percent(1)) {
            if (p.s && p.s->raw.isOpen()) note("s" + std::to_string(i) + " drops its connection");
            reopen(i);
            return;
        }
        // The rest must go out before anything else on this connection, or the next request would
        // be read as part of the unfinished packet.
        if (!p.tail.empty()) {
            note("#" + std::to_string(n) + " s" + std::to_string(i) + " sends the rest, " +
                 std::to_string(p.tail.size()) + " bytes");
            const std::string rest = std::move(p.tail);
            // A moved-from string has no guaranteed content, so it is emptied explicitly;
            // otherwise the next turn might send a leftover again.
            p.tail.clear();
            // A result that tests true is an error, here and at the other sendBytes call.
            if (p.s->raw.sendBytes(rest))
                p.s->raw.close();
            else
                drain(i, 250);
            return;
        }
        const Shape& shape = kShapes[rng.below(sizeof kShapes / sizeof kShapes[0])];
        const std::string classes = shape.classes;
        const std::string types = std::string(shape.types) == "*" ? kAnyType : shape.types;
        const char cls = classes[rng.below(classes.size())];
        char type = types[rng.below(types.size())];
        // Copied rather than referenced, and given empty names and id 0 as long as no session has
        // connected.
        const Known target = known.empty() ? Known{0, "", ""} : rng.pick(known);
        std::vector<Arg> args;
        if (std::string(shape.slots) == "*") {
            // Gives 0 to 8 arguments.
            for (uint64_t k = rng.below(9); k > 0; --k) args.push_back(slot('x', target, p, args));
        } else {
            for (const char* s = shape.slots; *s; ++s) args.push_back(slot(*s, target, p, args));
        }
        // Set when the request is chosen, before it is known whether it will be sent whole or
        // accepted. Erring this way merely withholds a few requests, while a missed administrator
        // could stop the server in the middle of the run.
        if (cls == 'A' && (type == 'R' || type == 'r')) p.mayBeAdmin = true;
        // A session that may be an administrator keeps the server up and its password known.
        if (p.mayBeAdmin && cls == 'M' && type == 'K' && args.empty()) type = 'C';
        // Replaces whatever arguments the row gave, so a password change by such a session sets
        // the same password again. Sessions that cannot be administrators send both requests as
        // drawn.
        if (p.mayBeAdmin && cls == 'M' && type == 'P') args = {Arg::S(kPassword)};

        int32_t seq = p.s->nextSeq, ack = p.s->nextReply, connId = p.s->connId, stamp = 0;
        if (rng.percent(2))
            seq = seq - 1;  // a repeat
        else if (rng.percent(1))
            seq = rng.pick(std::vector<int32_t>{0, -1, INT32_MIN, INT32_MAX, seq + 7});
        if (rng.percent(2)) ack = rng.pick(std::vector<int32_t>{0, ack - 1, ack + 5, INT32_MIN, INT32_MAX});
        if (rng.percent(1)) connId = rng.percent(50) ? target.connId : rng.pick(std::vector<int32_t>{0, -1});
        if (rng.percent(2)) stamp = rng.pick(std::vector<int32_t>{INT32_MIN, INT32_MAX, 1});
        long long declared = static_cast<long long>(args.size());
        // Management packets of a possible administrator keep their true count. A K with one
        // argument but a declared count of 0 would otherwise read as the bare K that was replaced
        // above.
        if (rng.percent(1) && !(p.mayBeAdmin && cls == 'M')) declared += rng.percent(50) ? 1 : -1;

        std::string bytes = wire(cls, type, args, connId, seq, ack, stamp, declared);
        std::string line = "#" + std::to_string(n) + " s" + std::to_string(i) + " " + std::string(1, cls) +
                           std::string(1, type) + describe(args) + " [id " + std::to_string(connId) + " seq " +
                           std::to_string(seq) + " ack " + std::to_string(ack) + " stamp " + std::to_string(stamp) +
                           " count " + std::to_string(declared) + "]";
        bool closeAfter = false;
        if (rng.percent(2)) {
            // Keeps between one byte and all but the last, so the packet is never empty and never
            // whole: one of 20 bytes is cut to 1 to 19.
            bytes.resize(1 + rng.below(bytes.size() - 1));
            line += " cut at " + std::to_string(bytes.size()) + ", closed";
            closeAfter = true;
        } else if (rng.percent(2)) {
            bytes = garbage(p);
            closeAfter = rng.percent(50);
            line = "#" + std::to_string(n) + " s" + std::to_string(i) + " garbage of " + std::to_string(bytes.size()) +
                   " bytes: " + bytes.substr(0, 60) + (closeAfter ? ", closed" : "");
        } else {
            // The number is used up once a complete packet carries it, including one split in two
            // whose rest follows later. Cut packets, garbage and repeats leave it unchanged.
            if (seq == p.s->nextSeq) ++p.s->nextSeq;
            if (bytes.size() > 1 && rng.percent(4)) {
                // Arrives in two parts, other sessions' traffic between them.
                const size_t part = 1 + rng.below(bytes.size() - 1);
                p.tail = bytes.substr(part);
                bytes.resize(part);
                line += " first " + std::to_string(part) + " bytes";
            }
        }
        note(line);
        if (p.s->raw.sendBytes(bytes)) {
            p.s->raw.close();
            return;
        }
        // Counts towards the limit checked at the start of a turn; drain sets it back to zero with
        // the first packet received.
        p.unanswered += bytes.size();
        if (closeAfter) {
            p.s->raw.close();
            return;
        }
        // Now and then the next request follows at once, before the reply is read.
        drain(i, p.tail.empty() && !rng.percent(5) ? 250 : 0);
    }

    // Whether a session can still get an answer: a plain request on the witness.
    void probe(RawSession& witness) {
        // The witness is kept out of peers and known, so no random turn sends on its connection
        // and no target is drawn from it. A missing reply is therefore the server's failure and
        // not an effect of the session's own traffic.
        PacketPtr r = witness.request('A', 'N', {}, 120);
        ASSERT_TRUE(r) << "the server stopped answering: " << witness.raw.error() << "\n" << context();
        ASSERT_EQ(r->packetType, 'S') << context();
    }

    // Declared first and so destroyed last: the sessions in peers close before the server object
    // goes.
    OrvexdServer server;
    Rng rng{GetParam()};
    // The number of slots stays fixed while turns are played, so references to a Peer remain valid
    // within exchange, reopen and drain.
    std::vector<Peer> peers = std::vector<Peer>(6);
    // Entries are added and not removed, so requests also name sessions that ended long ago.
    std::vector<Known> known;
    std::vector<int32_t> handles;
    std::deque<std::string> history;
};

TEST_P(RandomSessions, ServerSurvivesAndStaysCorrect) {
    // The witness connects before any random traffic and stays connected to the end, which shows
    // that long-lived sessions survive as well as new ones.
    RawSession witness;
    ASSERT_EQ(witness.open(server.port()), nullptr);
    ASSERT_TRUE(witness.connect("witness", "deskW"));
    for (size_t i = 0; i < peers.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(reopen(i));
        drain(i, 0);
    }
    const size_t kRequests = 1000;
    for (size_t n = 0; n < kRequests; ++n) {
        ASSERT_NO_FATAL_FAILURE(exchange(n));
        // Probes after turns 99, 199 and so on up to 999, so a hang or crash is noticed within 100
        // turns, while the history is still close to its cause.
        if (n % 100 == 99) {
            ASSERT_NO_FATAL_FAILURE(probe(witness));
            ASSERT_TRUE(server.running()) << context() << server.stderrText();
        }
    }
    // Closes all random connections at once, possibly with replies or packets unfinished, and the
    // probe then checks that the server coped. No turn can follow, because exchange would draw a
    // slot from an empty list.
    peers.clear();
    ASSERT_NO_FATAL_FAILURE(probe(witness));
    ASSERT_TRUE(server.running()) << context() << server.stderrText();

    // A code-page conversion may have marked the data as converting, which
    // admits no second user: the witness marks it current again, as the
    // conversion's own end would.
    PacketPtr admin = witness.request('M', 'A', {Arg::S(kPassword)});
    ASSERT_TRUE(admin && admin->packetType == 'S') << context();
    PacketPtr current = witness.request('A', 'E', {Arg::S("dataFormatVersion"), Arg::S("9")});
    ASSERT_TRUE(current && current->packetType == 'S')
        << (current ? textArg(current.get(), 0) : witness.raw.error()) << "\n"
        << context();

    // A fresh session reads the witness files whole, through open and read.
    RawSession fresh;
    ASSERT_EQ(fresh.open(server.port()), nullptr);
    ASSERT_TRUE(fresh.connect("fresh", "deskF"))
        << (fresh.connectReply ? textArg(fresh.connectReply.get(), 0) : fresh.raw.error()) << "\n"
        << context();
    PacketPtr small = fresh.request('F', 'O', {Arg::S("/witness.txt"), Arg::S("rb"), Arg::I(-1), Arg::I(0)});
    ASSERT_TRUE(small && small->packetType == 'S') << context();
    const dbp_packet* sp = small.get();
    // The handle comes first and the file's bytes last, so this small file arrives whole in the
    // reply to the open.
    ASSERT_EQ(sp->numArgs, 2u);
    EXPECT_EQ(std::string(sp->lastArg->data, size_t(sp->lastArg->length)), kWitness) << context();
    PacketPtr big = fresh.request('F', 'O', {Arg::S("/witness-big.bin"), Arg::S("rb"), Arg::I(-1), Arg::I(0)});
    ASSERT_TRUE(big && big->packetType == 'S' && big->numArgs == 2u) << context();
    // The open brings just the beginning of the larger file. One read on the returned handle must
    // supply all the rest, and the comparison fails if the two parts overlap, leave a gap or stop
    // short of 10000 bytes.
    std::string got(big->lastArg->data, size_t(big->lastArg->length));
    PacketPtr rest = fresh.request('F', 'R', {Arg::I(intArg(big.get(), 0))});
    ASSERT_TRUE(rest && rest->packetType == 'S' && rest->numArgs == 1u) << context();
    got.append(rest->lastArg->data, size_t(rest->lastArg->length));
    EXPECT_EQ(got, bigWitness()) << context();

    // Nothing outside the data directory was touched.
    EXPECT_EQ(readFile(server.root() + "/outside/secret.txt"), "secret") << context();
    // Comparing the content would miss a file created beside it, so the entries are counted too;
    // the single one expected is secret.txt.
    size_t outsideEntries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(server.root() + "/outside")) {
        (void)entry;
        ++outsideEntries;
    }
    EXPECT_EQ(outsideEntries, 1u) << context();

    // A management shutdown ends the server cleanly.
    PacketPtr authorised = fresh.request('M', 'A', {Arg::S(kPassword)});
    ASSERT_TRUE(authorised && authorised->packetType == 'S') << context();
    PacketPtr down = fresh.request('M', 'K', {});
    ASSERT_TRUE(down && down->packetType == 'S') << context();
    // The reply to K comes before the process is gone, so the exit itself is awaited and its
    // status checked separately.
    const ExitInfo exit = server.waitExit(120);
    EXPECT_TRUE(exit.exited) << context() << server.stderrText();
    EXPECT_EQ(exit.status, 0) << context() << server.stderrText();
    // Read after the exit because leaks are reported as the process ends. The text is searched as
    // well as the status, since an undefined-behaviour report can be printed while the program
    // carries on and still exits with 0.
    const std::string err = server.stderrText();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << context() << err;
}

// Each seed becomes a test of its own and can be run alone by its name. A seed added here costs
// another server start and another 1000 turns.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSessions, ::testing::Values(1u, 20261221u, 77777u));

}  // namespace
