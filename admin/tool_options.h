// The command line of tarquel: its option table, the set of requested
// operations with their argument values, and the checks on the server
// address made before anything connects. Password values are blanked in the
// argument vector as soon as they are read, so the process list never shows
// them. Texts kept here are interned and permanent (the tool never frees).
#pragma once

#include <cstdint>
#include <string>

#include "general/runtime/options.h"

namespace OrvexdProtocol {

// One bit per operation option.
enum ToolOperation : uint32_t {
    OP_USERLIST = 0x1,
    OP_LOCKLIST = 0x2,
    OP_UNLOCK = 0x4,
    OP_KILLSERVER = 0x8,
    OP_KILLPROCESS = 0x10,
    OP_NEWPASSWORD = 0x20,
    OP_ZBLSERVER = 0x40,
    OP_SERVERLOGGING = 0x100,
    OP_DCNINFO = 0x200,
    OP_DCNENABLE = 0x400,
    OP_DCNDISABLE = 0x800,
    OP_DCNBROKERURI = 0x1000,
    OP_DCNCHANNELNAME = 0x2000,
    OP_DCNINIT = 0x4000,
    OP_ERNINFO = 0x8000,
    OP_ERNENABLE = 0x10000,
    OP_ERNDISABLE = 0x20000,
    OP_NRDUSERFILTERLIMIT = 0x40000,
    OP_NRDGROUPFILTERLIMIT = 0x80000,
    OP_URLPREFIX = 0x100000,
    OP_TOMCATTIMEOUT = 0x200000,
    OP_USECARDAUTHENTICATION = 0x400000,
    OP_DONOTUSECARDAUTHENTICATION = 0x800000,
    OP_USEOSUSERAUTHENTICATION = 0x1000000,
    OP_DONOTUSEOSUSERAUTHENTICATION = 0x2000000,
    OP_WVKHOST = 0x4000000,
    OP_WVKPORT = 0x8000000,
    OP_WVKPROTOCOL = 0x10000000,
    OP_SSSAUTHENTICATIONMODE = 0x20000000,
};

// What the command line asked for. -k and -U each have their own process id.
struct ToolCommandLine {
    uint32_t operations = 0;
    const char* server_id = nullptr;  // -d as given
    uint16_t portno = 0;  // from server_id by tool_checkCommandLine
    std::string hostname;
    const char* password = nullptr;  // -P, else ORVEXPASSWORD; may stay null
    const char* newpassword = nullptr;  // -p
    const char* outfile = nullptr;  // -o, also the runtime's error log
    int32_t killProcessId = -1;  // -k
    int32_t unlockProcessId = -1;  // -U, before the colon
    std::string file_name;  // -U, after the colon up to white space
    int32_t serverLoggingLevel = 0;
    int32_t nrdUserFilterLimit = 0;
    int32_t nrdGroupFilterLimit = 0;
    std::string dcnBrokerUri;
    std::string dcnChannelName;
    std::string urlPrefix;
    std::string tomcatTimeoutValue;  // sent as given
    std::string wvkHost;
    std::string wvkPort;
    std::string wvkProtocol;
    std::string sssAuthenticationModeLabel;
};

// The option table handed to getOpt (ends with a row of zeros).
const getOptTable* toolOptionTable();

// Reads the command line (getOpt with unknown options reported) into cl,
// then the TLS settings and the password the command line did not give.
// Null, or "Error in command line parameters." for a value that is not what
// its option needs, a plain word, or an option whose value is missing.
const char* ProcessCommandLine(int argc, char** argv, ToolCommandLine& cl);

// The checks before connecting, in order: an operation, a server, its port
// and host name. True and portno/hostname filled, or false and the fatal text.
bool tool_checkCommandLine(ToolCommandLine& cl, std::string& failure);

}  // namespace OrvexdProtocol
