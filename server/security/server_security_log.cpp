// Log lines of server security.
#include "server/security/server_security_log.h"

#include <log4cxx/logger.h>

#include "general/runtime/debug_log.h"

namespace ServerSecurity {

// Every text goes to the debug log first, and an error then also to log4cxx when that logger
// exists, so errors are recorded even without it.
void logSecurityLine(const std::string& text) {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", text.c_str());
}

void logSecurityError(const std::string& text) {
    logSecurityLine(text);
    log4cxx::LoggerPtr external = Debug::getLogger();
    if (external && external->isErrorEnabled()) LOG4CXX_ERROR(external, text);
}

}  // namespace ServerSecurity
