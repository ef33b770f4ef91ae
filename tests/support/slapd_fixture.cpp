/*
 * Runs a private slapd for the tests and talks to it through the ldap command-line programs. start
 * writes a configuration and base entries into the temporary folder, loads them with slapadd, then
 * launches slapd on free ports until it accepts connections or the attempts run out. search,
 * modify and add go through runLdap, which binds as the administrator over plain ldap; search then
 * turns the printed LDIF into maps. These steps share the folder, the port and the pid, so start
 * must succeed before them, and pid_ is -1 while no server is held.
 */
#include "support/slapd_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/server_fixture.h"

namespace orvextest {

namespace {

const char kSlapd[] = "/usr/sbin/slapd";
const char kSlapadd[] = "/usr/sbin/slapadd";
const char kBinDir[] = "/usr/bin/";
const char kRootDN[] = "cn=admin,dc=orvex,dc=test";
// A loaded machine may take long to start it.
constexpr int kStartSeconds = 60;

// Gives 32 hexadecimal digits: four draws, each zero-padded to eight digits so the length never
// varies. Such text needs no quoting in slapd.conf or in LDIF, where it is pasted in as it is.
std::string randomSecret() {
    std::random_device source;
    std::string text;
    char digits[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(digits, sizeof digits, "%08x", source());
        text += digits;
    }
    return text;
}

// The search resumes behind the inserted value, so a value that contains the placeholder itself is
// not expanded again and the loop ends.
void replaceAll(std::string& text, const std::string& name, const std::string& value) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
}

// One completed TCP connect is the whole proof; no LDAP is spoken and the connection is dropped at
// once.
bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Collects six bits per character and emits a byte as soon as eight are there. For "TWFu", T (19)
// and W (22) give 12 bits, 1238; shifted right by the 4 left over that is 77, "M", and the rest
// yields "an". Characters outside the alphabet, such as the "=" padding, are skipped, and leftover
// bits at the end are dropped.
std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// ldapsearch -LLL output with unwrapped lines: blank lines between entries.
std::vector<LdapEntry> parseLdif(const std::string& text) {
    std::vector<LdapEntry> entries;
    std::istringstream lines(text);
    std::string line;
    LdapEntry current;
    // An empty entry is not stored, so repeated blank lines add nothing.
    auto flush = [&] {
        if (!current.empty()) entries.push_back(current);
        current.clear();
    };
    while (std::getline(lines, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line[0] == '#') continue;
        std::string name = line.substr(0, colon);
        // LDAP attribute names ignore case, so lower case gives callers one key to look up however
        // the directory spells it.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A second colon marks a base64 value: "cn: Ann" is taken as it stands, while "cn:: QW5u"
        // is decoded to the same "Ann".
        const bool encoded = colon + 1 < line.size() && line[colon + 1] == ':';
        std::string value = line.substr(colon + (encoded ? 2 : 1));
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        current[name].push_back(encoded ? base64Decode(value) : value);
    }
    // The last entry need not be followed by a blank line.
    flush();
    return entries;
}

}  // namespace

SlapdServer::SlapdServer() : dir_(makeTempDir()), rootPassword_(randomSecret()), bindPassword_(randomSecret()) {}

// slapd goes first, because it works on the database files inside the folder.
SlapdServer::~SlapdServer() {
    stop();
    removeTree(dir_);
}

bool SlapdServer::start() { return start(Options()); }

// The steps depend on their order: the last one signs the server's request with the first CA's key
// and certificate. The second CA signs nothing but itself, so a client that trusts only that one
// must refuse the server. Stops at the first openssl run that fails.
bool SlapdServer::makeCertificates() {
    const std::string ext = dir_ + "/server.ext";
    writeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // openssl does not create missing folders for its output files.
    mkdir(caDir().c_str(), 0700);
    mkdir(otherCaDir().c_str(), 0700);
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir_ + "/ca.key", "-out", caDir() + "/ca.pem", "-days", "2", "-subj", "/CN=orvex test CA"},
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir_ + "/otherca.key", "-out", otherCaDir() + "/ca.pem", "-days", "2", "-subj", "/CN=another CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_ + "/server.key",
         "-out", dir_ + "/server.csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", dir_ + "/server.csr", "-CA", caDir() + "/ca.pem", "-CAkey", dir_ + "/ca.key",
         "-CAcreateserial", "-CAserial", dir_ + "/ca.srl", "-out", dir_ + "/server.crt", "-days", "2", "-extfile", ext},
    };
    for (const auto& step : steps) {
        RunResult run = runProgram("/usr/bin/openssl", step);
        if (!run.exit.exited || run.exit.status != 0) {
            error_ = "openssl " + step[0] + " failed: " + run.err;
            return false;
        }
    }
    return true;
}

bool SlapdServer::start(const Options& options) {
    if (dir_.empty()) {
        error_ = "no temporary folder";
        return false;
    }
    mkdir((dir_ + "/db").c_str(), 0700);
    if (options.tls && !makeCertificates()) return false;
    std::string config = readFile(std::string(ORVEX_SOURCE_DIR) + "/tests/support/slapd.conf.in");
    if (config.empty()) {
        error_ = "no slapd.conf.in";
        return false;
    }
    replaceAll(config, "@SCHEMA@", std::string(ORVEX_SOURCE_DIR) + "/server/directory/orvex_directory.schema");
    replaceAll(config, "@DIR@", dir_);
    replaceAll(config, "@SUFFIX@", suffix());
    replaceAll(config, "@ROOTDN@", kRootDN);
    replaceAll(config, "@ROOTPW@", rootPassword_);
    replaceAll(config, "@TLS@",
               options.tls ? "TLSCertificateFile " + dir_ + "/server.crt\nTLSCertificateKeyFile " + dir_ + "/server.key"
                           : "");
    replaceAll(config, "@ALLOW@", options.anonymousWrite ? "allow update_anon" : "");
    const std::string bound = std::string("\"") + bindDN() + "\"";
    // slapd uses the first access rule that matches, so the userPassword rule must stand before
    // the general one: it lets an unauthenticated session check a password while binding, but not
    // read it. The administrator is the rootdn, which access rules do not bind, so search, modify
    // and add work in both modes.
    replaceAll(config, "@ACCESS@",
               options.anonymousWrite ? "access to * by * write"
                                      : "access to attrs=userPassword by anonymous auth by * none\n"
                                        "access to * by dn.exact=" +
                                            bound + " write by * none");
    const std::string conf = dir_ + "/slapd.conf";
    writeFile(conf, config);

    // The suffix, a container and the bind account, loaded offline.
    writeFile(dir_ + "/base.ldif", std::string("dn: ") + suffix() +
                                       "\nobjectClass: dcObject\nobjectClass: organization\ndc: orvex\no: orvex "
                                       "tests\n\ndn: " +
                                       container() + "\nobjectClass: organizationalUnit\nou: apps\n\ndn: " + bindDN() +
                                       "\nobjectClass: person\ncn: orvexd\nsn: orvexd\nuserPassword: " + bindPassword_ +
                                       "\n");
    // slapadd writes the database directly, so it must finish before slapd is launched on the same
    // files. The LDIF lists the suffix before the entries below it, since a parent has to exist
    // first.
    RunResult loaded = runProgram(kSlapadd, {"-q", "-f", conf, "-l", dir_ + "/base.ldif"});
    if (!loaded.exit.exited || loaded.exit.status != 0) {
        error_ = "slapadd failed: " + loaded.err;
        return false;
    }

    // A port found free may be taken before slapd binds it: slapd then ends
    // at once, and new ports are tried (a slapd that ends for another reason
    // ends again, and its last words are the error).
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        tlsPort_ = options.tls ? freeLoopbackPort() : 0;
        std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
        if (options.tls) urls += " ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
        // Giving -d keeps slapd in the foreground even at level 0; otherwise it would detach and
        // pid_ would name a parent that has already ended.
        pid_ = startProgram(kSlapd, {"-f", conf, "-h", urls, "-d", "0"}, ProcessEnv(), dir_ + "/slapd.out",
                            dir_ + "/slapd.err");
        if (pid_ <= 0) {
            error_ = "slapd could not be started";
            pid_ = -1;
            return false;
        }
        // Its own sockets, so no other program's listener is taken for it.
        const bool up = waitListening(pid_, port_, kStartSeconds) &&
                        (!options.tls || waitListening(pid_, tlsPort_, kStartSeconds)) && accepts(port_) &&
                        (!options.tls || accepts(tlsPort_));
        if (up) return true;
        // With WNOHANG, waitid also returns 0 when the child is still running, so the zeroed
        // si_pid is what tells the two cases apart. WNOWAIT leaves an ended child unreaped for
        // stop to collect.
        siginfo_t info = {};
        const bool ended =
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
        // This must follow the check above, since stop itself ends a slapd that is still running.
        stop();
        error_ = std::string(ended ? "slapd ended while starting: " : "slapd did not accept in time: ") +
                 readFile(dir_ + "/slapd.err");
        // Only an early end hints at a port taken by someone else. A slapd that is alive but
        // silent has already used up the long wait, so no further attempt is made.
        if (!ended) return false;
    }
    return false;
}

void SlapdServer::stop() {
    if (pid_ <= 0) return;
    // A stopped process does not act on SIGTERM until it is continued, so a paused slapd has to be
    // resumed first.
    if (paused_) resume();
    ::kill(pid_, SIGTERM);
    waitProgram(pid_, 20);
    pid_ = -1;
}

// Waits until the process is stopped or not, as /proc tells; the signal
// takes effect a moment after kill returns.
static void waitStopped(pid_t pid, bool stopped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the state letter is found from the last ")". In "123 (slapd) T 1" that is index 10, and
        // the state "T" is at 12. An unreadable file, as when the process is gone, ends the wait.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return;
        const char state = stat[close + 2];
        if ((state == 'T' || state == 't') == stopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns once the stop has taken effect or the wait in waitStopped runs out, so a test normally
// meets a server that is already silent. paused_ is set only when the signal was delivered; stop
// relies on it.
void SlapdServer::pause() {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
        paused_ = true;
        waitStopped(pid_, true);
    }
}

void SlapdServer::resume() {
    if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) {
        paused_ = false;
        waitStopped(pid_, false);
    }
}

// The common options come first and the caller's follow, which keeps a search filter last, where
// ldapsearch expects it. out is filled even when the program fails. A success leaves error_ as it
// was, so its text means something only right after a failure.
bool SlapdServer::runLdap(const char* program, const std::vector<std::string>& args, std::string* out) {
    const std::string secret = dir_ + "/admin.pw";
    // The -y option takes the whole file as the password, so no newline may follow it.
    writeFile(secret, rootPassword_);
    chmod(secret.c_str(), 0600);
    std::vector<std::string> all = {"-x", "-H",  "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-D", kRootDN,
                                    "-y", secret};
    all.insert(all.end(), args.begin(), args.end());
    RunResult run = runProgram(std::string(kBinDir) + program, all);
    if (out) *out = run.out;
    if (!run.exit.exited || run.exit.status != 0) {
        error_ = std::string(program) + " failed: " + run.err;
        return false;
    }
    return true;
}

// An empty result can mean a failure or simply no match. Wrapping is turned off because parseLdif
// does not join continued lines.
std::vector<LdapEntry> SlapdServer::search(const std::string& base, const std::string& filter,
                                           const std::string& scope) {
    std::string out;
    if (!runLdap("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter}, &out)) return {};
    return parseLdif(out);
}

bool SlapdServer::modify(const std::string& ldif) {
    const std::string file = dir_ + "/change.ldif";
    writeFile(file, ldif);
    return runLdap("ldapmodify", {"-f", file}, nullptr);
}

// ldapadd treats records without a changetype as additions. It stops at the first record that
// fails, and those before it stay added.
bool SlapdServer::add(const std::string& ldif) {
    const std::string file = dir_ + "/add.ldif";
    writeFile(file, ldif);
    return runLdap("ldapadd", {"-f", file}, nullptr);
}

}  // namespace orvextest
