// tarquel: the administration tool. It reads its command line, connects to
// orvexd, authorises as administrator, runs every requested operation once
// in a fixed order with one report line per result, and disconnects. Exit
// status 0 on success, 2 after any failure (1 and 0 also come from the
// option parser's own exits).
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <exception>
#include <string>

#include "admin/tool_operations.h"
#include "admin/tool_options.h"
#include "database/client/client_connection.h"
#include "database/client/client_requests.h"
#include "database/client/client_tls.h"
#include "general/runtime/exception.h"
#include "general/runtime/globals.h"
#include "general/runtime/mess.h"
#include "general/runtime/product_version.h"
#include "general/runtime/str.h"

using namespace OrvexdProtocol;

namespace {

// The real user's name; its number when the password database has no entry.
const char* realUserName() {
    const uid_t uid = getuid();
    if (const struct passwd* entry = getpwuid(uid))
        if (entry->pw_name) return Str_Save_Ex(nullptr, entry->pw_name);
    return Str_Save_Ex(nullptr, std::to_string(uid).c_str());
}

const char* localHostName() {
    char name[1001] = "";
    if (gethostname(name, 1000) != 0) name[0] = '\0';
    name[1000] = '\0';
    return Str_Save_Ex(nullptr, name);
}

[[noreturn]] void fatal(const char* text) {
    Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, text);
    Die(2, false);
}

int run(int argc, char** argv) {
    ToolCommandLine cl;
    if (const char* failure = ProcessCommandLine(argc, argv, cl)) fatal(failure);
    std::string failure;
    if (!tool_checkCommandLine(cl, failure)) fatal(failure.c_str());

    sys_uname = realUserName();
    sys_hostname = localHostName();
    db_client_installTlsStage();

    if (const char* error = db_client_connect(cl.portno, cl.hostname.c_str(), sys_uname, sys_hostname, -1, nullptr))
        tool_operationFailed("Connect", error);
    if (const char* error = dba_auth(cl.password ? cl.password : "")) tool_operationFailed("Authorize", error);

    const int status = tool_runOperations(cl);
    // After a shutdown request the server is going away: no disconnect.
    if (!(cl.operations & OP_KILLSERVER)) OrvexdProtocol::db_client_disconnect();
    return status;
}

[[noreturn]] void fatalException(const char* text) {
    std::string detail = std::string("FATAL EXCEPTION: ") + (text ? text : "");
    tool_operationFailed("Unknown", detail.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    pname = "TARQUEL";
    pident = "ORVEX";
    pversion = "9.5.0.7";
    std::setlocale(LC_TIME, "C");
    orvexVersionID = ProductVersionID(9, 5, 0, 7);
    Mess_Init(pname);
    Die_SetPreExitHook(connection_shutdown);
    try {
        return run(argc, argv);
    } catch (const OrvexException& e) {
        fatalException(e.what(true));
    } catch (const std::exception& e) {
        fatalException(e.what());
    } catch (const char* text) {
        fatalException(text);
    } catch (...) {
        fatalException("Unknown exception");
    }
}
