// orvexd: the database server. For now start-up sets the process identity,
// installs the reports and signal handlers, reads the command line into the
// option store and reports what it read; serving comes later.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "general/runtime/globals.h"
#include "general/runtime/mess.h"
#include "general/runtime/numconv.h"
#include "general/runtime/options.h"
#include "general/runtime/product_version.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/str.h"

namespace {

const char String_ORVEX_DB_SERVER[] = "ORVEX_DB_SERVER";
const char String_ORVEX[] = "ORVEX";
const char Error_in_command_line_parameters[] = "Error in command line parameters.";

// Codes of the options that have no letter.
enum {
    OPT_INACTIVE_CLIENT_POLL = 1000,
    OPT_DCN_ENABLE = 1001,
    OPT_DCN_DISABLE = 1002,
    OPT_DCN_BROKER_URI = 1003,
    OPT_DCN_CHANNEL_NAME = 1004,
    OPT_ERN_ENABLE = 1005,
    OPT_ERN_DISABLE = 1006,
    OPT_SECURE = 1007,
    OPT_KEY_DB = 1008,
    OPT_CERT_NAME = 1009,
    OPT_SERVER_HOST_NAME = 1010,
    OPT_TIMEOUT = 1011,
    OPT_CERTDB = 1012,
    OPT_SECURITY_BROKER_HOST = 1013,
    OPT_SECURITY_BROKER_PORT = 1014,
    OPT_SECURITY_ENABLE = 1015,
    OPT_SECURITY_DISABLE = 1016,
};

const getOptTable options[] = {
    {'H', "HOME", 1},
    {'s', "SERVERDATA", 1},
    {'p', "PORTNUMBER", 1},
    {'r', "RECTIMEOUT", 1},
    {'l', "logfile", 1},
    {'Z', "compress", 1},
    {'D', "debug", 0},
    {'n', "injecterrors", 1},
    {'L', "loglevel", 1},
    {'u', "maxprotocolversion", 1},
    {'v', "minprotocolversion", 1},
    {'w', "delay", 1},
    {'x', "logxconfig", 1},
    {'A', "ORVEX_ARCHIVE_LOCATION", 1},
    {'R', "tarquelpsswd", 1},
    {'S', "challengeResponse", 0},
    {OPT_INACTIVE_CLIENT_POLL, "inactiveClientPoll", 1},
    {OPT_DCN_ENABLE, "dcnEnable", 0},
    {OPT_DCN_DISABLE, "dcnDisable", 0},
    {OPT_DCN_BROKER_URI, "dcnBrokerUri", 1},
    {OPT_DCN_CHANNEL_NAME, "dcnChannelName", 1},
    {OPT_ERN_ENABLE, "ernEnable", 0},
    {OPT_ERN_DISABLE, "ernDisable", 0},
    {OPT_SECURE, "secure", 1},
    {OPT_KEY_DB, "keyDB", 1},
    {OPT_CERT_NAME, "certName", 1},
    {OPT_TIMEOUT, "timeout", 1},
    {OPT_SERVER_HOST_NAME, "SERVERHOSTNAME", 1},
    {OPT_CERTDB, "certdb", 1},
    {OPT_SECURITY_ENABLE, "serverSecurityEnable", 0},
    {OPT_SECURITY_DISABLE, "serverSecurityDisable", 0},
    {OPT_SECURITY_BROKER_HOST, "serverSecurityBrokerHost", 1},
    {OPT_SECURITY_BROKER_PORT, "serverSecurityBrokerPort", 1},
    {0, nullptr, 0},
};

[[noreturn]] void commandLineError() {
    Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, Error_in_command_line_parameters);
    usageOptsList(pname, options);
    Die(1, false);
}

const getOptTable* rowOf(int code) {
    for (const getOptTable* row = options; row->code; ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

bool isDecimal(const char* value) {
    int number = 0;
    return value && strtoint(value, &number);
}

// What the command line gave, in order, for the report.
std::string readBack;

// Walks the options until the scan ends; a command-line error ends the process.
int ProcessCommandLine(int argc, char** argv) {
    const bool debugFirst = argc > 1 && argv[1][0] && strcasecmp(argv[1] + 1, "debug") == 0;
    int dcnGiven = 0, ernGiven = 0, securityGiven = 0;
    for (;;) {
        char* value = nullptr;
        const int code = getOpt(argc, argv, pident, options, &value, 1);
        if (code == -1)
            break;
        switch (code) {
        case 0:
        case 'S':
            commandLineError();
        case 'u':
        case 'v':
            if (!ProductVersionID::validString(value))
                commandLineError();
            break;
        case 'w':
            if (!debugFirst)
                commandLineError();
            break;
        case OPT_INACTIVE_CLIENT_POLL:
            if (!isDecimal(value))
                commandLineError();
            break;
        case OPT_DCN_ENABLE:
        case OPT_DCN_DISABLE:
            if (dcnGiven++)
                commandLineError();
            break;
        case OPT_ERN_ENABLE:
        case OPT_ERN_DISABLE:
            if (ernGiven++)
                commandLineError();
            break;
        case OPT_SECURITY_ENABLE:
        case OPT_SECURITY_DISABLE:
            if (securityGiven++)
                commandLineError();
            break;
        case 'R': {
            // The password must not stay readable in the process or its store.
            std::string key = std::string(pident) + "TARQUELPSSWD";
            for (char& c : key)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            removeOpt(key.c_str());
            // getOpt stops on the value it took.
            memset(argv[getOptIndex], 0, strlen(argv[getOptIndex]));
            readBack += "tarquelpsswd (given)\n";
            continue;
        }
        default:
            break;
        }
        const getOptTable* row = rowOf(code);
        readBack += row->name;
        if (row->hasArg) {
            readBack += " ";
            readBack += value;
        }
        readBack += "\n";
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    pname = String_ORVEX_DB_SERVER;
    pident = String_ORVEX;
    pversion = Str_Save_Ex(nullptr, Singleton<runtime_info>::Instance().getOrvexVersion().c_str());
    setlocale(LC_TIME, "C");
    Mess_Init(pname);
    ProcessCommandLine(argc, argv);
    fputs(readBack.c_str(), stdout);
    return 0;
}
