// Management requests (class 'M') of the administration tool: authorise as
// administrator, set the administrator password, list sessions and locks,
// end a session or the server, force a lock free, set the debug-log level
// and change the stored notification, directory and security settings.
// Every reply goes through serverReturnPacket; the key of legacy password
// records is never logged.
#pragma once

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

class Process;

// Declared with the other class handlers in server/core/router.h.
const char* serverProcessMgmtPacket(dbp_packet* request, Process* session);

}  // namespace OrvexdProtocol
