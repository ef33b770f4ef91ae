/*
 * Hands one error text to two logs in turn, the server's own first, so the line is kept even
 * without an external logger.
 */
#include "server/messaging/broker_log.h"

#include <log4cxx/logger.h>

#include "general/runtime/debug_log.h"

namespace ORVEXMessaging {

void logBrokerError(const std::string& text) {
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // literally.
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", text.c_str());
    log4cxx::LoggerPtr external = Debug::getLogger();
    if (external && external->isErrorEnabled()) external->forcedLog(log4cxx::Level::getError(), text, LOG4CXX_LOCATION);
}

}  // namespace ORVEXMessaging
