// TLS material made at run time for tests: two certificate authorities (one
// trusted, one nobody trusts), keys and certificates of short validity made
// with the openssl command, and key databases made with orvexkeydb; and
// openssl s_client / s_server peers run in the background, stopped by pid.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

namespace orvextest {

// Runs a program found on PATH with the arguments until it ends; its exit
// status (-1 when it did not exit) and its output and errors in *output.
int runCommand(const std::vector<std::string>& args, std::string* output = nullptr, int timeoutSeconds = 60);

class TlsMaterial {
public:
    enum Validity { Current, Expired, NotYetValid };

    // Makes a fresh folder with both authorities; ok() tells whether it worked.
    TlsMaterial();
    ~TlsMaterial();
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string otherCaFile() const { return dir_ + "/otherca.pem"; }
    std::string keyFile(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    std::string certFile(const std::string& name) const { return dir_ + "/" + name + ".pem"; }

    // Makes name.key and name.pem for the common name, signed by the trusted
    // authority (or the other one). RSA keys for servers (the RSA suites
    // need them), EC keys otherwise. False with error() on failure.
    bool issue(const std::string& name, const std::string& commonName, bool trusted = true, Validity validity = Current,
               bool rsa = false);
    // A key database dir/name.p12 (password file dir/name.pwd) holding the
    // labelled keys (label, issued name) and the anchor certificates; its
    // path, or "" with error().
    std::string keyDatabase(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys,
                            const std::vector<std::string>& anchorFiles);

private:
    bool makeAuthority(const std::string& name, const std::string& commonName);
    std::string dir_, error_;
};

// An openssl command (s_client, s_server) in the background, its input from
// a pipe, its output and errors in one file. Stopped by its pid.
class OpensslPeer {
public:
    OpensslPeer() = default;
    ~OpensslPeer();
    OpensslPeer(const OpensslPeer&) = delete;
    OpensslPeer& operator=(const OpensslPeer&) = delete;

    bool start(const std::vector<std::string>& args, const std::string& outputFile);
    bool send(const std::string& bytes);  // to its input
    void closeInput();
    std::string output() const;
    // Waits until its output holds the text; false after timeoutSeconds.
    bool waitOutput(const std::string& text, int timeoutSeconds = 20) const;
    // Waits for it to end; its exit status, -1 when killed or still running.
    int wait(int timeoutSeconds = 20);
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string outputFile_;
};

// openssl s_server on a free loopback port with an issued key, trusting the
// given authority and requiring a trusted client certificate (-Verify 1
// -verify_return_error); it prints
// what it receives. start() returns once it listens.
class OpensslServer {
public:
    bool start(const TlsMaterial& material, const std::string& name, const std::string& caFile,
               const std::string& outputFile, const std::vector<std::string>& extraArgs = {});
    uint16_t port() const { return port_; }
    OpensslPeer& peer() { return peer_; }

private:
    OpensslPeer peer_;
    uint16_t port_ = 0;
};

}  // namespace orvextest
