// Management requests: administrator authorisation and password, session and
// lock listings, ending sessions or the server, forced unlocks, the log level
// and the stored notification, directory and security settings.
#include "server/handlers/management_packets.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "database/protocol/handshake.h"
#include "database/store/data_dir.h"
#include "database/store/server_locks.h"
#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/crypto.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/numconv.h"
#include "server/core/persistent_options.h"
#include "server/core/poll_loop.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/core/startup.h"
#include "server/messaging/data_change_notifications.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

// Answers a session's management requests from a table of rules. serverProcessMgmtPacket finds the
// rule for the request's type, checks the arguments against it and applies its gates, and only
// then act picks the action. Authorisation lives in the session's adminState, which authorize sets
// and the gates read on later requests, so a client has to authorise first where a valid password
// is on record. The actions reply through Mgmt, whose fail keeps the session and whose end closes
// it, and changed settings go through storeOption.
const char Error_Invalid_password[] = "Invalid password";
const char Error_Dcn_disabled[] = "You cannot initialise Data Change Notifications if they are disabled.";
const char Error_Dcn_already_enabled[] = "You cannot initialise Data Change Notifications if they are already enabled.";
const char Error_Invalid_sss_mode_fmt[] =
    "Invalid server side security authentication mode. Please try one of these:\n\t%s\n\t%s\n\t%s";

// These names are both the accepted values and the arguments of Error_Invalid_sss_mode_fmt, which
// has three %s; another mode needs a further %s and argument there.
const char* const kAuthenticationModes[] = {"UserKeys", "UsernamePassword", "UsernamePasswordAndUserKeys"};

// Longest session-list line; longer user or host texts are cut.
constexpr size_t kSessionLineMax = 140;

constexpr unsigned kMgmtLogLevel = 2;

Logger& log() { return Logger::getLogger(); }

// Which gates a request type passes before its action.
enum Gates { GATES_NONE, GATES_RESET, GATES_BOTH, GATES_KILL };

// kinds holds one character per argument, so "ISS" asks for an integer and two texts and "" for no
// arguments. adminGateEnds matters only with GATES_BOTH, as a GATES_KILL refusal returns before it
// is looked at.
struct TypeRule {
    char type;
    const char* kinds;  // exact argument kinds, in order
    Gates gates;
    bool adminGateEnds;  // the administrator gate's text ends the session
};

// A type without a row is refused before act is reached, so a new request needs both a row here
// and a case there. C and U run the same listing and differ only in that U has to pass the
// administrator gate.
const TypeRule kRules[] = {
    {'A', "S", GATES_NONE, false}, {'P', "S", GATES_BOTH, false}, {'C', "", GATES_RESET, false},
    {'U', "", GATES_BOTH, false},  {'L', "", GATES_BOTH, false},  {'B', "ISS", GATES_BOTH, false},
    {'K', "", GATES_KILL, false},  {'T', "I", GATES_BOTH, false}, {'X', "IS", GATES_BOTH, false},
    {'E', "I", GATES_BOTH, true},  {'Y', "I", GATES_BOTH, true},  {'R', "S", GATES_BOTH, true},
    {'M', "S", GATES_BOTH, true},  {'F', "I", GATES_BOTH, true},  {'G', "I", GATES_BOTH, true},
    {'S', "S", GATES_BOTH, true},  {'I', "", GATES_BOTH, true},   {'N', "", GATES_BOTH, true},
    {'Q', "", GATES_BOTH, true},
};

const TypeRule* ruleOf(char type) {
    for (const TypeRule& rule : kRules)
        if (rule.type == type) return &rule;
    return nullptr;
}

// The count is compared first, so surplus arguments fail as well as missing ones. The actions rely
// on this check when they read arguments by position through textArg and intArg.
bool argumentsMatch(const dbp_packet* request, const char* kinds) {
    const size_t count = std::strlen(kinds);
    if (request->numArgs != count) return false;
    for (size_t i = 0; i < count; ++i) {
        const dbp_arg* arg = dbp_getArg(request, int(i));
        if (!arg || arg->kind != kinds[i]) return false;
    }
    return true;
}

const char* textArg(const dbp_packet* request, int n) {
    const char* text = dbp_stringValue(dbp_getArg(request, n));
    return text ? text : "";
}

int32_t intArg(const dbp_packet* request, int n) {
    int32_t value = 0;
    dbp_getIntegerArg(request, n, &value);
    return value;
}

// One request being answered.
struct Mgmt {
    dbp_packet* request;
    Process* session;

    char type() const { return request->packetType; }

    // An 'A','F' reply; the session goes on.
    const char* fail(const char* text) const {
        return serverReturnPacket(nullptr, 'M', type(), nullptr, text, 1, session);
    }
    // An 'A','F' reply that ends the session.
    const char* end(const char* text) const {
        return serverReturnPacket(nullptr, 'M', type(), text, nullptr, 1, session);
    }
    const char* answer(dbp_packet* reply) const {
        return serverReturnPacket(reply, 'M', type(), nullptr, nullptr, 0, session);
    }
    const char* succeed() const { return answer(dbp_successPacket(request, 0)); }
    const char* succeedWithText(const std::string& text) const {
        dbp_packet* reply = dbp_successPacket(request, 1);
        // A reply that couldn't take its text is dropped whole and answer gets null in its place,
        // so no half-filled packet is passed on.
        if (reply && !dbp_addStringArg(reply, text.c_str())) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        return answer(reply);
    }
    const char* succeedWithLines(const std::vector<std::string>& lines) const {
        dbp_packet* reply = dbp_successPacket(request, uint32_t(lines.size()));
        for (const std::string& line : lines) {
            if (reply && !dbp_addStringArg(reply, line.c_str())) {
                dbp_destroyPacket(reply);
                reply = nullptr;
            }
        }
        return answer(reply);
    }
    // A changed stored option; a failed settings write is the error reply.
    const char* storeOption(const char* name, const std::string& value) const {
        if (const char* failure = setOptionValue(name, value)) return fail(failure);
        return succeed();
    }
};

// Legacy records: the first 8 bytes of the password, zero-padded, enciphered
// under the management key, against the 16 stored bytes (the words as they
// lie in memory).
bool legacyPasswordMatches(const char* password) {
    // Four zero words mean that no legacy record is held, so no password can match it.
    if (!(dbasepasswd[0] || dbasepasswd[1] || dbasepasswd[2] || dbasepasswd[3])) return false;
    unsigned char plain[8] = {};
    std::memcpy(plain, password, std::min<size_t>(std::strlen(password), sizeof plain));
    unsigned char enciphered[32] = {};
    std::string key = dbp_loginKey();
    bool matches = false;
    try {
        ORVEXCrypt* crypt = ORVEXCrypt::getInstance();
        ORVEXCryptContext* ctx = crypt->start(true);
        int length = 0, last = 0;
        bool ok = crypt->setKey(ctx, key.c_str()) == 1 && crypt->encrypt(ctx, plain, 8, enciphered, length);
        // finish stands before && ok so that it runs even when setKey or encrypt failed; the other
        // way round it would be skipped. Its output goes right behind the bytes encrypt wrote, and
        // the guard keeps a negative length from pointing before the buffer.
        ok = crypt->finish(ctx, enciphered + (length > 0 ? length : 0), last) && ok;
        // The 8 plain bytes have to come out as exactly 16, the size of the stored record. Both
        // strings are built with an explicit length, since either may contain zero bytes that
        // would end a C string.
        if (ok && length + last == 16) {
            matches = cryptAnswerMatches(std::string(reinterpret_cast<const char*>(dbasepasswd), 16),
                                         std::string(reinterpret_cast<const char*>(enciphered), 16));
        }
    } catch (const char*) {
        matches = false;
    }
    // Reached after a match, a mismatch and a thrown text alike, so the key and the password copy
    // are overwritten in each case.
    std::fill(key.begin(), key.end(), '\0');
    std::memset(plain, 0, sizeof plain);
    return matches;
}

// Leaves the outcome in adminState: 1 passes the administrator gate, 2 does not. A pending reset
// is refused before the password is looked at, and with no valid password on record the request
// succeeds whatever it carries. A wrong password also takes the 1 away from a session that had it.
const char* authorize(const Mgmt& m) {
    Process* p = m.session;
    if (dbresetpsswd) {
        p->adminState = 2;
        return m.fail(Error_Legacy_password_needs_reset);
    }
    if (!dbpasswdvalid) {
        p->adminState = 1;
        return m.succeed();
    }
    const char* password = textArg(m.request, 0);
    if (legacyPasswordMatches(password) || db_password_matches(password)) {
        p->adminState = 1;
        return m.succeed();
    }
    p->adminState = 2;
    return m.fail(Error_Invalid_password);
}

// The digest is stored only if it could be made, and both strings are overwritten before the reply
// on either outcome.
const char* setPassword(const Mgmt& m) {
    std::string digest, seed;
    const char* failure = db_password_make(textArg(m.request, 0), digest, seed);
    if (!failure) failure = db_password_store(digest, seed);
    std::fill(digest.begin(), digest.end(), '\0');
    std::fill(seed.begin(), seed.end(), '\0');
    if (failure) return m.fail(failure);
    return m.succeed();
}

const char* listSessions(const Mgmt& m) {
    std::vector<std::string> lines;
    if (const char* failure = serv_Users(nullptr, &lines)) return m.fail(failure);
    for (std::string& line : lines)
        if (line.size() > kSessionLineMax) line.resize(kSessionLineMax);
    return m.succeedWithLines(lines);
}

const char* listLocks(const Mgmt& m) {
    std::vector<std::string> lines;
    if (const char* failure = serv_LockedFiles(nullptr, &lines)) return m.fail(failure);
    return m.succeedWithLines(lines);
}

const char* setLogLevel(const Mgmt& m) {
    // The level alone changes; an external logger set up at start-up stays.
    const bool external = Logger::loggerXConfigured;
    // Only the integer argument is used. The flag is put back before the result is looked at, so a
    // failed call leaves it unchanged too.
    const char* failure = serv_setLoggingLevel(nullptr, unsigned(intArg(m.request, 0)), nullptr, 0);
    Logger::loggerXConfigured = external;
    if (failure) return m.end(failure);
    return m.succeed();
}

// The reply is handed over before the state becomes PROC_HALTED and shutdownserver is set, so the
// client is answered ahead of the shutdown.
const char* killServer(const Mgmt& m) {
    const char* result = m.succeed();
    m.session->state = PROC_HALTED;
    shutdownserver = 1;
    return result;
}

// Any non-zero integer enables. The line is logged before the option is written, so it appears
// even when the write fails and the client gets an error.
const char* setEnabled(const Mgmt& m, const char* option, const char* enabling, const char* disabling) {
    const bool enable = intArg(m.request, 0) != 0;
    log().writeLn(kMgmtLogLevel, "%s", enable ? enabling : disabling);
    return m.storeOption(option, enable ? String_True : String_False);
}

const char* setText(const Mgmt& m, const char* option, const char* line) {
    log().writeLn(kMgmtLogLevel, "%s", line);
    return m.storeOption(option, textArg(m.request, 0));
}

// kind is "user" or "group".
const char* setLimit(const Mgmt& m, const char* option, const char* kind) {
    std::string limit;
    inttostr(limit, intArg(m.request, 0));
    log().writeLn(kMgmtLogLevel, "TARQUEL is changing the hvk %s filter limit to %s", kind, limit.c_str());
    return m.storeOption(option, limit);
}

// The comparison is exact, so userkeys is refused although UserKeys is known. An unknown mode ends
// the session, while a failed write in storeOption is an error reply that keeps it.
const char* setAuthenticationMode(const Mgmt& m) {
    const char* mode = textArg(m.request, 0);
    bool known = false;
    for (const char* name : kAuthenticationModes) known = known || std::strcmp(mode, name) == 0;
    if (!known) {
        // Built once: the returned text must outlive the call.
        static const std::string text = [] {
            std::string formatted;
            StringSprl(formatted, Error_Invalid_sss_mode_fmt, kAuthenticationModes[0], kAuthenticationModes[1],
                       kAuthenticationModes[2]);
            return formatted;
        }();
        return m.end(text.c_str());
    }
    log().writeLn(kMgmtLogLevel, "TARQUEL is setting server security authentication mode to %s", mode);
    return m.storeOption("serverSecurityAuthentication", mode);
}

// Goes on only in a state that is neither disabled nor enabled. The state is read again after the
// start, and a start that didn't work is still a success reply, carrying 0 instead of 1.
const char* startNotifications(const Mgmt& m) {
    switch (DataChangeNotifications::getDcnEnableState()) {
    case DataChangeNotifications::DcnDisabled: return m.end(Error_Dcn_disabled);
    case DataChangeNotifications::DcnEnabled: return m.end(Error_Dcn_already_enabled);
    default: break;
    }
    log().writeLn(kMgmtLogLevel, "TARQUEL is initialising dcn");
    DataChangeNotifications::initialiseDcnProducer();
    const bool working = DataChangeNotifications::getDcnEnableState() == DataChangeNotifications::DcnEnabled;
    dbp_packet* reply = dbp_successPacket(m.request, 1);
    if (reply && !dbp_addIntegerArg(reply, working ? 1 : 0)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return m.answer(reply);
}

const char* act(const Mgmt& m) {
    const dbp_packet* r = m.request;
    switch (m.type()) {
    case 'A': return authorize(m);
    case 'P': return setPassword(m);
    case 'C':
    case 'U': return listSessions(m);
    case 'L': return listLocks(m);
    case 'B': return setLogLevel(m);
    case 'K': return killServer(m);
    case 'T': serv_shutdownProcess(intArg(r, 0)); return m.succeed();
    // The string from serv_lockName lives until the end of the full expression, so its c_str()
    // stays valid while serv_forceUnlockFile runs.
    case 'X': serv_forceUnlockFile(intArg(r, 0), serv_lockName(textArg(r, 1)).c_str()); return m.succeed();
    case 'E':
        return setEnabled(m, "dcnEnabled", "TARQUEL is enabling dcn - will require a server restart to take effect",
                          "TARQUEL is disabling dcn - will require a server restart to take effect");
    case 'Y':
        return setEnabled(m, "ernEnabled", "TARQUEL is enabling ern - will require a server restart to take effect",
                          "TARQUEL is disabling ern - will require a server restart to take effect");
    case 'R':
        return setText(m, "dcnBrokerUri",
                       "TARQUEL is changing the broker uri for dcn - will require a server restart to take effect");
    case 'M':
        return setText(m, "dcnChannelName",
                       "TARQUEL is changing the channel name for dcn - will require a server restart to take effect");
    case 'F': return setLimit(m, "nrdUserFilterLimit", "user");
    case 'G': return setLimit(m, "nrdGroupFilterLimit", "group");
    case 'S': return setAuthenticationMode(m);
    case 'I': return m.succeedWithText(DataChangeNotifications::getDcnSettingsSummary());
    case 'N': return m.succeedWithText(DataChangeNotifications::getErnSettingsSummary());
    case 'Q': return startNotifications(m);
    default: return Error_Database_protocol_error;
    }
}

}  // namespace

// The order of the checks decides the answer: wrong arguments are reported even to a session that
// is no administrator, and the reset gate comes first of the two, so a session marked 2 learns of
// the reset.
const char* serverProcessMgmtPacket(dbp_packet* request, Process* session) {
    if (!request || !session) return Error_Database_protocol_error;
    const TypeRule* rule = ruleOf(request->packetType);
    if (!rule) return Error_Database_protocol_error;
    Mgmt m{request, session};
    if (!argumentsMatch(request, rule->kinds)) {
        if (rule->gates == GATES_KILL) return Error_Database_protocol_error;
        return m.end(Error_Protocol_argument_error);
    }
    if (rule->gates != GATES_NONE && dbresetpsswd && session->adminState == 2)
        return m.fail(Error_Legacy_password_needs_reset);
    // Without a valid password on record this gate is open to every session. With one, an
    // unauthorised E ends the session, T gets an error reply and keeps it, and K gets nothing.
    if ((rule->gates == GATES_BOTH || rule->gates == GATES_KILL) && dbpasswdvalid && session->adminState != 1) {
        if (rule->gates == GATES_KILL) return nullptr;  // refused without a reply
        return rule->adminGateEnds ? m.end(Error_Only_an_administrator) : m.fail(Error_Only_an_administrator);
    }
    return act(m);
}

}  // namespace OrvexdProtocol
