// Management requests: dispatch by type letter.
#include "server/handlers/management_packets.h"

#include "general/runtime/catalogue.h"
#include "server/core/router.h"

namespace OrvexdProtocol {

const char* serverProcessMgmtPacket(dbp_packet* request, Process* session) {
    (void)request;
    (void)session;
    return Error_Database_protocol_error;
}

}  // namespace OrvexdProtocol
