// A real orvexd in secure mode for the TLS tests: certificates made at run
// time (the server's for the name 127.0.0.1, clients' signed by the trusted
// authority or by one nobody trusts), the server's key database with the
// trusted authority as its only anchor, and client key databases on demand.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/server_fixture.h"
#include "support/tls_material.h"

namespace orvextest {

class TlsServer {
public:
    // Makes the material; ok() tells whether it worked.
    TlsServer() {
        if (!material.ok()) return;
        if (!material.issue("server", "127.0.0.1", true, TlsMaterial::Current, true) ||
            !material.issue("alice", "alice") || !material.issue("bob", "bob") ||
            !material.issue("mallory", "mallory", false))
            return;
        serverDb = material.keyDatabase("server", {{"server", "server"}}, {material.caFile()});
    }

    bool ok() const { return material.ok() && !serverDb.empty(); }
    std::string error() const { return material.error() + server.error() + server.stderrText(); }

    // Starts orvexd in secure mode: key database, label and handshake time-out.
    bool start(const std::string& timeoutMs = "2000", std::vector<std::string> extra = {}) {
        OrvexdServer::Options options;
        options.logLevel = 3;
        options.extraArgs = {"-secure", "on", "-keyDB", serverDb, "-certName", "server", "-timeout", timeoutMs};
        options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
        return server.start(options);
    }

    // A client key database of labelled issued keys, trusting the server's authority.
    std::string clientDb(const std::string& name, const std::vector<std::pair<std::string, std::string>>& keys) {
        return material.keyDatabase(name, keys, {material.caFile()});
    }

    // openssl s_client arguments towards the server, with the issued key or none.
    std::vector<std::string> clientArgs(const std::string& key) const {
        std::vector<std::string> args = {"s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(server.port()),
                                         "-tls1_2",
                                         "-CAfile",
                                         material.caFile(),
                                         "-verify_return_error",
                                         "-ign_eof"};
        if (!key.empty()) args.insert(args.end(), {"-cert", material.certFile(key), "-key", material.keyFile(key)});
        return args;
    }

    size_t logCount(const std::string& text) const {
        const std::string log = server.logText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Waits until the debug log holds the text count times.
    bool waitForCount(const std::string& text, size_t count, int timeoutSeconds = 20) const {
        for (int i = 0; i < timeoutSeconds * 20; ++i) {
            if (logCount(text) >= count) return true;
            usleep(50000);
        }
        return logCount(text) >= count;
    }

    TlsMaterial material;
    OrvexdServer server;
    std::string serverDb;
};

}  // namespace orvextest
