// Reading and checking tarquel's command line.
#include "admin/tool_options.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "general/runtime/buf.h"
#include "general/runtime/globals.h"
#include "general/runtime/mess.h"
#include "general/runtime/numconv.h"
#include "general/runtime/str.h"

namespace OrvexdProtocol {

namespace {

// Reads the arguments into a ToolCommandLine and then checks the server address, all before
// anything connects. ProcessCommandLine takes one option at a time from getOpt and sorts its code
// in three stages: options without a value, plain text options, and those needing parsing or
// special care. Each operation option sets its bit only after its value was accepted. TLS settings
// go to runtime globals instead of the structure. tool_checkCommandLine must run second, since it
// splits the server text stored by the first pass into port and host name.
const char Error_Command_line[] = "Error in command line parameters.";

// The values start above every character code, so a single int can hold either a letter such as
// 'd' or one of these, and one switch can handle both without a clash.
enum LongCode {
    CODE_SERVERLOGGING = 1001,
    CODE_DCNINFO = 1002,
    CODE_DCNENABLE = 1003,
    CODE_DCNDISABLE = 1004,
    CODE_DCNBROKERURI = 1005,
    CODE_DCNCHANNELNAME = 1006,
    CODE_DCNINIT = 1007,
    CODE_ERNINFO = 1008,
    CODE_ERNENABLE = 1009,
    CODE_ERNDISABLE = 1010,
    CODE_NRDUSERFILTERLIMIT = 1011,
    CODE_NRDGROUPFILTERLIMIT = 1012,
    CODE_URLPREFIX = 1013,
    CODE_TOMCATTIMEOUT = 1014,
    CODE_USECARD = 1015,
    CODE_DONOTUSECARD = 1016,
    CODE_USEOSUSER = 1017,
    CODE_DONOTUSEOSUSER = 1018,
    CODE_WVKHOST = 1019,
    CODE_WVKPORT = 1020,
    CODE_WVKPROTOCOL = 1021,
    CODE_MCS = 1022,
    CODE_KEYDB = 1023,
    CODE_CERTNAME = 1024,
    CODE_SSSAUTHENTICATIONMODE = 1025,
};

// The usage listing prints the rows in this order.
const getOptTable kOptions[] = {
    {'d', "data", 1},
    {'P', "password", 1},
    {'p', "newpassword", 1},
    {'u', "userlist", 0},
    {'U', "unlock", 1},
    {'k', "killprocess", 1},
    {'K', "killserver", 0},
    {'l', "locklist", 0},
    {'o', "outfile", 1},
    {'D', "zblServer", 0},
    {CODE_SERVERLOGGING, "serverLogging", 1},
    {CODE_DCNINFO, "dcnInfo", 0},
    {CODE_DCNENABLE, "dcnEnable", 0},
    {CODE_DCNDISABLE, "dcnDisable", 0},
    {CODE_DCNBROKERURI, "dcnBrokerUri", 1},
    {CODE_DCNCHANNELNAME, "dcnChannelName", 1},
    {CODE_DCNINIT, "dcnInit", 0},
    {CODE_ERNENABLE, "ernEnable", 0},
    {CODE_ERNDISABLE, "ernDisable", 0},
    {CODE_ERNINFO, "ernInfo", 0},
    {CODE_NRDUSERFILTERLIMIT, "nrdUserFilterLimit", 1},
    {CODE_NRDGROUPFILTERLIMIT, "nrdGroupFilterLimit", 1},
    {CODE_URLPREFIX, "urlPrefix", 1},
    {CODE_WVKHOST, "wvkHost", 1},
    {CODE_WVKPORT, "wvkPort", 1},
    {CODE_WVKPROTOCOL, "wvkProtocol", 1},
    {CODE_TOMCATTIMEOUT, "tomcatTimeout", 1},
    {CODE_USECARD, "useCardAuthentication", 0},
    {CODE_DONOTUSECARD, "doNotUseCardAuthentication", 0},
    {CODE_USEOSUSER, "useOSUserAuthentication", 0},
    {CODE_DONOTUSEOSUSER, "doNotUseOSUserAuthentication", 0},
    {CODE_MCS, "mcs", 1},
    {CODE_KEYDB, "keyDB", 1},
    {CODE_CERTNAME, "certName", 1},
    {CODE_SSSAUTHENTICATIONMODE, "sssAuthenticationMode", 1},
    {0, nullptr, 0},
};

// Options without a value: their operation bit.
uint32_t flagBit(int code) {
    switch (code) {
    case 'u': return OP_USERLIST;
    case 'K': return OP_KILLSERVER;
    case 'l': return OP_LOCKLIST;
    case 'D': return OP_ZBLSERVER;
    case CODE_DCNINFO: return OP_DCNINFO;
    case CODE_DCNENABLE: return OP_DCNENABLE;
    case CODE_DCNDISABLE: return OP_DCNDISABLE;
    case CODE_DCNINIT: return OP_DCNINIT;
    case CODE_ERNENABLE: return OP_ERNENABLE;
    case CODE_ERNDISABLE: return OP_ERNDISABLE;
    case CODE_ERNINFO: return OP_ERNINFO;
    case CODE_USECARD: return OP_USECARDAUTHENTICATION;
    case CODE_DONOTUSECARD: return OP_DONOTUSECARDAUTHENTICATION;
    case CODE_USEOSUSER: return OP_USEOSUSERAUTHENTICATION;
    case CODE_DONOTUSEOSUSER: return OP_DONOTUSEOSUSERAUTHENTICATION;
    // Zero means "not an option of this kind". This works because each operation has a nonzero
    // bit.
    default: return 0;
    }
}

// Text options copied as given: their bit and their field.
std::string* textField(int code, ToolCommandLine& cl, uint32_t& bit) {
    // bit is written only when a field is returned; for other codes the caller's value stays as it
    // was.
    switch (code) {
    case CODE_DCNBROKERURI: bit = OP_DCNBROKERURI; return &cl.dcnBrokerUri;
    case CODE_DCNCHANNELNAME: bit = OP_DCNCHANNELNAME; return &cl.dcnChannelName;
    case CODE_URLPREFIX: bit = OP_URLPREFIX; return &cl.urlPrefix;
    case CODE_WVKHOST: bit = OP_WVKHOST; return &cl.wvkHost;
    case CODE_WVKPORT: bit = OP_WVKPORT; return &cl.wvkPort;
    case CODE_WVKPROTOCOL: bit = OP_WVKPROTOCOL; return &cl.wvkProtocol;
    case CODE_SSSAUTHENTICATIONMODE: bit = OP_SSSAUTHENTICATIONMODE; return &cl.sssAuthenticationModeLabel;
    default: return nullptr;
    }
}

// A null value becomes an empty text, so a null field in ToolCommandLine means that the option was
// not given at all. An empty -P therefore still counts as a password and keeps the environment
// from being asked.
const char* permanent(const char* text) { return Str_Save_Ex(nullptr, text ? text : ""); }

// Wipes a secret from the argument vector, which the process list shows.
void blank(char* argument) {
    if (argument) std::memset(argument, 0, std::strlen(argument));
}

bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "pid:file": a decimal process id, a colon and a file name that ends at the
// first white space (white space after the colon is skipped).
bool parseUnlock(const char* value, int32_t& pid, std::string& file) {
    if (!value) return false;
    // The first colon separates the parts, so the file name may contain more of them: "12:a:b"
    // gives process 12 and file "a:b". A colon in first place leaves no number and is refused.
    const char* colon = std::strchr(value, ':');
    if (!colon || colon == value) return false;
    // The digits are copied out because strtoint needs a text that ends where the number does.
    std::string number(value, colon);
    int parsed = 0;
    if (isvoid(number.c_str()) || !strtoint(number.c_str(), &parsed)) return false;
    const char* name = colon + 1;
    while (*name && isWhite(*name)) ++name;
    const char* end = name;
    while (*end && !isWhite(*end)) ++end;
    if (end == name) return false;
    // The results are written only after both parts passed, so a refused value leaves them
    // unchanged. For "4711: notes.txt old" they become 4711 and "notes.txt".
    pid = parsed;
    file.assign(name, end);
    return true;
}

bool parseInteger(const char* value, int32_t& out) {
    int parsed = 0;
    if (!value || !strtoint(value, &parsed)) return false;
    out = parsed;
    return true;
}

// The TLS setting when no option gave it: the option store under the exact
// name, then the environment variable of that name.
void settingFromConfiguration(const char*& slot, bool given, const char* name) {
    if (given) return;
    // When no value is found the slot keeps what it held before.
    if (char* value = getEnvLiteral(name, 1)) slot = value;
}

}  // namespace

const getOptTable* toolOptionTable() { return kOptions; }

const char* ProcessCommandLine(int argc, char** argv, ToolCommandLine& cl) {
    // These record that an option was seen. The globals' contents are not used for that, as they
    // may hold something before the command line is read.
    bool certNameGiven = false, keyDbGiven = false, mcsGiven = false;
    for (;;) {
        // The position is taken before the call, because the test for left-over arguments needs
        // the last argument used so far. With "-u" alone argc is 2 and the position 1, so 2 < 2 is
        // false and reading ends well; with "-u word" argc is 3 and 2 < 3 reports the error. A
        // negative start counts as 0, the program name.
        const int before = getOptIndex < 0 ? 0 : getOptIndex;
        char* value = nullptr;
        const int code = getOpt(argc, argv, pident, kOptions, &value, 0);
        if (code == -1) {
            // Arguments left over: a plain word, or an option missing its value.
            if (before + 1 < argc) return Error_Command_line;
            break;
        }
        if (const uint32_t bit = flagBit(code)) {
            // Bits are only added, so repeating an option is harmless, and giving both halves of
            // an enable/disable pair is left for tool_runOperations to notice.
            cl.operations |= bit;
            continue;
        }
        uint32_t textBit = 0;
        if (std::string* field = textField(code, cl, textBit)) {
            field->assign(value ? value : "");
            cl.operations |= textBit;
            continue;
        }
        switch (code) {
        case 'd': cl.server_id = permanent(value); break;
        case 'P':
            // The text must be saved before the argument is blanked, since value may point into
            // that same argument. The new password below depends on the same order.
            cl.password = permanent(value);
            blank(argv[getOptIndex]);
            break;
        case 'p':
            cl.newpassword = permanent(value);
            blank(argv[getOptIndex]);
            cl.operations |= OP_NEWPASSWORD;
            break;
        case 'o':
            cl.outfile = permanent(value);
            // The error log is redirected at once, while later options are still being read.
            errorLogFile = cl.outfile;
            break;
        case 'U':
            if (!parseUnlock(value, cl.unlockProcessId, cl.file_name)) return Error_Command_line;
            cl.operations |= OP_UNLOCK;
            break;
        case 'k':
            if (!parseInteger(value, cl.killProcessId)) return Error_Command_line;
            cl.operations |= OP_KILLPROCESS;
            break;
        case CODE_SERVERLOGGING:
            if (!parseInteger(value, cl.serverLoggingLevel)) return Error_Command_line;
            cl.operations |= OP_SERVERLOGGING;
            break;
        case CODE_NRDUSERFILTERLIMIT:
            if (!parseInteger(value, cl.nrdUserFilterLimit)) return Error_Command_line;
            cl.operations |= OP_NRDUSERFILTERLIMIT;
            break;
        case CODE_NRDGROUPFILTERLIMIT:
            if (!parseInteger(value, cl.nrdGroupFilterLimit)) return Error_Command_line;
            cl.operations |= OP_NRDGROUPFILTERLIMIT;
            break;
        case CODE_TOMCATTIMEOUT: {
            // The number is parsed only to reject a value that is not one; the text itself is kept
            // and sent.
            int32_t ignored = 0;
            if (!parseInteger(value, ignored)) return Error_Command_line;
            cl.tomcatTimeoutValue = value ? value : "";
            cl.operations |= OP_TOMCATTIMEOUT;
            break;
        }
        case CODE_MCS:
            secureModeMcsEnabled = permanent(value);
            mcsGiven = true;
            break;
        case CODE_KEYDB:
            secureModeFilePath = permanent(value);
            keyDbGiven = true;
            break;
        case CODE_CERTNAME:
            secureModeCertLabel = permanent(value);
            certNameGiven = true;
            break;
        // Any code without a case above ends the reading with the general error.
        default: return Error_Command_line;
        }
    }
    // These run after the loop, so an option wins over the configuration wherever it stands on the
    // command line. The password from the environment follows the same rule.
    settingFromConfiguration(secureModeCertLabel, certNameGiven, "certName");
    settingFromConfiguration(secureModeFilePath, keyDbGiven, "keyDB");
    settingFromConfiguration(secureModeMcsEnabled, mcsGiven, "mcs");
    // Kept off the command line: the environment holds it instead.
    if (!cl.password) cl.password = getEnvLiteral("ORVEXPASSWORD", 1);
    return nullptr;
}

bool tool_checkCommandLine(ToolCommandLine& cl, std::string& failure) {
    failure.clear();
    if (cl.operations == 0) {
        failure = "No operation specified";
        return false;
    }
    if (!cl.server_id) {
        failure = "Server not specified";
        return false;
    }
    // A decimal port, an at sign and the host name; the port is checked
    // over the whole integer, so nothing wraps into range.
    const char* text = cl.server_id;
    while (isWhite(*text)) ++text;
    const char* digits = text;
    // A sign is accepted so that "-5@host" is reported as an illegal port number rather than a
    // missing one.
    if (*digits == '+' || *digits == '-') ++digits;
    const char* end = digits;
    long long port = 0;
    while (*end >= '0' && *end <= '9') {
        // Adding stops once the value is above INT_MAX, while the loop still steps over the
        // remaining digits. "99999999999@host" stops growing at 9999999999, which fits a long long
        // however many digits follow.
        if (port <= INT_MAX) port = port * 10 + (*end - '0');
        ++end;
    }
    if (end == digits) {
        failure = "server port number not specified";
        return false;
    }
    if (*text == '-') port = -port;
    // Both limits are allowed values. The number is clamped for the message because it is printed
    // as an int, so the example above is shown as 2147483647.
    if (port < 129 || port > 65535) {
        const int shown = port > INT_MAX ? INT_MAX : port < INT_MIN ? INT_MIN : int(port);
        StringSprl(failure, "Illegal port number '%d'", shown);
        return false;
    }
    // "1500@" ends here with an illegal host name, while "1500" or "1500x" falls to the next test.
    // The port was judged first, so "80@" is reported for its port.
    if (*end == '@' && end[1] == '\0') {
        StringSprl(failure, "Illegal hostname in '%s'", cl.server_id);
        return false;
    }
    if (*end != '@') {
        failure = "hostname not found";
        return false;
    }
    // The range test makes this cast lossless. portno and hostname are set only on this successful
    // path.
    cl.portno = uint16_t(port);
    cl.hostname = end + 1;
    return true;
}

}  // namespace OrvexdProtocol
