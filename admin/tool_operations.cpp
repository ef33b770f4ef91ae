// tarquel's operations: one request each, in the fixed order of the table.
#include "admin/tool_operations.h"

#include <cctype>
#include <string>

#include "database/client/client_connection.h"
#include "database/client/client_requests.h"
#include "database/protocol/packet.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/mess.h"
#include "general/runtime/url.h"

namespace OrvexdProtocol {

namespace {

// Turns the operation bits of a parsed command line into requests on the one open server
// connection. tool_runOperations walks a fixed table; for each requested row it calls a function
// that builds a request, waits for the reply, checks it and usually prints a line. Every such
// function answers null for success or an error text, and the first error text ends the program
// through tool_operationFailed. The connection must be open and authorised before the walk starts,
// because the requests go out on the default client connection and one operation reads the server
// version from it.
constexpr SEVERITY SEV_RESULT = 1;

const char Error_Command_line[] = "Error in command line parameters.";
const char Error_Old_server_logging[] = "Incompatible version: database server does not support this operation";

// The text is passed as the argument of "%s", not as the format, so a percent sign in a name or
// message from the server is printed as it stands.
void printLine(const char* text) { Mess_ReportNLS(nullptr, SEV_RESULT, "%s", __FILE__, __LINE__, text); }

std::string lowerCased(std::string text) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A reply owned until the scope ends.
struct Reply {
    dbp_packet* packet = nullptr;
    Reply() = default;
    // Not copyable: two objects holding the same packet would both destroy it.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { dbp_destroyPacket(packet); }
};

// One management request: built inline, sent with reconnect allowed, one
// reply read; good when it is 'A','S' answering this request's letters.
class MgmtRequest {
public:
    // The number of arguments is fixed here, and text() and integer() must then be called exactly
    // that many times, in the order the server expects them. exchange() refuses to send when the
    // counts differ.
    MgmtRequest(char type, uint32_t numArgs) : packet_(dbp_returnPacket('M', type, '0', '0', 0, 0, numArgs)) {
        ok_ = packet_ != nullptr;
    }
    ~MgmtRequest() { dbp_destroyPacket(packet_); }
    MgmtRequest(const MgmtRequest&) = delete;
    MgmtRequest& operator=(const MgmtRequest&) = delete;

    MgmtRequest& text(const char* value) {
        // Once ok_ is false the && skips the call, so neither a packet that could not be built nor
        // one that already failed is touched again. Callers can therefore chain calls and leave
        // the checking to exchange().
        ok_ = ok_ && dbp_addStringArg(packet_, value ? value : "");
        return *this;
    }
    MgmtRequest& integer(int32_t value) {
        ok_ = ok_ && dbp_addIntegerArg(packet_, value);
        return *this;
    }

    const char* exchange(Reply& reply) {
        // ok_ is tested first because packet_ may be null when it is false. The count test catches
        // a chain that is too short: a request made for 2 arguments with only one added is
        // reported here and nothing is sent.
        if (!ok_ || packet_->argsAdded != packet_->numArgs) return Error_Protocol_argument_error;
        const char type = packet_->packetType;
        if (const char* error = db_client_sendPacket(packet_, 1)) return error;
        if (const char* error = db_client_receivePacket(&reply.packet)) return error;
        const dbp_packet* r = reply.packet;
        // The reply has to echo the request. For a user listing sent as 'M','U', only 'A','S' with
        // reply class 'M' and reply type 'U' is accepted; a good answer to some other request is
        // treated as an error too.
        if (r->packetClass != 'A' || r->packetType != 'S' || r->replyClass != 'M' || r->replyType != type)
            return dbp_getErrorMessage(reply.packet);
        return nullptr;
    }

private:
    dbp_packet* packet_;
    bool ok_ = false;
};

bool argIs(const dbp_packet* packet, int n, int32_t kind) {
    // A missing argument counts as the wrong kind, so callers need no separate null test.
    const dbp_arg* arg = dbp_getArg(packet, n);
    return arg && arg->kind == kind;
}

// Every argument must be a text; each is printed on a line of its own.
const char* printTextArguments(const dbp_packet* reply) {
    // All arguments are checked before the first is printed, so a reply of two texts and an
    // integer gives an error and no partial list. A reply without arguments passes both loops and
    // prints nothing, which is how an empty list looks.
    for (uint32_t i = 0; i < reply->numArgs; ++i)
        if (!argIs(reply, int(i), 'S')) return Error_Database_protocol_error;
    for (uint32_t i = 0; i < reply->numArgs; ++i) {
        const char* text = dbp_stringValue(dbp_getArg(reply, int(i)));
        printLine(text ? text : "");
    }
    return nullptr;
}

// A request without arguments whose reply lines are printed.
const char* listing(char type) {
    Reply reply;
    // The temporary request is destroyed as soon as the exchange is over. The reply is a separate
    // object that lives until the function returns, so its texts can still be read for printing.
    if (const char* error = MgmtRequest(type, 0).exchange(reply)) return error;
    return printTextArguments(reply.packet);
}

// A request without arguments answered by exactly one text, printed.
const char* summary(char type) {
    Reply reply;
    if (const char* error = MgmtRequest(type, 0).exchange(reply)) return error;
    if (reply.packet->numArgs != 1 || !argIs(reply.packet, 0, 'S')) return Error_Database_protocol_error;
    const char* text = dbp_stringValue(dbp_getArg(reply.packet, 0));
    printLine(text ? text : "");
    return nullptr;
}

// A request whose good reply prints a fixed line (or nothing for null).
const char* simple(MgmtRequest& request, const char* line) {
    // Only the reply's letters are checked here; any arguments it carries are ignored. The line is
    // printed after the good reply, so it is never shown for a request that failed.
    Reply reply;
    if (const char* error = request.exchange(reply)) return error;
    if (line) printLine(line);
    return nullptr;
}

const char* setOption(const char* name, const std::string& value, const char* line) {
    // For settings kept as named server options rather than changed by a request letter of their
    // own. The value is always text, even for switches ("true", "false") and numbers.
    if (const char* error = db_setServerOption(name, value.c_str())) return error;
    printLine(line);
    return nullptr;
}

const char* opListUsers(const ToolCommandLine&) { return listing('U'); }

const char* opNewPassword(const ToolCommandLine& cl) {
    Reply reply;
    MgmtRequest request('P', 1);
    request.text(cl.newpassword);
    if (const char* error = request.exchange(reply)) return error;
    // The good reply must be empty; one with arguments counts as a protocol error although its
    // letters matched. Success prints nothing.
    return reply.packet->numArgs == 0 ? nullptr : Error_Database_protocol_error;
}

const char* opListLocks(const ToolCommandLine&) { return listing('L'); }

const char* opUnlock(const ToolCommandLine& cl) {
    MgmtRequest request('X', 2);
    // The process id goes first and the file name second. Both were filled together by the -U
    // option, which sets the operation bit only after both parts were read.
    request.integer(cl.unlockProcessId).text(cl.file_name.c_str());
    return simple(request, nullptr);
}

const char* opZblServer(const ToolCommandLine&) {
    char* value = nullptr;
    if (const char* error = db_getServerOption("zblServerLocation", &value)) return error;
    // A server that answers with no value still gives one output line, an empty one.
    printLine(value ? value : "");
    return nullptr;
}

const char* opKillProcess(const ToolCommandLine& cl) {
    Reply reply;
    MgmtRequest request('T', 1);
    request.integer(cl.killProcessId);
    if (const char* error = request.exchange(reply)) return error;
    return printTextArguments(reply.packet);
}

const char* opServerLogging(const ToolCommandLine& cl) {
    const ClientConnection& c = db_client_default();
    // Versions 9.0 and 9.1 are turned away before anything is sent, while 9.2 goes on. The version
    // fields belong to the connection, so this test has a meaning only after connecting.
    if (c.serverMajor == 9 && c.serverMinor <= 1) return Error_Old_server_logging;
    MgmtRequest request('B', 3);
    // The request is declared with three arguments, so the two empty texts must be added as well;
    // without them exchange() would refuse to send.
    request.integer(cl.serverLoggingLevel).text("").text("");
    return simple(request, nullptr);
}

const char* opDcnBrokerUri(const ToolCommandLine& cl) {
    MgmtRequest request('R', 1);
    request.text(cl.dcnBrokerUri.c_str());
    return simple(request, "The Broker URI for Data Change Notifications has been changed. This will require a "
                           "server restart to take effect.");
}

const char* opDcnChannelName(const ToolCommandLine& cl) {
    MgmtRequest request('M', 1);
    request.text(cl.dcnChannelName.c_str());
    return simple(request, "The Channel Name for Data Change Notifications has been changed. This will require a "
                           "server restart to take effect.");
}

const char* opDcnInfo(const ToolCommandLine&) { return summary('I'); }

const char* opDcnInit(const ToolCommandLine&) {
    Reply reply;
    if (const char* error = MgmtRequest('Q', 0).exchange(reply)) return error;
    int32_t working = 0;
    if (reply.packet->numArgs != 1 || !dbp_getIntegerArg(reply.packet, 0, &working))
        return Error_Database_protocol_error;
    // A zero in the reply is a valid answer, not an error: the failure line is printed, null is
    // returned, and the remaining operations still run with the exit status unchanged.
    printLine(working ? "Data Change Notifications have been initialised."
                      : "Failed to initialise Data Change Notifications.");
    return nullptr;
}

const char* opErnInfo(const ToolCommandLine&) { return summary('N'); }

const char* opUserFilterLimit(const ToolCommandLine& cl) {
    MgmtRequest request('F', 1);
    request.integer(cl.nrdUserFilterLimit);
    return simple(request, "The filter limit for HVK user searches has been changed.");
}

const char* opGroupFilterLimit(const ToolCommandLine& cl) {
    MgmtRequest request('G', 1);
    request.integer(cl.nrdGroupFilterLimit);
    return simple(request, "The filter limit for HVK group searches has been changed.");
}

const char* opUrlPrefix(const ToolCommandLine& cl) {
    // The prefix is normalised before it is sent, so the stored value can differ from what was
    // typed.
    return setOption("urlPrefix", URL::normalizeDomainAndScheme(cl.urlPrefix), "The URL prefix has been changed.");
}

const char* opTomcatTimeout(const ToolCommandLine& cl) {
    return setOption("tomcatTimeout", cl.tomcatTimeoutValue, "The Tomcat timeout has been changed.");
}

const char* opKillServer(const ToolCommandLine&) {
    MgmtRequest request('K', 0);
    // Waits for a good reply like any other request. Afterwards run() in main.cpp sees the same
    // operation bit and leaves out the disconnect.
    return simple(request, nullptr);
}

const char* opUseCard(const ToolCommandLine&) {
    // Enabling and disabling are separate table rows here, unlike the notification pairs. If both
    // options are given, both requests are sent, "true" first and "false" second, so the disabled
    // state is the one left. The OS user options work the same way.
    return setOption("useCardAuthentication", "true", "Card Authentication has been enabled.");
}
const char* opDoNotUseCard(const ToolCommandLine&) {
    return setOption("useCardAuthentication", "false", "Card Authentication has been disabled.");
}
const char* opUseOsUser(const ToolCommandLine&) {
    return setOption("useOSUserAuthentication", "true", "OS User Authentication has been enabled.");
}
const char* opDoNotUseOsUser(const ToolCommandLine&) {
    return setOption("useOSUserAuthentication", "false", "OS User Authentication has been disabled.");
}

const char* opAuthenticationMode(const ToolCommandLine& cl) {
    MgmtRequest request('S', 1);
    request.text(cl.sssAuthenticationModeLabel.c_str());
    return simple(request, "Server side security authentication mode is set.");
}

const char* opWvkHost(const ToolCommandLine& cl) {
    // Host and protocol are stored in lower case, while the port is passed on as typed. The
    // temporary string lives until setOption returns, long enough for the request.
    return setOption("wvkHost", lowerCased(cl.wvkHost), "WVK host has been set");
}
const char* opWvkPort(const ToolCommandLine& cl) { return setOption("wvkPort", cl.wvkPort, "WVK port has been set"); }
const char* opWvkProtocol(const ToolCommandLine& cl) {
    return setOption("wvkProtocol", lowerCased(cl.wvkProtocol), "WVK protocol has been set");
}

typedef const char* (*Operation)(const ToolCommandLine& cl);

// One operation option, or an enable/disable pair (disableBit set).
struct Step {
    // Either disableBit is 0 and run is set, or disableBit is set and runPair is.
    // tool_runOperations looks only at disableBit to choose which pointer to call, so a row that
    // mixes the two forms would call a null pointer.
    uint32_t bit;
    uint32_t disableBit;
    const char* name;
    const char* disableName;
    Operation run;
    const char* (*runPair)(bool enable);
};

// The fixed order; the server shutdown comes last so that nothing after it
// is sent to a server that is going away.
const Step kSteps[] = {
    {OP_USERLIST, 0, "list users", nullptr, opListUsers, nullptr},
    {OP_NEWPASSWORD, 0, "new password", nullptr, opNewPassword, nullptr},
    {OP_LOCKLIST, 0, "list locks", nullptr, opListLocks, nullptr},
    {OP_UNLOCK, 0, "unlock", nullptr, opUnlock, nullptr},
    {OP_ZBLSERVER, 0, "display registered ZBL server", nullptr, opZblServer, nullptr},
    {OP_KILLPROCESS, 0, "kill process", nullptr, opKillProcess, nullptr},
    {OP_SERVERLOGGING, 0, "set server log level", nullptr, opServerLogging, nullptr},
    {OP_DCNBROKERURI, 0, "set DCN broker uri", nullptr, opDcnBrokerUri, nullptr},
    {OP_DCNCHANNELNAME, 0, "set DCN channel name", nullptr, opDcnChannelName, nullptr},
    {OP_DCNENABLE, OP_DCNDISABLE, "enable DCN", "disable DCN", nullptr, dba_setDcnEnableState},
    {OP_DCNINFO, 0, "DCN info", nullptr, opDcnInfo, nullptr},
    {OP_DCNINIT, 0, "initialise DCN", nullptr, opDcnInit, nullptr},
    {OP_ERNENABLE, OP_ERNDISABLE, "enable ERN", "disable ERN", nullptr, dba_setErnEnableState},
    {OP_ERNINFO, 0, "ERN info", nullptr, opErnInfo, nullptr},
    {OP_NRDUSERFILTERLIMIT, 0, "HVK user filter limit", nullptr, opUserFilterLimit, nullptr},
    {OP_NRDGROUPFILTERLIMIT, 0, "HVK group filter limit", nullptr, opGroupFilterLimit, nullptr},
    {OP_URLPREFIX, 0, "set url prefix", nullptr, opUrlPrefix, nullptr},
    {OP_TOMCATTIMEOUT, 0, "set Tomcat instance timeout", nullptr, opTomcatTimeout, nullptr},
    {OP_USECARDAUTHENTICATION, 0, "enable card authentication", nullptr, opUseCard, nullptr},
    {OP_DONOTUSECARDAUTHENTICATION, 0, "disable card authentication", nullptr, opDoNotUseCard, nullptr},
    {OP_USEOSUSERAUTHENTICATION, 0, "enable OS User authentication", nullptr, opUseOsUser, nullptr},
    {OP_DONOTUSEOSUSERAUTHENTICATION, 0, "disable OS User authentication", nullptr, opDoNotUseOsUser, nullptr},
    {OP_SSSAUTHENTICATIONMODE, 0, "set server side security authentication mode", nullptr, opAuthenticationMode,
     nullptr},
    {OP_WVKHOST, 0, "set WVK host", nullptr, opWvkHost, nullptr},
    {OP_WVKPORT, 0, "set WVK port", nullptr, opWvkPort, nullptr},
    {OP_WVKPROTOCOL, 0, "set WVK protocol", nullptr, opWvkProtocol, nullptr},
    {OP_KILLSERVER, 0, "kill", nullptr, opKillServer, nullptr},
};

const char* setEnableState(char type, bool enable, const char* enabled, const char* disabled) {
    MgmtRequest request(type, 1);
    // The state travels as the integer 1 or 0, and the type letter alone selects which kind of
    // notification it applies to.
    request.integer(enable ? 1 : 0);
    return simple(request, enable ? enabled : disabled);
}

}  // namespace

// Has the signature of Step::runPair, so the table can call it directly with the chosen state.
const char* dba_setDcnEnableState(bool enable) {
    return setEnableState(
        'E', enable, "Data Change Notifications have been enabled. This will require a server restart to take effect.",
        "Data Change Notifications have been disabled. This will require a server restart to take effect.");
}

const char* dba_setErnEnableState(bool enable) {
    return setEnableState(
        'Y', enable,
        "External Relationship Notifications have been enabled. This will require a server restart to take effect.",
        "External Relationship Notifications have been disabled. This will require a server restart to take "
        "effect.");
}

void tool_operationFailed(const char* operation, const char* text) {
    Mess_ReportNLS(nullptr, SEV_FATAL, "%s operation failed : %s", __FILE__, __LINE__, operation, text ? text : "");
    Die(2, false);  // not reached: the fatal report ends the program
}

int tool_runOperations(const ToolCommandLine& cl) {
    int status = 0;
    // The order comes from the table, not from the command line: "-K -u" lists the users first and
    // then shuts the server down. When a step fails, the steps before it have already taken effect
    // and those after it are not sent.
    for (const Step& step : kSteps) {
        if (!step.disableBit) {
            if (!(cl.operations & step.bit)) continue;
            if (const char* error = step.run(cl)) tool_operationFailed(step.name, error);
            continue;
        }
        const bool enable = (cl.operations & step.bit) != 0;
        const bool disable = (cl.operations & step.disableBit) != 0;
        if (enable && disable) {
            // Neither is sent; the other operations still run.
            Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, Error_Command_line);
            // The status is remembered rather than returned, so the program still ends with 2 when
            // everything after this pair succeeds.
            status = 2;
            continue;
        }
        if (!enable && !disable) continue;
        // Exactly one of the two bits is set here, so enable alone tells the direction, and the
        // failure report takes its name from the same choice.
        if (const char* error = step.runPair(enable))
            tool_operationFailed(enable ? step.name : step.disableName, error);
    }
    return status;
}

}  // namespace OrvexdProtocol

// main registers this as the hook before it reads the command line, so it can run when no
// connection has been opened yet. A normal finish disconnects in run() instead.
void connection_shutdown() { db_client_disconnect(); }
