// The log lines of server security. Texts may come from outside (the
// security service, the XML library, a client) and are written verbatim,
// never used as a format.
#pragma once

#include <string>

namespace ServerSecurity {

// One debug-log line at LogAlways.
void logSecurityLine(const std::string& text);
// The same, and an ERROR record to the external logger when one is
// configured and takes errors.
void logSecurityError(const std::string& text);

}  // namespace ServerSecurity
