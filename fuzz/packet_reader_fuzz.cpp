// Feeds arbitrary bytes to the packet reader through a socket pair, once all
// at once and once in pieces, and checks that both readings agree on every
// packet up to the first refusal. The first input byte sets the piece size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"

using namespace OrvexdProtocol;

namespace {

struct Reading {
    std::vector<std::string> packets;  // each packet as resent() gives it
    std::string firstRefusal;  // the text (or "no text") that ended the good run
};

// fds[1] writes to fds[0], with room for any packet of a fuzz input.
void socketPair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    int size = 1 << 22;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The packet as the writer sends it again, its received time stamp in front
// (a non-zero stamp would be replaced by the clock).
std::string resent(dbp_packet* packet) {
    std::string stamp = std::to_string(packet->timeStamp) + ":";
    packet->timeStamp = 0;
    int fds[2];
    socketPair(fds);
    std::swap(fds[0], fds[1]);
    IPC ipc(nullptr, IPC_SOCKET_CLIENT);
    ipc.sock = new PlainSocket(fds[0]);
    if (dbp_sendPacket(packet, &ipc) != nullptr) abort();
    ipc.disconnect();
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fds[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    close(fds[1]);
    return stamp + bytes;
}

// Reads until the connection breaks, feeding the input in pieces of the
// given size whenever the reader runs dry (0: all before the first read).
Reading readAll(const uint8_t* data, size_t size, size_t piece) {
    int fds[2];
    socketPair(fds);
    int writer = fds[1];
    size_t fed = 0;
    auto feed = [&](size_t n) {
        n = n < size - fed ? n : size - fed;
        if (n > 0 && write(writer, data + fed, n) != static_cast<ssize_t>(n)) abort();
        fed += n;
        if (fed == size && writer != -1) {
            close(writer);
            writer = -1;
        }
    };
    feed(piece == 0 ? size : piece);
    if (size == 0 && writer != -1) {
        close(writer);
        writer = -1;
    }

    IPC ipc(nullptr, IPC_SOCKET_CLIENT);
    ipc.sock = new PlainSocket(fds[0]);
    Reading reading;
    bool refused = false;
    for (;;) {
        dbp_packet* packet = nullptr;
        const char* result = dbp_receivePacket(&ipc, &packet);
        if (!result && packet) {
            if (packet->argsAdded != packet->numArgs) abort();
            if (!refused) reading.packets.push_back(resent(packet));
            dbp_destroyPacket(packet);
            continue;
        }
        if (packet) abort();
        if (result && strcmp(result, Error_Data_not_ready) == 0) {
            if (writer == -1) abort();  // everything was written, so the reader cannot run dry
            feed(piece);
            continue;
        }
        if (result && strcmp(result, Error_Database_protocol_error) != 0)
            break;  // the connection broke at the end of the input
        if (!refused) {
            refused = true;
            reading.firstRefusal = result ? result : "no text";
        }
    }
    if (writer != -1) close(writer);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unrecognisable headers are logged at every level; keep them out of the fuzzer's output.
    Debug::Logger::getLogger().start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    size_t piece = data[0] % 64 + 1;
    Reading whole = readAll(data + 1, size - 1, 0);
    Reading pieces = readAll(data + 1, size - 1, piece);
    if (whole.packets != pieces.packets || whole.firstRefusal != pieces.firstRefusal) {
        fprintf(stderr, "readings differ: %zu/%zu packets, refusals [%s] [%s]\n", whole.packets.size(),
                pieces.packets.size(), whole.firstRefusal.c_str(), pieces.firstRefusal.c_str());
        abort();
    }
    // Reading what the writer sent again gives the same packet.
    for (const std::string& stamped : whole.packets) {
        std::string bytes = stamped.substr(stamped.find(':') + 1);
        Reading again = readAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
        if (again.packets.size() != 1 || again.packets[0] != "0:" + bytes) abort();
    }
    return 0;
}
