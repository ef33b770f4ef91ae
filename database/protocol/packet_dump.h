// Packet trace in the debug log: a short form at levels 1 to 3 and a long
// form at 4 and from 6 up, chosen by the log's level. Secrets that travel in
// packets (administrator passwords, helper and shutdown answers) are written
// as 16 asterisks. Never fails.
#pragma once

#include "database/protocol/packet.h"

namespace OrvexdProtocol {

// Writes the dump of the packet (or "Null packet") to the debug log.
void dbp_printPacket(const dbp_packet* packet);

// Whether text argument n of a packet of this class and type is never shown.
bool dbp_isMaskedArg(char packetClass, char packetType, int n);

}  // namespace OrvexdProtocol
