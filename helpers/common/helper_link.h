// The archive helpers' report connection to the server that started them:
// the connection argument ("0": none; the port; or the TLS key database,
// stash file and label in hexadecimal, an empty fourth part and the port;
// with a key database the connection is TLS with the server's own key and
// expects the subject of its certificate, whatever address was dialled),
// the per-run answer read from descriptor 3, progress reports and the one
// report that ends the job, after which the helper waits until the server
// closes the connection. Without a connection every report is skipped and
// the helper's exit ends the job.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "database/client/client_connection.h"

namespace orvexhelper {

class HelperLink {
public:
    HelperLink() = default;
    ~HelperLink();
    HelperLink(const HelperLink&) = delete;
    HelperLink& operator=(const HelperLink&) = delete;

    // False when the argument is none of the three forms.
    bool parse(const std::string& argument);
    // Reads descriptor 3 to its end and closes it; nothing when it is not open.
    void readAnswer();
    // Connects to this host and sends progress 0 with the answer, which ties
    // the connection to the job of the session with that id. Null or the
    // error text; nothing to do without a port.
    const char* open(int32_t connId, const char* user);
    bool connected() const;

    // 'N','P' when the value changed, at most every 250 ms (and always 100).
    void progress(int32_t value);
    // 'N','A' with the outcome and the two values, then waits (at most 60 s)
    // for the server to close the connection. Null or the error text.
    const char* finish(bool ok, const std::string& message, int64_t first, int64_t second);

    uint16_t port() const { return port_; }
    const std::string& keyring() const { return keyring_; }
    const std::string& stash() const { return stash_; }
    const std::string& label() const { return label_; }

private:
    const char* send(OrvexdProtocol::dbp_packet* packet);
    // Starts this process's TLS from the key database, stash file and label.
    const char* startTls();

    OrvexdProtocol::ClientConnection connection_;
    uint16_t port_ = 0;
    std::string keyring_, stash_, label_, answer_;
    int32_t connId_ = -1;
    int32_t lastProgress_ = -1;
    std::chrono::steady_clock::time_point lastSent_;
};

// A connection id argument: a decimal 32-bit integer and nothing else.
bool parseConnectionId(const char* text, int32_t& id);

// Percent of done in total (0 when total is 0), never above 100.
int32_t percentOf(uint64_t done, uint64_t total);

}  // namespace orvexhelper
