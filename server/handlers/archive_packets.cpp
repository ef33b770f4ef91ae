// Archive requests (class 'B'). Not served yet: every request of the
// class is an unknown request type, which ends the session without a reply.
#include "server/core/router.h"

#include "general/runtime/catalogue.h"

namespace OrvexdProtocol {

const char* serverProcessArchivePacket(dbp_packet* request, Process* session) {
    (void)request;
    (void)session;
    return Error_Database_protocol_error;
}

}  // namespace OrvexdProtocol
