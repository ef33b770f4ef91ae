// Error lines of the broker client: written verbatim at LogAlways and as an
// ERROR record on the external logger when one is configured and ERROR is
// enabled for it. Safe on the broker threads.
#pragma once

#include <string>

namespace ORVEXMessaging {

void logBrokerError(const std::string& text);

}  // namespace ORVEXMessaging
