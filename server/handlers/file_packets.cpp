// File requests: dispatch by type letter.
#include "server/handlers/file_packets.h"

#include "general/runtime/catalogue.h"
#include "server/core/process.h"
#include "server/core/router.h"

namespace OrvexdProtocol {

const char* serverProcessFilePacket(dbp_packet* request, Process* session) {
  if (!request) return Error_Database_protocol_error;
  return serverReturnPacket(nullptr, request->packetClass, request->packetType,
                            Error_Database_protocol_error, nullptr, 1, session);
}

void file_lastChunkAcknowledged(Process* session) { (void)session; }

}  // namespace OrvexdProtocol
