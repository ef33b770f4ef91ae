// A real slapd for the directory tests, from our own configuration
// (slapd.conf.in) and the server's schema, in a fresh folder on a free
// loopback port; waited for until it accepts, stopped by its pid only. Its
// administrator reads and changes entries with the ldap-utils programs,
// independently of the server's own directory code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvextest {

// One entry as ldapsearch shows it: attribute (lower case) to its values;
// "dn" holds the DN.
using LdapEntry = std::map<std::string, std::vector<std::string>>;

class SlapdServer {
public:
    struct Options {
        // Anyone may write (the server binds anonymously by default); else
        // only the bind account writes and anonymous sessions see nothing.
        bool anonymousWrite = true;
        // Also listens with TLS (ldaps) on 127.0.0.1:tlsPort(), with a
        // certificate for the address 127.0.0.1 only, issued by the CA in
        // caDir(). (libldap checks "localhost" as the machine's host name.)
        bool tls = false;
    };

    SlapdServer();
    // Stops a slapd still running and removes the folder.
    ~SlapdServer();
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    // False when slapd did not start or accept in time (reason in error()).
    bool start();
    bool start(const Options& options);
    // SIGTERM by pid, then waits for the end.
    void stop();
    // Stops the process (SIGSTOP): it keeps accepting connections but never
    // answers, a directory that hangs. resume() lets it go on.
    void pause();
    void resume();
    bool running() const { return pid_ > 0; }

    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    // Trusted CA certificates of the TLS listener, and a directory of
    // another CA that did not issue it.
    std::string caDir() const { return dir_ + "/ca"; }
    std::string otherCaDir() const { return dir_ + "/otherca"; }

    static const char* suffix() { return "dc=orvex,dc=test"; }
    // An empty container below the suffix.
    static const char* container() { return "ou=apps,dc=orvex,dc=test"; }
    // The account that writes when anonymous writing is off.
    static const char* bindDN() { return "cn=orvexd,dc=orvex,dc=test"; }
    const std::string& bindPassword() const { return bindPassword_; }

    // Entries below base (scope "sub", "one" or "base") that match the
    // filter, in the directory's order, read as the administrator; empty on
    // failure (error() tells why).
    std::vector<LdapEntry> search(const std::string& base, const std::string& filter = "(objectClass=*)",
                                  const std::string& scope = "sub");
    // Applies LDIF change records as the administrator; true on success.
    bool modify(const std::string& ldif);
    // Adds LDIF entries as the administrator; true on success.
    bool add(const std::string& ldif);

private:
    bool makeCertificates();
    bool runLdap(const char* program, const std::vector<std::string>& args, std::string* out);

    std::string dir_, error_, rootPassword_, bindPassword_;
    uint16_t port_ = 0, tlsPort_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

}  // namespace orvextest
