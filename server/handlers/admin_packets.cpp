// Administration requests (class 'A').
#include "server/handlers/admin_packets.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "database/protocol/handshake.h"
#include "database/protocol/protocol_version.h"
#include "database/protocol/reply_cache.h"
#include "database/store/data_dir.h"
#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/crypto.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/product_version.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/str.h"
#include "server/core/persistent_options.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/core/startup.h"
#include "server/core/web_sessions.h"
#include "server/handlers/file_packets.h"
#include "server/directory/app_registration.h"
#include "server/messaging/data_change_notifications.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

// Decodes administration requests and carries them out for the session they arrived on.
// serverProcessAdminPacket picks a handler by packet type; the handler validates its arguments,
// calls the session, option, security or messaging code, and in the ordinary case answers through
// Reply. Connect, reconnect and disconnect send their replies directly instead, outside the reply
// cache. lConnId supplies the ids that connect gives to sessions; a later reconnect names its old
// session by that id and gets it back, with the stored challenge if it asked for one. A null
// return leaves the caller no error text to handle, which includes a login that was parked.
lockableInt lConnId;

// Counts up within 1..INT32_MAX: 41 gives 42, while INT32_MAX and any negative value give 1.
// Testing before the addition avoids signed overflow, and the result can be neither 0 nor -1, the
// id that reconnect rejects.
int32_t lockableInt::next() {
    value_ = value_ >= INT32_MAX || value_ < 0 ? 1 : value_ + 1;
    return value_;
}

// Seeds the counter from the clock instead of a fixed number, so ids handed out after a restart
// are unlikely to repeat those of the run before. The first getNextId returns one more than the
// seed; a seed that turns negative in the 32-bit cast makes it return 1.
int32_t initializeConnId() {
    lConnId.set(static_cast<int32_t>(time(nullptr)));
    return lConnId.get();
}

int32_t getNextId() { return lConnId.next(); }

namespace {

using Debug::Logger;

const char Error_Protocol_reply_error[] = "protocol reply error";
const char Error_Version_mismatch[] =
    "Database protocol version mismatch: check that\nyour server and client are the same version.";
// The 9.3 in this text and the next one must stay in step with the ProductVersionID(9, 3, 0, 0)
// that connect compares against.
const char Error_Card_authentication[] =
    "Card authentication is enabled on the server.\nTo connect to the server, you must upgrade your client "
    "to version 9.3 or later.";
const char Error_OS_user_authentication[] =
    "OS user authentication is enabled on the server.\nTo connect to the server, you must upgrade your "
    "client to version 9.3 or later.";
const char Error_Maximum_connections[] = "Connection refused: Maximum number of connections reached.";
const char Error_Login_failed[] = "Login failed";
// Compared as a prefix of the stored dataFormatVersion: "9" and "9.1" count as current, "8" and
// "10" do not.
const char kCurrentDataFormat[] = "9";

// Options of the server itself: changing or deleting them takes the
// administrator, as the management requests do.
const std::set<std::string> kServerOptionNames = {
    "dataFormatVersion",
    "minClientVersion",
    "maxClientVersion",
    "useCardAuthentication",
    "useOSUserAuthentication",
    "challengeResponse",
    "urlPrefix",
    "repositoryId",
    "databaseName",
    "databaseId",
    "dcnEnabled",
    "dcnBrokerUri",
    "dcnChannelName",
    "ernEnabled",
    "serverSecurityEnable",
    "serverSecurityBrokerHost",
    "serverSecurityBrokerPort",
    "serverSecurityAuthentication",
    "nrdEnabled",
    "nrdHostName",
    "nrdPortNumber",
    "nrdSSLOption",
    "nrdBindDN",
    "nrdBaseDN",
    "nrdUserFilterLimit",
    "nrdGroupFilterLimit",
    "tomcatTimeout",
};

Logger& log() { return Logger::getLogger(); }

// Handing a null pointer to a %s format is undefined, so texts that may be null pass through here
// before they are formatted.
const char* orEmpty(const char* text) { return text ? text : ""; }

// A handler's three endings.
struct Reply {
    // Both pointers are borrowed for the length of one request; Reply frees neither.
    dbp_packet* request;
    Process* p;
    const char* ok(dbp_packet* reply) const {
        // The reply carries the packet type of the request, so the client can match it. success
        // and withText both end here.
        return serverReturnPacket(reply, 'A', request->packetType, nullptr, nullptr, 0, p);
    }
    const char* success() const { return ok(dbp_successPacket(request, 0)); }
    const char* fail(const char* text) const {
        // fail and end both send no packet of their own and pass 1 as the status; they differ in
        // the slot that takes the text, the fifth argument here and the fourth in end. The
        // handlers use end for malformed arguments and fail for requests that were understood but
        // refused.
        return serverReturnPacket(nullptr, 'A', request->packetType, nullptr, text, 1, p);
    }
    const char* end(const char* text) const {
        return serverReturnPacket(nullptr, 'A', request->packetType, text, nullptr, 1, p);
    }
    const char* withText(const std::string& value) const {
        dbp_packet* reply = dbp_successPacket(request, 1);
        if (reply && !dbp_addStringArg(reply, value.c_str())) {
            // A reply that lacks its text is destroyed and replaced by null, so a half-built
            // packet is not passed on.
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        return ok(reply);
    }
};

// Copies argument n into out and releases the packet library's copy. On failure, or when the copy
// comes back null, out keeps its old value.
bool textArg(const dbp_packet* packet, int n, std::string& out) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, n, &text) || !text) return false;
    out = text;
    Str_Delete_Ex(nullptr, text);
    return true;
}

// Only a return of exactly 1 counts as success; any other code is treated as a missing or mistyped
// argument.
bool intArg(const dbp_packet* packet, int n, int32_t& out) { return dbp_getIntegerArg(packet, n, &out) == 1; }

// Exactly count arguments, each of them a text.
bool texts(const dbp_packet* packet, uint32_t count, std::vector<std::string>& out) {
    // The exact count is checked first, so surplus arguments fail as well as missing ones. When a
    // later argument fails, out already holds the earlier ones, and callers must not use it.
    if (packet->numArgs != count) return false;
    out.assign(count, std::string());
    for (uint32_t i = 0; i < count; ++i)
        if (!textArg(packet, static_cast<int>(i), out[i])) return false;
    return true;
}

// Sends a reply at once with the next number, without keeping it for a
// resend; the reply is destroyed.
const char* sendDirect(dbp_packet* reply, Process* p) {
    const char* error = db_server_sendPacket(reply, p, 1);
    dbp_destroyPacket(reply);
    return error;
}

// A refusal the client reads as the answer to its request.
void refuseDirect(char type, const char* text, Process* p) {
    // When no error packet can be built nothing is sent, and a failed send is not reported; the
    // caller still has the refusal text to return.
    if (dbp_packet* reply = dbp_errorPacket('A', type, text)) sendDirect(reply, p);
}

// An option that is not set counts as false, and so does any spelling but the exact "true", such
// as "TRUE" or "1".
bool optionIsTrue(const char* name) {
    std::string value;
    return getOptionValue(name, value) && value == "true";
}

// The gates of the management requests, for the server's own options.
const char* optionChangeRefusal(const std::string& name, const Process* p) {
    // Names outside the list pass without a look at the session. For listed ones the pending
    // password reset is tested first, so a session with adminState 2 is told to reset the password
    // and not that it lacks the rights.
    if (kServerOptionNames.count(name) == 0) return nullptr;
    if (dbresetpsswd && p->adminState == 2) return Error_Legacy_password_needs_reset;
    if (dbpasswdvalid && p->adminState != 1) return Error_Only_an_administrator;
    return nullptr;
}

// Connect: 'A' and 'a' from the administration tool, 'C' and 'c' with the
// client's product version.
const char* connect(dbp_packet* request, Process* p) {
    const char type = request->packetType;
    const bool withVersion = type == 'C' || type == 'c';
    const bool withChallenge = type == 'a' || type == 'c';
    // All four types start with user, host, major and minor, which is the 4 of 'A'. 'C' adds the
    // version text and 'a' one unread text, giving 5; 'c' adds the version, an unread text and the
    // service flag, giving 7.
    const uint32_t expected = type == 'A' ? 4 : type == 'c' ? 7 : 5;

    const bool cardAuthentication = optionIsTrue("useCardAuthentication");
    const bool osUserAuthentication = optionIsTrue("useOSUserAuthentication");

    std::string user, host, unused;
    int32_t major = 0, minor = 0, serviceFlag = -1;
    ProductVersionID clientVersion;
    std::string versionText;
    // The chain stops at the first failure, so no argument is read unless the count fits the type.
    // An unparsable version text also makes the request malformed.
    bool good = request->numArgs == expected && textArg(request, 0, user) && textArg(request, 1, host) &&
                intArg(request, 2, major) && intArg(request, 3, minor);
    if (good && withVersion) good = textArg(request, 4, versionText) && clientVersion.setString(versionText);
    if (good && type == 'a') good = textArg(request, 4, unused);
    if (good && type == 'c') good = textArg(request, 5, unused) && intArg(request, 6, serviceFlag);
    const char* refusal = nullptr;
    // From here on the first reason found stays in refusal and the later gates are skipped, so the
    // order of the checks decides which message the client sees.
    if (!good)
        refusal = Error_Protocol_argument_error;
    else if (major != ODBP_PROTOCOL_MAJOR)
        refusal = Error_Version_mismatch;

    if (!refusal) {
        // The key has to exist before the reply is built, because the reply carries p->challenge.
        // Types without a challenge wait for a handshake only if checkHandshake is set.
        if (withChallenge) {
            createHandshakeKey(p->challenge, sizeof p->challenge);
            p->ownChallenge = 1;
            p->handshakePending = 1;
            if (type == 'c') p->serviceFlag = serviceFlag;
        } else {
            p->ownChallenge = 0;
            p->handshakePending = checkHandshake ? 1 : 0;
        }
    }

    if (!refusal && withVersion) {
        std::string bound;
        ProductVersionID minimum, maximum;
        // A missing or unparsable minimum sets no limit. The bound itself is admitted, as the
        // comparison is strict.
        if (getOptionValue("minClientVersion", bound) && minimum.setString(bound) && clientVersion < minimum)
            refusal = Error_Client_version_excluded;
        if (!refusal && getOptionValue("maxClientVersion", bound) && maximum.setString(bound)) {
            // A maximum from an older major version is dropped, not enforced: with 9.5 stored, a
            // 10.0 client deletes the option and goes on, while a 9.6 client is refused.
            if (maximum.getMajor() < clientVersion.getMajor())
                deleteOptionValue("maxClientVersion");
            else if (clientVersion > maximum)
                refusal = Error_Client_version_excluded;
        }
        // Runs for 'C' and 'c' only, since the other types send no version to compare. If both
        // options are on, the card message wins.
        if (!refusal && (cardAuthentication || osUserAuthentication) && clientVersion < ProductVersionID(9, 3, 0, 0))
            refusal = cardAuthentication ? Error_Card_authentication : Error_OS_user_authentication;
    }

    if (!refusal) {
        int users = 0;
        serv_Users(&users, nullptr);
        std::string format;
        const bool current = getOptionValue("dataFormatVersion", format) && format.find(kCurrentDataFormat) == 0;
        // With a missing or different data format a connection passes only while no users are
        // counted; after that the others are told a conversion is running. Otherwise the limit is
        // exclusive: with a connectionLimit of 100, a count of 99 passes and 100 is refused.
        if (!current && users > 0)
            refusal = Error_Conversion_in_progress;
        else if (users >= connectionLimit)
            refusal = Error_Maximum_connections;
    }

    dbp_packet* reply = nullptr;
    if (!refusal) {
        // Taken after all gates, so a connection they refuse uses up no id.
        p->connId = getNextId();
        reply = dbp_successPacket(request, withChallenge ? 5 : 4);
        const std::string version = Singleton<runtime_info>::Instance().getOrvexVersion();
        bool built = reply && dbp_addIntegerArg(reply, p->connId) && dbp_addIntegerArg(reply, ODBP_PROTOCOL_MAJOR) &&
                     dbp_addIntegerArg(reply, ODBP_PROTOCOL_MINOR) && dbp_addStringArg(reply, version.c_str());
        if (built && withChallenge) built = dbp_addStringArg(reply, p->challenge);
        // A failed build joins the refusal path below, so the client still gets an error packet
        // and the stored user and host stay as they were.
        if (!built) {
            dbp_destroyPacket(reply);
            reply = nullptr;
            refusal = Error_Protocol_reply_error;
        }
    }
    if (refusal) {
        refuseDirect(type, refusal, p);
        return refusal;
    }
    sendDirect(reply, p);
    // The old strings are released before the new copies take their place; the Process owns both.
    Str_Delete_Ex(nullptr, p->user);
    Str_Delete_Ex(nullptr, p->host);
    p->user = Str_Save_Ex(nullptr, user.c_str());
    p->host = Str_Save_Ex(nullptr, host.c_str());
    // These are the protocol numbers from the request, not the product version.
    // notificationSettings reads them later to choose the form of its answer.
    p->clientMajor = major;
    p->clientMinor = minor;
    log().writeLn(1, "process %d connected (%s@%s)", p->connId, p->user, p->host);
    return nullptr;
}

// Sends every unacknowledged reply of the session again, renumbered from
// its next reply number on.
const char* resendCachedReplies(Process* old) {
    for (dbp_packetList* node = old->replyCacheHead; node; node = node->next) {
        dbp_packet* reply = node->packet;
        const bool streamReply = dbp_isStreamReply(reply);
        // A stream reply needs its chunk put back before it can be sent again. An error there is
        // returned to the caller, unlike a failed send below.
        if (streamReply) {
            if (const char* error = file_restoreStreamedChunk(old, reply)) return error;
        }
        reply->timeStamp = 0;
        reply->clockDelta = 0;
        if (const char* error = db_server_sendPacket(reply, old, 1)) {
            std::string reason;
            StringSprl(reason, "ADMIN_RECONNECT, send cached packet error: %s", error);
            // A send failure here means the new connection broke too. The session goes back to
            // waiting for a reconnect and null is returned, so the caller does not see it as a
            // failed request.
            old->setReconnectState(reason.c_str());
            return nullptr;
        }
        // Read after the send, because sending renumbers the reply; the pending request must wait
        // for the acknowledgement that follows the new number.
        if (streamReply && old->request) old->request->ackNumber = dbp_nextSequence(reply->sequenceNumber);
    }
    return nullptr;
}

// The reconnect's failure path: a direct refusal to the addressed session,
// which then waits for another reconnect.
const char* reconnectError(char type, const char* text, Process* addressed) {
    refuseDirect(type, text, addressed);
    std::string reason;
    StringSprl(reason, "ADMIN_RECONNECT, error handler: %s", text);
    addressed->setReconnectState(reason.c_str());
    return text;
}

const char* reconnect(dbp_packet* request, Process* p) {
    const char type = request->packetType;
    const bool withChallenge = type == 'r';
    std::string user, host;
    int32_t major = 0, minor = 0, oldId = -1, nextRequest = 0, nextReply = 0;
    // 'r' must bring an eighth argument, which is counted but not read.
    const bool good = request->numArgs == (withChallenge ? 8u : 7u) && textArg(request, 0, user) &&
                      textArg(request, 1, host) && intArg(request, 2, major) && intArg(request, 3, minor) &&
                      intArg(request, 4, oldId) && intArg(request, 5, nextRequest) && intArg(request, 6, nextReply);
    // Until the takeover has happened, errors go to the new session p; after it they go to old.
    if (!good) return reconnectError(type, Error_Protocol_argument_error, p);
    if (major != ODBP_PROTOCOL_MAJOR) return reconnectError(type, Error_Version_mismatch, p);

    Process* old = db_proc_from_procid(oldId);
    // An unknown id, -1 and a session that may not be taken over get the same message. The new
    // session is halted and the old one is not taken over.
    if (!old || oldId == -1 || !old->mayBeTakenOverBy(p, user, host)) {
        refuseDirect(type, Error_Reconnect_failed_timed_out, p);
        p->state = PROC_HALTED;
        return Error_Reconnect_failed_timed_out;
    }

    // The smaller of the two numbers: with inSeq 10, a client at 12 resumes at 10 and a client at
    // 8 resumes at 8. It is worked out before takeOver, while inSeq is still the old session's
    // own.
    const int32_t resume = nextRequest < old->inSeq ? nextRequest : old->inSeq;
    const int32_t oldInSeq = old->takeOver(p, user.c_str(), host.c_str());

    dbp_packet* reply = dbp_successPacket(request, withChallenge ? 4 : 3);
    bool built = reply && dbp_addIntegerArg(reply, old->connId) && dbp_addIntegerArg(reply, resume) &&
                 dbp_addIntegerArg(reply, nextReply);
    if (built && withChallenge) built = dbp_addStringArg(reply, old->challenge);
    if (!built) {
        dbp_destroyPacket(reply);
        // Numbering is restored before the refusal goes out on the taken-over session, so that
        // session is left consistent for another attempt.
        old->resumeNumbering(nextReply, oldInSeq);
        return reconnectError(type, Error_Protocol_reply_error, old);
    }
    const char* sendError = sendDirect(reply, old);
    // Follows the reply, which must still go out under the numbering that takeOver left. It runs
    // even if the send failed, since the session survives for another reconnect.
    old->resumeNumbering(nextReply, oldInSeq);
    if (sendError) {
        std::string reason;
        StringSprl(reason, "ADMIN_RECONNECT, sendPacket error: %s", sendError);
        old->setReconnectState(reason.c_str());
        return nullptr;
    }

    // Trimming by the client's next expected reply must come before the resend, which walks the
    // list from its head and would otherwise repeat replies the client already has.
    dbp_uncachePackets(nextReply, &old->replyCacheHead, &old->replyCacheTail);
    // Starting value for a session waiting in a stream read; resendCachedReplies moves it on for
    // each stream reply it sends again.
    if (old->deferredOp == DEFERRED_STREAM && old->deferred.streamRead && old->request)
        old->request->ackNumber = nextReply;
    return resendCachedReplies(old);
}

const char* challengeAnswer(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 2, args)) return r.end(Error_Protocol_argument_error);
    Process* p = r.p;
    const bool matched = p->checkHandshakeResponse(p->challenge, args[0].c_str(), args[1].c_str());
    const char* result = r.success();
    if (matched && !result) {
        // Success is logged only at a non-zero log level, whereas the other branch uses LogAlways.
        // That branch also covers a reply that could not be sent, when result holds the error.
        if (log().getLevel() != 0)
            log().writeLn(1, "Admin Challenge/Response success; %s", p->getLogDescription().c_str());
    } else {
        log().writeLn(Logger::LogAlways, "ERROR during Admin Challenge/Response; %s; %s; %s", orEmpty(result),
                      p->handshakeFailed ? "Handshake failed" : "", p->getLogDescription().c_str());
    }
    return result;
}

// The password of a login request, deciphered with the login key; false
// when the bytes do not decipher.
bool decipherPassword(const char* data, int32_t length, std::string& password) {
    // Leaves room for the final block: a length of 16 gives 32 bytes, and 0 gives 16. The caller
    // has already ruled out negative lengths and those that are not a multiple of 8.
    std::vector<unsigned char> plain(static_cast<size_t>(length) + 16 - static_cast<size_t>(length % 8), 0);
    bool ok = false;
    try {
        ORVEXCrypt* crypt = ORVEXCrypt::getInstance();
        ORVEXCryptContext* ctx = crypt->start(false);
        const std::string key = dbp_loginKey();
        int written = 0, last = 0;
        if (crypt->setKey(ctx, key.c_str()) && crypt->decrypt(ctx, data, length, plain.data(), written)) {
            ok = crypt->finish(ctx, plain.data() + written, last);
        } else {
            // finish is also called when the key or the data is rejected; its result is ignored,
            // so ok stays false.
            crypt->finish(ctx, plain.data(), last);
        }
        // The length is what decrypt wrote plus what finish added. password is left alone unless
        // both succeeded.
        if (ok) password.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(written + last));
    } catch (const char*) {
        ok = false;
    }
    std::fill(plain.begin(), plain.end(), 0);
    return ok;
}

const char* login(const Reply& r) {
    std::string user;
    char* data = nullptr;
    int32_t length = 0;
    if (r.request->numArgs != 2 || !textArg(r.request, 0, user) || !dbp_getDataArgLength(r.request, 1, &length) ||
        length < 0 || !dbp_getDataArgPtr(r.request, 1, &data, 1))
        return Error_Protocol_argument_error;
    std::string password;
    // A bad length, undecipherable data and a rejected user all give the same "Login failed", so
    // the client cannot tell them apart.
    if (length % 8 != 0 || !decipherPassword(data, length, password)) return r.fail(Error_Login_failed);
    const bool identified =
        ServerSecurity::ServerSecurityManager::getInstance().identifyUser(r.p, user, password, false);
    password.assign(password.size(), '\0');
    if (!identified) return r.fail(Error_Login_failed);
    if (r.p->state != PROC_RUNNING) return nullptr;  // parked: the kept request runs again with its arguments intact
    return r.success();
}

const char* unicast(const Reply& r) {
    std::string message, sender;
    int32_t targetId = 0;
    if (r.request->numArgs != 3 || !textArg(r.request, 0, message) || !textArg(r.request, 1, sender) ||
        !intArg(r.request, 2, targetId))
        return Error_Protocol_argument_error;
    Process* target = db_proc_from_procid(targetId);
    // A target that is already gone still counts as success, and the message is dropped.
    if (!target) return r.success();
    std::string header;
    // The sender name comes from the request but the host from the session, for example "Message
    // from ann@pc7:".
    StringSprl(header, "Message from %s@%s:", sender.c_str(), orEmpty(r.p->host));
    if (const char* error = db_server_sendMessageFrom(message.c_str(), header.c_str(), r.p, target))
        return r.fail(error);
    return r.success();
}

const char* broadcast(const Reply& r) {
    if (r.request->numArgs != 2) return Error_Protocol_argument_error;
    if (const char* error = db_server_broadcastPacket(r.request, r.p)) return r.fail(error);
    return r.success();
}

const char* disconnect(const Reply& r) {
    if (r.request->numArgs != 0) return Error_Protocol_argument_error;
    dbp_packet* reply = dbp_successPacket(r.request, 0);
    const char* error = reply ? sendDirect(reply, r.p) : Error_Protocol_reply_error;
    // The session is halted even if the reply could not be built or sent.
    r.p->state = PROC_HALTED;
    return error;
}

const char* setServerOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 2, args)) return r.end(Error_Protocol_argument_error);
    if (const char* refusal = optionChangeRefusal(args[0], r.p)) return r.fail(refusal);
    if (const char* error = setOptionValue(args[0].c_str(), args[1])) return r.fail(error);
    // Runs after the value has been stored, so the registration can pick up the new prefix.
    if (args[0] == "urlPrefix") AppRegistration::updateBaseURL();
    return r.success();
}

const char* getServerOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 1, args)) return r.end(Error_Protocol_argument_error);
    std::string value;
    if (!getOptionValue(args[0].c_str(), value)) return r.fail(Error_No_such_option);
    return r.withText(value);
}

const char* deleteServerOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 1, args)) return r.end(Error_Protocol_argument_error);
    if (const char* refusal = optionChangeRefusal(args[0], r.p)) return r.fail(refusal);
    if (const char* error = deleteOptionValue(args[0].c_str())) return r.fail(error);
    return r.success();
}

const char* notificationSettings(const Reply& r) {
    if (r.request->numArgs != 0) return r.end(Error_Protocol_argument_error);
    bool ern = false;
    DataChangeNotifications::DcnEnableState state = DataChangeNotifications::DcnDisabled;
    std::string uri, channel;
    DataChangeNotifications::getNotificationSettings(ern, state, uri, channel);
    const Process* p = r.p;
    const bool newClient = p->clientMajor > 10 || (p->clientMajor == 10 && p->clientMinor > 4);
    // Clients up to protocol 10.4 get a plain 0 or 1; from 10.5 on, 11.0 included, they get the
    // state's own number.
    const int32_t shown = newClient ? static_cast<int32_t>(state) : (state != 0 ? 1 : 0);
    dbp_packet* reply = dbp_successPacket(r.request, 4);
    if (reply && !(dbp_addIntegerArg(reply, ern ? 1 : 0) && dbp_addIntegerArg(reply, shown) &&
                   dbp_addStringArg(reply, uri.c_str()) && dbp_addStringArg(reply, channel.c_str()))) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return r.ok(reply);
}

const char* registerSessions(const Reply& r) {
    std::vector<std::string> args;
    // The minimum of one argument protects args.begin() + 1 and args[0] below, which are undefined
    // on an empty vector.
    if (r.request->numArgs < 1 || !texts(r.request, r.request->numArgs, args))
        return r.end(Error_Protocol_argument_error);
    // The first argument is the key and the rest are its sessions, with duplicates merged: "k",
    // "s1", "s2", "s1" gives {s1, s2}. A key alone passes an empty set.
    const std::set<std::string> sessions(args.begin() + 1, args.end());
    WvkSessionsRegistry::getRegistry().replaceSessionsList(args[0], sessions);
    return r.success();
}

const char* getClientOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 1, args)) return r.end(Error_Protocol_argument_error);
    std::string value;
    // These three requests work on options held by the session itself, so they skip the gates that
    // guard the server's options.
    if (const char* error = r.p->getOptionValue(args[0].c_str(), value)) return r.fail(error);
    return r.withText(value);
}

const char* setClientOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 2, args)) return r.end(Error_Protocol_argument_error);
    r.p->setOptionValue(args[0].c_str(), args[1].c_str());
    return r.success();
}

const char* deleteClientOption(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 1, args)) return r.end(Error_Protocol_argument_error);
    if (const char* error = r.p->deleteOptionValue(args[0].c_str())) return r.fail(error);
    return r.success();
}

// The directory-user requests answer like a login: parked sessions get nothing yet.
const char* securityOutcome(const Reply& r, bool done, char* err) {
    if (done) return r.success();
    // done is false for a parked session as well, so the state must be tested before a failure is
    // reported.
    if (r.p->state != PROC_RUNNING) return nullptr;
    return r.fail(err ? err : Error_Database_protocol_error);
}

const char* signNrdUsers(const Reply& r) {
    if (r.request->numArgs != 0) return Error_Protocol_argument_error;
    char* err = nullptr;
    const bool done = ServerSecurity::ServerSecurityManager::getInstance().signNrdUsers(r.p, err);
    return securityOutcome(r, done, err);
}

const char* saveNrdUser(const Reply& r) {
    std::vector<std::string> args;
    if (!texts(r.request, 3, args)) return Error_Protocol_argument_error;
    char* err = nullptr;
    const bool done =
        ServerSecurity::ServerSecurityManager::getInstance().saveNrdUser(r.p, args[0], args[1], args[2], err);
    return securityOutcome(r, done, err);
}

}  // namespace

// Dispatches on the packet type, where case matters: 'L' deletes an option and 'l' logs in. A null
// request or session is rejected before either is used.
const char* serverProcessAdminPacket(dbp_packet* request, Process* session) {
    if (!request || !session) return Error_Database_protocol_error;
    const Reply r{request, session};
    switch (request->packetType) {
    case 'A':
    case 'C':
    case 'a':
    case 'c': return connect(request, session);
    case 'R':
    case 'r': return reconnect(request, session);
    case 'y': return challengeAnswer(r);
    case 'l': return login(r);
    case 'B': return broadcast(r);
    case 'D': return disconnect(r);
    case 'E': return setServerOption(r);
    case 'G': return getServerOption(r);
    case 'L': return deleteServerOption(r);
    case 'N': return notificationSettings(r);
    case 'T': return registerSessions(r);
    case 'U': return unicast(r);
    case 'X': return getClientOption(r);
    case 'Y': return setClientOption(r);
    case 'Z': return deleteClientOption(r);
    case 'g': return signNrdUsers(r);
    case 'v': return saveNrdUser(r);
    // These two types are recognised but have no handler; they return the argument error, where an
    // unknown type returns the protocol error.
    case 'F':
    case 'S': return Error_Protocol_argument_error;
    default: return Error_Database_protocol_error;
    }
}

}  // namespace OrvexdProtocol
