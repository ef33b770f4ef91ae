// Readable names of packet class and type letters, for log lines only: the
// router dispatches on the letters themselves. Every pair has a name; pairs
// not in the table are "Unknown". Names are static texts.
#pragma once

namespace OrvexdProtocol {

// Fills *className and *typeName; either output may be null.
void dbp_getClassAndType(char packetClass, char packetType, const char** className, const char** typeName);

}  // namespace OrvexdProtocol
