// A listener in the test process that plays the server for one tarquel:
// it accepts connections and speaks whatever packets or bytes the test
// scripts, so the tool can be shown old protocols, malformed replies and
// connections that end in the middle of an operation.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "support/server_fixture.h"

namespace orvextest {

class ScriptedPeer {
public:
    ScriptedPeer() : port(freeLoopbackPort()) { error = ipcServerSocket(nullptr, port, &listener, 1); }
    ~ScriptedPeer() {
        ipcDeleteAndNull(&client);
        ipcDeleteAndNull(&listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string address() const { return std::to_string(port) + "@127.0.0.1"; }

    // The next connection, within timeoutSeconds; an earlier one is closed.
    bool accept(int timeoutSeconds = 30) {
        closeClient();
        struct pollfd waiting = {listener->sd(), POLLIN, 0};
        if (poll(&waiting, 1, timeoutSeconds * 1000) != 1) return false;
        if (ipcAccept(listener)) return false;
        client = ipcGetServerClient(listener);
        return client != nullptr;
    }
    void closeClient() { ipcDeleteAndNull(&client); }

    // The next packet from the tool, or null when it closed or sent nothing.
    PacketPtr receive(int timeoutSeconds = 30) {
        if (!client) return PacketPtr();
        client->setReceiveTimeout(uint32_t(timeoutSeconds));
        OrvexdProtocol::dbp_packet* packet = nullptr;
        if (OrvexdProtocol::dbp_receivePacket(client, &packet)) return PacketPtr();
        return PacketPtr(packet);
    }

    // A reply of the given type to the request, numbered as the client expects.
    bool reply(const OrvexdProtocol::dbp_packet* request, char type, int32_t connId, int32_t seq,
               const std::vector<Arg>& args) {
        PacketPtr packet(makePacket('A', type, args, connId, seq, request->sequenceNumber + 1));
        packet->replyClass = request->packetClass;
        packet->replyType = request->packetType;
        return send(packet.get());
    }
    // An 'A','S' reply.
    bool answer(const OrvexdProtocol::dbp_packet* request, int32_t connId, int32_t seq, const std::vector<Arg>& args) {
        return reply(request, 'S', connId, seq, args);
    }
    bool send(OrvexdProtocol::dbp_packet* packet) {
        return client && OrvexdProtocol::dbp_sendPacket(packet, client) == nullptr;
    }
    bool sendBytes(const std::string& bytes) {
        return client && ipcSendData(client, int(bytes.size()), bytes.data()) == nullptr;
    }

    uint16_t port;
    const char* error = nullptr;
    IPC* listener = nullptr;
    IPC* client = nullptr;
};

}  // namespace orvextest
